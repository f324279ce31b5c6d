// Reference digests of a written CRAM header: M5 of the @SQ lines that lack
// it (against md5sum of the bases), UR as an absolute path, the split of the
// references over the 16 workers, and the failures.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "cram_test_util.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_header.h"
#include "readdata/cram/cram_md5.h"
#include "readdata/cram/cram_structs.h"
#include "readdata/cram/cramref.h"
#include "readdata/fahandle.h"
#include "support/cram_corpus.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

using testutil::bases;
using testutil::write_fasta;

std::string md5sum(const TempDir& dir, const std::string& seq) {
  testutil::write_file(dir.file("seq"), seq);
  return testutil::run_output("md5sum " + dir.file("seq")).substr(0, 32);
}

// A written file's header model and reference table over a reference.
struct Target {
  cram_file fd;
  sam_hdr_model* h;
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<CramRef> ref;
  Target(const std::string& text, const std::string& fasta) {
    h = hdrm_from_text(text.c_str(), 0);
    fd.refs = ref_table_new();
    ref_table_fill(fd.refs, &fd, h);
    if (!fasta.empty()) {
      fa.reset(new FAHandle(fasta.c_str()));
      ref.reset(new CramRef(fa.get()));
      fd.refs->source = ref.get();
    }
  }
  ~Target() {
    ref.reset();
    ref_table_free(fd.refs);
    fd.refs = nullptr;
    hdrm_free(h);
  }
  std::string text() {
    hdrm_rebuild_text(h);
    return hdrm_text(h);
  }
};

struct Cwd {
  std::string old;
  explicit Cwd(const std::string& dir) {
    char buf[4096];
    old = getcwd(buf, sizeof buf);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~Cwd() { EXPECT_EQ(chdir(old.c_str()), 0); }
  static std::string now() {
    char buf[4096];
    return getcwd(buf, sizeof buf);
  }
};

}  // namespace

TEST(CramMd5, DigestsAndAbsolutePath) {
  TempDir dir;
  const std::string a = bases(100, 1), b = bases(150, 2), c = bases(10000000, 3);
  write_fasta(dir.file("ref.fa"), {{"ctgA", a}, {"ctgB", b}, {"ctgC", c}});
  Cwd cwd(dir.path());
  Target t("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:ctgA\tLN:100\n@SQ\tSN:ctgB\tLN:150\tM5:given\n"
           "@SQ\tSN:ctgC\tLN:10000000\n",
           "ref.fa");
  ASSERT_EQ(ref_md5_populate(&t.fd, t.h), 0);
  const std::string ur = Cwd::now() + "/ref.fa";
  EXPECT_EQ(t.text(), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:ctgA\tLN:100\tM5:" + md5sum(dir, a) + "\tUR:" + ur +
                          "\n@SQ\tSN:ctgB\tLN:150\tM5:given\tUR:" + ur + "\n@SQ\tSN:ctgC\tLN:10000000\tM5:" +
                          md5sum(dir, c) + "\tUR:" + ur + "\n");
}

TEST(CramMd5, AllDigestsPresentOnlyAddsUr) {
  TempDir dir;
  write_fasta(dir.file("ref.fa"), {{"x", bases(50, 4)}});
  Target t("@SQ\tSN:x\tLN:50\tM5:0123\n", dir.file("ref.fa"));
  ASSERT_EQ(ref_md5_populate(&t.fd, t.h), 0);
  EXPECT_EQ(t.text(), "@SQ\tSN:x\tLN:50\tM5:0123\tUR:" + dir.file("ref.fa") + "\n");
  // A line already carrying UR gets it replaced, not repeated.
  ASSERT_EQ(ref_md5_populate(&t.fd, t.h), 0);
  EXPECT_EQ(t.text(), "@SQ\tSN:x\tLN:50\tM5:0123\tUR:" + dir.file("ref.fa") + "\n");
}

TEST(CramMd5, LeftoverReferencesDigestedOnTheCallingThread) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> contigs;
  std::string text;
  for (int i = 0; i < 100; ++i) {
    contigs.push_back({"c" + std::to_string(i), std::string(1, "ACGT"[i % 4])});
    text += "@SQ\tSN:c" + std::to_string(i) + "\tLN:1\n";
  }
  write_fasta(dir.file("ref.fa"), contigs);
  Target t(text, dir.file("ref.fa"));
  ASSERT_EQ(ref_md5_populate(&t.fd, t.h), 0);
  const std::string out = t.text();
  const std::string md5[4] = {md5sum(dir, "A"), md5sum(dir, "C"), md5sum(dir, "G"), md5sum(dir, "T")};
  for (int i : {0, 50, 95, 96, 99}) {
    const std::string line = "@SQ\tSN:c" + std::to_string(i) + "\tLN:1\tM5:" + md5[i % 4] + "\tUR:";
    EXPECT_NE(out.find(line), std::string::npos) << i;
  }
}

