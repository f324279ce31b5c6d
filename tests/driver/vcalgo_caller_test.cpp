// The variant-calling base end to end: a caller registered only in this
// program runs through driver_main on seeded samples; bcftools and tabix
// judge the VCF and gVCF it writes (header lines, provenance, known-variant
// IDs, blocks tiling every position, sorted output at shard borders), and
// the output is the same at every thread count, for sharded runs joined by
// --merge and for split groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"
#include "support/vcalgo_test_caller.h"

namespace {

// A namespace-scope object, so its constructor has run before the first test starts. The name
// given here is the word the tests pass to --algo, and it also appears in the provenance line and
// the error prefixes they expect.
TemplateAlgoBuilder<vcalgotest::TestCaller> callerBuilder("TestCaller");

using drivertest::Outcome;
using testutil::run;
using testutil::run_output;

// Single quotes keep the shell from touching the percent signs, angle brackets and tabs of
// bcftools formats. The text itself must not hold a single quote, which would end the quoting
// early.
std::string quote(const std::string& s) { return "'" + s + "'"; }
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Seeded data: two contigs, three samples with planted SNPs (some at shard
// borders), reads of 100 bases at about 10x per sample, a dbSNP file and one
// with other contigs.
struct Data {
  testutil::TempDir dir;
  // The order counts: the FASTA, the @SQ lines and the reads follow it. With 5000-base shards chr1
  // splits into six full ones and chr2 into two full ones and a rest of 2000.
  std::vector<std::pair<std::string, int>> contigs = {{"chr1", 30000}, {"chr2", 12000}};
  std::map<std::string, std::string> seq;
  // contig -> 0-based position -> (alt base, per-sample genotype 0/1/2)
  std::map<std::string, std::map<int, std::pair<char, std::array<int, 3>>>> snps;
  // Stays false unless the whole tool chain at the end of the constructor succeeds; SetUp reads it
  // before each test.
  bool ok = false;

  Data() {
    // The seed is fixed, and values come straight from the generator by modulo, not through a
    // library distribution, so the data is the same with any standard library. Adding, removing or
    // reordering a draw changes everything generated after it.
    std::mt19937 rng(20251217);
    std::string fa;
    for (auto& [name, len] : contigs) {
      std::string s(static_cast<size_t>(len), 'A');
      for (char& c : s) c = "ACGT"[rng() % 4];
      seq[name] = s;
      fa += ">" + name + "\n";
      for (int i = 0; i < len; i += 60) fa += s.substr(static_cast<size_t>(i), 60) + "\n";
      // SNPs every ~300 bases, plus the last base of each 5000-base shard.
      std::set<int> at;
      // Steps are 250 to 349 bases, and the 150 bases at either end of a contig are left out here.
      // The set sorts the positions and folds a random one that falls on a shard end into the
      // planted one.
      for (int p = 150; p < len - 150; p += 250 + static_cast<int>(rng() % 100)) at.insert(p);
      // 0-based 4999, 9999 and so on, which are VCF positions 5000, 10000 and so on. For chr1 the
      // last is 29999, the final base of the contig.
      for (int p = 4999; p < len; p += 5000) at.insert(p);
      for (int p : at) {
        char ref = s[static_cast<size_t>(p)];
        char alt;
        do alt = "ACGT"[rng() % 4];
        while (alt == ref);
        std::array<int, 3> g;
        // All three draws can be 0, and then no read carries the SNP. Such sites stay in snps but
        // are left out of the count of expected calls.
        for (int& x : g) x = static_cast<int>(rng() % 3);
        // Gives the shard-end SNPs carriers in all three samples, so a call there does not hang on
        // the draw. The draws above still happen, which keeps the generator in step.
        if (p % 5000 == 4999) g = {1, 2, 1};
        snps[name][p] = {alt, g};
      }
    }
    testutil::write_file(dir.file("ref.fa"), fa);
    // Reads: per sample, starts every ~10 bases, forward or reverse.
    std::string head = "@HD\tVN:1.6\tSO:coordinate\n";
    for (auto& [name, len] : contigs) head += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\n";
    std::string all = head, one = head;
    for (int s = 0; s < 3; ++s) all += "@RG\tID:g" + std::to_string(s) + "\tSM:S" + std::to_string(s + 1) + "\n";
    // The single-sample header has one read group, so reads written to that file must all name g0.
    one += "@RG\tID:g0\tSM:S1\n";
    std::string body;
    int serial = 0;
    for (auto& [name, len] : contigs) {
      const std::string& s = seq[name];
      // Steps are 1 to 19, 10 on average, so 100-base reads lie about ten deep over the three
      // samples together and roughly three deep for one sample. The loop condition keeps reads
      // inside the contig, so its very last base is covered only by a read that starts exactly 100
      // bases before the end.
      for (int start = 0; start + 100 <= len; start += 1 + static_cast<int>(rng() % 19)) {
        int sample = static_cast<int>(rng() % 3);
        // Each read carries one haplotype of its sample.
        int hap = static_cast<int>(rng() % 2);
        std::string bases = s.substr(static_cast<size_t>(start), 100);
        // Visits just the SNPs inside the read, from start up to but not including start + 100.
        // For a read at 4950 the SNP at 4999 changes index 49.
        for (auto it = snps[name].lower_bound(start); it != snps[name].end() && it->first < start + 100; ++it) {
          int g = it->second.second[static_cast<size_t>(sample)];
          // Genotype 2 puts the ALT on either haplotype, genotype 1 on haplotype 1 alone, so about
          // half of a heterozygous sample's reads show it. With genotype 0 the reference base
          // stays.
          if (g == 2 || (g == 1 && hap == 1)) bases[static_cast<size_t>(it->first - start)] = it->second.first;
        }
        if (rng() % 200 == 0) bases[rng() % 100] = 'N';
        // Flag 16 marks a reverse-strand read. SAM stores the sequence in reference direction for
        // both strands, so the bases need no reverse complement.
        int flag = rng() % 2 ? 16 : 0;
        std::string line = "r" + std::to_string(serial++) + "\t" + std::to_string(flag) + "\t" + name + "\t" +
                           std::to_string(start + 1) + "\t60\t100M\t*\t0\t0\t" + bases + "\t" +
                           std::string(100, 'I') + "\tRG:Z:g" + std::to_string(sample) + "\n";
        body += line;
        // The single-sample input holds every read, as sample S1.
        one += line.substr(0, line.size() - 2) + "0\n";
      }
    }
    all += body;
    testutil::write_file(dir.file("all.sam"), all);
    testutil::write_file(dir.file("one.sam"), one);
    // dbSNP: every third planted SNP with its ALT (one with a second ALT),
    // and a few with a wrong ALT.
    std::string vcf = "##fileformat=VCFv4.2\n";
    for (auto& [name, len] : contigs) vcf += "##contig=<ID=" + name + ",length=" + std::to_string(len) + ">\n";
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Disagrees with the reference twice: chr1 is 31000 long instead of 30000, and chrX is not in
    // the reference at all.
    std::string other = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=31000>\n##contig=<ID=chrX,length=5000>\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Runs on across both contigs without a reset, so the IDs made from it are unique in the file.
    int k = 0;
    for (auto& [name, len] : contigs)
      for (auto& [p, v] : snps[name]) {
        ++k;
        char ref = seq[name][static_cast<size_t>(p)];
        std::string alt(1, v.first);
        if (k % 3 == 0) {
          // Applies when k is a multiple of 6: k = 3 gets one ALT, k = 6 gets two. The planted ALT
          // comes first, and the caller has to find its allele within a list.
          if (k % 2 == 0) alt += std::string(",") + (v.first == 'T' ? 'G' : 'T');
          vcf += name + "\t" + std::to_string(p + 1) + "\trs" + std::to_string(k) + "\t" + ref + "\t" + alt +
                 "\t.\t.\t.\n";
        } else if (k % 7 == 0) {
          // Takes the next letter in the cycle A, C, G, T and steps once more if that is the
          // reference base. With ALT C and REF G, C leads to G, which is REF, so the result is T.
          // It differs from both, since two steps cannot come back to the start.
          char wrong = "ACGT"[(std::string("ACGT").find(v.first) + 1) % 4];
          if (wrong == ref) wrong = "ACGT"[(std::string("ACGT").find(wrong) + 1) % 4];
          vcf += name + "\t" + std::to_string(p + 1) + "\tbad" + std::to_string(k) + "\t" + ref + "\t" + wrong +
                 "\t.\t.\t.\n";
        }
      }
    other += "chr1\t200\trsx\tA\tC\t.\t.\t.\n";
    testutil::write_file(dir.file("dbsnp.vcf"), vcf);
    testutil::write_file(dir.file("other.vcf"), other);
    // The steps build on one another: sorting comes before indexing, and bgzip before tabix. bgzip
    // replaces the plain file, which is why the tests name dbsnp.vcf.gz and other.vcf.gz. The &&
    // chain makes a failure anywhere leave ok false.
    ok = run("cd " + quote(dir.path()) +
             " && samtools faidx ref.fa && samtools sort --no-PG -o all.bam all.sam 2>/dev/null && samtools index "
             "all.bam && samtools sort --no-PG -o one.bam one.sam 2>/dev/null && samtools index one.bam && "
             "bgzip -f dbsnp.vcf && tabix -p vcf dbsnp.vcf.gz && bgzip -f other.vcf && tabix -p vcf other.vcf.gz") ==
         0;
  }
};

// The data set is built once and shared by the suite. Tests also write their outputs into the same
// folder and reuse names such as whole.vcf.gz, so a test must make the files it compares instead
// of counting on an earlier test, and tests of one process cannot run side by side.
class CallerRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With a tool missing the function returns with data still null, and SetUp then reports it for
    // each test.
    for (const char* t : {"samtools", "bcftools", "bgzip", "tabix"})
      if (!testutil::have_tool(t)) return;
    data = new Data;
  }
  static void TearDownTestSuite() {
    delete data;
    data = nullptr;
  }
  void SetUp() override {
    if (!data || !data->ok) PELMORIX_TOOL_MISSING() << "samtools, bcftools, bgzip and tabix are needed";
  }
  // driver_main with these words, in the data folder.
  static Outcome driver(const std::string& words) {
    std::vector<std::string> args;
    // Splits on whitespace alone and does not interpret quotes, so a word holding a space, or an
    // empty word, has to go through the vector overload.
    std::istringstream is(words);
    std::string w;
    while (is >> w) args.push_back(w);
    return drivertest::runMain(data->dir.path(), args);
  }
  static Outcome driver(std::vector<std::string> args) { return drivertest::runMain(data->dir.path(), std::move(args)); }
  static std::string path(const std::string& name) { return data->dir.file(name); }
  // Decompressed output without the Date of the provenance line.
  static std::string body(const std::string& file) {
    // Checked before the line is filtered out, since a missing or doubled provenance line would
    // otherwise go unseen in the comparison.
    EXPECT_EQ(run_output("bgzip -dc " + quote(path(file)) + " | grep -c '^##PelmorixCommandLine'"), "1\n");
    std::string text = run_output("bgzip -dc " + quote(path(file)));
    std::string out;
    std::istringstream is(text);
    std::string l;
    // The provenance line holds the run's own command line and date.
    while (std::getline(is, l))
      if (l.rfind("##PelmorixCommandLine.", 0) != 0) out += l + "\n";
    return out;
  }
  static std::string query(const std::string& format, const std::string& file, const std::string& extra = "") {
    // The extra options reach the shell unquoted so that they can be several words; a filter
    // expression must bring its own quotes. A failing bcftools is recorded as a test failure, yet
    // the text read so far is still returned.
    int st = 0;
    std::string out = run_output("bcftools query " + extra + " -f " + quote(format) + " " + quote(path(file)), &st);
    EXPECT_EQ(st, 0) << file;
    return out;
  }
  static Data* data;
};
Data* CallerRun::data = nullptr;

