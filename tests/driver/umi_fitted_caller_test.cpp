// The UMI consensus caller with the branching-tree models that the first
// pass fits (LocusCollector --consensus) on the seeded families of
// tests/algo/umi/umi_family_sim.py, aligned with bwa mem -C. The reads are
// grouped by their true family (the read names), and each family goes the
// way duplicate marking takes it: the mate projection, the overlap
// consensus where a pair's mates disagree on an indel, then the pair
// consensus. Judged against the molecule: the base error by family size,
// one record per family of overlapping mates and two otherwise, and the
// planted deletion spelled by the merged records of families whose mates
// disagreed on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/dedup/UmiContext.h"
#include "algo/umi/ConsensusStat.h"
#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiOverlapConsensus.h"
#include "algo/umi/UmiPairProjection.h"
#include "algo/umi/UmiRecordFinish.h"
#include "driver_test_util.h"
#include "readdata/BamHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "readdata/samhandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "support/built_once.h"
#include "support/test_util.h"

using drivertest::runDriver;
using testutil::run;
using testutil::run_output;

namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A simulated set (shared with the other consensus tests through its key)
// with the first pass's fitted models.
struct FittedSet {
  std::string dir;
  std::string ref;                 // contig c1
  std::set<int64_t> masked;        // positions near planted tracts
  std::map<int, std::pair<int64_t, int>> deletion;  // family -> planted deletion (overlap sets)
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::map<int, std::vector<std::pair<Read*, Read*>>> families;
  std::unique_ptr<UmiContext> models;
};

bool loadSet(FittedSet& s, const std::string& name, const std::string& args, const std::string& depth,
             const testutil::TempDir& work) {
  const std::string script = std::string(PELMORIX_SOURCE_DIR) + "/tests/algo/umi/umi_family_sim.py";
  const std::string shared =
      testutil::built_once(name, testutil::files_key({script}) + " " + args + " rg1", [&](const std::string& d) {
        return run(std::string(testutil::test_python()) + " " + quote(script) + " " + quote(d) + " " + args) == 0 &&
               run("cd " + quote(d) +
                   " && samtools addreplacerg -r 'ID:rg1\\tSM:s1\\tLB:lib1\\tPL:ILLUMINA' -o in.bam sim.bam"
                   " && samtools index in.bam") == 0;
      });
  if (shared.empty()) return false;
  s.dir = work.path();
  for (const char* f : {"ref.fa", "ref.fa.fai", "in.bam", "in.bam.bai", "truth.tsv", "tracts.tsv"})
    if (run("ln -s " + quote(shared + "/" + f) + " " + quote(work.file(f))) != 0) return false;
  auto first = runDriver(s.dir,
                         "-t 4 -r ref.fa -i in.bam --algo LocusCollector --consensus --umi_tag XR "
                         "--umi_err_model_mode 3 fit.txt.gz",
                         "model_locus_min_depth=" + depth);
  if (first.status != 0) {
    ADD_FAILURE() << first.err;
    return false;
  }
  VCFHeader header;
  VCFCache(work.file("fit.txt.gz").c_str(), GenomeIndex::Param{}).readHeader(header);
  s.models = std::make_unique<UmiContext>(nullptr);
  s.models->tempDir = s.dir;
  s.models->loadModelsFromHeader(header);
  if (!s.models->caller || !s.models->indelModel) return false;

  std::istringstream fa(run_output("grep -v '>' " + quote(work.file("ref.fa")) + " | tr -d '\\n'"));
  fa >> s.ref;
  std::istringstream tracts(testutil::read_file(work.file("tracts.tsv")));
  int64_t start = 0;
  std::string unit;
  int copies = 0;
  while (tracts >> start >> unit >> copies)
    for (int64_t p = start - 3; p < start + static_cast<int64_t>(unit.size()) * (copies + 2) + 3; ++p)
      s.masked.insert(p);
  std::istringstream truth(testutil::read_file(work.file("truth.tsv")));
  for (std::string line; std::getline(truth, line);) {
    std::vector<std::string> col;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, '\t');) col.push_back(c);
    if (col.size() > 8 && col[8] != ".") {
      const size_t colon = col[8].find(':');
      s.deletion[std::stoi(col[0])] = {std::stoll(col[8].substr(0, colon)), std::stoi(col[8].substr(colon + 1))};
    }
  }

  std::unique_ptr<BAMHandle> h(openReadFile(work.file("in.bam").c_str(), nullptr, false));
  if (!h || h->readHeader() != 0) return false;
  bam1_t* b = nullptr;
  std::map<std::string, std::pair<Read*, Read*>> mates;
  while (h->bam_read1(b) > 0) {
    if (b->core.flag & (BAM_FUNMAP | BAM_FMUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) continue;
    s.reads.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
    Read* r = s.reads.back().get();
    auto& m = mates[r->name];
    ((r->flag & BAM_FREAD1) ? m.first : m.second) = r;
  }
  bam1_free(b);
  h->close();
  for (const auto& [n, m] : mates) {
    if (!m.first || !m.second) continue;
    s.families[std::stoi(n.substr(1, n.find('_') - 1))].push_back(m);
  }
  return !s.families.empty();
}

