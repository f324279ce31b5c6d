// The tumor/normal phaser (see the header).
#include "algo/onco/TNnovo/TNPhaser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "algo/annotator/phaser/Phaser.h"

namespace tnnovo {

// Picks the haplotypes that the reads support and sorts the region's calls into phase groups over
// them. selectHaplotypes credits a scored read to its best haplotypes, ties included, and covers
// the reads greedily. The flags it sets let add turn a call into a split of the selected
// haplotypes, stored with a signed record number. phase then groups equal splits, joins nested
// ones and writes PID and PGT through those numbers, so the record list must keep its order from
// the first add until phase is done.
void selectHaplotypes(size_t reads, size_t haplotypes, const double* M, std::vector<int>& selected, int minSupport) {
  std::vector<std::vector<int>> readHaps(reads), hapReads(haplotypes);
  std::vector<int> support(haplotypes, 0), unique(haplotypes, 0);
  for (size_t r = 0; r < reads; ++r) {
    const double* row = M + r * haplotypes;
    if (haplotypes == 0 || std::isnan(row[0])) continue;
    size_t best = 0;
    for (size_t h = 1; h < haplotypes; ++h)
      if (row[h] > row[best]) best = h;
    for (size_t h = 0; h < haplotypes; ++h)
      if (row[h] > row[best] - 1e-6) {
        readHaps[r].push_back(int(h));
        hapReads[h].push_back(int(r));
        ++support[h];
      }
    if (readHaps[r].size() == 1) ++unique[size_t(readHaps[r][0])];
  }
  std::vector<char> explained(reads, 0);
  // A read is explained once, and the unselected haplotypes it backed then lose that support, so
  // later picks count only reads still open.
  auto take = [&](size_t h) {
    selected[h] = 1;
    for (int r : hapReads[h]) {
      if (explained[size_t(r)]) continue;
      explained[size_t(r)] = 1;
      for (int o : readHaps[size_t(r)])
        if (!selected[size_t(o)]) --support[size_t(o)];
    }
  };
  for (size_t h = 0; h < haplotypes; ++h)
    if (unique[h] >= minSupport) take(h);
  for (;;) {
    size_t best = haplotypes;
    for (size_t h = 0; h < haplotypes; ++h)
      if (!selected[h] && (best == haplotypes || support[h] > support[best])) best = h;
    if (best == haplotypes || support[best] < minSupport) break;
    take(best);
  }
}

void BuggyTNPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
                        bool germlineCall) {
  int passing = 0, first = -1;
  for (size_t i = 0; i < alts.size(); ++i)
    if (alts[i].length > 0) {
      if (first < 0) first = int(i);
      ++passing;
    }
  if (first < 0 || (germlineCall && passing != 1)) return;
  size_t anchor = numHaps;
  for (size_t h = 0; h < numHaps; ++h)
    if (int(h) != excludedAnchor && (*selected)[h]) {
      anchor = h;
      break;
    }
  scratch.assign(numHaps, false);
  for (int h : alleleHaps[size_t(first) + 1])
    if (h >= 0 && size_t(h) < numHaps) scratch[size_t(h)] = true;
  const bool anchorCarries = anchor < numHaps && scratch[anchor];
  std::vector<bool> key(numHaps, false);
  // With haplotypes 0, 1 and 3 selected and 1 the anchor, an ALT on 1 and 3 and an ALT on 0 alone
  // both give the key {0}; the sign of the order tells them apart.
  for (size_t h = 0; h < numHaps; ++h) key[h] = (*selected)[h] && scratch[h] != anchorCarries;
  keys.push_back(std::move(key));
  // The call's record must already be appended: that makes this its 1-based number, and a number
  // of at least 1 can carry a sign.
  const int position = int(records->size());
  orders.push_back(anchorCarries ? position : -position);
  germline.push_back(germlineCall);
}

void BuggyTNPhaser::phase(const std::string& sample) {
  using Key = std::vector<bool>;
  using Groups = std::map<Key, std::vector<int>>;
  Groups germ, other;
  for (size_t c = 0; c < keys.size(); ++c) {
    // A call that does not split the selected haplotypes has no phase to share.
    if (std::find(keys[c].begin(), keys[c].end(), true) == keys[c].end()) continue;
    (germline[c] ? germ : other)[keys[c]].push_back(orders[c]);
  }
  Groups result = germ;
  struct Candidate {
    const Key* other;
    const Key* germline;
    int distance;
  };
  std::vector<Candidate> candidates;
  auto subset = [](const Key& a, const Key& b) {
    for (size_t h = 0; h < a.size(); ++h)
      if (a[h] && !b[h]) return false;
    return true;
  };
  for (const auto& o : other)
    for (const auto& g : germ) {
      if (!subset(o.first, g.first) && !subset(g.first, o.first)) continue;
      int d = 0;
      for (size_t h = 0; h < o.first.size(); ++h) d += o.first[h] != g.first[h];
      candidates.push_back({&o.first, &g.first, d});
    }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  std::set<Key> used, received;
  for (const Candidate& c : candidates) {
    // Candidates come by rising distance, so a germline group takes in its closest partner and no
    // second one.
    if (received.count(*c.germline)) continue;
    std::vector<int>& list = result[*c.germline];
    const std::vector<int>& add = other[*c.other];
    list.insert(list.end(), add.begin(), add.end());
    received.insert(*c.germline);
    used.insert(*c.germline);
    used.insert(*c.other);
  }
  // A key that is also in germ had distance 0 and was joined first, so the keys added here are new
  // to result.
  for (const auto& o : other)
    if (!used.count(o.first)) result.emplace(o.first, o.second);
  for (const auto& g : result) {
    const std::vector<int>& list = g.second;
    if (list.size() < 2) continue;
    // Joined calls were put after the germline ones, so list[0], which names the group and fixes
    // what 0|1 means, is still the germline group's first call.
    const VariantContext& head = (*records)[size_t(std::abs(list[0])) - 1];
    const std::string id = Phaser::groupId(head, 0, 1);
    const bool firstPositive = list[0] > 0;
    for (int o : list) {
      VariantContext& rec = (*records)[size_t(std::abs(o)) - 1];
      // One value per field: a later group replaces an earlier one.
      rec.eraseFormat(sample, "PID");
      rec.eraseFormat(sample, "PGT");
      rec.setFormat(sample, "PID", "%s", id.c_str());
      rec.setFormat(sample, "PGT", "%s", (o > 0) == firstPositive ? "0|1" : "1|0");
    }
    const VariantContext& last = (*records)[size_t(std::abs(list.back())) - 1];
    phaseSpan += int(last.pos) - int(head.pos);
  }
}

}  // namespace tnnovo
