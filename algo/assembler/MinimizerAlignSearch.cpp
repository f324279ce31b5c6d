// Candidate searches of the minimizer aligner: Hough voting over diagonals,
// chain (cid) selection, the quality-aware and multi-minimizer searches, the
// paired searches and their dispatcher.
#include <algorithm>
#include <cstdio>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/MinimizerAlign.h"
#include "algo/assembler/MinimizerAlignInternal.h"
#include "base/saturate.h"

using MA = MinimizerAligner;

namespace {

// Stands for a hit that has no diagonal. Callers compare with it and drop the hit before sorting;
// a key of all ones would otherwise sort last and vote like a real one.
constexpr uint64_t kNoKey = ~uint64_t(0);

// Gathers nearby diagonals of one chain and strand. wsum adds up diagonal times votes, so loc,
// which is wsum / votes rounded down, is the vote-weighted mean. mask collects the query
// minimizers behind the votes; uniq stays 0 until clusterSelectMulti counts the bits of mask.
struct Cluster {
  uint8_t strand;
  uint32_t cid;
  uint64_t wsum;
  uint32_t loc;
  uint32_t votes;
  uint64_t mask;
  uint32_t uniq;
  // Packs the cluster back into the layout diagonalKey uses: chain in the upper 32 bits, diagonal
  // from bit 1 up, strand in bit 0. For cid 3, loc 100 and strand 1 the result is (3 << 32) + 201.
  // The doubling is done in 32 bits, so it cannot carry into the chain number.
  uint64_t candidate() const { return (uint64_t(cid) << 32) + uint32_t(loc * 2u) + strand; }
};

// Joins a run (key, m votes, mask) to the last cluster of its strand or
// starts a new one.
inline void clusterRun(std::vector<Cluster>& clusters, int last[2], uint64_t key, uint32_t m, uint64_t mask,
                       const MA::Param& p, const char* func) {
  // The strand is the lowest bit of the key, so in sorted order the two strands of a chain
  // interleave. That is why last holds one open cluster per strand: a reverse run between two
  // forward ones does not split the forward cluster.
  uint32_t cid = uint32_t(key >> 32);
  int s = int(key & 1);
  uint32_t d = uint32_t(key) >> 1;
  if (last[s] >= 0) {
    ASM_CHECK_IN(last[s] < (int)clusters.size(), func);
    Cluster& c = clusters[last[s]];
    // Testing the upper side alone is enough because keys arrive in ascending order, so d cannot
    // lie below the mean of the diagonals already joined. The distance is taken to that moving
    // mean and not to the first diagonal, so a whole cluster can span more than max_dist.
    if (c.cid == cid && uint32_t(c.loc + uint32_t(p.max_dist)) >= d) {
      // With 3 votes at diagonal 100 and a run of 1 vote at 108 that is within max_dist, wsum
      // becomes 300 + 108 = 408, votes 4 and loc 102. The next run then joins if its diagonal is
      // at most 102 + max_dist.
      c.wsum += uint64_t(d) * m;
      c.votes += m;
      c.loc = uint32_t(c.wsum / c.votes);
      c.mask |= mask;
      return;
    }
  }
  // A new chain also ends up here, since its cid differs from that of the open cluster. Older
  // clusters are not reopened. last keeps an index and not a pointer, because push_back may move
  // the array.
  clusters.push_back(Cluster{uint8_t(s), cid, uint64_t(d) * m, d, m, mask, 0});
  last[s] = int(clusters.size()) - 1;
}

// Clusters of sorted keys, each run of equal keys one vote count.
void clusterKeys(const std::vector<unsigned long>& keys, const MA::Param& p, std::vector<Cluster>& clusters,
                 const char* func) {
  // The keys must already be sorted, both for equal keys to be adjacent and for the one-sided
  // distance test in clusterRun. An empty key list leaves clusters empty.
  clusters.clear();
  int last[2] = {-1, -1};
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    // Keys 200, 200, 204 of chain 0 form two runs: diagonal 100 with 2 votes and diagonal 102 with
    // 1. If max_dist is at least 2 they end as one cluster with 3 votes and loc 302 / 3 = 100. The
    // mask is 0 because plain keys do not record which query minimizer voted.
    clusterRun(clusters, last, keys[i], uint32_t(j - i), 0, p, func);
    i = j;
  }
}

// Orders clusters by votes (or unique support) descending; equal ones keep
// their order of creation, so results do not change from run to run.
void orderByVotes(std::vector<Cluster>& c) {
  std::stable_sort(c.begin(), c.end(), [](const Cluster& a, const Cluster& b) { return a.votes > b.votes; });
}
// Of equal unique support (masks saturate at 64 query minimizers), the one
// with more votes comes first.
void orderByUniq(std::vector<Cluster>& c) {
  std::stable_sort(c.begin(), c.end(), [](const Cluster& a, const Cluster& b) {
    return a.uniq != b.uniq ? a.uniq > b.uniq : a.votes > b.votes;
  });
}

// Walk of the basic and high-quality searches.
void selectByVotes(const std::vector<Cluster>& c, const MA::Param& p, std::vector<unsigned long>& out) {
  // The clusters must have gone through orderByVotes first: the bound is taken from the front
  // element and the loop ends at the first cluster below it. Votes 10, 7, 5, 4 with best_ratio 0.5
  // give a bound of 5, so the first three qualify, subject to the cap.
  if (c.empty()) return;
  double bound = double(c[0].votes) * p.best_ratio;
  for (const Cluster& cl : c) {
    if (double(cl.votes) < bound) break;
    out.push_back(cl.candidate());
    // The cap is tested after the push and cuts through ties: of equally voted clusters at the
    // limit, those created first are taken.
    if (out.size() >= size_t(std::max(0, p.max_candidates))) break;
  }
}

char strandChar(uint64_t v) { return (v & 1) ? '-' : '+'; }

void printCandidates(const MA::MinimerIndex& idx, const std::vector<unsigned long>& c) {
  for (uint64_t v : c) fprintf(stderr, "%s%c%d,", idx.chainName(uint32_t(v >> 32)), strandChar(v), int(uint32_t(v) >> 1));
}

// Looks at the whole list and ignores max_candidates, so the number printed in the debug output
// can be larger than the number of candidates returned.
size_t countAtLeast(const std::vector<Cluster>& c, double bound, bool uniq) {
  size_t n = 0;
  for (const Cluster& cl : c) n += double(uniq ? cl.uniq : cl.votes) >= bound;
  return n;
}
size_t countEqual(const std::vector<Cluster>& c, uint32_t v) {
  size_t n = 0;
  for (const Cluster& cl : c) n += cl.votes == v;
  return n;
}

}  // namespace

// The suffix is printed through "%s", so in spite of its name fmt_end is plain text and a percent
// sign in it has no special effect.
void MA::printCidLocStrand(const MinimerIndex& idx, uint64_t v, const char* fmt_end) {
  fprintf(stderr, "%s%c%d%s", idx.chainName(uint32_t(v >> 32)), strandChar(v), int(uint32_t(v) >> 1), fmt_end);
}

// Maps one hit to the diagonal it votes for. Hits of one gapless alignment share a key, which
// turns finding alignments into counting equal or close keys. The chain number comes from o alone;
// the upper half of q is ignored, and the strand bit tells whether q and o have different low
// bits.
uint64_t MA::diagonalKey(uint64_t q, uint64_t o, const Param& p) {
  uint64_t qp = uint32_t(q) >> 1, op = uint32_t(o) >> 1;
  uint64_t hi = o & 0xffffffff00000000ULL;
  if ((q & 1) == (o & 1)) {
    // On the same strand the diagonal is the target position minus the query position: 130 - 30 =
    // 100, stored as 200. A hit whose query start would fall before the start of the chain has no
    // valid diagonal, and the unsigned subtraction would wrap into the chain bits, so it is
    // rejected here.
    if (op < qp) return kNoKey;
    return hi + (op - qp) * 2;
  }
  // On opposite strands the target position falls as the query position rises, so their sum is
  // what stays constant along an alignment. With positions 30 and 130 and k = 21 the diagonal is
  // 139, stored as 139 * 2 + 1 = 279.
  return hi + (qp + op - uint64_t(int64_t(p.k))) * 2 + 1;
}

