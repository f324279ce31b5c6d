// The CRAM writers behind ReadWriter and ParallelReadWriter: whole outputs
// with their indexes, pieces joined by ParallelCramWriter, container cuts,
// judged by samtools.

#include "readdata/cram/cramwriter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "cram_test_util.h"
#include "readdata/BamHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/cram/cram.h"
#include "readdata/cram/cramref.h"
#include "readdata/fahandle.h"
#include "readdata/outputfile.h"
#include "support/cram_corpus.h"
#include "support/test_pool.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

std::string region_dir() {
  static const bool built = !testutil::cram_corpus().empty();
  (void)built;
  return testutil::cram_corpus_dir() + "/regions";
}
std::string ref_path() { return region_dir() + "/ref.fa"; }
std::string bam_path() { return region_dir() + "/aln.bam"; }

std::string sh(const std::string& cmd, int* status = nullptr) {
  int st = 0;
  std::string out = testutil::run_output(testutil::cram_samtools_env() + cmd + " 2>&1", &st);
  if (status) *status = st;
  else EXPECT_EQ(st, 0) << cmd << "\n" << out.substr(0, 2000);
  return out;
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

struct Input {
  std::unique_ptr<BAMHandle> h;
  std::vector<bam1_t*> recs;
  explicit Input(const std::string& path) {
    h.reset(openReadFile(path.c_str(), nullptr, false));
    if (h->readHeader() < 0) throw std::runtime_error("header");
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) {
      recs.push_back(b);
      b = nullptr;
    }
    bam1_free(b);
  }
  ~Input() {
    for (bam1_t* b : recs) bam1_free(b);
  }
};

std::string seq_text(const bam1_t* b) {
  std::string s;
  for (int i = 0; i < b->core.l_qseq; ++i) s += "=ACMGRSVTWYHKDBN"[bam1_seqi(bam1_seq(b), i)];
  return s;
}

// samtools' records of a CRAM or BAM file.
std::string view(const std::string& file) { return sh("samtools view -T " + ref_path() + " " + file); }

// The CRAI samtools makes of file, uncompressed.
std::string samtools_crai(const TempDir& dir, const std::string& file) {
  const std::string copy = dir.file("copy.cram");
  sh("cp " + file + " " + copy + " && samtools index " + copy);
  return sh("zcat " + copy + ".crai");
}

}  // namespace

TEST(CramWriter, TakesContainerOptions) {
  WriterOptions opts = {{"bases_per_container", "1000"},
                        {"raw_bytes_per_container", "2000"},
                        {"output_index_file", "x.crai"},
                        {"multi_ref_per_slice", "1"},
                        {"bam_compression", "3"}};
  CramWriter w("out.cram", nullptr, opts);
  EXPECT_EQ(w.basesPerContainer, 1000);
  EXPECT_EQ(w.rawBytesPerContainer, 2000);
  EXPECT_EQ(w.indexFile, "x.crai");
  EXPECT_EQ(w.options.count("bases_per_container"), 0u);
  EXPECT_EQ(w.options.count("raw_bytes_per_container"), 0u);
  EXPECT_EQ(w.options.count("output_index_file"), 0u);
  EXPECT_EQ(w.options.at("multi_ref_per_slice"), "1");

  CramWriter d("d.cram", nullptr, {});
  EXPECT_EQ(d.basesPerContainer, 10485760);
  EXPECT_EQ(d.rawBytesPerContainer, 104857600);
  EXPECT_TRUE(d.indexFile.empty());
  // The codec always gets the writer's multi-reference value.
  EXPECT_EQ(d.options.at("multi_ref_per_slice"), "0");

  ParallelCramWriter p("all.cram", nullptr, -1, opts);
  EXPECT_EQ(p.options.count("bases_per_container"), 0u);
  EXPECT_EQ(p.options.count("raw_bytes_per_container"), 0u);
  EXPECT_EQ(p.indexFile, "x.crai");
}

// A whole output with both indexes: samtools reads the records it reads
// from its own file of the BAM, its index of our file equals our .crai,
// and containers are cut by the base budget.
TEST(CramWriter, WholeFileWithIndexes) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  const std::string theirs = dir.file("theirs.cram");
  sh("samtools view --no-PG -C -T " + ref_path() + " -o " + theirs + " " + bam_path());
  for (const char* bases : {"10485760", "20000"}) {
    SCOPED_TRACE(bases);
    const std::string out = dir.file(std::string("out") + bases + ".cram");
    {
      CramWriter w(out, &fa, {{"bases_per_container", bases}});
      w.open(nullptr, in.h->header, 1, 1);
      // Nothing is visible under the output's names before the end.
      EXPECT_FALSE(exists(out));
      for (bam1_t* b : in.recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
      ASSERT_EQ(w.done(), 0) << w.errorText();
    }
    sh("samtools quickcheck -v " + out);
    EXPECT_EQ(view(out), view(theirs));
    ASSERT_TRUE(exists(out + ".crai"));
    ASSERT_TRUE(exists(out + ".bai"));
    const std::string crai = sh("zcat " + out + ".crai");
    EXPECT_EQ(crai, samtools_crai(dir, out));
    std::set<std::string> containers;
    for (size_t p = 0; p < crai.size();) {
      size_t e = crai.find('\n', p);
      std::string l = crai.substr(p, e - p);
      size_t t = 0;
      for (int k = 0; k < 3; ++k) t = l.find('\t', t) + 1;
      containers.insert(l.substr(t, l.find('\t', t) - t));
      p = e + 1;
    }
    if (std::string(bases) == "20000") EXPECT_GT(containers.size(), 20u);
    else EXPECT_LT(containers.size(), 12u);
  }
  CramRef::release(&fa);
}

