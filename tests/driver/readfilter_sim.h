// Seeded reads for the read-filter tests, and judges that pick the same
// reads out of `samtools view` text by rules samtools' own expressions
// cannot state. Used by the unit tests of the filters and by the driver
// tests that run them end to end.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <vector>


namespace filtersim {

// A seeded SAM text: pairs and single reads on one contig chr1 of 100000
// bases, with flags, mapping qualities (255 included), soft clips at either
// end, hard clips, indels, unmapped reads, read groups grp1/grp2/none and
// NM/XS tags.
//
// Without a reference the bases are random and NM is a random small value.
// With one (the bases of chr1) the aligned bases copy it with a few
// mismatches, NM is the true edit distance, and about one mapped read in
// five gets a CIGAR that the CIGAR simplification rewrites: a zero-length
// operation, "=" and "X", neighbours of one kind, an insertion or deletion
// beside a soft clip or at the end, an insertion next to a deletion, or a
// skipped region (N). Reads without grp1 or grp2 then belong to grp3, as
// the read cache wants a read group on every read.
inline std::string generateSam(unsigned seed, int pairs, const std::string* reference = nullptr) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:100000\n@RG\tID:grp1\tSM:s1\n@RG\tID:grp2\tSM:s2\n";
  if (reference) sam += "@RG\tID:grp3\tSM:s3\n";
  const char* bases = "ACGT";
  using Ops = std::vector<std::pair<int, char>>;
  auto text = [](const Ops& ops) {
    std::string s;
    for (const auto& [n, op] : ops) s += std::to_string(n) + op;
    return s;
  };
  for (int p = 0; p < pairs; ++p) {
    std::string name = "q" + std::to_string(p) + "_" + std::to_string(rng() % 100000);
    bool paired = pick(4) != 0;
    int mates = paired ? 2 : 1;
    for (int m = 0; m < mates; ++m) {
      int flag = 0;
      if (paired) {
        flag |= 0x1 | (m == 0 ? 0x40 : 0x80);
        if (pick(2)) flag |= 0x2;
        if (pick(8) == 0) flag |= 0x8;
        if (pick(2)) flag |= 0x20;
      }
      bool unmapped = pick(10) == 0;
      if (unmapped) flag |= 0x4;
      if (pick(2)) flag |= 0x10;
      if (pick(8) == 0) flag |= 0x100;
      if (pick(12) == 0) flag |= 0x200;
      if (pick(6) == 0) flag |= 0x400;
      if (pick(12) == 0) flag |= 0x800;
      int lead = pick(3) == 0 ? 1 + pick(40) : 0;
      int trail = pick(3) == 0 ? 1 + pick(40) : 0;
      int mid = 5 + pick(120);
      Ops ops;
      int len = lead + mid + trail;
      if (!unmapped) {
        if (pick(6) == 0) ops.emplace_back(1 + pick(5), 'H');
        if (lead) ops.emplace_back(lead, 'S');
        if (mid > 20 && pick(3) == 0) {
          int a = 5 + pick(mid - 15);
          if (pick(2)) {
            ops.insert(ops.end(), {{a, 'M'}, {2, 'I'}, {mid - a - 2, 'M'}});
          } else {
            ops.insert(ops.end(), {{a, 'M'}, {3, 'D'}, {mid - a, 'M'}});
          }
        } else {
          ops.emplace_back(mid, 'M');
        }
        if (trail) ops.emplace_back(trail, 'S');
      }
      if (reference && !unmapped && mid > 10 && pick(5) == 0) {
        // Replace the aligned body (between the clips) by an awkward one.
        Ops body;
        int a = 3 + pick(mid - 8);
        switch (pick(8)) {
          case 0: body = {{a, 'M'}, {0, 'I'}, {mid - a, 'M'}}; break;
          case 1: body = {{3, 'I'}, {mid - 3, 'M'}}; break;
          case 2: body = {{mid, 'M'}, {2, 'D'}}; break;
          case 3: body = {{3 + pick(8), 'D'}, {mid, 'M'}}; break;
          case 4: body = {{a, '='}, {2, 'X'}, {mid - a - 2, 'M'}}; break;
          case 5: body = {{a, 'M'}, {2, 'I'}, {3, 'D'}, {mid - a - 2, 'M'}}; break;
          case 6: body = {{a, 'M'}, {200, 'N'}, {mid - a, 'M'}}; break;
          default: body = {{a, 'M'}, {mid - a - 3, 'M'}, {3, 'I'}}; break;
        }
        Ops fresh;
        if (ops.front().second == 'H') fresh.push_back(ops.front());
        if (lead) fresh.emplace_back(lead, 'S');
        fresh.insert(fresh.end(), body.begin(), body.end());
        if (trail) fresh.emplace_back(trail, 'S');
        ops = fresh;
      }
      int mapq = unmapped ? 0 : (pick(15) == 0 ? 255 : pick(61));
      std::string seq, qual;
      for (int i = 0; i < len; ++i) {
        seq += bases[pick(4)];
        qual += static_cast<char>('!' + 2 + pick(38));
      }
      int pos = 1 + pick(90000);
      int nm = -1;
      if (reference && !unmapped) {
        // Aligned bases from the reference, one in 40 of the M bases left
        // random; NM counts the differing bases and the indel lengths.
        nm = 0;
        size_t q = 0, r = static_cast<size_t>(pos - 1);
        auto idx = [&](char c) { return static_cast<int>(std::string("ACGT").find(c)); };
        for (const auto& [n, op] : ops) {
          for (int k = 0; k < n; ++k) {
            switch (op) {
              case 'M':
                if (pick(40) != 0) seq[q] = (*reference)[r];
                nm += seq[q] != (*reference)[r];
                ++q, ++r;
                break;
              case '=': seq[q++] = (*reference)[r++]; break;
              case 'X': seq[q++] = bases[(idx((*reference)[r++]) + 1 + pick(3)) % 4], ++nm; break;
              case 'I': ++q, ++nm; break;
              case 'S': ++q; break;
              case 'D': ++r, ++nm; break;
              case 'N': ++r; break;
              default: break;
            }
          }
        }
      }
      std::string cigar = unmapped ? "*" : text(ops);
      std::string line = name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) + "\t" +
                         std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + qual;
      int g = pick(3);
      if (g == 1) line += "\tRG:Z:grp1";
      if (g == 2) line += "\tRG:Z:grp2";
      if (g == 0 && reference) line += "\tRG:Z:grp3";
      if (pick(4)) {
        int v = pick(4);
        line += "\tNM:i:" + std::to_string(nm >= 0 ? nm : v);
      }
      if (pick(2)) line += std::string("\tXS:Z:") + (pick(2) ? "ab" : "abc");
      sam += line + "\n";
    }
  }
  return sam;
}

