// VariantGetter: one cached VCF line (VCFCache::Event) read back into the
// structured output record (VariantContext), so that code written against
// the record can read any VCF the region cache delivers.
//
// The alleles are not copied: their bases point into the cached line, so the
// filled record is valid while the event stays in the cache and until the
// record is cleared or refilled.
#pragma once

#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfcache.h"

class VCFHeader;

class VariantGetter {
 public:
  // Clears vc and fills it from the event; the header must be the one the
  // line was read with (its sample order names the FORMAT columns).
  VariantGetter(const VCFCache::Event* event, const VCFHeader* header, VariantContext* vc);
  // With fillMaps false only the columns up to FILTER are filled (vc's INFO
  // and FORMAT maps stay empty); the readers below then read the values
  // straight from the event's line, with the same results as from the maps.
  VariantGetter(const VCFCache::Event* event, const VCFHeader* header, VariantContext* vc, bool fillMaps);

  // The record's values of an INFO key, or of one sample's FORMAT key, as
  // numbers: doubles through std::stod, integers through std::stol (kept as
  // int); their std::invalid_argument / std::out_of_range pass through. A
  // copy of the fallback when the key (or sample) is absent, its list is
  // empty or one of its values is "." (missing).
  std::vector<double> infoDoubles(const std::string& key, const std::vector<double>& fallback) const;
  std::vector<double> formatDoubles(const std::string& sample, const std::string& key,
                                    const std::vector<double>& fallback) const;
  std::vector<int> formatInts(const std::string& sample, const std::string& key,
                              const std::vector<int>& fallback) const;
  // INFO integers through std::stol, with the same fallback rules.
  std::vector<int> infoInts(const std::string& key, const std::vector<int>& fallback) const;
  // The values of an INFO key (or one sample's FORMAT key) as texts; empty
  // when absent. Whether an INFO key is present (a flag or with values).
  VariantContext::ValueList infoList(const std::string& key) const;
  VariantContext::ValueList formatList(const std::string& sample, const std::string& key) const;
  bool hasInfo(const std::string& key) const;

  VariantContext* vc;

 private:
  struct Piece {
    const char* text;
    size_t length;
  };
  // The line's value of the key as pieces (false: absent); the last
  // occurrence counts, as in the maps.
  bool infoPieces(const std::string& key, std::vector<Piece>& out) const;
  bool formatPieces(const std::string& sample, const std::string& key, std::vector<Piece>& out) const;

  const VCFCache::Event* event = nullptr;  // set when the maps are not filled
  const VCFHeader* header = nullptr;
  // The INFO items of the line in order (when there are at most kMaxFields).
  struct Field {
    const char* key;
    const char* value;  // null: a flag
    int keyLength, valueLength;
  };
  static constexpr int kMaxFields = 48;
  Field fields[kMaxFields];
  int fieldCount = -1;  // -1: not indexed
};
