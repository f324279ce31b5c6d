/*
 * Learns how often short tandem repeats gain or lose copies within groups of reads and turns that
 * into gap quality caps and copy-number frequencies. Repeat runs of the reference are recorded per
 * interval, then each group tallies the copy numbers its reads show there, and the tallies gather
 * in histograms keyed by unit and copy count. The model filters these, pools units that are
 * rotations or reverse complements of one another, and fits the caps by comparing a pair-HMM
 * simulation with the observed fractions. The reference must be loaded before reads are added,
 * since a group without a reference window is ignored.
 */
#include "algo/umi/UmiRepeatModel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiModel.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/saturate.h"
#include "readdata/fahandle.h"
#include "readdata/outputfile.h"

namespace UMI_MODEL {

namespace {

// The order matters: a base's index is its 2-bit code in a repeat key, and 3 minus the index is
// the complement.
constexpr char kBases[] = "ACGT";

// Writes a text file through body, put in place when complete.
void writeTextFile(const std::string& path, const std::function<void(FILE*)>& body) {
  OutputFile out;
  try {
    out.open(path);
  } catch (const RuntimeError&) {
    // errno may be unset when the exception did not come from a system call; the message then
    // falls back to ENOENT.
    const int err = errno ? errno : ENOENT;
    throw RuntimeError(err_msg("Failed to open \"%s\": %s\n", path.c_str(), strerror(err)));
  }
  FILE* f = fopen(out.path().c_str(), "w");
  if (!f) throw RuntimeError(err_msg("Failed to open \"%s\": %s\n", path.c_str(), strerror(errno)));
  body(f);
  // The stream's error flag is sticky, so one test after body covers all its writes. It has to be
  // read before fclose, which also flushes and can fail by itself.
  const bool streamError = ferror(f) != 0;
  int err = errno;
  const bool closeFailed = fclose(f) != 0;
  if (closeFailed) err = errno;
  if (streamError || closeFailed)
    throw RuntimeError(err_msg("Failed to write to \"%s\": %s\n", path.c_str(), strerror(err ? err : EIO)));
  // Reached only when writing and closing succeeded; a failure above throws first.
  out.finish();
}

}  // namespace

// Packs a repeat into 32 bits: copies in bits 0 to 7, unit length in bits 8 to 11, then 2 bits per
// base, which is why 10 bases are the limit. AC in 5 copies gives 5 + 512 + 16384 = 16901. A
// result of 0 means the repeat cannot be encoded; no valid key is 0, as copies is at least 1.
RepeatCount encodeRepeat(const char* unit, int length, int copies) {
  if (length < 1 || length > 10 || copies < 1 || copies > 255) return 0;
  RepeatCount key = static_cast<RepeatCount>(copies);
  for (int k = 0; k < length; ++k) {
    const int c = acgtCode(static_cast<uint8_t>(unit[k]));
    if (c < 0) return 0;
    key += static_cast<RepeatCount>(c) << (12 + 2 * k);
  }
  return key + (static_cast<RepeatCount>(length) << 8);
}

std::string repeatUnit(RepeatCount key) {
  const int U = repeatUnitLength(key);
  std::string s(static_cast<size_t>(U), 'A');
  // Reverses the packing of encodeRepeat; the bound of 10 keeps the shift below 32.
  for (int k = 0; k < U && k < 10; ++k) s[static_cast<size_t>(k)] = kBases[(key >> (12 + 2 * k)) & 3];
  return s;
}

// ---------------------------------------------------------------- repeat counts

LocusRepeatCount::LocusRepeatCount(const std::vector<TidInterval>& list, const UMIModelParam* settings)
    : settings(settings) {
  addIntervals(list);
}

// Walks the interval from left to right and, at each position, tries unit sizes from 1 upward. The
// first size with enough copies wins, so AAAA is recorded as A in 4 copies and not as AA in 2.
void LocusRepeatCount::scanInterval(const IntervalKey& key, Records& records, const RepeatRefWindow& window) {
  const int maxUnit = settings->max_repeat_unit_size;
  const int64_t minCopies = settings->min_repeat_count;
  const int64_t start = key.start, end = key.end;
  const int64_t ws = window.start;
  // The window as fetched (it ends early at the contig end).
  const int64_t we = ws + static_cast<int64_t>(window.bases.size());
  const uint8_t* ref = window.bases.data();
  auto at = [&](int64_t p) { return ref[p - ws]; };
  for (int64_t i = start; i < end;) {
    if (i >= we || at(i) == 'N' || maxUnit <= 0) {
      ++i;
      continue;
    }
    bool ended = false;
    // Only the minimum number of copies has to fit in the interval; the run itself is followed up
    // to the end of the window.
    for (int64_t U = 1; U <= maxUnit && i + minCopies * U <= end; ++U) {
      if (i + 2 * U > we) continue;
      int64_t copies = 1;
      while (i + (copies + 1) * U <= we && std::memcmp(ref + (i + copies * U - ws), ref + (i - ws), U) == 0) ++copies;
      // A run with too few copies does not end the search, since a longer unit may still reach the
      // minimum here.
      if (copies <= 1) continue;
      if (copies >= minCopies) {
        // A run found at the interval's first position is not recorded, as it may be the tail of
        // one that begins earlier. More than 255 copies are passed as 256, which encodes to 0, the
        // value for no repeat.
        if (i > start)
          records[static_cast<size_t>(i - start)] =
              encodeRepeat(reinterpret_cast<const char*>(ref + (i - ws)), static_cast<int>(U),
                           static_cast<int>(std::min<int64_t>(copies, 256)));
        // Continues at the last copy rather than behind it, so that a neighbouring repeat sharing
        // these bases can be found. copies is at least 2 here, so the scan moves forward.
        i += (copies - 1) * U;
        ended = true;
        break;
      }
    }
    if (!ended) ++i;
  }
}

// Fetches a window for each interval, records the repeats, then indexes the windows by start.
// Returns the number of bases loaded, or -1 for an unknown contig or a failed fetch.
int64_t LocusRepeatCount::loadReference(FAHandle* ref, thread_coop* pool) {
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ref->getContigs(contigs, byName);
  const int64_t maxUnit = settings->max_repeat_unit_size;
  const int64_t maxCopies = settings->max_repeat_count;
  int64_t total = 0;
  for (auto& [key, records] : intervals) {
    RepeatRefWindow& window = refBases[key];
    // The window reaches one largest unit before the interval and the longest wanted repeat beyond
    // it. An interval of 1000 to 2000 with units up to 5 and 20 copies gives 995 to 2100; the
    // start does not go below 0.
    const int64_t ws = maxUnit <= static_cast<int64_t>(key.start) ? key.start - maxUnit : 0;
    const int64_t we = std::max<int64_t>(static_cast<int64_t>(key.end) + std::max<int64_t>(maxUnit, 0) *
                                                                            std::max<int64_t>(maxCopies, 0),
                                         ws);
    if (key.tid < 0 || key.tid >= static_cast<int32_t>(contigs.size())) return -1;
    window.start = static_cast<int32_t>(ws);
    window.bases.assign(static_cast<size_t>(we - ws), 'N');
    const int got = we > ws ? ref->getSequence(contigs[static_cast<size_t>(key.tid)].name, static_cast<Locus>(ws),
                                               static_cast<Locus>(we), reinterpret_cast<char*>(window.bases.data()))
                            : 0;
    if (got < 0) return -1;
    // Cut to the bases received, so the size of the window marks how far it can be read.
    window.bases.resize(static_cast<size_t>(got));
    total += got;
  }
  if (pool && intervals.size() > 1) {
    struct Job {
      const IntervalKey* key;
      Records* records;
      const RepeatRefWindow* window;
    };
    std::vector<Job> jobs;
    jobs.reserve(intervals.size());
    // The map lookups are made here on one thread, since operator[] may insert. The jobs then hold
    // pointers to separate map entries, whose addresses stay fixed.
    for (auto& [key, records] : intervals) jobs.push_back({&key, &records, &refBases[key]});
    run_each(pool, jobs.size(),
             [&jobs, this](size_t i) { scanInterval(*jobs[i].key, *jobs[i].records, *jobs[i].window); });
  } else {
    for (auto& [key, records] : intervals) scanInterval(key, records, refBases[key]);
  }
  // The index points into refBases, whose entries must therefore stay in place. Empty intervals
  // are left out.
  for (auto& [key, window] : refBases)
    if (key.end > static_cast<int32_t>(key.start))
      refIndex[LocatorKey{key.tid, key.start}] = RepeatRefEntry{&window, key.end};
  return total;
}

const RepeatRefEntry* LocusRepeatCount::findWindow(int32_t tid, uint32_t pos) const {
  // Steps back from the first start beyond pos to the nearest one at or before it. With starts 100
  // and 500, position 300 gets the interval at 100, provided that it ends after 300. No earlier
  // interval is tried.
  auto it = refIndex.upper_bound(LocatorKey{tid, pos});
  if (it == refIndex.begin()) return nullptr;
  --it;
  if (it->first.tid != tid || static_cast<int64_t>(pos) >= it->second.end) return nullptr;
  return &it->second;
}

// Adds one group's evidence in two passes: first the errors at each position over the eligible
// reads, then, for each recorded repeat in the span, the copy number shown by each read that
// covers it.
void LocusRepeatCount::addRead(const std::vector<Read*>& group) {
  if (group.empty()) return;
  const int minMapQ = settings->repeat_min_map_qual;
  int64_t K = INT64_MAX, W = INT64_MIN;
  for (const Read* r : group) {
    if ((r->flag & 0x8) || r->mapq < minMapQ) continue;
    K = std::min<int64_t>(K, r->pos);
    W = std::max<int64_t>(W, r->end);
  }
  // Also true when no read was eligible, as K and W then keep their starting extremes.
  if (W <= K) return;
  const int32_t tid = group[0]->tid;
  const RepeatRefEntry* e = findWindow(tid, static_cast<uint32_t>(K));
  // A group may start before an interval, so its midpoint and then its end are tried as well. The
  // sum is formed in 64 bits to avoid overflow.
  if (!e) e = findWindow(tid, static_cast<uint32_t>((static_cast<uint64_t>(K) + static_cast<uint64_t>(W)) >> 1));
  if (!e) e = findWindow(tid, static_cast<uint32_t>(W));
  if (!e || tid < 0) return;
  const RepeatRefWindow& window = *e->window;
  const int64_t ws = window.start;
  // Clipped to the loaded window, so refAt stays within its bases.
  const int64_t a = std::max<int64_t>(K, ws);
  const int64_t b = std::min<int64_t>(W, ws + static_cast<int64_t>(window.bases.size()));
  if (a >= b) return;
  const uint8_t* ref = window.bases.data();
  auto refAt = [&](int64_t p) { return ref[p - ws]; };

  // Errors of the eligible reads per position of [a, b).
  profile.assign(static_cast<size_t>(b - a), 0);
  auto errorsAt = [&](int64_t p) { return p >= a && p < b ? profile[static_cast<size_t>(p - a)] : 0; };
  Read::Alignment al;
  for (const Read* r : group) {
    if ((r->flag & 0x8) || r->mapq < minMapQ) continue;
    const uint8_t* bases = r->getBases();
    r->beginAlignment(al, static_cast<Locus>(a), static_cast<Locus>(b), Read::SNP | Read::INS | Read::DEL);
    while (r->nextAlignment(al)) {
      // Bases of these elements are compared with the reference one by one, and only those that
      // differ count as errors.
      if (al.type == Read::SNP) {
        for (int64_t p = al.sloc; p < static_cast<int64_t>(al.eloc); ++p)
          if (bases[al.soff + (p - al.sloc)] != refAt(p)) ++profile[static_cast<size_t>(p - a)];
      } else if (al.type == Read::INS) {
        // An insertion counts once at its locus whatever its length, while a deletion counts at
        // each position it removes.
        if (static_cast<int64_t>(al.sloc) < b) ++profile[static_cast<size_t>(al.sloc - a)];
      } else {
        for (int64_t p = al.sloc; p < static_cast<int64_t>(al.eloc); ++p) ++profile[static_cast<size_t>(p - a)];
      }
    }
  }

  const int64_t windowEnd = ws + static_cast<int64_t>(window.bases.size());
  for (int64_t i = a; i < b; ++i) {
    const RepeatCount* slot = locate(tid, static_cast<uint32_t>(i));
    if (!slot || *slot == 0) continue;
    const RepeatCount key = *slot;
    const int64_t U = repeatUnitLength(key);
    const int64_t L = repeatCopies(key) * U;
    // The repeat must lie within the loaded window, since refAt is called up to i + L.
    if (U <= 0 || i + L > windowEnd) continue;
    const std::string unit = repeatUnit(key);
    tally.assign(static_cast<size_t>(3 * L), 0);
    int counted = 0, rejected = 0;
    for (const Read* r : group) {
      // Only a read covering the repeat from first to last base can tell its copy number.
      if (r->mapq < minMapQ || static_cast<int64_t>(r->pos) > i || i + L > static_cast<int64_t>(r->end)) continue;
      const uint8_t* bases = r->getBases();
      int64_t delta = 0;
      bool reject = false;
      // A count above 1 means that the group has more than one error at that position. Such a
      // difference rejects the read, while a lone one is tolerated.
      auto profileAbove1 = [&](int64_t s, int64_t t) {
        for (int64_t p = s; p < t; ++p)
          if (errorsAt(p) > 1) return true;
        return false;
      };
      r->beginAlignment(al, static_cast<Locus>(i), static_cast<Locus>(i + L), Read::SNP | Read::INS | Read::DEL);
      while (!reject && r->nextAlignment(al)) {
        const int64_t s = al.sloc, t = al.eloc;
        if (al.type == Read::SNP) {
          for (int64_t p = s; p < t && !reject; ++p)
            if (bases[al.soff + (p - s)] != refAt(p) && errorsAt(p) > 1) reject = true;
        } else if (al.type == Read::INS) {
          const int64_t len = al.eoff - al.soff;
          // An insertion right behind the repeat does not count towards it.
          if (s == i + L) continue;
          if (s == i) {
            // At the first position an insertion may have any length, but it must consist of whole
            // copies of the unit in phase: ACAC passes for AC, while ACA and CACA do not. Further
            // inside, it must be shorter than a unit.
            if (len % U != 0) {
              reject = true;
            } else {
              for (int64_t k = 0; k < len && !reject; ++k)
                if (bases[al.soff + k] != static_cast<uint8_t>(unit[static_cast<size_t>(k % U)])) reject = true;
            }
          } else if (len >= U || errorsAt(s) > 1) {
            reject = true;
          }
          if (!reject) delta += len;
        } else {
          const int64_t len = t - s;
          // A deletion that starts with the repeat may span whole units, unless it is joined to
          // another deletion at an edge. Elsewhere it must be shorter than a unit and free of
          // repeated errors.
          if (s == i) {
            if (al.ptype == Read::DEL || (t == i + L && al.ntype == Read::DEL)) reject = true;
          } else if (t == i + L) {
            if (al.ntype == Read::DEL || len >= U || profileAbove1(s, t)) reject = true;
          } else if (len >= U || profileAbove1(s, t)) {
            reject = true;
          }
          if (!reject) delta -= len;
        }
      }
      if (reject) {
        ++rejected;
      } else {
        ++counted;
        // Integer division rounds partial copies down. For AC in 5 copies L is 10: two inserted
        // bases give 12 / 2 = 6, and one deleted base gives 9 / 2 = 4.
        const int64_t c = (L + delta) / U;
        if (c >= 0 && c < 3 * L) ++tally[static_cast<size_t>(c)];
      }
    }
    // The group counts only when accepted reads are at least twice the rejected ones: 4 against 2
    // is used, 3 against 2 is not.
    if (counted == 0 || counted < 2 * rejected) continue;
    // Loci with the same unit and copy count share a histogram. Their L is equal, so its size
    // equals that of the tally.
    RepeatHistogram& h = histograms[key];
    if (h.counters.empty()) h.counters.assign(static_cast<size_t>(3 * L), 0);
    for (size_t c = 0; c < tally.size(); ++c) h.counters[c] += tally[c];
  }
}

// Writes one line per key with the non-zero counters as copies:count, such as AC, 5 and 4:2,5:90,
// the three fields separated by tabs.
void LocusRepeatCount::writeHistograms(const std::map<uint32_t, RepeatHistogram>& histograms, FILE* out) {
  for (const auto& [key, h] : histograms) {
    fprintf(out, "%s\t%d", repeatUnit(key).c_str(), repeatCopies(key));
    char sep = '\t';
    for (size_t i = 0; i < h.counters.size(); ++i) {
      if (!h.counters[i]) continue;
      fprintf(out, "%c%d:%u", sep, static_cast<int>(i), h.counters[i]);
      sep = ',';
    }
    fputc('\n', out);
  }
}

// ---------------------------------------------------------------- stutter simulator

SimRead::~SimRead() = default;

// Builds one artificial read per copy number from minCopies to maxCopies and a single allele with
// refCopies. Allele, reads and clips hold pointers into the member vectors, so each vector is
// completed before addresses in it are taken and must not grow later.
RepeatStutterSimulator::RepeatStutterSimulator(const std::string& unit, int refCopies, int minCopies, int maxCopies)
    : hmm(0), unit(unit), refCopies(refCopies), minCopies(minCopies), maxCopies(maxCopies) {
  if (!(minCopies <= refCopies && refCopies <= maxCopies))
    throw InvalidArgument(err_msg("Stutter simulator copies %d outside %d..%d\n", refCopies, minCopies, maxCopies));
  const size_t U = unit.size();
  // The extra 12 are the two flanks of 6 characters. All reads share this buffer, which is sized
  // for the longest.
  quals.assign(static_cast<size_t>(maxCopies) * U + 12, static_cast<char>(40));
  for (int c = minCopies; c <= maxCopies; ++c) {
    std::string h = "012345";
    for (int k = 0; k < c; ++k) h += unit;
    h += "543210";
    haplotypes.push_back(std::move(h));
  }
  const std::string& ref = haplotypes[static_cast<size_t>(refCopies - minCopies)];
  alleles.emplace_back(ref.data(), static_cast<int32_t>(ref.size()), 0);
  reads.resize(haplotypes.size());
  for (size_t r = 0; r < haplotypes.size(); ++r) {
    SimRead& read = reads[r];
    read.bases = reinterpret_cast<const uint8_t*>(haplotypes[r].data());
    read.quals = reinterpret_cast<const uint8_t*>(quals.data());
    read.len = static_cast<int32_t>(haplotypes[r].size());
    read.mapq = 254;
    read.pos = 0;
    read.end = static_cast<Locus>(read.len);
  }
  clips.resize(reads.size());
  for (size_t r = 0; r < reads.size(); ++r) {
    ReadClip& c = clips[r];
    c.read = &reads[r];
    c.soff = 0;
    c.eoff = reads[r].len;
    c.sloc = 0;
    c.eloc = static_cast<Locus>(reads[r].len);
    c.s0 = 0;
    c.e0 = c.eloc;
  }
}

// Fills out with the probability of each copy number, index 0 standing for minCopies. Caps outside
// 10 to 254 return false and leave out untouched, which also bounds the search in fitCaps.
bool RepeatStutterSimulator::predict(int insQualCap, int delQualCap, std::vector<double>& out) {
  if (insQualCap < 10 || insQualCap > 254 || delQualCap < 10 || delQualCap > 254) return false;
  hmm.setParams({{"insQualCap", static_cast<double>(insQualCap)},
                 {"delQualCap", static_cast<double>(delQualCap)},
                 {"filterPoorlyModeledRead", 0.0}});
  out.assign(static_cast<size_t>(maxCopies - minCopies + 1), -std::numeric_limits<double>::infinity());
  PairHMM::computeLikelihoods(&hmm, clips, alleles, out.data(), 0, static_cast<unsigned>(clips.size()), 0);
  double sum = 0;
  for (double& x : out) {
    // The likelihoods are log10 values; they are made linear and then scaled to sum to 1, so they
    // compare directly with observed fractions.
    x = std::pow(10.0, x);
    sum += x;
  }
  for (double& x : out) x /= sum;
  return true;
}

// Sum of squared differences without the reference copy number, whose large share would otherwise
// dominate. observed must have the same indexing as predicted.
double RepeatStutterSimulator::score(const std::vector<double>& predicted, const double* observed) const {
  double s = 0;
  const size_t skip = static_cast<size_t>(refCopies - minCopies);
  for (size_t k = 0; k < predicted.size(); ++k)
    if (k != skip) s += (predicted[k] - observed[k]) * (predicted[k] - observed[k]);
  return s;
}

// Steepest descent on the two caps in steps of 1: each round tries the four neighbours, takes the
// best and stops when none improves the score. If the starting caps are out of range, best is 0
// and they are returned unchanged.
void RepeatStutterSimulator::fitCaps(int& insQualCap, int& delQualCap, const double* observed) {
  double best = predict(insQualCap, delQualCap, trial) ? score(trial, observed) : 0;
  static constexpr int kMoves[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  for (;;) {
    int move = -1;
    for (int m = 0; m < 4; ++m) {
      if (!predict(insQualCap + kMoves[m][0], delQualCap + kMoves[m][1], trial)) continue;
      const double g = score(trial, observed);
      // The small margin demands a real decrease, so rounding noise cannot keep the search moving
      // between equal scores.
      if (best > g * 1.00001) {
        move = m;
        best = g;
      }
    }
    if (move < 0) return;
    insQualCap += kMoves[move][0];
    delQualCap += kMoves[move][1];
  }
}

// ---------------------------------------------------------------- repeat-aware model

std::map<uint32_t, RepeatHistogram> UMIRepeatErrorModel::filterHistograms(
    const std::map<uint32_t, RepeatHistogram>& histograms, double minDecay) {
  // Keeps a histogram when its highest count is at the reference copy number, the second highest
  // is at most one copy away, and the highest is at least minDecay times the second. With minDecay
  // 5, counts of 90 and 10 pass, but 90 and 20 do not.
  std::map<uint32_t, RepeatHistogram> kept;
  for (const auto& [key, h] : histograms) {
    uint32_t modeCount = 0, runnerCount = 0;
    int64_t modeIndex = 0, runnerIndex = 0;
    for (size_t x = 0; x < h.counters.size(); ++x) {
      const uint32_t c = h.counters[x];
      if (c > modeCount) {
        // The former highest becomes the runner-up. A histogram with one filled slot therefore has
        // runner-up index 0 and is dropped when its mode is 2 or more.
        runnerCount = modeCount;
        runnerIndex = modeIndex;
        modeCount = c;
        modeIndex = static_cast<int64_t>(x);
      } else if (c > runnerCount) {
        runnerCount = c;
        runnerIndex = static_cast<int64_t>(x);
      }
    }
    if (modeIndex == repeatCopies(key) && std::llabs(runnerIndex - modeIndex) <= 1 &&
        static_cast<double>(runnerCount) * minDecay <= static_cast<double>(modeCount))
      kept.emplace(key, h);
  }
  return kept;
}

bool UMIRepeatErrorModel::startCaps(const std::vector<uint32_t>& h, int U, int S, double X, int& insQualCap,
                                    int& delQualCap) {
  // Solves for the one-copy gain rate a and loss rate b by repeated substitution, starting from 0,
  // because each depends on both through the share of unchanged copies. Reads h at S - 1 and S +
  // 1, which the caller must ensure exist.
  const double p = std::pow(10.0, -U);
  const double N = static_cast<double>(U) * S * X;
  const double up = h[static_cast<size_t>(S + 1)], down = h[static_cast<size_t>(S - 1)];
  double a = 0, b = 0;
  for (int round = 0; round < 100; ++round) {
    const double a1 = up / (N * std::pow(1 - a - b - p * a, S - 1));
    const double b1 = down / (N * std::pow(1 - a - b - p * b, S - 1));
    const bool settled = std::fabs(a1 - a) < 0.001 * a1 && std::fabs(b1 - b) < 0.001 * b1;
    a = a1;
    b = b1;
    if (settled) {
      // Converts a rate to a Phred-like cap. For a unit of 1 the scale is 1.11, so a rate of 0.001
      // gives 29.5, rounded to 30.
      const double scale = (1.0 / 9) / p;
      auto cap = [&](double rate) {
        const double q = std::round(-10 * std::log10(rate * scale));
        return sat_cast<int>(std::clamp(q, 10.0, 254.0));
      };
      insQualCap = cap(a);
      delQualCap = cap(b);
      return true;
    }
  }
  // Without convergence in 100 rounds both caps get a usable default, so the caller can start the
  // fit whatever is returned.
  insQualCap = delQualCap = 45;
  return false;
}

// The set holds every rotation of the unit and of its reverse complement, and its smallest member
// names the class. GA yields AG, CT, GA and TC, hence AG. The unit may contain only A, C, G and T.
std::string UMIRepeatErrorModel::canonicalUnit(const std::string& unit, std::vector<std::string>* variants) {
  std::set<std::string> all;
  std::string rc(unit.rbegin(), unit.rend());
  for (char& c : rc) c = kBases[3 - acgtCode(static_cast<uint8_t>(c))];
  for (const std::string* s : {&unit, static_cast<const std::string*>(&rc)})
    for (size_t r = 0; r < s->size(); ++r) all.insert(s->substr(r) + s->substr(0, r));
  if (variants) variants->assign(all.begin(), all.end());
  return *all.begin();
}

void UMIRepeatErrorModel::build(const std::map<uint32_t, RepeatHistogram>& histograms) {
  const double minDecay = settings->repeat_min_decay;
  const std::map<uint32_t, RepeatHistogram> filtered = filterHistograms(histograms, minDecay);
  if (!settings->repeat_detail.empty())
    writeTextFile(settings->repeat_detail + ".filter",
                  [&](FILE* f) { LocusRepeatCount::writeHistograms(filtered, f); });

  // Canonical units and their variants, then the pooled histograms.
  std::map<uint32_t, std::string> canonical;  // by unit key (copies cleared)
  std::map<std::string, std::vector<std::string>> variants;
  std::map<std::string, std::map<int, std::vector<uint32_t>>> pooled;
  for (const auto& [key, h] : filtered) {
    // Clearing the copies lets all sizes of one unit share an entry.
    const uint32_t unitKey = key & ~0xFFu;
    auto it = canonical.find(unitKey);
    if (it == canonical.end()) {
      std::vector<std::string> set;
      const std::string c = canonicalUnit(repeatUnit(key), &set);
      // Registers the whole class at once, so later keys of any variant are found without
      // computing it again.
      for (const std::string& v : set)
        canonical[encodeRepeat(v.data(), static_cast<int>(v.size()), 1) & ~0xFFu] = c;
      variants[c] = set;
      it = canonical.find(unitKey);
    }
    // Variants have the same unit length, so histograms of equal copy number have equal size and
    // can be added slot by slot.
    std::vector<uint32_t>& dst = pooled[it->second][repeatCopies(key)];
    if (dst.empty()) dst.assign(h.counters.size(), 0);
    for (size_t x = 0; x < h.counters.size() && x < dst.size(); ++x) dst[x] += h.counters[x];
  }

  const int64_t minGroup = settings->repeat_min_group_count;
  for (const auto& [unit, bySize] : pooled) {
    const int U = static_cast<int>(unit.size());
    for (const auto& [S, h] : bySize) {
      const int64_t n = static_cast<int64_t>(h.size());
      if (S >= n - 1) continue;
      double X = h[static_cast<size_t>(S)];
      int j = S, i = S;
      // Extends the range downward while counts stay above 9 and fall by at least minDecay per
      // step. With minDecay 5 and counts 12, 100 and 900 at 3, 4 and 5 copies, j becomes 3 and X
      // 1012. The next loop does the same upward.
      for (int k = S - 1; k >= 0; --k) {
        const double c = h[static_cast<size_t>(k)];
        if (c <= 9 || c * minDecay > h[static_cast<size_t>(k + 1)]) break;
        X += c;
        j = k;
      }
      for (int k = S + 1; k < n; ++k) {
        const double c = h[static_cast<size_t>(k)];
        if (c <= 9 || c * minDecay > h[static_cast<size_t>(k - 1)]) break;
        X += c;
        i = k;
      }
      // Both a shorter and a longer copy number are required, which also makes S - 1 and S + 1
      // valid for startCaps.
      if (!(X >= static_cast<double>(minGroup) && j < S && S < i)) continue;
      int ins = 45, del = 45;
      startCaps(h, U, S, X, ins, del);
      RepeatStutterSimulator sim(unit, S, j, i);
      std::vector<double> observed;
      // Fractions of X from j to i, the same order as the simulator's copy numbers, so the indices
      // agree in score.
      for (int k = j; k <= i; ++k) observed.push_back(h[static_cast<size_t>(k)] / X);
      sim.fitCaps(ins, del, observed.data());
      // Each variant gets its own entry with the same values, so a lookup needs no canonical form.
      for (const std::string& v : variants[unit]) {
        const uint32_t key = encodeRepeat(v.data(), static_cast<int>(v.size()), S);
        Entry& e = table[key];
        if (e.freqs.empty()) e.freqs.assign(static_cast<size_t>(3 * S), 0.0);
        e.insQualCap = ins;
        e.delQualCap = del;
        // Copy numbers at or beyond the entry's values are not stored.
        for (int k = j; k <= i && k < 3 * S; ++k)
          e.freqs[static_cast<size_t>(k)] = std::log10(h[static_cast<size_t>(k)] / X);
      }
    }
  }
}

bool UMIRepeatErrorModel::writeCounts(FILE* out) const {
  for (const auto& [key, e] : table) {
    fprintf(out, "%s\t%d\t%d\t%d", repeatUnit(key).c_str(), repeatCopies(key), e.insQualCap, e.delQualCap);
    char sep = '\t';
    for (size_t k = 0; k < e.freqs.size(); ++k) {
      // 0 marks a slot that was not filled. A stored fraction is below 1, since both neighbours
      // contribute to X, so its logarithm is never 0. A fraction of 0.1 is stored as -1 and
      // printed as 10.000000.
      if (e.freqs[k] == 0) continue;
      fprintf(out, "%c%d:%f", sep, static_cast<int>(k), -10 * e.freqs[k]);
      sep = ',';
    }
    fputc('\n', out);
  }
  return true;
}

void UMIRepeatErrorModel::save(const std::string& path) const {
  writeTextFile(path, [&](FILE* f) { writeCounts(f); });
}

}  // namespace UMI_MODEL
