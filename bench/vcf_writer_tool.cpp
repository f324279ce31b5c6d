// vcf_writer_tool: speed of the VCF writer, for bench/vcf-writer-bench.
//
//   vcf_writer_tool rewrite IN.vcf OUT.vcf.gz THREADS
//       every record of IN written through VCFWriter (index built on the
//       fly), BGZF compressed on a pool of THREADS workers
//   vcf_writer_tool merge IN.vcf OUT.vcf.gz PIECES DIR
//       IN cut into PIECES worker pieces through clones (untimed; also
//       DIR/whole<k>.vcf.gz, each piece with the header, for other tools),
//       then the pieces joined into OUT (timed)
//
// Prints "records seconds".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Input {
  VCFHeader header;
  std::unique_ptr<IOHandle> in;
  char* buf = nullptr;
  size_t cap = 0;
  std::vector<char> copy;
  explicit Input(const char* path) : in(IOHandle::open(path, "r")) {
    if (!in) {
      fprintf(stderr, "vcf_writer_tool: cannot open %s\n", path);
      exit(1);
    }
    header.read(in.get());
  }
  ~Input() { free(buf); }
  // The next line with its contig, start and end; false at the end.
  bool next(int& len, std::string& contig, uint32_t& begin, uint32_t& end) {
    int n = in->getline(&buf, &cap, '\n');
    if (n <= 0) return false;
    len = n;
    copy.assign(buf, buf + n);
    if (copy.back() == '\n') copy.back() = 0; else copy.push_back(0);
    VCFCache::Event ev;
    if (ev.parse(copy.data()) != 0) {
      fprintf(stderr, "vcf_writer_tool: bad line\n");
      exit(1);
    }
    contig = ev.line;
    begin = ev.start < 0 ? 0u : static_cast<uint32_t>(ev.start);
    end = std::max(static_cast<uint32_t>(ev.end > 0 ? ev.end : 0), begin + 1);
    return true;
  }
};

int rewrite(const char* inPath, const char* outPath, int threads) {
  double t0 = now();
  Input input(inPath);
  thread_coop pool;
  for (int i = 0; i < threads; i++) pool.start([] {});
  size_t records = 0;
  {
    VCFWriter w("vcf_writer_tool");
    w.open(outPath);
    w.writeHeader(input.header);
    w.setThreadCoop(&pool);
    int len;
    std::string contig, current;
    uint32_t b, e;
    while (input.next(len, contig, b, e)) {
      if (contig != current) {
        w.finishContig();
        w.beginContig(contig.c_str());
        current = contig;
      }
      w.fp->write(input.buf, static_cast<size_t>(len));
      w.cache.add(b, e);
      records++;
    }
    w.close();
  }
  pool.join();
  printf("%zu %.4f\n", records, now() - t0);
  return 0;
}

int merge(const char* inPath, const char* outPath, int pieces, const char* dir) {
  Input input(inPath);
  // Count the records, to cut even pieces.
  std::vector<std::string> lines;
  std::vector<std::string> contigs;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  int len;
  std::string contig;
  uint32_t b, e;
  while (input.next(len, contig, b, e)) {
    lines.emplace_back(input.buf, static_cast<size_t>(len));
    contigs.push_back(contig);
    spans.push_back({b, e});
  }
  VCFWriter w("vcf_writer_tool");
  w.open(outPath);
  w.writeHeader(input.header);
  std::unique_ptr<VCFWriter> clone(w.clone());
  struct Piece {
    std::string path;
    std::unique_ptr<VCFWriter::Result> result;
  };
  std::vector<Piece> list;
  size_t per = (lines.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
  for (size_t first = 0; first < lines.size();) {
    // A piece holds at most `per` records of one contig, and at least one.
    size_t stop = first + 1;
    const size_t limit = std::min(lines.size(), first + per);
    while (stop < limit && contigs[stop] == contigs[first]) stop++;
    Piece p;
    p.path = std::string(dir) + "/piece" + std::to_string(list.size()) + ".vcf.gz";
    p.result.reset(new VCFWriter::Result);
    clone->open(p.path.c_str());
    clone->beginContig(contigs[first].c_str());
    for (size_t i = first; i < stop; i++) {
      clone->fp->write(lines[i].data(), lines[i].size());
      clone->cache.add(spans[i].first, spans[i].second);
    }
    clone->endContig(p.result.get());
    clone->close();
    // The same piece with a header, for tools that want whole files.
    std::string whole = std::string(dir) + "/whole" + std::to_string(list.size()) + ".vcf.gz";
    {
      BGZFHandle h(IOHandle::open(whole.c_str(), "w"), -1);
      input.header.write(&h);
      for (size_t i = first; i < stop; i++) h.write(lines[i].data(), lines[i].size());
      h.close();
    }
    list.push_back(std::move(p));
    first = stop;
  }
  double t0 = now();
  for (Piece& p : list) w.mergeFile(p.result.get(), p.path.c_str());
  w.close();
  double t1 = now();
  printf("%zu %.4f\n", lines.size(), t1 - t0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "rewrite") == 0) return rewrite(argv[2], argv[3], atoi(argv[4]));
  if (argc == 6 && strcmp(argv[1], "merge") == 0) return merge(argv[2], argv[3], atoi(argv[4]), argv[5]);
  fprintf(stderr, "usage: vcf_writer_tool rewrite IN.vcf OUT.vcf.gz THREADS | merge IN.vcf OUT.vcf.gz PIECES DIR\n");
  return 1;
}
