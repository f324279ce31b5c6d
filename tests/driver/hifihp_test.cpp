// RepeatModel and FerrovarHP through the driver: hand-made reads over
// hand-made repeats for the exact rules, a seeded generator for the fit's
// statistics, the model bundle with keys made here, and long reads
// simulated with pbsim and aligned with minimap2 for the accuracy of the
// calls, judged with bcftools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/vcall/hifihp/HiFiHP.h"
#include "base/MathUtil.h"
#include "base/modeldata.h"
#include "driver/driver_test_util.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::write_file;

namespace {

const std::string kSim = "/usr/bin/python3 " PELMORIX_SOURCE_DIR "/tests/driver/hifihp_sim.py";

// Random bases without runs of three equal bases or two-base repeats of
// three copies.
std::string plainBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    char b = "ACGT"[rng() % 4];
    const size_t k = s.size();
    if (k >= 2 && s[k - 1] == b && s[k - 2] == b) continue;
    if (k >= 5 && s[k - 1] == s[k - 3] && s[k - 3] == s[k - 5] && s[k - 2] == s[k - 4] && b == s[k - 2]) continue;
    s += b;
  }
  return s;
}

// One read of a hand-made set: an exact copy of ref[start, end) except at
// the repeat at u (unit length L): change > 0 inserts that many unit bases
// at u, change < 0 deletes from u; bad puts one wrong base inside the run.
struct ReadSpec {
  Locus u;
  std::string unit;
  int change = 0;
  bool bad = false;
  int hp = 0;
  uint16_t flag = 0;
  int at = 0;       // where in the run the change sits (bases after u)
  char extra = 0;   // one more inserted base after the unit copies
};

std::string samRecord(const std::string& ref, const std::string& name, Locus start, Locus end, const ReadSpec& r) {
  std::string seq, cigar;
  const Locus u = r.u;
  if (r.bad) {
    // An inserted base two bases into the run: not a whole unit, so bad.
    const char other = r.unit[0] == 'A' ? 'C' : 'A';
    seq = ref.substr(start, u + 2 - start) + other + ref.substr(u + 2, end - u - 2);
    cigar = std::to_string(u + 2 - start) + "M1I" + std::to_string(end - u - 2) + "M";
  } else if (r.change > 0) {
    std::string ins;
    for (int k = 0; k < r.change; ++k) ins += r.unit[k % r.unit.size()];
    if (r.extra) ins += r.extra;
    const Locus v = u + static_cast<Locus>(r.at);
    seq = ref.substr(start, v - start) + ins + ref.substr(v, end - v);
    cigar = std::to_string(v - start) + "M" + std::to_string(ins.size()) + "I" + std::to_string(end - v) + "M";
  } else if (r.change < 0) {
    const Locus d = static_cast<Locus>(-r.change), v = u + static_cast<Locus>(r.at);
    seq = ref.substr(start, v - start) + ref.substr(v + d, end - v - d);
    cigar = std::to_string(v - start) + "M" + std::to_string(d) + "D" + std::to_string(end - v - d) + "M";
  } else {
    seq = ref.substr(start, end - start);
    cigar = std::to_string(end - start) + "M";
  }
  std::string line = name + "\t" + std::to_string(r.flag) + "\tchr1\t" + std::to_string(start + 1) + "\t60\t" + cigar +
                     "\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:rg1";
  if (r.hp) line += "\tHP:i:" + std::to_string(r.hp);
  return line + "\n";
}

// A reference of plain bases with the given repeat texts placed every
// 400 bases from 1000 on; positions returned in *at (0-based start of the
// run, after its one-base left flank in the text).
std::string layout(const std::vector<std::string>& pieces, std::vector<Locus>* at, unsigned seed) {
  std::string ref = plainBases(1000, seed);
  for (const std::string& p : pieces) {
    at->push_back(static_cast<Locus>(ref.size()) + 1);
    ref += p;
    ref += plainBases(400 - p.size(), seed + static_cast<unsigned>(ref.size()));
  }
  ref += plainBases(1000, seed + 7);
  return ref;
}

struct HandSet {
  std::string ref;
  std::vector<Locus> at;
  std::vector<std::vector<ReadSpec>> reads;  // per site
};

// ref.fa(.fai), in.bam(.bai) in dir; every read covers its site with 300
// bases on each side.
void writeHandSet(const std::string& dir, const HandSet& h, const std::string& prefix = "in") {
  write_file(dir + "/" + prefix + ".fa", ">chr1\n" + h.ref + "\n");
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" + std::to_string(h.ref.size()) +
                    "\n@RG\tID:rg1\tSM:s1\n";
  int n = 0;
  for (size_t s = 0; s < h.reads.size(); ++s)
    for (const ReadSpec& r : h.reads[s]) {
      const Locus start = h.at[s] - 150 - static_cast<Locus>(n % 7), end = h.at[s] + 150 + static_cast<Locus>(n % 5);
      sam += samRecord(h.ref, "r" + std::to_string(n++), start, end, r);
    }
  write_file(dir + "/" + prefix + ".sam", sam);
  ASSERT_EQ(run("cd '" + dir + "' && samtools faidx " + prefix + ".fa && samtools sort -o " + prefix + ".bam " +
                prefix + ".sam 2>/dev/null && samtools index " + prefix + ".bam"),
            0);
}

std::vector<ReadSpec> reads(Locus u, const std::string& unit, std::initializer_list<std::pair<int, int>> changes,
                            int bad = 0, int hp = 0) {
  std::vector<ReadSpec> out;
  for (auto [change, n] : changes)
    for (int i = 0; i < n; ++i) out.push_back(ReadSpec{u, unit, change, false, hp, static_cast<uint16_t>(i % 2 ? 16 : 0)});
  for (int i = 0; i < bad; ++i) out.push_back(ReadSpec{u, unit, 0, true, hp, 0});
  return out;
}

std::vector<std::string> dataLines(const std::string& vcfText) {
  std::vector<std::string> out;
  std::istringstream in(vcfText);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  std::string x;
  while (std::getline(in, x, '\t')) f.push_back(x);
  return f;
}

std::string vcfText(const std::string& path) {
  return run_output("bcftools view -H '" + path + "' 2>/dev/null");
}