// The unclipped span of a family's reads.
void spanOf(const std::vector<std::pair<Read*, Read*>>& pairs, int64_t& lo, int64_t& hi) {
  lo = INT64_MAX;
  hi = INT64_MIN;
  for (const auto& [a, b] : pairs)
    for (const Read* r : {a, b}) {
      int lead = 0, trail = 0;
      const bam_cigar_t* c = r->cigar;
      if (r->ncigar > 0 && bam_cigar_op(c[0]) == BAM_CSOFT_CLIP) lead = static_cast<int>(bam_cigar_oplen(c[0]));
      if (r->ncigar > 1 && bam_cigar_op(c[r->ncigar - 1]) == BAM_CSOFT_CLIP)
        trail = static_cast<int>(bam_cigar_oplen(c[r->ncigar - 1]));
      lo = std::min<int64_t>(lo, static_cast<int64_t>(r->pos) - lead);
      hi = std::max<int64_t>(hi, static_cast<int64_t>(r->end) + trail);
    }
}

// Aligned bases and mismatches against the reference, tracts and 'N' left
// out.
void countErrors(const FittedSet& s, const bam1_t* b, int64_t& bases, int64_t& errors) {
  std::string seq(static_cast<size_t>(b->core.l_qseq), 'N');
  bam1_decode_seq(b->core.l_qseq, bam1_seq(b), seq.data(), false);
  int64_t r = b->core.pos;
  int q = 0;
  for (uint32_t i = 0; i < b->core.n_cigar; ++i) {
    const uint32_t c = bam1_cigar_get(b, static_cast<int>(i));
    const int len = static_cast<int>(bam_cigar_oplen(c));
    const uint32_t op = bam_cigar_op(c);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF)
      for (int k = 0; k < len; ++k) {
        if (seq[static_cast<size_t>(q + k)] == 'N' || s.masked.count(r + k) || r + k >= static_cast<int64_t>(s.ref.size()))
          continue;
        ++bases;
        errors += seq[static_cast<size_t>(q + k)] != s.ref[static_cast<size_t>(r + k)];
      }
    if (bam_cigar_type(op) & 1) q += len;
    if (bam_cigar_type(op) & 2) r += len;
  }
}

struct Tally {
  int64_t raw[2][2] = {};   // [size 2, size >= 3][bases, errors]
  int64_t cons[2][2] = {};
  int64_t wrongCount = 0, families = 0;
  int64_t disagreeing = 0, merged = 0, spelled = 0;
  int64_t badLengths = 0;
  std::vector<bam1_t*> records;  // every consensus record, owned
  ~Tally() {
    for (bam1_t* b : records) bam1_free(b);
  }
};