// Pieces written by deferred writers and joined in order: the joined file
// reads as samtools' own file of the same records, its .crai equals
// samtools' index of it, and the piece files are gone.
TEST(CramWriter, PiecesJoinedIntoOneFile) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  const std::string theirs = dir.file("theirs.cram");
  sh("samtools view --no-PG -C -T " + ref_path() + " -o " + theirs + " " + bam_path());
  const std::string out = dir.file("joined.cram");
  std::vector<std::string> parts;
  {
    ParallelCramWriter joined(out, &fa, -1, {});
    joined.open(in.h->header);
    // Pieces cut at arbitrary record counts, one of them empty.
    const std::vector<size_t> cuts = {0, 700, 700, 2500, in.recs.size()};
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      parts.push_back(dir.file("part" + std::to_string(k)));
      CramWriter w(parts.back(), &fa, {{"bases_per_container", "30000"}});
      w.open(nullptr, in.h->header, 0, 1);
      for (size_t i = cuts[k]; i < cuts[k + 1]; ++i) ASSERT_EQ(w.write(in.recs[i]), 0) << w.errorText();
      ASSERT_EQ(w.done(), 0) << w.errorText();
      auto* d = dynamic_cast<CramData*>(w.data);
      ASSERT_NE(d, nullptr);
      if (cuts[k] == cuts[k + 1]) {
        EXPECT_TRUE(d->containers.empty() && d->entries.empty());
      }
      joined.append(takePieceResult(&w));
    }
    joined.close();
    // Removal runs beside the appends, but close returns only after it.
    for (const std::string& p : parts) EXPECT_FALSE(exists(p)) << p;
  }
  sh("samtools quickcheck -v " + out);
  EXPECT_EQ(view(out), view(theirs));
  EXPECT_EQ(sh("zcat " + out + ".crai"), samtools_crai(dir, out));
  // Record counters run on across pieces (our reader checks them).
  std::unique_ptr<BAMHandle> h(openReadFile(out.c_str(), &fa, false));
  ASSERT_GE(h->readHeader(), 0);
  bam1_t* b = nullptr;
  size_t n = 0;
  while (h->bam_read1(b) > 0) ++n;
  bam1_free(b);
  EXPECT_EQ(n, in.recs.size());
  h.reset();
  CramRef::release(&fa);
}

// Joins finished pieces, in order, into out.
static void join_results(const std::string& out, FAHandle* fa, const Input& in,
                         std::vector<std::unique_ptr<ParallelReadWriter::Result>>& results) {
  ParallelCramWriter joined(out, fa, -1, {});
  joined.open(in.h->header);
  for (auto& r : results) joined.append(r.release());
  joined.close();
}

// The join's remover unlinks what it is handed; finish returns when all is
// gone, and a path handed over after it goes at once.
TEST(CramWriter, PartRemoverRemovesEverythingByFinish) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(dir.file("p" + std::to_string(i)));
    testutil::write_file(files.back(), std::string(100000, 'x'));
  }
  PartRemover r;
  for (const std::string& f : files) r.remove(f);
  r.remove(dir.file("never-made"));  // a missing file is no failure
  r.finish();
  for (const std::string& f : files) EXPECT_FALSE(exists(f)) << f;
  const std::string late = dir.file("late");
  testutil::write_file(late, "y");
  r.remove(late);
  EXPECT_FALSE(exists(late));
  r.finish();

  // With a growing file to write out (in small steps here), removals still
  // happen, before and after write-out is stopped; the file keeps its bytes
  // and finish closes the descriptor it was given.
  const std::string joined = dir.file("joined");
  std::string content;
  testutil::write_file(joined, content);
  const int fd = ::open(joined.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  PartRemover w;
  w.writeBack(fd, 4096, 4096);
  for (int i = 0; i < 6; ++i) {
    content += std::string(50000 + 777 * i, static_cast<char>('a' + i));
    testutil::write_file(joined, content);
    const std::string f = dir.file("q" + std::to_string(i));
    testutil::write_file(f, "z");
    if (i == 4) w.stopWriteBack();
    w.remove(f);
  }
  w.finish();
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(exists(dir.file("q" + std::to_string(i))));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(testutil::read_file(joined), content);
}

