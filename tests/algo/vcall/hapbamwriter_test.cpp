// The haplotype BAM writer: record order, flushing, merging engine parts
// with the repeated-region rule, and the read kinds it carries. samtools
// judges the merged file.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/HapBamWriter.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bamimpl.h"
#include "readdata/headertext.h"
#include "readdata/samhandle.h"
#include "support/sam_text_header.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// A header with two contigs built from SAM header text.
struct Header : testutil::SamTextHeader {
  Header()
      : SamTextHeader("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n"
                      "@RG\tID:rg1\tSM:s1\n") {}
};

// A calloc'd record: 10 bases at pos on tid, with a ZH tag when given.
bam1_t* record(const char* name, int tid, int pos, uint16_t flag = 0, const char* zh = nullptr) {
  bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
  const uint32_t cigar = 10u << 4;
  const uint8_t quals[10] = {30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
  bam1_setup(b, name, int(strlen(name)), flag, tid, pos, pos + 10, 60, 1, &cigar, -1, -1, 0, 10, "ACGTACGTAC",
             quals, 0, nullptr);
  if (zh) bam1_aux_append(b, "ZH", 'Z', int(strlen(zh) + 1), reinterpret_cast<const uint8_t*>(zh));
  return b;
}

// name@pos lines of a BAM, in file order.
std::string listing(const std::string& path) {
  return testutil::run_output("samtools view '" + path + "' | awk '{printf \"%s@%s:%s \", $1, $3, $4}'");
}

TEST(HapBamWriter, RecordOrder) {
  std::unique_ptr<bam1_t, void (*)(bam1_t*)> a(record("b", 0, 100), bam1_free), b(record("a", 0, 100, 16), bam1_free),
      c(record("c", 0, 100), bam1_free), d(record("a", 0, 99, 16), bam1_free), e(record("a", 1, 0), bam1_free);
  EXPECT_LT(compareBamRecord(a.get(), b.get()), 0);  // forward strand first, whatever the name
  EXPECT_LT(compareBamRecord(a.get(), c.get()), 0);  // then by name
  EXPECT_GT(compareBamRecord(a.get(), d.get()), 0);  // start before strand
  EXPECT_LT(compareBamRecord(a.get(), e.get()), 0);  // contig first
  EXPECT_EQ(compareBamRecord(a.get(), a.get()), 0);
}

TEST(HapBamWriter, FlushLeavesRecordsAtThePosition) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools missing";
  TempDir dir;
  Header hd;
  BamHeaderSpec spec;
  HapBamWriter main(hd.merged.get(), spec, {{"bam_compression", "1"}});
  HapBamWriter part(main);
  EXPECT_TRUE(part.isCopy);
  EXPECT_EQ(part.header, main.header);
  const std::string path = dir.file("part.bam");
  part.open(path.c_str());
  for (auto [n, p] : std::vector<std::pair<const char*, int>>{{"r3", 300}, {"r1", 100}, {"r2", 200}, {"r2b", 199}})
    part.addRecord(record(n, 0, p));
  part.flush(200);
  EXPECT_EQ(part.pending.size(), 2u);  // 200 and 300 wait
  part.flush(201);
  EXPECT_EQ(part.pending.size(), 1u);
  EXPECT_EQ(part.close(), 0);
  EXPECT_EQ(part.writer, nullptr);
  EXPECT_EQ(listing(path), "r1@chr1:101 r2b@chr1:200 r2@chr1:201 r3@chr1:301 ");
  EXPECT_FALSE(testutil::file_exists(path + ".bai"));  // parts carry no index
}

// Writes one engine part: records (name, tid, pos, zh) in any order.
struct Rec {
  const char* name;
  int tid, pos;
  const char* zh;
};
std::string writePart(const HapBamWriter& main, const std::string& path, const std::vector<Rec>& recs) {
  HapBamWriter part(main);
  part.open(path.c_str());
  for (const Rec& r : recs) part.addRecord(record(r.name, r.tid, r.pos, 0, r.zh));
  part.close();
  return path;
}

