// Reads of more than 65,535 CIGAR operations through every reader and
// writer: braxil sort from SAM and BAM, samtools' CRAM 3.0 and 3.1 read by
// the driver, the driver's CRAM read by samtools and by the driver. Every
// path gives samtools' records (fields 1-11 as samtools view prints them)
// and MD/NM equal to samtools calmd; BAM outputs hold such reads as the BAM
// placeholder with the CG tag, CRAM outputs hold the real CIGAR.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/braxil/braxil_data.h"
#include "driver_test_util.h"
#include "readdata/BamHandle.h"
#include "readdata/bam.h"
#include "readdata/longcigar.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

std::string q(const std::string& s) { return "'" + s + "'"; }

const std::string kSamtoolsEnv = "env -u REF_CACHE REF_PATH=/nonexistent/%s ";

class LongCigar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string d = dir_->path();
    const std::string sim = std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/long_cigar_sim.py";
    int st = testutil::run(std::string(testutil::test_python()) + " " + q(sim) + " " + q(d) + " 7");
    // The SAM with calmd's MD and NM (as braxil's input), samtools' sorted
    // BAM of it (placeholders and CG tags) and its CRAMs.
    if (st == 0)
      st = testutil::run("cd " + q(d) + " && " + kSamtoolsEnv +
                         "sh -c 'samtools faidx ref.fa && samtools calmd in.sam ref.fa > md.sam 2>/dev/null && "
                         "samtools sort --no-PG -o truth.bam md.sam && samtools index truth.bam && "
                         "samtools view --no-PG -C -T ref.fa -o s30.cram truth.bam && "
                         "samtools view --no-PG -C -T ref.fa --output-fmt-option version=3.1 -o s31.cram truth.bam "
                         "&& samtools index s30.cram && samtools index s31.cram' 2>/dev/null");
    made_ = st == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools";
    ASSERT_TRUE(made_) << "the long-CIGAR fixture could not be made";
  }
  static std::string f(const std::string& name) { return dir_->file(name); }

  // samtools view of a file as sorted lines: fields 1-11, then MD and NM.
  static std::vector<std::string> records(const std::string& file, std::string* err = nullptr) {
    int st = 0;
    const std::string errFile = file + ".view.err";
    const std::string text = testutil::run_output(
        kSamtoolsEnv + "samtools view -T " + q(f("ref.fa")) + " " + q(file) + " 2>" + q(errFile), &st);
    EXPECT_EQ(st, 0) << file;
    if (err) *err = testutil::read_file(errFile);
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> cols;
      std::istringstream l(line);
      std::string c;
      while (std::getline(l, c, '\t')) cols.push_back(c);
      std::string rec, md, nm;
      for (size_t i = 0; i < cols.size(); ++i) {
        if (i < 11) rec += cols[i] + "\t";
        else if (cols[i].rfind("MD:Z:", 0) == 0) md = cols[i];
        else if (cols[i].rfind("NM:i:", 0) == 0) nm = cols[i];
      }
      out.push_back(rec + md + "\t" + nm);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static const std::vector<std::string>& truth() {
    static const std::vector<std::string> t = records(f("truth.bam"));
    return t;
  }

  // The long reads of a BAM file as its own reader gives them: name to the
  // operation count of the CG tag behind a placeholder (0 for a record
  // without one), and every record's CIGAR words as stored.
  struct Raw {
    std::map<std::string, uint32_t> longOps;
    std::vector<std::string> cigars;
  };
  static Raw raw(const std::string& file) {
    Raw r;
    std::unique_ptr<BAMHandle> h(openReadFile(file.c_str(), nullptr, false));
    EXPECT_EQ(h->readHeader(), 0);
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) {
      const std::string name = bam1_qname(b);
      std::string words = name + " " + std::to_string(b->core.flag) + ":";
      for (int i = 0; i < b->core.n_cigar; ++i) words += " " + std::to_string(bam1_cigar_get(b, i));
      r.cigars.push_back(words);
      if (name.rfind("lc", 0) != 0 || (b->core.flag & BAM_FREVERSE && b->core.flag & BAM_FREAD2)) continue;
      uint32_t n = 0;
      r.longOps[name] = bam1_long_cigar(b, &n) ? n : 0;
    }
    bam1_free(b);
    std::sort(r.cigars.begin(), r.cigars.end());
    return r;
  }
  // Each long read of more than 65,535 operations held as placeholder and
  // CG tag of its own count; lc65535 fits the record.
  static void expectPlaceholders(const Raw& r) {
    ASSERT_EQ(r.longOps.size(), 4u);
    for (auto& [name, n] : r.longOps) {
      const uint32_t ops = static_cast<uint32_t>(std::stoul(name.substr(2)));
      EXPECT_EQ(n, ops > kBamMaxCigarOps ? ops : 0) << name;
    }
  }

  static drivertest::Outcome driver(const std::string& args) { return drivertest::runDriver(dir_->path(), args); }

  static TempDir* dir_;
  static bool made_;
};