const char kOtherUnitModel[] = "C\t4\t10\t10\t3:20,4:0.1,5:20\n";
// Sharp values for 7 and 8 copies of A.
const char kAModel[] = "C\t4\t10\t10\t3:20,4:0.1,5:20\nA\t7\t10\t10\t6:30,7:0.01,8:30\nA\t8\t10\t10\t7:30,8:0.01,9:30\n";

// The shell command that aligns NAME.fq to ref.fa with minimap2 into the
// sorted, indexed NAME.bam of one read group.
std::string alignLongReads(const std::string& name) {
  return "minimap2 -ax map-hifi -t 2 -R '@RG\\tID:rg1\\tSM:sample1' ref.fa " + name + ".fq 2>/dev/null | samtools sort -o " +
         name + ".bam - 2>/dev/null && samtools index " + name + ".bam";
}

class HiFiHP : public ::testing::Test {
 protected:
  void SetUp() override { d = dir.path(); }
  std::string f(const std::string& n) const { return dir.file(n); }
  testutil::TempDir dir;
  std::string d;
};

}  // namespace

// ---------------------------------------------------------------- options

TEST_F(HiFiHP, ModelerOptionErrorsAndModes) {
  HandSet h;
  h.ref = layout({"CAAAAAAAG"}, &h.at, 3);
  h.reads = {reads(h.at[0], "A", {{0, 20}}, 0, 1)};
  writeHandSet(d, h);
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"--max_repeat_unit_size 0 m.txt", "RepeatModel: invalid max_repeat_unit_size 0"},
      {"--max_repeat_unit_size 5 m.txt", "RepeatModel: invalid max_repeat_unit_size 5"},
      {"--min_repeat_count 2 m.txt", "RepeatModel: invalid min_repeat_count 2"},
      {"--max_repeat_count 2 m.txt", "RepeatModel: invalid max_repeat_count 2"},
      {"--min_map_qual -1 m.txt", "RepeatModel: invalid min_map_qual -1"},
      {"--min_decay 0.99 m.txt", "RepeatModel: invalid min_decay 0.99"},
      {"--min_group_count -3 m.txt", "RepeatModel: invalid min_group_count -3"},
      {"--repeat_extension 11 m.txt", "RepeatModel: invalid repeat_extension 11"},
      {"--min_repeat_count 5 --max_repeat_count 3 m.txt",
       "RepeatModel: max_repeat_count smaller than min_repeat_count (3 < 5)"},
      {"", "RepeatModel: missing output file"},
      {"m.txt extra", "RepeatModel: extra argument after output"},
      {"--no_such m.txt", "RepeatModel: invalid option"},
      // Options that select no repeat site: nothing to fit, no model.
      {"--min_repeat_count 8 --max_repeat_unit_size 4 m.txt",
       "RepeatModel: no repeat site passed the read tests with max_repeat_unit_size 4, min_repeat_count 8, "
       "max_repeat_count 100 and min_map_qual 20: no model written"},
      {"--min_map_qual 61 m.txt", "RepeatModel: no repeat site passed the read tests"},
  };
  for (const Case& c : cases) {
    Outcome o = runDriver(d, "-r in.fa -i in.bam --algo RepeatModel " + c.args);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(f("m.txt"))) << c.args;
  }
  // Accepted edge values.
  for (const char* ok : {"--min_repeat_count 3", "--min_decay 1", "--repeat_extension 10", "--phased",
                         "--phased=0", "--phased=1", "--max_repeat_unit_size 4"}) {
    Outcome o = runDriver(d, std::string("-r in.fa -i in.bam --algo RepeatModel ") + ok + " m.txt");
    EXPECT_EQ(o.status, 0) << ok << "\n" << o.err;
    // Twenty reads fit no context: the model is empty, and the run says so.
    EXPECT_NE(o.err.find("RepeatModel: warning: no repeat context has min_group_count (100) reads"), std::string::npos)
        << o.err;
  }
  EXPECT_NE(runDriver(d, "-i in.bam --algo RepeatModel m.txt").err.find("RepeatModel: Missing reference"),
            std::string::npos);
  EXPECT_NE(runDriver(d, "-r in.fa --algo RepeatModel m.txt").err.find("RepeatModel: Missing bam input"),
            std::string::npos);
  // Only plain traversal.
  Outcome sharded = runDriver(d, "-r in.fa -i in.bam --shard chr1:1-2000 --algo RepeatModel m2.txt");
  EXPECT_NE(sharded.status, 0);
  EXPECT_NE(sharded.err.find("does not support"), std::string::npos) << sharded.err;
  EXPECT_FALSE(testutil::file_exists(f("m2.txt")));
  // A model file that cannot be written.
  Outcome nodir = runDriver(d, "-r in.fa -i in.bam --algo RepeatModel no/such/dir/m.txt");
  EXPECT_NE(nodir.status, 0);
  EXPECT_NE(nodir.err.find("RepeatModel: Failed open output file no/such/dir/m.txt"), std::string::npos) << nodir.err;
}

TEST_F(HiFiHP, ModelerFailedWriteLeavesNoModel) {
  if (!testutil::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  HandSet h;
  h.ref = layout({"CAAAAAAAG"}, &h.at, 3);
  h.reads = {reads(h.at[0], "A", {{0, 30}, {1, 12}, {-1, 14}})};
  writeHandSet(d, h);
  // A full device: the write must fail loudly, never end with status 0.
  ASSERT_EQ(run("ln -s /dev/full '" + f("full.txt") + "'"), 0);
  Outcome o = runDriver(d, "-r in.fa -i in.bam --algo RepeatModel --min_group_count 10 full.txt");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("RepeatModel: Failed to write output file full.txt: "), std::string::npos) << o.err;
}