// Every family of the set through the steps of duplicate marking.
void callFamilies(FittedSet& s, bool overlapping, Tally& t) {
  const UmiContext& uc = *s.models;
  for (auto& [fam, pairs] : s.families) {
    const size_t n = pairs.size();
    std::vector<UMI_MODEL::ReadPair> rp;
    for (const auto& [a, b] : pairs) rp.push_back({a, b});
    int64_t lo = 0, hi = 0;
    spanOf(pairs, lo, hi);
    std::vector<Read*> made;
    UMI_MODEL::project_pair_softclips(uc.param, lo, hi, rp, made);
    bool disagree = false;
    for (const auto& p : rp)
      if (!uc.matesIndelsAgree(p.first, p.second)) disagree = true;
    if (disagree) UMI_MODEL::consensus_read_pair_overlap(uc.param, lo, hi, rp, made);
    UMIConsensusCaller::ReadPairs call;
    for (const auto& p : rp) call.emplace_back(p.first, p.second);
    std::deque<bam1_t*> out;
    ConsensusStat stat;
    uc.caller->callPairConsensus("UMI-" + std::to_string(fam), {lo, hi}, call, -1, out, stat, nullptr);
    ++t.families;
    if (out.size() != (overlapping ? 1u : 2u)) ++t.wrongCount;
    const auto planted = s.deletion.find(fam);
    if (planted != s.deletion.end()) {
      // Families whose mates disagreed on the deletion: the merged record
      // spells the molecule across it.
      bool split = false;
      for (const auto& [a, b] : pairs) {
        auto has = [&](const Read* r) {
          int64_t p = r->pos;
          for (int i = 0; i < r->ncigar; ++i) {
            const uint32_t op = bam_cigar_op(r->cigar[i]), len = bam_cigar_oplen(r->cigar[i]);
            if (op == BAM_CDEL && p == planted->second.first && static_cast<int>(len) == planted->second.second)
              return true;
            if (bam_cigar_type(op) & 2) p += len;
          }
          return false;
        };
        if (has(a) != has(b)) split = true;
      }
      if (split) {
        ++t.disagreeing;
        if (out.size() == 1) {
          ++t.merged;
          const int64_t d = planted->second.first;
          const std::string across =
              s.ref.substr(static_cast<size_t>(d - 12), 12) + s.ref.substr(static_cast<size_t>(d + planted->second.second), 12);
          std::string seq(static_cast<size_t>(out[0]->core.l_qseq), 'N');
          bam1_decode_seq(out[0]->core.l_qseq, bam1_seq(out[0]), seq.data(), false);
          if (seq.find(across) != std::string::npos) ++t.spelled;
        }
      }
    } else if (n >= 2) {
      const int cls = n >= 3 ? 1 : 0;
      for (const auto& [a, b] : pairs)
        for (const Read* r : {a, b}) countErrors(s, &dynamic_cast<const BAMRead*>(r)->bam, t.raw[cls][0], t.raw[cls][1]);
      for (const bam1_t* b : out) countErrors(s, b, t.cons[cls][0], t.cons[cls][1]);
    }
    // Records as written: CIGAR, bases and BI/BD of one length.
    if (out.size() == 2) fixmate_consensus_pair(&out[0], 2);
    for (bam1_t* b : out) {
      const uint8_t* bi = bam1_aux_find(b, "BI");
      const uint8_t* bd = bam1_aux_find(b, "BD");
      if (bam1_query_length(b, bam1_cigar(b)) != b->core.l_qseq || !bi || !bd ||
          static_cast<int>(strlen(bam1_aux_string(bi))) != b->core.l_qseq ||
          static_cast<int>(strlen(bam1_aux_string(bd))) != b->core.l_qseq)
        ++t.badLengths;
      t.records.push_back(b);
    }
    for (Read* r : made) delete r;
  }
}

