// Accuracy of the feature-graph assembler on simulated diploid data. A
// seeded reference with homopolymers and tandem repeats; two haplotypes
// carrying SNVs and 1-10 bp indels, clustered 1 to 4 within 100 bp, some of
// them inside the repeats; art_illumina 2x150 pairs from the windows'
// neighbourhoods of both haplotypes at 30x and 300x, aligned with bwa mem.
// Each 300-bp window around a cluster is assembled with the default
// parameters from read clips taken through the read cache; the windows'
// true haplotypes must be among the outputs. Variant-free windows and
// windows with a 15-40 bp insertion (often soft-clipped by bwa mem) are
// reported; the latter with and without the soft-clip extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/read.h"
#include "support/test_util.h"

namespace {

struct Var {
  int pos;  // 0-based position of the first REF base (the anchor for indels)
  std::string ref, alt;
  int gt;  // bit 0 first haplotype, bit 1 second
};

enum Kind { kCluster, kEmpty, kLongIns };

struct Window {
  Kind kind;
  int center;
  std::vector<Var> vars;
  std::string hap[2];  // the true bases over [center - 150, center + 150)
  int start() const { return center - 150; }
  int end() const { return center + 150; }
};

constexpr int kSpacing = 1000, kFlank = 350, kHalf = 150;

std::string applyVars(const std::string& R, int a, int b, const std::vector<Var>& vars, int h) {
  std::string out;
  int cur = a;
  for (const Var& v : vars) {
    if (!(v.gt & (1 << h)) || v.pos < a || v.pos + int(v.ref.size()) > b) continue;
    out += R.substr(size_t(cur), size_t(v.pos - cur));
    out += v.alt;
    cur = v.pos + int(v.ref.size());
  }
  out += R.substr(size_t(cur), size_t(b - cur));
  return out;
}

class Simulation {
 public:
  explicit Simulation(unsigned seed) : rng_(seed) {}

  char base() { return "ACGT"[rng_() % 4]; }
  int uniform(int lo, int hi) { return lo + int(rng_() % unsigned(hi - lo + 1)); }

  // A tract of a homopolymer or a short tandem repeat written at p; returns
  // the repeat unit.
  std::string repeatAt(int p) {
    std::string unit;
    if (rng_() % 2) {
      unit = std::string(1, base());
    } else {
      for (int k = uniform(2, 4); k > 0; --k) unit += base();
    }
    const int copies = unit.size() == 1 ? uniform(7, 12) : uniform(3, 6);
    std::string tract;
    for (int c = 0; c < copies; ++c) tract += unit;
    R.replace(size_t(p), tract.size(), tract);
    if (R[size_t(p - 1)] == unit[0]) R[size_t(p - 1)] = unit[0] == 'A' ? 'C' : 'A';
    return unit;
  }

  void build(int nCluster, int nEmpty, int nLongIns) {
    const int n = nCluster + nEmpty + nLongIns;
    const int L = kSpacing * (n + 1);
    R.clear();
    for (int i = 0; i < L; ++i) R += base();
    // Background repeats between the windows' centres.
    for (int p = 200; p + 40 < L; p += uniform(120, 220)) repeatAt(p);
    for (int w = 0; w < n; ++w) {
      Window win;
      win.kind = w < nCluster ? kCluster : w < nCluster + nEmpty ? kEmpty : kLongIns;
      win.center = kSpacing * (w + 1);
      // A clean stretch around the centre, so that every variant is placed
      // where it was meant to be.
      for (int p = win.center - 60; p < win.center + 70; ++p) R[size_t(p)] = base();
      if (win.kind == kCluster) {
        const int nv = uniform(1, 4);
        int p = win.center - 50 + uniform(0, 10);
        for (int k = 0; k < nv; ++k) {
          Var v;
          const int gtRoll = uniform(0, 9);
          v.gt = gtRoll < 4 ? 1 : gtRoll < 8 ? 2 : 3;
          const int type = uniform(0, 9);
          if (type < 5) {  // SNV
            v.pos = p;
            v.ref = R.substr(size_t(p), 1);
            do v.alt = std::string(1, base());
            while (v.alt == v.ref);
          } else if (type < 7) {  // indel in a repeat
            const std::string unit = repeatAt(p);
            const int m = int(unit.size()) * uniform(1, std::min(3, 10 / int(unit.size())));
            v.pos = p - 1;
            v.ref = R.substr(size_t(p - 1), 1);
            v.alt = v.ref;
            if (rng_() % 2) {
              v.ref = R.substr(size_t(p - 1), size_t(m) + 1);
            } else {
              for (int c = 0; c < m; ++c) v.alt += unit[size_t(c) % unit.size()];
            }
          } else {  // plain indel of 1-10 bases
            const int m = uniform(1, 10);
            v.pos = p;
            v.ref = R.substr(size_t(p), 1);
            v.alt = v.ref;
            if (rng_() % 2) {
              v.ref = R.substr(size_t(p), size_t(m) + 1);
            } else {
              for (int c = 0; c < m; ++c) v.alt += base();
            }
          }
          win.vars.push_back(v);
          p = v.pos + int(v.ref.size()) + uniform(12, 100 / nv);
          if (p > win.center + 55) break;
        }
      } else if (win.kind == kLongIns) {
        Var v;
        v.gt = uniform(0, 1) ? 3 : 1;
        v.pos = win.center;
        v.ref = R.substr(size_t(v.pos), 1);
        v.alt = v.ref;
        for (int c = uniform(15, 40); c > 0; --c) v.alt += base();
        win.vars.push_back(v);
      }
      windows.push_back(win);
    }
    for (Window& win : windows)
      for (int h = 0; h < 2; ++h) win.hap[h] = applyVars(R, win.start(), win.end(), win.vars, h);
  }

