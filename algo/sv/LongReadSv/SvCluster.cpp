/*
 * Turns an ordered list of breakend signatures into structural-variant candidates with coverage
 * and filter bits. LongReadSV::clusterStage lends its contigs, names, parameters and coverage to
 * an SvCluster, runs cluster and then generate_sv, and sorts and counts the result. cluster cuts
 * the list into groups and gives them to cluster_fine, on this thread alone or shared with the
 * pool; there the signatures become one-read candidates that cluster_scan and cluster_tree merge
 * by distance. generate_sv comes after, since it joins links with breakends found in any group.
 * Read names stay pointers into the borrowed name buffer, which must outlive the candidates.
 */
#include "algo/sv/LongReadSv/SvCluster.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>

#include "base/coop.h"
#include "base/exception.h"
#include "base/procguard.h"
#include "base/profiler.h"

namespace {

double absDiff(uint32_t a, uint32_t b) { return static_cast<double>(a > b ? a - b : b - a); }
uint32_t mid(uint32_t a, uint32_t b) { return (a + b) / 2; }

// A name's next up-to-8 bytes, big-endian and padded with zeros, so that
// keys order as the bytes do (a shorter name first).
uint64_t nameKey(const char* p) {
  uint64_t k = 0;
  int i = 0;
  for (; i < 8 && p[i]; ++i) k = (k << 8) | static_cast<unsigned char>(p[i]);
  // An empty name takes the 0 branch because a shift by 64 bits is undefined. "ab" gives 0x6162
  // shifted left by 48, which sorts after "a" and before "b".
  return i == 0 ? 0 : k << (8 * (8 - i));
}

struct NameEntry {
  uint64_t key;
  const char* name;
  int index;
};

// The state one parallel clustering shares with its pool tasks. The tasks
// hold it by a shared pointer: one that starts after the clustering has
// returned reads only this state and ends.
struct GroupRun {
  enum : int { kSetUp, kCluster, kEnd };
  // Far above any group count, so that late fetch_add calls on next still land past the end, and
  // far enough below the top of size_t that they do not wrap it.
  static constexpr size_t kClosed = size_t(1) << 62;
  std::atomic<int> phase{kSetUp};
  // next: the next index into order to take (kClosed and above: no more);
  // clustered: groups ended; placed: groups whose candidates were moved out.
  std::atomic<size_t> next{0}, clustered{0}, placed{0};
  std::deque<std::pair<int, int>> gs;
  std::vector<uint32_t> order;
  // A group's list is made by the thread that clusters the group, and freed
  // by it too once the caller has moved the candidates out (the blocks go
  // back to the allocator of the thread that takes them again, never freed
  // from another thread while that one allocates).
  std::vector<std::optional<std::deque<SVCandidate>>> outs;
  std::unique_ptr<std::atomic<bool>[]> done;
  // The pool does not carry a task's exception to its future: each group
  // keeps its own, and the first in group order is raised after all ended.
  std::vector<std::exception_ptr> errors;

  // Yields 4096 times, then sleeps in 20 microsecond steps until the phase leaves kSetUp. The
  // acquire load pairs with the release store in cluster, so a task that sees kCluster also sees
  // the finished gs, order, outs, errors and done.
  int await() const {
    int p;
    for (unsigned spin = 0; (p = phase.load(std::memory_order_acquire)) == kSetUp; ++spin)
      if (spin < 4096)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    return p;
  }
  // Clusters the next group not yet taken; false when none is left. mine
  // holds the groups this thread clustered whose lists are not yet freed.
  // The context and the signatures are looked at only when a group is
  // taken (a task may ask again after the clustering has returned).
  bool clusterNext(SvCluster* sc, const std::deque<SvEdgeSignature>* sigs, std::vector<uint32_t>& mine) {
    // Each k goes to a single thread, which makes that thread the sole writer of outs[g] and
    // errors[g] until done[g] is set.
    const size_t k = next.fetch_add(1, std::memory_order_acq_rel);
    if (k >= order.size()) return false;
    const size_t placedNow = placed.load(std::memory_order_acquire);
    size_t kept = 0;
    for (uint32_t m : mine)
      if (m < placedNow)
        outs[m].reset();
      else
        mine[kept++] = m;
    mine.resize(kept);
    const size_t g = order[k];
    mine.push_back(static_cast<uint32_t>(g));
    try {
      sc->cluster_fine(static_cast<int>(g), *sigs, gs[g].first, gs[g].second, outs[g].emplace());
    } catch (...) {
      // A failed group is marked done and counted like the others; otherwise the caller would wait
      // for it for ever.
      errors[g] = std::current_exception();
    }
    done[g].store(true, std::memory_order_release);
    clustered.fetch_add(1, std::memory_order_release);
    return true;
  }
};

}  // namespace

void SvCluster::printLine(const SVCandidate& c) const { c.print(stderr, *contigs); }

void SvCluster::printSignature(const SvEdgeSignature& s) const {
  printEdge(stderr, s, *contigs);
  fprintf(stderr, "\t%s", names->name(s.read));
}

// Measures how unlike two candidates are; a difference in size weighs ten times as much as a shift
// in position. 1000 stands for candidates that cannot be one event (other contigs, strands,
// junction flag or type), which holds only while max_cluster_dist is below it.
double SvCluster::distance(const SVCandidate& a, const SVCandidate& b) const {
  int la0 = 0, lb0 = 0;
  if (a.bnds[0].tid != b.bnds[0].tid || a.bnds[1].tid != b.bnds[1].tid || a.bnds[0].strand != b.bnds[0].strand ||
      a.bnds[1].strand != b.bnds[1].strand || a.junction != b.junction)
    return 1000.0;
  const int ta = a.classify(la0, param->max_sv_size);
  const int tb = b.classify(lb0, param->max_sv_size);
  if (ta != tb) return 1000.0;
  const double sa = a.svlen, sb = b.svlen;
  if (ta == SIG_INS || ta == SIG_DEL) {
    const double la = absDiff(a.bnds[1].pos, a.bnds[0].pos), lb = absDiff(b.bnds[1].pos, b.bnds[0].pos);
    const double m = std::max({sa, la, sb, lb});
    // Insertions at 1000 and 1020 with lengths 100 and 90 and no span on the reference: m is 100,
    // first is 20 / 100 = 0.2, second is 10 * 0.5 / 100 = 0.05, and the distance is 0.05 * 10 +
    // 0.2 = 0.7.
    const double first = absDiff(mid(a.bnds[0].pos, a.bnds[1].pos), mid(b.bnds[0].pos, b.bnds[1].pos)) / m;
    const double second = (std::fabs(sa - sb) + std::fabs(la - lb)) * 0.5 / m;
    return std::fma(second, 10.0, first);
  }
  // The other types use a fixed scale of 500 bases: both ends 50 bases apart and svlen 100 apart
  // give 0.1 + 10 * 0.2 = 2.1.
  const double first = ((absDiff(a.bnds[0].pos, b.bnds[0].pos) + absDiff(a.bnds[1].pos, b.bnds[1].pos)) * 0.5) / 500;
  const double second = std::fabs(sa - sb) / 500;
  return std::fma(second, 10.0, first);
}

