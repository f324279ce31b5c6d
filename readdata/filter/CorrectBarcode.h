// Cell-barcode correction against a whitelist.
//
// CorrectBarcodeReadTransform takes the raw barcode from a text tag (CR by
// default, possibly followed by the UMI), writes the whitelist entry it
// names into CB (itself when listed, else the single nearest entry within
// ecc_lev_dist) and the UMI after it into UB, and drops reads without a raw
// barcode and, by default, those it cannot correct. The count of reads per
// distance (0 to 15, 15 also for anything farther or incomparable) is
// printed on standard error when the filter goes away, summed over the
// threads. With check_ed set it instead compares raw and corrected tags and
// passes only the reads whose correction is farther than check_ed.
//
// The whitelist is read once and shared, read-only, by every per-thread
// copy. With a positive ecc_lev_dist a whitelist miss looks only at the
// entries that share an exact piece with the barcode (any entry within the
// limit does); with Hamming matching (0) it compares every entry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/filter/enginetransform.h"
#include "readdata/filter/BarcodeDistance.h"

struct bam1_t;
class BAMRead;

class CorrectBarcode {
 public:
  // The whitelist and its candidate index, shared by the copies.
  struct Whitelist;

  explicit CorrectBarcode(const std::string& name);
  virtual ~CorrectBarcode();
  virtual CorrectBarcode* clone();
  virtual bool parseOptions(const char* options);
  virtual bool setup(FAHandle* reference);
  // The read to pass on, or null to drop it.
  virtual Read* apply(Read* read);
  // The same decision on a plain record (edited in place): the record, or
  // null to drop it.
  virtual bam1_t* correct(bam1_t* record);

  // What correct decided for one record: drop, pass unchanged, or pass with
  // the barcode (and, when umiLen > 0, the UMI) written.
  struct Outcome {
    enum { Drop, Pass, Tag } action = Drop;
    std::string barcode;
    std::string umi;
  };
  // count: whether the read enters the counts table.
  void decide(const bam1_t* record, Outcome& out, bool count = true);
  // The nearest entries of a barcode that is not listed, by the whitelist
  // scan: the smallest distance, how many entries reach it, and the first
  // of them (in whitelist order). indexed selects the candidate index.
  void nearest(const char* barcode, int len, bool indexed, int32_t* best, int* count, int32_t* entry);

  std::string name;
  bool isCopy = false;
  std::string whitelistPath;
  std::string rawTag = "CR";
  std::string barcodeTag = "CB";
  std::string umiTag = "UB";
  int32_t barcodeLen = 0;
  int32_t umiLen = 0;
  int32_t countLimit = 2;
  int32_t distLimit = 2;
  int32_t dangling = 1;
  BarcodeDistance params;
  int32_t checkLimit = 0;
  int32_t dropUncorrectable = 1;
  std::shared_ptr<const Whitelist> whitelist;
  uint64_t counts[16] = {};
  CorrectBarcode* source = nullptr;
  std::shared_ptr<std::mutex> countsLock;

 private:
  CorrectBarcode(const CorrectBarcode&) = default;
  bool ready = false;
  // Per-thread scratch: the raw value, the candidate marks.
  std::string raw;
  std::vector<uint32_t> marks;
  uint32_t stamp = 0;
  std::vector<int32_t> candidates;
};

class CorrectBarcodeReadTransform : public EngineReadTransform<CorrectBarcode, CorrectBarcodeReadTransform> {
 public:
  using EngineReadTransform::EngineReadTransform;
  static void printHelp(const char* name);
};