// A shell filter over `samtools view` text that prints name, flag and
// position (or the whole record with whole=true) of the reads
// OverclippingFilter keeps: aligned bases (SEQ length minus the leading and
// trailing soft clips) >= minAligned, or not clipped at both ends (with
// both) or at either end (without).
inline std::string overclipAwk(int minAligned, bool both, bool whole = false) {
  return "awk -F'\\t' -v min=" + std::to_string(minAligned) + " -v both=" + (both ? "1" : "0") +
         " '{c=$6; lead=0; trail=0; x=c; sub(/^[0-9]+H/,\"\",x); if (match(x,/^[0-9]+S/)) lead=substr(x,1,RLENGTH-1)+0;"
         " y=c; sub(/[0-9]+H$/,\"\",y); if (match(y,/[0-9]+S$/)) trail=substr(y,RSTART,RLENGTH-1)+0;"
         " al=length($10)-lead-trail; keep=(al>=min) || (both ? !(lead&&trail) : !(lead||trail));"
         " if (keep) print " +
         (whole ? std::string("$0") : std::string("$1\"\\t\"$2\"\\t\"$4")) + "}'";
}

// A shell filter over `samtools view` text keeping what DownSampleFilter
// keeps: reads of other read groups when rgid is set, else the reads whose
// zlib crc32 of the name, continued from the seed, leaves a residue r mod n
// with lower <= r < m. Prints name, flag and position, or the whole record.
inline std::string downsamplePy(unsigned seed, unsigned lower, unsigned m, unsigned n, const std::string& rgid,
                                bool whole = false) {
  return "python3 -c 'import sys,zlib\nfor l in sys.stdin:\n f=l.rstrip(\"\\n\").split(\"\\t\")\n"
         " rg=[t[5:] for t in f[11:] if t.startswith(\"RG:Z:\")]\n"
         " r=zlib.crc32(f[0].encode()," +
         std::to_string(seed) + ")%" + std::to_string(n) + "\n keep=(\"" + rgid + "\"!=\"\" and rg!=[\"" + rgid +
         "\"]) or (" + std::to_string(lower) + "<=r<" + std::to_string(m) + ")\n if keep: print(" +
         (whole ? std::string("l.rstrip(\"\\n\")") : std::string("f[0]+\"\\t\"+f[1]+\"\\t\"+f[3]")) + ")'";
}

}  // namespace filtersim
