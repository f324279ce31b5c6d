// The UMI consensus of simulated read-pair families judged against the
// true molecule, by samtools and Picard after the BAM writer, and for the
// same bytes from 8 threads as from one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiModel.h"
#include "algo/umi/UmiOverlapConsensus.h"
#include "algo/umi/UmiPairProjection.h"
#include "algo/umi/UmiRecordFinish.h"
#include "readdata/BamHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/samhandle.h"
#include "support/test_util.h"
#include "tests/algo/umi/umi_family.h"

using namespace UMI_MODEL;
using umitest::Family;

namespace {

struct PairFamily {
  Family f;
  UMIConsensusCaller::ReadPairs pairs;
  int size = 0;
  bool overlapping = false;
};

// Families of 1 to 8 pairs of 2 x 100 bases, half with overlapping ends
// (fragments of 150) and half without (fragments of 260); reads carry
// amplification and sequencing errors by quality and rare indels.
std::vector<std::unique_ptr<PairFamily>> simulate(umitest::FamilySimulator& sim, int count) {
  std::vector<std::unique_ptr<PairFamily>> out;
  std::mt19937 rng(11);
  for (int k = 0; k < count; ++k) {
    auto fam = std::make_unique<PairFamily>();
    fam->size = 1 + static_cast<int>(rng() % 8);
    fam->overlapping = k % 2 == 0;
    const int frag = fam->overlapping ? 150 : 260;
    const int pos = 200 + static_cast<int>(rng() % (sim.ref.size() - 600));
    for (int i = 0; i < fam->size; ++i) {
      const std::string name = "f" + std::to_string(k) + "_" + std::to_string(i);
      sim.read(fam->f, name, 99, pos, 100, 2e-3, 3e-4, 0.2);
      sim.read(fam->f, name, 147, pos + frag - 100, 100, 2e-3, 3e-4, 0.2);
    }
    for (size_t i = 0; i + 1 < fam->f.reads.size(); i += 2) {
      Read* a = fam->f.reads[i];
      Read* b = fam->f.reads[i + 1];
      // Mate fields as an aligner writes them.
      a->mtid = b->mtid = 0;
      a->mpos = b->pos;
      b->mpos = a->pos;
      fam->pairs.push_back({a, b});
    }
    out.push_back(std::move(fam));
  }
  return out;
}

// Mismatches and compared bases of aligned bases against the reference.
void countErrors(const bam1_t* b, const std::string& ref, int64_t& errors, int64_t& bases) {
  std::string seq(static_cast<size_t>(b->core.l_qseq), 'N');
  bam1_decode_seq(b->core.l_qseq, bam1_seq(b), seq.data(), false);
  int64_t r = b->core.pos;
  int q = 0;
  for (uint32_t i = 0; i < b->core.n_cigar; ++i) {
    const uint32_t c = bam1_cigar_get(b, static_cast<int>(i));
    const int len = static_cast<int>(bam_cigar_oplen(c));
    const uint32_t op = bam_cigar_op(c);
    if (op == BAM_CMATCH) {
      for (int k = 0; k < len; ++k) {
        if (seq[static_cast<size_t>(q + k)] == 'N') continue;
        ++bases;
        errors += seq[static_cast<size_t>(q + k)] != ref[static_cast<size_t>(r + k)];
      }
    }
    if (bam_cigar_type(op) & 1) q += len;
    if (bam_cigar_type(op) & 2) r += len;
  }
}

std::string bytesOf(const std::deque<bam1_t*>& recs) {
  std::string s;
  for (const bam1_t* b : recs) {
    s.append(reinterpret_cast<const char*>(&b->core), sizeof b->core);
    s.append(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->data_len));
  }
  return s;
}

struct Models {
  UMIParam p;
  UMIIndelErrorModel indel;
  Models() : indel((p.init(), p.model)) {
    const double ip[4] = {1e-4, 0.25, 1e-4, 0.25};
    indel.setFixedModel(ip, 4);
  }
};