TEST(HapBamWriter, MergeDropsRepeatedRegionsAndIndexes) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools missing";
  TempDir dir;
  Header hd;
  BamHeaderSpec spec;
  HapBamWriter main(hd.merged.get(), spec, {});
  const std::string out = dir.file("hap.bam");
  main.open(out.c_str());
  // Shard 1 ends at 1000: its region [900, 1100) reaches past the end.
  const std::string p1 = writePart(main, dir.file("p1.bam"),
                                   {{"h1", 0, 100, "A100_300_H0"}, {"h2", 0, 150, "A100_300_H1"},
                                    {"h3", 0, 900, "A900_1100_H0"}, {"r3", 0, 1050, "A900_1100_H-1"}});
  main.merge(p1.c_str(), 1000);
  EXPECT_FALSE(testutil::file_exists(p1));
  EXPECT_EQ(main.lastRegionEnd, 1100);
  EXPECT_EQ(main.pending.size(), 1u);  // r3 at 1050 waits for the next part
  // Shard 2 repeats region [900, 1100) first: its records are dropped up to
  // the first one of a region starting at 1100; after that every record is
  // kept, even one of a region starting before 1100.
  const std::string p2 = writePart(main, dir.file("p2.bam"),
                                   {{"h3dup", 0, 900, "A900_1100_H0"}, {"r3dup", 0, 1040, "A900_1100_H0"},
                                    {"h4", 0, 1100, "A1100_1300_H0"}, {"late", 0, 1200, "A1000_1300_H2"},
                                    {"h5", 0, 1900, "A1900_2100_H0"}});
  main.merge(p2.c_str(), 2000);
  EXPECT_EQ(main.lastRegionEnd, 2100);
  // Shard 3 starts on a new contig: everything pending is written first and
  // nothing is dropped even though its regions start before 2100.
  const std::string p3 = writePart(main, dir.file("p3.bam"),
                                   {{"c2a", 1, 10, "A0_500_H0"}, {"c2b", 1, 20, "A0_500_H1"}});
  main.merge(p3.c_str(), INT_MAX);
  EXPECT_EQ(main.close(), 0);
  EXPECT_EQ(listing(out),
            "h1@chr1:101 h2@chr1:151 h3@chr1:901 r3@chr1:1051 h4@chr1:1101 late@chr1:1201 h5@chr1:1901 "
            "c2a@chr2:11 c2b@chr2:21 ");
  EXPECT_EQ(testutil::run("samtools quickcheck '" + out + "'"), 0);
  ASSERT_TRUE(testutil::file_exists(out + ".bai"));
  const std::string count = testutil::run_output("samtools view -c '" + out + "'");
  const std::string idx =
      testutil::run_output("samtools idxstats '" + out + "' | awk '{s += $3 + $4} END {print s}'");
  EXPECT_EQ(count, "9\n");
  EXPECT_EQ(idx, count);
  // samtools builds the same index content: its idxstats agree.
  ASSERT_EQ(testutil::run("cp '" + out + "' '" + dir.file("copy.bam") + "' && samtools index '" +
                          dir.file("copy.bam") + "'"),
            0);
  EXPECT_EQ(testutil::run_output("samtools idxstats '" + dir.file("copy.bam") + "'"),
            testutil::run_output("samtools idxstats '" + out + "'"));
}

TEST(HapBamWriter, MergeWithoutRegionTags) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools missing";
  TempDir dir;
  Header hd;
  BamHeaderSpec spec;
  HapBamWriter main(hd.merged.get(), spec, {});
  main.skipRepeatedRegions = false;
  const std::string out = dir.file("hap.bam");
  main.open(out.c_str());
  main.merge(writePart(main, dir.file("p1.bam"), {{"a", 0, 10, nullptr}, {"b", 0, 500, nullptr}}).c_str(), 400);
  main.merge(writePart(main, dir.file("p2.bam"), {{"c", 0, 450, nullptr}, {"d", 0, 600, nullptr}}).c_str(), 1000);
  main.close();
  EXPECT_EQ(listing(out), "a@chr1:11 c@chr1:451 b@chr1:501 d@chr1:601 ");
}

TEST(HapBamWriterDeath, NotOpened) {
  Header hd;
  BamHeaderSpec spec;
  HapBamWriter w(hd.merged.get(), spec, {});
  EXPECT_DEATH(w.close(), "writer != nullptr");
  EXPECT_DEATH(w.merge("x.bam", 0), "writer != nullptr");
}