// Fills in the coverage near the breakends, the spread of the reads' values and the filter bits.
// Links are left as they are. It may run again on a candidate that has gained reads, as
// generate_sv does; filter is then worked out afresh.
void SvCluster::annotate(SVCandidate& c) const {
  if (!c.junction) return;
  int len = 0;
  const int type = c.classify(len, param->max_sv_size);
  const uint32_t bin = static_cast<uint32_t>(param->cov_bin_size);
  const int64_t flank = param->cov_flank_bins;
  static const std::vector<uint64_t> kEmpty;
  auto covOf = [&](int32_t tid) -> const std::vector<uint64_t>& {
    if (tid < 0 || static_cast<size_t>(tid) >= contig_coverage->size() || bin == 0) return kEmpty;
    return (*contig_coverage)[static_cast<size_t>(tid)];
  };
  for (int b = 0; b < 2; ++b) {
    const std::vector<uint64_t>& cov = covOf(c.bnds[b].tid);
    if (cov.empty()) {
      c.bnd_dp_near[b] = c.bnd_dp_far[b] = 0;
      continue;
    }
    const int64_t last = static_cast<int64_t>(cov.size()) - 1;
    const uint32_t pos = c.bnds[b].pos;
    int64_t nearBin, farBin;
    if (!c.bnds[b].strand) {
      // With bins of 100 bases and 5 flank bins, position 1234 gives bins 13 and 18 here, and 12
      // and 7 when strand is true. Bins past either end of the contig are pulled back to the last
      // or first one.
      nearBin = pos / bin + 1;
      if (nearBin > last) {
        if (debug >= 1) {
          fprintf(stderr, "fail to annotate bnd[%d] idx %d, contig_coverage[c.bnds[ib].tid].size() %d : ", b,
                  static_cast<int>(nearBin), static_cast<int>(cov.size()));
          printLine(c);
          fputc('\n', stderr);
        }
        nearBin = last;
      }
      farBin = std::min(nearBin + flank, last);
    } else if (pos == 0) {
      // pos - 1 would wrap at position 0.
      nearBin = farBin = 0;
    } else {
      nearBin = (pos - 1) / bin;
      if (nearBin > last) {
        if (debug >= 1) {
          fprintf(stderr, "fail to annotate bnd[%d] idx %d, contig_coverage[c.bnds[ib].tid].size() %d : ", b,
                  static_cast<int>(nearBin), static_cast<int>(cov.size()));
          printLine(c);
          fputc('\n', stderr);
        }
        nearBin = last;
      }
      farBin = nearBin <= flank ? 0 : nearBin - flank;
    }
    c.bnd_dp_near[b] = cov[static_cast<size_t>(nearBin)];
    c.bnd_dp_far[b] = cov[static_cast<size_t>(farBin)];
  }
  if (type == SIG_DEL) {
    const std::vector<uint64_t>& cov = covOf(c.bnds[0].tid);
    if (!cov.empty()) {
      const size_t k = std::min<size_t>(mid(c.bnds[0].pos, c.bnds[1].pos) / bin, cov.size() - 1);
      c.mid_dp = cov[k];
    } else {
      c.mid_dp = 0;
    }
  }
  uint64_t vals[5] = {c.bnd_dp_near[0], c.bnd_dp_far[0], c.bnd_dp_near[1], c.bnd_dp_far[1], c.mid_dp};
  const int nv = type == SIG_DEL ? 5 : 4;
  // Empty bins are left out of the average: 30, 0, 34, 32 and 0 give n 3, sum 96 and avg 32.
  uint64_t n = 0, sum = 0;
  int32_t maxv = 0;
  bool anyMax = false;
  for (int i = 0; i < nv; ++i)
    if (vals[i]) {
      ++n;
      sum += vals[i];
      const int32_t v = static_cast<int32_t>(vals[i]);
      if (!anyMax || v > maxv) maxv = v, anyMax = true;
    }
  std::vector<double> p0, p1, ls;
  for (const auto& r : c.reads) {
    p0.push_back(r.second.pos0);
    p1.push_back(r.second.pos1);
    ls.push_back(r.second.len);
  }
  // Sample standard deviation, dividing by the count less one. Below two reads it is not defined
  // and out keeps its earlier value.
  auto sd = [](const std::vector<double>& v, double& out) {
    if (v.size() < 2) return;
    double m = 0;
    for (double x : v) m += x;
    m /= static_cast<double>(v.size());
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    out = std::sqrt(s / static_cast<double>(v.size() - 1));
  };
  sd(p0, c.var_pos0);
  sd(p1, c.var_pos1);
  sd(ls, c.var_svlen);
  // Bit 1 marks a bin at or above max_depth, bit 2 an average below min_dp or no coverage at all,
  // bit 4 too few supporting reads. code carries bit 2 along, so that a candidate too deep in one
  // bin and too shallow on average gets 3.
  c.filter = 0;
  uint64_t avg = 0;
  int code;
  if (n == 0) {
    c.filter = 2;
    code = 3;
  } else {
    avg = sum / n;
    code = 1;
    if (static_cast<int64_t>(avg) < param->min_dp) {
      c.filter = 2;
      code = 3;
    }
  }
  if (anyMax && maxv >= param->max_depth) c.filter = code;
  // The support wanted is a tenth of the average depth plus 1.5: at depth 30 that is 4.5, so 4
  // reads set bit 4 and 5 do not. Fewer reads can span a long insertion, so its bound is lowered:
  // with length 1000 and a mean read length of 15000 the factor is 0.8 and the bound 3.6.
  double expected = std::fma(static_cast<double>(avg), 0.1, 1.5);
  if (type == SIG_INS)
    expected *= std::max(0.0, 1.0 - (len + 2000.0) / static_cast<double>(meanReadLen));
  if (c.cnt < expected) c.filter |= 4;
}