// Every position of every contig is in exactly one record, in order.
void expectTiling(const std::string& records, const Data& d) {
  // Holds, per contig, the 1-based position the next record must start at.
  std::map<std::string, long> next;
  std::istringstream is(records);
  std::string chrom, pos, end;
  std::string lastChrom;
  while (is >> chrom >> pos >> end) {
    if (chrom != lastChrom) {
      // A contig change starts a new count, so coming back to an earlier contig has to be caught
      // here. The ASSERT macros leave only this function; the calling test goes on.
      ASSERT_EQ(next.count(chrom), 0u) << "contig " << chrom << " appears twice";
      next[chrom] = 1;
      lastChrom = chrom;
    }
    // A record without END spans one base. After a block 1 to 149 the next start is 150; a SNP
    // record there with END missing moves it to 151.
    long p = std::stol(pos), e = end == "." ? p : std::stol(end);
    ASSERT_EQ(p, next[chrom]) << chrom << ":" << p;
    ASSERT_GE(e, p);
    next[chrom] = e + 1;
  }
  // The last record must end on the contig's last base, so chr1 has to stand at 30001. A contig
  // without records reads as 0 from the map and fails as well.
  for (auto& [name, len] : d.contigs) EXPECT_EQ(next[name], len + 1) << name;
}

