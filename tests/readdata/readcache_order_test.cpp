// The read cache keeps alignment-start order when a read filter moves reads
// forward (as clipping a primer off a read's start does): fetch hands the
// reads out sorted, and a walk that takes the reads starting in each step
// sees every read exactly once, with any step size.

#include <gtest/gtest.h>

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
