// Compresses rANS Nx16 inputs of many sizes and flag sets (pack, run-length,
// stripe) with every block the program or the library allocates placed
// right after an unreadable page, so that a read before any block faults.
// argv[1] is the encoder mask handed to rans_set_cpu. Exits 0 when every
// input compressed and decoded back; built apart from the tests' sanitizers,
// whose allocator would hide such a read in its red zones.
#include <htscodecs/rANS_static4x16.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
enum { kSlots = 4096 };
static char* blocks[kSlots];
static size_t sizes[kSlots];
static size_t page_size(void) { static size_t p; if (!p) p = (size_t)sysconf(_SC_PAGESIZE); return p; }
static size_t span(size_t n) { size_t p = page_size(); return (n + p - 1) / p * p + p; }
void* malloc(size_t n) {
  int i = 0;
  while (i < kSlots && blocks[i]) ++i;
  if (i == kSlots) return NULL;
  char* m = mmap(NULL, span(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return NULL;
  mprotect(m, page_size(), PROT_NONE);
  blocks[i] = m + page_size();
  sizes[i] = n;
  return blocks[i];
}
static int slot(void* p) { for (int i = 0; i < kSlots; ++i) if (blocks[i] == p) return i; return -1; }
void free(void* p) {
  int i = p ? slot(p) : -1;
  if (i < 0) return;
  munmap(blocks[i] - page_size(), span(sizes[i]));
  blocks[i] = NULL;
}
void* calloc(size_t a, size_t b) { void* p = malloc(a * b); if (p) memset(p, 0, a * b); return p; }
void* realloc(void* p, size_t n) {
  void* q = malloc(n);
  int i = p ? slot(p) : -1;
  if (q && i >= 0) { memcpy(q, p, sizes[i] < n ? sizes[i] : n); free(p); }
  return q;
}
int main(int argc, char** argv) {
  rans_set_cpu(argc > 1 ? (int)strtol(argv[1], NULL, 0) : 0xFFFF);
  const int flags[] = {1 | RANS_ORDER_PACK, 1 | RANS_ORDER_RLE, 1 | RANS_ORDER_PACK | RANS_ORDER_RLE,
                       1, 1 | RANS_ORDER_STRIPE, RANS_ORDER_RLE, 0};
  unsigned seed = 5;
  for (unsigned n = 1000; n < 300000; n = n * 3 / 2)
    for (unsigned f = 0; f < sizeof flags / sizeof *flags; ++f) {
      unsigned char* in = malloc(n);
      for (unsigned i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        in[i] = (seed >> 16) % 5 == 0 || i == 0 ? (unsigned char)((seed >> 8) % 12) : in[i - 1];
      }
      unsigned zn = 0, un = 0;
      unsigned char* z = rans_compress_4x16(in, n, &zn, flags[f] | RANS_ORDER_SIMD_AUTO);
      if (!z) return 2;
      unsigned char* u = rans_uncompress_4x16(z, zn, &un);
      if (!u || un != n || memcmp(u, in, n)) return 3;
      free(u); free(z); free(in);
    }
  return 0;
}
