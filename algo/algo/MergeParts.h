// The part lists of merge runs ("--passthru --algo X --merge out part..."):
// the checks every algorithm that joins the parts of a sharded run makes
// before it reads them.
//
// A part is refused when it is given twice (the same file under any name),
// when it is not a part of the algorithm's sharded run, or when two parts
// cover the same stretch of the genome. Parts that record their shard
// regions are put in genome order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/runfiles.h"
#include "readdata/interval.h"

namespace mergeparts {

// One region of a shard run; end kLocusMax: to the end of the contig.
struct Region {
  std::string contig;
  Locus start = 0;  // 0-based
  Locus end = 0;    // exclusive
};

// The regions of the "--shard" options of a recorded command line (the
// driver's own arguments, before "--algo"), in command-line order; texts
// that do not parse are left out. Empty when the run was not sharded. With
// names (the contigs of the part), the texts are read against them as the
// run read them (parseRegionText).
std::vector<Region> shardRegions(const std::string& commandLine, const ContigNames* names = nullptr);

// "contig:start-end" with a 1-based start, or the contig alone when the
// region is the whole contig.
std::string regionText(const Region& r);

// The first entry that names the same file as an earlier one (the run's
// file check, by device and inode; also for inputs other than parts).
using runfiles::firstRepeatedFile;

// InvalidArgument "<algo>: part <path> is given twice (also as <path>)" when
// two entries name the same file (as firstRepeatedFile tells).
void refuseRepeated(const std::string& algo, const std::vector<std::string>& paths);

// The merge order of parts whose shard regions are known: indexes into
// regions (one list per part) sorted by the position of each part's first
// region in contigs (the contig order of the parts' headers). InvalidArgument
// naming both files when two parts cover one position, and naming the part
// when one of its regions lies on a contig the list lacks.
std::vector<size_t> genomeOrder(const std::string& algo, const std::vector<std::string>& paths,
                                const std::vector<std::vector<Region>>& regions,
                                const std::vector<std::string>& contigs);

// The sites of one part that a merge of records joins in the given order:
// its first and last site (0-based), in the part's own genome order.
struct Sites {
  std::string firstContig, lastContig;
  Locus first = 0, last = 0;
};

// For merges that keep their parts' records in the order given and cannot
// sort them (no contig order is known): InvalidArgument naming the first
// part that starts before the end of the parts before it on its contig, or
// on a contig they have already left. Parts without sites (empty) are
// passed over.
void refuseOutOfOrder(const std::string& algo, const std::vector<std::string>& paths,
                      const std::vector<Sites>& sites, const std::vector<bool>& empty);

// InvalidArgument naming both parts and what differs when the header of a
// part (its lines but the command lines, and its column line) is not that of
// the first part: the samples, the emit mode (gVCF or VCF), or else the first
// header line that differs.
void refuseOtherHeader(const std::string& algo, const std::string& firstPath, const std::string& path,
                       const std::vector<std::string>& firstLines, const std::vector<std::string>& lines,
                       const std::string& firstColumns, const std::string& columns);

// The parts of a sharded VCF run of algo, in genome order, after the checks
// above. A part must be a VCF whose header records algo's command line with
// its shard regions; with blockLines (the parts of the gVCF writer) its first
// line after the header must also be the block line ("#FGQB") that opens
// every contig of a shard part. A finished VCF, or a part of another
// algorithm, is refused with InvalidArgument naming it, and a part whose
// header differs from the first part's as refuseOtherHeader tells.
std::vector<std::string> vcfParts(const std::string& algo, const std::vector<std::string>& paths,
                                  bool blockLines = true);

}  // namespace mergeparts
