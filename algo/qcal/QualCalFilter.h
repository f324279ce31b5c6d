// QualCalFilter: the read filter that applies base-quality recalibration as
// reads are read (also what the driver's qual_cal option creates), or that
// restores qualities from the OQ tag.
//
// Every instance with a table or in OQ mode enters a slot in one process-wide
// registry; the first setup assigns each input read group to at most one
// table and prepares the tables on the pool. Clones share the tables, which
// the registry owns until the process ends.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/ReadFilter.h"

class ReadQualCal;

class QualCalFilter : public ReadFilter {
 public:
  enum Bits : int32_t {
    kNoIndel = 1,      // leave BI/BD alone
    kKeepOq = 2,       // save the old qualities in OQ
    kUseOq = 4,        // OQ mode: restore from OQ
    kRemoveBiBd = 8,   // OQ mode: remove BI and BD
    kRemoveOq = 16,    // OQ mode: remove OQ
  };

  explicit QualCalFilter(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  bool setup(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
  int extraBytes(const ReadGroup* group, const bam1_t* record) override;
  ReadTransform* clone(FAHandle* reference) const override;
  static void printHelp(const char* name);

  ReadQualCal* table = nullptr;  // owned by the registry
  int32_t bits = 0;
  bool registered = false;       // holds a registry slot

  // Forgets every slot and table (tests run several set-ups in one process).
  static void resetRegistry();
};