// How many of this process's descriptors are open on path.
static int open_descriptors(const std::string& path) {
  char want[4096];
  if (!realpath(path.c_str(), want)) return -1;
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], got[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, got, sizeof got - 1);
    if (len <= 0) continue;
    got[len] = 0;
    n += std::string(got) == want;
  }
  return n;
}

// Joining over an existing output asks for the joined file's write-out
// during the run (a second descriptor on the temporary file, held by the
// remover), over a new name it does not; either way the files are the same
// and the old output is replaced whole.
TEST(CramWriter, JoinOverAnExistingOutputGivesTheSameFiles) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  auto join = [&](const std::string& out, int* descriptors, int* onOld) {
    std::vector<std::unique_ptr<ParallelReadWriter::Result>> results;
    CramWriter w(dir.file("x"), &fa, {});
    for (size_t k = 0; k < 3; ++k) {
      const std::string part = out + ".part" + std::to_string(k);
      w.open(part.c_str(), in.h->header, 0, 1);
      for (size_t i = 30 * k; i < 30 * (k + 1); ++i) ASSERT_EQ(w.write(in.recs[i]), 0) << w.errorText();
      ASSERT_EQ(w.done(), 0) << w.errorText();
      results.emplace_back(takePieceResult(&w));
    }
    ParallelCramWriter joined(out, &fa, -1, {});
    joined.open(in.h->header);
    ASSERT_NE(joined.output, nullptr);
    *descriptors = open_descriptors(joined.output->path());
    // The replaced file, if any: held by the remover until its thread runs.
    *onOld = open_descriptors(out);
    for (auto& r : results) joined.append(r.release());
    joined.close();
  };
  const std::string fresh = dir.file("fresh.cram"), over = dir.file("over.cram");
  int n = 0, old = 0;
  join(fresh, &n, &old);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(old, -1);
  const std::string previous(200000, 'o');
  testutil::write_file(over, previous);
  testutil::write_file(over + ".crai", "old");
  // A second name keeps the replaced file, which the hint on its cached
  // pages must leave as it was.
  const std::string kept = dir.file("kept.cram");
  ASSERT_EQ(link(over.c_str(), kept.c_str()), 0);
  join(over, &n, &old);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(old, 1);
  EXPECT_EQ(open_descriptors(kept), 0);
  EXPECT_EQ(testutil::read_file(kept), previous);
  for (const char* ext : {"", ".crai", ".bai"})
    EXPECT_EQ(testutil::read_file(over + ext), testutil::read_file(fresh + ext)) << ext;
  CramRef::release(&fa);
}

// The joined file's header is written on a thread of its own while the
// pieces are made. A failure to write it reaches the next append or the
// close as "Failed to write to", the output is dropped, and a later close
// does nothing. Here the output is standard output on a full device.
TEST(CramWriter, HeaderWriteFailureReachesAppendOrClose) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  struct stat st;
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  for (bool atClose : {false, true}) {
    SCOPED_TRACE(atClose ? "close" : "append");
    CramWriter w(dir.file("x"), &fa, {});
    w.open(dir.file("piece").c_str(), in.h->header, 0, 1);
    for (size_t i = 0; i < 30; ++i) ASSERT_EQ(w.write(in.recs[i]), 0) << w.errorText();
    ASSERT_EQ(w.done(), 0) << w.errorText();
    std::unique_ptr<ParallelReadWriter::Result> piece(takePieceResult(&w));
    std::fflush(stdout);
    const int saved = dup(1), full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(full, 0);
    ASSERT_EQ(dup2(full, 1), 1);
    ::close(full);
    std::string error;
    bool closedQuietly = false;
    {
      ParallelCramWriter joined("-", &fa, -1, {});
      joined.open(in.h->header);
      try {
        if (atClose) joined.close();
        else joined.append(piece.release());
      } catch (const RuntimeError& e) {
        error = e.what();
      }
      EXPECT_EQ(joined.out, nullptr);
      try {
        joined.close();
        closedQuietly = true;
      } catch (const RuntimeError&) {
      }
    }
    dup2(saved, 1);
    ::close(saved);
    EXPECT_NE(error.find("Failed to write to -: "), std::string::npos) << error;
    EXPECT_TRUE(closedQuietly);
  }
  CramRef::release(&fa);
}

// Pieces of one container each: the container is cut by done() and starts
// the piece's trial there; the piece is handed over only once that trial is
// written. The joined file equals the one written without a pool.
TEST(CramWriter, OneContainerPiecesAreWrittenBeforeTheHandOver) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  auto join = [&](const std::string& out, thread_coop* pool) {
    std::vector<std::unique_ptr<ParallelReadWriter::Result>> results;
    {
      CramWriter w(dir.file("x"), &fa, {});
      for (size_t k = 0; k < 3; ++k) {
        const std::string part = out + ".part" + std::to_string(k);
        w.open(part.c_str(), in.h->header, 0, 1);
        if (pool) w.setAsync(pool);
        for (size_t i = 30 * k; i < 30 * (k + 1); ++i) ASSERT_EQ(w.write(in.recs[i]), 0) << w.errorText();
        ASSERT_EQ(w.done(), 0) << w.errorText();
        results.emplace_back(takePieceResult(&w));
      }
    }
    join_results(out, &fa, in, results);
  };
  const std::string serial = dir.file("serial.cram");
  join(serial, nullptr);
  for (int n : {1, 4}) {
    SCOPED_TRACE(n);
    testutil::Pool p(n);
    const std::string out = dir.file("pool" + std::to_string(n) + ".cram");
    join(out, &p.pool);
    for (const char* ext : {"", ".crai", ".bai"})
      EXPECT_EQ(testutil::read_file(out + ext), testutil::read_file(serial + ext)) << ext;
  }
  CramRef::release(&fa);
}

