// Opening read files by content, the format-detecting stream and the CRAM
// probe.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bam_test_util.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/bamimpl.h"
#include "readdata/cram/cram.h"
#include "readdata/fahandle.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

std::string range_bam() { return std::string(testutil::htslib_test_dir()) + "/range.bam"; }
std::string range_cram() { return std::string(testutil::htslib_test_dir()) + "/range.cram"; }

long count_records(BAMHandle* h) {
  bam1_t* b = nullptr;
  long n = 0;
  int r;
  while ((r = h->bam_read1(b)) > 0) ++n;
  bam1_free(b);
  return r < 0 ? -1 : n;
}

long samtools_count(const std::string& path, const std::string& ref = "") {
  std::string t = ref.empty() ? "" : "-T '" + ref + "' ";
  return std::stol(testutil::run_output("env -u REF_CACHE REF_PATH=/nonexistent samtools view -c " + t + "'" + path + "'"));
}
std::string ce_fa() { return std::string(testutil::htslib_test_dir()) + "/ce.fa"; }

// Everything a stream delivers.
std::string drain(IOHandle* h) {
  std::string out;
  char buf[7];  // small reads cross the peek/source seam
  ssize_t n;
  while ((n = h->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

// The format comes from the content: a BAM under any name opens as BAM, with
// its index when asked; a CRAM under a ".bam" name is taken for CRAM.
TEST(OpenReadFile, ByContentNotName) {
  TempDir tmp;
  for (const char* name : {"reads.dat", "reads.cram", "noext"}) {
    SCOPED_TRACE(name);
    std::string p = tmp.file(name);
    ASSERT_EQ(testutil::run("cp '" + range_bam() + "' '" + p + "'"), 0);
    std::unique_ptr<BAMHandle> h(openReadFile(p.c_str(), nullptr, false));
    EXPECT_EQ(h->formatName(), "BAM");
    EXPECT_EQ(h->isBam(), 1);
    EXPECT_EQ(h->indexSuffix(), ".bai");
    EXPECT_EQ(h->eofMarkerSize(), 28);
    ASSERT_EQ(h->readHeader(), 0);
    EXPECT_EQ(count_records(h.get()), samtools_count(range_bam()));
  }
  {
    std::unique_ptr<BAMHandle> h(openReadFile(range_bam().c_str(), nullptr, true));
    ASSERT_NE(h->index, nullptr);
    EXPECT_EQ(h->indexReadCount(), samtools_count(range_bam()));
  }
  // A CRAM under a ".bam" name is read as CRAM, with its ".crai" when asked.
  std::string fake = tmp.file("c.bam");
  ASSERT_EQ(testutil::run("cp '" + range_cram() + "' '" + fake + "' && cp '" + range_cram() + ".crai' '" + fake +
                          ".crai'"),
            0);
  EXPECT_TRUE(is_cram_file(fake.c_str()));
  FAHandle ref(ce_fa().c_str());
  std::unique_ptr<BAMHandle> h(openReadFile(fake.c_str(), &ref, true));
  EXPECT_EQ(h->formatName(), "CRAM");
  EXPECT_EQ(h->isBam(), 0);
  EXPECT_EQ(h->indexSuffix(), ".crai");
  EXPECT_EQ(h->eofMarkerSize(), 38);
  ASSERT_NE(dynamic_cast<CramIndex*>(h->index), nullptr);
  ASSERT_EQ(h->readHeader(), 0);
  EXPECT_EQ(count_records(h.get()), samtools_count(range_cram(), ce_fa()));
  h.reset();
  CramRef::release(&ref);
}

// The CRAM probe needs all 26 bytes of the file definition and "CRAM" first.
TEST(OpenReadFile, CramProbe) {
  TempDir tmp;
  EXPECT_TRUE(is_cram_file(range_cram().c_str()));
  EXPECT_FALSE(is_cram_file(range_bam().c_str()));
  EXPECT_FALSE(is_cram_file(tmp.file("missing").c_str()));
  std::string def = testutil::read_file(range_cram()).substr(0, 26);
  testutil::write_file(tmp.file("exact"), def);
  EXPECT_TRUE(is_cram_file(tmp.file("exact").c_str()));
  testutil::write_file(tmp.file("short"), def.substr(0, 25));
  EXPECT_FALSE(is_cram_file(tmp.file("short").c_str()));
  // Too short for CRAM, so it is read as BAM and fails there.
  std::unique_ptr<BAMHandle> h(openReadFile(tmp.file("short").c_str(), nullptr, false));
  EXPECT_EQ(h->formatName(), "BAM");
  EXPECT_EQ(h->readHeader(), -1);
  EXPECT_THROW(openReadFile(tmp.file("missing").c_str(), nullptr, false), RuntimeError);
}

// Detection on the first bytes, and the stream still starts at byte 0.
TEST(IOHandleWithDetect, NamesFormatAndReplaysBytes) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::string data;
    const char* format;
  };
  std::string gz = testutil::run_output("printf 'hello\\n' | gzip -c");
  ASSERT_EQ(static_cast<unsigned char>(gz[3]), 0);
  std::vector<Case> cases = {
      {"SAM header", "@HD\tVN:1.6\n@SQ\tSN:c\tLN:5\n", "SAM"},
      {"two bytes", "@\n", "SAM"},
      {"one byte", "@", "SAM"},
      {"empty", "", ""},
      {"plain gzip", gz, ""},
      {"BGZF", testutil::read_file(range_bam()), "BAM"},
      {"CRAM", testutil::read_file(range_cram()), "CRAM"},
      {"text", "ACGT\n", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string p = tmp.file("d" + std::to_string(i));
    testutil::write_file(p, cases[i].data);
    std::string format;
    std::unique_ptr<IOHandleWithDetect> h(new IOHandleWithDetect(p.c_str(), format));
    EXPECT_EQ(format, cases[i].format);
    EXPECT_TRUE(drain(h.get()) == cases[i].data);
    EXPECT_EQ(h->close(), 0);
  }
  // A format given on entry is kept and nothing is peeked.
  std::string format = "CRAM";
  std::unique_ptr<IOHandleWithDetect> h(new IOHandleWithDetect(range_bam().c_str(), format));
  EXPECT_EQ(format, "CRAM");
  EXPECT_TRUE(drain(h.get()) == testutil::read_file(range_bam()));
  std::string none;
  EXPECT_THROW(IOHandleWithDetect(tmp.file("missing").c_str(), none), RuntimeError);
}

// A detected stream feeds the reader that openReadStream builds.
TEST(IOHandleWithDetect, FeedsOpenReadStream) {
  std::string format;
  IOHandle* s = new IOHandleWithDetect(range_bam().c_str(), format);
  ASSERT_EQ(format, "BAM");
  const char* name = format.c_str();
  std::unique_ptr<BAMHandle> h(openReadStream(s, range_bam().c_str(), &name, nullptr, true));
  EXPECT_EQ(h->formatName(), "BAM");
  ASSERT_NE(h->index, nullptr);
  ASSERT_EQ(h->readHeader(), 0);
  EXPECT_EQ(count_records(h.get()), samtools_count(range_bam()));

  // A CRAM over an already open stream reads the same records as by path.
  const char* cram = "cram";
  format.clear();
  IOHandle* c = new IOHandleWithDetect(range_cram().c_str(), format);
  EXPECT_EQ(format, "CRAM");
  FAHandle ref(ce_fa().c_str());
  std::unique_ptr<BAMHandle> ch(openReadStream(c, range_cram().c_str(), &cram, &ref, true));
  EXPECT_EQ(ch->formatName(), "CRAM");
  ASSERT_NE(ch->index, nullptr);
  ASSERT_EQ(ch->readHeader(), 0);
  EXPECT_EQ(count_records(ch.get()), samtools_count(range_cram(), ce_fa()));
  ch.reset();
  CramRef::release(&ref);
}