// Returns half-open index ranges that cover the whole list without gaps or overlap. Only
// neighbours are compared, so signatures of one event must already lie close together in the list.
// Strand is not looked at.
std::deque<std::pair<int, int>> SvCluster::groups(const std::deque<SvEdgeSignature>& sigs) const {
  std::deque<std::pair<int, int>> out;
  const int64_t n = static_cast<int64_t>(sigs.size());
  if (n == 0) return out;
  int64_t start = 0;
  // No group is cut before it holds group_min_signatures: the walk jumps
  // there at once and compares neighbours only from then on, so most
  // signatures are never read here (a deque iterator steps in constant time).
  const int64_t least = std::max<int64_t>(param->group_min_signatures, 1);
  // With group_min_signatures 100, a change of contig after the 40th signature makes no cut, so
  // one group can span contigs; distance keeps such candidates apart. The first pair compared is
  // then the 100th and 101st signature.
  for (int64_t L = least; L < n;) {
    auto it = sigs.begin() + static_cast<ptrdiff_t>(L - 1);
    for (; L < n; ++L) {
      const SvEdgeSignature& a = *it;
      const SvEdgeSignature& b = *++it;
      if (a.bnds[0].tid != b.bnds[0].tid || a.bnds[1].tid != b.bnds[1].tid || a.junction != b.junction ||
          absDiff(a.bnds[0].pos, b.bnds[0].pos) > param->group_max_gap ||
          absDiff(a.bnds[1].pos, b.bnds[1].pos) > param->group_max_gap)
        break;
    }
    if (L >= n) break;
    out.emplace_back(static_cast<int>(start), static_cast<int>(L));
    start = L;
    L = start + least;
  }
  out.emplace_back(static_cast<int>(start), static_cast<int>(n));
  return out;
}

