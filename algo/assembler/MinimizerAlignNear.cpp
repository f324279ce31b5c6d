// Near-perfect pairing of the minimizers of two nearly identical sequences,
// the anchored error estimate and the exact-match runs of a query.
#include <algorithm>
#include <cstdio>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/MinimizerAlign.h"
#include "algo/assembler/MinimizerAlignInternal.h"

using MA = MinimizerAligner;

namespace {

// Leaves the line open after the last minimizer; callers print the line break themselves or put it
// at the start of the next head.
void printChain(const char* head, const std::vector<MA::Minimizer>& c) {
  fprintf(stderr, "%s", head);
  for (const MA::Minimizer& m : c) fprintf(stderr, "%s ", m.toString().c_str());
}

// Cost of a chain of matched pairs: alt minimizers left out first, then the
// summed drift of the offset between consecutive pairs.
struct Cost {
  uint64_t skips;
  uint64_t drift;
  // Lexicographic order: {0, 500} ranks before {1, 0}, and drift decides only between equal skips.
  bool operator<(const Cost& o) const { return skips != o.skips ? skips < o.skips : drift < o.drift; }
};

}  // namespace

// Sketches both sequences, lists for each alt minimizer the ref minimizers of equal x and strand
// within a window, then settles on one ref minimizer per alt minimizer. On true the two output
// chains are non-empty and of equal length: entry i of one pairs with entry i of the other, with
// ref positions strictly rising. On false both are empty.
bool MA::getNearPerfectAlign(const Param& p, const char* ref, int ref_len, const char* alt, int alt_len,
                             std::vector<Minimizer>& matched_ref_chain, std::vector<Minimizer>& matched_alt_chain) {
  matched_ref_chain.clear();
  matched_alt_chain.clear();
  thread_local std::vector<Minimizer> ref_mins, alt_mins;
  {
    MA_PHASE(t, "getNearPerfectAlign::sketch");
    if (!computeMinimizers(ref, ref_len, p, 0, ref_mins) || !computeMinimizers(alt, alt_len, p, 0, alt_mins) ||
        ref_mins.empty() || alt_mins.empty())
      return false;
  }
  if (p.debug > 2) {
    printChain("ref_chain : ", ref_mins);
    printChain("\nalt_chain : ", alt_mins);
    fprintf(stderr, "\n");
  }
  // Candidate lists, flattened: cand_begin[i] .. cand_begin[i+1] are the ref
  // indices matching matched alt minimizer i.
  thread_local std::vector<uint32_t> cands, cand_begin;
  // The buffers are thread_local and still hold the entries of the thread's previous call, so they
  // have to be emptied here.
  cands.clear();
  cand_begin.clear();
  {
    MA_PHASE(t, "getNearPerfectAlign::candidate");
    // The bound is in units of y, which holds the position times two plus the strand bit. With
    // max_dist 10, B is 40, a reach of 20 positions to either side.
    const uint64_t B = uint32_t(p.max_dist) * 4u;
    size_t s = 0;
    for (const Minimizer& a : alt_mins) {
      size_t before = cands.size();
      bool first = true;
      for (size_t r = s; r < ref_mins.size(); ++r) {
        const Minimizer& rm = ref_mins[r];
        // Ref minimizers are taken as ascending in y, so the first one beyond the window ends the
        // scan, while one below it is just passed over. Both tests add B instead of subtracting
        // it, because the unsigned difference would wrap near the sequence start.
        if (rm.y > a.y + B) break;
        if (a.y > rm.y + B) continue;
        if (rm.x == a.x && (rm.y & 1) == (a.y & 1)) {
          // The next alt minimizer searches from just after the first match of this one. If this
          // one matches ref 3 and 7, the next starts at 4 and may still list 7, so later
          // candidates can be shared between lists and the choice is left to the dp phase.
          if (first) s = r + 1, first = false;
          cands.push_back(uint32_t(r));
        }
      }
      if (cands.size() > before) {
        cand_begin.push_back(uint32_t(before));
        matched_alt_chain.push_back(a);
      }
    }
    // The closing bound gives cand_begin n + 1 entries, so cand_begin[i + 1] is valid for the last
    // matched alt minimizer too.
    cand_begin.push_back(uint32_t(cands.size()));
  }
  if (matched_alt_chain.empty()) return false;
  const size_t n = matched_alt_chain.size();
  if (p.debug > 2) {
    fprintf(stderr, "matched_ref_candidates : ");
    for (size_t i = 0; i < n; ++i) {
      for (uint32_t c = cand_begin[i]; c < cand_begin[i + 1]; ++c) fprintf(stderr, "%s,", ref_mins[cands[c]].toString().c_str());
      fprintf(stderr, " ");
    }
    printChain("\nmatched_alt_chain : ", matched_alt_chain);
    fprintf(stderr, "\n");
  }
  {
    MA_PHASE(t, "getNearPerfectAlign::dp");
    // With exactly one candidate per alt minimizer and strictly rising ref positions there is
    // nothing to choose, and the pairs are taken as they are. Two equal ref positions in a row are
    // enough to send the input to the dp.
    bool single = true, rising = true;
    for (size_t i = 0; i < n && single; ++i) {
      single = cand_begin[i + 1] - cand_begin[i] == 1;
      if (single && i > 0) rising = rising && ref_mins[cands[cand_begin[i]]].pos() > ref_mins[cands[cand_begin[i - 1]]].pos();
    }
    if (single && rising) {
      for (size_t i = 0; i < n; ++i) matched_ref_chain.push_back(ref_mins[cands[cand_begin[i]]]);
    } else {
      // Choice of one candidate per alt minimizer by the least drift of the
      // offset. A candidate is reached only from a candidate of an earlier
      // alt minimizer at a lower ref position, so the pairs rise on both
      // sequences; alt minimizers with no such candidate are left out (a
      // left-out minimizer costs more than any drift).
      constexpr size_t kLookBack = 16;
      thread_local std::vector<Cost> cost;
      thread_local std::vector<int64_t> prev;  // flattened candidate index, -1 for a start
      cost.assign(cands.size(), Cost{0, 0});
      prev.assign(cands.size(), -1);
      for (size_t i = 0; i < n; ++i) {
        uint32_t ai = matched_alt_chain[i].pos();
        for (uint32_t c = cand_begin[i]; c < cand_begin[i + 1]; ++c) {
          uint32_t rc = ref_mins[cands[c]].pos();
          // A fresh start is kept only when the look-back holds no candidate at a lower ref
          // position. A link from alt minimizer j costs at most j skips plus the i - j - 1 between
          // them, i - 1 in total, which beats the i skips of a start.
          Cost best{i, 0};  // a fresh start leaves out all earlier ones
          int64_t from = -1;
          for (size_t back = 1; back <= kLookBack && back <= i; ++back) {
            size_t j = i - back;
            uint32_t d = ai - matched_alt_chain[j].pos();
            // e is the ref position the earlier pair would have without drift. For alt positions
            // 100 and 130 and rc = 232, d is 30 and e is 202; an earlier ref position of 200 then
            // gives drift 2. The floor at 0 stops the unsigned subtraction from wrapping when d
            // exceeds rc.
            uint32_t e = rc > d ? rc - d : 0;
            for (uint32_t q = cand_begin[j]; q < cand_begin[j + 1]; ++q) {
              uint32_t rj = ref_mins[cands[q]].pos();
              if (rj >= rc) continue;
              uint32_t drift = e > rj ? e - rj : rj - e;
              Cost cc{cost[q].skips + (back - 1), cost[q].drift + drift};
              // On a tie the first predecessor seen stays, which is the one from the nearest alt
              // minimizer and, within it, the lowest ref index.
              if (cc < best) best = cc, from = q;
            }
          }
          cost[c] = best;
          prev[c] = from;
        }
      }
      if (p.debug > 2) {
        fprintf(stderr, "dp_buff : \n");
        for (size_t i = 0; i < n; ++i) {
          for (uint32_t c = cand_begin[i]; c < cand_begin[i + 1]; ++c)
            fprintf(stderr, "%d:%d ", int(prev[c] < 0 ? 0 : prev[c] - cand_begin[i ? i - 1 : 0]), int(cost[c].drift));
          fprintf(stderr, "\n");
        }
      }
      int64_t end = -1;
      Cost best{0, 0};
      // Alt minimizers behind the end of a chain count as skips as well: with n = 5, a chain
      // ending at i = 3 with one skip totals 2. Going from the last one down lets the latest end
      // win a tie.
      for (size_t i = n; i-- > 0;) {
        for (uint32_t c = cand_begin[i]; c < cand_begin[i + 1]; ++c) {
          Cost cc{cost[c].skips + (n - 1 - i), cost[c].drift};
          if (end < 0 || cc < best) best = cc, end = c;
        }
      }
      // Walk back; alt minimizer of flattened candidate c by its range.
      std::vector<std::pair<uint32_t, uint32_t>> path;  // alt index, ref index
      for (int64_t c = end; c >= 0; c = prev[c]) {
        // Each matched alt minimizer has at least one candidate, so the bounds rise strictly and
        // the lookup is unambiguous. With bounds 0, 2, 3, 5 and c = 2, upper_bound stops at index
        // 2, and one less gives alt minimizer 1.
        size_t i = size_t(std::upper_bound(cand_begin.begin(), cand_begin.end(), uint32_t(c)) - cand_begin.begin()) - 1;
        path.emplace_back(uint32_t(i), cands[c]);
      }
      std::reverse(path.begin(), path.end());
      // Collected apart because path indexes into matched_alt_chain; the swap afterwards drops the
      // left-out minimizers and brings both chains to the same length.
      std::vector<Minimizer> alts;
      alts.reserve(path.size());
      for (auto& [i, r] : path) {
        alts.push_back(matched_alt_chain[i]);
        matched_ref_chain.push_back(ref_mins[r]);
      }
      matched_alt_chain.swap(alts);
    }
  }
  if (p.debug > 2) {
    printChain("matched_ref_chain : ", matched_ref_chain);
    printChain("\nmatched_alt_chain : ", matched_alt_chain);
    fprintf(stderr, "\n");
  }
  return true;
}

