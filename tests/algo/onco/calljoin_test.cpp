// The join of small-variant and structural-variant calls, on fixture VCFs,
// against an expectation built by bcftools, awk and bedtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "algo/onco/TNnovo/CallJoin.h"
#include "base/exception.h"
#include "support/test_util.h"

namespace {

// Each test writes small VCF texts, runs tnnovo::joinCalls on the compressed files and compares
// the records bcftools prints from the output. Join carries the shared state: run() leaves its
// inputs in one temporary directory, and expected() recomputes the answer from those same files,
// so it must follow a run() with the same extension. This contig header goes into both kinds of
// fixture and has to agree with the names and lengths in Join::contigs.
const char* kContigs = "##contig=<ID=c1,length=10000>\n##contig=<ID=c2,length=5000>\n";

std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }

void needTools() {
  for (const char* t : {"bcftools", "bgzip", "tabix", "bedtools"})
    ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed (Debian package "
                                        << (std::string(t) == "bedtools" ? "bedtools"
                                            : std::string(t) == "bcftools" ? "bcftools"
                                                                           : "tabix")
                                        << ")";
}

// Compresses and indexes one VCF text, keeping the plain copy beside it. tabix refuses unsorted
// records, so the body must already be in position order with each contig in one block.
void bgzip(const std::string& path, const std::string& text) {
  testutil::write_file(path + ".txt", text);
  ASSERT_EQ(testutil::run("bgzip -c '" + path + ".txt' > '" + path + "' && tabix -f -p vcf '" + path + "'"), 0);
}

// Small-variant calls: two samples.
std::string preText(const std::vector<std::string>& body) {
  std::string t = std::string("##fileformat=VCFv4.2\n") + kContigs +
                  "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD score\">\n"
                  "##INFO=<ID=LONG,Number=1,Type=String,Description=\"Long value\">\n"
                  "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
  for (const std::string& l : body) t += l + "\n";
  return t;
}

// The sample columns are S1 and S2 here but TUMOR and NORMAL in preText, so the join has to line
// samples up by column, not by name.
std::string svText(const std::vector<std::string>& body) {
  std::string t = std::string("##fileformat=VCFv4.2\n") + kContigs +
                  "##FILTER=<ID=LowQual,Description=\"Low quality\">\n##FILTER=<ID=X,Description=\"X\">\n"
                  "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
                  "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                  "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise\">\n"
                  "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"CI of POS\">\n"
                  "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"CI of END\">\n"
                  "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
  for (const std::string& l : body) t += l + "\n";
  return t;
}

// The ID is always ".", which lets a test tell a small variant from an SV at the same position by
// searching for contig, position and ID.
std::string snv(const char* contig, int pos, const std::string& info = "TLOD=9") {
  return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\tC\t.\tPASS\t" + info + "\tGT\t0/1\t0/0";
}

struct Join {
  testutil::TempDir dir;
  std::vector<Contig> contigs = {{"c1", 0, 10000}, {"c2", 0, 5000}};
  // Returns the output's records without the header, or an empty string when the join throws, with
  // the message in error if given. Repeated calls on one Join overwrite the earlier fixtures.
  std::string run(const std::string& pre, const std::string& sv, int ext, std::string* error = nullptr) {
    bgzip(dir.file("pre.vcf.gz"), pre);
    testutil::write_file(dir.file("sv.vcf"), sv);  // unsorted: no index
    EXPECT_EQ(testutil::run("bgzip -f '" + dir.file("sv.vcf") + "'"), 0);
    tnnovo::JoinSpec s;
    s.name = "Tolvane";
    s.output = dir.file("out.vcf.gz");
    s.preOutput = dir.file("pre.vcf.gz");
    s.svCalls = dir.file("sv.vcf.gz");
    s.maskExt = ext;
    s.contigs = contigs;
    try {
      tnnovo::joinCalls(s);
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      return "";
    }
    // stderr is merged in, so a bcftools complaint about the output also shows up as a mismatch.
    return sh("bcftools view -H '" + s.output + "' 2>&1");
  }
  // The tools' answer: the passing SVs, the small variants outside the
  // padded SV spans, concatenated and sorted.
  std::string expected(int ext) {
    const std::string d = "cd '" + dir.path() + "' && ";
    // Keeps filters "." and PASS, renames the samples by column order to match the small-variant
    // file, then sorts and indexes, since concat -a needs an index.
    testutil::run(d + "printf 'TUMOR\\nNORMAL\\n' > names.txt && bcftools view -f .,PASS -Oz -o f.vcf.gz sv.vcf.gz && "
                   "bcftools reheader -s names.txt -o r.vcf.gz f.vcf.gz && bcftools sort -Oz -o svpass.vcf.gz r.vcf.gz "
                   "2>/dev/null && tabix -f svpass.vcf.gz");
    // Builds 0-based half-open spans: POS-1 to END, or to the end of REF without END. Only
    // IMPRECISE records widen by the low end of CIPOS and the high end of CIEND, before padding.
    // For d2 (6000, END 6200, -50, +30) that gives 5949-6230, and with ext 1000, 4949-7230, so the
    // call at 7235 stays and 5945 goes.
    const std::string awk =
        "bcftools view -H svpass.vcf.gz | awk -v ext=" + std::to_string(ext) +
        " 'BEGIN{OFS=\"\\t\"} {s=$2-1; e=s+length($4); n=split($8,kv,\";\"); imp=0; cp=0; ce=0;"
        " for(i=1;i<=n;i++){split(kv[i],p,\"=\"); if(p[1]==\"END\") e=p[2]; if(p[1]==\"IMPRECISE\") imp=1;"
        " if(p[1]==\"CIPOS\"){split(p[2],c,\",\"); cp=c[1]} if(p[1]==\"CIEND\"){split(p[2],c,\",\"); ce=c[2]}}"
        " if(imp){s+=cp; if(s<0)s=0; e+=ce; if(e<0)e=0} s=(s>ext)?s-ext:0; print $1,s,e+ext}' > mask.bed";
    EXPECT_EQ(testutil::run(d + awk), 0);
    // Extension 0 turns masking off altogether: the call at 3200, inside deletion d1, is kept.
    // Otherwise bedtools -v keeps records touching no span; it prints no header, hence the
    // separate one.
    std::string keep = ext == 0 ? "bcftools view -Oz -o keep.vcf.gz pre.vcf.gz"
                                : "(bcftools view -h pre.vcf.gz; bedtools intersect -v -a pre.vcf.gz -b mask.bed) "
                                  "| bgzip > keep.vcf.gz";
    EXPECT_EQ(testutil::run(d + keep + " && tabix -f keep.vcf.gz"), 0);
    return sh(d + "bcftools concat -a keep.vcf.gz svpass.vcf.gz 2>/dev/null | bcftools sort 2>/dev/null | "
                  "bcftools view -H");
  }
};

TEST(CallJoin, AgainstTheTools) {
  needTools();
  Join j;
  // Precise deletion c1:3001-3500 (0-based start 3000); calls 900 and 1100
  // bases before it; an imprecise deletion with confidence intervals; a
  // filtered SV; a breakend with a small variant at its own position.
  const std::string pre = preText({snv("c1", 500), snv("c1", 1901), snv("c1", 2101), snv("c1", 3200),
                                   snv("c1", 4400), snv("c1", 4600), snv("c1", 5925), snv("c1", 5945),
                                   snv("c1", 7235), snv("c1", 7240), snv("c1", 8050), snv("c2", 100),
                                   snv("c2", 1500)});
  // The records are deliberately out of order, c2 before c1 and 8000 before 3001, so a correct
  // result needs the join to sort them.
  const std::string sv = svText({
      "c2\t100\tb1\tA\tA]c1:5000]\t.\tPASS\tSVTYPE=BND\tGT\t0/1\t0/0",
      "c1\t8000\td3\tA\t<DEL>\t.\tLowQual;X\tSVTYPE=DEL;END=8100\tGT\t0/1\t0/0",
      "c1\t3001\td1\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=3500\tGT\t0/1\t0/0",
      "c1\t6000\td2\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=6200;IMPRECISE;CIPOS=-50,50;CIEND=-30,30\tGT\t0/1\t0/0",
  });
  for (int ext : {0, 1000}) {
    SCOPED_TRACE(ext);
    const std::string got = j.run(pre, sv, ext);
    EXPECT_EQ(got, j.expected(ext));
    // With ext 1000, d1 masks 2000-4500. Position 2101 is 2100 0-based and falls inside; 1901 is
    // 1900 and stays outside.
    const bool dropped900 = got.find("c1\t2101\t") == std::string::npos;
    EXPECT_EQ(dropped900, ext == 1000);
    EXPECT_NE(got.find("c1\t1901\t"), std::string::npos);
    EXPECT_EQ(got.find("LowQual;X"), std::string::npos);
    // The SV goes before the small variant at its position.
    const size_t b = got.find("c2\t100\tb1");
    ASSERT_NE(b, std::string::npos);
    // The breakend masks too: its padded span is 0-1100 on c2, which drops the small variant at
    // 100. The order can therefore be checked only with ext 0.
    EXPECT_EQ(got.find("c2\t100\t.\t") == std::string::npos, ext == 1000);
    if (ext == 0) { EXPECT_GT(got.find("c2\t100\t.\t"), b); }
    int st = 0;
    // The redirections apply left to right, so only stderr is captured and the records are
    // discarded; an empty string means bcftools read the file without a warning.
    const std::string all = sh("bcftools view '" + j.dir.file("out.vcf.gz") + "' 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(all, "");
    EXPECT_EQ(sh("tabix -l '" + j.dir.file("out.vcf.gz") + "'"), "c1\nc2\n");
    EXPECT_EQ(sh("bcftools index -s '" + j.dir.file("out.vcf.gz") + "' | cut -f1"), "c1\nc2\n");
    EXPECT_EQ(sh("bcftools query -l '" + j.dir.file("out.vcf.gz") + "'"), "TUMOR\nNORMAL\n");
    EXPECT_NE(sh("bcftools view -h '" + j.dir.file("out.vcf.gz") + "'").find("##INFO=<ID=SVTYPE,"), std::string::npos);
  }
}

TEST(CallJoin, EdgeCases) {
  needTools();
  Join j;
  const std::string sv = svText({"c1\t3001\td1\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=3500\tGT\t0/1\t0/0"});
  // A header-only pre-output: the passing SVs alone.
  EXPECT_EQ(j.run(preText({}), sv, 1000), "c1\t3001\td1\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=3500\tGT\t0/1\t0/0\n");
  // No passing SV: every small variant, none masked.
  const std::string none = svText({"c1\t3001\td1\tA\t<DEL>\t.\tLowQual\tSVTYPE=DEL;END=3500\tGT\t0/1\t0/0"});
  // Both positions lie in the 2000-4500 span this deletion would mask if it passed.
  EXPECT_EQ(j.run(preText({snv("c1", 2500), snv("c1", 3100)}), none, 1000),
            snv("c1", 2500) + "\n" + snv("c1", 3100) + "\n");
  // A 200 kB record line comes through whole.
  const std::string longInfo = "LONG=" + std::string(200000, 'x');
  const std::string got = j.run(preText({snv("c1", 100, longInfo), snv("c1", 200)}), sv, 0);
  // Offset 0 means the long record is the first line and is unbroken up to its newline.
  EXPECT_EQ(got.find(snv("c1", 100, longInfo) + "\n"), 0u);
  // Two small variants and the one SV.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 3);
  // A contig that is not a reference contig fails and leaves no output.
  std::string error;
  // Earlier runs left an output here. Without removing it and its index, the check that a failed
  // join leaves no file could not hold. The * is outside the quotes so that the shell expands it.
  testutil::run("rm -f '" + j.dir.file("out.vcf.gz") + "'*");
  j.run(preText({snv("c1", 100)}), svText({"zz\t10\ts\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=50\tGT\t0/1\t0/0"}), 0, &error);
  EXPECT_NE(error.find("Tolvane: "), std::string::npos) << error;
  EXPECT_NE(error.find("sv.vcf.gz: contig zz is not a reference contig"), std::string::npos) << error;
  EXPECT_FALSE(testutil::file_exists(j.dir.file("out.vcf.gz")));
  // An input that cannot be opened.
  tnnovo::JoinSpec s;
  s.name = "Tolvane";
  s.output = j.dir.file("out.vcf.gz");
  s.preOutput = j.dir.file("nope.vcf.gz");
  s.svCalls = j.dir.file("sv.vcf.gz");
  try {
    tnnovo::joinCalls(s);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    // rfind with position 0 is a prefix test, leaving the reason after the comma open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open file " + s.preOutput + ", ", 0), 0u) << e.what();
  }
  // The file was already absent before this call, so this shows that the failed open created none.
  EXPECT_FALSE(testutil::file_exists(j.dir.file("out.vcf.gz")));
}

}  // namespace