// Appends to candidates; a list shorter than min_sv_cluster adds nothing. Without a pool of at
// least two workers, or with debug_group set, the work stays on this thread. With all groups run,
// both ways give the same candidates in the same order.
void SvCluster::cluster(const std::deque<SvEdgeSignature>& sigs, std::deque<SVCandidate>& candidates) {
  if (static_cast<int64_t>(sigs.size()) < param->min_sv_cluster || sigs.empty()) return;
  if (!pool || pool->workers.size() <= 1 || param->debug_group >= 0) {
    const std::deque<std::pair<int, int>> gs = groups(sigs);
    if (debug) fprintf(stderr, "SvCluster::cluster : %d groups\n", static_cast<int>(gs.size()));
    if (param->debug_group >= 0) {
      if (static_cast<size_t>(param->debug_group) < gs.size())
        cluster_fine(param->debug_group, sigs, gs[static_cast<size_t>(param->debug_group)].first,
                     gs[static_cast<size_t>(param->debug_group)].second, candidates);
      return;
    }
    for (size_t g = 0; g < gs.size(); ++g) cluster_fine(static_cast<int>(g), sigs, gs[g].first, gs[g].second, candidates);
    return;
  }
  // One task per worker, queued first so that the workers wake while this
  // thread cuts the groups. Each worker, and this thread too, then takes the
  // next group from a shared counter: first the largest few (their pair
  // lists grow with the square of their size, so none is left to run alone
  // at the end), then the others in list order. Between groups this thread
  // moves each group's candidates into the list, in group order, as soon as
  // the group and all before it are done: with the bulk taken in list order
  // the groups end nearly in that order, so the moving runs beside the
  // clustering and only the last groups' remain at the end. The workers
  // spin (yielding) only while the groups are cut. Nothing waits for a task
  // to start: this thread alone can run every group, and returns once every
  // group taken has ended; a task that starts later finds the work done in
  // the state it shares (so a busy pool, or a caller that is itself one of
  // the pool's workers, never holds the clustering up).
  const std::shared_ptr<GroupRun> run = std::make_shared<GroupRun>();
  GroupRun& st = *run;
  const bool inPool = thread_coop::nesting_level() >= 0;
  const size_t tasks = pool->workers.size() - (inPool ? 1 : 0);
  const size_t base = candidates.size();
  // After the last group taken has ended no task reads anything but run.
  auto stop = [&st](size_t n) {
    st.phase.store(GroupRun::kEnd, std::memory_order_release);
    // Closes the counter and learns how many groups were handed out. Threads that found nothing
    // have pushed next past n (10 groups and 4 idle threads can leave it at 14), hence the min.
    // Waiting for that many to end keeps tasks from touching sigs or this object after the return.
    const size_t taken = std::min(st.next.exchange(GroupRun::kClosed, std::memory_order_acq_rel), n);
    while (st.clustered.load(std::memory_order_acquire) < taken)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  };
  size_t n = 0;
  try {
    // Each task holds run by shared pointer, but this object and sigs by plain pointer; those two
    // are good only until stop returns.
    for (size_t t = 0; t < tasks; ++t)
      pool->submit([run, self = this, all = &sigs] {
        if (run->await() == GroupRun::kEnd) return;
        std::vector<uint32_t> mine;
        while (run->clusterNext(self, all, mine)) {
        }
      });
    st.gs = groups(sigs);
    if (debug) fprintf(stderr, "SvCluster::cluster : %d groups\n", static_cast<int>(st.gs.size()));
    n = st.gs.size();
    const std::deque<std::pair<int, int>>& gs = st.gs;
    std::vector<uint32_t>& order = st.order;
    order.resize(n);
    for (size_t g = 0; g < n; ++g) order[g] = static_cast<uint32_t>(g);
    auto larger = [&gs](uint32_t a, uint32_t b) {
      return gs[a].second - gs[a].first > gs[b].second - gs[b].first;
    };
    // With 8 workers and an outside caller, the 18 largest groups go first. Equal sizes are
    // ordered by index, and the rest is sorted again because partial_sort leaves it in no set
    // order.
    const size_t lead = std::min(n, 2 * (tasks + 1));
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(lead), order.end(),
                      [&](uint32_t a, uint32_t b) { return larger(a, b) || (!larger(b, a) && a < b); });
    std::sort(order.begin() + static_cast<ptrdiff_t>(lead), order.end());
    st.outs.resize(n);
    st.errors.resize(n);
    st.done.reset(new std::atomic<bool>[n]);
    for (size_t g = 0; g < n; ++g) st.done[g].store(false, std::memory_order_relaxed);
    // The release store hands the set-up to the tasks. gs, order, outs, errors and done must have
    // their final size by now, as other threads index them without a lock from here on.
    st.phase.store(GroupRun::kCluster, std::memory_order_release);
    // While the next group in order is not done, this thread clusters one
    // too (it helps as the pool's own waiters do), but leaves the last few
    // to the workers, so that it is free to move the candidates of the last
    // groups as they end; it takes those too when no group has ended for a
    // while (the workers are busy elsewhere or have not started).
    const size_t reserve = std::min(n, 2 * tasks);
    constexpr unsigned kLonely = 64 + 32;
    std::vector<uint32_t> mine;
    size_t placed = 0;
    // placed is the next group to move, idle a capped count of empty waits since the last move.
    // This thread takes a group while more than reserve are untaken (16 with 8 tasks and enough
    // groups) or once idle reaches 96; below 64 it yields, from there on it sleeps.
    for (unsigned idle = 0; placed < n;) {
      if (st.done[placed].load(std::memory_order_acquire)) {
        if (st.errors[placed]) break;
        if (st.outs[placed]) {
          // The records were written on other cores: their lines are asked
          // for a few records ahead, so that the transfers overlap.
          std::deque<SVCandidate>& from = *st.outs[placed];
          const size_t m = from.size();
          auto it = from.begin();
          for (size_t i = 0; i < m; ++i, ++it) {
            if (i + 4 < m) {
              const char* ahead = reinterpret_cast<const char*>(&*(it + 4));
              for (size_t b = 0; b < sizeof(SVCandidate); b += 64) __builtin_prefetch(ahead + b);
            }
            candidates.push_back(std::move(*it));
          }
        }
        st.placed.store(++placed, std::memory_order_release);
        idle = 0;
      } else if (!((n - std::min(st.next.load(std::memory_order_relaxed), n) > reserve || idle >= kLonely) &&
                   st.clusterNext(this, &sigs, mine))) {
        if (idle < kLonely) ++idle;
        if (idle < 64)
          std::this_thread::yield();
        else
          std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    if (placed < n) {
      // A group failed: every group still runs, then the first failure in
      // group order is raised (none before this one failed).
      while (st.clusterNext(this, &sigs, mine)) {
      }
      while (st.clustered.load(std::memory_order_acquire) < n)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      std::rethrow_exception(st.errors[placed]);
    }
  } catch (...) {
    // Tasks must have ended before the exception leaves, since the caller may then destroy sigs.
    // The list goes back to its length at entry, without the groups already moved.
    stop(n);
    candidates.resize(base);
    throw;
  }
  stop(n);
}

// Handles signatures start to end - 1 and appends to out. Apart from debug output it writes only
// to out and to the thread's own scratch, so that several groups can run at once.
void SvCluster::cluster_fine(int group, const std::deque<SvEdgeSignature>& sigs, int start, int end,
                             std::deque<SVCandidate>& out) {
  const double t0 = wall_time();
  if (debug) {
    fprintf(stderr, "cluster_fine group %d begin, %d signatures : ", group, end - start);
    printSignature(sigs[static_cast<size_t>(start)]);
    fputs(" ===> ", stderr);
    printSignature(sigs[static_cast<size_t>(end - 1)]);
    fputc('\n', stderr);
  }
  if (end - start < param->min_sv_cluster) {
    if (debug >= 2) fputs("Skip due to low cov\n", stderr);
    return;
  }
  // Per-thread scratch, reused by every group the thread runs.
  struct Scratch {
    std::vector<NameEntry> byRead;
    std::vector<SvEdgeSignature> segments, indels, others, rs, ri, ro;
  };
  thread_local Scratch scratch;
  // The signatures read by read, names in byte order, each read's in list
  // order. Names are compared by 8-byte keys taken after the prefix all the
  // group's names share, and in full only where the keys are equal.
  std::vector<NameEntry>& byRead = scratch.byRead;
  byRead.clear();
  const char* first = names->name(sigs[static_cast<size_t>(start)].read);
  // prefix shrinks to what all names share and so stays within each name's length. If the names
  // are "run1/17" and "run1/205", the prefix is "run1/" and the keys come from "17" and "205".
  size_t prefix = std::strlen(first);
  for (int i = start; i < end; ++i) {
    const char* n = names->name(sigs[static_cast<size_t>(i)].read);
    byRead.push_back({0, n, i});
    size_t k = 0;
    while (k < prefix && n[k] == first[k]) ++k;
    prefix = k;
  }
  for (NameEntry& e : byRead) e.key = nameKey(e.name + prefix);
  std::sort(byRead.begin(), byRead.end(), [](const NameEntry& a, const NameEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.name != b.name)
      if (int c = std::strcmp(a.name, b.name)) return c < 0;
    // std::sort is not stable; the index keeps a read's signatures in list order, which the merge
    // of neighbouring indels below relies on.
    return a.index < b.index;
  });
  std::vector<SvEdgeSignature>&segments = scratch.segments, &indels = scratch.indels, &others = scratch.others;
  std::vector<SvEdgeSignature>&rs = scratch.rs, &ri = scratch.ri, &ro = scratch.ro;
  segments.clear();
  indels.clear();
  others.clear();
  for (size_t k = 0; k < byRead.size();) {
    size_t kEnd = k + 1;
    while (kEnd < byRead.size() && byRead[kEnd].key == byRead[k].key &&
           (byRead[kEnd].name == byRead[k].name || std::strcmp(byRead[kEnd].name, byRead[k].name) == 0))
      ++kEnd;
    rs.clear();
    ri.clear();
    ro.clear();
    for (; k < kEnd; ++k) {
      const SvEdgeSignature& s = sigs[static_cast<size_t>(byRead[k].index)];
      if (!s.junction) {
        if (s.svlen > param->min_segment_len) rs.push_back(s);
        continue;
      }
      // Reference bases between the breakends, to be set against svlen: d above svlen is a net
      // deletion, d below it a net insertion. The unsigned difference turns negative in the cast
      // when the second end lies first.
      const int32_t d = static_cast<int32_t>(s.bnds[1].pos - s.bnds[0].pos);
      if (s.bnds[0].tid == s.bnds[1].tid && s.bnds[0].strand != s.bnds[1].strand &&
          d < std::max(param->max_sv_size, s.svlen)) {
        // Joins indels of one read, as ri is emptied for each: one that starts less than
        // min_segment_len past the previous one's end is added to it.
        if (!ri.empty() && s.bnds[0].pos < ri.back().bnds[1].pos + static_cast<uint32_t>(param->min_segment_len)) {
          SvEdgeSignature& e = ri.back();
          if (debug >= 2) {
            fputs("Merge ", stderr);
            printSignature(e);
            fputs(" and ", stderr);
            printSignature(s);
          }
          // The reference stretch between the two adds to svlen as well, so that d - svlen stays
          // the net size. A deletion 1000-1100 with svlen 0 and an insertion at 1130 with svlen 50
          // give 1000-1130 with svlen 0 + 50 + 30 = 80; the net deletion is 130 - 80 = 50, which
          // is 100 - 50.
          e.svlen = static_cast<int32_t>(static_cast<uint32_t>(e.svlen) + static_cast<uint32_t>(s.svlen) +
                                         (s.bnds[0].pos - e.bnds[1].pos));
          e.bnds[1] = s.bnds[1];
          if (debug >= 2) {
            fputs("\nGet ", stderr);
            printSignature(e);
            fputc('\n', stderr);
          }
        } else {
          ri.push_back(s);
        }
        continue;
      }
      ro.push_back(s);
    }
    segments.insert(segments.end(), rs.begin(), rs.end());
    indels.insert(indels.end(), ri.begin(), ri.end());
    others.insert(others.end(), ro.begin(), ro.end());
  }
  std::sort(indels.begin(), indels.end(), [this](const SvEdgeSignature& a, const SvEdgeSignature& b) {
    if (int c = compareEdge(a, b)) return c < 0;
    return std::strcmp(names->name(a.read), names->name(b.read)) < 0;
  });
  if (debug >= 2) {
    fprintf(stderr, "After filtering/merge  %d indels\n", static_cast<int>(indels.size()));
    for (const SvEdgeSignature& s : indels) {
      printSignature(s);
      fputc('\n', stderr);
    }
  }
  // Makes a candidate with one read of support. The read's raw positions go into ReadSupport
  // before the breakends are shifted below, so the spread in annotate and the shared-read check in
  // cluster_tree use unshifted values.
  auto base = [this](const SvEdgeSignature& s, int32_t len) {
    SVCandidate c;
    static_cast<SvEdgeSignature&>(c) = s;
    c.cnt = 1;
    ReadSupport r;
    r.pos0 = s.bnds[0].pos;
    r.pos1 = s.bnds[1].pos;
    r.svlen = s.svlen;
    r.len = len;
    c.reads.emplace(names->name(s.read), r);
    return c;
  };
  std::deque<SVCandidate> ins, del, links, bnds;
  for (const SvEdgeSignature& s : indels) {
    const int32_t d = static_cast<int32_t>(s.bnds[1].pos - s.bnds[0].pos);
    const uint32_t p0 = s.bnds[0].pos, p1 = s.bnds[1].pos;
    // Net insertion: both breakends move to the midpoint. Ends 1000 and 1020 with svlen 120 give
    // position 1010, svlen 100 and bounds 1000 to 1020.
    if (d < s.svlen) {
      SVCandidate c = base(s, s.svlen - d);
      c.bnds[0].pos = c.bnds[1].pos = mid(p0, p1);
      c.svlen = s.svlen - d;
      c.bnd_lo[0] = c.bnd_lo[1] = std::min(p0, p1);
      c.bnd_hi[0] = c.bnd_hi[1] = std::max(p0, p1);
      ins.push_back(std::move(c));
    } else {
      SVCandidate c = base(s, d - s.svlen);
      const int32_t sv = s.svlen;
      c.bnd_lo[0] = p0;
      c.bnd_hi[1] = p1;
      // A positive svlen makes the net deletion shorter, and half of it is taken off each end.
      // Ends 1000 and 1500 with svlen 40 give 1020 and 1480, a span of 460; the bounds reach 1040
      // and 1460, as if one side had taken all 40.
      if (sv >= 0) {
        const uint32_t u = static_cast<uint32_t>(sv), h = u / 2;
        c.bnd_hi[0] = p0 + u;
        c.bnd_lo[1] = u >= p1 ? 0 : p1 - u;
        c.bnds[0].pos = p0 + h;
        c.bnds[1].pos = p1 <= h ? 0 : p1 - h;
      } else {
        // A negative svlen moves the ends outwards instead: with -40 they become 980 and 1520, a
        // span of 540. The 64-bit negation also covers the lowest int32 value.
        const uint32_t u = static_cast<uint32_t>(-static_cast<int64_t>(sv));
        c.bnd_hi[0] = p0 <= u ? 0 : p0 - u;
        c.bnd_lo[1] = p1 + u;
        const uint32_t h = u / 2;  // -(sv / 2), truncated toward zero
        c.bnds[0].pos = p0 <= h ? 0 : p0 - h;
        c.bnds[1].pos = p1 + h;
      }
      c.svlen = 0;
      del.push_back(std::move(c));
    }
  }
  for (const SvEdgeSignature& s : segments) {
    SVCandidate c = base(s, 0);
    c.bnd_lo[0] = c.bnd_hi[0] = s.bnds[0].pos;
    c.bnd_lo[1] = c.bnd_hi[1] = s.bnds[1].pos;
    links.push_back(std::move(c));
  }
  for (const SvEdgeSignature& s : others) {
    SVCandidate c = base(s, 0);
    const int64_t q = static_cast<int64_t>(s.bnds[0].pos) + s.svlen;
    const uint32_t q0 = q < 0 ? 0 : static_cast<uint32_t>(q);
    c.bnd_lo[0] = std::min(s.bnds[0].pos, q0);
    c.bnd_hi[0] = std::max(s.bnds[0].pos, q0);
    c.bnd_lo[1] = c.bnd_hi[1] = std::min(s.bnds[1].pos, s.bnds[1].pos - static_cast<uint32_t>(s.svlen));
    bnds.push_back(std::move(c));
  }
  // cluster_scan compares only neighbours, so the list is sorted first; it thins the list before
  // cluster_tree, whose work grows with the square of its length. The four kinds of candidate run
  // separately, and the fixed order of the calls below fixes the order in out.
  auto run = [&](std::deque<SVCandidate>& list, const char* what) {
    std::sort(list.begin(), list.end(), candidateLess);
    if (debug >= 2 && what) {
      fprintf(stderr, "After normalize  %d %s\n", static_cast<int>(list.size()), what);
      for (const SVCandidate& c : list) {
        printLine(c);
        fputc('\n', stderr);
      }
    }
    std::deque<SVCandidate> scanned, tree;
    cluster_scan(list, scanned);
    cluster_tree(scanned, tree);
    for (SVCandidate& c : tree) out.push_back(std::move(c));
  };
  run(ins, "ins");
  run(del, "del");
  run(links, nullptr);
  run(bnds, nullptr);
  // A very large group does not leave its scratch held by the thread.
  constexpr size_t kKeep = size_t(1) << 16;
  if (byRead.capacity() > kKeep) scratch = Scratch();
  for (std::vector<SvEdgeSignature>* v : {&segments, &indels, &others, &rs, &ri, &ro})
    if (v->capacity() > kKeep) std::vector<SvEdgeSignature>().swap(*v);
  if (debug) fprintf(stderr, "cluster_fine group %d end, elapsed %.1fs\n", group, wall_time() - t0);
}

