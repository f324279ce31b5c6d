// LinearIndex: the GenomeIndex of plain (uncompressed) text files, saved
// and loaded as ".idx" files of the Tribble index format, version 3, so that
// htsjdk reads our indexes and we read its own.
//
// Two contig index kinds exist, chosen once per process by VCF_INDEX_TYPE:
// linear (one file offset per fixed-width bin of positions; the default) and
// interval tree (groups of 600 consecutive records kept as intervals in an
// AVL tree; VCF_INDEX_TYPE=2). A loaded file keeps the kind it was saved
// with.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/GenomeIndex.h"

class LinearIndex : public GenomeIndex {
 public:
  static constexpr int32_t kMagic = 0x58444954;  // "TIDX"
  static constexpr int32_t kLinear = 1;
  static constexpr int32_t kIntervalTree = 2;
  static constexpr int64_t kUnknown = 4294967295;  // size or time not known

  struct Header {
    int32_t magic = kMagic;
    int32_t indexType = kLinear;
    int32_t version = 3;
    std::string dataPath;
    int64_t dataSize = kUnknown;
    int64_t dataTime = kUnknown;  // milliseconds
    std::string checksum;
    int32_t flags = 0;
    std::vector<std::pair<std::string, std::string>> properties;
  };

  explicit LinearIndex(const Param& param);

  GenomeIndex* newEmpty() const override;
  GenomeIndex::ContigIndex* newContigIndex(const char* name) override;
  bool load(const char* dataPath) override;
  bool save(const char* dataPath) override;

  // The contig index kind the process builds (kLinear or kIntervalTree).
  static int32_t processIndexType();

  Header header;
  int32_t binWidth;  // width of new linear contig indexes
  double density;    // records per bin aimed at when saving; 0: keep bins
};
