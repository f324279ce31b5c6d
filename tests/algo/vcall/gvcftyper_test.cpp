// GVCFtyper's command line and the merging of its input gVCF headers:
// inputs, options and their failures, input lists on standard input, the
// gVCF checks, sample order and indexes over any number of task groups,
// ploidy from the first record, duplicate samples, model-likelihood kinds and
// the output header's annotation selection.
#include "algo/vcall/GVCFtyper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/fahandle.h"
#include "support/test_pool.h"
#include "support/test_util.h"

namespace {

// Runs f; the text of the InvalidArgument it throws, "" when none.
template <class F>
std::string errorOf(F f) {
  // Only InvalidArgument is turned into text. An exception of another type leaves errorOf and
  // fails the running test, so a wrong exception type cannot pass for an expected message.
  try {
    f();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "";
}

// Owns a writable argv for one constructor call. The pointers in ptrs lead into the strings of
// text, so text must not grow or change after construction, and a copied Args would still point at
// the strings of its source.
struct Args {
  explicit Args(std::vector<std::string> a) : text(std::move(a)) {
    for (std::string& s : text) ptrs.push_back(s.data());
    // The closing null follows the C convention for argv. argc() leaves it out: {"GVCFtyper",
    // "out.vcf", "a"} gives four pointers and an argc of 3.
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(ptrs.size()) - 1; }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> text;
  std::vector<char*> ptrs;
};

// Puts the program name at argv[0], so the tests list only real arguments. The argument strings
// are destroyed when make returns, so argv is valid only while the constructor runs.
std::unique_ptr<GVCFtyper> make(const AlgoContext& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), "GVCFtyper");
  Args a(std::move(args));
  return std::make_unique<GVCFtyper>(ctx, a.argc(), a.argv());
}

// Names and lengths have to match the FASTA that SetUp writes, 1000 bases of chr1 and 500 of chr2,
// because merging compares the input contigs with the reference. HeaderFailures edits the text
// length=500 to break that match.
const char* kContigs = "##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=500>\n";

// A gVCF header (pieces can be left out) with the given samples.
std::string gvcfHeader(const std::vector<std::string>& samples, bool block = true, bool nonRef = true,
                       const std::string& extra = "") {
  std::string h = "##fileformat=VCFv4.2\n";
  if (nonRef) h += "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n";
  h += "##FILTER=<ID=LowQual,Description=\"Low quality\">\n";
  h += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
  h += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
  // CUSTOMX and CUSTOMF are declared like real fields but are no annotations. They show that a
  // declaration in an input is not enough for a key to reach infoKeys or formatKeys.
  h += "##INFO=<ID=CUSTOMX,Number=1,Type=Integer,Description=\"Not an annotation\">\n";
  h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
  h += "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
  h += "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"Strand counts\">\n";
  h += "##FORMAT=<ID=CUSTOMF,Number=1,Type=Integer,Description=\"Not an annotation\">\n";
  if (block) h += "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n";
  // The extra text is inserted as it stands between two header lines, so it must consist of whole
  // lines, each with its own newline.
  h += extra;
  h += kContigs;
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (const std::string& s : samples) h += "\t" + s;
  return h + "\n";
}

class GVCFtyperTest : public ::testing::Test {
 protected:
  // The order matters: the FASTA must be on disk before samtools indexes it, and the index is made
  // before FAHandle opens the file. ctx only borrows the handle, which ref owns.
  void SetUp() override {
    std::string fa = ">chr1\n" + std::string(1000, 'A') + "\n>chr2\n" + std::string(500, 'C') + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    ASSERT_EQ(testutil::run("samtools faidx '" + dir.file("ref.fa") + "'"), 0);
    ref = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
    ctx.reference = ref.get();
  }