TEST(HapBamWriter, HapReadAndGenRead) {
  Header hd;
  Read templ;
  templ.tid = 1;
  templ.name = "t";
  const std::string bases = "ACGTAAC";
  Haplotype h(bases.data(), bases.size(), GenomeLoc(100, 105, "chr2"), false, 0, Cigar("3M2I2M"));
  HapRead hr(h, templ);
  EXPECT_STREQ(hr.name, "HAPLOTYPE");
  EXPECT_EQ(hr.getLength(), 7);
  EXPECT_EQ(hr.getCigarString(), "3M2I2M");
  EXPECT_EQ(hr.mapq, 60);
  EXPECT_EQ(hr.tid, 1);
  EXPECT_EQ(hr.getAlignmentStart(), 100u);
  EXPECT_EQ(hr.getAlignmentEnd(), 105u);
  bam1_t* b = bam1_init();
  hr.toBam(b);
  EXPECT_EQ(bam1_validate(b), 0);
  EXPECT_EQ(bam1_qual(b)[6], 40);
  EXPECT_EQ(bam1_aux_find(b, "RG"), nullptr);
  std::string q(4, char(20));
  GenRead g(templ, "gen1", 4, "ACGT", q.data(), 10, 14, Cigar("4M"));
  EXPECT_STREQ(g.name, "gen1");
  EXPECT_NE(reinterpret_cast<const char*>(g.getBases()), "ACGT");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g.getBases()), 4), "ACGT");
  EXPECT_EQ(g.getCigarString(), "4M");
  EXPECT_EQ(g.mtid, -1);
  g.toBam(b);
  EXPECT_EQ(bam1_validate(b), 0);
  bam1_free(b);
}

// A read at 1000 with the given CIGAR over a run of C bases (base qualities
// 25).
struct SourceRead {
  std::string bases = std::string(200, 'C');
  std::vector<uint8_t> quals = std::vector<uint8_t>(200, 25);
  Cigar cig;
  Read r;
  explicit SourceRead(const char* cigar) : cig(cigar) {
    r.name = "src";
    r.tid = 0;
    r.pos = 1000;
    r.end = 1000 + Locus(cig.getReferenceLength());
    r.len = cig.getReadLength();
    r.cigar = cig.data();
    r.ncigar = int32_t(cig.size());
    r.bases = reinterpret_cast<const uint8_t*>(bases.data());
    r.quals = quals.data();
  }
  // A clip of the window; s0 and e0 0 mean the read's start and end.
  ReadClip clip(int soff, int eoff, Locus sloc, Locus eloc, Locus s0 = 0, Locus e0 = 0) const {
    ReadClip c;
    c.read = &r;
    c.soff = soff;
    c.eoff = eoff;
    c.sloc = sloc;
    c.eloc = eloc;
    c.s0 = s0 ? s0 : r.pos;
    c.e0 = e0 ? e0 : r.end;
    return c;
  }
};