TEST_F(HiFiHP, CallerOptionErrorsAndModelLoading) {
  HandSet h;
  h.ref = layout({"CAAAAAAAG"}, &h.at, 5);
  h.reads = {reads(h.at[0], "A", {{0, 20}})};
  writeHandSet(d, h);
  write_file(f("empty.txt"), "");
  write_file(f("m.txt"), kOtherUnitModel);
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"-r in.fa -i in.bam --algo FerrovarHP out.vcf", "FerrovarHP: missing model data"},
      {"-r in.fa -i in.bam --algo FerrovarHP --repeat_model empty.txt out.vcf", "FerrovarHP: missing model data"},
      {"-r in.fa -i in.bam --algo FerrovarHP --repeat_model nosuch.txt out.vcf",
       "FerrovarHP: failed to open model file nosuch.txt: No such file or directory"},
      {"--algo FerrovarHP --merge --model_param p.json out.vcf a.vcf",
       "FerrovarHP: option --merge and --param_param are mutually exclusive"},
      {"-r in.fa -i in.bam --algo FerrovarHP --merge out.vcf a.vcf",
       "FerrovarHP: --merge must not have input reference or bam files"},
      {"--algo FerrovarHP --merge out.vcf", "FerrovarHP: no partial files for merge"},
      {"-r in.fa --algo FerrovarHP --model_param p.json out.bundle", "FerrovarHP: invalid --model_param usage"},
      {"-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt --ploidy 0 out.vcf", "FerrovarHP: invalid ploidy 0"},
      {"-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt --emit_mode most out.vcf",
       "FerrovarHP: unknown emit mode most"},
      {"-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt --min_repeat_count 9 --max_repeat_count 8 out.vcf",
       "FerrovarHP: max_repeat_count smaller than min_repeat_count (8 < 9)"},
      {"-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt out.vcf more.vcf",
       "FerrovarHP: extra argument after output"},
      {"-r in.fa --algo FerrovarHP --repeat_model m.txt out.vcf", "FerrovarHP: Missing bam input"},
  };
  for (const Case& c : cases) {
    Outcome o = runDriver(d, c.args);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(f("out.vcf"))) << c.args;
  }
  // A model whose longest flanks have two bases: flank-2 contexts are built
  // (a lookup of the flank-2 context finds the flank-0 values by backing off).
  write_file(f("m2.txt"), std::string(kOtherUnitModel) + "gcCtc\t4\t10\t10\t4:0.1\n");
  Outcome o = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --repeat_model m2.txt out.vcf");
  EXPECT_EQ(o.status, 0) << o.err;
  // Help lists the options with their texts.
  Outcome help = runDriver(d, "--help algo FerrovarHP");
  EXPECT_NE(help.err.find("Maximum repeat unit size (default: 1)"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("Minimum repeat count (default: 5)"), std::string::npos);
  // The model a run needs is listed too.
  EXPECT_NE(help.err.find("--repeat_model"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("Repeat model file from RepeatModel (required)"), std::string::npos) << help.err;
}

// ---------------------------------------------------------------- modeler rules

TEST_F(HiFiHP, ModelerSiteAndShapeTests) {
  // One context per case: flank-1 contexts with distinct flank pairs.
  const char* flanks[] = {"CG", "CT", "GC", "GT", "TC", "TG", "CC", "GG", "TT"};
  struct Case {
    std::initializer_list<std::pair<int, int>> copies;  // change from 7 copies, reads
    int bad;
    bool counted;
  } cases[] = {
      {{{0, 20}, {1, 10}}, 0, true},
      {{{0, 14}, {1, 10}}, 0, false},
      {{{0, 20}, {2, 5}}, 0, false},
      {{{1, 20}, {0, 5}}, 0, false},
      {{{0, 12}}, 0, true},
      {{{1, 12}}, 0, false},
      {{{-1, 10}, {0, 30}, {1, 10}}, 0, true},
      {{{0, 9}}, 1, false},
      {{{0, 10}}, 1, true},
  };
  std::vector<std::string> pieces;
  for (const char* fl : flanks) pieces.push_back(std::string(1, fl[0]) + "AAAAAAA" + fl[1]);
  HandSet h;
  h.ref = layout(pieces, &h.at, 11);
  for (size_t i = 0; i < std::size(cases); ++i) h.reads.push_back(reads(h.at[i], "A", cases[i].copies, cases[i].bad));
  writeHandSet(d, h);
  Outcome o = runDriver(d, "-r in.fa -i in.bam --algo RepeatModel --repeat_extension 1 --detail d.txt m.txt");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string detail = read_file(f("d.txt"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string ctx = std::string(1, static_cast<char>(flanks[i][0] | 0x20)) + "A" +
                      std::string(1, static_cast<char>(flanks[i][1] | 0x20)) + "\t7\t";
    EXPECT_EQ(detail.find(ctx) != std::string::npos, cases[i].counted) << "case " << i << "\n" << detail;
  }
  EXPECT_NE(detail.find("cAc\t7\t6:10,7:30,8:10\n"), std::string::npos) << detail;
  EXPECT_NE(detail.find("cAg\t7\t7:20,8:10\n"), std::string::npos) << detail;
}

TEST_F(HiFiHP, ModelerPhasedAndKnownSites) {
  HandSet h;
  h.ref = layout({"CAAAAAAAAG", "GTTTTTTTTC"}, &h.at, 21);
  // Haplotype 1 alone: 9 good and 1 bad reads at the first site.
  h.reads = {reads(h.at[0], "A", {{0, 9}}, 1, 1), reads(h.at[1], "T", {{0, 12}}, 0, 2)};
  writeHandSet(d, h);
  Outcome plain = runDriver(d, "-r in.fa -i in.bam --algo RepeatModel --detail d0.txt m0.txt");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(read_file(f("d0.txt")).find("A\t8"), std::string::npos);
  Outcome phased = runDriver(d, "-r in.fa -i in.bam --algo RepeatModel --phased --detail d1.txt m1.txt");
  ASSERT_EQ(phased.status, 0) << phased.err;
  EXPECT_NE(read_file(f("d1.txt")).find("A\t8\t8:9\n"), std::string::npos) << read_file(f("d1.txt"));
  EXPECT_NE(read_file(f("d1.txt")).find("T\t8\t8:12\n"), std::string::npos);
  // A known variant at the base before the T run removes it; one on the
  // run's first base does not.
  for (int shift : {0, 1}) {
    const std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(h.ref.size()) +
                            ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t" +
                            std::to_string(h.at[1] + shift) + "\t.\t" + h.ref.substr(h.at[1] - 1 + shift, 1) +
                            "\tA\t50\tPASS\t.\n";
    write_file(f("known.vcf"), vcf);
    ASSERT_EQ(run("cd '" + d + "' && bgzip -f known.vcf && tabix -f -p vcf known.vcf.gz"), 0);
    Outcome k = runDriver(d, "-r in.fa -i in.bam --algo RepeatModel --phased -k known.vcf.gz --detail dk.txt mk.txt");
    ASSERT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(read_file(f("dk.txt")).find("T\t8") != std::string::npos, shift == 1) << shift;
  }
}

TEST_F(HiFiHP, ModelerFitMatchesGeneratingProbabilities) {
  const double pMinus = 0.06, pPlus = 0.04;
  ASSERT_EQ(run("cd '" + d + "' && " + kSim + " sam . 150000 5 30 " + std::to_string(pMinus) + " " +
                std::to_string(pPlus) +
                " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam 2>/dev/null && samtools index reads.bam"),
            0);
  Outcome o = runDriver(d, "-r ref.fa -i reads.bam -t 2 --algo RepeatModel --min_group_count 100 --detail d.txt m.txt");
  ASSERT_EQ(o.status, 0) << o.err;
  // Per fitted flank-0 context: the observed bins and the written phred
  // values at t - 1, t, t + 1 against the binomial intervals of the
  // generating probabilities (scipy).
  std::map<std::string, std::map<int, long>> counts;
  {
    std::istringstream in(read_file(f("d.txt")));
    std::string l;
    while (std::getline(in, l)) {
      auto fs = fields(l);
      if (fs.size() < 3) continue;
      std::string key = fs[0] + "\t" + fs[1];
      std::istringstream items(fs[2]);
      std::string it;
      while (std::getline(items, it, ',')) counts[key][std::stoi(it)] = std::stol(it.substr(it.find(':') + 1));
    }
  }
  std::string py = "from scipy.stats import binom\nimport math\nout=[]\n";
  int checked = 0;
  std::istringstream in(read_file(f("m.txt")));
  std::string l;
  while (std::getline(in, l)) {
    auto fs = fields(l);
    ASSERT_GE(fs.size(), 5u);
    const int t = std::stoi(fs[1]);
    const auto& c = counts[fs[0] + "\t" + fs[1]];
    const long N = c.count(t - 1) * 0 + (c.count(t - 1) ? c.at(t - 1) : 0) + c.at(t) + (c.count(t + 1) ? c.at(t + 1) : 0);
    std::map<int, double> phred;
    std::istringstream items(fs[4]);
    std::string it;
    while (std::getline(items, it, ',')) phred[std::stoi(it)] = std::stod(it.substr(it.find(':') + 1));
    const std::pair<int, double> want[] = {{t - 1, pMinus}, {t, 1 - pMinus - pPlus}, {t + 1, pPlus}};
    for (auto [k, p] : want) {
      ASSERT_TRUE(phred.count(k)) << l;
      char line[256];
      snprintf(line, sizeof line, "out.append((%ld,%.17g,%.6f))\n", N, p, phred[k]);
      py += line;
      ++checked;
    }
  }
  ASSERT_GE(checked, 30) << read_file(f("m.txt"));
  py +=
      "in99=in999=0\n"
      "for n,p,v in out:\n"
      "  def ph(x): return -10*math.log10(max(x,0.5)/n)\n"
      "  lo99,hi99=binom.ppf(0.005,n,p),binom.ppf(0.995,n,p)\n"
      "  lo9,hi9=binom.ppf(0.0005,n,p),binom.ppf(0.9995,n,p)\n"
      "  in99+= ph(hi99)-1e-5 <= v <= ph(lo99)+1e-5\n"
      "  in999+= ph(hi9)-1e-5 <= v <= ph(lo9)+1e-5\n"
      "print(len(out), in99, in999)\n";
  write_file(f("check.py"), py);
  std::istringstream res(run_output("/usr/bin/python3 '" + f("check.py") + "'"));
  int n = 0, in99 = 0, in999 = 0;
  res >> n >> in99 >> in999;
  ASSERT_EQ(n, checked);
  EXPECT_EQ(in999, n);
  EXPECT_GE(in99, static_cast<int>(std::floor(0.95 * n))) << in99 << " of " << n;
}

// ---------------------------------------------------------------- caller rules

TEST(HiFiHPFallback, PoissonAgainstScipy) {
  const double e = std::pow(10.0, -3.0);
  const double ours = HiFiHPCaller::fallbackLikelihood(7, 8, 7 * 0.01, e);
  const std::string py =
      "/usr/bin/python3 -c \"from scipy.stats import poisson; import math; y=poisson.pmf(1, 0.07); "
      "e=10**-3; print('%.17g' % ((1-e)*math.log10(y)+e*math.log10(1-y)))\"";
  const double want = std::stod(run_output(py));
  EXPECT_NEAR(ours, want, 1e-12);
  // lambda 0: every term infinite.
  EXPECT_TRUE(std::isinf(HiFiHPCaller::fallbackLikelihood(8, 8, 0, e)));
  EXPECT_TRUE(std::isinf(HiFiHPCaller::fallbackLikelihood(8, 7, 0, e)));
}

TEST_F(HiFiHP, CallerSitesAllelesAndTrim) {
  HandSet h;
  h.ref = layout({"CAAAAAAAAG", "GTTTTTTTTC", "TACACACACG", "CGGGGGGGGT", "ACCCCCCCCT", "GTTTTTTTTA"}, &h.at, 31);
  h.reads = {
      reads(h.at[0], "A", {{0, 20}, {-1, 8}}),         // 8 A: reads at 8 and 7
      reads(h.at[1], "T", {{0, 25}}),                  // all at the reference length
      {},                                              // AC x4 with one read of 9 bases, below
      reads(h.at[3], "G", {{0, 4}, {-1, 1}, {1, 15}}), // 7-copy allele dropped, then trimmed
      reads(h.at[4], "C", {{-2, 9}}, 1),               // 9 good, 1 bad
      reads(h.at[5], "T", {{0, 10}, {1, 10}}),
  };
  h.reads[2] = reads(h.at[2], "AC", {{0, 19}});
  writeHandSet(d, h);
  // The odd AC read: one base inserted inside the run (shorter than the unit).
  {
    std::string sam = read_file(f("in.sam"));
    const Locus u = h.at[2];
    const Locus start = u - 150, end = u + 150;
    std::string seq = h.ref.substr(start, u + 3 - start) + "C" + h.ref.substr(u + 3, end - u - 3);
    sam += "odd\t0\tchr1\t" + std::to_string(start + 1) + "\t60\t" + std::to_string(u + 3 - start) + "M1I" +
           std::to_string(end - u - 3) + "M\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:rg1\n";
    write_file(f("in.sam"), sam);
    ASSERT_EQ(run("cd '" + d + "' && samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam"), 0);
  }
  // Model values for unit A only: the other units use the Poisson model.
  write_file(f("m.txt"), kAModel);
  Outcome o = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt --repeat_stat st.txt "
                           "--call_conf 0 --emit_conf 0 out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  std::map<Locus, std::vector<std::string>> byPos;
  for (const std::string& l : dataLines(read_file(f("out.vcf")))) {
    auto fs = fields(l);
    byPos[static_cast<Locus>(std::stoul(fs[1]))] = fs;
  }
  auto rec = [&](size_t site) -> const std::vector<std::string>* {
    auto it = byPos.find(h.at[site]);  // 1-based anchor = 0-based run start
    return it == byPos.end() ? nullptr : &it->second;
  };
  ASSERT_TRUE(rec(0)) << read_file(f("out.vcf"));
  EXPECT_EQ((*rec(0))[3], "CA");
  EXPECT_EQ((*rec(0))[4], "C");
  EXPECT_FALSE(rec(1));
  EXPECT_FALSE(rec(2));
  // With every allele kept, REF is the anchor and one G (the shortest
  // allele, 7 copies, is the bare anchor).
  ASSERT_TRUE(rec(3)) << read_file(f("out.vcf"));
  EXPECT_EQ((*rec(3))[3], "CG");
  EXPECT_EQ((*rec(3))[4], "C,CGG");
  // 9 good reads that agree on one length and 1 bad read: called at
  // ploidy 2 too (the good reads agree, and they are more than five times
  // the bad ones).
  ASSERT_TRUE(rec(4)) << read_file(f("out.vcf"));
  EXPECT_EQ((*rec(4))[9].substr(0, 3), "1/1");
  ASSERT_TRUE(rec(5));
  EXPECT_NE((*rec(5))[9].find("0/1"), std::string::npos);
  // At the default confidence the 7-copy G allele is dropped and the rest
  // trimmed by one base.
  Outcome dflt = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt outd.vcf");
  ASSERT_EQ(dflt.status, 0) << dflt.err;
  bool trimmed = false;
  for (const std::string& l : dataLines(read_file(f("outd.vcf")))) {
    auto fs = fields(l);
    if (static_cast<Locus>(std::stoul(fs[1])) != h.at[3]) continue;
    trimmed = true;
    EXPECT_EQ(fs[3], "C");
    EXPECT_EQ(fs[4], "CG");
  }
  EXPECT_TRUE(trimmed) << read_file(f("outd.vcf"));
  // Statistics: every site that passed the site test, lengths before the
  // regrouping of the AC site.
  const std::string st = read_file(f("st.txt"));
  auto statLine = [&](size_t site, const std::string& unit, int S, const std::string& tail) {
    return "chr1\t" + std::to_string(h.at[site]) + "\t" + unit + "\t" + std::to_string(S) + tail + "\n";
  };
  EXPECT_EQ(st, statLine(0, "A", 8, " 7:8 8:20") + statLine(1, "T", 8, " 8:25") + statLine(2, "AC", 8, " 8:19 9:1") +
                    statLine(3, "G", 8, " 7:1 8:4 9:15") + statLine(4, "C", 8, " 6:9") + statLine(5, "T", 8, " 8:10 9:10"));
  // Ploidy 1 calls the 9-and-1 site.
  Outcome p1 = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt --ploidy 1 out1.vcf");
  ASSERT_EQ(p1.status, 0) << p1.err;
  bool found = false;
  for (const std::string& l : dataLines(read_file(f("out1.vcf")))) {
    auto fs = fields(l);
    if (static_cast<Locus>(std::stoul(fs[1])) == h.at[4]) {
      found = true;
      EXPECT_EQ(fs[3], "ACC");
      EXPECT_EQ(fs[4], "A");
    }
  }
  EXPECT_TRUE(found) << read_file(f("out1.vcf"));
  // lambda 0 without a model entry: every read unusable.
  Outcome l0 = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt --lambda 0 --beta 2 "
                            "--call_conf 0 --emit_conf 0 --emit_mode all out0.vcf");
  ASSERT_EQ(l0.status, 0) << l0.err;
  int lambda0 = 0;
  for (const std::string& l : dataLines(read_file(f("out0.vcf")))) {
    auto fs = fields(l);
    if (static_cast<Locus>(std::stoul(fs[1])) != h.at[5]) continue;
    // No read is left for the depth of the sample.
    EXPECT_EQ(fs[9].substr(fs[9].rfind(':')), ":0") << l;
    ++lambda0;
  }
  EXPECT_EQ(lambda0, 1);
  // Known sites remove the repeat anchored on them.
  const std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(h.ref.size()) +
                          ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t" + std::to_string(h.at[0]) +
                          "\t.\tC\tG\t50\tPASS\t.\n";
  write_file(f("known.vcf"), vcf);
  ASSERT_EQ(run("cd '" + d + "' && bgzip -f known.vcf && tabix -f -p vcf known.vcf.gz"), 0);
  Outcome k = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt -k known.vcf.gz "
                           "--call_conf 0 --emit_conf 0 outk.vcf");
  ASSERT_EQ(k.status, 0) << k.err;
  for (const std::string& l : dataLines(read_file(f("outk.vcf"))))
    EXPECT_NE(static_cast<Locus>(std::stoul(fields(l)[1])), h.at[0]) << l;
  // MQ0 is off by default and can be asked for.
  EXPECT_EQ(read_file(f("out.vcf")).find("ID=MQ0,"), std::string::npos);
  Outcome mq0 = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt --annotation MQ0 outq.vcf");
  ASSERT_EQ(mq0.status, 0) << mq0.err;
  EXPECT_NE(read_file(f("outq.vcf")).find("ID=MQ0,"), std::string::npos);
}