// Sets the slice of the reference chain that the query can touch when laid at the anchor, give or
// take band positions. The anchor packs the chain id in the high 32 bits, then the position, then
// the strand in bit 0, which has to be 0 here. estimateErr reads the anchor and the slice, so this
// runs first.
void MA::initAlignMatchInfo(const MinimerIndex& idx, const Param& p, const std::vector<Minimizer>& query,
                            uint64_t anchor, MatchCandidateInfo& info, int band) {
  uint32_t strand = uint32_t(anchor & 1);
  ASM_CHECK_IN(strand == 0, "initAlignMatchInfo");
  uint32_t rid = uint32_t(anchor >> 32);
  uint32_t l = uint32_t(anchor) >> 1;
  uint32_t q0 = query.empty() ? 0 : query.front().pos();
  uint32_t qz = query.empty() ? 0 : query.back().pos();
  // With l = 1000, query minimizers from 12 to 140 and band 20, the window is 992 to 1160. The
  // comparison comes before the subtraction so that a window reaching past the chain start becomes
  // 0 instead of wrapping.
  uint32_t lo = uint32_t(band) >= q0 + l ? 0 : q0 + l - uint32_t(band);
  uint32_t hi = uint32_t(band) + l + qz;
  info.state = 1;
  info.anchor = anchor;
  auto it = idx.ref_chains.find(rid);
  // An unknown chain id gives an empty slice, though state and anchor are already set.
  if (it == idx.ref_chains.end()) {
    info.ref_begin = info.ref_end = 0;
    return;
  }
  const std::vector<Minimizer>& ch = it->second.chain;
  uint64_t base = uint64_t(rid) << 32;
  // The slice is half-open and found by binary search, so the chain has to ascend in y. The lower
  // key has strand bit 0 and the upper key strand bit 1, which takes in both strands at the two
  // end positions.
  info.ref_begin = uint64_t(std::lower_bound(ch.begin(), ch.end(), base + uint64_t(lo) * 2,
                                             [](const Minimizer& m, uint64_t v) { return m.y < v; }) - ch.begin());
  info.ref_end = uint64_t(std::upper_bound(ch.begin(), ch.end(), base + uint64_t(hi) * 2 + 1,
                                           [](uint64_t v, const Minimizer& m) { return v < m.y; }) - ch.begin());
  if (p.debug > 2) {
    fprintf(stderr, "%s%c%d ", it->second.name, '+', int(l));
    for (const Minimizer& m : query) fprintf(stderr, " %x:%d%c", uint32_t(m.code()), int(m.pos()), m.strand() ? '-' : '+');
    fprintf(stderr, "\nref_chain_idx %d-%d ", int(info.ref_begin), int(info.ref_end));
    for (uint64_t i = info.ref_begin; i < info.ref_end; ++i)
      fprintf(stderr, " %x:%d%c", uint32_t(ch[i].code()), int(ch[i].pos()), ch[i].strand() ? '-' : '+');
    fprintf(stderr, "\n");
  }
}

