// Routines over bam1_t and bam_header_t.
#include "readdata/bam.h"

#include <cstdlib>

bam1_t* bam1_init() { return static_cast<bam1_t*>(calloc(1, sizeof(bam1_t))); }

void bam1_free(bam1_t* b) {
  if (!b) return;
  free(b->data);
  free(b);
}