// Merges runs in which each candidate is within the threshold of the one before it. The distance
// is not taken to the merged result, so the first and last of a long run may lie further apart
// than the threshold.
void SvCluster::cluster_scan(std::deque<SVCandidate>& in, std::deque<SVCandidate>& out) {
  if (debug >= 2) fputs("cluster_scan\n", stderr);
  const double th = param->max_cluster_dist;
  const size_t before = out.size();
  for (size_t i = 0; i < in.size();) {
    // The run's members give up their read entries: only their leading
    // fields (all the distance reads) are looked at afterwards.
    SVCandidate r = std::move(in[i]);
    size_t j = i + 1;
    while (j < in.size() && !(distance(in[j - 1], in[j]) > th)) {
      r.merge(std::move(in[j]));
      ++j;
    }
    out.push_back(std::move(r));
    i = j;
  }
  if (debug >= 2) {
    fprintf(stderr, "After merge, tot candidates %d, results %d : \n", static_cast<int>(in.size()),
            static_cast<int>(out.size() - before));
    for (size_t k = before; k < out.size(); ++k) {
      printLine(out[k]);
      fputc('\n', stderr);
    }
  }
}

// Merges the closest pairs first and keeps the history as a forest: a merge appends a new node to
// cands and makes it the parent of the two old ones, so indices of earlier nodes stay fixed. The
// roots left at the end are the results, annotated and moved to out.
void SvCluster::cluster_tree(std::deque<SVCandidate>& cands, std::deque<SVCandidate>& out) {
  if (debug >= 2) fputs("cluster_tree\n", stderr);
  if (cands.empty()) return;
  const double th = param->max_cluster_dist;
  const size_t n = cands.size();
  std::deque<int64_t> parent;
  std::vector<int32_t> expLen(n, 0);
  for (size_t i = 0; i < n; ++i) {
    parent.push_back(static_cast<int64_t>(i));
    if (cands[i].junction) cands[i].classify(expLen[i], param->max_sv_size);
  }
  struct Pair {
    int64_t a, b;
    double d;
  };
  std::deque<Pair> pairs;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      const double d = distance(cands[i], cands[j]);
      if (d <= th) pairs.push_back({static_cast<int64_t>(i), static_cast<int64_t>(j), d});
    }
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& x, const Pair& y) { return std::tie(x.d, x.a, x.b) < std::tie(y.d, y.a, y.b); });
  std::set<std::pair<int64_t, int64_t>> blacklist;
  auto root = [&](int64_t k) {
    while (parent[static_cast<size_t>(k)] != k) k = parent[static_cast<size_t>(k)];
    return k;
  };
  for (size_t rank = 0; rank < pairs.size(); ++rank) {
    const Pair& p = pairs[rank];
    if (debug >= 2)
      fprintf(stderr, "SigDist %d : id0 %d id1 %d org-dist %f ", static_cast<int>(rank), static_cast<int>(p.a),
              static_cast<int>(p.b), p.d);
    const int64_t r0 = root(p.a), r1 = root(p.b);
    if (debug >= 2) fprintf(stderr, " root0 %d root1 %d ", static_cast<int>(r0), static_cast<int>(r1));
    if (r0 == r1) {
      if (debug >= 2) fputs("already merged \n", stderr);
      continue;
    }
    if (blacklist.count({r0, r1})) {
      if (debug >= 2) fputs("in blacklist\n", stderr);
      continue;
    }
    const SVCandidate& c0 = cands[static_cast<size_t>(r0)];
    const SVCandidate& c1 = cands[static_cast<size_t>(r1)];
    // The pair was close when its two members were compared on their own, but merges may have
    // moved either side, so the roots must pass the threshold as well.
    const double rd = distance(c0, c1);
    if (debug >= 2) fprintf(stderr, " root-dist %f ", rd);
    if (rd > th) {
      if (debug >= 2) fputs(" >Thresh \n", stderr);
      continue;
    }
    if (debug >= 2) {
      fputs("\nMerge ", stderr);
      printLine(c0);
      fputs(" and ", stderr);
      printLine(c1);
    }
    // Candidates that share a read with an identical entry are not merged. A read whose entries
    // differ does not stop the merge; the entry of the r0 side is then the one kept.
    bool common = false;
    if (!c0.reads.empty() && !c1.reads.empty())
      for (const auto& r : c0.reads) {
        auto it = c1.reads.find(r.first);
        if (it != c1.reads.end() && it->second == r.second) {
          common = true;
          break;
        }
      }
    if (common) {
      blacklist.insert({r0, r1});
      blacklist.insert({r1, r0});
      if (debug >= 2) fputs(" failed due to readname check\n", stderr);
      continue;
    }
    // Merged nodes are never roots again: only their leading fields (the
    // debug lines) are read later, so their read entries move up.
    SVCandidate m = std::move(cands[static_cast<size_t>(r0)]);
    m.merge(std::move(cands[static_cast<size_t>(r1)]));
    const int64_t mi = static_cast<int64_t>(cands.size());
    cands.push_back(std::move(m));
    parent[static_cast<size_t>(r0)] = mi;
    parent[static_cast<size_t>(r1)] = mi;
    parent.push_back(mi);
    if (debug >= 2) {
      fputs(" to ", stderr);
      printLine(cands.back());
      fprintf(stderr, " by dist %f\n", p.d);
    }
  }
  if (parent.size() != cands.size()) throw RuntimeError("cluster_tree: forest and candidate list differ in length");
  if (debug >= 2)
    fprintf(stderr, "After merge, tot candidates %d, tree node %d\n", static_cast<int>(n), static_cast<int>(cands.size()));
  const size_t before = out.size();
  std::vector<int64_t> rootIds;
  for (size_t k = 0; k < cands.size(); ++k) {
    if (parent[k] != static_cast<int64_t>(k)) continue;
    SVCandidate& c = cands[k];
    if (debug >= 2 && c.cnt > 5) {
      std::vector<int32_t> lens;
      for (size_t i = 0; i < n; ++i)
        if (root(static_cast<int64_t>(i)) == static_cast<int64_t>(k)) lens.push_back(expLen[i]);
      std::sort(lens.begin(), lens.end());
      int len = 0;
      c.classify(len, param->max_sv_size);
      fprintf(stderr, "root %d ", static_cast<int>(k));
      printLine(c);
      fprintf(stderr, " svlen %d, exp_svlen %d\n", len, lens.empty() ? 0 : lens[lens.size() / 2]);
    }
    annotate(c);
    out.push_back(std::move(c));
    rootIds.push_back(static_cast<int64_t>(k));
  }
  if (debug >= 2) {
    fprintf(stderr, "%d org candidates, %d dist, %d tree nodes and %d final candidates\n", static_cast<int>(n),
            static_cast<int>(pairs.size()), static_cast<int>(cands.size()), static_cast<int>(out.size() - before));
    for (size_t k = before; k < out.size(); ++k) {
      printLine(out[k]);
      fprintf(stderr, " id=%d\n", static_cast<int>(rootIds[k - before]));
    }
  }
}

