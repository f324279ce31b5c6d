// Joining of CRAM pieces, for the encode benchmark.
//
//   cram_join_tool IN.bam REF.fa DIR [SHARD_BASES] [THREADS] [ROUNDS]
//
// Cuts IN into pieces by alignment start, SHARD_BASES (1000000) per piece
// and contig, unplaced records in a last piece, as the driver's shards cut a
// run; each piece is written by a deferred CramWriter (the part writer of a
// multi-threaded run), THREADS (8) pieces at a time. Then, on the same piece
// files, times
//   cat    `cat` of the piece bodies into DIR/cat.out
//   join   ParallelCramWriter appending every piece to DIR/joined.cram and
//          closing it (with the index CRAM_INDEX_OUTPUT_FORMAT asks for); its
//          open, which writes the header, is timed apart
// ROUNDS (3) times, the pieces made again for each round (joining removes
// them), cat first in odd rounds and second in even ones (on hard links of
// the pieces), each copy after a sync and into a new file (the previous
// round's output is removed first); both read the pieces from the page
// cache. Prints one line per round and the best of each.

#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/cram/cramref.h"
#include "readdata/cram/cramwriter.h"
#include "readdata/fahandle.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Piece {
  std::vector<bam1_t*> recs;
  ParallelReadWriter::Result* result = nullptr;
  std::string path;
  std::string error;
};

// Encodes one piece's records into its part file.
void encode(Piece& p, FAHandle* ref, const bam_header_t* header) {
  try {
    CramWriter w(p.path, ref, {});
    w.open(p.path.c_str(), header, 0, 1);
    for (bam1_t* b : p.recs)
      if (w.write(b) < 0) {
        p.error = w.errorText();
        return;
      }
    if (w.done() != 0) {
      p.error = w.errorText();
      return;
    }
    p.result = takePieceResult(&w);
  } catch (const std::exception& e) {
    p.error = e.what();
  }
  CramRef::release(ref);
}

// Runs `cat FILES... > out`; the seconds it took, or -1.
double run_cat(const std::vector<std::string>& files, const std::string& out) {
  std::vector<char*> argv;
  static char cat[] = "cat";
  argv.push_back(cat);
  for (const std::string& f : files) argv.push_back(const_cast<char*>(f.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  auto t0 = Clock::now();
  int rc = posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(t0);
}

int round(const char* in, const char* refPath, const std::string& dir, int64_t shard, int threads, bool catFirst,
          double* catSecs, double* openSecs, double* joinSecs, int* pieceCount, int64_t* bodyBytes) {
  std::unique_ptr<BAMHandle> h(openReadFile(in, nullptr, false));
  if (h->readHeader() < 0) {
    fprintf(stderr, "cannot read %s\n", in);
    return 1;
  }
  FAHandle fa(refPath);
  std::vector<std::unique_ptr<Piece>> pieces;
  std::vector<std::unique_ptr<Piece>> batch;
  auto runBatch = [&]() -> bool {
    std::vector<std::thread> workers;
    for (auto& p : batch) workers.emplace_back([&p, &fa, &h] { encode(*p, &fa, h->header); });
    for (auto& t : workers) t.join();
    bool ok = true;
    for (auto& p : batch) {
      for (bam1_t* b : p->recs) bam1_free(b);
      p->recs.clear();
      if (!p->error.empty()) {
        fprintf(stderr, "piece %s: %s\n", p->path.c_str(), p->error.c_str());
        ok = false;
      }
      pieces.push_back(std::move(p));
    }
    batch.clear();
    return ok;
  };
  int32_t tid = -3;
  int64_t bin = -1;
  bam1_t* b = nullptr;
  while (h->bam_read1(b) > 0) {
    const int64_t k = b->core.tid < 0 ? -1 : b->core.pos / shard;
    if (batch.empty() || b->core.tid != tid || k != bin) {
      if (static_cast<int>(batch.size()) == threads && !runBatch()) return 1;
      auto p = std::make_unique<Piece>();
      p->path = dir + "/piece-" + std::to_string(pieces.size() + batch.size());
      batch.push_back(std::move(p));
      tid = b->core.tid;
      bin = k;
    }
    batch.back()->recs.push_back(b);
    b = nullptr;
  }
  bam1_free(b);
  if (!runBatch()) return 1;

  std::vector<std::string> files;
  int64_t bytes = 0;
  for (auto& p : pieces) {
    struct stat st;
    if (stat(p->path.c_str(), &st) == 0) bytes += st.st_size;
    files.push_back(p->path);
  }
  *pieceCount = static_cast<int>(pieces.size());
  *bodyBytes = bytes;
  const std::string catOut = dir + "/cat.out";
  // Dirty pages of one copy would throttle the writes of the next: each
  // timed copy starts after a sync, and the order alternates by round.
  auto timeCat = [&]() -> bool {
    sync();
    *catSecs = run_cat(files, catOut);
    if (*catSecs < 0) fprintf(stderr, "cat of the pieces failed\n");
    return *catSecs >= 0;
  };
  if (catFirst && !timeCat()) return 1;
  {
    // cat writes a new file; so does the join. Renaming over the previous
    // round's file would also free that file inside the timed close.
    const std::string joinedPath = dir + "/joined.cram";
    for (const char* suffix : {"", ".crai", ".bai"}) unlink((joinedPath + suffix).c_str());
    // The final file's header (with the M5 of every reference) is written
    // when the run starts; the join is the appends and the close.
    sync();
    auto t0 = Clock::now();
    ParallelCramWriter j(joinedPath, &fa, -1, {});
    j.open(h->header);
    j.waitHeader();
    *openSecs = seconds_since(t0);
    sync();
    t0 = Clock::now();
    std::vector<std::string> kept;
    if (!catFirst) {
      // Joining removes the pieces; hard links keep them for cat after.
      for (size_t i = 0; i < files.size(); ++i) {
        kept.push_back(files[i] + ".kept");
        if (link(files[i].c_str(), kept.back().c_str()) != 0) return 1;
      }
      t0 = Clock::now();
    }
    for (auto& p : pieces) {
      j.append(p->result);
      p->result = nullptr;
    }
    j.close();
    *joinSecs = seconds_since(t0);
    if (!catFirst) {
      files = kept;
      if (!timeCat()) return 1;
      for (const std::string& f : kept) unlink(f.c_str());
    }
  }
  unlink(catOut.c_str());
  CramRef::release(&fa);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s IN.bam REF.fa DIR [SHARD_BASES] [THREADS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int64_t shard = argc > 4 ? atoll(argv[4]) : 1000000;
  const int threads = argc > 5 ? atoi(argv[5]) : 8;
  const int rounds = argc > 6 ? atoi(argv[6]) : 3;
  double bestCat = -1, bestJoin = -1;
  try {
    for (int r = 0; r < rounds; ++r) {
      double c = -1, o = -1, j = -1;
      int n = 0;
      int64_t bytes = 0;
      if (round(argv[1], argv[2], argv[3], shard, threads, r % 2 == 0, &c, &o, &j, &n, &bytes) != 0) return 1;
      printf("round %d (%s first) pieces %d body bytes %ld cat %.3f s join %.3f s ratio %.3f (header written first %.3f s)\n",
             r + 1, r % 2 == 0 ? "cat" : "join", n, static_cast<long>(bytes), c, j, j / c, o);
      if (bestCat < 0 || c < bestCat) bestCat = c;
      if (bestJoin < 0 || j < bestJoin) bestJoin = j;
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  printf("best cat %.3f s join %.3f s join/cat %.3f\n", bestCat, bestJoin, bestJoin / bestCat);
  return 0;
}