TEST_F(HiFiHP, CallerUsesTheModelsLongestFlanks) {
  HandSet h;
  h.ref = layout({"CAAAAAAAAG"}, &h.at, 61);
  h.reads = {reads(h.at[0], "A", {{0, 14}, {-1, 10}})};
  writeHandSet(d, h);
  const Locus u = h.at[0];
  std::string ctx2 = h.ref.substr(u - 2, 2) + "AAAAAAAA" + h.ref.substr(u + 8, 2);
  for (char& c : ctx2) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string token = ctx2.substr(0, 2) + "A" + ctx2.substr(10, 2);
  // Flank 0 makes a one-copy error cheap, the site's own flank-2 context
  // expensive: only a caller that builds flank-2 codes (E from the model's
  // longest flanks) finds the latter.
  const std::string base = "A\t7\t10\t10\t6:3,7:1.5,8:3\nA\t8\t10\t10\t7:3,8:1.5,9:3\n";
  write_file(f("m0.txt"), base);
  write_file(f("m2.txt"), base + token + "\t8\t10\t10\t7:30,8:0.01,9:30\n" + token + "\t7\t10\t10\t6:30,7:0.01,8:30\n");
  std::string qual[2];
  for (int i = 0; i < 2; ++i) {
    const std::string m = i ? "m2.txt" : "m0.txt";
    Outcome o = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --repeat_model " + m +
                                 " --call_conf 0 --emit_conf 0 --emit_mode all o" + std::to_string(i) + ".vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    for (const std::string& l : dataLines(read_file(f("o" + std::to_string(i) + ".vcf")))) {
      auto fs = fields(l);
      if (static_cast<Locus>(std::stoul(fs[1])) == u) qual[i] = fs[5];
    }
  }
  ASSERT_FALSE(qual[0].empty());
  ASSERT_FALSE(qual[1].empty());
  // The sharp flank-2 values make the heterozygous call far more confident.
  EXPECT_GT(std::stod(qual[1]), std::stod(qual[0]) + 30) << qual[0] << " " << qual[1];
}