// ---------------------------------------------------------------- basic Hough

void MA::getAlignCandidateByHough(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& p,
                                  std::vector<unsigned long>& candidates) {
  // Cleared before anything else, so a query without hits returns an empty list and not the result
  // of an earlier call. The thread_local buffers keep their capacity between calls on a thread and
  // their contents too, which is why keys is cleared by hand.
  candidates.clear();
  thread_local std::vector<unsigned long> keys;
  thread_local std::vector<Cluster> clusters;
  keys.clear();
  {
    MA_PHASE(t, "getAlignCandidateByHough::cid_loc_strands_buff");
    for (const Minimizer& q : query) {
      // The index is looked up by x without its low eight bits, and the same shift appears at the
      // other lookups in these searches. A minimizer that is not in the index gives null and
      // simply casts no vote.
      const MinimerIndexItem* it = idx.single_idx.find(q.x >> 8);
      if (!it) continue;
      // Each stored location votes, however long the list is. The basic search has no limit for
      // frequent minimizers; the high-quality searches below differ from it in that.
      for (uint64_t o : it->locs) {
        uint64_t key = diagonalKey(q.y, o, p);
        if (key != kNoKey) keys.push_back(key);
      }
    }
    // Counting in key order: the same as an ordered map of counts.
    std::sort(keys.begin(), keys.end());
  }
  if (p.debug > 2) {
    size_t distinct = 0;
    // Counts distinct keys by comparing neighbours, which works only because keys was sorted
    // above.
    for (size_t i = 0; i < keys.size(); ++i) distinct += i == 0 || keys[i] != keys[i - 1];
    fprintf(stderr, "Total %d cid_loc_strand2cnt:\n", int(distinct));
    for (size_t i = 0; i < keys.size();) {
      size_t j = i;
      while (j < keys.size() && keys[j] == keys[i]) ++j;
      fprintf(stderr, "%s%c%d:%d ", idx.chainName(uint32_t(keys[i] >> 32)), strandChar(keys[i]),
              int(uint32_t(keys[i]) >> 1), int(j - i));
      i = j;
    }
    fprintf(stderr, "\n");
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough::cluster");
    clusterKeys(keys, p, clusters, "getAlignCandidateByHough");
  }
  if (p.debug > 2) {
    fprintf(stderr, "Total %d clusters:\n", int(clusters.size()));
    for (const Cluster& c : clusters)
      fprintf(stderr, "%s%c%d:%d,", idx.chainName(c.cid), c.strand ? '-' : '+', int(c.loc), int(c.votes));
    fprintf(stderr, "\n");
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough::select");
    // Sorting has to come between the cluster dump and the selection: the dump shows clusters in
    // key order, while selectByVotes reads its bound from the first element.
    orderByVotes(clusters);
    selectByVotes(clusters, p, candidates);
  }
  if (p.debug > 2) {
    fprintf(stderr, "Total %d canidates:\n", int(candidates.size()));
    printCandidates(idx, candidates);
    fprintf(stderr, "\n");
  }
}

void MA::getAlignCandidateByHough2(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& p,
                                   std::vector<unsigned long>& candidates, std::vector<unsigned long>& keys) {
  // Runs the same vote as getAlignCandidateByHough, but the key buffer belongs to the caller. Its
  // old contents are discarded, and on return it holds the sorted diagonal keys of this query.
  candidates.clear();
  keys.clear();
  thread_local std::vector<Cluster> clusters;
  {
    MA_PHASE(t, "getAlignCandidateByHough2::cid_loc_strands_buff");
    for (const Minimizer& q : query) {
      const MinimerIndexItem* it = idx.single_idx.find(q.x >> 8);
      if (!it) continue;
      for (uint64_t o : it->locs) {
        uint64_t key = diagonalKey(q.y, o, p);
        if (key != kNoKey) keys.push_back(key);
      }
    }
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough2::sort");
    std::sort(keys.begin(), keys.end());
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough2::cluster");
    clusterKeys(keys, p, clusters, "getAlignCandidateByHough2");
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough2::select");
    orderByVotes(clusters);
    selectByVotes(clusters, p, candidates);
  }
  if (p.debug && !clusters.empty()) {
    // The clusters are still in vote order after the selection, so the front element carries the
    // maximum.
    uint32_t mx = clusters[0].votes;
    fprintf(stderr, "chain %d cid_loc_strands_buff %d cluster %d maxcnt %d ", int(query.size()), int(keys.size()),
            int(clusters.size()), int(mx));
    fprintf(stderr, "max_num %d candidate_cnt %d\n", int(countEqual(clusters, mx)),
            int(countAtLeast(clusters, double(mx) * p.best_ratio, false)));
  }
}

// ---------------------------------------------------------------- perfect Hough

