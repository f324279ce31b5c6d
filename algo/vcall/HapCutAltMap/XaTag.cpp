/*
 * Turns the text of two alignment tags into numeric placements on indexed contigs. Both parsers
 * look the contig up in the caller's name-to-index map and take the end from the CIGAR's reference
 * length. They differ in coordinates: XA positions are 1-based with the strand as their sign, ZT
 * positions are 0-based without a strand.
 */
#include "algo/vcall/HapCutAltMap/XaTag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/Cigar.h"
#include "base/exception.h"
#include "base/strutil.h"

namespace xatag {

std::vector<AltAlign> parseXaHits(const std::string& name, const std::string& readName, const std::string& xa,
                                  const std::map<std::string, int>& contigs, const Origin& origin, int32_t hid,
                                  uint32_t hs, uint32_t he, int debug) {
  auto invalid = [&]() {
    return RuntimeError(name + ": invalid XA tag " + xa + " for read " + readName);
  };
  std::vector<AltAlign> hits;
  size_t at = 0;
  while (at < xa.size()) {
    const size_t c1 = xa.find(',', at);
    if (c1 == std::string::npos) throw invalid();
    const std::string contig = xa.substr(at, c1 - at);
    auto it = contigs.find(contig);
    // An unknown contig is no error: the hits gathered so far are returned and the rest of the tag
    // is not examined.
    if (it == contigs.end()) break;
    const size_t c2 = xa.find(',', c1 + 1);
    if (c2 == std::string::npos) throw invalid();
    const std::string posText = xa.substr(c1 + 1, c2 - c1 - 1);
    char* endp = nullptr;
    errno = 0;
    const long long pos = strtoll(posText.c_str(), &endp, 10);
    // Zero is rejected because positions count from 1. The bounds keep the negation and the 64-bit
    // sum below from overflowing.
    if (posText.empty() || *endp != 0 || errno == ERANGE || pos == 0 || pos > 4294967296LL || pos < -4294967296LL)
      throw invalid();
    const size_t c3 = xa.find(',', c2 + 1);
    if (c3 == std::string::npos) throw invalid();
    const std::string cigar = xa.substr(c2 + 1, c3 - c2 - 1);
    const Cigar parsed(cigar);
    if (parsed.empty()) throw invalid();
    const uint64_t refLen = uint64_t(parsed.getReferenceLength());
    // The text between the third comma and the semicolon is skipped unread.
    const size_t semi = xa.find(';', c3 + 1);
    if (semi == std::string::npos) throw invalid();
    const bool reverse = pos < 0;
    // For "chr1,-101,50M,0;" the start is 100, the end 150 and the hit is reverse.
    const uint64_t start = uint64_t(reverse ? -pos : pos) - 1;
    const uint64_t end = start + refLen;
    if (end > 0xffffffffULL) throw invalid();
    // Strand is not compared, so a reverse hit over exactly the origin's interval is dropped too.
    if (!(contig == origin.contig && start == origin.start && end == origin.end)) {
      AltAlign a;
      a.tid = it->second;
      a.rs = uint32_t(start);
      a.re = uint32_t(end);
      a.hid = hid;
      a.hs = hs;
      a.he = he;
      a.reverse = reverse ? 1 : 0;
      hits.push_back(a);
      if (debug > 1)
        fprintf(stderr, "Add XA %s:%u-%u:%c to hap2hapse_reads\n", contig.c_str(), a.rs, a.re, reverse ? '-' : '+');
    }
    at = semi + 1;
  }
  return hits;
}

ZtPlacement parseZtPlacement(const std::string& name, const std::string& readName, const std::string& zt,
                             const std::map<std::string, int>& contigs) {
  const RuntimeError invalid(name + ": invalid ZT tag " + zt + " for read " + readName);
  const std::vector<std::string> f = split_by_char(zt, ',');
  if (f.size() != 3) throw invalid;
  ZtPlacement p;
  auto it = contigs.find(f[0]);
  if (it == contigs.end()) throw invalid;
  p.tid = it->second;
  char* endp = nullptr;
  errno = 0;
  const long long pos = strtoll(f[1].c_str(), &endp, 10);
  if (f[1].empty() || *endp != 0 || errno == ERANGE || pos < 0 || pos > 2147483647LL) throw invalid;
  p.pos = uint32_t(pos);
  p.cigar = Cigar(f[2]);
  if (p.cigar.empty()) throw invalid;
  // Added in 64 bits so that a sum beyond 32 bits is caught by the check instead of wrapping.
  // Position 100 with 50M ends at 150.
  const uint64_t end = uint64_t(p.pos) + uint64_t(p.cigar.getReferenceLength());
  if (end > 0xffffffffULL) throw invalid;
  p.end = uint32_t(end);
  return p;
}

}  // namespace xatag
