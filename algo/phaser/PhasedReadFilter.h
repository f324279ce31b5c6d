// PhasedReadFilter: phases every read against a phased VCF (ReadPhaser).
// With a haplotype selection (phase_select) it keeps only the reads of the
// selected haplotypes; without one it passes every read and writes its phase
// set and haplotype into the aux fields PS and HP (or another tag).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "readdata/ReadFilter.h"

class FAHandle;
class ReadPhaser;
class VCFCache;

class PhasedReadFilter : public ReadFilter {
 public:
  explicit PhasedReadFilter(const std::string& name);
  ~PhasedReadFilter() override;

  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  bool setup(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
  ReadTransform* clone(FAHandle* reference) const override;
  static void printHelp(const char* name);
  void init();

  uint32_t mask = 0;
  char tag[2] = {'H', 'P'};
  std::unique_ptr<FAHandle> reference;
  std::unique_ptr<VCFCache> vcfcache;
  bool dbg = false;
  std::unique_ptr<ReadPhaser> phaser;
};