// Output to "-" goes to standard output after what the shell already wrote
// there; samtools reads it as its own file, and no index is made even when
// asked for one.
TEST(CramWriter, StandardOutput) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  const std::string theirs = dir.file("theirs.cram");
  sh("samtools view --no-PG -C -T " + ref_path() + " -o " + theirs + " " + bam_path());
  const std::string got = dir.file("stdout.bin"), out = dir.file("stdout.cram");
  const std::string before = "HEADER\n";
  for (int makeIndex : {0, 1}) {
    SCOPED_TRACE(makeIndex);
    ASSERT_EQ(testutil::in_child_to(
                  got,
                  [&] {
                    CramWriter w("-", &fa, {});
                    w.open(nullptr, in.h->header, 1, makeIndex);
                    for (bam1_t* b : in.recs)
                      if (w.write(b) != 0) throw std::runtime_error("write");
                    if (w.done() != 0) throw std::runtime_error("done");
                  },
                  before),
              0);
    std::string bytes = testutil::read_file(got);
    ASSERT_GE(bytes.size(), before.size());
    ASSERT_EQ(bytes.substr(0, before.size()), before);
    testutil::write_file(out, bytes.substr(before.size()));
    sh("samtools quickcheck -v " + out);
    EXPECT_EQ(view(out), view(theirs));
    EXPECT_FALSE(exists("-.crai"));
    EXPECT_FALSE(exists("-.bai"));
    EXPECT_FALSE(exists(got + ".crai"));
  }
  CramRef::release(&fa);
}

namespace {

// Writes recs as one whole file with both indexes (pool: null for none).
int write_whole(const std::string& out, FAHandle* fa, const Input& in, const std::vector<bam1_t*>& recs,
                thread_coop* pool, std::string* error = nullptr) {
  CramWriter w(out, fa, {{"bases_per_container", "20000"}});
  w.open(nullptr, in.h->header, 1, 1);
  if (pool) w.setAsync(pool);
  for (bam1_t* b : recs)
    if (w.write(b) != 0) {
      if (error) *error = w.errorText();
      return -1;
    }
  // Most containers went through the ring.
  if (pool) { EXPECT_GT(w.blockCounter, 10); }
  return w.done();
}

// Writes recs as three pieces joined into one file.
void write_joined(const std::string& out, FAHandle* fa, const Input& in, thread_coop* pool,
                  const std::string& dir) {
  ParallelCramWriter joined(out, fa, -1, {});
  joined.open(in.h->header);
  const std::vector<size_t> cuts = {0, 900, 2000, in.recs.size()};
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    CramWriter w(dir + "/part" + std::to_string(k), fa, {{"bases_per_container", "20000"}});
    w.open(nullptr, in.h->header, 0, 1);
    if (pool) w.setAsync(pool);
    for (size_t i = cuts[k]; i < cuts[k + 1]; ++i) ASSERT_EQ(w.write(in.recs[i]), 0) << w.errorText();
    ASSERT_EQ(w.done(), 0) << w.errorText();
    // The containers held behind the trial went through the ring too.
    if (pool) { EXPECT_GT(w.blockCounter, 2); }
    joined.append(takePieceResult(&w));
  }
  joined.close();
}

}  // namespace

// Containers encoded on pools of 1, 3 and 8 workers (a ring of 1, 3 and 8
// blocks) give the bytes of the writer's own thread: the file, its .crai
// and its .bai, for whole files and for joined pieces.
TEST(CramWriter, PoolEncodingGivesTheSameBytes) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  const std::string serial = dir.file("serial.cram"), joined = dir.file("joined.cram");
  ASSERT_EQ(write_whole(serial, &fa, in, in.recs, nullptr), 0);
  write_joined(joined, &fa, in, nullptr, dir.path());
  for (int n : {1, 3, 8}) {
    SCOPED_TRACE(n);
    testutil::Pool p(n);
    const std::string out = dir.file("pool" + std::to_string(n) + ".cram");
    ASSERT_EQ(write_whole(out, &fa, in, in.recs, &p.pool), 0);
    for (const char* ext : {"", ".crai", ".bai"})
      EXPECT_EQ(testutil::read_file(out + ext), testutil::read_file(serial + ext)) << ext;
    const std::string j = dir.file("joined" + std::to_string(n) + ".cram");
    write_joined(j, &fa, in, &p.pool, dir.path());
    for (const char* ext : {"", ".crai", ".bai"})
      EXPECT_EQ(testutil::read_file(j + ext), testutil::read_file(joined + ext)) << ext;
  }
  EXPECT_EQ(view(serial), view(joined));
  CramRef::release(&fa);
}