  // Writes name.g.vcf.gz with its tabix index; returns the path.
  std::string gvcf(const std::string& name, const std::string& text) {
    const std::string p = dir.file(name + ".g.vcf");
    testutil::write_file(p, text);
    // bgzip replaces the plain file by the .gz one, and tabix then indexes that, hence the && and
    // the returned suffix. EXPECT is used since the ASSERT macros need a function returning void.
    EXPECT_EQ(testutil::run("bgzip -f '" + p + "' && tabix -f -p vcf '" + p + ".gz'"), 0);
    return p + ".gz";
  }
  // One sample, one record with the given GT (none when empty).
  std::string single(const std::string& name, const std::string& sample, const std::string& gt,
                     const std::string& extra = "") {
    std::string t = gvcfHeader({sample}, true, true, extra);
    // The record is a reference block over positions 1 to 10. GT comes second in FORMAT here,
    // while the multi-sample input of MergedSamplesPloidiesAndHeader puts it first, so the
    // genotype has to be found by its key and not by a fixed position.
    if (!gt.empty()) t += "chr1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=10\tDP:GT\t5:" + gt + "\n";
    return gvcf(name, t);
  }

  // Members are destroyed in reverse order, so ref goes while dir still exists. A test that needs
  // a thread pool works on its own copy of ctx, which leaves this one without a pointer to a dead
  // pool.
  testutil::TempDir dir;
  std::unique_ptr<FAHandle> ref;
  AlgoContext ctx;
};

TEST_F(GVCFtyperTest, OptionsAndInputs) {
  struct Case {
    std::vector<std::string> args;
    std::string error;                // "" when accepted
    std::vector<std::string> inputs;  // when accepted
  };
  // The first positional argument is the output and later ones are inputs, placed after those
  // given with -v or --vcf. So -v a, -v b, out.vcf, c yields a, b, c, while -v a alone has an
  // input but no output. Zero is accepted for max_alt_alleles and -1 is not.
  const Case cases[] = {
      {{"-v", "a.g.vcf", "-v", "b.g.vcf", "out.vcf", "c.g.vcf"}, "", {"a.g.vcf", "b.g.vcf", "c.g.vcf"}},
      {{"--vcf", "a", "out.vcf", "-", "b"}, "", {"a", "-", "b"}},  // "-" not last: a path
      {{"--emit_mode", "ALL", "--genotype_model", "Multinomial", "out.vcf", "a"}, "", {"a"}},
      {{"--max_alt_alleles", "0", "--io_threads", "0", "out.vcf", "a"}, "", {"a"}},
      {{"--bogus", "out.vcf", "a"}, "GVCFtyper: unknown option", {}},
      {{"out.vcf", "a", "--vcf"}, "GVCFtyper: unknown option", {}},  // missing argument
      {{"--emit_mode", "gvcf", "out.vcf", "a"}, "GVCFtyper: unknown emit mode gvcf", {}},
      {{"--emit_mode", "some", "out.vcf", "a"}, "GVCFtyper: unknown emit mode some", {}},
      {{"--genotype_model", "exact", "out.vcf", "a"}, "GVCFtyper: unknown genotype model exact", {}},
      {{"--max_alt_alleles", "-1", "out.vcf", "a"}, "GVCFtyper: invalid max_alt_alleles -1", {}},
      {{"-v", "a"}, "GVCFtyper: missing output file", {}},
      {{"out.vcf"}, "GVCFtyper: missing input vcf files", {}},
      {{"--merge", "out.vcf", "p1"}, "GVCFtyper: --merge must not have input reference or bam files", {}},
  };
  for (const Case& c : cases) {
    // Declared outside the lambda so the object outlives errorOf. It stays null when the
    // constructor throws, which is why the members are read only for accepted cases.
    std::unique_ptr<GVCFtyper> t;
    EXPECT_EQ(errorOf([&] { t = make(ctx, c.args); }), c.error) << c.args[0];
    if (c.error.empty()) {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->inputs, c.inputs);
      EXPECT_EQ(t->output, "out.vcf");
    }
  }
  auto t = make(ctx, {"--emit_mode", "ALL", "--genotype_model", "Multinomial", "--call_conf", "12.5", "--emit_conf",
                      "3", "--max_alt_alleles", "7", "--annotation", "PL,!DP", "--annotation", "none",
                      "--uniquify_samples", "-d", "known.vcf", "out.vcf", "a"});
  EXPECT_EQ(t->emitMode, VariantCallAlgo::kEmitAll);
  EXPECT_EQ(t->genotypeModel, VariantCallAlgo::kMultinomial);
  EXPECT_DOUBLE_EQ(t->callConf, 12.5);
  EXPECT_DOUBLE_EQ(t->emitConf, 3);
  EXPECT_EQ(t->param.max_alt_alleles, 7);
  // No option above sets this value, so it checks what the constructor itself leaves in param.
  EXPECT_EQ(t->param.bndMinMatch, 20);
  EXPECT_TRUE(t->param.uniquify_samples);
  EXPECT_EQ(t->dbsnp, "known.vcf");
  // A request list is split at commas and repeated options add to it, so "PL,!DP" and then "none"
  // give three entries. They are stored unresolved here; mergeVCFHeaders interprets them and
  // rejects unknown names.
  EXPECT_EQ(t->annotationRequests, (std::vector<std::string>{"PL", "!DP", "none"}));

  // Split groups and streamed execution exclude each other.
  testutil::write_file(dir.file("split.txt"), "G1\tS1\n");
  EXPECT_EQ(errorOf([&] { make(ctx, {"--split_by_sample", dir.file("split.txt"), "--io_threads", "1", "o", "a"}); }),
            "GVCFtyper: option --split_by_sample and --io_threads are mutually exclusive");
  // The same command line passes with a count of 0, so the conflict depends on the value and not
  // on the option being present.
  EXPECT_EQ(errorOf([&] { make(ctx, {"--split_by_sample", dir.file("split.txt"), "--io_threads", "0", "o", "a"}); }),
            "");

  AlgoContext noRef;
  EXPECT_EQ(errorOf([&] { make(noRef, {"o", "a"}); }), "GVCFtyper: Missing reference");

  // --merge: only without traversal, and with partial files.
  AlgoContext merging;
  // This context has no reference either, yet the second call below succeeds: the reference
  // demanded above is not required for a merge in this mode.
  merging.mode = NonTraversal;
  EXPECT_EQ(errorOf([&] { make(merging, {"--merge", "out.vcf"}); }), "GVCFtyper: no partial files for merge");
  auto m = make(merging, {"--merge", "out.vcf", "p1", "p2"});
  // The partial files do not become inputs; they are handled through mergeAction instead.
  EXPECT_TRUE(m->inputs.empty());
  EXPECT_TRUE(static_cast<bool>(m->mergeAction));
}

