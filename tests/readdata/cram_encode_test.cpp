// Records written to CRAM through the codec layer: samtools must read our
// files back to the records it reads from the same BAM written by itself
// with the same options, and so must our reader.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cram_test_util.h"
#include "readdata/BamHandle.h"
#include "readdata/bam.h"
#include "readdata/cram/cram.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode_container.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cramref.h"
#include "readdata/fahandle.h"
#include "support/cram_corpus.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

std::string region_dir() {
  static const bool built = !testutil::cram_corpus().empty();
  (void)built;
  return testutil::cram_corpus_dir() + "/regions";
}
std::string region_ref() { return region_dir() + "/ref.fa"; }
std::string region_bam() { return region_dir() + "/aln.bam"; }

std::string samtools(const std::string& args, int* status = nullptr) {
  int st = 0;
  std::string out = testutil::run_output(testutil::cram_samtools_env() + "samtools " + args + " 2>&1", &st);
  if (status) *status = st;
  else EXPECT_EQ(st, 0) << "samtools " << args << "\n" << out.substr(0, 2000);
  return out;
}

// Every record of a BAM file, with its header.
struct Records {
  bam_header_t* header = nullptr;
  std::vector<bam1_t*> recs;
  std::unique_ptr<BAMHandle> h;
  explicit Records(const std::string& path) {
    h.reset(openReadFile(path.c_str(), nullptr, false));
    if (h->readHeader() < 0) throw std::runtime_error("header of " + path);
    header = h->header;
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) {
      recs.push_back(b);
      b = nullptr;
    }
    bam1_free(b);
  }
  ~Records() {
    for (bam1_t* b : recs) bam1_free(b);
  }
};

// Writes recs to path through the codec layer with the given options
// (name=value as cramf_set_option_text takes them): 0, or the failing step.
int write_cram(const std::string& path, const Records& in, const std::vector<std::pair<std::string, std::string>>& opts,
               const std::string& ref_path, std::string* err = nullptr) {
  cram_file* fd = cramf_open(path.c_str(), "w");
  if (!fd) return 1;
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<CramRef> ref;
  for (auto& [k, v] : opts)
    if (cramf_set_option_text(fd, k.c_str(), v.c_str()) < 0) return 2;
  sam_hdr_model* h = cramf_header_from_bam(in.header);
  if (cramf_set_header(fd, h) < 0) return 3;
  if (!ref_path.empty()) {
    fa.reset(new FAHandle(ref_path.c_str()));
    ref.reset(new CramRef(fa.get()));
    cramf_set_reference(fd, ref.get());
  }
  if (cramf_write_header(fd, h) < 0) return 4;
  for (const bam1_t* b : in.recs)
    if (cramf_write_record(fd, b) < 0) {
      if (err) *err = cramf_error_text(fd);
      cramf_close(fd);
      return 5;
    }
  return cramf_close(fd) == 0 ? 0 : 6;
}

std::string theirs(const std::string& bam, const std::string& out, const std::vector<std::string>& opts) {
  std::string fmt;
  for (const std::string& o : opts) fmt += " --output-fmt-option " + o;
  samtools("view --no-PG -C -T " + region_ref() + fmt + " -o " + out + " " + bam);
  return out;
}

std::string view(const std::string& file, const std::string& extra = "") {
  return samtools("view " + extra + " -T " + region_ref() + " " + file);
}

long fsize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

// The simulated set at several option sets: samtools reads our file as it
// reads its own file of the same BAM and options; quickcheck passes.
TEST(CramEncode, FilesReadBackAsSamtoolsOwn) {
  TempDir dir;
  Records in(region_bam());
  ASSERT_GT(in.recs.size(), 4000u);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ours;
    std::vector<std::string> theirs;
  };
  const std::vector<Case> cases = {
      {"default", {}, {}},
      {"v31", {{"version", "3.1"}}, {"version=3.1"}},
      {"small_slices", {{"reads_per_slice", "300"}, {"slices_per_container", "3"}},
       {"seqs_per_slice=300", "slices_per_container=3"}},
      {"level1", {{"compression_level", "1"}}, {"level=1"}},
      {"v31_l9",
       {{"version", "3.1"}, {"compression_level", "9"}, {"use_bzip2", "1"}, {"use_lzma", "1"}, {"use_fqz", "1"},
        {"use_arith", "1"}, {"use_tok", "1"}},
       {"version=3.1", "level=9", "use_bzip2=1", "use_lzma=1", "use_fqz=1", "use_arith=1", "use_tok=1"}},
      {"level0", {{"compression_level", "0"}}, {"level=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ours = dir.file(std::string(c.name) + ".cram");
    ASSERT_EQ(write_cram(ours, in, c.ours, region_ref()), 0);
    samtools("quickcheck -v " + ours);
    const std::string want = view(theirs(region_bam(), dir.file(std::string(c.name) + "_t.cram"), c.theirs));
    const std::string got = view(ours);
    ASSERT_GT(got.size(), 100000u);
    EXPECT_EQ(got, want);
    std::fprintf(stderr, "%s: %ld ours, %ld theirs\n", c.name, fsize(ours), fsize(dir.file(std::string(c.name) + "_t.cram")));
    if (got != want) {
      // The first differing line, for the log.
      size_t i = 0;
      while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
      size_t ls = got.rfind('\n', i);
      ls = ls == std::string::npos ? 0 : ls + 1;
      ADD_FAILURE() << "ours:   " << got.substr(ls, got.find('\n', i) - ls) << "\ntheirs: "
                    << want.substr(ls, want.find('\n', i) - ls);
    }
  }
}
