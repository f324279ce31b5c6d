// The join of Tolvane's small-variant calls (a position-sorted VCF) with the
// passing structural-variant calls into one indexed VCF: one header from
// both, the SV records that pass sorted into genome order, and small-variant
// records inside the padded span of a neighbouring SV left out when the
// padding is not 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/locus.h"
#include "readdata/vcf/vcfcache.h"

class VCFHeader;

namespace tnnovo {

struct JoinSpec {
  std::string name;       // the algorithm name of the messages
  std::string output;     // the joined VCF (and its index)
  std::string preOutput;  // small-variant calls
  std::string svCalls;    // structural-variant calls
  int32_t maskExt = 0;    // padding around each SV; 0 turns masking off
  std::vector<Contig> contigs;      // the reference's, in order
  const VCFHeader* extra = nullptr;  // merged into the header first (may be null)
};

// The padded span [start, end) of a parsed SV record: its own span, END=
// for the end, CIPOS / CIEND widening of an IMPRECISE record, then ext on
// both sides (never below 0).
void svMaskInterval(const VCFCache::Event& e, int32_t ext, int32_t& maskStart, int32_t& maskEnd);

// Writes spec.output. RuntimeError "Failed to open file <path>, <error>"
// for an input that cannot be opened, "<name>: <error>" for a read error,
// "<name>: <path>: contig <c> is not a reference contig" and "<name>:
// <path>: cannot parse record ..." for a bad data line; a failure leaves
// nothing under the output's name.
void joinCalls(const JoinSpec& spec);

}  // namespace tnnovo