TEST_F(CallerRun, VariantModeHeaderProvenanceAndKnownIds) {
  // Holds a double quote and a backslash, the two characters that need escaping inside a quoted
  // header value.
  const std::string tag = "a\"b\\c";
  const std::string url = "https://bucket.example/x.bam?X-Amz-Signature=deadbeef&part=1";
  Outcome o = driver({"-r", "ref.fa", "-i", "all.bam", "-t", "2", "--algo", "TestCaller", "--emit_conf", "10",
                      "--dbsnp", "dbsnp.vcf.gz", "--tag", tag, "--tag", url, "v.vcf.gz"});
  ASSERT_EQ(o.status, 0) << o.err;
  int st = 0;
  std::string hdr = run_output("bcftools view -h " + quote(path("v.vcf.gz")), &st);
  ASSERT_EQ(st, 0) << hdr;
  EXPECT_EQ(run("bcftools view " + quote(path("v.vcf.gz")) + " > /dev/null"), 0);
  // Expected because --emit_conf 10 sets the emit threshold apart from the other one. With both at
  // 30, AnnotationListsShapeTheHeader expects this line to be absent.
  EXPECT_TRUE(has(hdr, "##FILTER=<ID=LowQual,Description=\"Low quality\">")) << hdr;
  EXPECT_TRUE(has(hdr, "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership\">")) << hdr;
  EXPECT_TRUE(has(hdr, "##reference=file://ref.fa\n")) << hdr;
  EXPECT_TRUE(has(hdr, "\tFORMAT\tS1\tS2\tS3\n"));
  // The version text is part of the match, so a version change has to be carried over here.
  size_t at = hdr.find("##PelmorixCommandLine.TestCaller=<ID=TestCaller,Version=\"pelmorix-vuridera-202503.02\",Date=\"");
  ASSERT_NE(at, std::string::npos) << hdr;
  std::string line = hdr.substr(at, hdr.find('\n', at) - at);
  // In the URL the parameter names stay and their values become ***, while the tag's quote and
  // backslash each gain a backslash. Words keep their command-line order.
  EXPECT_TRUE(has(line, "--algo TestCaller --emit_conf 10 --dbsnp dbsnp.vcf.gz --tag a\\\"b\\\\c --tag "
                        "https://bucket.example/x.bam?X-Amz-Signature=***&part=*** v.vcf.gz\">"))
      << line;
  // Searches the whole header, so the value may not turn up in some other line either.
  EXPECT_FALSE(has(hdr, "deadbeef"));
  // bcftools reads the quoted value back as one whole attribute.
  std::string again = run_output("bcftools view -h " + quote(path("v.vcf.gz")) +
                                 " | bcftools view -h - | grep -c PelmorixCommandLine");
  EXPECT_EQ(again, "1\n");

  // The calls: planted SNPs, with IDs where dbSNP has the same change.
  std::string calls = query("%CHROM\t%POS\t%ID\t%REF\t%ALT\t%INFO/DB\n", "v.vcf.gz");
  std::istringstream is(calls);
  std::string chrom, pos, id, ref, alt, db;
  int called = 0, withId = 0;
  std::map<std::string, std::string> wantIds;
  // Both files use 1-based positions, so contig and position serve as the key directly. The ALT
  // column is read just to keep the four-column stream in step.
  std::string known = run_output("bgzip -dc " + quote(path("dbsnp.vcf.gz")) + " | grep -v '^#' | cut -f1,2,3,5");
  std::istringstream ks(known);
  std::string kc, kp, kid, kalt;
  while (ks >> kc >> kp >> kid >> kalt) wantIds[kc + ":" + kp] = kid;
  while (is >> chrom >> pos >> id >> ref >> alt >> db) {
    ++called;
    int p = std::stoi(pos) - 1;
    auto it = data->snps[chrom].find(p);
    // One call away from a planted site ends the test. The reads differ from the reference only by
    // planted SNPs and a few N bases, so there is nothing else to call.
    ASSERT_NE(it, data->snps[chrom].end()) << chrom << ":" << pos << " was not planted";
    EXPECT_EQ(alt, std::string(1, it->second.first));
    auto k = wantIds.find(chrom + ":" + pos);
    // IDs starting with "bad" sit at planted positions with a different ALT. They fall into the
    // else branch, which proves that sharing a position is not enough to receive an ID or the DB
    // flag.
    if (k != wantIds.end() && k->second.rfind("rs", 0) == 0) {
      EXPECT_EQ(id, k->second) << chrom << ":" << pos;
      EXPECT_EQ(db, "1");
      ++withId;
    } else {
      EXPECT_EQ(id, ".") << chrom << ":" << pos;
      EXPECT_EQ(db, ".");
    }
  }
  size_t planted = 0;
  for (auto& [c, m] : data->snps)
    for (auto& [p, v] : m) planted += (v.second[0] + v.second[1] + v.second[2]) > 0;
  // Finding the sites is held to 80 percent, not to all of them, because with about three reads
  // per sample the ALT of a lone heterozygous carrier may be seen too rarely.
  EXPECT_GE(called, static_cast<int>(planted * 8 / 10));
  EXPECT_GT(withId, 10);
  // Genotype fields are there for every called sample; a sample without
  // reads is a no-call with nothing else.
  std::string fmt = query("[%GT:%AD:%DP:%GQ:%PL\n]", "v.vcf.gz");
  std::istringstream fs(fmt);
  std::string g;
  int noCalls = 0;
  while (std::getline(fs, g)) {
    // The brackets in the format give one line per sample and record. A line is either missing in
    // all five fields or must hold no dot at all, so a half-filled genotype fails.
    if (g == "./.:.:.:.:.") ++noCalls;
    else EXPECT_FALSE(has(g, ".")) << g;
  }
  // There are three genotype lines per record, so with 140 calls fewer than 35 of 420 may be
  // no-calls, about one in twelve.
  EXPECT_LT(noCalls, called / 4);
}