// One writer reused for piece after piece, as a shard engine does: each
// piece is handed over while its last containers are still on the pool,
// and the join completes them. The joined bytes are the serial writer's.
// A piece whose container fails after the hand-over fails its append with
// the piece's name (the run then ends through its exit cleanup), and the
// writer's next piece is whole.
TEST(CramWriter, PiecesHandedOverWhileTheirContainersEncode) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  const std::string serial = dir.file("serial.cram");
  write_joined(serial, &fa, in, nullptr, dir.path());
  bam1_t* bad = bam1_init();
  bam1_copy(bad, in.recs.back());
  const uint8_t value[] = {'Q', 1, 0, 0, 0, 5};
  bam1_aux_append(bad, "ZC", 'B', sizeof value, value);
  const std::vector<size_t> cuts = {0, 900, 2000, in.recs.size()};
  for (int n : {1, 4}) {
    SCOPED_TRACE(n);
    testutil::Pool p(n);
    const std::string out = dir.file("reused" + std::to_string(n) + ".cram");
    std::vector<std::unique_ptr<ParallelReadWriter::Result>> results;
    std::vector<std::string> parts;
    {
      CramWriter w(dir.file("x"), &fa, {{"bases_per_container", "20000"}});
      for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        parts.push_back(dir.file("reused" + std::to_string(n) + "_" + std::to_string(k)));
        w.open(parts.back().c_str(), in.h->header, 0, 1);
        w.setAsync(&p.pool);
        for (size_t i = cuts[k]; i < cuts[k + 1]; ++i) ASSERT_EQ(w.write(in.recs[i]), 0) << w.errorText();
        ASSERT_EQ(w.done(), 0) << w.errorText();
        results.emplace_back(takePieceResult(&w));
      }
      // The writer goes before the pieces are completed.
    }
    join_results(out, &fa, in, results);
    for (const char* ext : {"", ".crai", ".bai"})
      EXPECT_EQ(testutil::read_file(out + ext), testutil::read_file(serial + ext)) << ext;
    for (const std::string& f : parts) EXPECT_FALSE(exists(f)) << f;

    // The bad record in the last container of the first piece.
    CramWriter w(dir.file("y"), &fa, {{"bases_per_container", "20000"}});
    const std::string badPart = dir.file("bad" + std::to_string(n)), goodPart = dir.file("good" + std::to_string(n));
    w.open(badPart.c_str(), in.h->header, 0, 1);
    w.setAsync(&p.pool);
    for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(w.write(in.recs[i]), 0) << w.errorText();
    ASSERT_EQ(w.write(bad), 0) << w.errorText();
    testing::internal::CaptureStderr();
    const int badDone = w.done();
    std::unique_ptr<ParallelReadWriter::Result> badResult(takePieceResult(&w));
    w.open(goodPart.c_str(), in.h->header, 0, 1);
    w.setAsync(&p.pool);
    for (size_t i = 0; i < in.recs.size(); ++i) ASSERT_EQ(w.write(in.recs[i]), 0) << w.errorText();
    ASSERT_EQ(w.done(), 0) << w.errorText();
    std::unique_ptr<ParallelReadWriter::Result> goodResult(takePieceResult(&w));
    const std::string failed = dir.file("failed.cram"), whole = dir.file("whole.cram");
    std::string error;
    {
      ParallelCramWriter joined(failed, &fa, -1, {});
      joined.open(in.h->header);
      // The last container was still on the pool: done() could not know.
      EXPECT_EQ(badDone, 0);
      try {
        joined.append(badResult.release());
      } catch (const RuntimeError& e) {
        error = e.what();
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unknown sub-type 'Q' for aux type 'B'"), std::string::npos) << err;
    EXPECT_NE(error.find("Failed to encode container"), std::string::npos) << error;
    EXPECT_NE(error.find("Failed to write to " + badPart + ": "), std::string::npos) << error;
    {
      ParallelCramWriter joined(whole, &fa, -1, {});
      joined.open(in.h->header);
      joined.append(goodResult.release());
      joined.close();
    }
    sh("samtools quickcheck -v " + whole);
    EXPECT_EQ(view(whole), view(serial));
  }
  bam1_free(bad);
  CramRef::release(&fa);
}