TEST_F(HiFiHP, CallerStatisticsOverShards) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 8; ++i) pieces.push_back(std::string(1, "CGT"[i % 3]) + "AAAAAAAA" + "GTC"[i % 3]);
  HandSet h;
  h.ref = layout(pieces, &h.at, 41);
  for (size_t i = 0; i < pieces.size(); ++i) h.reads.push_back(reads(h.at[i], "A", {{0, 10}, {-1, 10}}));
  writeHandSet(d, h);
  write_file(f("m.txt"), kAModel);
  Outcome one = runDriver(d, "-r in.fa -i in.bam -t 1 --algo FerrovarHP --repeat_model m.txt --repeat_stat s1.txt o1.vcf");
  ASSERT_EQ(one.status, 0) << one.err;
  Outcome many = runDriver(d, "-r in.fa -i in.bam -t 3 --traverse_param 1500/300 --temp_dir tmp --algo FerrovarHP "
                              "--repeat_model m.txt --repeat_stat s2.txt o2.vcf",
                           "mkdir -p tmp &&");
  ASSERT_EQ(many.status, 0) << many.err;
  const std::string s1 = read_file(f("s1.txt"));
  EXPECT_EQ(std::count(s1.begin(), s1.end(), '\n'), 8);
  EXPECT_EQ(s1, read_file(f("s2.txt")));
  EXPECT_EQ(dataLines(read_file(f("o1.vcf"))), dataLines(read_file(f("o2.vcf"))));
  EXPECT_EQ(dataLines(read_file(f("o1.vcf"))).size(), 8u);
  EXPECT_EQ(run_output("find '" + d + "' -name '*.stat' | wc -l"), "0\n");
}

