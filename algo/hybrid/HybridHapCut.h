// HybridStage1, the first stage of the hybrid short/long-read pipeline: it
// cuts each shard into overlapping windows, builds the haplotypes of every
// window from its reads, and cuts each haplotype into short read pieces
// whose FASTQ names carry their origin; unmapped reads go whole to a FASTA
// and BED list and are cut into pieces too. Side outputs describe the
// haplotypes: a BED-like table, an alignment file and a VCF of their
// variants. In insertion mode the long insertions of aligned reads are
// collected into one artificial sequence per shard and cut instead.
//
// Piece names: "<source>_off_<s>_<e>_<name>:<a>-<b>" with s, e the piece's
// offsets in its source sequence (0-based, half-open) and <name>:<a>-<b>
// where it comes from (1-based, inclusive).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/hybrid/HapUtil.h"
#include "readdata/outputfile.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

class HapBamWriter;

namespace hybridcut {

// A decimal integer that fits 32 bits, the whole text (the integer options
// of the hybrid stages).
bool parseInt32(const char* text, int32_t& out);

struct Window {
  Locus start = 0, end = 0;
  bool hasPrevious = false;  // the contig's previous window is processed by the run
};

// The windows of a contig of length len whose start lies in [from, to):
// [0, len) when len <= size, else [s, min(s + size, len)) for s = 0, step,
// 2 step, ... (step = size - overlap) up to the first that reaches len.
// Windows that start before `from` are kept when keepEarlier is set (the
// contig's first shard takes them) and reach past from.
void windowsOf(Locus len, int size, int overlap, Locus from, Locus to, bool keepEarlier, std::vector<Window>& out);

// Pieces [s, e) of a sequence of len bases: s = 0, step, ..., e = min(len,
// s + cutLen), up to the piece that reaches the end; none when len < cutLen.
void sequencePieces(int len, int cutLen, int step, std::vector<std::pair<int, int>>& out);

// The pieces of a haplotype read within its soft clips, each with the
// reference span of its offsets (a read no longer than length is one
// piece over its alignment).
void cutRead(const Read& r, std::vector<ReadClip>& pieces, int length, int step);

// The read ranges around the insertions longer than 100 bases of r, widened
// by 50 on each side (clamped to the read), overlapping ones joined.
void insertionRanges(const Read& r, std::vector<std::pair<int, int>>& out);

// One variant line of a window: its position, reference length and text.
struct VariantLine {
  Locus pos;
  int refLen;
  std::string text;
};

// The variant records of a window's haplotypes at positions P with
// lowest <= P < window end; next is set past each written position.
void windowVariants(const char* contig, Locus ws, const std::vector<unsigned char>& ref,
                    const std::vector<HapUtil::Hap>& haps, Locus lowest, Locus& next, int debug,
                    std::vector<VariantLine>& out);

}  // namespace hybridcut

class HybridStage1 : public Algo {
 public:
  class Engine;
  class Result;

  // The stage's own settings, read by the engines beside the block.
  struct Settings {
    uint32_t readMask = 0x500;
    int32_t split_size = 5000;
    int32_t split_overlap = 200;
    int32_t cut_len = 150;
    int32_t cut_step = 10;
    int32_t min_piece_span = 30;
    bool cut_indel = false;
    int32_t debug = 0;
  };

  // A text output: written under a temporary name and put in place at done;
  // "-" is standard output.
  struct TextOutput {
    std::string path;
    OutputFile file;
    FILE* fp = nullptr;
    bool isStdout = false;
  };

  HybridStage1(const AlgoContext& ctx, int argc, char** argv);
  ~HybridStage1() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  bool ignoreNoCoor() const override { return false; }

  HapUtil::Param param;
  Settings settings;
  std::string commandLine;
  std::string outPath, faPath, bedPath, hapBamPath, hapBedPath, hapVcfPath;
  std::vector<Contig> contigs;
  std::map<std::string, int> contigMap;
  // Run intervals by contig (sorted, merged), empty for a whole-genome run.
  std::map<std::string, std::vector<std::pair<Locus, Locus>>> runIntervals;

  TextOutput mainOut, faOut, bedOut, hapBedOut;
  std::unique_ptr<HapBamWriter> hapBam;
  VCFHeader vcfHeader;
  std::unique_ptr<VCFWriter> vcf;

  // Whether the run processes position p of contig.
  bool inRun(const std::string& contig, Locus p) const;
  // The first position of contig that the run processes.
  Locus firstRunPosition(const std::string& contig) const;

 private:
  void openText(TextOutput& out, const std::string& path);
  void closeText(TextOutput& out);
  void appendPart(const std::string& part, TextOutput& out);
};

class HybridStage1::Result : public Algo::Result, public VCFWriter::Result {
 public:
  std::string mainPart, faPart, bedPart, bamPart, hapBedPart, vcfPart;
};

class HybridStage1::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, HybridStage1* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus start, Locus end) override;
  void exec_no_coor() override;
  Algo::Result* done() override;

 private:
  struct Part {
    std::string path;
    FILE* fp = nullptr;
  };
  void openPart(Part& p, const std::string& target);
  void closePart(Part& p);
  // One window in flight: its reads, reference bases and haplotypes.
  struct Slot {
    hybridcut::Window w;
    Interval itv;
    std::list<Read*> reads;
    std::vector<unsigned char> ref;
    // The reference from flankStart around the window (assembly_flank
    // bases each side, within the contig).
    std::vector<unsigned char> flankRef;
    Locus flankStart = 0;
    std::vector<HapUtil::Hap> haps;
    std::exception_ptr error;
    std::atomic<bool> done{false};
  };
  // Windows are fetched in order, built on the run's pool while later ones
  // are fetched, and written in order as the earliest completes.
  void submitWindow(const hybridcut::Window& w);
  // Writes the earliest window in flight; false when it is not built yet
  // and wait is not set.
  bool writeFirst(bool wait);
  // Waits for every window in flight (after an error).
  void drainWindows();
  void prepareWindow(Slot& slot, const hybridcut::Window& w);
  void assembleWindow(Slot& slot);
  void writeWindow(const Slot& slot);
  void writeVariants(const Interval& w, const std::vector<unsigned char>& ref, const std::vector<HapUtil::Hap>& haps,
                     Locus lowest);
  void collectInsertions(Locus start, Locus end);
  void writeInsertions();
  void writePiece(FILE* fp, const std::string& name, const char* bases, int n);

  HybridStage1* stage;
  const HapUtil::Param* param;
  const HybridStage1::Settings* s;
  Part mainPart, faPart, bedPart, hapBedPart;
  std::string bamPart, vcfPart;
  std::unique_ptr<HapBamWriter> hapBam;
  std::unique_ptr<VCFWriter> vcf;
  std::vector<std::string> insertions;
  std::deque<hybridcut::Window> queue;
  Locus nextVariant = 0;
  bool noCoor = false;
  std::list<Read*> reads;
  std::deque<std::unique_ptr<Slot>> inflight;  // the first queued windows, submitted
  std::vector<std::unique_ptr<Slot>> spare;
  size_t maxInFlight = 1;
  std::vector<ReadClip> pieces;
  std::string line;
};