// A container that fails to encode on the pool surfaces at a later flush
// (the write fails with the encoder's error) or at close (RuntimeError);
// either way nothing is left under the output's names.
TEST(CramWriter, PoolEncodingFailureSurfaces) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  // A B tag of sub-type 'Q' fails its container.
  bam1_t* bad = bam1_init();
  bam1_copy(bad, in.recs[in.recs.size() - 300]);
  const uint8_t value[] = {'Q', 1, 0, 0, 0, 5};
  bam1_aux_append(bad, "ZC", 'B', sizeof value, value);
  for (int n : {1, 4}) {
    for (int where : {0, 1, 2}) {
      const bool atClose = where == 2;
      SCOPED_TRACE(std::to_string(n) + (atClose ? " close" : where ? " flush" : " trial"));
      testutil::Pool p(n);
      const std::string out = dir.file("fail.cram");
      // At close: the bad record is in the last container. In the trial:
      // it is in the first container, whose choices the writer waits for
      // while it goes on reading.
      std::vector<bam1_t*> recs(in.recs.begin(), in.recs.end() - 299);
      recs.push_back(bad);
      if (!atClose) recs.insert(recs.end(), in.recs.end() - 299, in.recs.end());
      if (where == 0) std::rotate(recs.begin(), recs.end() - 300, recs.end() - 299);
      testing::internal::CaptureStderr();
      std::string error;
      int r = 0;
      bool threw = false;
      try {
        r = write_whole(out, &fa, in, recs, &p.pool, &error);
      } catch (const RuntimeError& e) {
        threw = true;
        error = e.what();
      }
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("Unknown sub-type 'Q' for aux type 'B'"), std::string::npos) << err;
      if (atClose) {
        EXPECT_TRUE(threw);
        EXPECT_NE(error.find("Failed to write to " + out + ": Failed to encode container"), std::string::npos)
            << error;
      } else {
        // A ring of 1 reports it at the next flush; a longer one at the
        // flush that reuses its block, or at close. A failed trial is
        // reported by the flush that finds it ended or that holds a ring's
        // worth of containers behind it.
        if (n == 1 || where == 0) { EXPECT_TRUE(!threw && r < 0); }
        EXPECT_TRUE(threw || r < 0);
        EXPECT_NE(error.find("Failed to encode container"), std::string::npos) << error;
      }
      for (const char* ext : {"", ".crai", ".bai"}) EXPECT_FALSE(exists(out + ext)) << ext;
      std::vector<std::string> left = testutil::list_dir(dir.path());
      EXPECT_EQ(std::count_if(left.begin(), left.end(),
                              [](const std::string& f) { return f.find("fail") != std::string::npos; }),
                0);
    }
  }
  bam1_free(bad);
  CramRef::release(&fa);
}

// A reference that cannot be read while containers encode on the pool
// (whole references preloaded by loader threads): the writer reports the
// loader's reason as its failure, at 1 and 4 workers, and leaves no output;
// the process goes on. The header carries the digests, so no bases are
// read before the records come.
TEST(CramWriter, UnreadableReferenceDuringPoolEncodingSurfaces) {
  TempDir dir;
  const std::string ref = dir.file("ref.fa");
  sh("cp " + ref_path() + " " + ref + " && cp " + ref_path() + ".fai " + ref + ".fai");
  sh("samtools view -C -T " + ref + " -o " + dir.file("m5.cram") + " " + bam_path() + " && samtools view -b -o " +
     dir.file("m5.bam") + " " + dir.file("m5.cram"));
  struct stat st;
  ASSERT_EQ(stat(ref.c_str(), &st), 0);
  ASSERT_EQ(truncate(ref.c_str(), st.st_size / 3), 0);
  Input in(dir.file("m5.bam"));
  ASSERT_FALSE(in.recs.empty());
  for (int n : {1, 4}) {
    SCOPED_TRACE(n);
    testutil::Pool p(n);
    const CramRef::Settings saved = CramRef::settings();
    CramRef::settings().preload = 2;
    FAHandle fa(ref.c_str());
    const std::string out = dir.file("fail.cram");
    std::string error;
    testing::internal::CaptureStderr();
    try {
      CramWriter w(out, &fa, {{"bases_per_container", "20000"}});
      w.open(nullptr, in.h->header, 1, 1);
      w.setAsync(&p.pool);
      int r = 0;
      for (bam1_t* b : in.recs)
        if ((r = w.write(b)) != 0) break;
      if (r == 0) r = w.done();
      if (r != 0) error = w.errorText();
    } catch (const RuntimeError& e) {
      error = e.what();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("Failed to fetch reference "), std::string::npos) << error;
    for (const char* ext : {"", ".crai", ".bai"}) EXPECT_FALSE(exists(out + ext)) << ext;
    CramRef::settings() = saved;
    CramRef::release(&fa);
  }
}

