// Amplicon primer trimming.
//
// Reads of targeted PCR sequencing start and end in the primers that made
// them; primer bases come from the oligonucleotide, not from the sample. For
// every mapped read the engine TrimPrimer finds the amplicon of its table
// whose PCR product the read (or, for a pair, the fragment between the
// mates) spans, by its ends within align_tol bases or, when the aligner
// soft-clipped a primer, by a Smith-Waterman alignment of the clipped bases
// against the primer; it then masks the primer bases with a low quality,
// soft-clips or hard-clips them, and tags the read with the amplicon.
//
// Two wrappers own one engine each: TrimPrimerReadTransform, the registered
// read transform "TrimPrimerReadTransform", and TrimPrimerRawReadTransform on
// raw records, reached through the trim_primer_fixmate_* interface that also
// makes the mate fields of a template consistent again. Per-thread copies
// share the master's amplicons, index, contig list and alignment scores, and
// add their counts into the master when destroyed; the master prints the
// statistics (and writes the metrics file) at its own end.
//
// The primer alignment runs on the Smith-Waterman engine of the algorithm
// layer, which registers it with setPrimerAligner at start-up; this layer
// only calls it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/bam.h"
#include "readdata/locus.h"

class FAHandle;
class Read;

// One primer alignment: the CIGAR of alt (the primer) against ref (the
// read's clipped bases) and the position in ref where it begins; false, or
// an empty CIGAR, when there is none.
struct PrimerAlignParams {
  int match, mismatch, gapOpen, gapExtend;
};
using PrimerAligner = bool (*)(const char* ref, int refLen, const char* alt, int altLen, const PrimerAlignParams& p,
                               int strategy, std::vector<uint32_t>& cigar, int& offset);
// Installs the aligner (null removes it). Called by static initialisation.
void setPrimerAligner(PrimerAligner aligner);
PrimerAligner primerAligner();

// One line of the amplicon table.
struct Amplicon {
  std::string contig;
  uint32_t pcrStart = 0;   // 0-based first base of the PCR product
  uint32_t pcrEnd = 0;     // exclusive end of the product
  std::string name, score, strand;  // columns 4 to 6, kept as text
  uint32_t insertStart = 0;  // first base after the left primer
  uint32_t insertEnd = 0;    // where the right primer begins
  std::vector<char> bases;   // reference bases of [pcrStart, pcrEnd)
  bool hasBases = false;     // false when the reference fetch failed
  int32_t serial = 0;        // number in table order
  int32_t line = 0;          // line of the table it was read from
};

// Counts of one amplicon, in this order.
struct AmpliconStat {
  int64_t total = 0;
  int64_t match_start = 0;
  int64_t match_end = 0;
  int64_t match_both = 0;
};

// What matching found; amplicon null when empty. The insert boundaries
// replace the amplicon's when the alignment placed a primer.
struct PrimerMatch {
  const Amplicon* amplicon = nullptr;
  uint32_t insertStart = 0;
  uint32_t insertEnd = 0;
  int32_t startDistance = 0;
  int32_t endDistance = 0;
};

// The facts of a read that matching uses, over a parsed read or a record.
class ReadLite {
 public:
  virtual ~ReadLite() = default;
  virtual const char* name() const = 0;
  virtual const char* contig() const = 0;
  virtual const char* mateContig() const = 0;
  virtual int length() const = 0;
  virtual uint32_t flag() const = 0;
  virtual const char* bases() const = 0;
  virtual uint32_t start() const = 0;
  virtual uint32_t end() const = 0;
  virtual uint32_t mateStart() const = 0;
  virtual int32_t insertSize() const = 0;
  virtual void softClips(int& lead, int& trail) const = 0;
};

class TrimPrimer {
 public:
  // Match kinds: the ends to trim and the statistics columns.
  enum Kind { START = 1, END = 2, BOTH = 3 };
  enum class Outcome { SKIPPED, UNMATCHED, MATCHED };

  explicit TrimPrimer(const std::string& name);
  virtual ~TrimPrimer();
  TrimPrimer(const TrimPrimer&) = delete;
  TrimPrimer& operator=(const TrimPrimer&) = delete;

  // A per-thread copy (after setup).
  virtual TrimPrimer* clone();
  // Every fault of the text on standard error; false when any.
  virtual bool parseOptions(const char* options);
  // Loads the table and the amplicons' reference bases.
  virtual bool setup(FAHandle* reference);

  bool loadAmpliconTable();

  // The decision for one read: skipped, unmatched, or matched to *amplicon
  // with the kind to trim (best holds the aligned insert boundaries when it
  // is not empty). Counts with calc_stat.
  Outcome match(const ReadLite& read, const Amplicon** amplicon, int* kind);
  bool matchPrimerEnd(const ReadLite& read, const Amplicon& amplicon, PrimerMatch& out);

