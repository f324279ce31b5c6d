// Ferrovar's phasing against the haplotypes of origin: on the simulated
// short-read set (heterozygous SNV pairs less than 100 bp apart, each SNV
// on a known haplotype), the pairs that the default phaser and the graph
// phaser (--phasing 2) put in one phase group agree with the truth, and
// bcftools reads the PID and PGT fields.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/hybrid_suite.h"
#include "support/test_util.h"

using drivertest::Outcome;

namespace {

class FerrovarPhasing : public hybridsim::LinkedSuite<FerrovarPhasing> {
 protected:
  static void SetUpTestSuite() {
    linkSet({"ref.fa", "ref.fa.fai", "short.bam", "short.bam.bai", "truth.vcf"});
  }
};

struct Phased {
  std::string pid, pgt;
};

// Truth SNVs: (contig, 1-based position) -> phased genotype.
std::map<std::pair<std::string, int>, std::string> truthSnvs(const std::string& vcf) {
  std::map<std::pair<std::string, int>, std::string> out;
  std::istringstream in(vcf);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string chrom, pos, id, ref, alt, q, f, info, fmt, gt;
    ls >> chrom >> pos >> id >> ref >> alt >> q >> f >> info >> fmt >> gt;
    if (ref.size() == 1 && alt.size() == 1) out[{chrom, std::stoi(pos)}] = gt;
  }
  return out;
}

// "<digits>_<bases>_<bases>" or, for the graph phaser, "<digits>_<digits>".
bool pidShape(const std::string& pid, bool graph) {
  std::vector<std::string> parts;
  std::istringstream is(pid);
  for (std::string x; std::getline(is, x, '_');) parts.push_back(x);
  auto all = [](const std::string& t, const char* set) {
    return !t.empty() && t.find_first_not_of(set) == std::string::npos;
  };
  if (graph) return parts.size() == 2 && all(parts[0], "0123456789") && all(parts[1], "0123456789");
  return parts.size() == 3 && all(parts[0], "0123456789") && all(parts[1], "ACGT") && all(parts[2], "ACGT");
}

TEST_F(FerrovarPhasing, CloseHeterozygousPairsFollowTheirHaplotypes) {
  const int kEnd = 30000;  // the stretch called
  const auto truth = truthSnvs(testutil::read_file(dir->file("truth.vcf")));
  // The truth pairs: neighbouring heterozygous SNVs at most 100 bp apart.
  std::vector<std::pair<std::pair<std::string, int>, std::pair<std::string, int>>> pairs;
  for (auto it = truth.begin(); it != truth.end(); ++it) {
    auto next = std::next(it);
    if (next == truth.end() || next->first.first != it->first.first) continue;
    if (it->second == "1|1" || next->second == "1|1") continue;
    if (next->first.second - it->first.second <= 100 && next->first.second <= kEnd)
      pairs.push_back({it->first, next->first});
  }
  ASSERT_GE(pairs.size(), 30u);

  // The phaser shows in its group names: the default one names a group
  // after its first record ("<pos>_<REF>_<ALT>"), the graph phaser after the
  // first and last positions ("<pos>_<pos>").
  struct Case {
    const char* name;
    const char* option;
    bool graph;
  } cases[] = {{"default", "", false}, {"graph", "--phasing 2 ", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = std::string(c.name) + ".vcf.gz";
    Outcome o = drivertest::runDriver(dir->path(), "-r ref.fa -i short.bam -t 4 --interval chrA:1-" + std::to_string(kEnd) + " --algo Ferrovar " +
                                                       std::string(c.option) + out);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string header = sh("bcftools view -h " + out);
    EXPECT_NE(header.find("##FORMAT=<ID=PID,"), std::string::npos);
    EXPECT_NE(header.find("##FORMAT=<ID=PGT,"), std::string::npos);
    int st = 0;
    std::istringstream q(sh("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%PID\\t%PGT]\\n' " + out, &st));
    ASSERT_EQ(st, 0);
    std::map<std::pair<std::string, int>, Phased> phased;
    size_t records = 0;
    for (std::string line; std::getline(q, line);) {
      ++records;
      std::istringstream ls(line);
      std::string chrom, pos, ref, alt;
      Phased p;
      ls >> chrom >> pos >> ref >> alt >> p.pid >> p.pgt;
      if (p.pid == ".") continue;
      EXPECT_TRUE(pidShape(p.pid, c.graph)) << p.pid;
      if (p.pgt == "0|1" || p.pgt == "1|0") phased[{chrom, std::stoi(pos)}] = p;
    }
    ASSERT_GT(records, 60u);
    int judged = 0, switches = 0;
    for (const auto& [a, b] : pairs) {
      auto pa = phased.find(a), pb = phased.find(b);
      if (pa == phased.end() || pb == phased.end() || pa->second.pid != pb->second.pid) continue;
      ++judged;
      const bool sameCall = pa->second.pgt == pb->second.pgt, sameTruth = truth.at(a) == truth.at(b);
      if (sameCall != sameTruth) ++switches;
    }
    // Most close pairs are phased together, and nearly all of them rightly.
    EXPECT_GE(judged, int(pairs.size() * 6 / 10)) << judged << " of " << pairs.size() << " pairs phased together";
    EXPECT_LT(switches, 0.05 * judged) << switches << " switches in " << judged << " pairs";
  }
}

}  // namespace