// ---------------------------------------------------------------- bundle

TEST_F(HiFiHP, ModelBundle) {
  ASSERT_EQ(run("cd '" + d + "' && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 "
                "-keyout key.pem -out cert.pem 2>/dev/null"),
            0);
  const std::string env = "PELMORIX_MODEL_CERT='" + f("cert.pem") + "' PELMORIX_MODEL_KEY='" + f("key.pem") + "'";
  setenv(kModelCertEnv, f("cert.pem").c_str(), 1);
  setenv(kModelKeyEnv, f("key.pem").c_str(), 1);
  HandSet h;
  h.ref = layout({"CAAAAAAAAG", "GTTTTTTTTC"}, &h.at, 51);
  h.reads = {reads(h.at[0], "A", {{0, 10}, {-1, 10}}), reads(h.at[1], "T", {{1, 12}})};
  writeHandSet(d, h);
  const std::string model = "A\t8\t10\t10\t7:10,8:0.3,9:11\nT\t8\t10\t10\t7:12,8:0.2,9:10\n";
  write_file(f("model.txt"), model);
  write_file(f("p.json"), "{\"algo_param\": \"--lambda 0.005\", \"algo_name\": \"FerrovarHP\"}");
  Outcome b = runDriver(d, "--algo FerrovarHP --model_param p.json --repeat_model model.txt out.bundle", env);
  ASSERT_EQ(b.status, 0) << b.err;
  std::string header, body;
  ASSERT_TRUE(load_model_data(f("out.bundle").c_str(), header, body));
  char date[64];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(date, sizeof date, "##Created on %F by Pelmorix Inc\n", &local);
  EXPECT_EQ(read_file(f("out.bundle")).substr(0, strlen(date)), date);
  nlohmann::json want = {{"algo_name", "FerrovarHP"}, {"algo_param", "--lambda 0.005"}, {"repeat_model", model}};
  EXPECT_EQ(body, want.dump());
  // The bundle restores the model and the stored lambda.
  Outcome viaBundle = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --model out.bundle --call_conf 0 a.vcf", env);
  ASSERT_EQ(viaBundle.status, 0) << viaBundle.err;
  Outcome viaFile = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --repeat_model model.txt --lambda 0.005 "
                                 "--call_conf 0 b.vcf");
  ASSERT_EQ(viaFile.status, 0) << viaFile.err;
  EXPECT_EQ(dataLines(read_file(f("a.vcf"))), dataLines(read_file(f("b.vcf"))));
  EXPECT_EQ(dataLines(read_file(f("a.vcf"))).size(), 2u);
  // Null parameters: an object with the model alone; a parameter that is an
  // array cannot take it.
  write_file(f("null.json"), "null");
  ASSERT_EQ(runDriver(d, "--algo FerrovarHP --model_param null.json --repeat_model model.txt n.bundle", env).status, 0);
  ASSERT_TRUE(load_model_data(f("n.bundle").c_str(), header, body));
  EXPECT_EQ(body, nlohmann::json({{"repeat_model", model}}).dump());
  // Without a repeat model the parameter's own member passes through.
  write_file(f("own.json"), "{\"repeat_model\": \"x\"}");
  ASSERT_EQ(runDriver(d, "--algo FerrovarHP --model_param own.json o.bundle", env).status, 0);
  ASSERT_TRUE(load_model_data(f("o.bundle").c_str(), header, body));
  EXPECT_EQ(body, "{\"repeat_model\":\"x\"}");
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"--algo FerrovarHP --model_param nosuch.json --repeat_model model.txt x.bundle",
       "FerrovarHP: failed to open param file nosuch.json: No such file or directory"},
      {"--algo FerrovarHP --model_param bad.json --repeat_model model.txt x.bundle",
       "FerrovarHP: failed to parse param file bad.json: "},
      {"--algo FerrovarHP --model_param arr.json --repeat_model model.txt x.bundle",
       "FerrovarHP: failed to parse param file arr.json: "},
      {"-r in.fa -i in.bam --algo FerrovarHP --model path.bundle x.vcf", "FerrovarHP: Incompatible model file path.bundle"},
      {"-r in.fa -i in.bam --algo FerrovarHP --model notstr.bundle x.vcf",
       "FerrovarHP: Error loading model file notstr.bundle"},
  };
  write_file(f("bad.json"), "{nope");
  write_file(f("arr.json"), "[1, 2]");
  ASSERT_TRUE(save_model_data(f("path.bundle").c_str(), "#t\n",
                              nlohmann::json({{"algo_param", "--repeat_stat stolen.txt"}, {"repeat_model", model}}).dump()));
  ASSERT_TRUE(save_model_data(f("notstr.bundle").c_str(), "#t\n", "{\"repeat_model\": 5}"));
  for (const Case& c : cases) {
    Outcome o = runDriver(d, c.args, env);
    EXPECT_NE(o.status, 0) << c.args << "\n" << o.err;
    if (c.args.find("--model ") != std::string::npos) { EXPECT_EQ(o.status, 1) << c.args; }
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(f("x.bundle")));
    EXPECT_FALSE(testutil::file_exists(f("x.vcf")));
    EXPECT_FALSE(testutil::file_exists(f("stolen.txt")));
  }
}

