// Variant expressions checked against a VCF header and evaluated on its
// records, whole and through allele subsets, both from the cached line and
// from the record read into a VariantContext. The input is cut in two
// (fuzz_util.h): the expressions, one per line, then the VCF text.
#include <exception>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "readdata/filehandle.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantexpression.h"
#include "readdata/vcf/variantgetter.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t from = 0; from < text.size();) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [exprText, vcf] = fuzzutil::split(data, size);
  std::vector<std::string> expressions = lines(exprText);
  if (expressions.empty() || expressions.size() > 16) return 0;
  try {
    VCFHeader header;
    MemoryIOHandle in(vcf.data(), vcf.size());
    if (!header.read(&in)) return 0;
    VariantExpression expr(&header, expressions);
    std::vector<double> results;
    VariantContext vc;
    const int one[] = {1}, two[] = {2}, both[] = {1, 2};
    for (std::string& line : lines(vcf)) {
      if (line.empty() || line[0] == '#' || line.find('\0') != std::string::npos) continue;
      VCFCache::Event e;
      // What the region cache takes as a record.
      if (e.parse(line.data()) != 0 || e.columnCount < 6) continue;
      // Subsets of the ALT alleles the record has, as callers give them.
      const std::string alt = e.column(VCFCache::Event::kAlt);
      int alts = alt == "." ? 0 : 1;
      for (char c : alt) alts += c == ',';
      expr.evaluate(e, results);
      if (alts >= 1) expr.evaluate(e, results, one, 1);
      if (alts >= 2) {
        expr.evaluate(e, results, two, 1);
        expr.evaluate(e, results, both, 2);
      }
      VariantGetter g(&e, &header, &vc);
      expr.evaluate(vc, results);
      if (alts >= 2) expr.evaluate(vc, results, both, 2);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
