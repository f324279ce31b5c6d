// The BAQ pair-HMM judged by htslib's probaln_glocal (the oracle of this
// test program only): on seeded reference windows and reads with
// substitutions and indels, the best states and BAQ qualities agree.
// Problems whose band is at least as wide as the query (queries of a few
// bases) are left out: there the oracle's banding degenerates (it calls the
// last bases insertions of quality 16 even for a query equal to the window),
// while ours keeps to the recurrences.
#include <gtest/gtest.h>
#include <htslib/hts.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "algo/qcal/Baq.h"

namespace {

struct Problem {
  std::vector<uint8_t> ref, query, qual;
};

// The band width both sides use.
int bandOf(int refLen, int queryLen) {
  int bw = std::min(std::max(refLen, queryLen), 7);
  return std::max(bw, std::abs(refLen - queryLen));
}

Problem makeProblem(std::mt19937& rng, int minQual) {
  Problem p;
  const int qlen = 2 + static_cast<int>(rng() % 150);
  const int pad = static_cast<int>(rng() % 8);
  std::vector<uint8_t> src(static_cast<size_t>(qlen + 2 * pad + 20));
  for (uint8_t& b : src) b = static_cast<uint8_t>(rng() % 4);
  if (rng() % 10 == 0) src[rng() % src.size()] = 4;  // an N in the reference
  // The query: a stretch of the reference with substitutions and indels.
  size_t at = static_cast<size_t>(pad);
  while (static_cast<int>(p.query.size()) < qlen && at < src.size()) {
    unsigned r = rng() % 100;
    if (r < 3) {
      at += 1 + rng() % 3;  // deletion
    } else if (r < 6) {
      p.query.push_back(static_cast<uint8_t>(rng() % 4));  // insertion
    } else {
      uint8_t b = src[at++];
      if (r < 12) b = static_cast<uint8_t>((b + 1 + rng() % 3) % 4);
      p.query.push_back(b);
    }
  }
  size_t end = std::min(src.size(), at + static_cast<size_t>(pad));
  p.ref.assign(src.begin(), src.begin() + static_cast<ptrdiff_t>(end));
  for (size_t i = 0; i < p.query.size(); ++i) p.qual.push_back(static_cast<uint8_t>(minQual + rng() % (94 - minQual)));
  return p;
}

}  // namespace

TEST(Baq, AgreesWithHtslib) {
  std::mt19937 rng(20240611);
  BaqAligner ours;
  probaln_par_t par = {1e-4f, 0.1f, 7};
  int compared = 0, states = 0;
  for (int t = 0; t < 400; ++t) {
    Problem p = makeProblem(rng, 4);
    const int lq = static_cast<int>(p.query.size()), lr = static_cast<int>(p.ref.size());
    if (lq < 2 || bandOf(lr, lq) >= lq) continue;
    std::vector<int> s1(lq), s2(lq);
    std::vector<uint8_t> q1(lq), q2(lq);
    ASSERT_TRUE(ours.align(p.ref.data(), lr, p.query.data(), lq, p.qual.data(), s1.data(), q1.data()));
    probaln_glocal(p.ref.data(), lr, p.query.data(), lq, p.qual.data(), &par, s2.data(), q2.data());
    for (int i = 0; i < lq; ++i) {
      // The result floor of 4 is ours alone. A certain base (posterior 1)
      // gives an infinite value: saturated to 99 here, while the oracle's
      // conversion on x86 wraps it to 0.
      const uint8_t want = q2[i] == 0 && q1[i] == 99 ? 99 : std::max<uint8_t>(q2[i], 4);
      EXPECT_EQ(q1[i], want) << "problem " << t << " base " << i;
      EXPECT_EQ(s1[i], s2[i]) << "problem " << t << " base " << i;
      states += s1[i] == s2[i];
      ++compared;
    }
  }
  EXPECT_GT(compared, 10000);
  EXPECT_EQ(states, compared);
}

TEST(Baq, QualityFloors) {
  std::mt19937 rng(7);
  BaqAligner ours;
  probaln_par_t par = {1e-4f, 0.1f, 7};
  bool sawLow = false;
  for (int t = 0; t < 60; ++t) {
    Problem p = makeProblem(rng, 0);
    const int lq = static_cast<int>(p.query.size()), lr = static_cast<int>(p.ref.size());
    if (lq < 2 || bandOf(lr, lq) >= lq) continue;
    // Emission qualities below 4 count as 4; those above 93 as 93.
    std::vector<uint8_t> floored(p.qual), raised(p.qual);
    for (size_t i = 0; i < floored.size(); ++i) {
      floored[i] = std::max<uint8_t>(p.qual[i], 4);
      if (p.qual[i] > 80) raised[i] = 255;
    }
    std::vector<int> s1(lq), s2(lq), s3(lq);
    std::vector<uint8_t> q1(lq), q2(lq), q3(lq);
    ours.align(p.ref.data(), lr, p.query.data(), lq, p.qual.data(), s1.data(), q1.data());
    probaln_glocal(p.ref.data(), lr, p.query.data(), lq, floored.data(), &par, s2.data(), q2.data());
    EXPECT_EQ(s1, s2) << t;
    for (int i = 0; i < lq; ++i) {
      EXPECT_GE(q1[i], 4);
      EXPECT_EQ(q1[i], std::max<uint8_t>(q2[i], 4));
      sawLow = sawLow || q2[i] < 4;
    }
    std::vector<uint8_t> clamp(p.qual);
    for (size_t i = 0; i < clamp.size(); ++i)
      if (raised[i] == 255) clamp[i] = 93;
    std::vector<int> s4(lq);
    std::vector<uint8_t> q4(lq);
    ours.align(p.ref.data(), lr, p.query.data(), lq, raised.data(), s3.data(), q3.data());
    ours.align(p.ref.data(), lr, p.query.data(), lq, clamp.data(), s4.data(), q4.data());
    EXPECT_EQ(s3, s4);
    EXPECT_EQ(q3, q4);
  }
  EXPECT_TRUE(sawLow) << "no BAQ quality below 4 was produced; the result floor went untested";
  int st[2];
  uint8_t q[2];
  EXPECT_FALSE(ours.align(nullptr, 0, nullptr, 2, nullptr, st, q));
}

TEST(Baq, ShortQueryEqualToItsWindow) {
  // Every base matches its own reference base: all match states on the
  // diagonal and high BAQ qualities, however short the query.
  BaqAligner ours;
  const uint8_t ref[] = {0, 1, 2, 3, 0, 1, 2};
  for (int n = 2; n <= 7; ++n) {
    std::vector<uint8_t> qual(static_cast<size_t>(n), 40);
    std::vector<int> st(static_cast<size_t>(n));
    std::vector<uint8_t> q(static_cast<size_t>(n));
    ASSERT_TRUE(ours.align(ref, n, ref, n, qual.data(), st.data(), q.data()));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(st[i], i << 2) << n << " " << i;
      EXPECT_GE(q[i], 40) << n << " " << i;
    }
  }
}
