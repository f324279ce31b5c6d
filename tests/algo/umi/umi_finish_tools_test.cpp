// Consensus record finishing judged by real tools: mate fields and mate
// tags against Picard's FixMateInformation, polished records through
// Picard's ValidateSamFile and samtools.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/umi/UmiRecordFinish.h"
#include "algo/umi/UmiUtil.h"
#include "readdata/BamWriter.h"
#include "readdata/samhandle.h"
#include "support/test_read.h"
#include "support/test_util.h"
#include "tests/algo/umi/umi_records.h"

using umitest::Record;
using umitest::samLine;
using umitest::textTag;

namespace {

// Both tools are checked even when the first is absent, so one run reports everything that must be
// installed. ADD_FAILURE does not stop the test: the caller has to return on false, and the test
// then counts as failed, not skipped.
bool haveTools() {
  bool ok = true;
  for (const char* tool : {"picard-tools", "samtools"})
    if (!testutil::have_tool(tool)) {
      ADD_FAILURE() << tool << " is missing (Debian packages picard-tools, samtools)";
      ok = false;
    }
  return ok;
}

// Indexed by tid, so the order must match the @SQ lines of kHeader: tid 1 is c2 in both.
const std::vector<std::string> kContigs = {"c1", "c2"};
const char* kHeader = "@HD\tVN:1.6\tSO:queryname\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:100000\n@RG\tID:g\tSM:s\n";

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, '\t')) out.push_back(f);
  return out;
}

std::string tagOf(const std::vector<std::string>& fields, const std::string& tag) {
  for (size_t i = 11; i < fields.size(); ++i)
    if (fields[i].compare(0, 3, tag + ":") == 0) return fields[i].substr(5);
  return "<none>";
}