void MA::getAlignPerfectCandidateByHough(const MinimerIndex& idx, const Param& p, const std::vector<Minimizer>& query,
                                         std::vector<unsigned long>& cand_pos, std::vector<unsigned long>& cand_neg) {
  // Searches by intersection instead of voting: a diagonal survives only if each label that was
  // processed also gives it. Nothing is clustered, so a shift of a single position between labels
  // already removes a diagonal.
  ASM_CHECK_IN(idx.model_ready, "getAlignPerfectCandidateByHough");
  cand_pos.clear();
  cand_neg.clear();
  const size_t n = query.size();
  const size_t L = p.multi_minimizer_num;
  Labels singles;
  MultiLabels multis;
  // When labelling fails, both lists stay empty as cleared above, which callers see as no perfect
  // candidate.
  if (!idx.lableIndexPerfect(query, p, singles, multis)) {
    if (p.debug > 2) {
      fprintf(stderr, "Failed to lableIndex for chain %d : ", int(n));
      for (size_t i = 0; i < n; ++i) fprintf(stderr, "%d:%s", int(i), query[i].toString().c_str());
    }
    return;
  }
  // Holds pairs of label id and location count. Ids below n are single minimizers; ids from n on
  // are multi-minimizer labels that start at query index id - n. With n = 10, id 13 is the multi
  // label starting at minimizer 3.
  std::vector<std::pair<uint64_t, uint64_t>> list;
  for (size_t i = 0; i < n; ++i)
    if (singles[i]) list.emplace_back(i, singles[i]->locs.size());
  for (size_t i = 0; i < n; ++i)
    if (multis[i].second) list.emplace_back(n + i, multis[i].second->locs.size());
  // The rarest label goes first because it seeds the candidate lists, and intersection can only
  // shrink them. Starting from a frequent label would build a long list just to throw most of it
  // away.
  std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.second < b.second; });
  uint64_t cover = 0;
  const uint64_t W = multiMask(L);
  for (size_t t = 0; t < list.size(); ++t) {
    uint64_t id = list[t].first, count = list[t].second;
    if (p.debug > 2) fprintf(stderr, "Idx%d loc=%d cnt=%d ", int(t), int(id), int(count));
    // Stops once a label has more than ten times as many locations as there are candidates left,
    // since walking it would cost more than it can prune. With 12 candidates a label of 100
    // locations is still used, one of 150 ends the loop. As counts ascend, later labels would fail
    // as well. The first label is exempt because the lists are still empty then. Candidates that
    // remain are confirmed by the labels used so far, not by all.
    if (t > 0 && (cand_pos.size() + cand_neg.size()) * 10 < count) {
      if (p.debug > 2)
        fprintf(stderr, " tot candidates %d *10 < cnt %d, stop\n", int(cand_pos.size() + cand_neg.size()), int(count));
      break;
    }
    const MinimerIndexItem* item;
    uint64_t qy, lmask;
    if (id < n) {
      item = singles[id];
      qy = query[id].y;
      lmask = uint64_t(1) << (id % 64);
      if (p.debug > 2) fprintf(stderr, " S");
    } else {
      size_t i = id - n;
      item = multis[i].second;
      // The flag of a multi label selects its anchor: the first minimizer of the window with the
      // strand bit forced on, or the last one, i + L - 1, with the bit forced off. The forced bit
      // makes diagonalKey judge the strand by the label and not by that single minimizer.
      qy = multis[i].first ? (query[i].y | 1) : (query[i + L - 1].y & ~uint64_t(1));
      lmask = W << (i % 64);
      if (p.debug > 2) fprintf(stderr, " M");
    }
    // Skips a label whose query minimizers were all covered by earlier, rarer labels. This works
    // only below 64 minimizers, where each has a bit of its own; in longer queries index 70 would
    // share bit 6 with index 6 and a label could look covered when it is not.
    if (n < 64) {
      if ((lmask & ~cover) == 0) {
        if (p.debug > 2) fprintf(stderr, " already covered, continue\n");
        continue;
      }
      cover |= lmask;
    }
    if (t == 0) {
      // The first label fills the lists with its keys, split by strand. For one query value a key
      // is the location plus a constant within a strand, so ascending locations give ascending
      // keys, which the merge below depends on.
      for (uint64_t o : item->locs) {
        uint64_t key = diagonalKey(qy, o, p);
        if (key == kNoKey) continue;
        (key & 1 ? cand_neg : cand_pos).push_back(key);
      }
    } else {
      // Intersect in place: each array keeps the keys the label also gives.
      size_t cur[2] = {0, 0};
      size_t wr[2] = {0, 0};
      std::vector<unsigned long>* arr[2] = {&cand_pos, &cand_neg};
      for (uint64_t o : item->locs) {
        uint64_t key = diagonalKey(qy, o, p);
        if (key == kNoKey) continue;
        int s = int(key & 1);
        std::vector<unsigned long>& a = *arr[s];
        while (cur[s] < a.size() && a[cur[s]] < key) ++cur[s];
        if (cur[s] < a.size() && a[cur[s]] == key) {
          a[wr[s]++] = a[cur[s]];
          ++cur[s];
        }
      }
      // Cuts off the leftovers behind the write cursors. A strand for which the label gave no
      // matching key becomes empty here and stays empty.
      cand_pos.resize(wr[0]);
      cand_neg.resize(wr[1]);
    }
    if (p.debug > 2) fprintf(stderr, " candidates %d %d\n", int(cand_pos.size()), int(cand_neg.size()));
  }
  if (p.debug > 2) {
    fprintf(stderr, "Total %d canidates_pos:\n", int(cand_pos.size()));
    printCandidates(idx, cand_pos);
    fprintf(stderr, "\nTotal %d canidates_neg:\n", int(cand_neg.size()));
    printCandidates(idx, cand_neg);
    fprintf(stderr, "\n");
  }
}

// Takes a map from diagonal key to support mask and changes it in place. Adjacent diagonals of one
// strand differ by 2 in the key because bit 0 is the strand, so K - 2 is the next lower diagonal.
void MA::mergeNeighbourDiagonals(std::map<uint64_t, uint64_t>& diagonals, unsigned min_support) {
  for (auto it = diagonals.begin(); it != diagonals.end();) {
    uint64_t K = it->first;
    // The guard K >= 2 keeps the unsigned subtraction from wrapping round for the first two keys.
    auto prev = K >= 2 ? diagonals.find(K - 2) : diagonals.end();
    if (prev == diagonals.end()) {
      ++it;
      continue;
    }
    // Support moves to the lower diagonal, and a directly following K + 2 is drawn in as well, so
    // one group takes up to three diagonals. Keys 100, 102, 104, 106 become 100 and 106: at 102
    // the entries 102 and 104 are merged into 100, and 106 then finds no 104. Erasing returns the
    // next iterator, so the loop must not advance it again.
    prev->second |= it->second;
    it = diagonals.erase(it);
    if (it != diagonals.end() && it->first == K + 2) {
      prev->second |= it->second;
      it = diagonals.erase(it);
    }
  }
  // Filtering has to wait until merging is done, because support may be split between neighbours.
  // Masks 0011 and 0100 in binary hold 2 and 1 minimizers; merged they hold 3 and pass a
  // min_support of 3 that neither reaches alone.
  for (auto it = diagonals.begin(); it != diagonals.end();) {
    if (unsigned(__builtin_popcountll(it->second)) < min_support)
      it = diagonals.erase(it);
    else
      ++it;
  }
}

// ---------------------------------------------------------------- chains

void MA::selectCids(const Param& p, const std::unordered_map<unsigned int, int>& counts,
                    std::unordered_set<unsigned int>& cids) {
  MA_PHASE(t, "getCidCandidateByHough::cid_sel");
  // Replaces the contents of cids. With no counts the result is empty, and the early return also
  // protects the read of the first element below.
  cids.clear();
  if (counts.empty()) return;
  int mx = counts.begin()->second;
  for (auto& [c, n] : counts) mx = std::max(mx, n);
  std::vector<std::pair<unsigned, int>> kept;
  const double bound = double(mx) * p.best_ratio;
  for (auto& [c, n] : counts)
    if (double(n) >= bound) kept.emplace_back(c, n);
  size_t cap = size_t(std::max(0, p.max_candidates));
  // Over the cap, the chains are ranked by count and then by cid. The second criterion matters
  // because the hash map yields its entries in no fixed order.
  if (kept.size() > cap) {
    std::sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    // Chains tied with the last one inside the cap are kept too, so the set can exceed
    // max_candidates. With a cap of 2 and counts 9, 7, 7, 6 the cut moves from 2 to 3. A cap of 0
    // is handled apart, as kept[cap - 1] would not exist.
    size_t cut = cap;
    if (cut == 0) {
      kept.clear();
    } else {
      while (cut < kept.size() && kept[cut].second == kept[cap - 1].second) ++cut;
      kept.resize(cut);
    }
  }
  for (auto& [c, n] : kept) cids.insert(c);
}

void MA::getCidCandidateByHough(const MinimerIndex& idx, const Param& p, const std::vector<Minimizer>& query,
                                std::unordered_set<unsigned int>& cids) {
  ASM_CHECK_IN(idx.model_ready, "getCidCandidateByHough");
  // Counts per chain how many query minimizers occur in it. A minimizer adds one per chain range
  // and not one per location, so repeats inside a chain do not inflate its count.
  std::unordered_map<unsigned int, int> counts;
  {
    MA_PHASE(t, "getCidCandidateByHough::cid_buff");
    std::vector<std::pair<const MinimerIndexItem*, int32_t>> aside;
    size_t hq = 0;
    for (const Minimizer& q : query) {
      const MinimerIndexItem* it = idx.single_idx.find(q.x >> 8);
      if (!it) continue;
      int32_t cnt = int32_t(it->locs.size());
      // Frequent minimizers are set aside with their location count, and whether they take part is
      // decided once the total is known.
      if (cnt > p.low_qual_minimizer_cnt) {
        aside.emplace_back(it, cnt);
        continue;
      }
      for (const CidRange& r : it->cid_ranges) counts[r.cid] += 1;
      ++hq;
    }
    // skip is how many frequent minimizers may be left out while min_cover_ratio of the found ones
    // still count. With 20 found, 8 of them frequent, and a ratio of 0.75, skip is 5 and the 3
    // least frequent are counted after all. Minimizers missing from the index are not part of the
    // total.
    size_t skip = sat_cast<size_t>((1 - p.min_cover_ratio) * double(hq + aside.size()));
    if (skip < aside.size()) {
      std::stable_sort(aside.begin(), aside.end(), [](auto& a, auto& b) { return a.second < b.second; });
      for (size_t i = 0; i < aside.size() - skip; ++i)
        for (const CidRange& r : aside[i].first->cid_ranges) counts[r.cid] += 1;
    }
  }
  selectCids(p, counts, cids);
}