// Collects junction candidates with a breakend on tid between lo and hi, both included, and on the
// given strand. out is emptied first, and a candidate with both ends in range appears once.
void SvCluster::query_bnds(const BndIndex& index, const std::deque<SVCandidate>& cands, int32_t tid, uint32_t lo,
                           uint32_t hi, bool strand, std::set<int>& out) const {
  out.clear();
  if (tid < 0 || static_cast<size_t>(tid) >= index.size() || lo > hi) return;
  const auto& m = index[static_cast<size_t>(tid)];
  for (auto it = m.lower_bound(lo); it != m.end() && it->first <= hi; ++it)
    for (const auto& e : it->second) {
      const SVCandidate& c = cands[static_cast<size_t>(e.first)];
      if (c.junction && c.bnds[e.second].strand == strand) out.insert(e.first);
    }
}

// Recovers insertions whose inserted piece was aligned elsewhere: a link (junction false) covers
// the piece, and a breakend candidate near each of its ends leads to the place where it joins. The
// first pass only gathers such events; the second joins each to a close candidate or appends it.
void SvCluster::generate_sv(std::deque<SVCandidate>& cands) {
  BndIndex index(contigs->size());
  auto add = [&](int i) {
    for (int b = 0; b < 2; ++b) {
      const SVCandidate& c = cands[static_cast<size_t>(i)];
      if (c.bnds[b].tid >= 0 && static_cast<size_t>(c.bnds[b].tid) < index.size())
        index[static_cast<size_t>(c.bnds[b].tid)][c.bnds[b].pos].emplace_back(i, b);
    }
  };
  for (size_t i = 0; i < cands.size(); ++i) add(static_cast<int>(i));
  const uint32_t window = static_cast<uint32_t>(param->link_bnd_window);
  std::deque<SVCandidate> derived;
  std::set<int> sets[2];
  const size_t nLinks = cands.size();
  for (size_t li = 0; li < nLinks; ++li) {
    const SVCandidate& L = cands[li];
    if (L.junction || L.cnt < param->min_sv_cluster) continue;
    if (debug >= 2) {
      fputs("generate_sv for link:", stderr);
      printLine(L);
      fputc('\n', stderr);
    }
    int best[2] = {-1, -1};
    for (int s = 0; s < 2; ++s) {
      const uint32_t lo = L.bnd_lo[s] < window ? 0 : L.bnd_lo[s] - window;
      query_bnds(index, cands, L.bnds[s].tid, lo, L.bnd_hi[s] + window, L.bnds[s].strand, sets[s]);
      for (int k : sets[s])
        if (best[s] < 0 || cands[static_cast<size_t>(k)].cnt > cands[static_cast<size_t>(best[s])].cnt) best[s] = k;
      if (debug >= 2) {
        fprintf(stderr, s == 0 ? "left bnds %d:\n" : "right bnds %d:\n", static_cast<int>(sets[s].size()));
        for (int k : sets[s]) {
          printLine(cands[static_cast<size_t>(k)]);
          fputs(k == best[s] ? " *\n" : "\n", stderr);
        }
      }
    }
    if (sets[0].empty() || sets[1].empty()) {
      if (debug >= 2) fputs("Skip due to bnd sizes\n", stderr);
      continue;
    }
    const SVCandidate* B[2] = {&cands[static_cast<size_t>(best[0])], &cands[static_cast<size_t>(best[1])]};
    int nearK[2], farK[2];
    for (int s = 0; s < 2; ++s) {
      nearK[s] = B[s]->bnds[0].tid == L.bnds[0].tid ? 0 : 1;
      farK[s] = 1 - nearK[s];
    }
    // The far ends must lie on one contig with opposite strands, as the two sides of one insertion
    // point do.
    const SvBreakend& f0 = B[0]->bnds[farK[0]];
    const SvBreakend& f1 = B[1]->bnds[farK[1]];
    if (f0.tid != f1.tid) {
      if (debug >= 2) fputs("Skip due to left/right bnd chrome check\n", stderr);
      continue;
    }
    if (f0.strand == f1.strand) {
      if (debug >= 2) fputs("Skip due to left/right bnd orientaiton check\n", stderr);
      continue;
    }
    const int plus = f0.strand ? 0 : 1;
    const SvBreakend& Fp = B[plus]->bnds[farK[plus]];
    const SvBreakend& Fm = B[1 - plus]->bnds[farK[1 - plus]];
    // Unsigned sums may wrap on the way; the cast gives the right signed result as long as it fits
    // in 32 bits. Near ends 5000 and 8000, a link 5000-8000 with svlen 3000, other svlens 0 and
    // equal far ends give 3000 - 3000 + 3000 = 3000.
    const uint32_t len32 = (B[1]->bnds[nearK[1]].pos - B[0]->bnds[nearK[0]].pos) + (L.bnds[0].pos - L.bnds[1].pos) +
                           static_cast<uint32_t>(B[plus]->svlen) + static_cast<uint32_t>(B[1 - plus]->svlen) +
                           static_cast<uint32_t>(L.svlen) + (Fp.pos - Fm.pos);
    const int32_t len = static_cast<int32_t>(len32);
    if (!(len > param->min_sv_size && len < param->max_sv_size)) continue;
    SVCandidate c;
    const uint32_t m = mid(Fp.pos, Fm.pos);
    c.bnds[0] = {Fp.tid, m, Fp.strand};
    c.bnds[1] = {Fm.tid, m, Fm.strand};
    c.svlen = len;
    c.junction = true;
    c.reads = L.reads;
    c.cnt = static_cast<int32_t>(c.reads.size());
    uint32_t lo = m, hi = m;
    for (int s = 0; s < 2; ++s) {
      const int k = B[s]->bnds[0].tid == L.bnds[0].tid ? 1 : 0;
      lo = std::min(lo, B[s]->bnd_lo[k]);
      hi = std::max(hi, B[s]->bnd_hi[k]);
    }
    c.bnd_lo[0] = c.bnd_lo[1] = lo;
    c.bnd_hi[0] = c.bnd_hi[1] = hi;
    if (debug >= 2) {
      fputs("new sv : ", stderr);
      printLine(c);
      fputc('\n', stderr);
    }
    derived.push_back(std::move(c));
  }
  fprintf(stderr, "Recovered sv : %d\n", static_cast<int>(derived.size()));
  std::set<int> found;
  for (SVCandidate& R : derived) {
    if (debug >= 2) {
      fputs("Merge : ", stderr);
      printLine(R);
    }
    found.clear();
    const int32_t tid = R.bnds[0].tid;
    if (tid >= 0 && static_cast<size_t>(tid) < index.size()) {
      const uint32_t lo = R.bnd_lo[1], hi = std::max(R.bnd_hi[0], R.bnd_hi[1]);
      const auto& mp = index[static_cast<size_t>(tid)];
      if (lo <= hi)
        for (auto it = mp.lower_bound(lo); it != mp.end() && it->first <= hi; ++it)
          for (const auto& e : it->second)
            if (cands[static_cast<size_t>(e.first)].junction) found.insert(e.first);
    }
    int choice = -1;
    double bestD = 0;
    for (int k : found) {
      const double d = distance(R, cands[static_cast<size_t>(k)]);
      if (d <= param->max_cluster_dist && (choice < 0 || d < bestD)) choice = k, bestD = d;
    }
    if (choice < 0) {
      if (debug >= 2) fputs(" failed, insert\n", stderr);
      annotate(R);
      cands.push_back(R);
      // Indexed at once, so that a later derived event at the same place can join this one instead
      // of being added again. It has to follow push_back, as add reads the candidate from cands.
      add(static_cast<int>(cands.size() - 1));
      continue;
    }
    SVCandidate& K = cands[static_cast<size_t>(choice)];
    if (debug >= 2) {
      fputs(" to : ", stderr);
      printLine(K);
      fputc('\n', stderr);
    }
    // The positions come from whichever side has more reads; with equal counts K keeps its own.
    if (K.reads.size() < R.reads.size()) {
      K.bnds[0] = R.bnds[0];
      K.bnds[1] = R.bnds[1];
      K.svlen = R.svlen;
    }
    for (int b = 0; b < 2; ++b) {
      K.bnd_lo[b] = std::min(K.bnd_lo[b], R.bnd_lo[b]);
      K.bnd_hi[b] = std::max(K.bnd_hi[b], R.bnd_hi[b]);
    }
    // emplace leaves an entry K already has for the same name, so a read is counted once. The
    // support may have changed, so annotate sets the filter anew.
    for (const auto& r : R.reads) K.reads.emplace(r.first, r.second);
    K.cnt = static_cast<int32_t>(K.reads.size());
    annotate(K);
  }
}