double rate(const int64_t* v) { return v[0] ? static_cast<double>(v[1]) / static_cast<double>(v[0]) : 0; }

TEST(UmiFittedCaller, FamiliesApartAndOverlapping) {
  struct Case {
    const char* name;
    const char* args;
    const char* depth;
    bool overlapping;
  };
  // The sets of the consensus-pass tests (same keys, made once).
  const Case cases[] = {
      {"umi_consensus_set", "11 12000 4000", "500", false},
      {"umi_overlap_set", "13 6000 4000 overlap", "300", true},
  };
  for (const Case& c : cases) {
    testutil::TempDir work;
    FittedSet s;
    ASSERT_TRUE(loadSet(s, c.name, c.args, c.depth, work)) << c.name << ": needs bwa, samtools and python3-pysam";
    Tally t;
    callFamilies(s, c.overlapping, t);
    ASSERT_GT(t.families, 1000) << c.name;
    // One record per family of overlapping mates, two otherwise.
    EXPECT_LE(t.wrongCount, t.families / 200) << c.name << ": " << t.wrongCount << " of " << t.families;
    ASSERT_GT(t.raw[1][1], 100) << c.name;
    fprintf(stderr, "%s: size >= 3 raw %.3g consensus %.3g (1/%.1f); size 2 raw %.3g consensus %.3g (1/%.1f)\n",
            c.name, rate(t.raw[1]), rate(t.cons[1]), rate(t.raw[1]) / rate(t.cons[1]), rate(t.raw[0]),
            rate(t.cons[0]), rate(t.raw[0]) / rate(t.cons[0]));
    EXPECT_LE(rate(t.cons[1]), rate(t.raw[1]) / 10) << c.name;
    // Two reads that disagree leave no more than the quality to choose by
    // (UmiCallerTools.FamiliesOfTwoReachTheLimitOfTheirData computes that
    // limit): families of 2 at least a third below the raw error.
    EXPECT_LE(rate(t.cons[0]), rate(t.raw[0]) / 1.5) << c.name;
    EXPECT_EQ(t.badLengths, 0) << c.name;
    // Written through the BAM writer, sorted: samtools and Picard accept
    // them (a merged record keeps its template's mate fields, whose mate is
    // not in this file).
    std::stable_sort(t.records.begin(), t.records.end(),
                     [](const bam1_t* a, const bam1_t* b) { return a->core.pos < b->core.pos; });
    SamHeaderInfo info("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(s.ref.size()) +
                       "\n@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n");
    const std::string bam = work.file("fitted.bam");
    {
      BamWriter w(bam, {});
      w.open(nullptr, info.header, 1, 0);
      for (bam1_t* b : t.records) ASSERT_EQ(w.write(b), 0);
      ASSERT_EQ(w.done(), 0);
    }
    EXPECT_EQ(run("samtools quickcheck " + quote(bam)), 0) << c.name;
    const std::string report = run_output("cd " + quote(work.path()) +
                                          " && picard-tools ValidateSamFile I=fitted.bam MODE=SUMMARY "
                                          "IGNORE=MATE_NOT_FOUND 2>&1");
    EXPECT_NE(report.find("No errors found"), std::string::npos) << c.name << "\n" << report;
    if (c.overlapping) {
      fprintf(stderr, "%s: %ld families with mates split on the deletion, %ld merged, %ld spell it\n", c.name,
              static_cast<long>(t.disagreeing), static_cast<long>(t.merged), static_cast<long>(t.spelled));
      ASSERT_GT(t.disagreeing, 20);
      EXPECT_GE(t.merged, t.disagreeing * 9 / 10);
      EXPECT_GE(static_cast<double>(t.spelled), 0.95 * static_cast<double>(t.merged))
          << t.spelled << " of " << t.merged << " merged records spell the molecule across the deletion";
    }
  }
}

}  // namespace