// Fills matches[j] with the chain indices that fit query minimizer j, then turns the unmatched
// stretches into an error count of about one per k bases. Both matches and est_err are added to,
// not reset, so entries left from an earlier estimate would be counted again.
void MA::estimateErr(const MinimerIndex& idx, const Param& p, const std::vector<Minimizer>& query,
                     MatchCandidateInfo& info, unsigned tolerance) {
  if (info.matches.size() < query.size()) info.matches.resize(query.size());
  auto it = idx.ref_chains.find(uint32_t(info.anchor >> 32));
  static const std::vector<Minimizer> kNone;
  const std::vector<Minimizer>& ch = it == idx.ref_chains.end() ? kNone : it->second.chain;
  uint64_t rend = std::min<uint64_t>(info.ref_end, ch.size());
  const uint32_t l = uint32_t(info.anchor) >> 1;
  const uint32_t K = uint32_t(p.k), W = uint32_t(p.w);
  uint64_t c = info.ref_begin;
  for (size_t j = 0; j < query.size(); ++j) {
    uint32_t v = l + query[j].pos();
    while (c < rend && ch[c].pos() + tolerance < v) ++c;
    // c is not moved by this scan because the windows of neighbouring query minimizers can
    // overlap; it only passes entries too low for the current one, which relies on ascending query
    // positions.
    for (uint64_t m = c; m < rend && ch[m].pos() <= v + tolerance; ++m)
      if (uint32_t(ch[m].code()) == uint32_t(query[j].code()) && ch[m].strand() == query[j].strand())
        info.matches[j].push_back(m);
  }
  // d is one past the position of the last matched query minimizer, or 0 before the first match.
  uint32_t d = 0;
  uint32_t err = 0;
  for (size_t j = 0; j < query.size(); ++j) {
    if (info.matches[j].empty()) continue;
    uint32_t qj = query[j].pos();
    if (j == 0) {
      // The first minimizer may lie up to a window into the query without an error, hence the
      // allowance of W. With K = 12, W = 8 and qj = 40, 29 exceeds 8 and (40 - 8) / 12 adds 2.
      if (qj - K + 1 > d + W) err += (qj - d - W) / K;
    } else {
      // The test asks whether the k-mer, taken to end at qj, begins beyond d. If so, qj - d is at
      // least K and the quotient at least 1: d = 60, qj = 95 and K = 12 add 2. A closer k-mer adds
      // 1 only if the minimizer just before it went unmatched.
      if (qj - K + 1 > d)
        err += (qj - d) / K;
      else
        err += info.matches[j - 1].empty() ? 1 : 0;
    }
    d = qj + 1;
  }
  // An unmatched tail has no later match to account for it. Its length is rounded up: K = 12, d =
  // 60 and e = 85 add 3. With no match at all d is still 0, so the whole query is counted this
  // way.
  if (!query.empty() && info.matches[query.size() - 1].empty()) {
    uint32_t e = query.back().pos() + 1;
    if (e > d)
      err += std::max<uint32_t>(1, (e - d + K - 1) / K);
    else
      err += 1;
  }
  info.est_err += int32_t(err);
  if (p.debug > 2) {
    fprintf(stderr, "%s%c%d ", it == idx.ref_chains.end() ? "unknown" : it->second.name, (info.anchor & 1) ? '-' : '+',
            int(l));
    for (size_t j = 0; j < query.size(); ++j) fprintf(stderr, " %d:%d", int(query[j].pos()), int(info.matches[j].size()));
    fprintf(stderr, "estimate_err %d \n", int(info.est_err));
  }
}

