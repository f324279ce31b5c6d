// VariantStreamSet: windows over the input caches and the write-back.
#include "readdata/vcf/variantstreamset.h"

#include <algorithm>

#include "readdata/iohandle.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

void VariantStreamSet::advance(Locus begin, Locus end) {
  // The window is kept as given for the test in write(), while the caches move to the widened
  // range.
  windowBegin = begin;
  windowEnd = end;
  const Locus b = widenedBegin(), e = widenedEnd();
  for (Entry& x : entries) {
    if (x.cache) x.cache->advance(b, e);
    if (x.second) x.second->advance(b, e);
  }
}

bool VariantStreamSet::fetch(size_t input, std::vector<const VCFCache::Event*>& out, bool second) {
  VCFCache* c = second ? entries[input].second : entries[input].cache;
  // False means the input has no such cache, and out is left untouched.
  if (!c) return false;
  c->fetch(widenedBegin(), widenedEnd(), out);
  return true;
}

bool VariantStreamSet::write(size_t input, const VariantContext& vc) {
  // A record at POS 0 (start -1) belongs to position 0.
  const bool posZero = vc.pos == 0xFFFFFFFFu;
  const Locus start = posZero ? 0 : vc.pos;
  // A record starting outside the half-open window is skipped and still counts as success: with
  // [100, 200), a start of 200 is not written.
  if (start < windowBegin || start >= windowEnd) return true;
  Entry& x = entries[input];
  if (!x.writer) return true;
  vc.write(x.writer->fp, x.header->samples);
  const bool ok = x.writer->fp->error() == 0;
  // For POS 0 the end is at least 1, so the range added from 0 is not empty.
  const Locus end = posZero ? std::max<Locus>(vc.end, 1) : vc.end;
  x.writer->cache.add(start, end);
  return ok;
}
