// Rewrites a BAM file with our reader and writer, for the rewrite benchmark.
//
//   bam_rewrite_tool rewrite IN.bam OUT.bam THREADS   decode, encode and index
//                                                    (THREADS > 1: compress on
//                                                    a pool of that many, 16
//                                                    blocks in flight each)
//   bam_rewrite_tool split IN.bam DIR PIECES         write IN as pieces
//                                                    DIR/piece-N.bam (one
//                                                    reference each)
//   bam_rewrite_tool append IN.bam DIR OUT.bam        join the pieces of DIR
//                                                    behind IN's header
// Prints the seconds spent (append: only the joining, pieces are hard-linked
// first because joining removes them).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/exception.h"
#include "readdata/BamWriter.h"
#include "readdata/bamimpl.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int rewrite(const char* in, const char* out, int threads) {
  auto t0 = std::chrono::steady_clock::now();
  BAMImpl h(in);
  if (h.open("r") < 0 || h.readHeader() < 0) {
    fprintf(stderr, "cannot read %s: %s\n", in, h.errorText());
    return 1;
  }
  std::unique_ptr<thread_coop> pool;
  if (threads > 1) {
    pool = std::make_unique<thread_coop>();
    for (int i = 0; i < threads; ++i) pool->start([] {});
  }
  long n = 0;
  {
    // Blocks in flight: 16 per thread, or BAM_BENCH_ASYNC_MEM bytes. With
    // only one per thread a worker that is scheduled out stalls the others.
    WriterOptions opts;
    const char* mem = getenv("BAM_BENCH_ASYNC_MEM");
    opts["async_pool_mem"] = mem && *mem ? std::string(mem) : std::to_string(int64_t(threads) * 16 * 65536);
    BamWriter w(out, opts);
    w.open(nullptr, h.header, 1, 1);
    if (pool) w.setAsync(pool.get());
    bam1_t* b = nullptr;
    int r;
    while ((r = h.bam_read1(b)) > 0) {
      if (w.write(b) < 0) {
        fprintf(stderr, "write error: %s\n", w.errorText());
        return 1;
      }
      ++n;
    }
    bam1_free(b);
    if (r < 0) {
      fprintf(stderr, "read error in %s: %s\n", in, h.errorText());
      return 1;
    }
    if (w.done() != 0) {
      fprintf(stderr, "write error: %s\n", w.errorText());
      return 1;
    }
  }
  if (pool) pool->join();
  printf("records %ld seconds %.3f\n", n, seconds_since(t0));
  return 0;
}

int split(const char* in, const char* dir, int pieces) {
  BAMImpl h(in);
  if (h.open("r") < 0 || h.readHeader() < 0) {
    fprintf(stderr, "cannot read %s: %s\n", in, h.errorText());
    return 1;
  }
  long total = 0;
  {
    BAMImpl c(in);
    bam1_t* b = nullptr;
    if (c.open("r") < 0 || c.readHeader() < 0) return 1;
    while (c.bam_read1(b) > 0) ++total;
    bam1_free(b);
  }
  long per = total / pieces + 1;
  int index = 0;
  std::unique_ptr<BamWriter> w;
  long inPiece = 0;
  int32_t tid = -2;
  auto finish = [&]() -> bool {
    if (!w) return true;
    if (w->done() != 0) {
      fprintf(stderr, "write error: %s\n", w->errorText());
      return false;
    }
    w.reset();
    return true;
  };
  bam1_t* b = nullptr;
  while (h.bam_read1(b) > 0) {
    if (!w || inPiece >= per || b->core.tid != tid) {
      if (!finish()) return 1;
      char name[64];
      snprintf(name, sizeof(name), "/piece-%06d.bam", index++);
      w = std::make_unique<BamWriter>(std::string(dir) + name, WriterOptions{});
      w->open(nullptr, nullptr, 0, 0);
      inPiece = 0;
      tid = b->core.tid;
    }
    if (w->write(b) < 0) return 1;
    ++inPiece;
  }
  bam1_free(b);
  if (!finish()) return 1;
  printf("pieces %d\n", index);
  return 0;
}

int append(const char* in, const char* dir, const char* out) {
  BAMImpl h(in);
  if (h.open("r") < 0 || h.readHeader() < 0) {
    fprintf(stderr, "cannot read %s: %s\n", in, h.errorText());
    return 1;
  }
  std::string work = std::string(dir) + "/links";
  mkdir(work.c_str(), 0755);
  std::vector<std::string> pieces;
  int64_t bytes = 0;
  for (int i = 0;; ++i) {
    char name[64];
    snprintf(name, sizeof(name), "/piece-%06d.bam", i);
    std::string src = std::string(dir) + name, dst = work + name;
    struct stat st;
    if (stat(src.c_str(), &st) != 0) break;
    unlink(dst.c_str());
    if (link(src.c_str(), dst.c_str()) != 0) {
      perror("link");
      return 1;
    }
    pieces.push_back(dst);
    bytes += st.st_size;
  }
  auto t0 = std::chrono::steady_clock::now();
  {
    ParallelBamWriter w(out, -1, {});
    w.open(h.header);
    // Pieces written without index material: nothing to merge.
    for (const std::string& p : pieces) w.append(new ParallelReadWriter::Result(p, nullptr));
    w.close();
  }
  printf("pieces %zu bytes %lld seconds %.3f\n", pieces.size(), static_cast<long long>(bytes), seconds_since(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string(argv[1]) == "rewrite") return rewrite(argv[2], argv[3], atoi(argv[4]));
    if (argc == 5 && std::string(argv[1]) == "split") return split(argv[2], argv[3], atoi(argv[4]));
    if (argc == 5 && std::string(argv[1]) == "append") return append(argv[2], argv[3], argv[4]);
  } catch (const Exception& e) {
    fprintf(stderr, "%s", e.what());
    return 1;
  }
  fprintf(stderr,
          "usage: bam_rewrite_tool rewrite IN.bam OUT.bam THREADS | split IN.bam DIR PIECES | append IN.bam DIR "
          "OUT.bam\n");
  return 2;
}