// (source CIGAR at 1000, window soff..eoff over sloc..eloc, the read's
// usable aligned stretch s0..e0 (0: the read's own), softClipEdgeInsertions)
// -> CIGAR, start, end.
struct ClipCase {
  const char* cigar;
  int soff, eoff;
  Locus sloc, eloc, s0, e0;
  bool soft;
  const char* want;
  Locus start, end;
};
const ClipCase kClipCases[] = {
    {"50M10I40M", 20, 80, 1020, 1070, 0, 0, false, "30M10I20M", 1020, 1070},
    {"5H50M10I40M5H", 20, 80, 1020, 1070, 0, 0, false, "30M10I20M", 1020, 1070},
    {"50M10I40M", 55, 100, 1050, 1090, 0, 0, true, "5S40M", 1050, 1090},
    {"50M10I40M", 55, 100, 1050, 1090, 0, 0, false, "5I40M", 1050, 1090},
    {"50M10D50M", 50, 100, 1060, 1110, 0, 0, false, "50M", 1060, 1110},
    {"10S90M", 0, 100, 990, 1090, 0, 0, false, "100M", 990, 1090},
    {"90M10S", 0, 95, 1000, 1095, 0, 0, false, "95M", 1000, 1095},
    {"50=1X49=", 0, 100, 1000, 1100, 0, 0, false, "100M", 1000, 1100},
    {"20M5N30M", 0, 50, 1000, 1055, 0, 0, false, "20M5N30M", 1000, 1055},
    {"20M10I", 0, 30, 1000, 1030, 0, 0, true, "30M", 1000, 1030},
    {"20M10I", 0, 30, 1000, 1020, 0, 0, true, "20M10S", 1000, 1020},
    {"20M10I", 0, 30, 1000, 1020, 0, 0, false, "20M10I", 1000, 1020},
    {"30M5I30M", 0, 33, 1000, 1030, 0, 0, true, "30M3S", 1000, 1030},
    {"30M5I30M", 0, 33, 1000, 1030, 0, 0, false, "30M3I", 1000, 1030},
    {"80M20S", 85, 95, 1085, 1095, 0, 0, false, "10M", 1085, 1095},
    {"40M10D10M", 0, 40, 1000, 1050, 0, 0, false, "40M", 1000, 1040},  // the deletion after the window goes
    // s0 after the read's start: the bases before the deletion that ends at
    // s0 are laid right before it ...
    {"50M20D50M", 45, 100, 1065, 1120, 1070, 0, false, "55M", 1065, 1120},
    // ... and the last bases of an insertion ending at s0.
    {"50M30I50M", 75, 130, 1045, 1100, 1050, 0, false, "55M", 1045, 1100},
    // e0 before the read's end: a deletion at e0 would run past eloc, so
    // the read bases after it are laid up to eloc ...
    {"50M20D50M", 0, 55, 1000, 1055, 0, 1050, false, "55M", 1000, 1055},
    {"50M20D50M", 10, 55, 1010, 1055, 0, 1050, false, "45M", 1010, 1055},
    // ... and so are the first bases of an insertion at e0.
    {"50M30I50M", 0, 55, 1000, 1055, 0, 1050, false, "55M", 1000, 1055},
    // Good bases only inside the leading soft clip, laid to end at s0 after
    // the read's start: the clip moves down by s0 - start first.
    {"30S70M", 5, 20, 985, 1000, 1010, 1080, false, "15M", 975, 990},
};

TEST(RealignedRead, ClipWindowCigars) {
  for (const ClipCase& k : kClipCases) {
    SCOPED_TRACE(std::string(k.cigar) + " " + std::to_string(k.soff) + ".." + std::to_string(k.eoff));
    SourceRead src(k.cigar);
    const ReadClip c = src.clip(k.soff, k.eoff, k.sloc, k.eloc, k.s0, k.e0);
    RealignedRead rr(c, k.soft);
    EXPECT_EQ(rr.getCigarString(), k.want);
    EXPECT_EQ(rr.getAlignmentStart(), k.start);
    EXPECT_EQ(rr.getAlignmentEnd(), k.end);
    EXPECT_EQ(Cigar(k.want).getReadLength(), k.eoff - k.soff);
    EXPECT_EQ(rr.getLength(), k.eoff - k.soff);
    EXPECT_EQ(rr.getBases(), reinterpret_cast<const uint8_t*>(src.bases.data()) + k.soff);
    EXPECT_EQ(rr.getQuals(), src.quals.data() + k.soff);
    EXPECT_EQ(rr.haplotypeIndex, -1);
    // The copy is the clip as passed in, also when the loci moved.
    EXPECT_EQ(rr.clip.soff, k.soff);
    EXPECT_EQ(rr.clip.sloc, c.sloc);
    EXPECT_EQ(rr.clip.s0, c.s0);
  }
  // No CIGAR, or an empty window: an empty CIGAR.
  Read bare;
  bare.name = "b";
  ReadClip c;
  c.read = &bare;
  c.sloc = 5;
  c.eloc = 5;
  RealignedRead e(c, true);
  EXPECT_EQ(e.ncigar, 0);
}

// The clip builder's own clip of a read whose good bases all lie in its
// leading soft clip.
TEST(RealignedRead, TrimmedClipInsideLeadingSoftClip) {
  SourceRead src("30S70M");
  for (int k = 0; k < 100; ++k) src.quals[k] = k >= 5 && k < 20 ? 30 : 2;
  ReadClip c;
  ASSERT_TRUE(src.r.getTrimmedClip(0, 100000, 20, &c, 0));
  ASSERT_LT(src.r.pos, c.s0);  // the builder moved the frame
  RealignedRead rr(c, false);
  EXPECT_EQ(rr.getCigarString(), "15M");
  EXPECT_EQ(rr.getAlignmentStart(), 1000u - 30 + 5);
  EXPECT_EQ(rr.getAlignmentEnd(), 1000u - 30 + 20);
  EXPECT_EQ(rr.getLength(), 15);
}