TEST_F(GVCFtyperTest, RepeatedPathWarnsOnceAndKeepsBoth) {
  testing::internal::CaptureStderr();
  auto t = make(ctx, {"-v", "b", "-v", "a", "out.vcf", "a", "b", "a", "c"});
  const std::string err = testing::internal::GetCapturedStderr();
  // The two -v paths come first, then the positional ones, with repeats kept in place. Path a
  // occurs three times but is warned about once, and the warnings come in name order, a before b,
  // although b was given first.
  EXPECT_EQ(t->inputs, (std::vector<std::string>{"b", "a", "a", "b", "a", "c"}));
  EXPECT_EQ(err,
            "Warning: GVCFtyper: input file a specified more than once\n"
            "Warning: GVCFtyper: input file b specified more than once\n");
}

// Runs f with standard input read from the file at path.
template <class F>
void withStdin(const std::string& path, F f) {
  fflush(stdin);
  // Keeps a second descriptor for the original standard input, since dup2 below closes descriptor
  // 0 and reuses its number. Code reading through stdin then gets the file without knowing about
  // the switch.
  const int saved = dup(0);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dup2(fd, 0);
  close(fd);
  // A stream remembers that it reached the end of its input. Without clearing that state, a read
  // after the switch could report the end at once, although descriptor 0 now leads to a new file.
  clearerr(stdin);
  f();
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
}

