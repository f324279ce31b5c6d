// Alleles and the VCF output record.
//
// An Allele is a light view of an allele's bases owned by someone else (a
// reference window, a line read from a file, a block's base list). A single
// byte below 32 whose code has a text in the symbolic-allele table stands for
// that symbolic allele ("<NON_REF>", "<*:DEL>").
//
// A VariantContext is one data record being assembled for output: cleared,
// filled through the setters, written as one text line, cleared again. It
// owns its strings and collections but not the bytes its alleles point to.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class IOHandle;
struct GQBlock;

struct Allele {
  const char* bases;
  int32_t length;
  uint32_t flags;

  constexpr Allele() : bases(""), length(0), flags(0) {}
  constexpr Allele(const char* b, int32_t len, uint32_t f = 0) : bases(b), length(len), flags(f) {}

  static const Allele NON_REF;   // "<NON_REF>"
  static const Allele SPAN_DEL;  // "*"
  static const Allele EMPTY;     // no bases

  // Code numbers of the symbolic alleles that have a text.
  static constexpr int kStarDel = 4;   // "<*:DEL>"
  static constexpr int kNonRef = 14;   // "<NON_REF>"

  // The one-byte code text of the symbolic allele whose text is exactly the
  // length bytes at text; the empty code text (the byte 0) when none is.
  static const char* encodeSymbolic(const char* text, int length);
  // The table text of a code, or null when the code has none.
  static const char* symbolicText(unsigned code);

  bool isSymbolic() const {
    return length == 1 && static_cast<unsigned char>(bases[0]) < 32 &&
           symbolicText(static_cast<unsigned char>(bases[0])) != nullptr;
  }
  // The table text of a symbolic allele, else the bases.
  std::string str() const;
  // The kinds of variant the alternates make against ref, ORed: 1 SNP,
  // 2 indel, 4 MNP, 8 breakend (an allele beginning or ending with '.');
  // dropped alleles (length 0) and copies of ref add nothing.
  static unsigned variantType(const Allele& ref, const std::vector<Allele>& alts);
};

class VariantContext {
 public:
  using ValueList = std::vector<std::string>;
  using InfoMap = std::map<std::string, ValueList>;
  using SampleMap = std::map<std::string, ValueList>;
  using FormatMap = std::map<std::string, SampleMap>;

  void* priv = nullptr;  // caller's data; not owned, left alone by clear
  Allele ref;            // length 0 = missing
  std::vector<Allele> alts;
  std::string chrom;
  uint32_t pos = 0;  // 0-based first REF base
  uint32_t end = 0;  // 0-based exclusive end of the reference span
  std::string id;
  std::set<std::string> filters;
  double qual;  // NaN = missing
  InfoMap info;
  FormatMap format;

  VariantContext();
  // The reference-block record of one sample (sorts the block's depths and
  // qualities in place); see gqblock.h.
  VariantContext(GQBlock& block, const std::string& chrom, const std::string& sample);
  VariantContext(VariantContext&&) = default;
  VariantContext& operator=(VariantContext&&) = default;
  VariantContext(const VariantContext&) = default;
  VariantContext& operator=(const VariantContext&) = default;

  // Empties the record; keeps the capacity of the allele list and the REF
  // allele's bases and flags.
  void clear();

  // Writes the record as one line with the given sample columns (none: no
  // FORMAT column). Errors stay in the handle for the caller to check.
  void write(IOHandle* out, const std::vector<std::string>& samples) const;

  // Each setter appends one formatted value to the key's value list.
  void setInfo(const std::string& key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void vsetInfo(const std::string& key, const char* fmt, va_list ap);
  void setInfoInt(const std::string& key, int v);
  void setInfoLong(const std::string& key, long v);
  // "%.2f"; every NaN is written "nan".
  void setInfoFloat(const std::string& key, double v);
  // On: the key is present with no values (a flag); off: the key is erased.
  void setInfoFlag(const std::string& key, bool on);

  void setFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));
  void vsetFormat(const std::string& sample, const std::string& key, const char* fmt, va_list ap);
  void setFormatInt(const std::string& sample, const std::string& key, int v);
  void setFormatSize(const std::string& sample, const std::string& key, size_t v);

  // The values of an INFO key, or of one sample's FORMAT key. An absent key
  // (or sample) gives one shared list that is always empty; nothing is
  // inserted. The reference stays valid until the key is erased or the
  // record cleared.
  const ValueList& infoValues(const std::string& key) const;
  const ValueList& formatValues(const std::string& sample, const std::string& key) const;
  // Remove a key with its values; nothing happens when it is absent. A
  // sample left without keys is removed too.
  void eraseInfo(const std::string& key);
  void eraseFormat(const std::string& sample, const std::string& key);

  // Clears the record and makes it the reference-block record of one sample
  // (the block constructor's content; sorts the block's depths and
  // qualities in place, and REF points into the block's bases).
  void setGQBlock(GQBlock& block, const std::string& chrom, const std::string& sample);
};

// printf-style text, formatted on the stack when short and on the heap
// otherwise; appended to list.
void vcf_append_formatted(std::vector<std::string>& list, const char* fmt, va_list ap);
