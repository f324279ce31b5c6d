// The VCF region cache and the variant expressions, for the VCF reading
// benchmark. Every mode prints what the matching bcftools command prints.
//
//   vcfcache_tool scan FILE           every record, contig by contig, in
//                                     100 kb windows (bcftools view -H)
//   vcfcache_tool regions FILE BED    the records overlapping each BED
//                                     region (bcftools view -H -R BED)
//   vcfcache_tool expr FILE           DP and the first sample's AD of every
//                                     record through VariantExpression
//                                     (bcftools query -f '%INFO/DP\t[%AD]\n')
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/vcf/variantexpression.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace {

void print_line(const VCFCache::Event* e) {
  const char* p = e->line;
  const char* end = e->line + e->columns[VCFCache::Event::kEnd] - 1;
  for (;;) {
    const size_t n = strlen(p);
    fwrite(p, 1, n, stdout);
    p += n;
    if (p >= end) break;
    fputc('\t', stdout);
    ++p;
  }
  fputc('\n', stdout);
}

void print_number(double v) {
  if (std::isnan(v)) {
    fputc('.', stdout);
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[24], *p = buf + sizeof buf;
    long long x = static_cast<long long>(v);
    const bool neg = x < 0;
    unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
    do {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (neg) *--p = '-';
    fwrite(p, 1, static_cast<size_t>(buf + sizeof buf - p), stdout);
  } else {
    printf("%.15g", v);
  }
}

// Every record once, contig by contig, as an engine reads them: windows of
// 100 kb up to the contig's length (from the header), each record taken in
// the window where it starts.
template <typename F>
void each_window(VCFCache& cache, F f) {
  std::vector<const VCFCache::Event*> events;
  const std::vector<Contig> contigs = *cache.getContigs();
  for (const Contig& c : contigs) {
    cache.setContig(c.name);
    const uint64_t length = c.length && c.length != 0xFFFFFFFFu ? c.length : 0xFFFFFFF0u;
    for (uint64_t b = 0; b < length; b += 100000) {
      const Locus e = static_cast<Locus>(std::min<uint64_t>(b + 100000, length));
      cache.advance(static_cast<Locus>(b), e);
      events.clear();
      cache.fetch(static_cast<Locus>(b), e, events);
      for (const auto* ev : events)
        if (ev->first() >= b) f(ev);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s scan|regions|expr FILE [BED]\n", argv[0]);
    return 1;
  }
  static char outbuf[1 << 20];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  const std::string mode = argv[1];
  VCFCache cache(argv[2], GenomeIndex::Param());
  if (mode == "scan") {
    each_window(cache, print_line);
  } else if (mode == "regions" && argc > 3) {
    FILE* bed = fopen(argv[3], "r");
    if (!bed) {
      perror(argv[3]);
      return 1;
    }
    char name[256];
    unsigned long beg, end;
    std::vector<const VCFCache::Event*> events;
    while (fscanf(bed, "%255s %lu %lu", name, &beg, &end) == 3) {
      cache.setContig(name);
      cache.advance(static_cast<Locus>(beg), static_cast<Locus>(end));
      events.clear();
      cache.fetch(static_cast<Locus>(beg), static_cast<Locus>(end), events);
      for (const auto* e : events) print_line(e);
    }
    fclose(bed);
  } else if (mode == "expr") {
    VCFHeader header;
    cache.readHeader(header);
    VariantExpression x(&header, {"DP", "AD<0>[0]", "AD<0>[1]"});
    std::vector<double> v;
    each_window(cache, [&](const VCFCache::Event* e) {
      x.evaluate(*e, v);
      print_number(v[0]);
      fputc('\t', stdout);
      print_number(v[1]);
      fputc(',', stdout);
      print_number(v[2]);
      fputc('\n', stdout);
    });
  } else {
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 1;
  }
  fflush(stdout);
  return 0;
}