// Clips whose loci disagree with the read's CIGAR stop with the broken
// relation.
TEST(RealignedReadDeath, InconsistentClips) {
  struct Bad {
    const char* cigar;
    int soff, eoff;
    Locus sloc, eloc, s0, e0;
    const char* text;
  } cases[] = {
      {"100M", 10, 50, 1011, 1050, 0, 0, "sloc == c.sloc"},
      {"100M", 10, 50, 1010, 1051, 0, 0, "eloc == c.eloc"},
      {"50M20D50M", 45, 100, 1066, 1120, 1070, 0, "eloc == c.sloc \\+ eoff - c.soff"},
      {"50M20D50M", 0, 55, 1000, 1055, 0, 0, "sloc == c.e0"},
      {"50M30I50M", 0, 55, 1000, 1056, 0, 0, "eloc == c.eloc \\+ soff - c.eoff"},
      {"30S70M", 5, 30, 985, 1010, 1010, 0, "c.eloc < c.sloc \\+ eoff"},
  };
  for (const Bad& k : cases) {
    SCOPED_TRACE(k.text);
    SourceRead src(k.cigar);
    const ReadClip c = src.clip(k.soff, k.eoff, k.sloc, k.eloc, k.s0, k.e0);
    EXPECT_DEATH(RealignedRead(c, false), k.text);
  }
}

// Realigned reads of every clip case written through the writer: samtools
// reads the indexed BAM back, every CIGAR spans as many bases as SEQ and the
// SAM text parses again. The sources are first mates of proper pairs on the
// reverse strand; the records keep only the strand, without mate fields.
TEST(RealignedRead, RecordsPassSamtools) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools missing";
  TempDir dir;
  Header hd;
  BamHeaderSpec spec;
  HapBamWriter w(hd.merged.get(), spec, {});
  const std::string out = dir.file("realigned.bam");
  w.open(out.c_str());
  std::map<std::string, const ClipCase*> byName;
  int n = 0;
  for (const ClipCase& k : kClipCases) {
    SourceRead src(k.cigar);
    const std::string name = "clip" + std::to_string(n++);
    src.r.name = name.c_str();
    src.r.flag = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREVERSE | BAM_FMREVERSE | BAM_FREAD1;
    src.r.mtid = 0;
    src.r.mpos = 1400;
    src.r.isize = -550;
    RealignedRead rr(src.clip(k.soff, k.eoff, k.sloc, k.eloc, k.s0, k.e0), k.soft);
    bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    rr.toBam(b);
    w.addRecord(b);
    byName[name] = &k;
  }
  EXPECT_EQ(w.close(), 0);
  EXPECT_EQ(testutil::run("samtools quickcheck '" + out + "'"), 0);
  EXPECT_EQ(testutil::run("samtools view -h '" + out + "' | samtools view -b -o '" + dir.file("again.bam") + "' -"),
            0);
  EXPECT_EQ(testutil::run_output("samtools view -c '" + dir.file("again.bam") + "'"),
            std::to_string(n) + "\n");
  EXPECT_EQ(testutil::run_output("samtools view '" + out + "' | cut -f 2,7-9 | sort -u"), "16\t*\t0\t0\n");
  const std::string text = testutil::run_output("samtools view '" + out + "' | cut -f 1,4,6,10");
  std::istringstream lines(text);
  std::string name, cigar, seq;
  long pos = 0;
  int seen = 0;
  while (lines >> name >> pos >> cigar >> seq) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(byName.count(name));
    const ClipCase& k = *byName[name];
    EXPECT_EQ(cigar, k.want);
    EXPECT_EQ(pos, long(k.start) + 1);
    EXPECT_EQ(Cigar(cigar.c_str()).getReadLength(), int(seq.size()));
    ++seen;
  }
  EXPECT_EQ(seen, n);
}

}  // namespace