TEST_F(GVCFtyperTest, InputListOnStandardInput) {
  // The path has 1510 characters, so a reader that cuts lines at a small fixed size would split it
  // into several inputs.
  const std::string longPath = "/" + std::string(1500, 'x') + ".g.vcf.gz";
  // One list covers several line forms: a carriage return that must be stripped, an empty line
  // that must not become a path, and a last line that counts even without a newline.
  const std::string list = "first.g.vcf\r\n" + longPath + "\n\nlast.g.vcf";  // no final newline
  testutil::write_file(dir.file("list.txt"), list);
  {
    FILE* f = fopen(dir.file("list.txt").c_str(), "r");
    ASSERT_TRUE(f);
    // Starts with an entry to show that readInputList appends to the vector and does not replace
    // its contents.
    std::vector<std::string> paths = {"kept"};
    GVCFtyper::readInputList(f, paths);
    fclose(f);
    EXPECT_EQ(paths, (std::vector<std::string>{"kept", "first.g.vcf", longPath, "last.g.vcf"}));
  }
  withStdin(dir.file("list.txt"), [&] {
    // A "-" in last place is replaced by the listed paths, which follow the -v input. In
    // OptionsAndInputs the same "-" stands before another path and is kept as a plain name.
    auto t = make(ctx, {"-v", "a", "out.vcf", "-"});
    EXPECT_EQ(t->inputs, (std::vector<std::string>{"a", "first.g.vcf", longPath, "last.g.vcf"}));
  });
  testutil::write_file(dir.file("empty.txt"), "");
  withStdin(dir.file("empty.txt"), [&] {
    // An empty list adds no path, so the outcome is the same error as for a command line without
    // inputs.
    EXPECT_EQ(errorOf([&] { make(ctx, {"out.vcf", "-"}); }), "GVCFtyper: missing input vcf files");
  });
}

TEST(ParseGT, Texts) {
  struct Case {
    const char* text;
    std::vector<int> alleles;
    char sep;
  };
  // A missing allele is read as 0 when there is a separator, but a lone "." gives no alleles. A
  // text with both separators, 0/1|12, reports '|'. Truncated to 32 bits, 4294967297 would become
  // the valid allele 1; it has to become INT_MAX.
  const Case cases[] = {
      {"1", {1}, 0},       {"0/1", {0, 1}, '/'},   {"./.", {0, 0}, '/'},     {".", {}, 0},
      {"2|1", {2, 1}, '|'}, {"0/1|12", {0, 1, 12}, '|'}, {".|1", {0, 1}, '|'},
      // Allele numbers past the int range stay out of range instead of wrapping.
      {"0/4294967297", {0, INT_MAX}, '/'}, {"2147483647/1", {INT_MAX, 1}, '/'},
      {"99999999999999999999|0", {INT_MAX, 0}, '|'},
  };
  for (const Case& c : cases) {
    // The old entry 9 must be gone afterwards, even for "." where the result is empty, so parseGT
    // has to clear the vector before filling it.
    std::vector<int> a = {9};
    EXPECT_EQ(parseGT(c.text, static_cast<int>(strlen(c.text)), a), c.sep) << c.text;
    EXPECT_EQ(a, c.alleles) << c.text;
  }
}

// The vector holds one flag per input, 1 for an input with model likelihoods. The common value is
// returned, no inputs count as 0, and a mixture throws with the given name as prefix.
TEST(CheckInputModels, Kinds) {
  EXPECT_EQ(GVCFtyper::checkInputModels({}, "G"), 0);
  EXPECT_EQ(GVCFtyper::checkInputModels({0, 0}, "G"), 0);
  EXPECT_EQ(GVCFtyper::checkInputModels({1, 1, 1}, "G"), 1);
  EXPECT_EQ(errorOf([] { GVCFtyper::checkInputModels({1, 0}, "G"); }), "G: Mixed input file types");
}

