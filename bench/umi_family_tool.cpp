// Throughput of the read-family consensus layout and of consensus record
// finishing on simulated families, beside a plain alignment walk over the
// same reads (one pass over their events, the floor of the layout).
//
//   umi_family_tool FAMILIES READS_PER_FAMILY READ_LENGTH [SEED]
//
// A pool of distinct families (at most 20000) is simulated once and cycled
// through until FAMILIES families were processed. Prints families/s of the
// walk and of the layout, their ratio, and records/s of the finishing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiFamilyLayout.h"
#include "algo/umi/UmiRecordFinish.h"
#include "readdata/bam.h"
#include "readdata/read.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Entry i of clips holds the left and right soft-clip lengths of reads[i], so both lists must grow
// together. The pointers in reads belong to owned.
struct Family {
  std::vector<std::unique_ptr<BAMRead>> owned;
  ReadArray reads;
  ClipList clips;
  int64_t wstart, wend;
};

// Builds a mapped record with quality 30 throughout; the caller must free it. The record's own
// start is also stored as its mate position, so a pair built here does not yet describe its mates
// correctly.
bam1_t* makeRecord(const std::string& name, int flag, int pos, const std::vector<uint32_t>& cigar,
                   const std::string& bases) {
  bam1_t* b = bam1_init();
  std::vector<uint8_t> q(bases.size(), 30);
  int64_t ref = 0;
  for (uint32_t w : cigar)
    if (bam_cigar_type(bam_cigar_op(w)) & 2) ref += bam_cigar_oplen(w);
  bam1_setup(b, name.c_str(), static_cast<int>(name.size()), static_cast<uint16_t>(flag), 0, pos,
             static_cast<int32_t>(pos + ref), 60, static_cast<int>(cigar.size()), cigar.data(), 0, pos, 0,
             static_cast<int32_t>(bases.size()), bases.c_str(), q.data(), 0, nullptr);
  b->cached_end = static_cast<int32_t>(pos + ref);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s FAMILIES READS_PER_FAMILY READ_LENGTH [SEED]\n", argv[0]);
    return 2;
  }
  const long families = strtol(argv[1], nullptr, 10);
  const int perFamily = static_cast<int>(strtol(argv[2], nullptr, 10));
  const int readLen = static_cast<int>(strtol(argv[3], nullptr, 10));
  std::mt19937 rng(argc > 4 ? static_cast<unsigned>(strtoul(argv[4], nullptr, 10)) : 79u);
  const char* acgt = "ACGT";
  std::string ref(1 << 20, 'A');
  for (char& c : ref) c = acgt[rng() % 4];
  const int windowPad = 10;

  // The pool: each family's reads share one start; a third of the families
  // carry an insertion, a third a deletion; reads have 1% substitutions and
  // some soft-clipped ends.
  const long poolSize = std::min<long>(families, 20000);
  std::vector<Family> pool(static_cast<size_t>(poolSize));
  std::vector<std::pair<bam1_t*, bam1_t*>> pristine;
  for (long f = 0; f < poolSize; ++f) {
    Family& fam = pool[static_cast<size_t>(f)];
    // Starts keep 1000 bases free before them and about 3000 after them, room for the clipped
    // bases, the deletion and the second consensus record 200 bases further on. Much longer reads
    // would need a wider margin.
    const int pos = 1000 + static_cast<int>(rng() % static_cast<unsigned>(ref.size() - 4000));
    const int kind = static_cast<int>(f % 3), at = readLen / 2;
    for (int j = 0; j < perFamily; ++j) {
      std::vector<uint32_t> cigar;
      std::string bases;
      const int clip = rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 5) : 0;
      if (clip) cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(clip), BAM_CSOFT_CLIP));
      // Clipped bases are the reference bases just before pos, so the aligned part of every read
      // still starts at pos.
      bases = ref.substr(static_cast<size_t>(pos - clip), static_cast<size_t>(clip));
      if (kind == 0) {
        cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(readLen - clip), BAM_CMATCH));
        bases += ref.substr(static_cast<size_t>(pos), static_cast<size_t>(readLen - clip));
      } else if (kind == 1) {
        // With readLen 100 and clip 3 this gives 3S47M2I48M, again 100 read bases. The insertion
        // follows at - clip aligned bases, so this read has it 3 bases further left than an
        // unclipped one.
        cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(at - clip), BAM_CMATCH));
        cigar.push_back(bam_cigar_gen(2, BAM_CINS));
        cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(readLen - at - 2), BAM_CMATCH));
        bases += ref.substr(static_cast<size_t>(pos), static_cast<size_t>(at - clip)) + "TT" +
                 ref.substr(static_cast<size_t>(pos + at - clip), static_cast<size_t>(readLen - at - 2));
      } else {
        cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(at - clip), BAM_CMATCH));
        cigar.push_back(bam_cigar_gen(3, BAM_CDEL));
        cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(readLen - at), BAM_CMATCH));
        // The extra 3 skips the deleted bases: readLen 100 and clip 3 give 3S47M3D50M, and the
        // second stretch starts at pos + 50.
        bases += ref.substr(static_cast<size_t>(pos), static_cast<size_t>(at - clip)) +
                 ref.substr(static_cast<size_t>(pos + at - clip + 3), static_cast<size_t>(readLen - at));
      }
      // The redraw can return the base already there, so about 0.75% of the bases really change.
      // Clipped and inserted bases take part too.
      for (char& c : bases)
        if (rng() % 100 == 0) c = acgt[rng() % 4];
      const std::string name = "f" + std::to_string(f) + "r" + std::to_string(j);
      bam1_t* b = makeRecord(name, 0, pos, cigar, bases);
      fam.owned.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
      bam1_free(b);
      fam.reads.push_back(fam.owned.back().get());
      int l, r;
      fam.reads.back()->getSoftClipLengths(l, r);
      fam.clips.emplace_back(l, r);
    }
    fam.wstart = pos - windowPad;
    // The padding also has to cover the deletion: an unclipped read of 100 bases then ends at pos
    // + 103, inside the window end of pos + 110.
    fam.wend = pos + readLen + windowPad;
    // A consensus pair for the finishing: R1 with a clip to polish, R2
    // reverse, both carrying MC and MQ.
    std::vector<uint32_t> c1{bam_cigar_gen(5, BAM_CSOFT_CLIP), bam_cigar_gen(static_cast<uint32_t>(readLen - 5), 0)};
    std::vector<uint32_t> c2{bam_cigar_gen(static_cast<uint32_t>(readLen - 4), 0), bam_cigar_gen(4, BAM_CSOFT_CLIP)};
    // The sequence starts 5 bases before pos, so the clipped bases equal the reference under them.
    // The same holds for the 4 clipped bases at the end of the second record.
    bam1_t* r1 = makeRecord("c" + std::to_string(f), BAM_FPAIRED | BAM_FREAD1, pos,
                            c1, ref.substr(static_cast<size_t>(pos - 5), static_cast<size_t>(readLen)));
    bam1_t* r2 = makeRecord("c" + std::to_string(f), BAM_FPAIRED | BAM_FREAD2 | BAM_FREVERSE, pos + 200, c2,
                            ref.substr(static_cast<size_t>(pos + 200), static_cast<size_t>(readLen)));
    const uint8_t mq = 0;
    for (bam1_t* b : {r1, r2}) {
      bam1_aux_append(b, "MC", 'Z', 4, reinterpret_cast<const uint8_t*>("9M"));
      bam1_aux_append(b, "MQ", 'C', 1, &mq);
    }
    pristine.emplace_back(r1, r2);
  }

  // Plain walk: every read's events once.
  auto t0 = Clock::now();
  // Collects a value from each timed part and is printed at the end, so the compiler cannot drop
  // the work as unused.
  uint64_t sink = 0;
  for (long i = 0; i < families; ++i) {
    const Family& fam = pool[static_cast<size_t>(i % poolSize)];
    for (const Read* r : fam.reads) {
      Read::Alignment a;
      // Starts at the read's own position and asks for substitutions, insertions and deletions up
      // to the window end. The length of each event on reference and read goes into the sum.
      r->beginAlignment(a, r->pos, static_cast<Locus>(fam.wend), Read::SNP | Read::INS | Read::DEL);
      while (r->nextAlignment(a)) sink += a.eloc - a.sloc + static_cast<uint32_t>(a.eoff - a.soff);
    }
  }
  const double walk = since(t0);

  // The layout.
  std::vector<EventCounts> counts;
  std::vector<uint8_t> raw, mask;
  std::vector<uint32_t> cigar;
  t0 = Clock::now();
  for (long i = 0; i < families; ++i) {
    const Family& fam = pool[static_cast<size_t>(i % poolSize)];
    InsertionTable ins;
    ChosenInsertions chosen;
    // Working copies, because the same family is visited again once families exceeds the pool
    // size.
    int64_t ws = fam.wstart, we = fam.wend;
    // The order of the calls is fixed: the event counts and insertions feed the raw cigar, the raw
    // cigar and chosen insertions feed the packed one, and its length in read bases is needed for
    // the marking.
    count_read_events(fam.reads, fam.clips, ws, we, counts, ins);
    make_raw_cigar(fam.reads, counts, ins, ws, we, raw, chosen, 1);
    cigar.clear();
    raw_cigar_to_cigar(raw, chosen, ws, we, cigar);
    const int consLen = cigar_query_length(reinterpret_cast<const bam_cigar_t*>(cigar.data()),
                                           static_cast<int>(cigar.size()));
    sink += static_cast<uint64_t>(
        mark_reads_common_repeating(fam.reads, fam.clips, ws, we, consLen, raw, cigar, mask, 10, 2));
    sink += cigar.size();
  }
  const double layout = since(t0);

  // Record finishing: each pair restored from its pristine copy, then
  // fixmate and polishing of both records.
  bam1_t* work1 = bam1_init();
  bam1_t* work2 = bam1_init();
  const long pairs = families;
  // Times the copies alone, with the same records in the same order as the loop after it, to be
  // subtracted from that loop's time.
  t0 = Clock::now();
  for (long i = 0; i < pairs; ++i) {
    const auto& p = pristine[static_cast<size_t>(i % poolSize)];
    bam1_copy(work1, p.first);
    bam1_copy(work2, p.second);
  }
  const double restore = since(t0);
  t0 = Clock::now();
  for (long i = 0; i < pairs; ++i) {
    const auto& p = pristine[static_cast<size_t>(i % poolSize)];
    // Finishing edits the records in place, so each round must start from fresh copies; otherwise
    // later passes over the pool would work on finished records.
    bam1_copy(work1, p.first);
    bam1_copy(work2, p.second);
    bam1_t* recs[] = {work1, work2};
    fixmate_consensus_pair(recs, 2);
    sink += polish_softclips(work1, ref.c_str(), 0, static_cast<int>(ref.size()), 1);
    sink += polish_softclips(work2, ref.c_str(), 0, static_cast<int>(ref.size()), 1);
  }
  // If the full loop takes 1.5 s and the copies took 0.6 s, finishing counts as 0.9 s. With few
  // families the difference drowns in timer noise, so the count should be large.
  const double finish = since(t0) - restore;
  bam1_free(work1);
  bam1_free(work2);
  // The pristine records are plain pointers with no other owner, unlike the pool's reads, which
  // are released with their families.
  for (auto& p : pristine) {
    bam1_free(p.first);
    bam1_free(p.second);
  }

  printf("families %ld x %d reads of %d bases (pool %ld)\n", families, perFamily, readLen, poolSize);
  printf("walk     %8.3f s  %12.0f families/s\n", walk, families / walk);
  printf("layout   %8.3f s  %12.0f families/s  ratio layout/walk %.2f (target <= 2)\n", layout, families / layout,
         layout / walk);
  printf("finish   %8.3f s  %12.0f records/s (target >= 2000000; record copies excluded)\n", finish,
         2.0 * pairs / finish);
  // Goes to stderr so that stdout holds only the timings. Equal arguments and seed should give an
  // equal value, which shows whether a change altered results.
  fprintf(stderr, "checksum %llu\n", static_cast<unsigned long long>(sink));
  return 0;
}