TEST(UmiFinishTools, MateInformationAgreesWithPicard) {
  if (!haveTools()) return;
  testutil::TempDir dir;
  std::mt19937 rng(120);
  const std::vector<std::string> cigars = {"100M", "5S95M", "90M10S", "3S40M2I55M", "50M4D50M", "20M1D70M10S"};
  std::vector<std::unique_ptr<Record>> ours;
  std::string input = kHeader;
  int sameStart = 0;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    snprintf(name, sizeof name, "pair%05d", i);
    // Multiples of 15 end in 0 or 5, so a coinciding pair never has an unmapped mate. Of the 300
    // pairs, 30 have one and 20 are built to coincide.
    const bool unmapped2 = i % 10 == 9;
    // Now and then both 5' ends coincide (two forward reads at one place).
    const bool coincide = i % 15 == 0;
    const int tid1 = 0, tid2 = !coincide && rng() % 8 == 0 ? 1 : 0;
    const int pos1 = 1000 + static_cast<int>(rng() % 5000);
    // Other mates start from 100 bases before to 499 after the first read, so template lengths of
    // both signs occur.
    const int pos2 = coincide ? pos1 : pos1 + static_cast<int>(rng() % 600) - 100;
    const int f1 = BAM_FPAIRED | BAM_FREAD1 | (!coincide && rng() % 2 ? BAM_FREVERSE : 0);
    // The mate-reverse bit is set here whatever the first read's strand, so a fixer that leaves
    // old flags alone would be caught.
    const int f2 = BAM_FPAIRED | BAM_FREAD2 |
                   (unmapped2 ? BAM_FUNMAP : (!coincide && rng() % 2 ? BAM_FREVERSE : 0)) | BAM_FMREVERSE;
    // Each CIGAR in the list consumes 100 read bases, the length of seq.
    const std::string c1 = cigars[rng() % cigars.size()], c2 = cigars[rng() % cigars.size()];
    const std::string seq(100, "ACGT"[i % 4]);
    auto r1 = std::make_unique<Record>(name, f1, tid1, pos1, c1, seq, 30,
                                       std::vector<umitest::Aux>{textTag("RG", "g"), textTag("MC", "7M"),
                                                                 {"MQ", 'i', std::string("\0\0\0\0", 4)}},
                                       static_cast<int>(rng() % 61));
    // An unmapped mate starts on c2 at 77, away from its partner on c1, so agreement with Picard's
    // placement requires it to be moved.
    auto r2 = std::make_unique<Record>(name, f2, unmapped2 ? 1 : tid2, unmapped2 ? 77 : pos2, unmapped2 ? "" : c2,
                                       seq, 30,
                                       std::vector<umitest::Aux>{textTag("RG", "g"), textTag("MC", "7M"),
                                                                 {"MQ", 'i', std::string("\0\0\0\0", 4)}},
                                       unmapped2 ? 0 : static_cast<int>(rng() % 61));
    if (unmapped2) {
      // An unmapped record carries no mate-cigar or mate-quality tag.
      bam1_aux_remove(r2->b, bam1_aux_find(r2->b, "MC"));
      bam1_aux_remove(r2->b, bam1_aux_find(r2->b, "MQ"));
    }
    // The text is taken before the pair is fixed in place, so Picard gets the same stale fields
    // and tags. Zero-padded names keep the lines in the queryname order the header declares.
    input += samLine(r1->b, kContigs) + "\n" + samLine(r2->b, kContigs) + "\n";
    bam1_t* recs[] = {r1->b, r2->b};
    fixmate_consensus_pair(recs, 2);
    if (!unmapped2 && tid1 == tid2) {
      // bam1_end is exclusive, so a reverse read's 5' end is one less: 100M at 1000 gives 1099.
      // Soft clips do not count here. Chance coincidences are found too, which is why this is
      // computed and not taken from coincide.
      const int64_t e1 = (f1 & BAM_FREVERSE) ? bam1_end(r1->b) - 1 : pos1;
      const int64_t e2 = (f2 & BAM_FREVERSE) ? bam1_end(r2->b) - 1 : pos2;
      sameStart += e1 == e2;
    }
    ours.push_back(std::move(r1));
    ours.push_back(std::move(r2));
  }
  testutil::write_file(dir.file("in.sam"), input);
  ASSERT_EQ(testutil::run("cd '" + dir.path() +
                          "' && picard-tools FixMateInformation I=in.sam O=out.sam ADD_MATE_CIGAR=true "
                          "VALIDATION_STRINGENCY=SILENT >picard.log 2>&1"),
            0)
      << testutil::read_file(dir.file("picard.log"));
  std::map<std::string, std::vector<std::string>> picard;
  std::stringstream out(testutil::read_file(dir.file("out.sam")));
  std::string line;
  while (std::getline(out, line)) {
    if (line.empty() || line[0] == '@') continue;
    std::vector<std::string> f = splitTabs(line);
    // Mates share a name, so the key carries the read number. A repeated key would overwrite its
    // predecessor, which the size check below would reveal.
    picard[f[0] + ((std::stoi(f[1]) & BAM_FREAD1) ? "/1" : "/2")] = f;
  }
  ASSERT_EQ(picard.size(), ours.size());
  int compared = 0, coinciding = 0;
  for (const auto& r : ours) {
    const bam1_t* b = r->b;
    const std::string key = std::string(bam1_qname(b)) + ((b->core.flag & BAM_FREAD1) ? "/1" : "/2");
    const std::vector<std::string> mine = splitTabs(samLine(b, kContigs));
    const std::vector<std::string>& theirs = picard.at(key);
    const int myFlag = std::stoi(mine[1]), theirFlag = std::stoi(theirs[1]);
    EXPECT_EQ(myFlag & (BAM_FMUNMAP | BAM_FMREVERSE), theirFlag & (BAM_FMUNMAP | BAM_FMREVERSE)) << key;
    EXPECT_EQ(mine[2], theirs[2]) << key;  // an unmapped mate is placed like Picard places it
    EXPECT_EQ(mine[3], theirs[3]) << key;
    EXPECT_EQ(mine[6], theirs[6]) << key;
    EXPECT_EQ(mine[7], theirs[7]) << key;
    const bool bothMapped = !(myFlag & BAM_FUNMAP) && !(myFlag & BAM_FMUNMAP);
    if (!bothMapped) continue;
    // "7M" is not among the CIGARs used, so a mate-cigar tag that was never refreshed cannot pass
    // for a correct one.
    EXPECT_EQ(tagOf(mine, "MC"), tagOf(theirs, "MC")) << key;
    EXPECT_EQ(tagOf(mine, "MQ"), tagOf(theirs, "MQ")) << key;
    // Picard counts coinciding 5' ends as 1 and -1; here they give 0.
    const int myLen = std::stoi(mine[8]), theirLen = std::stoi(theirs[8]);
    // The "=" test limits the exception to mates on one contig. Pairs across contigs go on to the
    // plain comparison.
    if (myLen == 0 && mine[6] == "=" && (theirLen == 1 || theirLen == -1)) {
      ++coinciding;
      continue;
    }
    EXPECT_EQ(myLen, theirLen) << key;
    ++compared;
  }
  // The 270 fully mapped pairs give 540 records; without the 40 from the built coincidences, at
  // most 500 are compared.
  EXPECT_GT(compared, 400);
  EXPECT_GT(sameStart, 10);
  // Both records of a coinciding pair take the exception, so this equality proves that no other
  // pair used it.
  EXPECT_EQ(coinciding, 2 * sameStart);
}