TEST_F(GVCFtyperTest, MergedSamplesPloidiesAndHeader) {
  std::vector<std::string> paths = {
      single("s1", "S1", "1"),
      single("s2", "S2", "0/1"),
      single("s3", "S3", "./."),
      single("s4", "S4", "."),
      single("s5", "S5", ""),  // no record
      gvcf("m", gvcfHeader({"M1", "M2", "M3"}) +
                    "chr1\t5\t.\tA\t<NON_REF>\t.\t.\tEND=9\tGT:DP\t0/0/1\t1:3\t0|1\n"),
  };
  const std::vector<std::string> wantSamples = {"S1", "S2", "S3", "S4", "S5", "M1", "M2", "M3"};
  // Ploidy is the number of alleles in the first record's GT: "1" gives 1, "./." gives 2 and
  // "0/0/1" gives 3. A lone "." counts as 1 although parseGT returns no alleles for it, and S5,
  // which has no record, gets 2. The samples of one file may differ, as M1 to M3 do with 3, 1 and
  // 2.
  const std::vector<int32_t> wantPloidy = {1, 2, 2, 1, 2, 3, 1, 2};
  // No pool, fewer groups than inputs, and more groups than inputs.
  for (int workers : {0, 2, 9}) {
    // The pool is declared before the context that points into it and before the GVCFtyper using
    // it, so it is destroyed last.
    std::unique_ptr<testutil::Pool> pool;
    AlgoContext c = ctx;
    if (workers) {
      pool = std::make_unique<testutil::Pool>(workers);
      c.pool = &pool->pool;
    }
    std::vector<std::string> args = paths;
    args.insert(args.begin(), "out.vcf");
    auto t = make(c, args);
    testing::internal::CaptureStderr();
    t->mergeVCFHeaders();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << workers;
    EXPECT_EQ(t->samples, wantSamples) << workers;
    // Sample names are collected in t->samples alone. The merged header lists none, and each of
    // the eight samples, five single ones and three from the last file, maps to -1.
    EXPECT_TRUE(t->header.samples.empty());
    EXPECT_EQ(t->sampleToColumn, std::vector<int>(8, -1));
    EXPECT_EQ(t->ploidies, wantPloidy) << workers;
    ASSERT_EQ(t->sampleIndexes.size(), 6u);
    EXPECT_EQ(t->sampleIndexes[4], std::vector<int32_t>{4});
    // Indexes count over the whole sample list, not within a file or a task group. The sixth file
    // follows five single-sample files, so its samples are 5, 6 and 7 for any number of workers.
    EXPECT_EQ(t->sampleIndexes[5], (std::vector<int32_t>{5, 6, 7}));
    ASSERT_EQ(t->caches.size(), 6u);
    for (auto& cache : t->caches) EXPECT_TRUE(cache);
    EXPECT_FALSE(t->param.modelLikelihoods);

    // The gVCF lines are gone; the contigs of the reference stay.
    for (const std::string& l : t->header.lines) EXPECT_NE(l.rfind("GVCFBlock", 0), 0u) << l;
    // k is set back to 0 before each lookup, so no search depends on where an earlier one ended.
    int k = 0;
    EXPECT_FALSE(t->header.findEntry("ALT", "NON_REF", k));
    k = 0;
    EXPECT_FALSE(t->header.findEntry("INFO", "END", k));
    k = 0;
    EXPECT_FALSE(t->header.findEntry("FILTER", "LowQual", k));
    k = 0;
    // Being no annotation does not remove a field from the header. CUSTOMX stays declared here and
    // is only left out of infoKeys below.
    EXPECT_TRUE(t->header.findEntry("INFO", "CUSTOMX", k));
    EXPECT_EQ(t->header.getContigs().begin()->second.size(), 2u);

    // The inputs declare DP but not AC, AF or AN, so these keys cannot come from the input headers
    // alone.
    for (const char* key : {"AC", "AF", "AN", "DP"}) EXPECT_TRUE(t->infoKeys.count(key)) << key;
    EXPECT_FALSE(t->infoKeys.count("CUSTOMX"));
    EXPECT_FALSE(t->infoKeys.count("END"));
    EXPECT_TRUE(t->formatKeys.count("SB"));
    EXPECT_FALSE(t->formatKeys.count("CUSTOMF"));
  }
}

