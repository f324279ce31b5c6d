// VariantGetter: one cached VCF line (VCFCache::Event) read back into the
// structured output record (VariantContext), so that code written against
// the record can read any VCF the region cache delivers.
//
// The alleles are not copied: their bases point into the cached line, so the
// filled record is valid while the event stays in the cache and until the
// record is cleared or refilled.
#pragma once

#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfcache.h"

class VCFHeader;

class VariantGetter {
 public:
  // Clears vc and fills it from the event; the header must be the one the
  // line was read with (its sample order names the FORMAT columns).
  VariantGetter(const VCFCache::Event* event, const VCFHeader* header, VariantContext* vc);

  VariantContext* vc;
};
