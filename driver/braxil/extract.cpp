/*
 * Reads alignments once and splits them: all records go on to a BAM, a FASTA or nowhere, while
 * reads whose primary records all overlap the model's regions are sorted by name and written as
 * FASTQ. FastqTee does the split, block by block, between the reader and the stages behind it.
 * run_extract builds these stages, connects them to the tee, runs the read phase and then merges
 * the sorters into their writers. The tee is made first with null targets, which must be set
 * before reading starts.
 */
#include "base/jsonparse.h"
#include "driver/braxil/extract.h"

#include <getopt.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/modeldata.h"
#include "base/strutil.h"
#include "driver/braxil/bamreader.h"
#include "driver/braxil/bamwriter.h"
#include "driver/braxil/braxil.h"
#include "driver/braxil/fastqwriter.h"
#include "driver/braxil/sorter.h"
#include "readdata/filehandle.h"
#include "readdata/interval.h"

namespace braxil {

namespace {

const OptionSet::Entry kExtractOptions[] = {
    kInputRow,
    {"model", 1, 'm', "Extraction model file (required)"},
    kPartsRow,
    kFastqOutputRow,
    {"output_fasta", 1, 'a', "Generate FASTA output"},
    {"output_bam", 1, 'b', "Generate sorted BAM output"},
    kThreadsRow,
    kOutputOptionRow,
    kQnameSuffixRow,
    kCopyTagRow,
    {nullptr, 0, 0, nullptr},
};

constexpr size_t kBlockSize2M = 2097152;
constexpr size_t kBlockSize8M = 8388608;

// Besides secondary and supplementary records, the mask also rules out those marked as duplicates
// or as failing quality checks.
bool is_primary(uint16_t flag) { return (flag & 0xF00) == 0; }

}  // namespace

// Builds one boundary list per contig in header order, so that a record's reference id is the
// index of its list. Throws when the model cannot be read or has no region on the input's contigs.
FastqTee::FastqTee(const std::string& model_path, const Header& header, BlockStage* all, BlockStage* selected,
                   BlockStage* primaries)
    : all_records(all), selected_reads(selected), primary_copies(primaries) {
  const char* path = model_path.c_str();
  IntervalList list;
  std::string head, body, text;
  bool opened;
  // A model is either a JSON object whose "Region" string holds the interval text, or, when this
  // returns false, an interval file opened directly.
  if (load_model_data(path, head, body)) {
    nlohmann::json j = parseJsonBounded(body, model_path, false);
    if (j.is_discarded() || !j.is_object()) throw RuntimeError(err_msg("Invalid model file %s\n", path));
    auto it = j.find("Region");
    if (it == j.end() || !it->is_string()) throw RuntimeError(err_msg("Invalid model file %s\n", path));
    text = it->get<std::string>();
    opened = list.open(path, new MemoryIOHandle(text.data(), text.size()));
  } else {
    opened = list.open(path);
  }
  if (!opened) throw RuntimeError(err_msg("Failed to load from file %s\n", path));
  list.normalize();
  IntervalMap byname;
  list.getIntervals(byname);
  // A model whose regions miss every contig of the input would select
  // nothing: most likely no model at all (or one for another reference).
  bool any = false;
  for (const Contig& c : header.contigs) {
    auto it = byname.find(c.name);
    if (it != byname.end() && !it->second.empty()) any = true;
  }
  if (!any && byname.empty()) throw RuntimeError(err_msg("Model file %s holds no regions\n", path));
  if (!any) throw RuntimeError(err_msg("Model file %s: none of its regions lies on a contig of the input\n", path));
  for (const Contig& c : header.contigs) {
    std::vector<int32_t> b;
    auto it = byname.find(c.name);
    if (it != byname.end()) {
      std::vector<Interval> v = it->second;
      // The joining below looks at the last boundary alone, which works only with intervals in
      // order of start.
      std::sort(v.begin(), v.end(),
                [](const Interval& x, const Interval& y) { return x.start != y.start ? x.start < y.start : x.end < y.end; });
      for (const Interval& iv : v) {
        // Boundaries are 32-bit, so a larger end is cut to INT32_MAX; an interval left empty is
        // dropped.
        int64_t s = iv.start, e = std::min<int64_t>(iv.end, INT32_MAX);
        if (e <= s) continue;
        // Keep the list strictly increasing: overlapping or touching
        // intervals join.
        if (!b.empty() && s <= b.back()) {
          // 100-200 and 150-300 become {100, 300}; a later 400-500 makes it {100, 300, 400, 500}.
          // Even places thus hold starts and odd places ends, as inside() expects.
          b.back() = std::max<int32_t>(b.back(), static_cast<int32_t>(e));
          continue;
        }
        b.push_back(static_cast<int32_t>(s));
        b.push_back(static_cast<int32_t>(e));
      }
    }
    // Pushed even when empty, to keep the lists in step with the reference ids.
    region_boundaries.push_back(std::move(b));
  }
  // One extra empty list for records without a valid reference id; inside() returns false for it.
  region_boundaries.emplace_back();
}

bool FastqTee::inside(const char* body) const {
  Core c = load_core(body);
  size_t n_ref = region_boundaries.size() - 1;
  const std::vector<int32_t>& b =
      c.refID >= 0 && static_cast<size_t>(c.refID) < n_ref ? region_boundaries[c.refID] : region_boundaries.back();
  if (b.empty()) return false;
  int64_t end = c.pos;
  const char* cigar = body + 32 + c.l_read_name;
  for (uint16_t i = 0; i < c.n_cigar_op; ++i) {
    uint32_t op = rd_u32(cigar + 4 * i);
    switch (op & 0xF) {
      // The CIGAR operations that use up reference: M, D, N, = and X. Insertions and clips leave
      // the end where it is.
      case 0: case 2: case 3: case 7: case 8: end += op >> 4; break;
      default: break;
    }
  }
  auto ub = std::upper_bound(b.begin(), b.end(), c.pos);
  if (ub == b.end()) return false;
  size_t k = static_cast<size_t>(ub - b.begin());
  // k counts the boundaries at or before the position. With {100, 300}, position 150 gives k = 1,
  // odd, so it lies within a region. Position 50 gives k = 0 and overlaps only if the record ends
  // beyond 100. Position 300 has already returned false above.
  return (k & 1) != 0 || *ub < end;
}

void FastqTee::submit(Block* blk) {
  BlockPacker selected(*selected_reads);
  BlockPacker* copies = nullptr;
  // A packer needs a target even when no copies are wanted; in that case it stays empty and is not
  // flushed.
  BlockPacker copy_packer(primary_copies ? *primary_copies : *selected_reads);
  if (primary_copies) copies = &copy_packer;
  const char* p = blk->data();
  const char* stop = p + blk->used;
  std::vector<std::pair<const char*, size_t>> group;
  while (p < stop) {
    // One read-name group: the run of records named as its first.
    const char* first = p + 4;
    group.clear();
    size_t primaries = 0, in = 0;
    while (p < stop) {
      size_t rem = static_cast<size_t>(stop - p);
      assert(rem >= 4 && "k <= rem");
      size_t k = size_t(rd_u32(p)) + 4;
      assert(k <= rem && "k <= rem");
      (void)rem;
      const char* body = p + 4;
      // p is not moved, so this record opens the next group. The end of the block ends a group as
      // well, so records of one name are judged together only within a block.
      if (body != first && strcmp(rec_name(body), rec_name(first)) != 0) break;
      if (is_primary(rec_flag(body))) {
        ++primaries;
        if (copies) copies->put(p, k);
        if (inside(body)) ++in;
        group.emplace_back(p, k);
      }
      p += k;
    }
    // One primary record outside is enough to drop the read: a pair with a single mate inside has
    // primaries 2 and in 1. A group without primaries gives nothing.
    if (primaries > 0 && in == primaries)
      for (const auto& [rec, k] : group) selected.put(rec, k);
  }
  // Hands the block on, so it comes after the last use of group, whose pointers lead into that
  // block.
  all_records->submit(blk);
  // The packers live for one call, so their partly filled blocks must go out now.
  selected.flush();
  if (copies) copies->flush();
}

int FastqTee::finish() {
  all_records->finish();
  selected_reads->finish();
  if (primary_copies) primary_copies->finish();
  return 0;
}

// The inherited output is the FASTQ file. The flags record whether -a and -b were given, whatever
// their text.
struct ExtractSettings : FastqStageSettings {
  std::string model;
  std::string fasta, bam;
  bool have_fasta = false, have_bam = false;
};

namespace {

int run_extract(const ExtractSettings& s) {
  WorkerPool workers(s.threads);
  thread_coop& pool = workers.pool();
  const size_t T = static_cast<size_t>(s.threads);
  const size_t P = static_cast<size_t>(s.parts);
  auto* reader = new AutoReader(s.input, P);
  const Header header = reader->header();
  // The model first: one that cannot be read ends the run before any
  // output is started (standard output included).
  auto* tee = new FastqTee(s.model, header, nullptr, nullptr, nullptr);

  // Stages that are not built stay null, so the deletes further down need no test.
  NullWriter* null_writer = nullptr;
  FastaWriter* fasta = nullptr;
  BamWriter* stdout_bam = nullptr;
  CoordIndexer* coord_indexer = nullptr;
  Sorter* coord_sorter = nullptr;
  BlockStage* first = nullptr;
  BlockStage* third = nullptr;
  if (!s.have_bam) {
    if (s.have_fasta) {
      fasta = new FastaWriter(s.fasta, s.output_options, header, pool, kBlockSize16M, T);
      first = fasta;
    } else {
      null_writer = new NullWriter(pool, kBlockSize16M, 2 * T);
      first = null_writer;
    }
  } else {
    // Standard output gets the records in the order they arrive, without sorting or an index.
    // Input that is not BAM has its header passed through unsorted_header first.
    if (s.bam == "-") {
      stdout_bam = new BamWriter("-", s.output_options, reader->is_bam() ? header : unsorted_header(header), pool,
                                 nullptr);
      first = stdout_bam;
    } else {
      coord_indexer = new CoordIndexer;
      coord_sorter = new Sorter(coord_indexer, pool, kBlockSize16M, 2 * T, P, Sorter::kPartSize, s.bam);
      first = coord_sorter;
    }
    if (s.have_fasta) {
      fasta = new FastaWriter(s.fasta, s.output_options, header, pool, kBlockSize4M, T);
      third = fasta;
    }
  }
  auto* qname_indexer = new QNameIndexer;
  // Next to a BAM output the name sorter gets smaller blocks and an eighth of the parts, rounded
  // up: 4 parts give 1, 16 give 2.
  auto* qname_sorter =
      s.have_bam ? new Sorter(qname_indexer, pool, kBlockSize2M, 2 * T, (P + 7) / 8, Sorter::kPartSize, s.output)
                 : new Sorter(qname_indexer, pool, kBlockSize8M, 2 * T, P, Sorter::kPartSize, s.output);
  tee->all_records = first;
  tee->selected_reads = qname_sorter;
  tee->primary_copies = third;

  workers.run_phase([&] { reader->run(pool, *tee); });
  StatsMap stats;
  reader->stats(stats);
  delete null_writer;
  if (fasta) {
    // The figures have to be taken before the writer is deleted.
    fasta->add_output_stats(stats);
    delete fasta;
  }
  delete stdout_bam;
  reset_idle_counter();

  auto* fastq = new FastqWriter(s.output, s.output_options, header, pool, qname_indexer);
  if (!s.qname_suffix.empty()) fastq->qname_suffix = s.qname_suffix;
  if (s.have_copy_tags) fastq->set_copy_tags(s.copy_tags);
  BamWriter* sorted_bam = nullptr;
  if (coord_sorter) {
    sorted_bam = new BamWriter(s.bam, s.output_options, header, pool, coord_indexer);
    // Both merges run at once as pool tasks and share the pool for their own work.
    std::future<void> a = pool.submit([&] { guarded([&] { qname_sorter->merge(*fastq, pool); }); });
    std::future<void> b = pool.submit([&] { guarded([&] { coord_sorter->merge(*sorted_bam, pool); }); });
    // The tasks hold references to local variables, so both must have ended before the statistics
    // and the deletes below.
    a.get();
    b.get();
  } else {
    workers.run_phase([&] { qname_sorter->merge(*fastq, pool); });
  }
  if (sorted_bam) sorted_bam->add_output_stats(stats);
  fastq->add_output_stats(stats);

  delete reader;
  delete tee;
  // Writers go before the sorters, and each sorter before its indexer, which it holds by pointer.
  delete fastq;
  delete qname_sorter;
  delete qname_indexer;
  delete sorted_bam;
  delete coord_sorter;
  delete coord_indexer;
  workers.stop();
  return print_run_statistics(stats);
}

}  // namespace

int extract_main(int argc, char** argv) {
  OptionSet set;
  set.addTable(kExtractOptions);
  if (argc < 2) return print_subcommand_usage(argv[0], set);
  ExtractSettings s;
  s.threads = hardware_threads();
  const int status = parse_stage_options(set, argc, argv, s, [&](int c, const char* arg) {
    switch (c) {
      // Returning -1 tells parse_stage_options that the option has been taken.
      case 'm': s.model = arg; return -1;
      case 'a': s.fasta = arg; s.have_fasta = true; return -1;
      case 'b': s.bam = arg; s.have_bam = true; return -1;
      default:
        return print_unknown_option(argv[0], set);
    }
  });
  if (status >= 0) return status;
  if (optind < argc) {
    fprintf(stderr, "Incorrect number of parameters\n");
    return print_subcommand_usage(argv[0], set);
  }
  if (s.model.empty()) {
    fprintf(stderr, "A model file is required\n");
    return 1;
  }
  // Settings are checked before run_extract opens anything, so a bad option leaves existing files
  // as they were.
  if (!output_options_valid(s.output_options)) return 1;
  if (s.have_bam && !bam_output_name_valid(s.bam, "-b")) return 1;
  echo_command_line();
  // An output that was not asked for is passed as an empty name, which list_run_files skips.
  list_run_files(s.input, {s.output, s.have_fasta ? s.fasta : std::string(), s.have_bam ? s.bam : std::string()});
  if (s.parts <= 0) s.parts = default_parts(s.threads);
  return run_extract(s);
}

}  // namespace braxil