// Splits the diagonal keys of all indexed occurrences of one minimizer by the strand bit of the
// key. Both lists come back empty for a minimizer that is not in the single index, and an all-ones
// key is dropped as no diagonal.
void MA::MinimerIndex::getDiagonals(const Param& p, uint64_t x, uint64_t y, std::vector<uint64_t>& pos_keys,
                                    std::vector<uint64_t>& neg_keys) const {
  pos_keys.clear();
  neg_keys.clear();
  const MinimerIndexItem* it = single_idx.find(x >> 8);
  if (!it) return;
  for (uint64_t o : it->locs) {
    uint64_t key = diagonalKey(y, o, p);
    if (key == ~uint64_t(0)) continue;
    (key & 1 ? neg_keys : pos_keys).push_back(key);
  }
  // Opposite-strand keys fall as the occurrence rises within a chain only
  // when positions wrap; keep both ascending.
  if (!std::is_sorted(pos_keys.begin(), pos_keys.end())) std::sort(pos_keys.begin(), pos_keys.end());
  if (!std::is_sorted(neg_keys.begin(), neg_keys.end())) std::sort(neg_keys.begin(), neg_keys.end());
}

namespace {

// Both inputs have to be ascending, as getDiagonals leaves them. out is cleared first, so it must
// not be one of the inputs; findMaxExactMatch therefore writes to scratch vectors and swaps.
void intersectInto(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, std::vector<uint64_t>& out) {
  out.clear();
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
}

}  // namespace

