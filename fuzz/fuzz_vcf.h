// Pieces of the fuzz targets that read VCF text: a file written with its
// index (BGZF and tabix, or plain text and ".idx") the way our writers make
// them, walked through the region cache; and a small reference.
#pragma once

#include <functional>
#include <string>

#include "readdata/vcf/vcfcache.h"

namespace fuzzutil {

// Writes text to scratchDir()/name (BGZF when bgzf) with its index: one
// contig index per run of lines of one contig. Lines that do not parse or
// come out of order go to the file but not to the index, a contig met again
// later is left out. Returns the path, or "" when the index cannot be made.
std::string writeIndexedVcf(const std::string& name, const std::string& text, bool bgzf);

// Every record of every contig of the cache, in windows of 1000 positions
// and once more for the whole contig.
void walkCache(VCFCache& cache, const std::function<void(const VCFCache::Event&)>& visit);

// A FASTA reference (chr1 of 1000 bases, chr2 of 500) with its ".fai" in
// the scratch directory, written once.
const std::string& reference();

}  // namespace fuzzutil
