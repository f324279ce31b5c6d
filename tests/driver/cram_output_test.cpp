// CRAM outputs through the driver: ReadWriter writes files samtools reads
// as its own files of the same BAM, with indexes equal to samtools' index
// of them, identical at any thread count; the write options and the error
// cases of CRAM writing.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "readdata/BamHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/bam.h"
#include "support/cram_corpus.h"
#include "support/cram_output_set.h"
#include "support/http_test_server.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

std::string q(const std::string& s) { return "'" + s + "'"; }
// The output set: the simulated set with reads running past contig ends,
// pads, reads without SEQ, lower-case MDs and wrong NMs (listed in
// edits.tsv), and beyond.bam.
std::string out_dir() { return testutil::cram_output_set_dir(); }
std::string ref() { return out_dir() + "/ref.fa"; }
std::string bam() { return out_dir() + "/sim.bam"; }

std::string sh(const std::string& cmd, int* status = nullptr) {
  int st = 0;
  std::string out = testutil::run_output(testutil::cram_samtools_env() + cmd + " 2>/dev/null", &st);
  if (status) *status = st;
  else EXPECT_EQ(st, 0) << cmd;
  return out;
}

struct DriverRun {
  int status;
  std::string err;
};

DriverRun driver(const std::string& cwd, const std::string& args, const std::string& env = "") {
  drivertest::Outcome o = drivertest::runDriver(cwd, args, env);
  return {o.status, o.err};
}

// samtools' own CRAM of the BAM with the given write options.
std::string theirs(const TempDir& dir, const std::string& name, const std::vector<std::string>& opts) {
  std::string fmt;
  for (const std::string& o : opts) fmt += " --output-fmt-option " + o;
  const std::string out = dir.file(name + "_theirs.cram");
  sh("samtools view --no-PG -C -T " + q(ref()) + fmt + " -o " + q(out) + " " + q(bam()));
  return out;
}

std::string view(const std::string& file, const std::string& env = "", bool with_ref = true) {
  return sh(env + "samtools view " + (with_ref ? "-T " + q(ref()) + " " : std::string()) + q(file));
}

