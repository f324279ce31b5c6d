// Test helpers of the CRAM reader tests: a record printed as samtools view
// prints it.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam.h"
#include "support/test_util.h"

namespace testutil {

// Seeded ACGT text.
inline std::string bases(size_t n, unsigned seed) {
  std::string s(n, 'A');
  for (size_t i = 0; i < n; ++i) {
    // Unsigned wraparound makes the text depend on n and seed alone. Bits 16 and 17 pick the base,
    // as the lowest bits of such a generator repeat after a few steps.
    seed = seed * 1103515245u + 12345u;
    s[i] = "ACGT"[(seed >> 16) & 3];
  }
  return s;
}

// A FASTA of single-line contigs with its .fai.
inline void write_fasta(const std::string& path, const std::vector<std::pair<std::string, std::string>>& contigs) {
  std::string fa, fai;
  for (auto& c : contigs) {
    fa += ">" + c.first + "\n";
    // The offset column is the size of fa at this point, so this must run after the name line is
    // added and before the bases are. A first contig c1 of 1000 bases gets 1000, 4, 1000, 1001:
    // ">c1" and its newline take 4 bytes.
    fai += c.first + "\t" + std::to_string(c.second.size()) + "\t" + std::to_string(fa.size()) + "\t" +
           std::to_string(c.second.size()) + "\t" + std::to_string(c.second.size() + 1) + "\n";
    fa += c.second + "\n";
  }
  write_file(path, fa);
  write_file(path + ".fai", fai);
}

// A record as a SAM line, in the form samtools view prints it; ref_name
// names a reference id of 0 or more.
inline std::string cram_sam_line(const bam1_t* b, const std::function<std::string(int)>& ref_name) {
  auto name_of = [&](int id) -> std::string { return id < 0 ? "*" : ref_name(id); };
  std::ostringstream o;
  const bam1_core_t& c = b->core;
  // Positions are 0-based in the record and 1-based in SAM, so an unset -1 prints as 0.
  o << bam1_qname(b) << '\t' << c.flag << '\t' << name_of(c.tid) << '\t' << c.pos + 1 << '\t' << int(c.qual) << '\t';
  if (!c.n_cigar) o << '*';
  for (int i = 0; i < c.n_cigar; ++i) {
    uint32_t w = bam1_cigar_get(b, i);
    o << bam_cigar_oplen(w) << bam_cigar_opchr(bam_cigar_op(w));
  }
  // The negative test comes first: with both ids at -1 the mate prints as "*", not "=".
  o << '\t' << (c.mtid < 0 ? "*" : c.mtid == c.tid ? "=" : name_of(c.mtid)) << '\t' << c.mpos + 1 << '\t' << c.isize
    << '\t';
  const uint8_t* s = bam1_seq(b);
  if (!c.l_qseq) o << '*';
  for (int i = 0; i < c.l_qseq; ++i) o << "=ACMGRSVTWYHKDBN"[bam1_seqi(s, i)];
  o << '\t';
  const uint8_t* q = bam1_qual(b);
  // A first byte of 0xFF marks absent qualities. Testing the length first keeps q[0] from being
  // read when there are none.
  if (!c.l_qseq || q[0] == 0xFF) o << '*';
  else
    for (int i = 0; i < c.l_qseq; ++i) o << char(q[i] + 33);
  const uint8_t* a = bam1_aux(b);
  const uint8_t* end = b->data + b->data_len;
  // Prints one number and returns the bytes it took, or -1 for an unknown type. Values are copied
  // out because tag data has no alignment.
  auto num = [](char t, const uint8_t* p, std::ostream& os) -> int {
    switch (t) {
      case 'c': os << int(int8_t(*p)); return 1;
      case 'C': os << int(*p); return 1;
      case 's': { int16_t v; std::memcpy(&v, p, 2); os << v; return 2; }
      case 'S': { uint16_t v; std::memcpy(&v, p, 2); os << v; return 2; }
      case 'i': { int32_t v; std::memcpy(&v, p, 4); os << v; return 4; }
      case 'I': { uint32_t v; std::memcpy(&v, p, 4); os << v; return 4; }
      case 'f': { float v; std::memcpy(&v, p, 4); char buf[32]; std::snprintf(buf, sizeof buf, "%g", v); os << buf; return 4; }
    }
    return -1;
  };
  // A tag needs at least its two name bytes and its type byte.
  while (a + 3 <= end) {
    o << '\t' << a[0] << a[1] << ':';
    char t = static_cast<char>(a[2]);
    a += 3;
    if (t == 'A') { o << "A:" << char(*a); a += 1; }
    else if (t == 'Z' || t == 'H') {
      o << t << ':';
      while (a < end && *a) o << char(*a++);
      ++a;
    } else if (t == 'B') {
      char sub = static_cast<char>(*a);
      uint32_t n;
      std::memcpy(&n, a + 1, 4);
      a += 5;
      o << "B:" << sub;
      for (uint32_t i = 0; i < n; ++i) { o << ','; a += num(sub, a, o); }
    } else {
      // SAM text has a single integer type, so all widths print as "i".
      o << (t == 'f' ? "f:" : "i:");
      int k = num(t, a, o);
      // Without a known size the next tag cannot be found, so the line ends here with a marker.
      if (k < 0) return o.str() + "\t<bad tag type>";
      a += k;
    }
  }
  return o.str();
}

}  // namespace testutil