TEST_F(CallerRun, KnownVariantContigsMustMatchTheReference) {
  Outcome o = driver("-r ref.fa -i all.bam --algo TestCaller --dbsnp other.vcf.gz bad.vcf.gz");
  EXPECT_NE(o.status, 0);
  EXPECT_TRUE(has(o.err, "TestCaller: contigs in vcf other.vcf.gz are not compatible with the reference")) << o.err;
  // The refused run must not leave an output file behind.
  EXPECT_FALSE(testutil::file_exists(path("bad.vcf.gz")));
}

TEST_F(CallerRun, ArgumentErrors) {
  struct Case {
    std::string words, err;
  };
  // The first case fails because all.bam holds three samples. Each message is matched as a
  // substring of the error output, together with a non-zero exit status.
  const Case cases[] = {
      {"-r ref.fa -i all.bam --algo TestCaller --emit_mode gvcf g.vcf.gz",
       "TestCaller: Only a single sample is allowed in GVCF emit mode"},
      {"-r ref.fa -i all.bam --algo TestCaller --annotation !XYZ,none,DP x.vcf.gz", "TestCaller: unknown annotations"},
      {"-r ref.fa -i all.bam --algo TestCaller --gq_bands 0-10 x.vcf.gz", "TestCaller: invalid GQ bands 0-10"},
      {"-r ref.fa -i all.bam --algo TestCaller --merge x.vcf.gz v.vcf.gz",
       "TestCaller: --merge must not have input reference or bam files"},
      {"--algo TestCaller --merge x.vcf.gz", "TestCaller: no partial files for merge"},
  };
  for (const Case& c : cases) {
    Outcome o = driver(c.words);
    EXPECT_NE(o.status, 0) << c.words;
    EXPECT_TRUE(has(o.err, c.err)) << c.words << "\n" << o.err;
  }
  // Here the one unknown name must be spelled out, without its leading exclamation mark; the
  // newline in the expected text pins where the name ends.
  Outcome o = driver("-r ref.fa -i all.bam --algo TestCaller --annotation !XYZ x.vcf.gz");
  EXPECT_TRUE(has(o.err, "TestCaller: unknown annotation XYZ\n")) << o.err;
}