void MA::selectPairCids(const Param& p, int cover0, int cover1, const std::unordered_map<unsigned int, CidCount>& tally,
                        std::unordered_set<unsigned int>& cids) {
  std::unordered_map<unsigned int, int> count0, count1, both;
  {
    MA_PHASE(t, "getCidCandidateByHough::cid_get_cnt");
    // A chain must collect at least half of the combined cover of both queries: covers 10 and 6
    // require a count of 8. Covers of 0 turn this test off, as one caller does on purpose by
    // passing zeros.
    const double need = double(cover0 + cover1) * 0.5;
    for (auto& [cid, c] : tally) {
      if (double(c.cnt0 + c.cnt1) < need) continue;
      // Ranking uses the bits of the masks and not cnt0 and cnt1: overlapping multi labels add to
      // the counts repeatedly, while a bit in a mask is set only once.
      int a = __builtin_popcountll(c.mask0), b = __builtin_popcountll(c.mask1);
      count0[cid] = a;
      count1[cid] = b;
      both[cid] = a + b;
    }
  }
  // Each query selects its chains on its own and the intersection is kept. If no remaining chain
  // has support from one query, all its counts are 0 and tie, so with a positive cap that query
  // accepts all of them and the other query decides.
  std::unordered_set<unsigned int> sel0, sel1;
  selectCids(p, count0, sel0);
  selectCids(p, count1, sel1);
  cids.clear();
  for (unsigned c : sel0)
    if (sel1.count(c)) cids.insert(c);
  if (p.debug) fprintf(stderr, " cid_sel0 %d cid_sel1 %d ", int(sel0.size()), int(sel1.size()));
  // Without a common chain the choice is repeated on the summed support, so a chain that is strong
  // for one query and weak for the other can still be admitted.
  if (cids.empty()) {
    selectCids(p, both, cids);
    if (p.debug) fprintf(stderr, " reselect ");
  }
  if (p.debug) fprintf(stderr, " cid_sel %d\n", int(cids.size()));
}

// Keeps a candidate only if its chain also occurs in the other list; positions and strands are not
// compared. The order within each list is preserved, and if the lists share no chain both end up
// empty.
void MA::keepCommonCids(const Param&, std::vector<unsigned long>& cand0, std::vector<unsigned long>& cand1) {
  // Candidate lists are short (at most a few dozen): a linear test suffices.
  auto has = [](const std::vector<unsigned long>& v, uint64_t cid) {
    for (uint64_t c : v)
      if ((c >> 32) == cid) return true;
    return false;
  };
  thread_local std::vector<unsigned long> k0, k1;
  k0.clear();
  k1.clear();
  for (uint64_t c : cand0)
    if (has(cand1, c >> 32)) k0.push_back(c);
  for (uint64_t c : cand1)
    if (has(cand0, c >> 32)) k1.push_back(c);
  cand0.assign(k0.begin(), k0.end());
  cand1.assign(k1.begin(), k1.end());
}

void MA::MinimerIndex::initSeed(const Param& p, const std::vector<Minimizer>& query_fwd,
                                const std::vector<Minimizer>& query_rev, std::vector<unsigned long>& cand_fwd,
                                std::vector<unsigned long>& cand_rev, int tolerance) const {
  // The first member of a seed is an index into the query it was selected from. The second is not
  // read here.
  std::vector<std::pair<uint64_t, uint64_t>> seeds[2];
  indexSel(p, query_fwd, query_rev, seeds);
  const std::vector<Minimizer>* queries[2] = {&query_fwd, &query_rev};
  // Takes tolerance + 2 seeds per query, so that a chain missing tolerance of them still contains
  // two. A tolerance of 1 means 3 seeds. A sum of zero or less gives no seeds instead of a huge
  // unsigned value.
  size_t take = tolerance + 2 > 0 ? size_t(tolerance + 2) : 0;
  size_t used[2] = {0, 0};
  std::vector<const MinimerIndexItem*> items[2];
  {
    MA_PHASE(t, "MinimizerAligner::initSeed::cid_find");
    for (int d = 0; d < 2; ++d) {
      used[d] = std::min(take, seeds[d].size());
      // A failed lookup is stored as null and not skipped, so that items[d][s] stays aligned with
      // seeds[d][s]. Such a seed still counts in used and therefore as a miss for each chain.
      for (size_t s = 0; s < used[d]; ++s)
        items[d].push_back(single_idx.find((*queries[d])[seeds[d][s].first].x >> 8));
    }
  }
  struct Tally {
    uint32_t cid;
    uint64_t fwd, rev;
  };
  std::vector<Tally> tally;
  std::vector<uint32_t> sel;
  {
    MA_PHASE(t, "MinimizerAligner::initSeed::cid_add");
    // An ordered map is needed here: sel is filled by walking it and must come out ascending for
    // the binary search further down.
    std::map<uint32_t, Tally> tmap;
    for (const MinimerIndexItem* it : items[0]) {
      if (!it) continue;
      for (const CidRange& r : it->cid_ranges) {
        auto ins = tmap.emplace(r.cid, Tally{r.cid, 0, 0});
        ins.first->second.fwd += 1;
      }
    }
    // head serves as the format string and has to contain exactly one integer conversion, for the
    // number of chains.
    auto dump = [&](const char* head) {
      fprintf(stderr, head, int(tmap.size()));
      for (auto& [c, t] : tmap) fprintf(stderr, "%zu:(%d,%d) ", size_t(c), int(t.fwd), int(t.rev));
      fprintf(stderr, "\n");
    };
    if (p.debug > 2) dump("cid2info after first pass %d : ");
    // Chains that already miss more than tolerance forward seeds are removed before the reverse
    // pass. With 3 seeds and a tolerance of 1, a chain needs at least 2. The reverse pass then
    // updates the survivors and adds no new chains.
    for (auto it = tmap.begin(); it != tmap.end();) {
      if (int64_t(it->second.fwd) + tolerance < int64_t(used[0]))
        it = tmap.erase(it);
      else
        ++it;
    }
    for (const MinimerIndexItem* it : items[1]) {
      if (!it) continue;
      for (const CidRange& r : it->cid_ranges) {
        auto f = tmap.find(r.cid);
        if (f != tmap.end()) f->second.rev += 1;
      }
    }
    if (p.debug > 2) dump("cid2info after secondd pass %d : ");
    for (auto& [c, t] : tmap)
      if (int64_t(t.fwd) + tolerance >= int64_t(used[0]) && int64_t(t.rev) + tolerance >= int64_t(used[1]))
        sel.push_back(c);
    if (p.debug > 2) {
      fprintf(stderr, "sel_cids %d : ", int(sel.size()));
      for (uint32_t c : sel) fprintf(stderr, "%s ", chainName(c));
      fprintf(stderr, "\n");
    }
  }
  std::vector<unsigned long>* outs[2] = {&cand_fwd, &cand_rev};
  size_t got[2] = {0, 0};
  {
    MA_PHASE(t, "MinimizerAligner::initSeed::candidatesel");
    for (int d = 0; d < 2; ++d) {
      std::vector<uint64_t> diag;
      {
        MA_PHASE(t2, "MinimizerAligner::initSeed::candidatesel::add");
        for (size_t s = 0; s < used[d]; ++s) {
          const MinimerIndexItem* it = items[d][s];
          if (!it) continue;
          const Minimizer& q = (*queries[d])[seeds[d][s].first];
          uint32_t qpos = q.pos();
          for (const CidRange& r : it->cid_ranges) {
            // Location lists are opened only for chains that passed both queries, which keeps the
            // diagonal list short. A range gives begin and end indices into locs, with end
            // excluded.
            if (!std::binary_search(sel.begin(), sel.end(), r.cid)) continue;
            for (uint32_t o = r.begin; o < r.end; ++o) {
              uint64_t y = it->locs[o];
              // Only hits on the same strand are used, so the keys made here are even. The
              // opposite orientation is covered by the second query list, which is searched as a
              // query of its own.
              if ((y & 1) != (q.y & 1)) continue;
              uint32_t pp = uint32_t(y) >> 1;
              if (pp < qpos) continue;
              diag.push_back((uint64_t(r.cid) << 32) + uint64_t(pp - qpos) * 2);
            }
          }
        }
      }
      {
        MA_PHASE(t2, "MinimizerAligner::initSeed::candidatesel::sort");
        std::sort(diag.begin(), diag.end());
      }
      {
        MA_PHASE(t2, "MinimizerAligner::initSeed::candidatesel::sel");
        // With the full number of seeds, two must agree on exactly the same diagonal. A short
        // query that yields fewer seeds could miss that easily, so one hit is enough there.
        size_t need = used[d] == take ? 2 : 1;
        // New candidates are appended and the output lists are not cleared here, so what the
        // caller left in them stays. The earlier size is needed to report just the additions.
        size_t before = outs[d]->size();
        for (size_t i = 0; i < diag.size();) {
          size_t j = i + 1;
          while (j < diag.size() && diag[j] == diag[i]) ++j;
          if (j - i >= need) outs[d]->push_back(diag[i]);
          i = j;
        }
        got[d] = outs[d]->size() - before;
      }
    }
  }
  if (p.debug > 2) {
    fprintf(stderr, "Total %d canidates0:\n", int(cand_fwd.size()));
    printCandidates(*this, cand_fwd);
    fprintf(stderr, "\nTotal %d canidates rev1:\n", int(cand_rev.size()));
    printCandidates(*this, cand_rev);
    fprintf(stderr, "\n");
    fflush(stderr);
  }
  if (p.debug > 1)
    fprintf(stderr, "After init select from %d %d minimizer, got %d %d seeds\n", int(used[0]), int(used[1]),
            int(got[0]), int(got[1]));
}

