// The read cache keeps alignment-start order when a read filter moves reads
// forward (as clipping a primer off a read's start does): fetch hands the
// reads out sorted, and a walk that takes the reads starting in each step
// sees every read exactly once, with any step size.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <list>
#include <set>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"
#include "readdata/read.h"
#include "support/test_util.h"

namespace {

// Moves reads whose name starts with 'm' forward by the number after it:
// a replacement with that many bases soft-clipped off the front.
class MoveFilter : public ReadFilter {
 public:
  MoveFilter() : ReadFilter("Move") {}
  Read* apply(Read* read) override {
    auto* r = dynamic_cast<BAMRead*>(read);
    if (!r || r->name[0] != 'm') return read;
    int shift = atoi(r->name + 1);
    bam1_t* b = bam1_init();
    r->toBam(b);
    uint32_t ops[2] = {bam_cigar_gen(shift, BAM_CSOFT_CLIP), bam_cigar_gen(r->len - shift, BAM_CMATCH)};
    std::string bases(reinterpret_cast<const char*>(r->getBases()), r->len);
    bam1_setup(b, r->name, static_cast<int>(strlen(r->name)), r->flag, r->tid, r->pos + shift, r->end, r->mapq, 2,
               ops, r->mtid, r->mpos, r->isize, r->len, bases.c_str(), r->getQuals(), 0, nullptr);
    b->cached_end = r->end;
    auto* out = new BAMRead(b, r->rg, 0);
    bam1_free(b);
    return out;
  }
  ReadTransform* clone(FAHandle*) const override { return new MoveFilter(); }
};

}  // namespace

TEST(ReadCacheOrder, MovedReadsKeepStartOrder) {
  testutil::TempDir dir;
  // 600 reads of 50 bases over 3000 bases; one in four moves by 1 to 40.
  std::mt19937 rng(31);
  std::set<std::pair<int, std::string>> starts;  // 0-based final start, name
  std::vector<std::pair<int, std::string>> lines;
  for (int i = 0; i < 600; ++i) {
    int pos = static_cast<int>(rng() % 2950);
    int shift = rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 40) : 0;
    std::string name = (shift ? "m" + std::to_string(shift) + "_" : "r_") + std::to_string(i);
    std::string seq(50, 'A');
    for (char& c : seq) c = "ACGT"[rng() % 4];
    lines.emplace_back(pos, name + "\t0\tc1\t" + std::to_string(pos + 1) + "\t60\t50M\t*\t0\t0\t" + seq + "\t*\tRG:Z:g");
    starts.emplace(pos + shift, name);
  }
  std::sort(lines.begin(), lines.end());
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@RG\tID:g\tSM:s\n";
  for (auto& [pos, line] : lines) sam += line + "\n";
  testutil::write_file(dir.file("in.sam"), sam);
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools view -b -o in.bam in.sam && samtools index in.bam"), 0);

  for (Locus step : {7u, 64u, 1000u}) {
    std::unique_ptr<BAMHandle> h(openReadFile(dir.file("in.bam").c_str(), nullptr, true));
    ASSERT_TRUE(h);
    ReadCache rc(std::vector<BAMHandle*>{h.get()});
    std::vector<ReadFilter*> filters{new MoveFilter()};
    rc.setReadFilters(filters);
    ASSERT_TRUE(rc.setContig("c1"));
    std::set<std::pair<int, std::string>> seen;
    for (Locus s = 0; s < 3000; s += step) {
      Locus e = std::min<Locus>(3000, s + step);
      rc.advance(s, e);
      std::list<Read*> out;
      rc.fetch(s, e, 0, out);
      Locus last = 0;
      for (const Read* r : out) {
        EXPECT_GE(r->pos, last) << "step " << step << " at " << s << ": " << r->name;
        last = r->pos;
        if (r->pos >= s) seen.emplace(static_cast<int>(r->pos), r->name);
      }
    }
    EXPECT_EQ(seen, starts) << "step " << step;
  }
}