TempDir* LongCigar::dir_ = nullptr;
bool LongCigar::made_ = false;

// braxil sort writes SAM input's long CIGARs as the placeholder and CG tag,
// and keeps both from BAM input.
TEST_F(LongCigar, BraxilSortFromSamAndBam) {
  expectPlaceholders(raw(f("truth.bam")));  // samtools' form of the fixture
  EXPECT_GT(truth().size(), 200u);
  for (const char* in : {"md.sam", "truth.bam"}) {
    SCOPED_TRACE(in);
    const std::string out = f(std::string("bx_") + in + ".bam");
    int st = testutil::run("cd " + q(dir_->path()) + " && '" + braxildata::braxil_program() + "' sort -i " + in +
                           " -o " + q(out) + " 2>/dev/null");
    ASSERT_EQ(st, 0);
    EXPECT_EQ(records(out), truth());
    expectPlaceholders(raw(out));
    EXPECT_EQ(raw(out).cigars, raw(f("truth.bam")).cigars);
  }
}

// samtools' CRAM 3.0 and 3.1 of the long reads, read by the driver: BAM
// output equal to samtools' records with the generated MD/NM, the long reads
// handed on as placeholder and CG tag, as the BAM input's reads are.
TEST_F(LongCigar, DriverReadsSamtoolsCram) {
  for (const char* v : {"s30", "s31"}) {
    SCOPED_TRACE(v);
    const std::string out = std::string(v) + ".bam";
    drivertest::Outcome o = driver("-r ref.fa -i " + std::string(v) + ".cram --algo ReadWriter " + out);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(records(f(out)), truth());
    expectPlaceholders(raw(f(out)));
    EXPECT_EQ(raw(f(out)).cigars, raw(f("truth.bam")).cigars);
  }
}

// The driver's CRAM of the BAM (3.0, 3.1, and without reference, where runs
// of more than 4096 aligned bases are stored as they are): samtools reads the
// real CIGARs (no CG tag) and regenerates the same MD/NM, and the driver
// reads its own file back.
TEST_F(LongCigar, DriverCramReadBySamtoolsAndDriver) {
  struct Case {
    const char* name;
    const char* options;
  } cases[] = {{"o30", ""}, {"o31", " --cram_write_options version=3.1"}, {"onoref", " --cram_write_options no_ref=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cram = std::string(c.name) + ".cram";
    drivertest::Outcome o = driver("-r ref.fa -i truth.bam --algo ReadWriter" + std::string(c.options) + " " + cram);
    ASSERT_EQ(o.status, 0) << o.err;
    std::string err;
    EXPECT_EQ(records(f(cram), &err), truth());
    EXPECT_EQ(err.find("CG tag"), std::string::npos) << err;
    int st = 0;
    const std::string text = testutil::run_output(kSamtoolsEnv + "samtools view -T " + q(f("ref.fa")) + " " +
                                                      q(f(cram)) + " 2>/dev/null | grep -c CG:B:",
                                                  &st);
    EXPECT_EQ(text, "0\n");
    const std::string back = std::string(c.name) + "_back.bam";
    o = driver("-r ref.fa -i " + cram + " --algo ReadWriter " + back);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(records(f(back)), truth());
    expectPlaceholders(raw(f(back)));
  }
}

}  // namespace