// ---------------------------------------------------------------- high quality

void MA::getAlignCandidateByHoughHighQual(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& p,
                                          std::vector<unsigned long>& candidates, std::vector<unsigned long>& keys) {
  candidates.clear();
  keys.clear();
  // Frequent minimizers wait here with a pointer into the caller's query. The buffer outlives the
  // call but its pointers do not, so it must be cleared on entry before anything reads it.
  thread_local std::vector<std::pair<const MinimerIndexItem*, const Minimizer*>> lq;
  thread_local std::vector<uint64_t> rank;
  thread_local std::vector<Cluster> clusters;
  lq.clear();
  size_t hq = 0;
  size_t maxlowqual;
  {
    MA_PHASE(t, "getAlignCandidateByHough2::cid_loc_strands_buff");
    for (const Minimizer& q : query) {
      const MinimerIndexItem* it = idx.single_idx.find(q.x >> 8);
      if (!it) continue;
      // Minimizers with at most low_qual_minimizer_cnt locations vote at once. The others are put
      // aside, because one of them can bring more keys than many rare ones together.
      if (int32_t(it->locs.size()) <= p.low_qual_minimizer_cnt) {
        ++hq;
        for (uint64_t o : it->locs) {
          uint64_t key = diagonalKey(q.y, o, p);
          if (key != kNoKey) keys.push_back(key);
        }
      } else {
        lq.emplace_back(it, &q);
      }
    }
    // Allows this many frequent minimizers to stay unused. With 12 found, 9 of them frequent, and
    // min_cover_ratio 0.5, the limit is 6, so the 3 with the fewest locations vote below. If the
    // rare ones alone reach the ratio, no frequent one is used.
    maxlowqual = sat_cast<size_t>((1 - p.min_cover_ratio) * double(hq + lq.size()));
    if (p.debug) fprintf(stderr, " highqual %d lowqual %d maxlowqual %d ", int(hq), int(lq.size()), int(maxlowqual));
  }
  if (lq.size() > maxlowqual) {
    MA_PHASE(t, "getAlignCandidateByHough2::cid_loc_strands_buff::low_qual");
    // A stable sort keeps query order among equally long lists, so the same minimizers are chosen
    // on each run.
    std::stable_sort(lq.begin(), lq.end(), [](auto& a, auto& b) { return a.first->locs.size() < b.first->locs.size(); });
    for (size_t i = 0; i < lq.size() - maxlowqual; ++i)
      for (uint64_t o : lq[i].first->locs) {
        uint64_t key = diagonalKey(lq[i].second->y, o, p);
        if (key != kNoKey) keys.push_back(key);
      }
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough2::sort");
    std::sort(keys.begin(), keys.end());
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough2::cluster");
    clusterKeys(keys, p, clusters, "getAlignCandidateByHoughHighQual");
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough2::select");
    orderByVotes(clusters);
    selectByVotes(clusters, p, candidates);
  }
  if (p.debug && !clusters.empty()) {
    uint32_t mx = clusters[0].votes;
    fprintf(stderr, "chain %d cid_loc_strands_buff %d cluster %d maxcnt %d ", int(query.size()), int(keys.size()),
            int(clusters.size()), int(mx));
    fprintf(stderr, "max_num %d candidate_cnt %d\n", int(countEqual(clusters, mx)),
            int(countAtLeast(clusters, double(mx) * p.best_ratio, false)));
  }
}