  // FASTA of each haplotype's neighbourhoods of the chosen windows.
  std::string haplotypeFasta(int h, bool clustersOnly) const {
    std::string fa;
    for (size_t w = 0; w < windows.size(); ++w) {
      const Window& win = windows[w];
      if (clustersOnly && win.kind != kCluster) continue;
      fa += ">w" + std::to_string(w) + "\n" +
            applyVars(R, win.center - kFlank, win.center + kFlank, win.vars, h) + "\n";
    }
    return fa;
  }

  std::string R;
  std::vector<Window> windows;

 private:
  std::mt19937 rng_;
};

struct Outcome {
  std::vector<std::string> bases;
  bool refFirst = false;
  bool cigarsCover = true;
  bool eventsRebuild = true;
  std::string vcfBody;  // events as VCF records
};

// Rebuilds the haplotype from its events against the window reference.
std::string rebuild(const std::string& ref, int start, const std::vector<Event>& ev) {
  std::string out;
  int cur = start;
  for (const Event& e : ev) {
    out += ref.substr(size_t(cur - start), size_t(e.loc.start - cur));
    out += e.altBases();
    cur = e.loc.stop;
  }
  out += ref.substr(size_t(cur - start));
  return out;
}

class Assembler {
 public:
  explicit Assembler(const std::string& bam) {
    input_ = openReadFile(bam.c_str(), nullptr, true);
    inputs_.push_back(input_);
    cache_ = std::make_unique<ReadCache>(inputs_);
    worker_.reset(cache_->clone(nullptr));
    worker_->setContig("c");
  }
  ~Assembler() {
    worker_.reset();
    cache_.reset();
    delete input_;
  }

  // The windows must come in increasing order.
  Outcome run(const Simulation& sim, const Window& win, const FeatureGraphAssembler::Param& p) {
    const Locus s = Locus(win.start()), e = Locus(win.end());
    worker_->advance(s, e);
    std::list<Read*> reads;
    worker_->fetch(s, e, 0xF04, reads);
    std::vector<ReadClip> clips;
    getReadClips(s, e, 10, reads, clips, 0);
    const std::string refBases = sim.R.substr(size_t(s), size_t(e - s));
    Haplotype ref = Haplotype::reference(refBases.c_str(), GenomeLoc(int(s), int(e), "c"));
    AssemblyResultSet out;
    FeatureGraphAssembler(&p, 0).assemble(ref, clips, out);
    Outcome o;
    o.refFirst = !out.haplotypes.empty() && out.haplotypes[0]->isRef &&
                 std::string(out.haplotypes[0]->bases, out.haplotypes[0]->length) == refBases;
    for (const Haplotype* h : out.haplotypes) {
      const std::string b(h->bases, h->length);
      o.bases.push_back(b);
      if (h->cigar.getReferenceLength() != int(e - s) || h->cigar.getReadLength() != int(h->length))
        o.cigarsCover = false;
      if (h->isRef) continue;
      std::vector<Event> ev;
      h->getEvents(ref, ev, 0);
      if (b.find_first_not_of("ACGT") == std::string::npos && rebuild(refBases, int(s), ev) != b)
        o.eventsRebuild = false;
      for (const Event& x : ev) {
        const std::string r = sim.R.substr(size_t(x.loc.start), size_t(x.loc.stop - x.loc.start));
        o.vcfBody += "c\t" + std::to_string(x.loc.start + 1) + "\t.\t" + r + "\t" + x.altBases() + "\t.\t.\t.\n";
      }
    }
    return o;
  }

