// Filters that keep or drop a read by one property and never change it:
// mapping-quality range, read-length range, too few aligned bases between
// soft clips, presence and value of one tag, and a deterministic fraction of
// read names. Ranges are inclusive at both ends.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/ReadFilter.h"

// Keeps min <= MAPQ <= max. Options min_map_qual, max_map_qual in [0, 255].
class MapQualFilter : public ReadFilter {
 public:
  explicit MapQualFilter(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  ReadTransform* clone(FAHandle* reference) const override { return new MapQualFilter(*this); }
  static void printHelp(const char* name);

  uint32_t minMapQual = 0;
  uint32_t maxMapQual = 255;
};

// Keeps min <= read length <= max. Options min_read_len, max_read_len.
class ReadLengthFilter : public ReadFilter {
 public:
  explicit ReadLengthFilter(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  ReadTransform* clone(FAHandle* reference) const override { return new ReadLengthFilter(*this); }
  static void printHelp(const char* name);

  uint32_t minReadLen = 0;
  uint32_t maxReadLen = 4294967295u;
};

// Drops a read whose bases outside the soft clips are fewer than
// min_align_len when it is soft-clipped at both ends (count_both_ends=true,
// the default) or at either end (false). Reads without soft clips pass.
class OverclippingFilter : public ReadFilter {
 public:
  explicit OverclippingFilter(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  ReadTransform* clone(FAHandle* reference) const override { return new OverclippingFilter(*this); }
  static void printHelp(const char* name);

  int32_t minAlignLen = 30;
  uint8_t countBothEnds = 1;
};

// "[-|+]TG:T:VALUE": keeps the reads whose tag TG prints as TG:T:VALUE (an
// empty VALUE matches any value of that type letter; integer tags print
// with type letter i); with '-' keeps the others. Only BAMReads can match.
class ReadTagFilter : public ReadFilter {
 public:
  explicit ReadTagFilter(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  ReadTransform* clone(FAHandle* reference) const override;
  static void printHelp(const char* name);
  bool matches(const Read* read);

  std::string spec;
  uint8_t exclude = 0;

 private:
  std::string scratch;
};

// ratio=M/N keeps the reads whose name hashes (zlib crc32 continued from
// seed) to a residue mod N below M; ratio=L-M/N keeps residues L-1 .. M-1.
// With rgid, reads of other read groups are all kept. Both mates and every
// alignment of one name share the decision.
class DownSampleFilter : public ReadFilter {
 public:
  explicit DownSampleFilter(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  ReadTransform* clone(FAHandle* reference) const override { return new DownSampleFilter(*this); }
  static void printHelp(const char* name);

  uint32_t n = 2;
  uint32_t m = 1;
  uint32_t lower = 0;  // L - 1
  int32_t seed = 0;
  std::string rgid;
};