// For stage 1 the signatures and coverage come from files; for other stages they must already be
// in memory. SvCluster borrows pointers to the members, so these must stay in place while it runs.
void LongReadSV::clusterStage() {
  if (param.stage == 1) {
    fputs("Loading signatures ...\n", stderr);
    loadSignatures(signature);
    fputs("Loading coverage ...\n", stderr);
    loadCoverage(signature + ".cov");
  }
  auto peak = []() { fprintf(stderr, " , peakmem = %d\n", static_cast<int>(peak_rss() >> 20)); };
  fprintf(stderr, " Cluster %d signatures", static_cast<int>(signatures.size()));
  peak();
  SvCluster sc;
  sc.contigs = &contigs;
  sc.names = &names;
  sc.param = &param;
  sc.contig_coverage = &contig_coverage;
  sc.meanReadLen = meanReadLen;
  sc.pool = ctx->pool;
  sc.debug = param.debug;
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("cluster");
    ResourceProfiler::Timer t(ctr);
    sc.cluster(signatures, candidates);
  }
  fprintf(stderr, "After cluster, candidates count : %d ", static_cast<int>(candidates.size()));
  peak();
  sc.generate_sv(candidates);
  fprintf(stderr, "After generate high-level candiates from Bnds, candidates count : %d  ",
          static_cast<int>(candidates.size()));
  peak();
  // generate_sv appends at the end and can move breakends, so the list needs sorting after it. The
  // stable sort keeps equal candidates in the order they were made.
  std::stable_sort(candidates.begin(), candidates.end(), candidateLess);
  int total = 0, pass = 0, nb = 0, ni = 0, nd = 0;
  for (const SVCandidate& c : candidates) {
    if (!c.junction) continue;
    ++total;
    if (c.filter != 0) continue;
    ++pass;
    // On one contig with opposite strands, d below svlen counts as an insertion and a longer span
    // as a deletion while it is below max_sv_size; the rest is counted as Bnd.
    if (c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].strand != c.bnds[1].strand) {
      const int32_t d = static_cast<int32_t>(c.bnds[1].pos - c.bnds[0].pos);
      if (d < c.svlen)
        ++ni;
      else if (d < param.max_sv_size)
        ++nd;
      else
        ++nb;
    } else {
      ++nb;
    }
  }
  fprintf(stderr, "Candidates %d, nPass %d (Bnd %d, Ins %d, Del %d)\n", total, pass, nb, ni, nd);
  // Stage 1 saves in all cases; stage -1 does so only when debug is on and a file name is set.
  if (param.stage == 1 || (param.stage == -1 && param.debug != 0 && !candidate.empty())) {
    fputs("Save candidates ...\n", stderr);
    saveCandidates(candidate);
  }
}