TEST_F(CallerRun, AnnotationListsShapeTheHeader) {
  struct Case {
    std::string list;
    std::vector<std::string> present, absent;
  };
  // "none" starts from an empty set and adds the names that follow, while "!" takes a name out of
  // the default set. The third entry also carries an option, which works because driver splits the
  // joined text into words.
  const Case cases[] = {
      {"none,DP", {"##INFO=<ID=DP,"}, {"##INFO=<ID=MQ,", "##INFO=<ID=AC,", "##INFO=<ID=MQ0,"}},
      {"!MQ0", {"##INFO=<ID=DP,", "##INFO=<ID=FS,", "##INFO=<ID=ExcessHet,"}, {"##INFO=<ID=MQ0,"}},
      // gVCF mode keeps the per-sample table.
      {"none,SB --emit_mode gvcf", {"##FORMAT=<ID=SB,Number=4,Type=Integer"},
       {"##INFO=<ID=FS,", "##INFO=<ID=SOR,", "ID=SAC,", "##INFO=<ID=DP,"}},
  };
  for (const Case& c : cases) {
    // gVCF mode accepts a single sample, so that case needs the one-sample file.
    const std::string bam = c.list.find("gvcf") != std::string::npos ? "one.bam" : "all.bam";
    Outcome o = driver("-r ref.fa -i " + bam + " --shard chr2:1-2000 --algo TestCaller --annotation " + c.list +
                       " a.vcf.gz");
    ASSERT_EQ(o.status, 0) << c.list << "\n" << o.err;
    std::string hdr = run_output("bcftools view -h " + quote(path("a.vcf.gz")));
    for (const std::string& p : c.present) EXPECT_TRUE(has(hdr, p)) << c.list << ": " << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(has(hdr, p)) << c.list << ": " << p;
    // Both thresholds at 30 outside the all mode: no LowQual line.
    EXPECT_FALSE(has(hdr, "ID=LowQual")) << c.list;
  }
  Outcome o = driver("-r ref.fa -i all.bam --shard chr2:1-2000 --algo TestCaller --annotation LAD a.vcf.gz");
  EXPECT_NE(o.status, 0);
  EXPECT_TRUE(has(o.err, "TestCaller: unknown annotation LAD\n")) << o.err;
}