void MA::getAlignCandidateByHoughCidAndHighQual(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                                const Param& p, const std::unordered_set<unsigned int>& cids,
                                                std::vector<unsigned long>& candidates,
                                                std::vector<unsigned long>& keys) {
  candidates.clear();
  keys.clear();
  // rank is the number of locations inside the admitted chains and matters just for the frequent
  // entries; the others carry 0 and are not sorted.
  struct Entry {
    Minimizer q;
    const MinimerIndexItem* item;
    uint64_t rank;
  };
  thread_local std::vector<Entry> hql, lql;
  thread_local std::vector<Cluster> clusters;
  hql.clear();
  lql.clear();
  {
    MA_PHASE(t, "getAlignCandidateByHough2::cid_loc_strands_buff");
    for (const Minimizer& q : query) {
      const MinimerIndexItem* it = idx.single_idx.find(q.x >> 8);
      if (!it) continue;
      if (int32_t(it->locs.size()) <= p.low_qual_minimizer_cnt) {
        hql.push_back(Entry{q, it, 0});
      } else {
        // Frequency is judged a second time, now within the admitted chains. A minimizer that is
        // common overall but has 2 locations in these chains ranks ahead of one that has 50 there.
        // With none there its rank is 0, so it sorts first and uses up a place without voting.
        uint64_t r = 0;
        for (const CidRange& cr : it->cid_ranges)
          if (cids.count(cr.cid)) r += cr.end - cr.begin;
        lql.push_back(Entry{q, it, r});
      }
    }
    size_t maxlowqual = sat_cast<size_t>((1 - p.min_cover_ratio) * double(hql.size() + lql.size()));
    if (p.debug) fprintf(stderr, " highqual %d lowqual %d maxlowqual %d ", int(hql.size()), int(lql.size()), int(maxlowqual));
    // Sorts and then cuts, so the entries with the highest rank are dropped and exactly maxlowqual
    // frequent minimizers stay out.
    if (lql.size() > maxlowqual) {
      std::stable_sort(lql.begin(), lql.end(), [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
      lql.resize(lql.size() - maxlowqual);
    }
    // Walks the chain ranges and skips those not admitted, so no key of another chain gets into
    // the buffer. An empty cids therefore gives no keys and no candidates.
    auto add = [&](const Entry& e) {
      for (const CidRange& cr : e.item->cid_ranges) {
        if (!cids.count(cr.cid)) continue;
        for (uint32_t o = cr.begin; o < cr.end; ++o) {
          uint64_t key = diagonalKey(e.q.y, e.item->locs[o], p);
          if (key != kNoKey) keys.push_back(key);
        }
      }
    };
    for (const Entry& e : hql) add(e);
    for (const Entry& e : lql) add(e);
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough2::sort");
    std::sort(keys.begin(), keys.end());
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough2::cluster");
    clusterKeys(keys, p, clusters, "getAlignCandidateByHoughCidAndHighQual");
  }
  {
    MA_PHASE(t, "getAlignCandidateByHough2::select");
    orderByVotes(clusters);
    if (!clusters.empty()) {
      // The threshold is cut down to an integer here, unlike in selectByVotes: 7 votes at a ratio
      // of 0.5 give T = 3, so a cluster with 3 votes passes.
      int64_t T = sat_cast<int64_t>(double(clusters[0].votes) * p.best_ratio);
      for (const Cluster& c : clusters) {
        if (int64_t(c.votes) < T) break;
        candidates.push_back(c.candidate());
        // Reaching the cap does not end the loop but raises T to the current votes, so further
        // clusters pass only if they tie. With a cap of 2, votes 9, 8, 8, 6 and a ratio of 0.5, T
        // goes from 4 to 8, the second 8 is still taken and 6 ends the loop.
        if (candidates.size() >= size_t(std::max(0, p.max_candidates))) T = c.votes;
      }
    }
  }
  if (p.debug && !clusters.empty()) {
    uint32_t mx = clusters[0].votes;
    fprintf(stderr, "chain %d cid_loc_strands_buff %d cluster %d maxcnt %d ", int(query.size()), int(keys.size()),
            int(clusters.size()), int(mx));
    fprintf(stderr, "max_num %d org_candidate_cnt %d final_candidate_cnt %d\n", int(countEqual(clusters, mx)),
            int(countAtLeast(clusters, double(mx) * p.best_ratio, false)), int(candidates.size()));
  }
}

// ---------------------------------------------------------------- multi

namespace {

struct MultiEntries {
  std::vector<std::pair<uint64_t, uint64_t>> e;  // key, support mask
};

// Adds the entries of one item for query y value qy with the given mask,
// keeping only admitted chains (all when cids is null).
inline void addItemEntries(std::vector<std::pair<uint64_t, uint64_t>>& out, const MA::MinimerIndexItem* it, uint64_t qy,
                           uint64_t mask, const std::unordered_set<unsigned int>* cids, const MA::Param& p) {
  // Without a chain filter the flat location list is walked directly. With one, the chain ranges
  // are used, so whole chains are skipped without touching their locations.
  if (!cids) {
    for (uint64_t o : it->locs) {
      uint64_t key = MA::diagonalKey(qy, o, p);
      if (key != kNoKey) out.emplace_back(key, mask);
    }
    return;
  }
  for (const MA::CidRange& cr : it->cid_ranges) {
    if (!cids->count(cr.cid)) continue;
    for (uint32_t o = cr.begin; o < cr.end; ++o) {
      uint64_t key = MA::diagonalKey(qy, it->locs[o], p);
      if (key != kNoKey) out.emplace_back(key, mask);
    }
  }
}

// Common last stage of the multi-minimizer searches. It sorts ent in place, ranks clusters by
// distinct supporting minimizers instead of raw votes, and appends to candidates, which callers
// must have cleared. func is passed on for the message of the check in clusterRun.
void clusterSelectMulti(const MA::MinimerIndex& idx, const std::vector<MA::Minimizer>& query, const MA::Param& p,
                        std::vector<std::pair<uint64_t, uint64_t>>& ent, std::vector<unsigned long>& candidates,
                        const char* func) {
  thread_local std::vector<Cluster> clusters;
  {
    MA_PHASE(t, "getAlignCandidateByHoughHighQualMulti::sort");
    // Pairs sort by key and then by mask. Hits with the same diagonal but different masks are
    // therefore neighbours yet separate runs, and clusterRun joins them by uniting their masks.
    std::sort(ent.begin(), ent.end());
  }
  {
    MA_PHASE(t, "getAlignCandidateByHoughHighQualMulti::cluster");
    clusters.clear();
    int last[2] = {-1, -1};
    for (size_t i = 0; i < ent.size();) {
      size_t j = i + 1;
      while (j < ent.size() && ent[j] == ent[i]) ++j;
      clusterRun(clusters, last, ent[i].first, uint32_t(j - i), ent[i].second, p, func);
      i = j;
    }
  }
  {
    MA_PHASE(t, "getAlignCandidateByHoughHighQualMulti::cnt_uniq");
    // Counting bits makes a minimizer that hits a diagonal area several times count once. This
    // must follow clustering, when the masks are complete, and precede orderByUniq, which sorts by
    // it.
    for (Cluster& c : clusters) c.uniq = uint32_t(__builtin_popcountll(c.mask));
  }
  uint32_t last_cnt = 0;
  {
    MA_PHASE(t, "getAlignCandidateByHoughHighQualMulti::select");
    orderByUniq(clusters);
    if (!clusters.empty()) {
      uint32_t mx = clusters[0].uniq;
      if (p.debug > 2) {
        fprintf(stderr, "Total %d clusters:\n", int(clusters.size()));
        for (const Cluster& c : clusters) {
          if (double(c.uniq) < double(mx) * p.best_ratio) {
            fprintf(stderr, " ... ");
            break;
          }
          fprintf(stderr, "%s%c%d:%d:%d,", idx.chainName(c.cid), c.strand ? '-' : '+', int(c.loc), int(c.votes),
                  int(c.uniq));
        }
        fprintf(stderr, "\n");
      }
      uint32_t prev = mx;
      const double bound = double(mx) * p.best_ratio;
      for (const Cluster& c : clusters) {
        // The limits are checked only where the support drops, so clusters of equal support are
        // taken or left as a group. With a cap of 2 and supports 10, 10, 10, 8, all three tens are
        // accepted and the loop ends at 8. The top group is accepted whatever the cap.
        if (c.uniq < prev) {
          if (double(c.uniq) < bound || candidates.size() >= size_t(std::max(0, p.max_candidates))) break;
        }
        candidates.push_back(c.candidate());
        prev = c.uniq;
        last_cnt = c.uniq;
      }
    }
  }
  if (!clusters.empty()) {
    if (p.debug) {
      fprintf(stderr, "chain %d cid_loc_strands_buff %d cluster %d maxcnt %d ", int(query.size()), int(ent.size()),
              int(clusters.size()), int(clusters[0].uniq));
      fprintf(stderr, "last_cnt %d candidate_num %d\n", int(last_cnt), int(candidates.size()));
    }
    if (p.debug >= 3) {
      fprintf(stderr, "Total %d canidates:\n", int(candidates.size()));
      printCandidates(idx, candidates);
      fprintf(stderr, "\n");
    }
  }
}

// Labels the query, turns the labels into key and mask entries and passes them to
// clusterSelectMulti. A null cids admits all chains, while an empty set admits none.
void searchMulti(const MA::MinimerIndex& idx, const std::vector<MA::Minimizer>& query, const MA::Param& p,
                 const std::unordered_set<unsigned int>* cids, std::vector<unsigned long>& candidates,
                 const char* func) {
  candidates.clear();
  thread_local MA::Labels sh, sl;
  thread_local MA::MultiLabels mh, ml;
  thread_local std::vector<std::pair<uint64_t, uint64_t>> ent;
  MA::lableIndex(idx, query, p, sh, sl, mh, ml);
  ent.clear();
  const size_t n = query.size();
  const size_t L = p.multi_minimizer_num;
  const uint64_t W = MA::multiMask(L);
  {
    MA_PHASE(t, "getAlignCandidateByHoughHighQualMulti::cid_loc_strands_buff::single_hq");
    for (size_t j = 0; j < n; ++j)
      if (sh[j]) addItemEntries(ent, sh[j], query[j].y, uint64_t(1) << (j % 64), cids, p);
  }
  // Picks the anchor of a multi label as the perfect search does: the first minimizer of the
  // window with the strand bit on, or the last with it off. Label starts must leave room for the
  // full window, since j + L - 1 is used as an index.
  auto qy = [&](size_t j, bool rev) { return rev ? (query[j].y | 1) : (query[j + L - 1].y & ~uint64_t(1)); };
  {
    MA_PHASE(t, "getAlignCandidateByHoughHighQualMulti::cid_loc_strands_buff::multi_hq");
    for (size_t j = 0; j < n; ++j)
      if (mh[j].second) addItemEntries(ent, mh[j].second, qy(j, mh[j].first), W << (j % 64), cids, p);
  }
  {
    MA_PHASE(t, "getAlignCandidateByHoughHighQualMulti::cid_loc_strands_buff::multi_lq");
    // Only one start in four is used for this group, for instance 0, 4 and 8 in a query of ten,
    // which limits how many of these location lists are walked. The pair search steps the same way
    // when it counts chains, so the two steps should be changed together.
    for (size_t j = 0; j < n; j += 4)
      if (ml[j].second) addItemEntries(ent, ml[j].second, qy(j, ml[j].first), W << (j % 64), cids, p);
  }
  clusterSelectMulti(idx, query, p, ent, candidates, func);
}

}  // namespace

void MA::getAlignCandidateByHoughHighQualMulti(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                               const Param& p, std::vector<unsigned long>& candidates) {
  searchMulti(idx, query, p, nullptr, candidates, "getAlignCandidateByHoughHighQualMulti");
}

void MA::getAlignCandidateByHoughCidAndHighQualMutli(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                                     const Param& p, const std::unordered_set<unsigned int>& cids,
                                                     std::vector<unsigned long>& candidates) {
  searchMulti(idx, query, p, &cids, candidates, "getAlignCandidateByHoughCidAndHighQualMutli");
}

void MA::getAlignCandidateByHoughCidAndHighQualMutliSel(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                                        const Param& p, const std::unordered_set<unsigned int>& cids,
                                                        const Labels& singles, const MultiLabels& multis,
                                                        const std::vector<int>& flags,
                                                        std::vector<unsigned long>& candidates) {
  // Works like searchMulti, but takes labels and flags the caller has already computed. singles,
  // multis and flags are indexed by query position and must come from this same query.
  candidates.clear();
  thread_local std::vector<std::pair<uint64_t, uint64_t>> ent;
  ent.clear();
  const size_t n = query.size();
  const size_t L = p.multi_minimizer_num;
  const uint64_t W = multiMask(L);
  {
    MA_PHASE(t, "getAlignCandidateByHoughHighQualMulti::cid_loc_strands_buff::single");
    // The mask 5 joins bits 1 and 4, the two flag values for single labels. The pair search treats
    // them differently when tallying chains, but for diagonals both vote alike.
    for (size_t j = 0; j < n; ++j)
      if (singles[j] && (flags[j] & 5)) addItemEntries(ent, singles[j], query[j].y, uint64_t(1) << (j % 64), &cids, p);
  }
  {
    MA_PHASE(t, "getAlignCandidateByHoughHighQualMulti::cid_loc_strands_buff::multi");
    for (size_t j = 0; j < n; ++j) {
      // The mask 10 joins bits 2 and 8, the matching flag values for multi labels. A position may
      // have single and multi flags set together and then contributes through both loops.
      if (!multis[j].second || !(flags[j] & 10)) continue;
      uint64_t qy = multis[j].first ? (query[j].y | 1) : (query[j + L - 1].y & ~uint64_t(1));
      addItemEntries(ent, multis[j].second, qy, W << (j % 64), &cids, p);
    }
  }
  clusterSelectMulti(idx, query, p, ent, candidates, "getAlignCandidateByHoughCidAndHighQualMutliSel");
}

// ---------------------------------------------------------------- pairs

void MA::getPairAlignCandidateByHoughCidAndHighQual(const MinimerIndex& idx, const Param& p,
                                                    const std::vector<Minimizer>& q0, const std::vector<Minimizer>& q1,
                                                    std::vector<unsigned long>& cand0,
                                                    std::vector<unsigned long>& cand1) {
  ASM_CHECK_IN(idx.model_ready, "getPairAlignCandidateByHoughCidAndHighQual");
  cand0.clear();
  cand1.clear();
  // Both queries will be searched in this one set of chains. It starts as the intersection of the
  // two separate selections.
  std::unordered_set<unsigned int> admitted;
  {
    MA_PHASE(t, "getPairAlignCandidateByHough::cid");
    std::unordered_set<unsigned int> s0, s1;
    getCidCandidateByHough(idx, p, q0, s0);
    getCidCandidateByHough(idx, p, q1, s1);
    for (unsigned c : s0)
      if (s1.count(c)) admitted.insert(c);
    if (p.debug) fprintf(stderr, " cid_sel0 %d cid_sel1 %d ", int(s0.size()), int(s1.size()));
    // If the selections share no chain, the minimizers of both queries are pooled and counted as
    // one long query. The cover ratio and the best count then apply to the pool, so a chain
    // favoured by one query alone can be admitted.
    if (admitted.empty()) {
      std::vector<Minimizer> both(q0);
      both.insert(both.end(), q1.begin(), q1.end());
      getCidCandidateByHough(idx, p, both, admitted);
      if (p.debug) fprintf(stderr, " reselect cid_sel %d\n", int(admitted.size()));
    } else if (p.debug) {
      fprintf(stderr, " cid_sel %d\n", int(admitted.size()));
    }
  }
  // One scratch buffer serves both searches, as each clears it on entry. The final lists are not
  // matched against each other, so one may contain a chain the other lacks.
  thread_local std::vector<unsigned long> keys;
  getAlignCandidateByHoughCidAndHighQual(idx, q0, p, admitted, cand0, keys);
  getAlignCandidateByHoughCidAndHighQual(idx, q1, p, admitted, cand1, keys);
  if (p.debug) fprintf(stderr, "\n");
}

void MA::getPairAlignCandidateByHoughCidAndHighQualMulti(const MinimerIndex& idx, const Param& p,
                                                         const std::vector<Minimizer>& q0,
                                                         const std::vector<Minimizer>& q1,
                                                         std::vector<unsigned long>& cand0,
                                                         std::vector<unsigned long>& cand1) {
  ASM_CHECK_IN(idx.model_ready, "getPairAlignCandidateByHoughCidAndHighQualMulti");
  cand0.clear();
  cand1.clear();
  Labels sh[2], sl[2];
  MultiLabels mh[2], ml[2];
  const std::vector<Minimizer>* q[2] = {&q0, &q1};
  for (int s = 0; s < 2; ++s) lableIndex(idx, *q[s], p, sh[s], sl[s], mh[s], ml[s]);
  const uint64_t L = p.multi_minimizer_num;
  const uint64_t W = multiMask(L);
  std::unordered_map<unsigned int, CidCount> tally;
  // Adds one label to the tally of each chain it occurs in. A multi label counts as L and brings a
  // window of bits, a single counts as 1 and brings one bit. s selects which of the two queries is
  // credited.
  auto add = [&](int s, const MinimerIndexItem* it, uint64_t cnt, uint64_t mask) {
    for (const CidRange& r : it->cid_ranges) {
      CidCount& c = tally[r.cid];
      (s ? c.cnt1 : c.cnt0) += cnt;
      (s ? c.mask1 : c.mask0) |= mask;
    }
  };
  {
    MA_PHASE(t, "getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::single_hq");
    for (int s = 0; s < 2; ++s)
      for (size_t i = 0; i < sh[s].size(); ++i)
        if (sh[s][i]) add(s, sh[s][i], 1, uint64_t(1) << (i % 64));
  }
  {
    MA_PHASE(t, "getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::multi_hq");
    for (int s = 0; s < 2; ++s)
      for (size_t i = 0; i < mh[s].size(); ++i)
        if (mh[s][i].second) add(s, mh[s][i].second, L, W << (i % 64));
  }
  {
    MA_PHASE(t, "getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::multi_lq");
    // Uses the same step of four as searchMulti, so chains are chosen from the labels that later
    // vote for diagonals.
    for (int s = 0; s < 2; ++s)
      for (size_t i = 0; i < ml[s].size(); i += 4)
        if (ml[s][i].second) add(s, ml[s][i].second, L, W << (i % 64));
  }
  std::unordered_set<unsigned int> admitted;
  // Zero covers switch off the half-cover test in selectPairCids, so all tallied chains go on to
  // the ranking by mask.
  selectPairCids(p, 0, 0, tally, admitted);
  getAlignCandidateByHoughCidAndHighQualMutli(idx, q0, p, admitted, cand0);
  getAlignCandidateByHoughCidAndHighQualMutli(idx, q1, p, admitted, cand1);
  if (p.debug) fprintf(stderr, "\n");
}

void MA::getPairAlignCandidateByHoughCidAndHighQualMultiSel(const MinimerIndex& idx, const Param& p,
                                                            const std::vector<Minimizer>& q0,
                                                            const std::vector<Minimizer>& q1,
                                                            std::vector<unsigned long>& cand0,
                                                            std::vector<unsigned long>& cand1) {
  ASM_CHECK_IN(idx.model_ready, "getPairAlignCandidateByHoughCidAndHighQualMultiSel");
  cand0.clear();
  cand1.clear();
  // Labels and flags stay in per-thread buffers because they are used twice: first to choose
  // chains, then again in the diagonal search. Index 0 belongs to q0 and index 1 to q1.
  thread_local Labels sl[2];
  thread_local MultiLabels ml[2];
  thread_local std::vector<int> flags[2];
  const std::vector<Minimizer>* q[2] = {&q0, &q1};
  const uint64_t L = p.multi_minimizer_num;
  const uint64_t W = multiMask(L);
  std::unordered_map<unsigned int, CidCount> tally;
  std::unordered_set<unsigned int> admitted;
  {
    MA_PHASE(t, "getPairAlignCandidateByHoughCidAndHighQualMulti::cid");
    int cover[2];
    {
      MA_PHASE(t1, "getPairAlignCandidateByHoughCidAndHighQualMulti::cid::label_select_index");
      for (int s = 0; s < 2; ++s) {
        idx.lableIndex(*q[s], p, sl[s], ml[s]);
        // Labels must exist before this call, which sets the flags from them. The returned cover
        // feeds the threshold in selectPairCids.
        cover[s] = selectSeedLabels(p, sl[s], ml[s], flags[s]);
      }
    }
    auto add = [&](int s, const MinimerIndexItem* it, uint64_t cnt, uint64_t mask, bool only_known) {
      for (const CidRange& r : it->cid_ranges) {
        CidCount* c;
        // With only_known set, a label strengthens chains already in the tally and opens no new
        // ones. Otherwise the lookup creates a zeroed entry on first use.
        if (only_known) {
          auto f = tally.find(r.cid);
          if (f == tally.end()) continue;
          c = &f->second;
        } else {
          c = &tally[r.cid];
        }
        (s ? c->cnt1 : c->cnt0) += cnt;
        (s ? c->mask1 : c->mask0) |= mask;
      }
    };
    auto singles = [&](int bit, bool only_known) {
      for (int s = 0; s < 2; ++s)
        for (size_t i = 0; i < sl[s].size(); ++i)
          if (sl[s][i] && (flags[s][i] & bit)) add(s, sl[s][i], 1, uint64_t(1) << (i % 64), only_known);
    };
    auto multis = [&](int bit, bool only_known) {
      for (int s = 0; s < 2; ++s)
        for (size_t i = 0; i < ml[s].size(); ++i)
          if (ml[s][i].second && (flags[s][i] & bit)) add(s, ml[s][i].second, L, W << (i % 64), only_known);
    };
    {
      MA_PHASE(t1, "getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::single");
      // The order of the four passes matters. Bits 1 and 2 open chains, bits 4 and 8 only add to
      // open ones. If the pass for bit 4 ran before that for bit 2, chains opened by a multi label
      // alone would lose their support from those singles.
      singles(1, false);
    }
    {
      MA_PHASE(t1, "getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::multi");
      multis(2, false);
    }
    {
      MA_PHASE(t1, "getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::single_low");
      singles(4, true);
    }
    {
      MA_PHASE(t1, "getPairAlignCandidateByHoughCidAndHighQualMulti::cid_buff::multi_low");
      multis(8, true);
    }
    {
      MA_PHASE(t1, "getPairAlignCandidateByHoughCidAndHighQualMulti::cid::select");
      // Selection waits for all four passes, since it compares the total count of a chain with the
      // cover of both queries.
      selectPairCids(p, cover[0], cover[1], tally, admitted);
    }
  }
  {
    MA_PHASE(t, "getAlignCandidateByHoughCidAndHighQualMutliSel");
    getAlignCandidateByHoughCidAndHighQualMutliSel(idx, q0, p, admitted, sl[0], ml[0], flags[0], cand0);
    getAlignCandidateByHoughCidAndHighQualMutliSel(idx, q1, p, admitted, sl[1], ml[1], flags[1], cand1);
  }
  if (p.debug) fprintf(stderr, "\n");
}

// Picks a pair search by mode; values other than 1, 2 and 4 take the default branch. Both output
// lists are replaced in each case.
void MA::getPairAlignCandidate(const MinimerIndex& idx, const Param& p, const std::vector<Minimizer>& q0,
                               const std::vector<Minimizer>& q1, std::vector<unsigned long>& cand0,
                               std::vector<unsigned long>& cand1, int mode) {
  cand0.clear();
  cand1.clear();
  switch (mode) {
    // The two queries are searched independently with the basic vote and nothing links their
    // chains.
    case 1:
      getAlignCandidateByHough(idx, q0, p, cand0);
      getAlignCandidateByHough(idx, q1, p, cand1);
      break;
    // The queries share a set of admitted chains, but no filter follows, so a candidate may remain
    // whose chain is absent from the other list.
    case 2:
      getPairAlignCandidateByHoughCidAndHighQual(idx, p, q0, q1, cand0, cand1);
      break;
    // Chains are admitted jointly here as well, yet a query may still find no diagonal in some
    // admitted chain. The filter then removes the one-sided candidates.
    case 4:
      getPairAlignCandidateByHoughCidAndHighQualMultiSel(idx, p, q0, q1, cand0, cand1);
      keepCommonCids(p, cand0, cand1);
      break;
    // These searches run over all chains without knowing of each other, so keepCommonCids is the
    // only step that ties the pair together. If the two best lists have no chain in common, both
    // results are empty.
    default:
      getAlignCandidateByHoughHighQualMulti(idx, q0, p, cand0);
      getAlignCandidateByHoughHighQualMulti(idx, q1, p, cand1);
      keepCommonCids(p, cand0, cand1);
      break;
  }
  if (p.debug > 1) fprintf(stderr, "Final candidates %d %d:\n", int(cand0.size()), int(cand1.size()));
  if (p.debug > 2) {
    printCandidates(idx, cand0);
    fprintf(stderr, "\n");
    printCandidates(idx, cand1);
    fprintf(stderr, "\n");
  }
}