TEST_F(GVCFtyperTest, AnnotationRequests) {
  const std::string a = single("a", "A", "0/1");
  {
    // "none" overrides a key named in the same list: PL is requested too, yet both key sets end up
    // empty.
    auto t = make(ctx, {"--annotation", "PL,none", "out.vcf", a});
    t->mergeVCFHeaders();
    EXPECT_TRUE(t->infoKeys.empty());
    EXPECT_TRUE(t->formatKeys.empty());
  }
  {
    // A leading "!" takes one key away from the default selection and leaves the others, such as
    // AC, in place.
    auto t = make(ctx, {"--annotation", "!DP", "out.vcf", a});
    t->mergeVCFHeaders();
    EXPECT_FALSE(t->infoKeys.count("DP"));
    EXPECT_TRUE(t->infoKeys.count("AC"));
  }
  // Built outside errorOf on purpose: the constructor must accept the unknown key, and the failure
  // belongs to mergeVCFHeaders, which also writes a warning.
  auto t = make(ctx, {"--annotation", "NO_SUCH_KEY", "out.vcf", a});
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { t->mergeVCFHeaders(); }), "GVCFtyper: unknown annotations: NO_SUCH_KEY");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown annotation NO_SUCH_KEY"), std::string::npos);
}

TEST_F(GVCFtyperTest, HeaderFailures) {
  const std::string good = single("good", "G", "0/1");
  const std::string noBlock = gvcf("noblock", gvcfHeader({"X"}, false));
  const std::string noNonRef = gvcf("nononref", gvcfHeader({"X"}, true, false));
  std::string badContig = gvcfHeader({"X"});
  // Only the declared length of chr2 changes, from 500 to 501, so a difference of one base is
  // enough to make the input incompatible.
  badContig.replace(badContig.find("length=500"), 10, "length=501");
  const std::string wrongLength = gvcf("wrong", badContig);
  // An input counts as a model input only with both lines, the ID and the ML field. The idonly
  // file carries just the first and can therefore be merged with an ordinary input.
  const std::string modelExtra = "##PelmorixModelID=m1\n##FORMAT=<ID=ML,Number=.,Type=Float,Description=\"ML\">\n";
  const std::string model1 = single("model1", "M1", "0/1", modelExtra);
  const std::string model2 = single("model2", "M2", "0/1", modelExtra);
  const std::string idOnly = single("idonly", "I", "0/1", "##PelmorixModelID=m1\n");
  const std::string dup1 = single("dup1", "D", "0/1");
  const std::string dup2 = single("dup2", "D", "0/1");

  struct Case {
    std::vector<std::string> inputs;
    std::string error;
  };
  // The files sharing sample D stand at the two ends of the list, so with two workers they can
  // fall into different groups. Duplicates must still be found across the whole list.
  const Case cases[] = {
      {{good, noBlock}, "Input file " + noBlock + " is not a gvcf file"},
      {{noNonRef}, "Input file " + noNonRef + " is not a gvcf file"},
      {{good, wrongLength}, "contigs in vcf " + wrongLength + " are not compatible with the reference"},
      {{model1, good}, "GVCFtyper: Mixed input file types"},
      {{good, idOnly}, ""},  // a model ID without model fields is an ordinary input
      {{dup1, good, dup2}, "GVCFtyper: Duplicate sample names"},
  };
  for (int workers : {0, 2}) {
    std::unique_ptr<testutil::Pool> pool;
    AlgoContext c = ctx;
    if (workers) {
      pool = std::make_unique<testutil::Pool>(workers);
      c.pool = &pool->pool;
    }
    for (const Case& cs : cases) {
      std::vector<std::string> args = cs.inputs;
      args.insert(args.begin(), "out.vcf");
      auto t = make(c, args);
      testing::internal::CaptureStderr();
      EXPECT_EQ(errorOf([&] { t->mergeVCFHeaders(); }), cs.error) << workers << " " << cs.error;
      // The text is dropped, but the call is needed: it ends the capture, and gtest allows only
      // one capture of standard error at a time.
      testing::internal::GetCapturedStderr();
    }
    // One warning line per occurrence of a repeated name, in input order.
    auto t = make(c, {"out.vcf", dup1, good, dup2});
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { t->mergeVCFHeaders(); }), "GVCFtyper: Duplicate sample names");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "GVCFtyper: sample name D in " + dup1 +
                                                          " is a duplicate\nGVCFtyper: sample name D in " + dup2 +
                                                          " is a duplicate\n");
    auto u = make(c, {"--uniquify_samples", "out.vcf", dup1, good, dup2});
    u->mergeVCFHeaders();
    // The first D keeps its name and the later one gets a suffix. The order of the samples does
    // not change.
    EXPECT_EQ(u->samples, (std::vector<std::string>{"D", "G", "D:1"}));

    auto m = make(c, {"out.vcf", model1, model2});
    m->mergeVCFHeaders();
    EXPECT_TRUE(m->param.modelLikelihoods);
  }
}