// With multi_ref_per_slice -1 the codec ends a container by itself at a
// reference change it does not join; that container still goes through
// the writer: indexed (our .crai equals samtools' index of the file), on
// the ring when there is one, and in a piece only as a body.
TEST(CramWriter, ContainersTheCodecEndsAreIndexed) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  const std::string theirs = dir.file("theirs.cram");
  sh("samtools view --no-PG -C -T " + ref_path() + " -o " + theirs + " " + bam_path());
  const WriterOptions opts = {{"multi_ref_per_slice", "-1"}, {"bases_per_container", "20000"}};
  std::string first;
  for (int n : {0, 3}) {
    SCOPED_TRACE(n);
    std::unique_ptr<testutil::Pool> p(n ? new testutil::Pool(n) : nullptr);
    const std::string out = dir.file("auto" + std::to_string(n) + ".cram");
    {
      CramWriter w(out, &fa, opts);
      w.open(nullptr, in.h->header, 1, 1);
      if (p) w.setAsync(&p->pool);
      for (bam1_t* b : in.recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
      ASSERT_EQ(w.done(), 0) << w.errorText();
    }
    EXPECT_EQ(view(out), view(theirs));
    const std::string crai = sh("zcat " + out + ".crai");
    EXPECT_EQ(crai, samtools_crai(dir, out));
    if (n == 0) first = testutil::read_file(out);
    else EXPECT_EQ(testutil::read_file(out), first);
    // Pieces of the same records joined.
    const std::string joined = dir.file("joined" + std::to_string(n) + ".cram");
    {
      ParallelCramWriter j(joined, &fa, -1, {});
      j.open(in.h->header);
      CramWriter w(dir.file("piece"), &fa, opts);
      w.open(nullptr, in.h->header, 0, 1);
      if (p) w.setAsync(&p->pool);
      for (bam1_t* b : in.recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
      ASSERT_EQ(w.done(), 0) << w.errorText();
      j.append(takePieceResult(&w));
      j.close();
    }
    sh("samtools quickcheck -v " + joined);
    EXPECT_EQ(view(joined), view(theirs));
    EXPECT_EQ(sh("zcat " + joined + ".crai"), samtools_crai(dir, joined));
  }
  CramRef::release(&fa);
}

// Inputs a SAM file cannot hold but a BAM can, as samtools writes them: a
// flag bit above the twelve SAM flags (not stored) and a tag whose name
// starts with a control byte. The file reads back, in samtools and in our
// reader, as samtools' own CRAM of the same records.
TEST(CramWriter, FlagBitsAboveTwelveAndControlByteTags) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  // Spliced reads stay out: their MD is kept as stored, since the writer's
  // MD counts skipped bases, where samtools' writer leaves MD out, so the tag
  // order of the two files would differ there.
  std::vector<bam1_t*> recs;
  for (bam1_t* b : in.recs) {
    bool skip = false;
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) skip |= bam_cigar_op(bam1_cigar_get(b, k)) == BAM_CREF_SKIP;
    if (!skip && recs.size() < 20) recs.push_back(b);
  }
  ASSERT_EQ(recs.size(), 20u);
  for (size_t i = 0; i < recs.size(); i += 3) recs[i]->core.flag |= 0x1000;
  for (size_t i = 1; i < recs.size(); i += 4) {
    const int32_t v = 7;
    bam1_aux_append(recs[i], "\x0CX", 'i', 4, reinterpret_cast<const uint8_t*>(&v));
  }
  const std::string mine = dir.file("mine.cram"), bam = dir.file("in.bam"), theirs = dir.file("theirs.cram");
  {
    CramWriter w(mine, &fa, {});
    w.open(nullptr, in.h->header, 1, 1);
    for (bam1_t* b : recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
    ASSERT_EQ(w.done(), 0) << w.errorText();
  }
  {
    BamWriter w(bam, WriterOptions());
    w.inPlace = true;
    w.open(bam.c_str(), in.h->header, 1, 0);
    for (bam1_t* b : recs) ASSERT_EQ(w.write(b), 0);
    ASSERT_EQ(w.done(), 0);
  }
  sh("samtools view --no-PG -C -T " + ref_path() + " -o " + theirs + " " + bam);
  const std::string want = view(theirs);
  EXPECT_EQ(view(mine), want);
  EXPECT_NE(want.find("\x0CX:i:7"), std::string::npos);
  // Our reader: the same records from both files.
  for (const std::string& f : {mine, theirs}) {
    std::unique_ptr<BAMHandle> h(openReadFile(f.c_str(), &fa, false));
    ASSERT_GE(h->readHeader(), 0);
    bam1_t* b = nullptr;
    size_t n = 0;
    int r;
    while ((r = h->bam_read1(b)) > 0) {
      EXPECT_EQ(b->core.flag, recs[n]->core.flag & 0xFFF) << f << " record " << n;
      ++n;
    }
    bam1_free(b);
    EXPECT_EQ(r, 0) << f;
    EXPECT_EQ(n, recs.size()) << f;
  }
  CramRef::release(&fa);
}