TEST(CramMd5, Split) {
  int counts[16];
  bool cached[16];
  {
    const int64_t len[] = {100, 100, 1000000};  // target 62512
    ref_md5_split(len, 3, counts, cached);
    EXPECT_EQ(counts[0], 3);
    EXPECT_TRUE(cached[0]);
    EXPECT_EQ(counts[1], 0);
    EXPECT_TRUE(cached[1]);  // the open range
    for (int s = 2; s < 16; ++s) EXPECT_FALSE(cached[s] || counts[s]) << s;
  }
  {
    std::vector<int64_t> len(100, 1);  // target 6: 16 ranges of 6, four left over
    ref_md5_split(len.data(), 100, counts, cached);
    for (int s = 0; s < 16; ++s) {
      EXPECT_EQ(counts[s], 6) << s;
      EXPECT_TRUE(cached[s]);
    }
  }
  {
    const int64_t len[] = {5, 5};  // total below 16: target 1
    ref_md5_split(len, 2, counts, cached);
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 1);
    EXPECT_TRUE(cached[2]);
    EXPECT_EQ(counts[2], 0);
    EXPECT_FALSE(cached[3]);
  }
  {
    const int64_t len[] = {10, 10, 10};  // target 30 / 16 = 1: every reference closes a range
    ref_md5_split(len, 3, counts, cached);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(counts[s], 1) << s;
    EXPECT_EQ(counts[3], 0);
    EXPECT_TRUE(cached[3]);
    EXPECT_FALSE(cached[4]);
  }
}

TEST(CramMd5, AbsolutePath) {
  TempDir dir;
  Cwd cwd(dir.path());
  EXPECT_EQ(ref_md5_absolute("ref/genome.fa"), Cwd::now() + "/ref/genome.fa");
  EXPECT_EQ(ref_md5_absolute("/data/g.fa"), "/data/g.fa");
  const std::string longer(5000, 'a');
  EXPECT_EQ(ref_md5_absolute(longer.c_str()), std::string(4095, 'a'));
  // A remote reference keeps its URL, without user information and query.
  const std::pair<const char*, const char*> urls[] = {
      {"http://127.0.0.1:8080/ref/ref.fa", "http://127.0.0.1:8080/ref/ref.fa"},
      {"https://user:secret@host.example/r.fa?X-Amz-Signature=abc", "https://host.example/r.fa"},
      {"http://a@b@host/p/r.fa", "http://host/p/r.fa"},
      {"http://host/p@q/r.fa", "http://host/p@q/r.fa"},
      {"s3://bucket/key/r.fa?versionId=3", "s3://bucket/key/r.fa"},
      {"oss://user@bucket/r.fa", "oss://bucket/r.fa"},
  };
  for (const auto& u : urls) EXPECT_EQ(ref_md5_absolute(u.first), u.second) << u.first;
  EXPECT_EQ(ref_md5_absolute("mmap://ref/genome.fa"), Cwd::now() + "/ref/genome.fa");
}

TEST(CramMd5, NothingWithoutReference) {
  Target t("@SQ\tSN:x\tLN:50\n", "");
  ASSERT_EQ(ref_md5_populate(&t.fd, t.h), 0);
  EXPECT_EQ(t.text(), "@SQ\tSN:x\tLN:50\n");
}

TEST(CramMd5, ReferenceMissingFromTable) {
  TempDir dir;
  write_fasta(dir.file("ref.fa"), {{"x", bases(50, 4)}});
  Target t("@SQ\tSN:x\tLN:50\n", dir.file("ref.fa"));
  t.fd.refs->refs.clear();
  EXPECT_EQ(ref_md5_populate(&t.fd, t.h), -1);
}

// A reference a worker thread cannot read reaches the caller as the
// worker's exception once every worker has ended.
TEST(CramMd5, WorkerFailureReachesTheCaller) {
  TempDir dir;
  write_fasta(dir.file("ref.fa"), {{"x", bases(50, 4)}});
  Target t("@SQ\tSN:y\tLN:50\n", dir.file("ref.fa"));
  try {
    ref_md5_populate(&t.fd, t.h);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Unknow reference y"), std::string::npos) << e.what();
  }
}

// A header written to a CRAM file carries the digests samtools dict gives
// for the reference, and none when the file is written without reference.
TEST(CramMd5, WrittenHeaderMatchesSamtoolsDict) {
  TempDir dir;
  write_fasta(dir.file("ref.fa"), {{"ctgA", bases(1000, 5)}, {"ctgB", bases(300, 6)}});
  const std::string text = "@HD\tVN:1.6\n@SQ\tSN:ctgA\tLN:1000\n@SQ\tSN:ctgB\tLN:300\n";
  const std::string env = testutil::cram_samtools_env();
  const std::string dict = testutil::run_output(env + "samtools dict --no-header " + dir.file("ref.fa"));
  for (int no_ref : {0, 1}) {
    SCOPED_TRACE(no_ref);
    const std::string out = dir.file("h.cram");
    FAHandle fa(dir.file("ref.fa").c_str());
    CramRef ref(&fa);
    cram_file* fd = cram_open(out.c_str(), "w");
    ASSERT_NE(fd, nullptr);
    fd->no_ref = no_ref;
    sam_hdr_model* h = hdrm_from_text(text.c_str(), 0);
    ASSERT_EQ(cramf_set_header(fd, h), 0);
    cramf_set_reference(fd, &ref);
    ASSERT_EQ(cram_write_SAM_hdr(fd, h), 0);
    ASSERT_EQ(cram_close(fd), 0);
    const std::string header = testutil::run_output(env + "samtools view --no-PG -H " + out);
    if (no_ref) {
      EXPECT_EQ(header, text);
      continue;
    }
    // samtools dict: @SQ SN LN M5 UR:file://path per reference.
    size_t lines = 0;
    for (size_t p = 0; (p = dict.find("M5:", p)) != std::string::npos; p += 3, ++lines)
      EXPECT_NE(header.find(dict.substr(p, 35) + "\tUR:" + dir.file("ref.fa") + "\n"), std::string::npos) << header;
    EXPECT_EQ(lines, 2u);
  }
}
