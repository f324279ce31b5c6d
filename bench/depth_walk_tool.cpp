// Per-base depth through the read cache, for the depth benchmark.
//
//   depth_walk_tool REF.fa IN.bam text OUT   every position of every contig
//                                            as "contig<TAB>pos<TAB>depth"
//                                            (1-based) into OUT ("-": stdout)
//   depth_walk_tool REF.fa IN.bam sum        no text: positions, total depth
//                                            and a checksum of the depths
//
// Walks each contig of the merged header in windows of 1000 bases (advance,
// then fetch without unmapped, secondary, QC-failed and duplicate reads) and
// counts the M/=/X bases of the alignment walk: the depth samtools depth
// reports with its default filters, no mapping or base quality minimum and
// deletions not counted. Prints a summary line and the seconds spent on
// standard error.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

namespace {

constexpr Locus kStep = 1000;
constexpr uint32_t kExcluded = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Decimal digits of v at p; returns the end.
inline char* put_uint(char* p, uint32_t v) {
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  if (v < 100) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
  }
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = tmp[--n];
  return p;
}

// The start of a text line, "contig<TAB>pos<TAB>", kept in one buffer whose
// position digits count up in place.
class LineHead {
 public:
  static constexpr size_t kCopy = 64;  // bytes copy() moves when the head is shorter

  explicit LineHead(const char* contig) : digits(strlen(contig) + 1) {
    // Name, tab, up to ten digits, tab; at least kCopy bytes.
    text.assign(std::max(digits + 12, kCopy), '\0');
    memcpy(text.data(), contig, digits - 1);
    text[digits - 1] = '\t';
  }
  // Sets the position.
  void set(uint32_t pos) {
    char* e = put_uint(text.data() + digits, pos);
    *e++ = '\t';
    used = static_cast<size_t>(e - text.data());
  }
  // Adds one to the position (which stays below 2^32).
  void increment() {
    char* first = text.data() + digits;
    char* p = text.data() + used - 1;  // after the last digit
    while (p > first && p[-1] == '9') *--p = '0';
    if (p > first) {
      p[-1]++;
      return;
    }
    // 9..9 became 0..0: one digit more.
    memmove(first + 1, first, used - digits);
    *first = '1';
    ++used;
  }
  // Bytes of the head.
  size_t size() const { return used; }
  // Copies the head to p, moving kCopy bytes when the head is shorter (p
  // must have room for max(size(), kCopy)); returns p + size().
  char* copy(char* p) const {
    if (used <= kCopy)
      memcpy(p, text.data(), kCopy);
    else
      memcpy(p, text.data(), used);
    return p + used;
  }

 private:
  std::vector<char> text;
  size_t digits;    // offset of the position digits
  size_t used = 0;  // bytes of the head
};

// Buffered output of the text form.
class TextOut {
 public:
  explicit TextOut(FILE* f) : file(f), buf(1 << 20) {}
  // Room for at least n more bytes.
  char* reserve(size_t n) {
    if (used + n > buf.size()) flush();
    if (n > buf.size()) buf.resize(n);
    return buf.data() + used;
  }
  void commit(char* end) { used = static_cast<size_t>(end - buf.data()); }
  void flush() {
    if (used && fwrite(buf.data(), 1, used, file) != used) throw RuntimeError("write failed\n");
    used = 0;
  }

 private:
  FILE* file;
  std::vector<char> buf;
  size_t used = 0;
};

int run(const char* refPath, const char* bamPath, FILE* text) {
  auto t0 = std::chrono::steady_clock::now();
  FAHandle reference(refPath);
  std::unique_ptr<BAMHandle> input(openReadFile(bamPath, &reference, true));
  if (!input) {
    fprintf(stderr, "cannot open %s\n", bamPath);
    return 1;
  }
  ReadCache shared(std::vector<BAMHandle*>{input.get()});
  std::unique_ptr<ReadCache> cache(shared.clone(&reference));
  const ReadFileHeader& header = *shared.getHeader();

  std::unique_ptr<TextOut> out(text ? new TextOut(text) : nullptr);
  // Coverage changes over one window: +1 where an M/=/X run starts, -1
  // after it ends; the running sum is the depth.
  std::vector<int32_t> delta(kStep + 1);
  std::list<Read*> reads;
  uint64_t positions = 0, total = 0, checksum = 0;
  for (const Contig& c : header.contigs) {
    if (!cache->setContig(c.name)) throw RuntimeError(err_msg("unknown contig %s\n", c.name));
    LineHead head(c.name);
    head.set(1);
    for (Locus s = 0; s < c.length; s += kStep) {
      const Locus e = c.length - s < kStep ? c.length : s + kStep;
      const int n = static_cast<int>(e - s);
      cache->advance(s, e);
      reads.clear();
      cache->fetch(s, e, kExcluded, reads);
      std::fill(delta.begin(), delta.begin() + n + 1, 0);
      for (const Read* r : reads) {
        Read::Alignment a;
        r->beginAlignment(a, s, e, Read::SNP);
        while (r->nextAlignment(a)) {
          if (a.type != Read::SNP || a.sloc >= a.eloc) continue;
          delta[a.sloc - s]++;
          delta[a.eloc - s]--;
        }
      }
      int32_t depth = 0;
      if (out) {
        // Longest line: the head, ten digits and a newline; copy() may move
        // up to LineHead::kCopy bytes of the last one.
        const size_t line = head.size() + 12;
        char* p = out->reserve(line * n + LineHead::kCopy);
        for (int i = 0; i < n; ++i) {
          depth += delta[i];
          p = head.copy(p);
          p = put_uint(p, static_cast<uint32_t>(depth));
          *p++ = '\n';
          head.increment();
          total += static_cast<uint32_t>(depth);
          checksum = checksum * 1000003 + static_cast<uint32_t>(depth);
        }
        out->commit(p);
      } else {
        for (int i = 0; i < n; ++i) {
          depth += delta[i];
          total += static_cast<uint32_t>(depth);
          checksum = checksum * 1000003 + static_cast<uint32_t>(depth);
        }
      }
      positions += static_cast<uint64_t>(n);
    }
  }
  if (out) out->flush();
  fprintf(stderr, "positions %llu total %llu checksum %016llx records %lld seconds %.3f\n",
          static_cast<unsigned long long>(positions), static_cast<unsigned long long>(total),
          static_cast<unsigned long long>(checksum), static_cast<long long>(cache->recordCount()),
          seconds_since(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (strcmp(argv[3], "text") == 0 ? argc != 5 : strcmp(argv[3], "sum") != 0 || argc != 4)) {
    fprintf(stderr, "usage: %s REF.fa IN.bam text OUT | sum\n", argv[0]);
    return 2;
  }
  try {
    FILE* text = nullptr;
    bool close = false;
    if (argc == 5) {
      if (strcmp(argv[4], "-") == 0) {
        text = stdout;
      } else {
        text = fopen(argv[4], "w");
        if (!text) {
          perror(argv[4]);
          return 1;
        }
        close = true;
      }
    }
    int rc = run(argv[1], argv[2], text);
    if (close && fclose(text) != 0) {
      perror(argv[4]);
      return 1;
    }
    return rc;
  } catch (const std::exception& e) {
    fprintf(stderr, "%s", e.what());
    return 1;
  }
}