// Read offsets of the aligned bases and their reference positions.
std::map<int, int64_t> alignedBases(const bam1_t* b) {
  std::map<int, int64_t> out;
  int64_t ref = b->core.pos;
  int q = 0;
  for (uint32_t i = 0; i < b->core.n_cigar; ++i) {
    const uint32_t c = bam1_cigar_get(b, static_cast<int>(i)), op = bam_cigar_op(c), len = bam_cigar_oplen(c);
    // Type bit 1 consumes the read and bit 2 the reference. For 2S3M1D2M at 100, offsets 2 to 4
    // map to 100 to 102, the deletion skips 103, and offsets 5 and 6 map to 104 and 105.
    for (uint32_t k = 0; k < len; ++k) {
      if (op == BAM_CMATCH) out[q] = ref;
      if (bam_cigar_type(op) & 1) ++q;
      if (bam_cigar_type(op) & 2) ++ref;
    }
  }
  return out;
}

TEST(UmiFinishTools, PolishedRecordsStayValid) {
  if (!haveTools()) return;
  testutil::TempDir dir;
  const std::string ref = testutil::repeatFreeBases(20000, 121);
  std::mt19937 rng(1201);
  const char* acgt = "ACGT";
  // Adds 1 to 3 to the base's index modulo 4, so the result always differs: C (1) plus 3 wraps to
  // A (0).
  auto flip = [&](char c) { return acgt[(strchr(acgt, c) - acgt + 1 + rng() % 3) % 4]; };
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:20000\n@RG\tID:g\tSM:s\tPL:ILLUMINA\n";
  for (int minClip : {1, 4}) {
    SamHeaderInfo info(header);
    std::vector<std::unique_ptr<Record>> recs;
    int changed = 0, joined = 0, clipped = 0;
    for (int i = 0; i < 400; ++i) {
      // The highest start is 19099 and a read with its window reaches less than 200 bases further,
      // so all reference indexes stay inside the 20000 bases.
      const int pos = 100 + static_cast<int>(rng() % 19000);
      const int m1 = 20 + static_cast<int>(rng() % 60), m2 = 20 + static_cast<int>(rng() % 40);
      const int indel = static_cast<int>(rng() % 3);  // none, insertion, deletion
      const int L = rng() % 3 ? static_cast<int>(rng() % 9) : 0, R = rng() % 3 ? static_cast<int>(rng() % 9) : 0;
      std::string bases, cigar;
      // Clipped bases from the reference beside the alignment, some changed.
      for (int k = L; k > 0; --k) bases += rng() % 4 ? ref[pos - k] : flip(ref[pos - k]);
      int p = pos;
      for (int k = 0; k < m1; ++k, ++p) bases += rng() % 15 ? ref[p] : flip(ref[p]);
      if (indel == 1) bases += "TT";
      // p is a reference position: a deletion advances it and an insertion does not. After both
      // match loops it is the exclusive alignment end, which the right clip and the window rely
      // on.
      if (indel == 2) p += 3;
      for (int k = 0; k < m2; ++k, ++p) bases += rng() % 15 ? ref[p] : flip(ref[p]);
      for (int k = 0; k < R; ++k) bases += rng() % 4 ? ref[p + k] : flip(ref[p + k]);
      cigar = (L ? std::to_string(L) + "S" : "") + std::to_string(m1) + "M" +
              (indel == 1 ? "2I" : indel == 2 ? "3D" : "") + std::to_string(m2) + "M" +
              (R ? std::to_string(R) + "S" : "");
      char name[16];
      snprintf(name, sizeof name, "r%04d", i);
      auto r = std::make_unique<Record>(name, rng() % 2 ? BAM_FREVERSE : 0, 0, pos, cigar, bases, 30,
                                        std::vector<umitest::Aux>{textTag("RG", "g")});
      r->b->cached_end = bam1_end(r->b);
      // Taken before polishing, which rewrites the record in place.
      const std::map<int, int64_t> before = alignedBases(r->b);
      // Windows sometimes end right at the alignment.
      const int ws = rng() % 4 ? std::max(0, pos - 50) : pos, we = rng() % 4 ? p + 50 : p;
      // The pointer must address the base at ws, because the function receives the window's text
      // together with its start and exclusive end.
      if (polish_softclips(r->b, ref.c_str() + ws, ws, we, minClip)) ++changed;
      const std::map<int, int64_t> after = alignedBases(r->b);
      std::string seq(bases.size(), 'N');
      bam1_decode_seq(static_cast<int>(bases.size()), bam1_seq(r->b), seq.data(), false);
      ASSERT_EQ(seq, bases);
      // With a minimum of 4, a clip that stays short is aligned again even if its bases mismatch,
      // so these per-base rules hold only for 1.
      if (minClip == 1) {
        for (const auto& [q, at] : after)
          if (!before.count(q)) {
            ++joined;
            EXPECT_EQ(bases[q], ref[at]) << name << " " << cigar << " -> " << bam_cigar_string(r->b);
            EXPECT_TRUE(at >= ws && at < we) << name;
          }
        // A base that left the alignment must mismatch at its old position: if 3S20M becomes
        // 4S19M, offset 3 was a mismatch.
        for (const auto& [q, at] : before)
          if (!after.count(q)) {
            ++clipped;
            EXPECT_NE(bases[q], ref[at]) << name << " " << cigar << " -> " << bam_cigar_string(r->b);
          }
      }
      recs.push_back(std::move(r));
    }
    // Sorting has to follow polishing, since a left clip that joins moves the position: 5S20M at
    // 1050 becomes 25M at 1045. The header promises coordinate order.
    std::sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) {
      return a->b->core.pos < b->b->core.pos;
    });
    const std::string bam = dir.file("polished" + std::to_string(minClip) + ".bam");
    {
      BamWriter w(bam, {});
      w.open(nullptr, info.header, 1, 0);
      for (auto& r : recs) ASSERT_EQ(w.write(r->b), 0);
      ASSERT_EQ(w.done(), 0);
    }
    std::string fasta = ">c1\n" + ref + "\n";
    testutil::write_file(dir.file("ref.fa"), fasta);
    int status = 0;
    const std::string report = testutil::run_output(
        "cd '" + dir.path() + "' && picard-tools ValidateSamFile I=" + bam +
            " R=ref.fa MODE=VERBOSE IGNORE_WARNINGS=true 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.find("ERROR"), std::string::npos) << report;
    const std::string count = testutil::run_output("samtools view -c '" + bam + "' 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count, "400\n");
    // These minimums keep the test from passing on records that polishing hardly touched.
    EXPECT_GT(changed, 200) << minClip;
    if (minClip == 1) {
      EXPECT_GT(joined, 100);
      EXPECT_GT(clipped, 20);
    }
  }
}

}  // namespace