// fetch skips the reads that cannot reach its range; the plain walk from the
// front is the reference. Long spans (deletions, skips), reads of no
// reference length, equal starts, reads a filter moves forward and two
// merged inputs; the window start lags far behind ranges fetched ahead of
// it, and sometimes moves back. Both caches must hand out the same reads in
// the same order and keep the same reads.
TEST(ReadCacheOrder, SkipMatchesFrontWalk) {
  testutil::TempDir dir;
  std::mt19937 rng(75);
  const int kLen = 20000;
  std::vector<std::pair<int, std::string>> lines[2];
  for (int i = 0; i < 4000; ++i) {
    int pos = static_cast<int>(rng() % (kLen - 3000));
    if (i % 7 == 1) pos = lines[(i - 1) % 2].back().first;  // an equal start now and then
    std::string cigar = "100M", name = "r_" + std::to_string(i);
    unsigned kind = rng() % 20;
    if (kind == 0) cigar = "50M" + std::to_string(500 + rng() % 2500) + "D50M";
    if (kind == 1) cigar = "40M" + std::to_string(100 + rng() % 900) + "N60M";
    if (kind == 2) cigar = "100S";
    if (kind == 3) name = "m" + std::to_string(1 + rng() % 60) + "_" + std::to_string(i);
    int flag = std::array<int, 3>{0, 16, 1024}[rng() % 3];
    std::string seq(100, 'A');
    for (char& c : seq) c = "ACGT"[rng() % 4];
    lines[i % 2].emplace_back(pos, name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos + 1) + "\t60\t" +
                                       cigar + "\t*\t0\t0\t" + seq + "\t*\tRG:Z:g" + std::to_string(i % 2));
  }
  for (int k = 0; k < 2; ++k) {
    std::sort(lines[k].begin(), lines[k].end());
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(kLen) + "\n@RG\tID:g" +
                      std::to_string(k) + "\tSM:s\n";
    for (auto& [pos, line] : lines[k]) sam += line + "\n";
    std::string name = "in" + std::to_string(k);
    testutil::write_file(dir.file(name + ".sam"), sam);
    ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools view -b -o " + name + ".bam " + name +
                            ".sam && samtools index " + name + ".bam"),
              0);
  }
  // Each cache reads through handles of its own.
  std::vector<std::unique_ptr<BAMHandle>> handles;
  std::vector<BAMHandle*> raw[2];
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 2; ++k) {
      handles.emplace_back(openReadFile(dir.file("in" + std::to_string(k) + ".bam").c_str(), nullptr, true));
      ASSERT_TRUE(handles.back());
      raw[c].push_back(handles.back().get());
    }

  auto listed = [](const std::list<Read*>& reads) {
    std::vector<std::string> v;
    for (const Read* r : reads) v.push_back(std::to_string(r->pos) + ":" + r->name);
    return v;
  };
  for (int round = 0; round < 4; ++round) {
    ReadCache skip(raw[0]), walk(raw[1]);
    walk.setFrontWalk(true);
    for (ReadCache* rc : {&skip, &walk}) {
      std::vector<ReadFilter*> filters{new MoveFilter()};
      rc->setReadFilters(filters);
      ASSERT_TRUE(rc->setContig("c1"));
    }
    Locus ws = 0;
    int skipped = 0;
    for (int op = 0; op < 400; ++op) {
      if (rng() % 25 == 0)
        ws = rng() % kLen;  // back: the caches clear
      else
        ws = std::min<Locus>(kLen - 1, ws + rng() % (round < 2 ? 200 : 1500));
      Locus we = std::min<Locus>(kLen, ws + 1 + rng() % 8000);
      skip.advance(ws, we);
      walk.advance(ws, we);
      for (int f = 0; f < 6; ++f) {
        Locus s = ws + rng() % (skip.windowEnd() - ws + 200);
        if (rng() % 4 == 0) s = s > 4000 ? s - rng() % 4000 : 0;
        Locus e = s + rng() % 3000;
        if (rng() % 10 == 0) e = s > 0 ? s - rng() % std::min<Locus>(s, 5) : 0;
        uint32_t mask = std::array<uint32_t, 3>{0, BAM_FREVERSE, BAM_FDUP}[rng() % 3];
        std::list<Read*> a, b;
        int na = skip.fetch(s, e, mask, a), nb = walk.fetch(s, e, mask, b);
        ASSERT_EQ(na, nb) << "round " << round << " op " << op << " [" << s << ", " << e << ")";
        ASSERT_EQ(listed(a), listed(b)) << "round " << round << " op " << op << " [" << s << ", " << e << ")";
        ASSERT_EQ(skip.size(), walk.size()) << "round " << round << " op " << op;
        skipped += s > ws + 3000;
      }
      std::list<Read*> a, b;
      skip.fetchAll(0, a);
      walk.fetchAll(0, b);
      ASSERT_EQ(listed(a), listed(b)) << "round " << round << " op " << op;
    }
    EXPECT_GT(skipped, 100) << "ranges far ahead of the window start";
  }
}