TEST(UmiCallerTools, SimulatedFamiliesAccuracyValidityAndThreads) {
  for (const char* tool : {"samtools", "picard-tools"})
    ASSERT_TRUE(testutil::have_tool(tool)) << tool << " is missing (Debian packages samtools, picard-tools)";
  umitest::FamilySimulator sim(83, 60000);
  auto fams = simulate(sim, 160);
  Models m;
  UMIConsensusCaller caller(m.p, nullptr, &m.indel);

  // One thread.
  std::vector<std::deque<bam1_t*>> one(fams.size());
  ConsensusStat stat;
  int64_t rawErr[3] = {0, 0, 0}, rawBases[3] = {0, 0, 0}, conErr[3] = {0, 0, 0}, conBases[3] = {0, 0, 0};
  for (size_t k = 0; k < fams.size(); ++k) {
    PairFamily& fam = *fams[k];
    std::vector<ConsensusTraining> tr;
    const int made = caller.callPairConsensus("UMI-" + std::to_string(k), {INT64_MIN, INT64_MAX}, fam.pairs, -1,
                                              one[k], stat, &tr);
    // One record for overlapping mates, two otherwise; one training record
    // per record: 4 base likelihoods and one indel block per column.
    ASSERT_EQ(made, fam.overlapping ? 1 : 2) << k;
    ASSERT_EQ(tr.size(), one[k].size());
    for (size_t i = 0; i < tr.size(); ++i) {
      const size_t L = static_cast<size_t>(one[k][i]->core.l_qseq);
      EXPECT_EQ(tr[i].base.size(), 4 * L) << k;
      EXPECT_EQ(tr[i].indel.size(), 22 * L) << k;
    }
    const int cls = fam.size >= 3 ? 2 : fam.size - 1;
    for (const Read* r : fam.f.reads) {
      const auto* br = dynamic_cast<const BAMRead*>(r);
      countErrors(&br->bam, sim.ref, rawErr[cls], rawBases[cls]);
    }
    for (const bam1_t* b : one[k]) {
      countErrors(b, sim.ref, conErr[cls], conBases[cls]);
      EXPECT_EQ(bam1_query_length(b, bam1_cigar(b)), b->core.l_qseq) << k;
      const uint8_t* bi = bam1_aux_find(b, "BI");
      const uint8_t* bd = bam1_aux_find(b, "BD");
      ASSERT_TRUE(bi && bd) << k;
      EXPECT_EQ(static_cast<int>(strlen(bam1_aux_string(bi))), b->core.l_qseq);
      EXPECT_EQ(static_cast<int>(strlen(bam1_aux_string(bd))), b->core.l_qseq);
    }
    if (one[k].size() == 2) fixmate_consensus_pair(&one[k][0], 2);
  }
  auto rate = [](int64_t e, int64_t n) { return n ? static_cast<double>(e) / static_cast<double>(n) : 0.0; };
  ASSERT_GT(rawErr[2], 100);
  EXPECT_LE(rate(conErr[2], conBases[2]), rate(rawErr[2], rawBases[2]) / 10)
      << conErr[2] << "/" << conBases[2] << " vs " << rawErr[2] << "/" << rawBases[2];
  // Two reads that disagree leave the built-in model no way to choose:
  // families of 2 only halve the error.
  EXPECT_LE(rate(conErr[1], conBases[1]), rate(rawErr[1], rawBases[1]) / 1.5)
      << conErr[1] << "/" << conBases[1] << " vs " << rawErr[1] << "/" << rawBases[1];
  EXPECT_GT(stat.nobs, 0);
  EXPECT_GT(stat.nsub, 0);

  // Eight threads over the families in shuffled order give the same bytes.
  std::vector<size_t> order(fams.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::vector<std::deque<bam1_t*>> many(fams.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  std::vector<ConsensusStat> stats(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (size_t i; (i = next.fetch_add(1)) < order.size();) {
        const size_t k = order[i];
        caller.callPairConsensus("UMI-" + std::to_string(k), {INT64_MIN, INT64_MAX}, fams[k]->pairs, -1, many[k],
                                 stats[static_cast<size_t>(t)], nullptr);
        if (many[k].size() == 2) fixmate_consensus_pair(&many[k][0], 2);
      }
    });
  for (auto& th : threads) th.join();
  ConsensusStat sum;
  for (const auto& s : stats) sum.add(s);
  EXPECT_EQ(sum.nobs, stat.nobs);
  EXPECT_EQ(sum.nsub, stat.nsub);
  for (size_t k = 0; k < fams.size(); ++k) EXPECT_EQ(bytesOf(many[k]), bytesOf(one[k])) << k;

  // Written through the BAM writer, sorted: samtools and Picard accept it.
  testutil::TempDir dir;
  std::vector<bam1_t*> all;
  for (auto& d : one) all.insert(all.end(), d.begin(), d.end());
  std::stable_sort(all.begin(), all.end(), [](const bam1_t* a, const bam1_t* b) { return a->core.pos < b->core.pos; });
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(sim.ref.size()) +
                             "\n@RG\tID:g\tSM:s\tPL:ILLUMINA\n";
  SamHeaderInfo info(header);
  const std::string bam = dir.file("umi.bam");
  {
    BamWriter w(bam, {});
    w.open(nullptr, info.header, 1, 0);
    for (bam1_t* b : all) ASSERT_EQ(w.write(b), 0);
    ASSERT_EQ(w.done(), 0);
  }
  EXPECT_EQ(testutil::run("samtools quickcheck '" + bam + "'"), 0);
  int status = 0;
  // A merged pair's record keeps its template's mate fields until duplicate
  // marking finishes it: its mate is not in this file.
  const std::string report = testutil::run_output("cd '" + dir.path() + "' && picard-tools ValidateSamFile I=" + bam +
                                                      " MODE=SUMMARY IGNORE=MATE_NOT_FOUND 2>/dev/null",
                                                  &status);
  EXPECT_EQ(report.find("ERROR"), std::string::npos) << report;
  for (auto& d : one)
    for (bam1_t* b : d) bam1_free(b);
  for (auto& d : many)
    for (bam1_t* b : d) bam1_free(b);
}

// Families of 2 pairs (mates apart: every locus seen by two reads) show the
// limit the data sets: where the two reads disagree the consensus can only
// side with the higher quality. A sequencing error (probability 10^(-q/10)
// at quality q) usually has the lower quality, so the consensus repeats it
// with probability P = P(q_wrong > q_right) + P(q_wrong = q_right) / 2; an
// error made before sequencing (an amplification error in one of the two
// copies) is unrelated to the quality and repeated half the time. The
// consensus error rate is then 2 (s / 2 + e P) against a raw s + e: with
// amplification errors (s) as frequent as sequencing errors (e) the ratio is
// near 2/3, and 1/3 is out of reach of any rule that calls a base there.
TEST(UmiCallerTools, FamiliesOfTwoReachTheLimitOfTheirData) {
  // The analytic limit for qualities uniform on 20..40.
  double e = 0, P = 0;
  for (int qw = 20; qw <= 40; ++qw) {
    const double pw = std::pow(10.0, -qw / 10.0);
    e += pw / 21;
    double zr = 0, below = 0, tie = 0;
    for (int qr = 20; qr <= 40; ++qr) {
      const double pr = 1 - std::pow(10.0, -qr / 10.0);
      zr += pr;
      below += qr < qw ? pr : 0;
      tie += qr == qw ? pr : 0;
    }
    P += pw * (below + tie / 2) / zr;
  }
  double zw = 0;
  for (int q = 20; q <= 40; ++q) zw += std::pow(10.0, -q / 10.0);
  P /= zw;
  Models m;
  UMIConsensusCaller caller(m.p, nullptr, &m.indel);
  for (const double s : {0.0, 2e-3}) {
    umitest::FamilySimulator sim(29, 60000);
    int64_t rawErr = 0, rawBases = 0, conErr = 0, conBases = 0;
    ConsensusStat stat;
    for (int k = 0; k < 1500; ++k) {
      Family f;
      const int pos = 200 + static_cast<int>(sim.rng() % (sim.ref.size() - 600));
      UMIConsensusCaller::ReadPairs pairs;
      for (int i = 0; i < 2; ++i) {
        const std::string name = "f" + std::to_string(k) + "_" + std::to_string(i);
        sim.read(f, name, 99, pos, 100, s, 0, 0.2);
        sim.read(f, name, 147, pos + 160, 100, s, 0, 0.2);
      }
      for (size_t i = 0; i < f.reads.size(); i += 2) {
        f.reads[i]->mtid = f.reads[i + 1]->mtid = 0;
        f.reads[i]->mpos = f.reads[i + 1]->pos;
        f.reads[i + 1]->mpos = f.reads[i]->pos;
        pairs.push_back({f.reads[i], f.reads[i + 1]});
      }
      std::deque<bam1_t*> out;
      ASSERT_EQ(caller.callPairConsensus("UMI", {INT64_MIN, INT64_MAX}, pairs, -1, out, stat, nullptr), 2);
      for (const Read* r : f.reads) countErrors(&dynamic_cast<const BAMRead*>(r)->bam, sim.ref, rawErr, rawBases);
      for (bam1_t* b : out) {
        countErrors(b, sim.ref, conErr, conBases);
        bam1_free(b);
      }
    }
    const double raw = static_cast<double>(rawErr) / static_cast<double>(rawBases);
    const double con = static_cast<double>(conErr) / static_cast<double>(conBases);
    const double want = 2 * (s / 2 + e * P) / (s + e);
    ASSERT_GT(rawErr, 1000);
    EXPECT_NEAR(con / raw, want, 0.15 * want) << "s " << s << ": " << conErr << "/" << conBases << " vs " << rawErr
                                              << "/" << rawBases << ", limit " << want << " (e " << e << ", P " << P
                                              << ")";
    if (s > 0) { EXPECT_GT(con / raw, 1.0 / 3); }
    RecordProperty(s > 0 ? "ratio_with_amplification_errors" : "ratio_sequencing_errors_only",
                   std::to_string(con / raw));
  }
}

// Whether two mates show the same insertions and deletions inside their
// overlap.
bool matesAgree(const Read& a, const Read& b) {
  ReadEventMap ea, eb;
  build_read_event_map(a, ea);
  build_read_event_map(b, eb);
  const uint32_t lo = std::max(a.pos, b.pos), hi = std::min(a.end, b.end);
  auto inside = [&](const ReadEventMap& m, const ReadEventMap& other) {
    for (const auto& [at, e] : m) {
      if (e.type == BAM_CSOFT_CLIP || at < lo || at >= hi) continue;
      auto it = other.find(at);
      if (it == other.end() || it->second.type != e.type || it->second.length != e.length) return false;
    }
    return true;
  };
  return inside(ea, eb) && inside(eb, ea);
}

TEST(UmiCallerTools, MatesDisagreeingOnADeletionGiveTheMolecule) {
  // Fragments of 150 with a 3-base deletion at molecule position 60: the
  // first mates (100 bases) show it, the second mates (from molecule 50)
  // soft-clip their first 10 bases across it, or align them as mismatches.
  umitest::FamilySimulator sim(84, 40000);
  std::mt19937 rng(3);
  UMIParam p;
  p.init();
  UMIConsensusCaller caller(p, nullptr, nullptr);
  int merged = 0, spelled = 0, realigned = 0;
  std::vector<std::unique_ptr<Family>> families;
  std::vector<std::string> bytes(60);
  std::vector<int64_t> spans(60);
  for (int k = 0; k < 60; ++k) {
    const int pos = 500 + k * 600;
    const std::string mol = sim.ref.substr(static_cast<size_t>(pos), 60) + sim.ref.substr(static_cast<size_t>(pos + 63), 90);
    families.push_back(std::make_unique<Family>());
    Family& f = *families.back();
    const int size = 2 + static_cast<int>(rng() % 4);
    std::vector<ReadPair> pairs;
    for (int i = 0; i < size; ++i) {
      const std::string name = "d" + std::to_string(k) + "_" + std::to_string(i);
      std::string a = mol.substr(0, 100), b = mol.substr(50);
      std::vector<uint8_t> qa(100), qb(100);
      for (int j = 0; j < 100; ++j) {
        qa[j] = static_cast<uint8_t>(25 + rng() % 16);
        qb[j] = static_cast<uint8_t>(25 + rng() % 16);
        if (rng() % 200 == 0) a[j] = a[j] == 'A' ? 'C' : 'A';
        if (rng() % 200 == 0) b[j] = b[j] == 'A' ? 'C' : 'A';
      }
      f.add(name, 99, pos, "60M3D40M", a, qa);
      if (i % 2 == 0)
        f.add(name, 147, pos + 53, "100M", b, qb);  // the first 10 bases as mismatches
      else
        f.add(name, 147, pos + 63, "10S90M", b, qb);
      pairs.push_back({f.reads[f.reads.size() - 2], f.reads.back()});
    }
    // As duplicate marking does: the projection, then the overlap consensus
    // when mates still disagree, then the pair consensus. Every other
    // family skips the projection, so the overlap consensus has to settle
    // it.
    std::vector<Read*> made;
    int64_t lo = pos, hi = pos + 153;
    if (k % 2 == 0) project_pair_softclips(p, lo, hi, pairs, made);
    bool disagree = false;
    for (const ReadPair& pr : pairs) disagree |= !matesAgree(*pr.first, *pr.second);
    if (disagree) {
      ++realigned;
      EXPECT_GT(consensus_read_pair_overlap(p, lo, hi, pairs, made), 0) << k;
    }
    UMIConsensusCaller::ReadPairs rp;
    for (const ReadPair& pr : pairs) rp.emplace_back(pr.first, pr.second);
    std::deque<bam1_t*> out;
    ConsensusStat stat;
    const int n = caller.callPairConsensus("UMI-" + std::to_string(k), {lo, hi}, rp, -1, out, stat, nullptr);
    EXPECT_EQ(n, 1) << k;
    bytes[static_cast<size_t>(k)] = bytesOf(out);
    spans[static_cast<size_t>(k)] = pos;
    if (n == 1) {
      ++merged;
      std::string seq(static_cast<size_t>(out[0]->core.l_qseq), 'N');
      bam1_decode_seq(out[0]->core.l_qseq, bam1_seq(out[0]), seq.data(), false);
      // The overlap of the molecule (50 to 100), deletion side included.
      if (seq.find(mol.substr(45, 60)) != std::string::npos) ++spelled;
      else
        ADD_FAILURE() << k << " " << bam_cigar_string(out[0]) << " " << seq;
    }
    for (bam1_t* b : out) bam1_free(b);
    for (Read* r : made) delete r;
  }
  EXPECT_EQ(merged, 60);
  EXPECT_GE(spelled * 100, merged * 95);
  EXPECT_EQ(realigned, 30);
  // The whole road from 8 threads, families in shuffled order: the same
  // bytes.
  std::vector<size_t> order(families.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(9));
  std::vector<std::string> again(families.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < order.size();) {
        const size_t k = order[i];
        const Family& f = *families[k];
        std::vector<ReadPair> pairs;
        for (size_t j = 0; j + 1 < f.reads.size(); j += 2) pairs.push_back({f.reads[j], f.reads[j + 1]});
        std::vector<Read*> made;
        int64_t lo = spans[k], hi = spans[k] + 153;
        if (k % 2 == 0) project_pair_softclips(p, lo, hi, pairs, made);
        bool disagree = false;
        for (const ReadPair& pr : pairs) disagree |= !matesAgree(*pr.first, *pr.second);
        if (disagree) consensus_read_pair_overlap(p, lo, hi, pairs, made);
        UMIConsensusCaller::ReadPairs rp;
        for (const ReadPair& pr : pairs) rp.emplace_back(pr.first, pr.second);
        std::deque<bam1_t*> out;
        ConsensusStat stat;
        caller.callPairConsensus("UMI-" + std::to_string(k), {lo, hi}, rp, -1, out, stat, nullptr);
        again[k] = bytesOf(out);
        for (bam1_t* b : out) bam1_free(b);
        for (Read* r : made) delete r;
      }
    });
  for (auto& th : threads) th.join();
  for (size_t k = 0; k < families.size(); ++k) EXPECT_EQ(again[k], bytes[k]) << k;
}

