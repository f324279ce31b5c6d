// Read and record helpers of the UMI models and consensus that duplicate
// marking also uses outside UMI mode: splice-junction spans of reads and
// pairs, and the connected components of a link list.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "readdata/bam.h"

class Read;

// One splice junction: the reference span [start, end) of an N operation.
struct Junction {
  int32_t start;
  int32_t end;
  bool operator==(const Junction& o) const { return start == o.start && end == o.end; }
};
using JunctionList = std::vector<Junction>;

// True when the read's CIGAR holds an N operation.
bool read_has_junction(const Read& read);
// Clears out, then appends [position, position + length) for every N
// operation of positive length; the position advances over the operations
// that consume the reference (M, D, N, =, X).
void cigar_junctions(const bam_cigar_t* cigar, int count, int64_t start, JunctionList& out);
// cigar_junctions of the read's CIGAR at its alignment start.
void get_read_junctions(const Read& read, JunctionList& out);
// Fills the list from the read when it is empty, else merges the read's
// spans into the sorted, duplicate-free list.
void merge_read_junctions(const Read& read, JunctionList& list);
// Merges sorted junction lists: list becomes the sorted union of both.
void merge_junction_lists(JunctionList& list, const JunctionList& more);
// The junctions of a merged with those of b.
void get_pair_junctions(const Read& a, const Read& b, JunctionList& out);

// The connected components of the graph whose edges are the links (items
// are numbered from 0). Each component lists its items in ascending order;
// components come in the order of their smallest item. Items that appear in
// no link form no component.
std::vector<std::vector<int32_t>> connected_components(const std::vector<std::pair<int32_t, int32_t>>& links);