// ---------------------------------------------------------------- long reads

// A homozygous length change that every read carries, however the aligner
// placed it in the run (at its start, inside it, right after it, or with one
// error base merged into the insertion), is called 1/1.
TEST_F(HiFiHP, CallerReadsChangesWhereverTheAlignerPutThem) {
  HandSet h;
  h.ref = layout({"CAAAAAAAAAAG", "GTTTTTTTTTTC", "CGGGGGGGGGGT"}, &h.at, 9);
  auto placed = [](Locus u, const char* unit, int change, std::initializer_list<std::tuple<int, char, int>> ways) {
    std::vector<ReadSpec> out;
    for (auto [at, extra, n] : ways)
      for (int i = 0; i < n; ++i) {
        ReadSpec r{u, unit, change, false, 0, static_cast<uint16_t>(i % 2 ? 16 : 0)};
        r.at = at;
        r.extra = extra;
        out.push_back(r);
      }
    return out;
  };
  h.reads = {placed(h.at[0], "A", 2, {{0, 0, 12}, {4, 0, 6}, {10, 0, 6}, {0, 'C', 4}}),
             placed(h.at[1], "T", -2, {{0, 0, 14}, {3, 0, 8}}),
             // Not a copy of the unit inside the run: a read of another allele.
             placed(h.at[2], "G", 2, {{0, 0, 24}})};
  h.reads[2].push_back(ReadSpec{h.at[2], "G", 0, true, 0, 0});
  writeHandSet(d, h);
  write_file(f("m.txt"), kOtherUnitModel);
  Outcome o = runDriver(d, "-r in.fa -i in.bam --algo FerrovarHP --repeat_model m.txt --repeat_stat st.txt out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> recs = dataLines(vcfText(f("out.vcf")));
  std::map<std::string, std::vector<std::string>> byPos;
  for (const std::string& l : recs) byPos[fields(l)[1]] = fields(l);
  const struct {
    Locus u;
    const char *ref, *alt;
  } want[] = {{h.at[0], "C", "CAA"}, {h.at[1], "GTT", "G"}, {h.at[2], "C", "CGG"}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.u);
    auto it = byPos.find(std::to_string(w.u));
    ASSERT_NE(it, byPos.end()) << o.err;
    EXPECT_EQ(it->second[3], w.ref);
    EXPECT_EQ(it->second[4], w.alt);
    EXPECT_EQ(it->second[9].substr(0, 3), "1/1");
  }
  // Every read of the first two sites shows the changed length; the read
  // with a T inside the third run is bad (one bad read among 24 good).
  const std::string stat = read_file(f("st.txt"));
  EXPECT_NE(stat.find("\t" + std::to_string(h.at[0]) + "\tA\t10 12:28\n"), std::string::npos) << stat;
  EXPECT_NE(stat.find("\t" + std::to_string(h.at[1]) + "\tT\t10 8:22\n"), std::string::npos) << stat;
  EXPECT_NE(stat.find("\t" + std::to_string(h.at[2]) + "\tG\t10 12:24\n"), std::string::npos) << stat;
}

