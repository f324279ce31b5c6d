// The haplotype entropy annotator on realigned reads over one site, and the
// realigned-read record it reads the haplotype index from.
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/rawdata.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/MathUtil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"
#include "readdata/vcf/vcfheader.h"

namespace {

using Values = VariantContext::ValueList;

struct Site {
  std::string bases = std::string(100, 'A');
  std::vector<uint8_t> quals = std::vector<uint8_t>(100, 30);
  std::vector<uint32_t> cigar = {100u << 4};  // 100M
  Read source;
  std::vector<std::unique_ptr<RealignedRead>> realigned;
  std::vector<std::unique_ptr<Read>> plain;
  std::vector<ReadClip> clips;
  std::vector<double> ll;
  std::vector<Allele> alts{Allele("C", 1)};
  Allele ref{"A", 1};
  AnnotationContext ctx;
  VariantContext record;

  Site() {
    source.name = "r";
    source.bases = reinterpret_cast<const uint8_t*>(bases.data());
    source.quals = quals.data();
    source.len = 100;
    source.pos = 50;
    source.end = 150;
    source.cigar = cigar.data();
    source.ncigar = 1;
    ctx.pos = 100;
    ctx.ref = &ref;
    ctx.alts = &alts;
  }
  // A read realigned to haplotype h over [start, start + 100).
  void add(int h, Locus start = 50, double refLL = -0.5) {
    ReadClip c;
    c.read = &source;
    c.soff = 0;
    c.eoff = 100;
    realigned.push_back(std::make_unique<RealignedRead>(c, int(start), Cigar("100M"), h, false));
    c.read = realigned.back().get();
    clips.push_back(c);
    ll.push_back(refLL);
    ll.push_back(-1.0);
  }
  // A read that was not realigned (a plain read) over the site.
  void addPlain() {
    plain.push_back(std::make_unique<Read>(source));
    ReadClip c;
    c.read = plain.back().get();
    c.soff = 0;
    c.eoff = 100;
    c.sloc = 50;
    c.eloc = 150;
    clips.push_back(c);
    ll.push_back(-0.5);
    ll.push_back(-1.0);
  }
  const Values& run(const Annotator& a) {
    ctx.readClips = &clips;
    ctx.readAlleleLL = ll.data();
    a.annotate(record, ctx);
    return record.infoValues("Entropy");
  }
};

std::unique_ptr<Annotator> entropy(bool requested = true) {
  AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), "Entropy", nullptr);
  EXPECT_NE(b, nullptr);
  std::unique_ptr<Annotator> a(b->create(0));
  if (requested) a->infoKeys.insert("Entropy");
  return a;
}

TEST(Entropy, HeaderAndRawData) {
  AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), "Entropy", nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->matchAlgo(nullptr), 1);
  std::unique_ptr<Annotator::RawData> raw(b->newRawData("Entropy"));
  EXPECT_NE(dynamic_cast<SumRawData*>(raw.get()), nullptr);
  auto a = entropy();
  VCFHeader h;
  a->addHeader(h);
  const char *number = nullptr, *type = nullptr, *description = nullptr;
  ASSERT_EQ(h.getInfo("Entropy", &number, &type, &description), 1);
  EXPECT_STREQ(number, "1");
  EXPECT_STREQ(type, "Float");
  EXPECT_STREQ(description, "\"Haplotype entropy\"");
}

TEST(Entropy, WorkedValues) {
  MathUtil::init(64);
  auto a = entropy();
  {
    Site s;  // ten reads on haplotype 2
    for (int i = 0; i < 10; ++i) s.add(2);
    EXPECT_EQ(s.run(*a), Values{"0.00"});
  }
  {
    Site s;  // five and five: (log10 10! - 2 log10 5!) / 10 = 0.2401
    for (int i = 0; i < 5; ++i) s.add(0);
    for (int i = 0; i < 5; ++i) s.add(1);
    EXPECT_EQ(s.run(*a), Values{"0.24"});
  }
  {
    // Left out of the count: a window ending at the site, one starting
    // after it, a NaN with the sign bit set. Counted: a NaN with the sign
    // bit clear; a read without haplotype and a plain read count but join
    // no haplotype, raising the value.
    Site s;
    for (int i = 0; i < 4; ++i) s.add(1);
    s.add(1, 0);    // [0, 100): eloc = position
    s.add(1, 101);  // starts after the site
    s.add(1, 50, -std::nan(""));
    s.add(1, 50, std::nan(""));
    s.add(-1);
    s.addPlain();
    const double want = (std::lgamma(8.0) - std::lgamma(6.0)) / std::log(10.0) / 7;
    char text[16];
    snprintf(text, sizeof text, "%.2f", want);
    EXPECT_EQ(s.run(*a), Values{text});
    EXPECT_NE(std::string(text), "0.00");
  }
}

TEST(Entropy, NothingWrittenOrNan) {
  auto a = entropy();
  {
    Site s;  // no covering read: 0/0
    s.add(1, 200);
    EXPECT_EQ(s.run(*a), Values{"nan"});
  }
  {
    Site s;  // a pileup-based site
    s.add(1);
    std::list<Read*> pile{s.realigned[0].get()};
    s.ctx.pileup = &pile;
    EXPECT_TRUE(s.run(*a).empty());
    EXPECT_FALSE(s.record.info.count("Entropy"));
  }
  {
    Site s;  // not requested
    s.add(1);
    auto quiet = entropy(false);
    s.run(*quiet);
    EXPECT_FALSE(s.record.info.count("Entropy"));
  }
}

TEST(RealignedRead, NewAlignmentAndRecord) {
  Site s;
  ReadGroup rg;
  rg.id = "grp1";
  s.source.rg = &rg;
  ReadClip c;
  c.read = &s.source;
  c.soff = 10;
  c.eoff = 90;
  c.sloc = 60;
  c.eloc = 140;
  RealignedRead r(c, 55, Cigar("3D2I76M2I"), 4, true);
  EXPECT_EQ(r.haplotypeIndex, 4);
  EXPECT_EQ(r.clip.soff, 10);  // the clip as passed in
  EXPECT_EQ(r.getAlignmentStart(), 58u);
  EXPECT_EQ(r.getAlignmentEnd(), 134u);
  EXPECT_EQ(r.getCigarString(), "2S76M2S");
  EXPECT_EQ(r.getLength(), 80);
  EXPECT_EQ(r.getBases(), s.source.bases + 10);
  EXPECT_EQ(r.getQuals(), s.source.quals + 10);
  // The clip now describes the new read's window.
  EXPECT_EQ(c.soff, 0);
  EXPECT_EQ(c.eoff, 80);
  EXPECT_EQ(c.sloc, 58u);
  EXPECT_EQ(c.eloc, 134u);
  // Without soft-clipping, '=' and 'X' are kept and operations not merged.
  ReadClip d{};
  d.read = &s.source;
  d.eoff = 100;
  RealignedRead k(d, 50, Cigar("50=1X49="), -1, true);
  EXPECT_EQ(k.getCigarString(), "50=1X49=");

  bam1_t* b = bam1_init();
  r.toBam(b);
  const uint8_t* tag = bam1_aux_find(b, "RG");
  ASSERT_NE(tag, nullptr);
  EXPECT_STREQ(bam1_aux_string(tag), "grp1");
  EXPECT_EQ(bam1_validate(b), 0);
  s.source.rg = nullptr;
  RealignedRead n(d, 50, Cigar("100M"), 0, false);
  n.toBam(b);
  EXPECT_EQ(bam1_aux_find(b, "RG"), nullptr);
  bam1_free(b);
}

}  // namespace
