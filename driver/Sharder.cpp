// Shard pieces, the traversal groups with their steal policies, and the
// Sharder's cutting, merge cursor and back-pressure.
#include "driver/Sharder.h"

#include <assert.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/exception.h"
#include "base/procguard.h"
#include "base/saturate.h"
#include "driver/DriverOptions.h"

namespace {

// Intervals are cut to the shard regions to form pieces, and pieces are cut on demand into
// serially numbered shards. Walkers draw shards from their own group, refill it from the Sharder
// or steal, then hand results to finish. Finished shards wait in a map ordered by group and
// serial; a cursor marks how far they are complete, and takeFinished hands out what lies before
// it. One mutex guards this state, and release must follow each batch taken, since it is what
// wakes walkers held back by a full queue.
constexpr const char kNoCoor[] = "NO_COOR";

bool is_no_coor(const char* name) { return name && strcmp(name, kNoCoor) == 0; }

// Drops empty regions, sorts each contig's regions by (start, end), merges
// overlapping and touching ones and drops contigs left without regions.
void normalize_regions(IntervalMap& regions) {
  for (auto it = regions.begin(); it != regions.end();) {
    std::vector<Interval>& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [](const Interval& iv) { return iv.start >= iv.end; }), v.end());
    std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::vector<Interval> merged;
    for (const Interval& iv : v) {
      if (!merged.empty() && iv.start <= merged.back().end) {
        // The larger end is kept because a region can lie inside the one before: [20, 50) after
        // [0, 100) must leave [0, 100).
        merged.back().end = std::max(merged.back().end, iv.end);
      } else {
        merged.push_back(iv);
      }
    }
    v.swap(merged);
    // check_continuity reads v[0] of each list it finds, so no empty list may stay in the map.
    if (v.empty()) {
      it = regions.erase(it);
    } else {
      ++it;
    }
  }
}

void report_discontinuity(const Interval& a, const Interval& b) {
  fprintf(stderr, "Discontinuity between shard %s and %s\n", a.toString().c_str(), b.toString().c_str());
}

// The shard regions must form one stretch: one region per contig, on
// consecutive contigs of the list, each but the last reaching its contig's
// end and each but the first starting at 0.
bool check_continuity(const std::vector<Contig>& contigs, const IntervalMap& regions) {
  const Interval* prev = nullptr;
  size_t prevIndex = 0;
  for (size_t i = 0; i < contigs.size(); ++i) {
    auto it = regions.find(contigs[i].name);
    if (it == regions.end()) continue;
    const std::vector<Interval>& v = it->second;
    if (prev) {
      // A contig skipped for want of regions shows up here as a jump in the index, so a hole in
      // the middle is refused like a region that stops short.
      if (i != prevIndex + 1 || prev->end < contigs[prevIndex].length || v[0].start != 0) {
        report_discontinuity(*prev, v[0]);
        return false;
      }
    }
    // With empty lists already dropped, any size but 1 means at least two regions, so v[1] exists
    // for the message.
    if (v.size() != 1) {
      report_discontinuity(v[0], v[1]);
      return false;
    }
    prev = &v[0];
    prevIndex = i;
  }
  return true;
}

}  // namespace