  // Whether any read over the window has a soft clip of 5 or more bases
  // that starts or ends within 10 bases of locus.
  bool softClippedNear(const Window& win, int locus) {
    const Locus s = Locus(win.start()), e = Locus(win.end());
    worker_->advance(s, e);
    std::list<Read*> reads;
    worker_->fetch(s, e, 0xF04, reads);
    for (const Read* r : reads) {
      int lead = 0, trail = 0;
      r->getSoftClipLengths(lead, trail);
      if (lead >= 5 && std::abs(int(r->pos) - locus) <= 10) return true;
      if (trail >= 5 && std::abs(int(r->end) - locus) <= 10) return true;
    }
    return false;
  }

 private:
  BAMHandle* input_ = nullptr;
  std::vector<BAMHandle*> inputs_;
  std::unique_ptr<ReadCache> cache_;
  std::unique_ptr<ReadCache> worker_;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class FeatureGraphSimulation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"art_illumina", "bwa", "samtools", "bcftools"})
      if (!testutil::have_tool(tool)) {
        missing_ = tool;
        return;
      }
    dir_ = new testutil::TempDir;
    sim_ = new Simulation(20261217);
    sim_->build(150, 30, 24);
    const std::string D = dir_->path();
    std::string fa = ">c\n";
    for (size_t i = 0; i < sim_->R.size(); i += 60) fa += sim_->R.substr(i, 60) + "\n";
    testutil::write_file(D + "/ref.fa", fa);
    for (int h = 0; h < 2; ++h) {
      testutil::write_file(D + "/all" + std::to_string(h) + ".fa", sim_->haplotypeFasta(h, false));
      testutil::write_file(D + "/clu" + std::to_string(h) + ".fa", sim_->haplotypeFasta(h, true));
    }
    // 15x per haplotype over every window, 150x per haplotype over the
    // clusters' windows.
    std::string sh = "cd " + D + " && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null";
    auto simulate = [&](const std::string& out, const std::string& fa0, const std::string& fa1, int fold, int seed) {
      sh += " && art_illumina -ss HS25 -i " + fa0 + " -p -l 150 -f " + std::to_string(fold) +
            " -m 350 -s 30 -rs " + std::to_string(seed) + " -o " + out + "a -na -q >/dev/null 2>&1" +
            " && art_illumina -ss HS25 -i " + fa1 + " -p -l 150 -f " + std::to_string(fold) +
            " -m 350 -s 30 -rs " + std::to_string(seed + 1) + " -o " + out + "b -na -q >/dev/null 2>&1" +
            " && cat " + out + "a1.fq " + out + "b1.fq > " + out + "_1.fq && cat " + out + "a2.fq " + out +
            "b2.fq > " + out + "_2.fq" + " && bwa mem -t 2 -R '@RG\\tID:rg\\tSM:S' ref.fa " + out + "_1.fq " + out +
            "_2.fq 2>/dev/null | samtools sort -o " + out + ".bam - 2>/dev/null && samtools index " + out +
            ".bam";
    };
    simulate("x30", "all0.fa", "all1.fa", 15, 31);
    simulate("x300", "clu0.fa", "clu1.fa", 150, 301);
    status_ = testutil::run(sh);
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
    sim_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (missing_) PELMORIX_TOOL_MISSING() << missing_ << " missing";
    ASSERT_EQ(status_, 0);
  }

  // Runs every window of the kinds given and checks the haplotypes' form.
  std::vector<Outcome> runAll(const std::string& bam, const std::vector<Kind>& kinds,
                              const FeatureGraphAssembler::Param& p) {
    Assembler a(dir_->file(bam));
    std::vector<Outcome> out(sim_->windows.size());
    std::vector<std::pair<int, std::string>> records;
    for (size_t w = 0; w < sim_->windows.size(); ++w) {
      const Window& win = sim_->windows[w];
      if (std::find(kinds.begin(), kinds.end(), win.kind) == kinds.end()) continue;
      out[w] = a.run(*sim_, win, p);
      EXPECT_TRUE(out[w].refFirst) << "window " << w;
      EXPECT_TRUE(out[w].cigarsCover) << "window " << w;
      EXPECT_TRUE(out[w].eventsRebuild) << "window " << w;
      size_t at = 0;
      for (size_t nl; (nl = out[w].vcfBody.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = out[w].vcfBody.substr(at, nl + 1 - at);
        records.emplace_back(std::stoi(line.substr(2)), line);
      }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string vcf;
    for (const auto& r : records) vcf += r.second;
    EXPECT_FALSE(vcf.empty());
    // The events, as VCF, agree with the reference.
    const std::string path = dir_->file(bam + ".events.vcf");
    testutil::write_file(path, "##fileformat=VCFv4.2\n##contig=<ID=c,length=" + std::to_string(sim_->R.size()) +
                                   ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + vcf);
    int status = -1;
    testutil::run_output("bcftools norm -f " + dir_->file("ref.fa") + " -c e " + path + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0);
    return out;
  }

  // Share of cluster windows whose true haplotypes are all in the output,
  // overall and among windows with two or more variants.
  void checkRecall(const std::vector<Outcome>& out, double minAll, double minPhased, const char* label) {
    int n = 0, hit = 0, nPhased = 0, hitPhased = 0;
    for (size_t w = 0; w < sim_->windows.size(); ++w) {
      const Window& win = sim_->windows[w];
      if (win.kind != kCluster) continue;
      const bool ok = contains(out[w].bases, win.hap[0]) && contains(out[w].bases, win.hap[1]);
      ++n;
      hit += ok;
      if (win.vars.size() >= 2) {
        ++nPhased;
        hitPhased += ok;
      }
      if (!ok) {
        printf("%s: missed window %zu at %d:", label, w, win.center);
        for (const Var& v : win.vars) printf(" %d %s>%s gt%d;", v.pos + 1, v.ref.c_str(), v.alt.c_str(), v.gt);
        printf(" (%zu haplotypes)\n", out[w].bases.size());
      }
    }
    printf("%s: true haplotypes found in %d/%d windows; phased clusters %d/%d\n", label, hit, n, hitPhased, nPhased);
    EXPECT_GE(hit, minAll * n) << hit << "/" << n;
    EXPECT_GE(hitPhased, minPhased * nPhased) << hitPhased << "/" << nPhased;
  }

  void thirtyX();
  void threeHundredX();
  void softClippedLongInsertions();

  static testutil::TempDir* dir_;
  static Simulation* sim_;
  static const char* missing_;
  static int status_;
};

testutil::TempDir* FeatureGraphSimulation::dir_ = nullptr;
Simulation* FeatureGraphSimulation::sim_ = nullptr;
const char* FeatureGraphSimulation::missing_ = nullptr;
int FeatureGraphSimulation::status_ = -1;

// One test, so that the data are simulated and aligned once (every test of
// the suite runs in a process of its own).
TEST_F(FeatureGraphSimulation, DiploidWindows) {
  {
    SCOPED_TRACE("30x");
    thirtyX();
  }
  {
    SCOPED_TRACE("300x");
    threeHundredX();
  }
  {
    SCOPED_TRACE("soft-clipped insertions");
    softClippedLongInsertions();
  }
}

void FeatureGraphSimulation::thirtyX() {
  FeatureGraphAssembler::Param p;
  auto out = runAll("x30.bam", {kCluster, kEmpty}, p);
  checkRecall(out, 0.97, 0.95, "30x");
  int empty = 0, onlyRef = 0;
  for (size_t w = 0; w < sim_->windows.size(); ++w)
    if (sim_->windows[w].kind == kEmpty) {
      ++empty;
      onlyRef += out[w].bases.size() == 1;
    }
  printf("30x: variant-free windows with only the reference: %d/%d\n", onlyRef, empty);
  EXPECT_GT(empty, 0);
}

void FeatureGraphSimulation::threeHundredX() {
  FeatureGraphAssembler::Param p;
  auto out = runAll("x300.bam", {kCluster}, p);
  checkRecall(out, 0.98, 0.95, "300x");
}

void FeatureGraphSimulation::softClippedLongInsertions() {
  FeatureGraphAssembler::Param off;
  FeatureGraphAssembler::Param on;
  on.extendSoftClip = 1;
  on.extendSoftClipThresh = -10;
  auto without = runAll("x30.bam", {kLongIns}, off);
  auto with = runAll("x30.bam", {kLongIns}, on);
  Assembler a(dir_->file("x30.bam"));
  int clipped = 0, hitOff = 0, hitOn = 0, all = 0, allOff = 0, allOn = 0;
  for (size_t w = 0; w < sim_->windows.size(); ++w) {
    const Window& win = sim_->windows[w];
    if (win.kind != kLongIns) continue;
    const std::string& insHap = win.hap[0];  // the first haplotype always carries it
    const bool f0 = contains(without[w].bases, insHap), f1 = contains(with[w].bases, insHap);
    ++all;
    allOff += f0;
    allOn += f1;
    if (!a.softClippedNear(win, win.center + 1)) continue;
    ++clipped;
    hitOff += f0;
    hitOn += f1;
  }
  printf("soft-clipped 15-40 bp insertions: insertion haplotype in %d/%d windows without the extension, %d/%d with it"
         " (all insertion windows: %d/%d and %d/%d)\n",
         hitOff, clipped, hitOn, clipped, allOff, all, allOn, all);
  EXPECT_GT(clipped, 0);
  // The extension only adds clip alleles: it never loses an insertion that
  // the aligned reads show.
  EXPECT_GE(hitOn, hitOff);
}

}  // namespace