// CRAM keeps a header's text up to its first NUL: text after one is refused
// before anything is written, NULs that only pad the end are not.
TEST(CramWriter, HeaderTextWithANulInsideALineIsRefused) {
  TempDir dir;
  FAHandle fa(ref_path().c_str());
  Input in(bam_path());
  ASSERT_FALSE(in.recs.empty());
  const std::string text(in.h->header->text, in.h->header->l_text);
  const size_t tab = text.find('\t');
  ASSERT_NE(tab, std::string::npos);
  struct Case {
    const char* what;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"NUL inside the first line", text.substr(0, tab + 1) + std::string("\0A:x\t", 5) + text.substr(tab + 1), true},
      {"NUL at the start of a later line", text + std::string("\0@CO\tafter", 10) + "\n", true},
      {"NULs padding the end", text + std::string(3, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bam_header_t* h = bam_header_dup(in.h->header);
    std::free(h->text);
    h->text = static_cast<char*>(std::malloc(c.text.size() + 1));
    std::memcpy(h->text, c.text.data(), c.text.size());
    h->text[c.text.size()] = '\0';
    h->l_text = static_cast<uint32_t>(c.text.size());
    const std::string out = dir.file(std::string(c.refused ? "refused" : "kept") + ".cram");
    {
      CramWriter w(out, &fa, {});
      if (c.refused) {
        try {
          w.open(nullptr, h, 1, 1);
          ADD_FAILURE() << "the header was taken";
        } catch (const RuntimeError& e) {
          EXPECT_NE(std::string(e.what()).find("NUL byte inside a line"), std::string::npos) << e.what();
        }
      } else {
        w.open(nullptr, h, 1, 1);
        for (size_t i = 0; i < 5; ++i) ASSERT_EQ(w.write(in.recs[i]), 0) << w.errorText();
        ASSERT_EQ(w.done(), 0) << w.errorText();
      }
    }
    bam_header_free(h);
    std::free(h);
    if (c.refused) {
      EXPECT_FALSE(exists(out));
      EXPECT_FALSE(exists(out + ".crai"));
      EXPECT_FALSE(exists(out + ".bai"));
    } else {
      EXPECT_EQ(sh("samtools view -c -T " + ref_path() + " " + out), "5\n");
    }
  }
  CramRef::release(&fa);
}

// Records placed past their contig's end are kept, as BAM keeps them: in a
// container with records on the reference, in slices of their own and as
// unmapped records placed there; samtools and our reader read them all back
// with their bases.
TEST(CramWriter, RecordsPastTheContigEndAreKept) {
  TempDir dir;
  std::string c1, c2;
  uint32_t x = 12345;
  auto base = [&] { return "ACGT"[(x = x * 1103515245u + 12345u) >> 30]; };
  for (int i = 0; i < 1000; ++i) c1 += base();
  for (int i = 0; i < 2000; ++i) c2 += base();
  const std::string fa = dir.file("ref.fa");
  testutil::write_file(fa, ">c1\n" + c1 + "\n>c2\n" + c2 + "\n");
  sh("samtools faidx " + fa);
  auto bases = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += base();
    return s;
  };
  const std::string q(50, 'I');
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:2000\n";
  sam += "in\t0\tc1\t100\t60\t50M\t*\t0\t0\t" + c1.substr(99, 50) + "\t" + q + "\n";
  sam += "over\t0\tc1\t980\t60\t50M\t*\t0\t0\t" + c1.substr(979) + bases(29) + "\t" + q + "\n";
  sam += "past\t0\tc1\t1200\t60\t20M2I28M\t*\t0\t0\t" + bases(50) + "\t" + q + "\n";
  sam += "far\t16\tc1\t1300\t60\t50M\t*\t0\t0\t" + bases(50) + "\t" + q + "\n";
  sam += "unm\t4\tc1\t1500\t0\t*\t*\t0\t0\t" + bases(50) + "\t" + q + "\n";
  sam += "next\t0\tc2\t10\t60\t50M\t*\t0\t0\t" + c2.substr(9, 50) + "\t" + q + "\n";
  testutil::write_file(dir.file("in.sam"), sam);
  const std::string bam = dir.file("in.bam");
  sh("samtools view --no-PG -b -o " + bam + " " + dir.file("in.sam"));
  const std::string want = sh("samtools view " + bam);
  FAHandle ref(fa.c_str());
  Input in(bam);
  ASSERT_EQ(in.recs.size(), 6u);
  // One container for c1, then containers of about two records.
  for (const char* budget : {"10485760", "100"}) {
    SCOPED_TRACE(budget);
    const std::string out = dir.file(std::string("out") + budget + ".cram");
    {
      CramWriter w(out, &ref, {{"bases_per_container", budget}});
      w.open(nullptr, in.h->header, 1, 1);
      for (bam1_t* b : in.recs) ASSERT_EQ(w.write(b), 0) << w.errorText();
      ASSERT_EQ(w.done(), 0) << w.errorText();
    }
    EXPECT_EQ(sh("samtools view --input-fmt-option decode_md=0 -T " + fa + " " + out), want);
    std::unique_ptr<BAMHandle> h(openReadFile(out.c_str(), &ref, false));
    ASSERT_GE(h->readHeader(), 0);
    bam1_t* b = nullptr;
    size_t n = 0;
    int r;
    while ((r = h->bam_read1(b)) > 0 && n < in.recs.size()) {
      const bam1_t* a = in.recs[n++];
      EXPECT_STREQ(bam1_qname(b), bam1_qname(a));
      EXPECT_EQ(b->core.pos, a->core.pos) << bam1_qname(a);
      EXPECT_EQ(seq_text(b), seq_text(a)) << bam1_qname(a);
    }
    bam1_free(b);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(n, in.recs.size());
  }
  CramRef::release(&ref);
}
