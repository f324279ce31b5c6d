// VariantGetter: the columns of a cached line into a VariantContext.
#include "readdata/vcf/variantgetter.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/saturate.h"
#include "readdata/vcf/vcfheader.h"

namespace {

// One allele from its text: a symbolic text with a code becomes that code.
Allele allele_of(const char* text, int length) {
  if (length > 2 && text[0] == '<' && text[length - 1] == '>') {
    const char* code = Allele::encodeSymbolic(text, length);
    if (code[0] != '\0') return Allele(code, 1, 0);
  }
  return Allele(text, length, 0);
}

// The pieces of [p, p + n) between separators, empty ones kept.
void split_into(const char* p, size_t n, char sep, VariantContext::ValueList& out) {
  out.clear();
  const char* end = p + n;
  for (;;) {
    const char* q = static_cast<const char*>(memchr(p, sep, static_cast<size_t>(end - p)));
    if (!q) {
      out.emplace_back(p, end);
      return;
    }
    out.emplace_back(p, q);
    p = q + 1;
  }
}

// A list that counts as missing: empty, or holding a "." value.
bool missing_values(const VariantContext::ValueList& list) {
  if (list.empty()) return true;
  for (const std::string& v : list)
    if (v == ".") return true;
  return false;
}

std::vector<double> to_doubles(const VariantContext::ValueList& list, const std::vector<double>& fallback) {
  if (missing_values(list)) return fallback;
  std::vector<double> out;
  out.reserve(list.size());
  for (const std::string& v : list) out.push_back(std::stod(v));
  return out;
}

std::vector<int> to_ints(const VariantContext::ValueList& list, const std::vector<int>& fallback) {
  if (missing_values(list)) return fallback;
  std::vector<int> out;
  out.reserve(list.size());
  for (const std::string& v : list) out.push_back(static_cast<int>(std::stol(v)));
  return out;
}

}  // namespace

std::vector<double> VariantGetter::infoDoubles(const std::string& key, const std::vector<double>& fallback) const {
  return to_doubles(vc->infoValues(key), fallback);
}

std::vector<double> VariantGetter::formatDoubles(const std::string& sample, const std::string& key,
                                                 const std::vector<double>& fallback) const {
  return to_doubles(vc->formatValues(sample, key), fallback);
}

std::vector<int> VariantGetter::formatInts(const std::string& sample, const std::string& key,
                                           const std::vector<int>& fallback) const {
  return to_ints(vc->formatValues(sample, key), fallback);
}

std::vector<int> VariantGetter::infoInts(const std::string& key, const std::vector<int>& fallback) const {
  return to_ints(vc->infoValues(key), fallback);
}

VariantGetter::VariantGetter(const VCFCache::Event* e, const VCFHeader* header, VariantContext* record) : vc(record) {
  using Event = VCFCache::Event;
  vc->clear();
  vc->chrom = e->line;
  vc->pos = static_cast<uint32_t>(e->start);
  vc->end = static_cast<uint32_t>(e->end);

  // A column the line lacks reads as "" (ID, REF) or "." (the others).
  auto text = [e](int k, const char* missing) { return e->columnCount > static_cast<uint32_t>(k) ? e->column(k) : missing; };
  const char* id = text(Event::kId, ".");
  if (strcmp(id, ".") != 0) vc->id = id;

  const char* ref = text(Event::kRef, "");
  const uint32_t gap = e->columnCount > Event::kAlt ? e->columns[Event::kAlt] - e->columns[Event::kRef] : 0;
  const int refLength = gap > 1 ? static_cast<int>(gap - 1) : static_cast<int>(strlen(ref));
  vc->ref = allele_of(ref, refLength);

  const char* alt = text(Event::kAlt, ".");
  if (strcmp(alt, ".") != 0) {
    const char* p = alt;
    for (;;) {
      const char* comma = strchr(p, ',');
      const int n = comma ? static_cast<int>(comma - p) : static_cast<int>(strlen(p));
      vc->alts.push_back(allele_of(p, n));
      if (!comma) break;
      p = comma + 1;
    }
  }

  const char* qual = text(Event::kQual, ".");
  vc->qual = strcmp(qual, ".") == 0 ? positive_nan<double>() : strtod(qual, nullptr);

  const char* filter = text(Event::kFilter, ".");
  if (strcmp(filter, ".") != 0) {
    VariantContext::ValueList names;
    split_into(filter, strlen(filter), ';', names);
    vc->filters.insert(names.begin(), names.end());
  }

  VCFFieldIterator it;
  for (it.init(e, -1); it.index >= 0; it.next()) {
    std::string key(it.key, static_cast<size_t>(it.keyLength));
    if (key == ".") continue;
    if (!it.value) {
      vc->setInfoFlag(key, true);
      continue;
    }
    split_into(it.value, static_cast<size_t>(it.valueLength), ',', vc->info[key]);
  }

  const auto& samples = header->samples;
  for (size_t i = 0; i < samples.size(); ++i) {
    VariantContext::SampleMap* sample = nullptr;
    for (it.init(e, static_cast<int>(i)); it.index >= 0; it.next()) {
      std::string key(it.key, static_cast<size_t>(it.keyLength));
      if (it.valueLength == 1 && it.value[0] == '.' && key != "GT") continue;
      if (!sample) sample = &vc->format[samples[i]];
      split_into(it.value, static_cast<size_t>(it.valueLength), ',', (*sample)[key]);
    }
  }
}