TEST(UmiCallerTools, HandMadeSamFixtureThroughProjectionAndConsensus) {
  ASSERT_TRUE(testutil::have_tool("samtools")) << "samtools is missing (Debian package samtools)";
  const std::string ref = "ACGTTGCAAGGCTTACCGATGCATGCCATTGACGTAGGCTAACGTTCAGGATCCATGCAAGT";
  const std::string mol = ref.substr(0, 10) + "TT" + ref.substr(10, 30);
  const std::string first = ref.substr(7, 3) + "TT" + ref.substr(10, 15);  // its leading clip hides TT
  const std::string second = mol.substr(0, 32);
  const std::string q20(20, 'I'), q32(32, '5');
  // Two pairs of one UMI group; pair b lists its reverse mate first.
  const std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" + std::to_string(ref.size()) +
                          "\n"
                          "a\t99\tc1\t11\t60\t5S15M\t=\t1\t0\t" + first + "\t" + q20 + "\tRX:Z:ACGT\n"
                          "a\t147\tc1\t1\t60\t10M2I20M\t=\t11\t0\t" + second + "\t" + q32 + "\tRX:Z:ACGT\n"
                          "b\t147\tc1\t1\t60\t10M2I20M\t=\t11\t0\t" + second + "\t" + q32 + "\tRX:Z:ACGT\n"
                          "b\t99\tc1\t11\t60\t5S15M\t=\t1\t0\t" + first + "\t" + q20 + "\tRX:Z:ACGT\n";
  testutil::TempDir dir;
  testutil::write_file(dir.file("g.sam"), sam);
  ASSERT_EQ(testutil::run("samtools view -b -o " + dir.file("g.bam") + " " + dir.file("g.sam") + " 2>/dev/null"), 0);
  BAMHandle* h = openReadFile(dir.file("g.bam").c_str(), nullptr, false);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->readHeader(), 0);
  std::vector<std::unique_ptr<BAMRead>> reads;
  bam1_t* b = nullptr;
  while (h->bam_read1(b) > 0) reads.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
  bam1_free(b);
  h->close();
  delete h;
  ASSERT_EQ(reads.size(), 4u);
  std::vector<ReadPair> pairs = {{reads[0].get(), reads[1].get()}, {reads[2].get(), reads[3].get()}};
  UMIParam p;
  p.init();
  std::vector<Read*> made;
  int64_t lo = 0, hi = 40;
  ASSERT_TRUE(project_pair_softclips(p, lo, hi, pairs, made));
  for (const ReadPair& pr : pairs) {
    EXPECT_EQ(pr.first->flag, 99);  // forward mate first
    EXPECT_EQ(pr.first->getCigarString(), "3M2I15M");
    EXPECT_EQ(pr.first->pos, 7u);
    EXPECT_EQ(pr.first->end, 25u);
    EXPECT_EQ(pr.second->getCigarString(), "10M2I20M");
  }
  EXPECT_EQ(lo, 7);
  EXPECT_EQ(hi, 30);
  UMIConsensusCaller caller(p, nullptr, nullptr);
  UMIConsensusCaller::ReadPairs rp;
  for (const ReadPair& pr : pairs) rp.emplace_back(pr.first, pr.second);
  std::deque<bam1_t*> out;
  ConsensusStat stat;
  ASSERT_EQ(caller.callPairConsensus("UMI-a", {INT64_MIN, INT64_MAX}, rp, -1, out, stat, nullptr), 1);
  std::string seq(static_cast<size_t>(out[0]->core.l_qseq), 'N');
  bam1_decode_seq(out[0]->core.l_qseq, bam1_seq(out[0]), seq.data(), false);
  EXPECT_EQ(std::string(bam1_qname(out[0])), "UMI-a");
  EXPECT_EQ(out[0]->core.flag, 99);
  EXPECT_EQ(out[0]->core.pos, 0);
  EXPECT_EQ(bam_cigar_string(out[0]), "10M2I20M");
  EXPECT_EQ(seq, second);
  EXPECT_STREQ(bam1_aux_string(bam1_aux_find(out[0], "RX")), "ACGT");
  for (bam1_t* x : out) bam1_free(x);
  for (Read* r : made) delete r;
}

}  // namespace