// Noisy long reads (pbsim's CLR model at 99.5% accuracy, 30x, minimap2
// map-hifi) over planted homozygous homopolymer changes: every change whose
// exact allele at least 90% of the reads over it show (measured with pysam,
// not by the caller) is called 1/1.
TEST_F(HiFiHP, NoisyReadsCallClearHomozygousChanges) {
  if (!testutil::have_tool("pbsim") || !testutil::have_tool("minimap2")) PELMORIX_TOOL_MISSING() << "pbsim or minimap2 missing";
  std::string cmd = "cd '" + d + "' && " + kSim + " hp . 300000 5 60 hom && samtools faidx ref.fa && (";
  for (const char* hap : {"1", "2"})
    cmd += std::string("pbsim --data-type CLR --model_qc /usr/share/pbsim/models/model_qc_clr --accuracy-mean 0.995 "
                       "--accuracy-sd 0.002 --accuracy-min 0.98 --length-mean 10000 --length-sd 3000 --depth 15 "
                       "--seed 44") +
           hap + " --prefix clr" + hap + " hap" + hap + ".fa >/dev/null 2>&1 && sed '1~4s/^@/@h" + hap + "_/' clr" +
           hap + "_0001.fastq && ";
  cmd += "true) > clr.fq && " + alignLongReads("clr");
  ASSERT_EQ(run(cmd), 0) << cmd;
  Outcome m = runDriver(d, "-r ref.fa -i clr.bam -t 2 --algo RepeatModel model.txt");
  ASSERT_EQ(m.status, 0) << m.err;
  Outcome c = runDriver(d, "-r ref.fa -i clr.bam -t 2 --algo FerrovarHP --repeat_model model.txt calls.vcf.gz");
  ASSERT_EQ(c.status, 0) << c.err;
  std::map<std::string, std::string> gt;
  {
    std::istringstream in(run_output("bcftools query -f '%POS [%GT]\n' '" + f("calls.vcf.gz") + "'"));
    std::string pos, g;
    while (in >> pos >> g) gt[pos] = g;
  }
  std::istringstream shares(run_output("/usr/bin/python3 " PELMORIX_SOURCE_DIR "/tests/driver/hifihp_carriers.py '" +
                                       f("ref.fa") + "' '" + f("clr.bam") + "' '" + f("truth.vcf") + "'"));
  std::string pos, truthGt;
  int spanning, carrying, clear = 0, called = 0;
  double share;
  while (shares >> pos >> truthGt >> spanning >> carrying >> share) {
    if (share < 0.9) continue;
    ++clear;
    EXPECT_EQ(gt[pos], "1/1") << "chr1:" << pos << " carried by " << carrying << " of " << spanning << " reads";
    called += gt[pos] == "1/1";
  }
  std::fprintf(stderr, "clear homozygous changes: %d, called 1/1: %d\n", clear, called);
  EXPECT_GE(clear, 10);
}

TEST_F(HiFiHP, LongReadAccuracy) {
  if (!testutil::have_tool("pbsim") || !testutil::have_tool("minimap2")) PELMORIX_TOOL_MISSING() << "pbsim or minimap2 missing";
  ASSERT_EQ(run("cd '" + d + "' && " + kSim + " ref . 500000 7 200 && samtools faidx ref.fa"), 0);
  // Profile reads whose qualities give pbsim's CCS mode a HiFi-like error
  // rate (its model-based CCS accuracy is fixed at 0.98).
  {
    std::mt19937 rng(3);
    std::string fq;
    const int quals[] = {20, 25, 30, 35, 40};
    for (int i = 0; i < 300; ++i) {
      const int n = 5000 + static_cast<int>(rng() % 7000);
      std::string q;
      for (int k = 0; k < n; ++k) q += static_cast<char>(33 + quals[rng() % 5]);
      fq += "@p" + std::to_string(i) + "\n" + std::string(static_cast<size_t>(n), 'A') + "\n+\n" + q + "\n";
    }
    write_file(f("profile.fq"), fq);
  }
  for (const char* set : {"11", "22"}) {
    std::string cmd = "cd '" + d + "' && (";
    for (const char* hap : {"1", "2"}) {
      const std::string p = std::string("s") + set + "h" + hap;
      cmd += "pbsim --data-type CCS --sample-fastq profile.fq --difference-ratio 6:47:47 --length-min 3000 "
             "--length-max 15000 --depth 10 --seed " +
             std::string(set) + hap + " --prefix " + p + " hap" + hap + ".fa >/dev/null 2>&1 && sed '1~4s/^@/@" + p +
             "_/' " + p + "_0001.fastq && ";
    }
    cmd += "true) > set" + std::string(set) + ".fq && " + alignLongReads(std::string("set") + set);
    ASSERT_EQ(run(cmd), 0) << cmd;
  }
  Outcome m1 = runDriver(d, "-r ref.fa -i set11.bam -t 1 --algo RepeatModel --detail d.txt model.txt");
  ASSERT_EQ(m1.status, 0) << m1.err;
  Outcome m8 = runDriver(d, "-r ref.fa -i set11.bam -t 8 --algo RepeatModel --detail d8.txt model8.txt");
  ASSERT_EQ(m8.status, 0) << m8.err;
  EXPECT_EQ(read_file(f("model.txt")), read_file(f("model8.txt")));
  EXPECT_EQ(read_file(f("d.txt")), read_file(f("d8.txt")));
  EXPECT_GT(read_file(f("model.txt")).size(), 0u);
  Outcome c1 = runDriver(d, "-r ref.fa -i set22.bam -t 1 --algo FerrovarHP --repeat_model model.txt --lambda 0.001 c1.vcf.gz");
  ASSERT_EQ(c1.status, 0) << c1.err;
  Outcome c8 = runDriver(d, "-r ref.fa -i set22.bam -t 8 --algo FerrovarHP --repeat_model model.txt --lambda 0.001 c8.vcf.gz");
  ASSERT_EQ(c8.status, 0) << c8.err;
  EXPECT_EQ(vcfText(f("c1.vcf.gz")), vcfText(f("c8.vcf.gz")));
  // REF bases agree with the reference.
  const std::string check = run_output("cd '" + d + "' && bcftools norm -c e -f ref.fa c1.vcf.gz -Ou -o /dev/null 2>&1; echo rc=$?");
  EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
  ASSERT_EQ(run("cd '" + d + "' && bgzip -f truth.vcf && tabix -f truth.vcf.gz && "
                "bcftools norm -f ref.fa -m -both truth.vcf.gz -Oz -o tn.vcf.gz 2>/dev/null && tabix -f tn.vcf.gz && "
                "bcftools norm -f ref.fa -m -both c1.vcf.gz -Oz -o cn.vcf.gz 2>/dev/null && tabix -f cn.vcf.gz && "
                "bcftools isec -p isec tn.vcf.gz cn.vcf.gz >/dev/null 2>&1"),
            0);
  auto count = [&](const char* file) { return dataLines(read_file(f(std::string("isec/") + file))).size(); };
  const double tp = static_cast<double>(count("0002.vcf")), fn = static_cast<double>(count("0000.vcf")),
               fp = static_cast<double>(count("0001.vcf"));
  ASSERT_GT(tp + fn, 150);
  const double recall = tp / (tp + fn), precision = tp / (tp + fp);
  std::fprintf(stderr, "repeat length changes: %.0f true, %.0f missed, %.0f false; recall %.3f precision %.3f\n", tp,
               fn, fp, recall, precision);
  EXPECT_GE(recall, 0.9);
  EXPECT_GE(precision, 0.9);
}
