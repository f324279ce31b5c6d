// Two transforms that take bases off one end of a read and hand on a new
// read in its place; neither drops a read.
//
// ClipPalindromeReadTransform: in a proper pair on opposite strands, the
// soft clip (or insertion) that a read carries at the fragment's far end
// becomes a hard clip when those bases, together with min_palindrome_size
// aligned bases next to them, read as the reverse complement of the
// reference at the other end of the fragment (a palindromic artifact of
// short fragments). Needs the reference.
//
// Clip3EndSoftclipNearHomopolymerReadTransform: a mapped read loses its 3'
// soft clip when a run of one base of at least min_hp_len lies within
// max_dist_to_hp bases of the clip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/bam.h"
#include "readdata/filter/rewriteutil.h"

class ClipPalindromeReadTransform : public ReadFilter {
 public:
  explicit ClipPalindromeReadTransform(const std::string& name) : ReadFilter(name) {}
  ~ClipPalindromeReadTransform() override;
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  bool setup(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
  ReadTransform* clone(FAHandle* reference) const override;
  static void printHelp(const char* name);

  double min_match_fraction = 0.9;
  int32_t min_palindrome_size = 5;

 private:
  // The reference interval [*from, *from + g) the read's clip is compared
  // with; false when the read has none.
  bool findPalindromeRegion(const Read& read, int64_t* from, int* g, int* clipLen) const;

  FAHandle* reference = nullptr;
  RefWindowCache window;
  bam1_t scratch{};
};

class Clip3EndSoftclipNearHomopolymerReadTransform : public ReadFilter {
 public:
  explicit Clip3EndSoftclipNearHomopolymerReadTransform(const std::string& name) : ReadFilter(name) {}
  ~Clip3EndSoftclipNearHomopolymerReadTransform() override;
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  ReadTransform* clone(FAHandle* reference) const override;
  static void printHelp(const char* name);

  int32_t min_hp_len = 10;
  int32_t max_dist_to_hp = 5;
  int32_t debug = 0;

 private:
  bam1_t scratch{};
};