bool buildShardPieces(const std::vector<Contig>& contigs, const IntervalList* intervals,
                      const IntervalMap* shardRegions, ShardPieces& out) {
  out.flat.clear();
  out.pieces.clear();
  out.totalBases = 0;

  // Flat intervals, in contig-list order.
  if (intervals) {
    IntervalMap byContig;
    intervals->getIntervals(byContig);
    for (const Contig& c : contigs) {
      auto it = byContig.find(c.name);
      if (it == byContig.end()) continue;
      // The name pointer comes from the contig list, so all pieces of a contig share one address;
      // fillGroup compares contigs by that address. Ends past the contig are clipped to its
      // length.
      for (const Interval& iv : it->second) out.flat.push_back(Interval{c.name, iv.start, std::min(iv.end, c.length)});
      // Taking out each contig that was found leaves just the unknown ones for the report below.
      byContig.erase(it);
    }
    for (const auto& left : byContig) fprintf(stderr, "Unknown contig %s, ignored\n", left.first.c_str());
  } else {
    for (const Contig& c : contigs) out.flat.push_back(Interval{c.name, 0, c.length});
  }

  auto addPiece = [&out](size_t k, Locus start, Locus end, bool countBases) {
    const Interval& f = out.flat[k];
    Shard s;
    s.contig = f.contig;
    s.start = start;
    s.end = end;
    s.group = static_cast<int32_t>(k);
    s.serial = 0;
    // Points into out.flat, which must be complete before the first piece is added: growing it
    // later could move its elements and leave source dangling.
    s.source = &f;
    out.pieces.push_back(s);
    if (countBases && start < end) out.totalBases += end - start;
  };

  if (!shardRegions) {
    for (size_t k = 0; k < out.flat.size(); ++k) addPiece(k, out.flat[k].start, out.flat[k].end, true);
    return true;
  }

  IntervalMap regions = *shardRegions;
  normalize_regions(regions);
  if (!check_continuity(contigs, regions)) {
    out.flat.clear();
    out.totalBases = 0;
    return false;
  }

  // Each contig's regions are walked once over its flat intervals; a region
  // that reaches past one flat interval is looked at again for the next.
  std::map<std::string, size_t> resume;
  // With flat intervals [0, 100) and [200, 300) and the region [50, 250), the first round adds
  // [50, 100) and keeps r, as 250 lies past 100; the second adds [200, 250) and moves r on. This
  // relies on a contig's flat intervals coming in ascending order.
  for (size_t k = 0; k < out.flat.size(); ++k) {
    const Interval& f = out.flat[k];
    auto it = regions.find(f.contig);
    if (it == regions.end()) continue;
    const std::vector<Interval>& v = it->second;
    if (is_no_coor(f.contig)) {
      addPiece(k, f.start, f.end, false);
      continue;
    }
    size_t& r = resume[it->first];
    while (r < v.size()) {
      const Interval& region = v[r];
      if (region.end <= f.start) {
        ++r;
        continue;
      }
      if (region.start >= f.end) break;
      addPiece(k, std::max(f.start, region.start), std::min(region.end, f.end), true);
      if (region.end > f.end) break;
      ++r;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------

ShardScheduler::ShardScheduler(int32_t walkers, int32_t groupLength, int32_t groupGap, int32_t interPolicy,
                               int32_t intraPolicy)
    : groups(static_cast<size_t>(std::max(walkers, 1))),
      walkerCount(std::max(walkers, 1)),
      groupLength(groupLength),
      groupGap(groupGap),
      interPolicy(interPolicy),
      intraPolicy(intraPolicy) {}

// nrand48 gives no negative values, so callers may cast to size_t before taking the remainder. It
// also updates randomState, so the scheduler's mutex must be held.
long ShardScheduler::drawRandom() { return nrand48(randomState); }

bool ShardScheduler::getShard(Shard& out, int worker) {
  std::lock_guard<std::mutex> lk(mutex);
  return getShardLocked(out, worker);
}

// The caller holds the mutex. A worker outside the range stands for no group of its own: it gets
// the queued shard with the lowest serial, or has group 0 filled when all groups are empty.
bool ShardScheduler::getShardLocked(Shard& out, int worker) {
  const int n = static_cast<int>(groups.size());
  std::vector<Shard>* group;
  if (worker < 0 || worker >= n) {
    int best = -1;
    for (int i = 0; i < n; ++i) {
      if (groups[i].empty()) continue;
      if (best < 0 || groups[i].front().serial < groups[best].front().serial) best = i;
    }
    group = &groups[best < 0 ? 0 : best];
  } else {
    group = &groups[worker];
  }

  if (!group->empty() || fillGroup(*group)) {
    out = group->front();
    group->erase(group->begin());
    return true;
  }

  // Nothing left to cut: take work from another walker's group.
  std::vector<int> candidates;
  // The walker's own group is empty at this point, so it can't become its own victim.
  for (int i = 0; i < n; ++i)
    if (!groups[i].empty()) candidates.push_back(i);
  if (candidates.empty()) return false;

  // The comparisons below are strict, so among groups of equal size the lowest index wins.
  int victim = candidates[0];
  switch (interPolicy) {
    case StealLeast:
      for (int i : candidates)
        if (groups[i].size() < groups[victim].size()) victim = i;
      break;
    case StealMost:
      for (int i : candidates)
        if (groups[i].size() > groups[victim].size()) victim = i;
      break;
    default:
      victim = candidates[static_cast<size_t>(drawRandom()) % candidates.size()];
      break;
  }

  std::vector<Shard>& v = groups[victim];
  size_t index;
  switch (intraPolicy) {
    case StealFirst:
      index = 0;
      break;
    case StealLast:
      index = v.size() - 1;
      break;
    default:
      index = static_cast<size_t>(drawRandom()) % v.size();
      break;
  }
  out = v[index];
  v.erase(v.begin() + static_cast<ptrdiff_t>(index));
  return true;
}

// Collects neighbouring shards for one walker. Called with the mutex held, as it draws on
// nextShard and the held-over shard, which all walkers share.
bool ShardScheduler::fillGroup(std::vector<Shard>& group) {
  group.clear();
  Shard s;
  if (hasHeldOver) {
    s = heldOver;
    hasHeldOver = false;
  } else if (!nextShard(s)) {
    return false;
  }

  Locus firstStart = 0, firstEnd = 0;
  const char* contig = nullptr;
  uint32_t span = 0;
  const std::vector<Locus>* cells = nullptr;
  size_t firstCell = 0;
  // Counts the cell starts at or before pos, so two positions lie in the same cell when the counts
  // match: with starts 100 and 200, positions 150 and 199 both give 1, and 200 gives 2. The starts
  // must be sorted.
  auto cellOf = [&cells](Locus pos) {
    return static_cast<size_t>(std::upper_bound(cells->begin(), cells->end(), pos) - cells->begin());
  };
  for (;;) {
    if (group.empty()) {
      firstStart = s.start;
      firstEnd = s.end;
      contig = s.contig;
      span = firstEnd - firstStart;
      auto it = cells_.find(contig);
      cells = it == cells_.end() || it->second.empty() ? nullptr : &it->second;
      if (cells) firstCell = cellOf(s.start);
      group.push_back(s);
    } else if (s.contig == contig &&
               (cells ? cellOf(s.start) == firstCell : static_cast<int32_t>(s.start - firstEnd) <= groupGap)) {
      // The gap counts from the end of the group's first shard.
      span = s.end - firstStart;
      group.push_back(s);
    } else {
      // A shard once cut can't be given back to nextShard, so the one that doesn't fit opens the
      // next group filled, whichever walker that is for. With groupGap 500 and a first shard
      // ending at 1000, a start at 1500 still joins and 1501 lands here.
      heldOver = s;
      hasHeldOver = true;
      break;
    }
    // The length is checked after adding, so a group may overshoot: with groupLength 2500,
    // 1000-base shards and a wide enough gap, it closes at three shards. Cells ignore the length,
    // and unmapped shards travel one to a group.
    if ((!cells && static_cast<int64_t>(span) >= groupLength) || is_no_coor(s.contig)) break;
    if (!nextShard(s)) break;
  }
  return !group.empty();
}

// ---------------------------------------------------------------------------

Sharder::Sharder(const std::vector<Shard>& pieces_, const SharderOptions& o)
    : ShardScheduler(o.walkers, o.groupLength, o.groupGap, o.interPolicy, o.intraPolicy),
      pieces(pieces_),
      shardLength(o.shardLength),
      capacityHigh(o.capacity),
      capacityLow(sat_cast<int32_t>(static_cast<double>(o.capacity) * 0.8)),
      memoryHigh(o.memoryCapacity),
      memoryLow(sat_cast<int64_t>(static_cast<double>(o.memoryCapacity) * 0.8)),
      activeWalkers(walkerCount),
      progress(o.progress) {
  // A shard length of 0 would keep nextShard at the same position, cutting empty shards forever.
  if (o.shardLength == 0 || o.step == 0)
    throw InvalidArgument(err_msg("Invalid --traverse_param %u/%u, the shard length and the step must be positive",
                                  o.shardLength, o.step));

  // With both current and mergeGroup negative, nextShard and takeFinished report the end at once.
  if (pieces.empty()) {
    current = -1;
    currentGroup = -1;
    position = 0;
    mergeGroup = -1;
  } else {
    int32_t lastGroup = 0;
    for (const Shard& p : pieces) {
      // The group indexes groupSerials and groupHasPieces below.
      if (p.group < 0) throw InvalidArgument(err_fmt("Shard piece with a negative group"));
      lastGroup = std::max(lastGroup, p.group);
    }
    const int32_t n = static_cast<int32_t>(pieces.size());
    // Finds the run of NO_COOR pieces at the end of the list. For two mapped pieces and one
    // NO_COOR piece it stops at 2: cutting then starts at piece 2 and returns to pieces 0 and 1
    // afterwards.
    int32_t firstNoCoor = n;
    while (firstNoCoor > 0 && is_no_coor(pieces[firstNoCoor - 1].contig)) --firstNoCoor;
    mergeSerial = 0;
    if (firstNoCoor == n) {
      current = 0;
      mappedCount = 0;
    } else {
      current = firstNoCoor;
      mappedCount = firstNoCoor;
      // The first mapped serial is unknown until the unmapped pass has been cut. Until then -1
      // matches no shard in finish and lets no walker wait there.
      if (mappedCount > 0) mergeSerial = -1;
    }
    passEnd = n;
    position = pieces[current].start;
    currentGroup = pieces[current].group;
    mergeGroup = pieces[0].group;
    groupSerials.assign(static_cast<size_t>(lastGroup) + 1, GroupSerials{});
    // Groups are flat interval indexes, and an interval outside the shard regions has no pieces;
    // advanceCursor must skip such a group or it would wait for shards that never come.
    groupHasPieces.assign(static_cast<size_t>(lastGroup) + 1, false);
    for (const Shard& p : pieces) groupHasPieces[p.group] = true;
    nextSerial = 0;
    // Nothing is finished yet: the prefix ends where the first piece starts.
    for (const Shard& p : pieces)
      if (!is_no_coor(p.contig)) {
        prefixContig = p.contig;
        prefixEnd = p.start;
        break;
      }
  }

  for (const Shard& p : pieces)
    if (p.start < p.end) totalBases_ += p.end - p.start;
  startTime_ = wall_time();
}

SharderOptions sharderOptions(const DriverOptions& opts) {
  SharderOptions o;
  o.walkers = opts.threadCount;
  o.shardLength = opts.shardLength;
  o.step = opts.step;
  o.groupLength = opts.groupLength;
  o.groupGap = opts.groupGap;
  o.interPolicy = opts.interPolicy;
  o.intraPolicy = opts.intraPolicy;
  o.capacity = opts.schedulerCapacity;
  o.memoryCapacity = opts.schedulerMemoryCapacity;
  o.progress = progressLevel;
  return o;
}

Sharder::Sharder(const std::vector<Shard>& pieces_, const DriverOptions& opts)
    : Sharder(pieces_, sharderOptions(opts)) {}

// Results still queued belong to the Sharder; those handed out by takeFinished are no longer here.
// noResult is a shared placeholder and must not be deleted.
Sharder::~Sharder() {
  for (auto& entry : finished)
    for (Algo::Result* r : entry.second.results)
      if (r && r != &noResult) delete r;
}

bool Sharder::getShard(Shard& out, int worker) {
  std::lock_guard<std::mutex> lk(mutex);
  // When the other walkers are all held in finish, the one left takes the lowest queued serial
  // instead of its own group's, which helps the cursor reach the shards it waits for.
  return getShardLocked(out, activeWalkers > 1 ? worker : -1);
}

// nextSerial already counts the shard just cut, so it is both the exclusive end of the old group
// and the first serial of the new one: after serials 0 to 2 the new group starts at 3.
void Sharder::changeGroup(int32_t group) {
  groupSerials[currentGroup].end = nextSerial;
  currentGroup = group;
  groupSerials[currentGroup].first = nextSerial;
}

// Cuts the next shardLength bases off the current piece: [0, 2500) at length 1000 gives [0, 1000),
// [1000, 2000) and [2000, 2500). The caller holds the mutex.
bool Sharder::nextShard(Shard& out) {
  if (current < 0) return false;
  const Shard& piece = pieces[current];
  out = piece;
  out.start = position;
  out.serial = nextSerial++;
  out.pieceStart = piece.start;
  out.pieceEnd = piece.end;
  out.cutLength = shardLength;
  // Summed in 64 bits, as a position near the top of the 32-bit range would wrap and look smaller
  // than the piece's end.
  const uint64_t next = static_cast<uint64_t>(position) + shardLength;
  if (next < piece.end) {
    position = static_cast<uint32_t>(next);
    out.end = position;
    return true;
  }
  // The last shard of a piece ends with the piece.
  out.end = piece.end;
  ++current;
  if (current < passEnd) {
    position = pieces[current].start;
    if (pieces[current].group != currentGroup) changeGroup(pieces[current].group);
    return true;
  }
  if (mappedCount > 0) {
    // The unmapped-read pass is over; the mapped pieces follow.
    current = 0;
    passEnd = mappedCount;
    mappedCount = 0;
    position = pieces[0].start;
    if (pieces[0].group != currentGroup) changeGroup(pieces[0].group);
    // No mapped shard has been handed out yet, so the cursor can be set to the first mapped serial
    // before any of them finishes.
    mergeGroup = currentGroup;
    mergeSerial = groupSerials[currentGroup].first;
    return true;
  }
  current = -1;
  // The end is set in the same call that cuts the group's last shard, hence before that shard can
  // finish and advanceCursor needs it.
  groupSerials[currentGroup].end = nextSerial;
  mergeCond.notify_one();
  return true;
}

void Sharder::advanceCursor() {
  ++mergeSerial;
  // Serials follow the cutting order but merging follows the group numbers, so mergeSerial can go
  // down here: unmapped shards are cut first, yet a higher group number puts them after the mapped
  // ones.
  while (mergeGroup >= 0 && mergeSerial == groupSerials[mergeGroup].end) {
    int32_t g = mergeGroup + 1;
    const int32_t size = static_cast<int32_t>(groupSerials.size());
    while (g < size && !groupHasPieces[g]) ++g;
    if (g >= size) {
      mergeGroup = -1;
    } else {
      mergeGroup = g;
      mergeSerial = groupSerials[g].first;
    }
  }
}

// finish adds this sum to memoryInUse_, and release must later be given the same amounts or the
// count drifts.
int64_t Sharder::estimatedBytes(const std::vector<Algo::Result*>& results) const {
  int64_t sum = 0;
  for (const Algo::Result* r : results)
    if (r && r != &noResult) sum += r->estimatedSize();
  return sum;
}

void Sharder::extendPrefix(const Shard& shard) {
  if (is_no_coor(shard.contig)) return;
  prefixContig = shard.contig;
  prefixEnd = shard.end;
}

void Sharder::writeProgress(uint64_t percent, size_t queued) {
  const double elapsed = wall_time() - startTime_;
  // Scales the time spent to the share left: 30 s at 25% gives 90 s. percent must not be 0; the
  // caller passes at least 5.
  const double remaining = elapsed / static_cast<double>(percent) * static_cast<double>(100 - percent);
  fprintf(stderr,
          "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, sys %.1fs, "
          "output queue size %d\n",
          static_cast<int>(percent), prefixContig, static_cast<int>(prefixEnd), elapsed, remaining,
          static_cast<int>(peak_rss() >> 20), static_cast<double>(userUs) / 1000000.0,
          static_cast<double>(sysUs) / 1000000.0, static_cast<int>(queued));
}

// Takes over the results. The walker counts as inactive from here until it returns, so the other
// walkers' checks don't rely on one that may be asleep.
void Sharder::finish(const Shard& shard, std::vector<Algo::Result*> results, const ShardStats& stats) {
  std::unique_lock<std::mutex> lk(mutex);
  --activeWalkers;
  memoryInUse_ += estimatedBytes(results);
  userUs += stats.userUs;
  sysUs += stats.sysUs;
  wallUs += stats.wallUs;
  timedShards += stats.timedCalls;
  reads += stats.reads;

  const size_t queued = finished.size();
  const Key key{shard.group, shard.serial};
  auto [it, inserted] = finished.emplace(key, Finished{shard, std::move(results)});
  assert(inserted);
  (void)inserted;

  // The cursor moves only when the very shard it waits for arrives, then runs over those queued
  // right behind it: with serials 4, 5 and 7 of a group queued, finishing 3 moves it to 6.
  if (mergeGroup >= 0 && key == Key{mergeGroup, mergeSerial}) {
    extendPrefix(shard);
    advanceCursor();
    for (auto j = std::next(it); j != finished.end() && mergeGroup >= 0; ++j) {
      if (j->first != Key{mergeGroup, mergeSerial}) break;
      extendPrefix(j->second.shard);
      advanceCursor();
    }
    mergeCond.notify_one();
  }

  if (progress != 0) {
    const uint64_t bases = shard.start < shard.end ? shard.end - shard.start : 0;
    if (totalBases_ == 0) {
      doneBases += bases;
    } else {
      const uint64_t before = doneBases * 100 / totalBases_;
      doneBases += bases;
      const uint64_t after = doneBases * 100 / totalBases_;
      // Prints when a multiple of 5% is passed, once however many are crossed: going from 14% to
      // 21% gives one line, for 21%.
      if (after / 5 > before / 5) writeProgress(after, queued);
    }
  }

  // Back-pressure: only a shard beyond the cursor waits, and never the last
  // walker still active, so the cursor always moves.
  if (activeWalkers != 0) {
    ++waiting;
    // The shard is already queued, so waiting delays just the walker's next shard and never its
    // result. The limits are checked again after each wake-up, since other walkers may have filled
    // the queue meanwhile.
    while (mergeSerial >= 0 && shard.serial > mergeSerial &&
           (finished.size() > capacityHigh || memoryInUse_ > memoryHigh)) {
      walkerCond.wait(lk);
      if (activeWalkers == 0) break;
    }
    --waiting;
  }
  ++activeWalkers;
}

// Blocks until there is at least one shard before the cursor, then returns them all in merge
// order. The caller owns the results, and has to call release after the batch even if it holds no
// bytes: erasing entries here wakes no walker.
bool Sharder::takeFinished(std::vector<Shard>& shards, std::vector<std::vector<Algo::Result*>>& results) {
  shards.clear();
  results.clear();
  std::unique_lock<std::mutex> lk(mutex);
  for (;;) {
    while (!finished.empty()) {
      auto it = finished.begin();
      const Key& k = it->first;
      // -1 means the cursor has passed the last group, so everything queued may go.
      if (!(mergeGroup == -1 || k.first < mergeGroup || (k.first == mergeGroup && k.second < mergeSerial))) break;
      shards.push_back(it->second.shard);
      results.push_back(std::move(it->second.results));
      finished.erase(it);
    }
    if (!shards.empty()) return true;
    // False needs both: all shards cut, and the cursor past the last of them.
    if (current < 0 && mergeGroup < 0) return false;
    mergeCond.wait(lk);
  }
}

void Sharder::release(int64_t bytes) {
  std::lock_guard<std::mutex> lk(mutex);
  memoryInUse_ -= bytes;
  // Walkers stop above the high marks but are woken only at 80% of them, so that they don't stop
  // and start on every shard: with a capacity of 100, the queue must fall to 80. Both marks must
  // be met.
  if (static_cast<int64_t>(finished.size()) <= capacityLow && memoryInUse_ <= memoryLow) walkerCond.notify_all();
}

std::pair<int32_t, int32_t> Sharder::mergeCursor() {
  std::lock_guard<std::mutex> lk(mutex);
  return {mergeGroup, mergeSerial};
}

size_t Sharder::finishedCount() {
  std::lock_guard<std::mutex> lk(mutex);
  return finished.size();
}

int64_t Sharder::memoryInUse() {
  std::lock_guard<std::mutex> lk(mutex);
  return memoryInUse_;
}

// finish holds the mutex from raising the count until it sleeps, so a walker seen here is asleep
// or just woken, not merely passing through.
int32_t Sharder::waitingWalkers() {
  std::lock_guard<std::mutex> lk(mutex);
  return waiting;
}