TEST_F(GVCFtyperTest, IncompatibleHeaderInGroup) {
  // A target without the input's contigs cannot take its header.
  const std::string a = single("a", "A", "0/1");
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ref->getContigs(contigs, byName);
  std::vector<std::string> paths = {a};
  std::vector<std::unique_ptr<VCFCache>> caches(1);
  std::vector<std::vector<int32_t>> indexes(1);
  std::vector<int32_t> ploidies;
  // The per-input vectors are sized beforehand, with one slot for the single path, while ploidies
  // starts empty. The call covers the input range from 0 up to, but not including, 1.
  std::vector<char> models(1);
  VCFHeader target;
  EXPECT_EQ(errorOf([&] {
              loadInputHeaders(paths, 0, 1, GenomeIndex::Param(), caches, target, indexes, ploidies, models, contigs,
                               byName);
            }),
            "Incompatible input file " + a);
  // The cache must be stored in its slot before the header is rejected, so that the unique_ptr
  // here still owns it after the throw.
  EXPECT_TRUE(caches[0]);  // kept for the owner to delete
}

TEST_F(GVCFtyperTest, ProgressLinesAboveHundredInputs) {
  const std::string a = single("a", "A", "0/1");
  // The two counts sit on either side of the limit: 100 inputs must not print the full set of
  // progress lines, and 101 must.
  for (int n : {100, 101}) {
    testutil::Pool pool(3);
    AlgoContext c = ctx;
    c.pool = &pool.pool;
    // The copies all hold the same sample A, so without this option the merge would end with the
    // duplicate-name error.
    std::vector<std::string> args = {"--uniquify_samples", "out.vcf"};
    for (int i = 0; i < n; ++i) {
      const std::string p = dir.file("copy" + std::to_string(i) + ".g.vcf.gz");
      // The second round finds the first 100 copies in place and writes only copy100. Copying the
      // index along with the data works because the bytes are identical, and it avoids running
      // bgzip and tabix for each file.
      if (!testutil::file_exists(p)) {
        testutil::write_file(p, testutil::read_file(a));
        testutil::write_file(p + ".tbi", testutil::read_file(a + ".tbi"));
      }
      args.push_back(p);
    }
    auto t = make(c, args);
    testing::internal::CaptureStderr();
    t->mergeVCFHeaders();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t->samples.size(), static_cast<size_t>(n));
    EXPECT_EQ(t->samples[1], "A:1");
    const bool lines = err.find("Preparing input files (mem ") != std::string::npos &&
                       err.find("Merging input headers (mem ") != std::string::npos &&
                       err.find("Input files ready (mem ") != std::string::npos;
    EXPECT_EQ(lines, n > 100) << err;
  }
}

TEST_F(GVCFtyperTest, ReportsInputSizes) {
  const std::string a = single("a", "A", "0/1");
  // The second input does not exist, yet construction succeeds. report can be called without
  // merging headers first; it gives the size of the compressed file in bytes, and -1 for the one
  // that is absent.
  auto t = make(ctx, {dir.file("out.vcf"), a, dir.file("gone.g.vcf.gz")});
  std::map<std::string, std::vector<std::string>> stats;
  t->report(stats);
  ASSERT_EQ(stats["input file size"].size(), 2u);
  EXPECT_EQ(stats["input file size"][0], std::to_string(testutil::read_file(a).size()));
  EXPECT_EQ(stats["input file size"][1], "-1");
}

}  // namespace
