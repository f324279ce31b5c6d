// braxil lift: the stage that moves the records of each read name from the
// haplotype walks of a pangenome graph onto the target reference, and the
// subcommand around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "driver/GFAGraph/GFAGraph.h"
#include "driver/braxil/pipeline.h"

namespace braxil {

// MurmurHash64A of len bytes.
uint64_t murmur_hash64a(const void* key, size_t len, uint64_t seed);

class Lifter : public PipeStage {
 public:
  struct AlignInfo : GFA::PartialAlign {
    int32_t nm = 0;
    int32_t score = 0;
  };

  Lifter(thread_coop& pool, size_t block_size, size_t num_blocks, size_t num_pipes, BlockStage* next,
         GFA::ReadLiftByGraph* graph, const Header& out_header, const Header& in_header, int debug);
  ~Lifter() override;
  int finish() override;
  void operator()(Block* b, size_t pipe) override;

  // Gathers, lifts and chooses for the records of one read name (bodies).
  // primary[m]: mate m's primary record or null; chosen[m].tid -1 when
  // nothing was chosen for it. False when the group must be skipped (two
  // primaries of one mate).
  bool lift(const std::vector<const char*>& group, const char* primary[2], AlignInfo chosen[2], int& qual);
  void choose(std::span<const AlignInfo> a0, std::span<const AlignInfo> a1, AlignInfo chosen[2],
              int& qual) const;
  static void mergeOverlaps(std::vector<AlignInfo>& list);
  // The same on list[0, n) in place; returns the number kept, which are
  // then list[0, kept). The others stay behind them (for reuse).
  static size_t mergeOverlaps(AlignInfo* list, size_t n);
  // The primary record (body) with the chosen alignment, as length word and
  // body, into buf.
  void rewriteRecord(const char* body, const AlignInfo& a, std::vector<char>& buf) const;
  // "<alignment text>,nm,score" over the target contigs.
  std::string text(const AlignInfo& a) const;

  // What became of the records read: written lifted, written unmapped
  // (mapped primary records that could not be lifted), and not written
  // (secondary or supplementary records, records unmapped in the input,
  // the records of skipped groups).
  struct Counts {
    uint64_t records = 0, lifted = 0, unlifted = 0, not_primary = 0, unmapped_input = 0, skipped = 0;
  };
  Counts counts_total() const { return counts.get(); }
  uint64_t outside_count() const { return outside.load(); }
  uint64_t double_primary_count() const { return double_primary.load(); }

  BlockStage* next;
  int debug;
  int max_nm = 10000;
  int max_score = 300000;
  const std::vector<Contig>& hap_contigs;
  std::vector<Contig> target_contigs;
  std::map<std::string, int> target_index;
  std::vector<Block*> out_blocks;
  GFA::ReadLiftByGraph* graph;

 private:
  // Scratch of one pipe.
  struct Work {
    std::vector<const char*> group;
    std::vector<char> rec[2];
    AlignInfo chosen[2];
    // The alignment an unliftable record is written with (unmapped).
    AlignInfo unmapped;
    // Paired groups of the block that lack a mate (first record of each).
    std::vector<const char*> loose;
  };
  struct AtomicCounts {
    std::atomic<uint64_t> v[6] = {};
    void add(const Counts& c) {
      const uint64_t x[6] = {c.records, c.lifted, c.unlifted, c.not_primary, c.unmapped_input, c.skipped};
      for (int i = 0; i < 6; ++i) v[i].fetch_add(x[i]);
    }
    Counts get() const { return {v[0].load(), v[1].load(), v[2].load(), v[3].load(), v[4].load(), v[5].load()}; }
  } counts;
  // Throws when a name of loose (records) appears twice; clears it.
  static void check_grouped(std::vector<const char*>& loose);
  std::vector<Work> work;
  std::atomic<uint64_t> outside{0};
  std::atomic<uint64_t> double_primary{0};
  ResourceProfiler::Counter* lift_counter;
};

// The output header text of lift: the input's lines with the target @SQ
// lines in place of the first input @SQ line.
std::string lift_header_text(const std::string& input_text, const std::vector<Contig>& targets);

// The subcommand.
int lift_main(int argc, char** argv);

}  // namespace braxil