std::string samtools_crai(const std::string& file) {
  const std::string copy = file + ".copy.cram";
  sh("cp " + q(file) + " " + q(copy) + " && samtools index " + q(copy));
  std::string crai = sh("zcat " + q(copy + ".crai"));
  sh("rm -f " + q(copy) + " " + q(copy + ".crai"));
  return crai;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find(sep, at);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The reads of the set given a lower-case MD, as "name flag" (edits.tsv:
// name, flag, lcmd / badnm / both).
std::set<std::string> lower_case_md_reads() {
  std::set<std::string> out;
  for (const std::string& line : split(testutil::read_file(out_dir() + "/edits.tsv"), '\n')) {
    std::vector<std::string> f = split(line, '\t');
    if (f.size() == 3 && f[2] != "badnm") out.insert(f[0] + " " + f[1]);
  }
  return out;
}

// A SAM line with its tags as a sorted set, the MD value in upper case when
// asked and an unmapped record's MAPQ as 0.
std::string tags_as_set(const std::string& line, bool upper_md) {
  std::vector<std::string> f = split(line, '\t');
  if (f.size() < 11) return line;
  if (std::stoi(f[1]) & 4) f[4] = "0";
  std::vector<std::string> tags(f.begin() + 11, f.end());
  for (std::string& t : tags)
    if (upper_md && t.compare(0, 5, "MD:Z:") == 0)
      for (char& c : t) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::sort(tags.begin(), tags.end());
  std::string out;
  for (size_t i = 0; i < 11; ++i) out += f[i] + "\t";
  for (const std::string& t : tags) out += t + " ";
  return out;
}

// The text with the tags of every spliced record (an N in its CIGAR) as a
// set, MD in upper case. Our writer keeps a spliced read's MD as stored,
// since the skipped length counts in the next MD match, where samtools
// drops and regenerates it: the same tags in another order, and a
// lower-case MD of the set kept as it was.
std::string spliced_tags_as_sets(const std::string& text) {
  std::string out;
  for (const std::string& line : split(text, '\n')) {
    const std::vector<std::string> f = split(line, '\t');
    out += (f.size() > 5 && f[5].find('N') != std::string::npos ? tags_as_set(line, true) : line) + "\n";
  }
  return out;
}

// samtools' text of our file (got) against another text of the same records
// in the same order (want): every line equal (with tags as sets when asked),
// except that a read of lcmd may print MD in upper case where want has it in
// lower case, its tags then compared as a set (our encoder drops a
// lower-case MD equal to the generated one; the decoder regenerates it).
// Returns how many such reads differed.
int expect_same_records(const std::string& got, const std::string& want, bool as_sets,
                        const std::set<std::string>& lcmd) {
  const std::vector<std::string> g = split(got, '\n'), w = split(want, '\n');
  EXPECT_EQ(g.size(), w.size());
  int listed = 0, wrong = 0;
  for (size_t i = 0; i < std::min(g.size(), w.size()); ++i) {
    const std::string a = as_sets ? tags_as_set(g[i], false) : g[i];
    const std::string b = as_sets ? tags_as_set(w[i], false) : w[i];
    if (a == b) continue;
    std::vector<std::string> f = split(g[i], '\t');
    const bool isListed = f.size() > 1 && lcmd.count(f[0] + " " + f[1]);
    const size_t md = g[i].find("\tMD:Z:");
    const std::string rest = md == std::string::npos ? "" : g[i].substr(md + 6);
    const std::string mdValue = rest.substr(0, rest.find('\t'));
    const bool upper = !mdValue.empty() && std::none_of(mdValue.begin(), mdValue.end(), [](char c) {
      return std::islower(static_cast<unsigned char>(c)) != 0;
    });
    if (isListed && upper && tags_as_set(g[i], true) == tags_as_set(w[i], true)) {
      ++listed;
      continue;
    }
    if (++wrong <= 5) ADD_FAILURE() << "record " << i << " differs:\n ours   " << g[i] << "\n theirs " << w[i];
  }
  EXPECT_EQ(wrong, 0);
  return listed;
}

std::set<std::string> files_in(const std::string& d) {
  std::set<std::string> out;
  if (DIR* dp = opendir(d.c_str())) {
    while (dirent* e = readdir(dp))
      if (e->d_name[0] != '.' && std::string(e->d_name) != "stderr.txt") out.insert(e->d_name);
    closedir(dp);
  }
  return out;
}

}  // namespace

// Default output at -t 1 and -t 8 with small shards: the same bytes (CRAM,
// .crai, .bai), samtools' records of its own CRAM of the BAM (the tags of
// spliced reads compared as sets), the BAM's records with
// tags as sets, its index of our file equal to ours, our reader giving the
// same records back, and nothing else left in the folder.
TEST(CramOutput, DefaultMatchesSamtoolsAtAnyThreadCount) {
  TempDir dir;
  const std::string want = view(theirs(dir, "default", {}));
  ASSERT_GT(want.size(), 100000u);
  const std::set<std::string> lcmd = lower_case_md_reads();
  ASSERT_GT(lcmd.size(), 10u);
  const std::string inBam = sh("samtools view " + q(bam()));
  std::string got1;
  std::string bytes[3];
  for (int k = 0; k < 2; ++k) {
    const std::string sub = dir.file(k ? "t8" : "t1");
    mkdir(sub.c_str(), 0755);
    DriverRun r = driver(sub, std::string(k ? "-t 8" : "-t 1") + " -r " + q(ref()) + " -i " + q(bam()) +
                                  " --traverse_param 20000/100 --algo ReadWriter out.cram");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(sub), (std::set<std::string>{"out.cram", "out.cram.bai", "out.cram.crai"}));
    const std::string out = sub + "/out.cram";
    sh("samtools quickcheck -v " + q(out));
    const std::string got = view(out);
    EXPECT_EQ(spliced_tags_as_sets(got), spliced_tags_as_sets(want));
    // samtools drops a lower-case MD equal to the generated one as we do:
    // those reads are the BAM's with MD in upper case.
    EXPECT_GT(expect_same_records(got, inBam, true, lcmd), 10);
    if (k == 0) got1 = got;
    EXPECT_EQ(sh("zcat " + q(out + ".crai")), samtools_crai(out));
    std::string now[3] = {testutil::read_file(out), testutil::read_file(out + ".crai"),
                          testutil::read_file(out + ".bai")};
    if (k == 0) {
      for (int i = 0; i < 3; ++i) bytes[i] = now[i];
    } else {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(now[i] == bytes[i]) << i;
    }
  }
  // Our reader, through our .crai, gives the same records.
  const std::string back = dir.file("back.bam");
  DriverRun r = driver(dir.path(), "-t 4 -r " + q(ref()) + " -i " + q(dir.file("t8/out.cram")) +
                                       " --algo ReadWriter " + q(back));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(view(back), got1);
}