TEST_F(CallerRun, SameOutputAtEveryThreadCount) {
  for (const char* mode : {"variant", "gvcf"}) {
    SCOPED_TRACE(mode);
    const std::string bam = std::string(mode) == "gvcf" ? "one.bam" : "all.bam";
    // Declared inside the mode loop, so each mode gets its own baseline, taken from the
    // single-threaded run.
    std::string first;
    for (const char* t : {"1", "2", "8"}) {
      const std::string out = std::string("t") + t + ".vcf.gz";
      // Shards of 5000 put the borders right behind planted SNPs, where a record lost, doubled or
      // out of order between threads would show up.
      Outcome o = driver("-r ref.fa -i " + bam + " -t " + t + " --traverse_param 5000/700 --algo TestCaller "
                         "--emit_mode " + mode + " " + out);
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(run("tabix -f -p vcf " + quote(path(out))), 0);  // sorted, tabix-indexable
      std::string b = body(out);
      if (first.empty()) first = b;
      else EXPECT_EQ(b, first) << "-t " << t;
    }
  }
}

TEST_F(CallerRun, GVCFBlocksTileEveryPosition) {
  Outcome o = driver("-r ref.fa -i one.bam -t 3 --traverse_param 5000/900 --algo TestCaller --emit_mode gvcf "
                     "--dbsnp dbsnp.vcf.gz g.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string hdr = run_output("bcftools view -h " + quote(path("g.vcf.gz")));
  EXPECT_TRUE(has(hdr, "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)\n")) << hdr;
  EXPECT_TRUE(has(hdr, "##GVCFBlock59-60=minGQ=59(inclusive),maxGQ=60(exclusive)\n"));
  EXPECT_TRUE(has(hdr, "##GVCFBlock90-99=minGQ=90(inclusive),maxGQ=99(exclusive)\n"));
  EXPECT_TRUE(has(hdr, "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)\n"));
  // The count fits 60 bands of width one from 0-1 to 59-60, three of width ten up to 90, then
  // 90-99 and the open-ended 99 band: 60 + 3 + 2 = 65.
  EXPECT_EQ(run_output("bcftools view -h " + quote(path("g.vcf.gz")) + " | grep -c '^##GVCFBlock'"), "65\n");
  EXPECT_TRUE(has(hdr, "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">"));
  EXPECT_TRUE(has(hdr, "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">"));
  std::string recs = query("%CHROM\t%POS\t%INFO/END\n", "g.vcf.gz");
  expectTiling(recs, *data);
  // The planted SNPs at the shard ends (0-based 4999, 9999, ...) are
  // variant records right before a border.
  std::string calls = query("%CHROM\t%POS\t%ALT\n", "g.vcf.gz", "-i 'ALT!=\"<NON_REF>\"'");
  // Reads of all three samples are pooled in one.bam. With genotypes 1, 2 and 1 at these sites,
  // about two thirds of the reads carry the ALT, 4 of 6 haplotypes.
  EXPECT_TRUE(has(calls, "chr1\t5000\t")) << calls;
  EXPECT_TRUE(has(calls, "chr1\t10000\t")) << calls;
  EXPECT_TRUE(has(calls, "chr2\t10000\t")) << calls;
  // FS, selected by default, becomes the per-sample SB table in gVCF mode.
  EXPECT_TRUE(has(hdr, "##FORMAT=<ID=SB,Number=4,Type=Integer")) << hdr;
  EXPECT_FALSE(has(hdr, "##INFO=<ID=FS,"));
  EXPECT_FALSE(has(hdr, "##INFO=<ID=SOR,"));
  EXPECT_FALSE(has(hdr, "##INFO=<ID=MQ,"));
  // The caller's SNP sites take the pileup path, which writes no SB table;
  // the raw mapping quality is there.
  std::string raw = query("%INFO/RAW_MQandDP\n", "g.vcf.gz", "-i 'ALT!=\"<NON_REF>\"'");
  // Without this check an empty result would pass the next one, which only looks for a
  // missing-value dot.
  EXPECT_FALSE(raw.empty());
  EXPECT_FALSE(has(raw, ".")) << raw.substr(0, 300);
  // Block records carry their depth fields.
  std::string blocks = query("[%GT %GQ %MIN_DP %DP %PL]\n", "g.vcf.gz", "-i 'ALT=\"<NON_REF>\"'");
  // Looks for a dot between two spaces, which covers the middle fields GQ, MIN_DP and DP.
  EXPECT_FALSE(has(blocks, " . ")) << blocks.substr(0, 400);
}

TEST_F(CallerRun, ShardRunsJoinedByMerge) {
  for (const char* mode : {"variant", "gvcf"}) {
    SCOPED_TRACE(mode);
    const std::string bam = std::string(mode) == "gvcf" ? "one.bam" : "all.bam";
    const std::string common = "-r ref.fa -i " + bam + " --traverse_param 5000/700 ";
    const std::string algo = std::string(" --algo TestCaller --emit_mode ") + mode + " ";
    ASSERT_EQ(driver(common + "-t 2" + algo + "whole.vcf.gz").status, 0);
    // The cut after 15000 lies on a 5000-base shard border and directly behind a planted SNP, so
    // the parts have the same shard borders as the whole run.
    Outcome a = driver(common + "--shard chr1:1-15000" + algo + "p1.vcf.gz");
    ASSERT_EQ(a.status, 0) << a.err;
    Outcome b = driver(common + "--shard chr1:15001-30000 --shard chr2" + algo + "p2.vcf.gz");
    ASSERT_EQ(b.status, 0) << b.err;
    // The merge run takes the algorithm and emit mode again but neither reference nor reads, which
    // --merge refuses.
    Outcome m = driver(std::string("-t 2 --algo TestCaller --emit_mode ") + mode + " --merge m.vcf.gz p1.vcf.gz p2.vcf.gz");
    ASSERT_EQ(m.status, 0) << m.err;
    // Compares records without headers, since the provenance lines hold different command lines.
    EXPECT_EQ(run_output("bcftools view -H " + quote(path("m.vcf.gz"))),
              run_output("bcftools view -H " + quote(path("whole.vcf.gz"))));
    EXPECT_EQ(run("tabix -f -p vcf " + quote(path("m.vcf.gz"))), 0);
    EXPECT_TRUE(has(m.err, "input file size: ")) << m.err;
  }
}

// Parts in any order give the whole run's records; a part given twice, a
// copy, a finished VCF and another caller's part are refused.
TEST_F(CallerRun, MergeOrdersAndRefusedParts) {
  const std::string common = "-r ref.fa -i all.bam --traverse_param 5000/700 ";
  ASSERT_EQ(driver(common + "-t 2 --algo TestCaller whole.vcf.gz").status, 0);
  const char* shards[] = {"chr1:1-15000", "chr1:15001-30000", "chr2"};
  std::vector<std::string> parts;
  for (int i = 0; i < 3; ++i) {
    parts.push_back("mp" + std::to_string(i + 1) + ".vcf.gz");
    Outcome o = driver(common + "--shard " + shards[i] + " --algo TestCaller " + parts.back());
    ASSERT_EQ(o.status, 0) << o.err;
  }
  // Covers the same region as the third part but comes from another algorithm, so only its origin
  // can be the reason to refuse it.
  Outcome g = driver(common + "--shard chr2 --algo Genotyper geno.vcf.gz");
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string want = run_output("bcftools view -H " + quote(path("whole.vcf.gz")));
  // Guards against an empty or failed whole run, with which empty merge results would agree.
  ASSERT_GT(want.size(), 1000u);
  // Lambdas are used because driver is overloaded and the helper needs the form taking one string.
  // The parts are listed in genome order, and the two files after them are the ones to be refused.
  drivertest::expectMergeTable([](const std::string& a) { return driver(a); }, data->dir.path(),
                               "--algo TestCaller --merge", parts, {"whole.vcf.gz", "geno.vcf.gz"},
                               [](const std::string& f) { return run_output("bcftools view -H " + quote(path(f))); },
                               want, drivertest::MergeKind::Sorted);
}

TEST_F(CallerRun, SplitGroupsEqualBcftoolsSampleSelection) {
  // A line starting with a tab carries on the group named above it, so S2 lands in g1 as well as
  // in g2, and the merge has to reject that.
  testutil::write_file(path("groups.txt"), "g1.vcf.gz\tS1\tS3\n\tS2\ng2.vcf.gz\n\tS2\n");
  // A problem in the groups is reported by the merge run.
  ASSERT_EQ(driver("-r ref.fa -i all.bam --shard chr1:1-15000 --algo TestCaller s1.vcf.gz").status, 0);
  ASSERT_EQ(driver("-r ref.fa -i all.bam --shard chr1:15001-30000 --shard chr2 --algo TestCaller s2.vcf.gz").status, 0);
  Outcome bad = driver("--algo TestCaller --split_by_sample groups.txt --merge sm.vcf.gz s1.vcf.gz s2.vcf.gz");
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(has(bad.err, "TestCaller: sample name 'S2' in both split group 'g2.vcf.gz' and 'g1.vcf.gz'\n")) << bad.err;
  EXPECT_TRUE(has(bad.err, "TestCaller: split group configuration error")) << bad.err;
  EXPECT_FALSE(testutil::file_exists(path("sm.vcf.gz")));

  // The groups are now disjoint. The same two parts are merged again, so the rejected run must
  // have left them usable.
  testutil::write_file(path("groups.txt"), "g1.vcf.gz\tS1\tS3\ng2.vcf.gz\tS2\n");
  Outcome m = driver("--algo TestCaller --split_by_sample groups.txt --merge sm.vcf.gz s1.vcf.gz s2.vcf.gz");
  ASSERT_EQ(m.status, 0) << m.err;
  ASSERT_EQ(driver("-r ref.fa -i all.bam -t 2 --algo TestCaller whole3.vcf.gz").status, 0);
  // The split groups of a sharded run are ignored there.
  Outcome sh = driver("-r ref.fa -i all.bam --shard chr2 --algo TestCaller --split_by_sample groups.txt sh.vcf.gz");
  ASSERT_EQ(sh.status, 0) << sh.err;
  EXPECT_EQ(run_output("bcftools query -l " + quote(path("sh.vcf.gz"))), "S1\nS2\nS3\n");
  // Group files carry the sample columns; the sites are in the main file.
  const std::string fmt = "%CHROM\t%POS[\t%SAMPLE=%GT:%AD:%DP:%GQ:%PL]\n";
  // The format prints the sample name beside its values, so swapped columns would show even where
  // genotypes agree.
  EXPECT_EQ(query(fmt, "g1.vcf.gz"), query(fmt, "whole3.vcf.gz", "-s S1,S3"));
  EXPECT_EQ(query(fmt, "g2.vcf.gz"), query(fmt, "whole3.vcf.gz", "-s S2"));
  EXPECT_EQ(query("%CHROM\t%POS\t%REF\t%ALT\t%QUAL\n", "sm.vcf.gz"),
            query("%CHROM\t%POS\t%REF\t%ALT\t%QUAL\n", "whole3.vcf.gz"));
}

TEST_F(CallerRun, AlleleCountsAgreeWithBcftoolsFillTags) {
  Outcome o = driver("-r ref.fa -i all.bam -t 2 --algo TestCaller ac.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string fmt = "%CHROM\t%POS\t%INFO/AC\t%INFO/AN\t%INFO/AF\n";
  std::string ours = query(fmt, "ac.vcf.gz");
  int st = 0;
  // The plugin recomputes the three tags from the genotypes, giving an independent count. Three
  // diploid samples give AN 6, and a no-call lowers it by 2.
  std::string theirs = run_output("bcftools +fill-tags " + quote(path("ac.vcf.gz")) +
                                  " -- -t AC,AN,AF 2>/dev/null | bcftools query -f '" + fmt + "'", &st);
  ASSERT_EQ(st, 0);
  std::istringstream a(ours), b(theirs);
  std::string c1, p1, ac1, an1, af1, c2, p2, ac2, an2, af2;
  int n = 0;
  while (a >> c1 >> p1 >> ac1 >> an1 >> af1) {
    // Both streams advance together; if the recomputed list ends early, the test stops here.
    ASSERT_TRUE(static_cast<bool>(b >> c2 >> p2 >> ac2 >> an2 >> af2));
    ASSERT_EQ(c1 + p1, c2 + p2);
    EXPECT_EQ(ac1, ac2) << c1 << ":" << p1;
    EXPECT_EQ(an1, an2) << c1 << ":" << p1;
    double x = std::stod(af1), y = std::stod(af2);
    // Allows for rounding in the written frequency: 0.167 against 0.166667 differs by 0.000333,
    // within the limit of 0.000833. The small constant keeps the limit above zero when the
    // frequency is 0.
    EXPECT_NEAR(x, y, 5e-3 * y + 1e-12) << c1 << ":" << p1;
    ++n;
  }
  // Makes sure the loop compared a real number of records and did not pass on empty output.
  EXPECT_GT(n, 50);
  // The default set writes values for the read-based keys too.
  std::string other = query("%INFO/DP\t%INFO/MQ\t%INFO/QD\t%INFO/FS\t%INFO/SOR\t%INFO/MQ0\n", "ac.vcf.gz");
  // A missing value prints as a dot followed directly by the tab, while a decimal such as 60.00
  // has digits after its dot and does not match.
  EXPECT_FALSE(has(other, ".\t")) << other.substr(0, 300);
}

}  // namespace