  // The raw transform's work on one record: the record, changed in place,
  // or null to drop it.
  bam1_t* trimRecord(bam1_t* record);
  // The read transform's: a new read, the read itself, or null.
  Read* trimRead(Read* read);

  const std::vector<Amplicon>& amplicons() const { return *table; }

  // Settings.
  std::string name;
  bool is_clone = false;
  std::string amplicon_table;
  std::string amplicon_tag = "ZA";
  int32_t trim_base_qual = 0;
  int32_t align_tol = 5;
  int32_t match_mode = 1;
  int32_t trim_mode = 1;
  int32_t discard_unmatched = -1;
  int32_t advanced_match = 1;
  int32_t clip_mode = -1;
  int32_t calc_stat = 1;
  std::string metrics;
  int32_t strategy = 0;
  PrimerAlignParams params{1, -4, -6, -1};

  // Statistics.
  struct Stats {
    std::vector<AmpliconStat> amplicons;
    int64_t unmatched = 0;
    int64_t skipped = 0;
    std::map<std::pair<int32_t, int32_t>, int64_t> cross;
  };
  Stats stats;

 private:
  using Entries = std::vector<std::pair<uint32_t, const Amplicon*>>;  // by key, then insertion
  using Index = std::map<std::string, Entries>;

  const Entries* entriesOf(const char* contig);
  const Amplicon* startScan(const Entries* e, uint32_t x) const;
  const Amplicon* endScan(const Entries* e, uint32_t x) const;
  // Single-end search of a read: the amplicons at its own end (a) and, with
  // otherEnd, at the fragment's other end (b), and the kind of a.
  void singleEnd(const ReadLite& r, const Entries* e, bool otherEnd, const Amplicon** a, const Amplicon** b,
                 int* kind) const;
  void countSingleEnd(const ReadLite& r, const Amplicon* a, const Amplicon* b, int kind);
  void countBoth(const Amplicon* a);
  // Clip counts of a record for insert [insS, insE) and kind.
  static void clipCounts(const bam1_t* b, int lead, int kind, int64_t insS, int64_t insE, int* qs, int* qe);
  void report();
  // The tagging and clipping shared by both transforms.
  void trimMatched(bam1_t* b, const Amplicon* a, int kind, int maskMode);

  std::shared_ptr<std::vector<Amplicon>> table;
  std::shared_ptr<Index> index;
  std::shared_ptr<std::vector<Contig>> contigs;
  Stats* parentStats = nullptr;
  bool ready = false;  // set up: only such an engine reports

  // Per-read state.
  std::string cachedContig;
  const Entries* cachedEntries = nullptr;
  bool cacheValid = false;
  PrimerMatch best, scratchMatch;
  bam1_t* scratch = nullptr;
  std::vector<uint32_t> swCigar;
};

class TrimPrimerReadTransform : public ReadFilter {
 public:
  explicit TrimPrimerReadTransform(const std::string& name);
  ~TrimPrimerReadTransform() override;
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  bool setup(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
  ReadTransform* clone(FAHandle* reference) const override;
  static void printHelp(const char* name);

  TrimPrimer* engine;
};

class TrimPrimerRawReadTransform : public RawReadFilter {
 public:
  explicit TrimPrimerRawReadTransform(const std::string& name, TrimPrimer* engine = nullptr);
  ~TrimPrimerRawReadTransform() override;
  bam1_t* apply(bam1_t* record, int inputIndex) override;
  bool parseOptions(const char* options) override;
  bool setup(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
  RawReadFilter* clone(FAHandle* reference) override;

  TrimPrimer* engine;
};

// Keeps the query bases [qs, qe) of a record and clips the rest: type 0
// nothing, 1 soft, 2 hard. True unless a hard trim left the record unmapped.
bool bam1_trim(bam1_t* b, int qs, int qe, int type);
// Unmapped at its position: flag 0x4 set, 0x2 cleared, mapping quality 0,
// no CIGAR; contig, position, mate fields, bases, qualities and tags stay.
void bam1_make_unmapped(bam1_t* b);

// Primer trimming of whole templates on raw records (all records of one read
// name at a time), with the mate fields of the two primary reads made
// consistent afterwards. Create once (throws RuntimeError on bad options or
// set-up), clone per worker thread, destroy clones first: the master's
// destruction prints the statistics.
using TrimPrimerFixmateHandle = TrimPrimerRawReadTransform*;
bool trim_primer_fixmate_create(TrimPrimerFixmateHandle* handle, FAHandle* reference, const char* options);
TrimPrimerFixmateHandle trim_primer_fixmate_clone(TrimPrimerFixmateHandle* handle, FAHandle* reference);
// drop[i] becomes 1 for a record the trimming dropped (it still takes part
// in the mate fixing), 0 otherwise. Returns the number of records kept.
int trim_primer_fixmate_apply(TrimPrimerFixmateHandle* handle, bam1_t** records, int n, int32_t* drop);