// The write options: each file reads as samtools' own file written with
// the same options (embedded-reference files without any reference,
// reference-free files written without -r), and multi-reference slices
// index as samtools indexes them.
TEST(CramOutput, WriteOptions) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string args;  // driver arguments before --algo
    std::string options;
    std::vector<std::string> samtools;
    std::string out = "out.cram";
  };
  const std::vector<Case> cases = {
      {"v31", "-r " + q(ref()), "version=3.1", {"version=3.1"}},
      {"embed", "-r " + q(ref()), "embed_ref=1", {"embed_ref=1"}},
      {"noref", "", "no_ref=1", {"no_ref=1"}},
      {"store", "-r " + q(ref()), "store_md=1,store_nm=1", {"store_md=1", "store_nm=1"}},
      {"multi", "-r " + q(ref()), "multi_ref_per_slice=1,reads_per_slice=100", {"seqs_per_slice=100"}},
      {"slices", "-r " + q(ref()), "slices_per_container=4,reads_per_slice=200", {}},
      {"l1", "-r " + q(ref()), "compressor=gzip+rans+bzip2+tok+arith,compression_level=1,version=3.1",
       {"version=3.1", "level=1", "use_bzip2=1", "use_tok=1", "use_arith=1"}},
      {"named", "-r " + q(ref()), "", {}, "out.bam"},
  };
  const std::set<std::string> all_lcmd = lower_case_md_reads();
  const std::string inBam = sh("samtools view " + q(bam()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir.file(c.name);
    mkdir(sub.c_str(), 0755);
    std::string algo = "--algo ReadWriter";
    if (!c.options.empty()) algo += " --cram_write_options " + c.options;
    if (c.out == "out.bam") algo += " --output_format cram";
    DriverRun r = driver(sub, "-t 3 " + c.args + " -i " + q(bam()) + " " + algo + " " + c.out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = sub + "/" + c.out;
    sh("samtools quickcheck -v " + q(out));
    const std::string t = theirs(dir, c.name, c.samtools);
    const std::string name = c.name;
    std::string got;
    if (name == "embed") {
      // No reference anywhere: the embedded bases serve.
      got = view(out, "REF_PATH=/nonexistent ", false);
      EXPECT_EQ(spliced_tags_as_sets(got), spliced_tags_as_sets(view(t)));
    } else if (name == "noref") {
      got = view(out, "REF_PATH=/nonexistent ", false);
      EXPECT_EQ(spliced_tags_as_sets(got), spliced_tags_as_sets(view(t, "REF_PATH=/nonexistent ", false)));
    } else {
      got = view(out);
      EXPECT_EQ(spliced_tags_as_sets(got), spliced_tags_as_sets(view(t)));
    }
    // The BAM's records with tags as sets; with stored MDs (and without a
    // reference, where nothing is regenerated) the lower-case MDs and the
    // wrong NMs as they were.
    const bool stored = name == "store" || name == "noref";
    const int listed = expect_same_records(got, inBam, true, stored ? std::set<std::string>() : all_lcmd);
    if (!stored) { EXPECT_GT(listed, 10); }
    if (std::string(c.name) == "multi") {
      const std::string crai = sh("zcat " + q(out + ".crai"));
      EXPECT_EQ(crai, samtools_crai(out));
      EXPECT_NE(crai.find("\n2\t"), std::string::npos);
    }
  }
}

namespace {

// Fields 1-11 of each SAM line, an unmapped record's MAPQ as 0.
std::string core_fields(const std::string& text) {
  std::string out;
  for (const std::string& line : split(text, '\n')) {
    std::vector<std::string> f = split(line, '\t');
    if (f.size() < 11) {
      out += line + "\n";
      continue;
    }
    if (std::stoi(f[1]) & 4) f[4] = "0";
    for (size_t i = 0; i < 11; ++i) out += f[i] + (i < 10 ? "\t" : "\n");
  }
  return out;
}

}  // namespace

// Region queries through the indexes we write: for 300 seeded random
// regions over every contig (small contigs and the padded ones included),
// samtools through our .crai, and our reader through our .bai alone, give
// the records samtools gives of the BAM.
TEST(CramOutput, RandomRegionsThroughBothIndexes) {
  TempDir dir;
  const std::string d = dir.path();
  DriverRun r = driver(d, "-t 4 -r " + q(ref()) + " -i " + q(bam()) + " --algo ReadWriter out.cram");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<std::string, long>> contigs;
  for (const std::string& line : split(testutil::read_file(ref() + ".fai"), '\n')) {
    std::vector<std::string> f = split(line, '\t');
    if (f.size() >= 2) contigs.emplace_back(f[0], std::stol(f[1]));
  }
  ASSERT_EQ(contigs.size(), 7u);
  std::mt19937 rng(93);
  std::vector<std::string> regions;
  for (int i = 0; i < 300; ++i) {
    const auto& c = contigs[rng() % contigs.size()];
    const long a = 1 + static_cast<long>(rng() % static_cast<unsigned long>(c.second));
    const long b = std::min(c.second, a + static_cast<long>(rng() % 4000));
    regions.push_back(i % 50 == 7 ? c.first : c.first + ":" + std::to_string(a) + "-" + std::to_string(b));
  }
  std::string args;
  for (const std::string& g : regions) args += " " + q(g);
  // One region after another, each with its own records (samtools view
  // without -M), against the BAM through its .bai.
  const std::string want = core_fields(sh("samtools view " + q(bam()) + args));
  ASSERT_GT(split(want, '\n').size(), 5000u);
  EXPECT_EQ(core_fields(sh("samtools view -T " + q(ref()) + " -X " + q(d + "/out.cram") + " " +
                           q(d + "/out.cram.crai") + args)),
            want);
  // Our reader with only the .bai beside the file: the records of the
  // regions' union, as samtools -M gives them of the BAM.
  const std::string baiDir = d + "/bai";
  mkdir(baiDir.c_str(), 0755);
  sh("cp " + q(d + "/out.cram") + " " + q(d + "/out.cram.bai") + " " + q(baiDir));
  std::string intervals;
  for (const std::string& g : regions) intervals += (intervals.empty() ? "" : ",") + g;
  // bam_index_print shows the .bai's tables as the reader loads them.
  r = driver(d, "-t 3 -r " + q(ref()) + " -i " + q(baiDir + "/out.cram") + " --interval " + intervals +
                    " --algo ReadWriter back.bam",
             "bam_index_print=1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("n = 7\n"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_EQ(core_fields(sh("samtools view " + q(d + "/back.bam"))),
            core_fields(sh("samtools view -M " + q(bam()) + args)));
}

// A BAM with one read placed past its contig's end: the run succeeds at any
// thread count and shard size, and the CRAM output holds every record, that
// read too, as the BAM output does, without a word.
TEST(CramOutput, ReadBeyondItsContigIsKeptAsInBam) {
  TempDir dir;
  const std::string in = out_dir() + "/beyond.bam";
  std::string name = testutil::read_file(out_dir() + "/beyond.txt");
  name = name.substr(0, name.find('\n'));
  ASSERT_FALSE(name.empty());
  const std::string all = core_fields(sh("samtools view " + q(in)));
  ASSERT_NE(all.find(name + "\t"), std::string::npos);
  for (const char* threads : {"-t 1", "-t 3 --traverse_param 300/20"}) {
    SCOPED_TRACE(threads);
    for (const char* out : {"out.cram", "out.bam"}) {
      SCOPED_TRACE(out);
      DriverRun r = driver(dir.path(), std::string(threads) + " -r " + q(ref()) + " -i " + q(in) +
                                           " --algo ReadWriter " + out);
      ASSERT_EQ(r.status, 0) << r.err;
      sh("samtools quickcheck -v " + q(dir.file(out)));
      EXPECT_EQ(core_fields(view(dir.file(out))), all);
      EXPECT_EQ(r.err.find("is beyond contig"), std::string::npos) << r.err;
    }
  }
}

// Failures: the message, a non-zero status and nothing under the output's
// names.
TEST(CramOutput, ErrorsLeaveNoOutput) {
  TempDir dir;
  struct Case {
    std::string args, expect;
  };
  const std::string in = " -i " + q(bam()) + " --algo ReadWriter ";
  const std::string r = "-r " + q(ref());
  const std::vector<Case> cases = {
      {in + "out.cram", "cram needs reference"},
      {r + in + "--cram_write_options version=4.0 out.cram",
       "Output cram version 4.0 is not supported.\nError: cram_write_options: Invalid version value 4.0"},
      {r + in + "--cram_write_options version=2.1 out.cram", "too old"},
      {r + in + "--cram_write_options compressor=zstd out.cram", "cram_write_options: Invalid compressor value zstd"},
      {r + in + "--cram_write_options bogus=1 out.cram", "cram_write_options: Unknown option keys: bogus"},
      {r + in + "--cram_write_options embed_ref=1,multi_ref_per_slice=1 out.cram",
       "embed_ref and multi ref slice cannot coexist!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    DriverRun run = driver(dir.path(), c.args);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.expect), std::string::npos) << run.err;
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
}

// CRAM read and write option values outside their ranges are refused when
// the options are parsed, with one line naming the option, its value and
// the range; the values at the ends of each range are taken.
TEST(CramOutput, OptionValuesOutOfRange) {
  TempDir dir;
  struct Case {
    const char* option;  // --cram_write_options, or --cram_read_options for read=
    const char* range;
  };
  const std::vector<Case> refused = {
      {"compression_level=12", "1-9"},        {"compression_level=0", "1-9"},
      {"reads_per_slice=0", "1-100000"},     {"reads_per_slice=-5", "1-100000"},
      {"reads_per_slice=10x", "1-100000"},   {"reads_per_slice=100001", "1-100000"},
      {"slices_per_container=101", "1-100"},   {"embed_ref=2", "0 or 1"},
      {"no_ref=-1", "0 or 1"},                {"store_nm=yes", "0 or 1"},
      {"store_md=2", "0 or 1"},               {"multi_ref_per_slice=2", "-1 (automatic), 0 or 1"},
      {"bases_per_container=0", "1 or more"}, {"raw_bytes_per_container=-1", "1 or more"},
      {"verbose=-1", "0 or more"},            {"read=decode_md=2", "0 or 1"},
      {"read=ignore_md5=-1", "0 or 1"},       {"read=ignore_crc32=x", "0 or 1"},
      {"read=verbose=-2", "0 or more"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.option);
    std::string opt = c.option;
    const bool read = opt.rfind("read=", 0) == 0;
    if (read) opt = opt.substr(5);
    const std::string key = opt.substr(0, opt.find('=')), value = opt.substr(opt.find('=') + 1);
    const std::string args = "-r " + q(ref()) + (read ? " --cram_read_options " + opt : std::string()) + " -i " +
                             q(bam()) + " --algo ReadWriter" + (read ? std::string() : " --cram_write_options " + opt) +
                             " out.cram";
    DriverRun run = driver(dir.path(), args);
    EXPECT_NE(run.status, 0);
    const std::string line = std::string("Error: cram_") + (read ? "read" : "write") + "_options: Invalid " + key +
                             " value " + value + " (must be " + c.range + ")\n";
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("zlib"), std::string::npos) << run.err;
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
  for (const char* opt : {"compression_level=1,reads_per_slice=100000,multi_ref_per_slice=-1",
                          "compression_level=9,slices_per_container=100,verbose=0"}) {
    SCOPED_TRACE(opt);
    const std::string small = out_dir() + "/beyond.bam";
    DriverRun run = driver(dir.path(), "-r " + q(ref()) + " --cram_read_options decode_md=0,ignore_md5=1 -i " +
                                           q(small) + " --algo ReadWriter --cram_write_options " + opt + " ok.cram");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sh("samtools view -c -T " + q(ref()) + " " + q(dir.file("ok.cram"))), sh("samtools view -c " + q(small)));
  }
}

// A record CRAM cannot keep (its CIGAR three bases longer than its bases,
// which the BAM reader lets through) ends the run with the writer's message,
// a non-zero status and nothing under the output's names, at one thread and
// at several.
TEST(CramOutput, RecordTheWriterRefusesLeavesNoOutput) {
  TempDir dir;
  const std::string in = dir.file("in/bad.bam");
  sh("mkdir -p " + q(dir.file("in")) + " " + q(dir.file("out")));
  std::string name;
  {
    std::unique_ptr<BAMHandle> h(openReadFile(bam().c_str(), nullptr, false));
    ASSERT_GE(h->readHeader(), 0);
    BamWriter w(in, WriterOptions());
    w.open(nullptr, h->header, 1, 1);
    bam1_t* b = nullptr;
    for (int n = 0; n < 400 && h->bam_read1(b) > 0; ++n) {
      if (name.empty() && n >= 200 && !(b->core.flag & BAM_FUNMAP) && b->core.n_cigar && b->core.l_qseq) {
        bam_cigar_t* cig = bam1_cigar(b);
        const uint32_t last = cig[b->core.n_cigar - 1];
        if (bam_cigar_op(last) == BAM_CMATCH) {
          cig[b->core.n_cigar - 1] = bam_cigar_gen(bam_cigar_oplen(last) + 3, BAM_CMATCH);
          name = bam1_qname(b);
        }
      }
      ASSERT_EQ(w.write(b), 0);
    }
    bam1_free(b);
    ASSERT_EQ(w.done(), 0);
  }
  ASSERT_FALSE(name.empty());
  for (const char* threads : {"-t 1", "-t 3 --traverse_param 300/20"}) {
    SCOPED_TRACE(threads);
    DriverRun r = driver(dir.file("out"), std::string(threads) + " -r " + q(ref()) + " -i " + q(in) +
                                              " --algo ReadWriter out.cram");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("CIGAR and query sequence are of different length\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to write to out.cram"), std::string::npos) << r.err;
    EXPECT_TRUE(files_in(dir.file("out")).empty());
  }
}

namespace {

// Picard's summary of a file: its status and its histogram of error and
// warning types (or its no-error line).
std::string picard_summary(const std::string& dir, const std::string& file) {
  int st = 0;
  const std::string out = testutil::run_output("cd " + q(dir) + " && picard-tools ValidateSamFile R=ref.fa I=" +
                                                   q(file) + " MODE=SUMMARY 2>/dev/null",
                                               &st);
  size_t at = out.find("## HISTOGRAM");
  if (at == std::string::npos) at = out.find("No errors found");
  return std::to_string(st) + "\n" + (at == std::string::npos ? "(no summary)\n" + out : out.substr(at));
}

int64_t mtime_ns(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Picard, a second and independent reader, reports on our 3.0 file what it
// reports on samtools' file of the same BAM, and with stored MD and NM what
// it reports on the BAM itself (a CRAM reader without MD/NM regeneration
// misses the tags CRAM leaves out). Picard cannot count the mismatches of a
// read without bases, so the records here all have SEQ. The indexes are
// written after the file is complete: no reader finds them older.
TEST(CramOutput, PicardValidatesAsTheBam) {
  TempDir dir;
  const std::string d = dir.path();
  sh("cp " + q(ref()) + " " + q(ref() + ".fai") + " " + q(d) + " && cd " + q(d) +
     " && samtools dict ref.fa > ref.dict && samtools view -h " + q(bam()) +
     " | awk -F'\\t' '/^@/ || $10 != \"*\"' | samtools view -b -o seq.bam - && samtools index seq.bam");
  DriverRun r = driver(d, "-t 4 -r ref.fa -i seq.bam --algo ReadWriter out.cram");
  ASSERT_EQ(r.status, 0) << r.err;
  r = driver(d, "-t 4 -r ref.fa -i seq.bam --algo ReadWriter --cram_write_options store_md=1,store_nm=1 st.cram");
  ASSERT_EQ(r.status, 0) << r.err;
  sh("samtools view --no-PG -C -T " + q(d + "/ref.fa") + " -o " + q(d + "/theirs.cram") + " " + q(d + "/seq.bam") +
     " && samtools index " + q(d + "/theirs.cram"));
  const std::string bamReport = picard_summary(d, "seq.bam");
  ASSERT_NE(bamReport.find("Error Type"), std::string::npos) << bamReport;
  EXPECT_EQ(picard_summary(d, "out.cram"), picard_summary(d, "theirs.cram"));
  EXPECT_EQ(picard_summary(d, "st.cram"), bamReport);
  for (const char* f : {"out.cram", "st.cram"}) {
    SCOPED_TRACE(f);
    const std::string p = d + "/" + f;
    EXPECT_GE(mtime_ns(p + ".crai"), mtime_ns(p));
    EXPECT_GE(mtime_ns(p + ".bai"), mtime_ns(p));
  }
}

// Output on a file system that fills up (a 1 MiB tmpfs, most of it taken):
// the run fails and leaves nothing that looks like a complete output. The
// tmpfs is mounted in a private mount namespace, which needs root.
TEST(CramOutput, FullFileSystemLeavesNoOutput) {
  TempDir dir;
  const std::string mnt = dir.file("small");
  mkdir(mnt.c_str(), 0755);
  const std::string err = dir.file("err.txt"), listing = dir.file("ls.txt");
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs " + q(mnt) + " || exit 77; cd " + q(mnt) +
      " && head -c 917504 /dev/zero > filler && " + q(drivertest::kDriver) + " -t 4 -r " + q(ref()) + " -i " +
      q(bam()) + " --algo ReadWriter out.cram 2> " + q(err) + "; s=$?; ls -A > " + q(listing) + "; exit $s";
  if (testutil::run("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const int st = testutil::run("unshare -m --propagation private sh -c " + q(script) + " 2>/dev/null");
  if (st == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_NE(st, 0);
  EXPECT_EQ(testutil::read_file(listing), "filler\n");
  const std::string text = testutil::read_file(err);
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
}

// A reference given by URL is named in @SQ UR by that URL, without its
// user information (which may hold credentials; the query goes too, see
// CramMd5.AbsolutePath), and samtools reads the file through it; a local
// reference keeps its absolute path.
TEST(CramOutput, UrlReferenceIsNamedByItsUrl) {
  TempDir dir;
  std::string bases(20000, 'A');
  std::mt19937 rng(17);
  for (char& c : bases) c = "ACGT"[rng() % 4];
  const std::string fasta = ">c1\n" + bases + "\n";
  const std::string fai = "c1\t20000\t4\t20000\t20001\n";
  testutil::write_file(dir.file("ref.fa"), fasta);
  testutil::write_file(dir.file("ref.fa.fai"), fai);
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:20000\n@RG\tID:g\tSM:s\n";
  for (int i = 0; i < 200; ++i)
    sam += "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(1 + 90 * i) + "\t30\t60M\t*\t0\t0\t" +
           bases.substr(static_cast<size_t>(90 * i), 60) + "\t" + std::string(60, 'I') + "\tRG:Z:g\n";
  testutil::write_file(dir.file("in.sam"), sam);
  sh("samtools view --no-PG -b -o " + q(dir.file("in.bam")) + " " + q(dir.file("in.sam")));
  sh("samtools index " + q(dir.file("in.bam")));
  // The reference and its index, whole (HEAD, GET) or by range.
  nettest::Server server([&](nettest::Conn& c, nettest::Request& r) {
    const std::string p = r.path();
    const std::string* body = p == "/ref/ref.fa" ? &fasta : p == "/ref/ref.fa.fai" ? &fai : nullptr;
    if (!body) return c.send_all(nettest::reply(404, "", "", "Not Found")), nettest::Next::keep;
    size_t a = 0, b = body->size() - 1;
    const std::string range = r.header("range");
    if (!range.empty()) {
      unsigned long x = 0, y = 0;
      int n = sscanf(range.c_str(), "bytes=%lu-%lu", &x, &y);
      a = std::min<size_t>(x, body->size());
      if (n == 2) b = std::min<size_t>(y, body->size() - 1);
    }
    if (r.method == "HEAD") {
      c.send_all("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n");
      return nettest::Next::keep;
    }
    const std::string part = a <= b && a < body->size() ? body->substr(a, b - a + 1) : std::string();
    c.send_all(range.empty() ? nettest::reply(200, part)
                             : nettest::reply(206, part,
                                              "Content-Range: bytes " + std::to_string(a) + "-" +
                                                  std::to_string(a + part.size() - 1) + "/" +
                                                  std::to_string(body->size()) + "\r\n",
                                              "Partial Content"));
    return nettest::Next::keep;
  });
  const std::string shown = server.url("/ref/ref.fa");
  const std::string given = "http://reader:secret@127.0.0.1:" + std::to_string(server.port()) + "/ref/ref.fa";
  DriverRun r = driver(dir.path(), "-r " + q(given) + " -i in.bam --algo ReadWriter url.cram");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string hdr = sh("samtools view -H " + q(dir.file("url.cram")));
  EXPECT_NE(hdr.find("\tUR:" + shown + "\n"), std::string::npos) << hdr;
  EXPECT_EQ(hdr.find("secret"), std::string::npos) << hdr;
  // samtools finds the reference through UR alone.
  EXPECT_EQ(sh("samtools view --input-fmt-option decode_md=0 " + q(dir.file("url.cram"))),
            sh("samtools view " + q(dir.file("in.bam"))));
  r = driver(dir.path(), "-r ref.fa -i in.bam --algo ReadWriter local.cram");
  ASSERT_EQ(r.status, 0) << r.err;
  char* real = realpath(dir.file("ref.fa").c_str(), nullptr);
  ASSERT_TRUE(real);
  const std::string local(real);
  std::free(real);
  EXPECT_NE(sh("samtools view -H " + q(dir.file("local.cram"))).find("\tUR:" + local + "\n"), std::string::npos);
}
