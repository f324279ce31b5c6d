// UltimaReadFilter: reads of a flow-based sequencing platform. In flow mode
// it turns the per-base flow tags tp (an array, its sign per base) and t0
// (qualities) into the insertion and deletion quality strings BI and BD,
// one homopolymer run at a time, and by default replaces the base
// qualities with the smaller of the two; keep_oq saves the incoming
// qualities in OQ first. With use_oq it instead restores the qualities from
// OQ and removes OQ, BI and BD (remove_oq / remove_bi_bd choose). rgid
// limits it to one read group. It never drops a read; a tag whose length is
// not the read length ends the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/ReadFilter.h"

class UltimaReadFilter : public ReadFilter {
 public:
  enum : uint32_t { KeepOq = 1, UseOq = 2, RemoveBiBd = 4, RemoveOq = 8 };

  explicit UltimaReadFilter(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  int extraBytes(const ReadGroup* group, const bam1_t* record) override;
  ReadTransform* clone(FAHandle*) const override { return new UltimaReadFilter(*this); }
  static void printHelp(const char* name);

  int32_t flat_base_qual = -1;
  int32_t flat_ins_qual = 40;
  int32_t flat_del_qual = 40;
  uint32_t mode = 0;
  std::string rgid;

 private:
  UltimaReadFilter(const UltimaReadFilter&) = default;
  // The bases as they were on entry (a tag write may move the record).
  std::vector<uint8_t> bases;
  std::vector<int8_t> signs;
  std::vector<uint8_t> scratch;
};
