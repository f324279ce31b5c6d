// The second hybrid stage's tables: the target haplotypes of hap_bed and the
// 1-Mb chunk table of the reference.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "readdata/locus.h"

namespace stage2 {

// target_hap_tids (name -> index) and target_hap_contigs (by index: {name
// (the map key's text), start column, haplotype length}).
struct TargetHaps {
  std::map<std::string, int> tids;
  std::deque<Contig> contigs;
};

// Reads hap_bed: '#' lines and lines of fewer than five tab-separated fields
// are skipped; line i of N lengths makes "HAP_%s:%d-%d_%d" for i in 0..N-1,
// a name already present keeps its first entry. Lines of any length are read
// whole. RuntimeError name + ": Failed to open hapbed file " + path + ", " +
// error text when it cannot be opened; name + ": error in hapbed file " +
// path + ", " + the line (with its line end) when N differs from the number
// of lengths or a numeric field does not parse.
void readHapBed(const std::string& name, const std::string& path, TargetHaps& haps);

// contig_first_shard (one entry per contig plus the total), tot_shards and
// shard_ends (per chunk its end within its contig: 1000000, 2000000, ...).
struct ChunkTable {
  std::vector<int> firstShard;
  int total = 0;
  std::vector<int> ends;
};
ChunkTable chunkTable(const std::vector<Contig>& contigs);

}  // namespace stage2
