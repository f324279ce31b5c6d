// Seeded read-pair data with injected PCR and optical duplicates for the
// duplicate-marking tests: a reference of two contigs and a sorted, indexed
// BAM of FR/FF/RF pairs, chimeric pairs and pairs with one unmapped mate.
// Within every duplicate group the pair scores differ (no ties), and each
// optical copy lies within 60 pixels of its original in the same tile.
// Optionally, optical groups of 2-4 copies shaped as chains (each copy
// within the pixel distance of the one before) or stars (each within it of
// the original), whose ends may lie farther apart.
#pragma once

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace dedupsim {

struct Options {
  unsigned seed = 1;
  int fragments = 2000;
  double pcrRate = 0.15;      // fraction of fragments with 1-3 PCR copies
  double opticalRate = 0.08;  // fraction with one optical copy
  int readLength = 100;
  double opticalShapeRate = 0;  // fraction with a chain or star of optical copies
  std::string library = "lib1", readGroup = "rg1";
  std::string namePrefix = "M1:7:FC:1:";  // before tile:x:y
};

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

class Data {
 public:
  Data(const std::string& dir, const Options& o = Options()) : dir(dir), opt(o), rng(o.seed) {
    contigs = {{"c1", 150000}, {"c2", 50000}};
    std::string fa;
    for (auto& [name, len] : contigs) {
      std::string seq(len, 'A');
      for (char& c : seq) c = "ACGT"[rng() % 4];
      fa += ">" + name + "\n";
      for (int i = 0; i < len; i += 60) fa += seq.substr(i, 60) + "\n";
    }
    testutil::write_file(dir + "/ref.fa", fa);
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:unsorted\n";
    for (auto& [name, len] : contigs) sam << "@SQ\tSN:" << name << "\tLN:" << len << "\n";
    sam << "@RG\tID:" << o.readGroup << "\tSM:s1\tLB:" << o.library << "\tPL:ILLUMINA\n";
    for (int i = 0; i < o.fragments; ++i) {
      Fragment f = makeFragment();
      std::set<int> scores;
      Loc loc = newLocation();
      emit(sam, f, loc, scores);
      const double r = uniform();
      if (r < o.pcrRate) {
        int copies = 1 + rng() % 3;
        for (int k = 0; k < copies; ++k) emit(sam, f, newLocation(), scores);
      } else if (r < o.pcrRate + o.opticalRate) {
        Loc near{loc.tile, loc.x + static_cast<int>(rng() % 121) - 60, loc.y + static_cast<int>(rng() % 121) - 60};
        if (near.x < 0) near.x = 0;
        if (near.y < 0) near.y = 0;
        emit(sam, f, near, scores);
      } else if (r < o.pcrRate + o.opticalRate + o.opticalShapeRate) {
        // Steps up to the pixel distance (100) in each coordinate.
        const bool chain = rng() % 2 == 0;
        const int copies = 2 + rng() % 3;
        Loc at = loc;
        for (int k = 0; k < copies; ++k) {
          const Loc from = chain ? at : loc;
          at = Loc{loc.tile, std::max(0, from.x + static_cast<int>(rng() % 201) - 100),
                   std::max(0, from.y + static_cast<int>(rng() % 201) - 100)};
          if (used.count(name(at))) continue;
          emit(sam, f, at, scores);
        }
      }
    }
    testutil::write_file(dir + "/in.sam", sam.str());
    status = testutil::run("samtools faidx " + quote(dir + "/ref.fa") + " && samtools sort --no-PG -o " +
                           quote(dir + "/in.bam") + " " + quote(dir + "/in.sam") + " 2>/dev/null && samtools index " +
                           quote(dir + "/in.bam"));
  }

  std::string dir;
  Options opt;
  std::mt19937 rng;
  std::vector<std::pair<std::string, int>> contigs;
  int status = -1;

 private:
  struct Fragment {
    int c1, p1, c2, p2;  // contig index, 1-based start
    std::string cig1, cig2;
    bool rev1, rev2, unmapped2;
  };
  struct Loc {
    int tile, x, y;
  };

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }

  std::string cigar() {
    const int L = opt.readLength;
    const double k = uniform();
    if (k < 0.1) {
      int s = 1 + rng() % 10;
      return std::to_string(s) + "S" + std::to_string(L - s) + "M";
    }
    if (k < 0.2) {
      int s = 1 + rng() % 10;
      return std::to_string(L - s) + "M" + std::to_string(s) + "S";
    }
    if (k < 0.25) return std::to_string(L / 2) + "M2D" + std::to_string(L - L / 2) + "M";
    return std::to_string(L) + "M";
  }
  static int refLength(const std::string& c) {
    int n = 0, total = 0;
    for (char ch : c) {
      if (isdigit(static_cast<unsigned char>(ch))) {
        n = n * 10 + (ch - '0');
        continue;
      }
      if (ch == 'M' || ch == 'D' || ch == 'N' || ch == '=' || ch == 'X') total += n;
      n = 0;
    }
    return total;
  }

  Fragment makeFragment() {
    Fragment f;
    f.c1 = uniform() < 0.75 ? 0 : 1;
    const int len = contigs[f.c1].second;
    const int isize = 150 + rng() % 1050;
    f.p1 = 1 + rng() % (len - isize - 10);
    f.cig1 = cigar();
    f.cig2 = cigar();
    f.c2 = f.c1;
    f.p2 = std::max(1, f.p1 + isize - refLength(f.cig2));
    f.rev1 = false;
    f.rev2 = true;
    f.unmapped2 = false;
    const double kind = uniform();
    if (kind < 0.05) {
      f.c2 = 1 - f.c1;
      f.p2 = 1 + rng() % (contigs[f.c2].second - 200);
      f.rev2 = uniform() < 0.5;
    } else if (kind < 0.10) {
      f.unmapped2 = true;
    } else if (kind < 0.15) {
      f.rev1 = uniform() < 0.5;
      f.rev2 = uniform() < 0.5;
    }
    return f;
  }

  Loc newLocation() {
    for (;;) {
      Loc l{1101 + static_cast<int>(rng() % 20), static_cast<int>(rng() % 30000), static_cast<int>(rng() % 30000)};
      if (used.insert(name(l)).second) return l;
    }
  }
  std::string name(const Loc& l) const {
    return opt.namePrefix + std::to_string(l.tile) + ":" + std::to_string(l.x) + ":" + std::to_string(l.y);
  }

  std::string bases() {
    std::string s(opt.readLength, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
  }
  // Qualities whose score (sum of those >= 15) is returned in score.
  std::string quals(int& score) {
    std::string s(opt.readLength, '!');
    score = 0;
    for (char& c : s) {
      int q = 2 + rng() % 39;
      c = static_cast<char>(33 + q);
      if (q >= 15) score += q;
    }
    return s;
  }

  void emit(std::ostringstream& sam, const Fragment& f, Loc loc, std::set<int>& groupScores) {
    std::string n = name(loc);
    if (!used.count(n)) used.insert(n);
    std::string q1, q2;
    for (;;) {
      int s1, s2;
      q1 = quals(s1);
      q2 = quals(s2);
      // A pair with an unmapped mate is compared as a fragment: its own
      // score must be unique; otherwise the pair's.
      const int key = f.unmapped2 ? s1 : s1 + s2;
      if (groupScores.insert(key).second && groupScores.insert(s1 + 100000).second) break;
    }
    int fl1 = 1 | 64, fl2 = 1 | 128;
    if (f.rev1) fl1 |= 16, fl2 |= 32;
    if (f.rev2) fl2 |= 16, fl1 |= 32;
    const std::string& cn1 = contigs[f.c1].first;
    if (f.unmapped2) {
      fl2 |= 4;
      fl1 |= 8;
      fl1 &= ~32;
      fl2 &= ~16;
      sam << n << "\t" << fl1 << "\t" << cn1 << "\t" << f.p1 << "\t60\t" << f.cig1 << "\t=\t" << f.p1 << "\t0\t"
          << bases() << "\t" << q1 << "\tRG:Z:" << opt.readGroup << "\n";
      sam << n << "\t" << fl2 << "\t" << cn1 << "\t" << f.p1 << "\t0\t*\t=\t" << f.p1 << "\t0\t" << bases() << "\t"
          << q2 << "\tRG:Z:" << opt.readGroup << "\n";
      return;
    }
    const std::string& cn2 = contigs[f.c2].first;
    const bool same = f.c1 == f.c2;
    sam << n << "\t" << fl1 << "\t" << cn1 << "\t" << f.p1 << "\t60\t" << f.cig1 << "\t" << (same ? "=" : cn2) << "\t"
        << f.p2 << "\t0\t" << bases() << "\t" << q1 << "\tRG:Z:" << opt.readGroup << "\n";
    sam << n << "\t" << fl2 << "\t" << cn2 << "\t" << f.p2 << "\t60\t" << f.cig2 << "\t" << (same ? "=" : cn1) << "\t"
        << f.p1 << "\t0\t" << bases() << "\t" << q2 << "\tRG:Z:" << opt.readGroup << "\n";
  }

  std::set<std::string> used;
};

}  // namespace dedupsim