// Appends runs [begin, end) of query minimizers that share at least one diagonal key, together
// with the shared keys. Each search grows from minimizer i to the left, then to the right, and the
// next one begins at the minimizer that broke the run. Runs can overlap: after [0, 4) the search
// from 4 may reach back to 2 and give [2, 7).
void MA::findMaxExactMatch(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& p,
                           std::vector<ExactMatch>& out) {
  const size_t n = query.size();
  if (p.debug > 2) {
    fprintf(stderr, "findMaxExactMatch for : ");
    for (size_t i = 0; i < n; ++i) fprintf(stderr, "%d:%s ", int(i), query[i].toString().c_str());
    fprintf(stderr, "\n");
  }
  size_t first = out.size();
  {
    MA_PHASE(t, "MinimizerAligner::findMaxExactMatch");
    std::vector<uint64_t> sp, sn, bp, bn, tp, tn;
    size_t i = 0;
    while (i < n) {
      idx.getDiagonals(p, query[i].x, query[i].y, sp, sn);
      size_t begin = 0;
      // sp and sn keep the keys common to all minimizers taken so far. They are replaced only
      // after the test, so the minimizer that empties both strands leaves the last good keys in
      // place. One strand may run dry while the other carries on.
      for (size_t b = i; b-- > 0;) {
        idx.getDiagonals(p, query[b].x, query[b].y, bp, bn);
        intersectInto(sp, bp, tp);
        intersectInto(sn, bn, tn);
        if (tp.empty() && tn.empty()) {
          begin = b + 1;
          break;
        }
        sp.swap(tp);
        sn.swap(tn);
      }
      size_t end = n;
      // Starts from the keys already narrowed by the leftward pass, so each surviving key holds
      // for the whole run from begin to end.
      for (size_t e = i + 1; e < n; ++e) {
        idx.getDiagonals(p, query[e].x, query[e].y, bp, bn);
        intersectInto(sp, bp, tp);
        intersectInto(sn, bn, tn);
        if (tp.empty() && tn.empty()) {
          end = e;
          break;
        }
        sp.swap(tp);
        sn.swap(tn);
      }
      if (!sp.empty() || !sn.empty()) out.push_back(ExactMatch{begin, end, sp, sn});
      // An unindexed minimizer (no diagonal) still moves the search on.
      i = end > i ? end : i + 1;
    }
  }
  if (p.debug > 2) {
    fprintf(stderr, "findMaxExactMatch returns %d:\n", int(out.size() - first));
    for (size_t r = first; r < out.size(); ++r) {
      const ExactMatch& m = out[r];
      fprintf(stderr, "%d-%d %d:%d\n", int(m.begin), int(m.end), int(m.pos_keys.size()), int(m.neg_keys.size()));
      for (uint64_t v : m.pos_keys) printCidLocStrand(idx, v, ",");
      fprintf(stderr, "\n");
      for (uint64_t v : m.neg_keys) printCidLocStrand(idx, v, ",");
      fprintf(stderr, "\n");
      for (uint64_t q = m.begin; q < m.end; ++q) fprintf(stderr, "%d:%s ", int(q), query[q].toString().c_str());
      fprintf(stderr, "\n");
    }
  }
}
