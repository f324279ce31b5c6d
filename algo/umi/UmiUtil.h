// Read and record helpers of the UMI models and consensus: repeat
// categories and repeat masks, splice-junction spans of reads and pairs,
// read geometry (overlap, unclipped 5' position, duplex strand digit),
// CIGAR text, two record orders, a debug rendering of a read against the
// reference, the factorial table, the connected components of a link list,
// and the thread's spare records.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam.h"

class Read;
class BAMRead;

// The reads of one family, not owned.
using ReadArray = std::vector<Read*>;

// ---- repeats ----
// Repeat category of a sequence position (one byte): 0 none (or a unit
// holding a base other than A, C, G, T), 1-4 a homopolymer of A, C, G, T,
// 5-20 a two-base unit, 21-84 a three-base unit. A repeat mask holds one
// category per position.
struct UMI_RepeatingPatternCategory {
  // Category of a unit of 1 to 3 bases; the two orders of a two-base unit
  // and the three rotations of a three-base unit share one. Any other
  // length ends the process.
  static int getCategory(const char* unit, int len);
};

// Of two categories the smaller non-zero one, else the non-zero one.
inline uint8_t merge_repeat_category(uint8_t a, uint8_t b) {
  if (a && b) return a < b ? a : b;
  return a ? a : b;
}

// Marks the tandem repeats of unit length unitLen that cover at least
// minLen positions (whole copies plus the partial copy after them) into
// mask, writing only entries that are still 0; units of two or three equal
// bases are left to the homopolymer pass. Returns the number of positions
// marked (0 when mask is null).
int mark_repeats_unit(const char* seq, int seqLen, uint8_t* mask, int minLen, int unitLen);
// mark_repeats_unit for unit lengths 1 to maxUnit in this order (so a
// homopolymer keeps its category where longer units overlap it); the sum of
// their results.
int mark_repeats(const char* seq, int seqLen, uint8_t* mask, int minLen, int maxUnit);
// The shared repeat mask of a family: mask becomes the length of the first
// read, zeroed, and every read's repeats (unit lengths 1 to maxUnit) are
// marked into it, each read over no more than its own bases. Returns the
// number of non-zero entries. reads must not be empty.
int64_t mark_reads_repeating(const ReadArray& reads, std::vector<uint8_t>& mask, int minLen, int maxUnit);

// One splice junction: the reference span [start, end) of an N operation.
struct Junction {
  int32_t start;
  int32_t end;
  bool operator==(const Junction& o) const { return start == o.start && end == o.end; }
};
using JunctionList = std::vector<Junction>;

// Records kept by the thread for reuse (at most 65536; a record given
// past that is freed). A record taken keeps its block and whatever its
// fields held: the caller sets every field it writes.
bam1_t* take_spare_record();
void give_spare_record(bam1_t* b);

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

// ---- read geometry ----
// Both reads mapped on one contig and their alignments [start, end)
// intersect; with oppositeStrands, exactly one of them is reverse too.
bool reads_overlap(const Read& a, const Read& b, bool oppositeStrands);
// Forward reads: alignment start minus the leading soft clip; reverse reads:
// alignment end - 1 plus the trailing soft clip (clips as 0 without
// withClips).
int64_t unclipped_position(const Read& read, bool withClips);
// The last character of the read's text tag minus '0'; -1 when the tag is
// absent, not text, or empty.
int get_tag_strand_digit(const BAMRead& read, const char* tag);

// ---- record text and order ----
// The CIGAR as text ("10M2I5S"); empty without operations.
std::string bam_cigar_string(const bam1_t* b);
std::string cigar_text(const uint32_t* cigar, int n);
// Byte-wise name order; among equal names the first-of-pair record (flag
// 0x40) before one without it.
bool bam1_qname_less(const bam1_t* a, const bam1_t* b);
// The full record order of bam1_compare_full at level 2.
bool bam1_full_less(const bam1_t* a, const bam1_t* b);

// ---- debug rendering ----
// One line body of a read laid on the reference, NUL-terminated in buf
// (cut to size - 1 characters): D and N as '-', M, = and X as the bases
// ('*' in the marker line), S as the bases ('~' in the marker line); I, H,
// P and B write nothing. Returns the length written.
int render_aligned_read(char* buf, int size, const uint32_t* cigar, unsigned n, const char* seq, bool markerLine);
// Three lines: "    " + marker line, "SEQ " + bases line, "REF " + the
// reference bases of [max(readStart, refStart), min(readEnd, refEnd)),
// indented by the positions the reference window lacks before readStart.
// ref holds [refStart, refEnd). Returns the length written (cut to
// size - 1, NUL-terminated).
int format_read_vs_ref(char* buf, int size, const uint32_t* cigar, unsigned n, const char* seq, int readStart,
                       int readEnd, const char* ref, int refStart, int refEnd);

// n! for n = 0 to 20.
extern const int64_t umi_factorial[21];

// Links between numbered entries (both numbers >= 0).
using LinkList = std::deque<std::pair<int32_t, int32_t>>;

// The connected components of the undirected graph over the entries 0 to m
// (m the largest number in a link; entries in no link are components of
// their own). Components are numbered in the order of their smallest entry
// and list their entries in ascending order; they are appended to groups,
// which grows or shrinks to the number of components (callers pass it
// empty). Returns the number of components; no links give 0.
int connected_components(const LinkList& links, std::vector<std::vector<int32_t>>& groups);

// Groups of the directed graph with one edge second -> first per link (a
// target to the entry merged into it): walking the vertices 0 to m in
// topological order, each vertex not yet placed opens a group listing what a
// breadth-first search from it reaches (the start first, edges in link
// order). Groups of one vertex are left out with dropSingletons. Appends to
// groups and returns their number afterwards, or -1 (groups unchanged) when
// the links hold a cycle.
int rooted_components(const LinkList& links, std::vector<std::vector<int32_t>>& groups, bool dropSingletons);
