// VCFWriter: one VCF output with its index built while the data is written.
//
// The owner opens the final output and writes the header once; every worker
// engine gets a clone, which writes one shard's records into a temporary
// piece file and indexes them in a contig index of its own; the merge thread
// appends the pieces in genome order (mergeFile), folding each piece's
// contig index into the output's index. The same writer also appends whole,
// indexed VCF files (merge(path)).
//
// Each record is indexed right after its text: write the line to fp, then
// call cache.add(begin, end) (or print through a RecordGuard). With a pool
// attached (setThreadCoop) the BGZF blocks compress as pool tasks and the
// entries are resolved when their block lands, without locks.
//
// GVCFWriter joins reference blocks across pieces and files; VCFSplitWriter
// writes a sites-only main file and one file per sample group.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "readdata/outputfile.h"
#include "readdata/vcf/GenomeIndex.h"
#include "readdata/vcf/gqblock.h"

class IOHandle;
class FAHandle;
class VCFHeader;
class thread_coop;

class VCFWriter {
 public:
  // One finished piece's contig index, from the engine to the merge thread.
  class Result {
   public:
    Result() = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    virtual ~Result();
    GenomeIndex::ContigIndex* ci = nullptr;
  };

  // Index entries waiting for the real offset of their BGZF block.
  class AsyncIndexCache {
   public:
    explicit AsyncIndexCache(VCFWriter* owner) : w(owner) {}
    int start(thread_coop* pool);
    // Indexes the record whose line was just written.
    void add(uint32_t begin, uint32_t end);
    // Resolves every queued entry; throws when the output cannot sync.
    void flush();
    static void blockWritten(void* cache, int64_t provisional, int64_t real);
    bool async() const { return pool != nullptr; }

   private:
    struct Entry {
      uint32_t begin;
      uint32_t end;
      int64_t offset;
    };
    VCFWriter* w;
    std::deque<Entry> q;
    thread_coop* pool = nullptr;
  };

  // Prints one record piece by piece and indexes it when it goes out of
  // scope (also when printing throws).
  class RecordGuard {
   public:
    RecordGuard(VCFWriter* writer, uint32_t begin, uint32_t end) : w(writer), b(begin), e(end) {}
    ~RecordGuard() { w->cache.add(b, e); }
    RecordGuard(const RecordGuard&) = delete;
    RecordGuard& operator=(const RecordGuard&) = delete;
    int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

   private:
    VCFWriter* w;
    uint32_t b, e;
  };

  explicit VCFWriter(const std::string& ownerName, const GenomeIndex::Param& indexParam = defaultParam());
  VCFWriter(const VCFWriter&) = delete;
  VCFWriter& operator=(const VCFWriter&) = delete;

  // Appends one piece's records (the range of tci) to the current contig.
  virtual void copy(IOHandle* piece, GenomeIndex::ContigIndex* tci);
  // Takes one finished piece; null finishes the current contig.
  virtual void merge(Result* r, IOHandle* piece);
  // Frees only the writer's own data: close() must come first. A writer
  // destroyed while open discards its output (nothing appears under the
  // output's name).
  virtual ~VCFWriter();
  virtual VCFWriter* clone();
  virtual void open(const char* outPath);
  virtual void close();
  virtual void beginContig(const char* contig);
  virtual void endContig(Result* r);
  // Appends a whole indexed VCF file holding the next stretch of the genome.
  virtual void merge(const char* inPath);
  virtual void writeHeader(VCFHeader& header);
  // > 0 when the output compresses on the pool from now on.
  virtual int setThreadCoop(thread_coop* pool);

  // Opens the piece file at piecePath with the output's stream kind and
  // merges it; removing the file is the caller's.
  void mergeFile(Result* r, const char* piecePath);
  // Appends one finished record line (newline included) to the output and
  // indexes it as [begin, end) at the offset after the line, through the
  // asynchronous index cache when there is one. False when the output
  // reports an error after the write (nothing is indexed then).
  bool appendRecord(const char* line, size_t n, uint32_t begin, uint32_t end);
  // Where the data is being written: a temporary name beside the output
  // until close() puts it in place (the output's own name for "-").
  const std::string& dataPath() const { return out.path(); }

  static GenomeIndex::Param defaultParam() {
    GenomeIndex::Param p;
    p.preset = "vcf";
    return p;
  }

  std::string name;
  std::string path;
  // An intermediate file that the run reads back: put in place at close
  // even while the run defers its outputs.
  bool intermediate = false;
  IOHandle* fp = nullptr;
  IOHandle* parent = nullptr;
  GenomeIndex* index = nullptr;
  GenomeIndex::ContigIndex* ci = nullptr;
  GenomeIndex::Param param;
  AsyncIndexCache cache;
  std::vector<unsigned char> headerDigest;
  bool is_clone = false;

  // Flushes the queue and hands the current contig index to the index (one
  // with records, or any with noOptimize), else deletes it.
  void finishContig();
  // Starts a contig index for the contig at the current output position.
  void startContig(const std::string& contig);

 protected:
  // Reads the lines of a piece up to an end offset, into a buffer it owns.
  struct PieceLines {
    char* buf = nullptr;
    size_t cap = 0;
    PieceLines() = default;
    PieceLines(const PieceLines&) = delete;
    PieceLines& operator=(const PieceLines&) = delete;
    ~PieceLines();
    // The next line's length (newline included), 0 at stop, -1 when nothing
    // could be read before it (the end of the stream or an error).
    int next(IOHandle* in, off_t stop);
  };

  // Throws "%s: Failed to write to file %s, %s\n" when the output reports
  // an error.
  void checkWrite();
  // The current output position.
  off_t tell();
  // Whole-file merge steps shared with GVCFWriter: loads the input's index;
  // null when the input is to be skipped.
  GenomeIndex* loadInput(const char* inPath, bool keepEmpty = false);
  // Reads the header lines of in (written to the output when copy is set)
  // and checks their digest; stops before the first line for which
  // stopAt returns true.
  void scanHeader(IOHandle* in, const char* inPath, bool copy, bool (*stopAt)(const char* line, size_t n));

 private:
  // Saves the index beside the output under a temporary name of its own.
  void saveIndex(GenomeIndex& idx);
  // Throws RuntimeError "<name>: Failed to open output file <path>: <reason>".
  [[noreturn]] void openFailed(const char* outPath, int err) const;

  // The final output while it is written: a temporary name beside it, put
  // in place by close() (clones and "-" write directly).
  OutputFile out;
};

// The gVCF writer: joins reference blocks across pieces and whole files.
class GVCFWriter : public VCFWriter {
 public:
  class Result : public VCFWriter::Result {
   public:
    GQBlock head;  // the piece's first reference block, before its records
    GQBlock tail;  // the block open at the piece's end
  };

  using VCFWriter::VCFWriter;
  ~GVCFWriter() override;

  void merge(VCFWriter::Result* r, IOHandle* piece) override;
  VCFWriter* clone() override;
  void merge(const char* inPath) override;
  using VCFWriter::merge;

  // Writes a block (0: as a record; 1: as an "#FGQB" line; -1: as an
  // "#FGQB" line before the contig's indexed records) and resets it.
  void writeBlock(GQBlock& block, int mode);
  // The reference that gives the first base of a re-based head block.
  void setReference(FAHandle* ref) { reference = ref; }

  GQBlock pending;
  bool contigStart = false;

 protected:
  FAHandle* reference = nullptr;

 private:
  void writeBlockAt(GQBlock& block, int mode, const std::string& contig);
  void scanLeading(GVCFWriter::Result* r, GenomeIndex::ContigIndex* tci, IOHandle* piece);
  // mergeGQBlock, with the checks a file's blocks need.
  void joinBlocks(GQBlock& first, GQBlock& second);
  // Whole-file merge of an input that breaks the layout of intermediate
  // gVCF files.
  [[noreturn]] void corrupt();
  // The length of a contig of the output (its index's list, else the
  // reference); UINT32_MAX when neither knows it. A block read from a file
  // may not run past it.
  uint32_t contigLimit(const char* contig) const;

  // The input of a whole-file merge while it is read; null for pieces.
  const char* mergingPath = nullptr;
};

// Writes a sites-only main VCF and one VCF per sample group, linked by RECID.
class VCFSplitWriter : public GVCFWriter {
 public:
  using GVCFWriter::GVCFWriter;
  ~VCFSplitWriter() override;

  void copy(IOHandle* piece, GenomeIndex::ContigIndex* tci) override;
  // Pieces with reference blocks cannot be split (RuntimeError).
  void merge(VCFWriter::Result* r, IOHandle* piece) override;
  using GVCFWriter::merge;
  void close() override;
  void writeHeader(VCFHeader& header) override;
  int setThreadCoop(thread_coop* pool) override;
  // groups: output path -> the 0-based sample columns of that group.
  void open(const char* outPath, const std::map<std::string, std::vector<int>>& groups);
  using GVCFWriter::open;

  std::vector<std::string> groupPaths;
  std::vector<int32_t> smgrps;
  std::vector<VCFWriter*> groupWriters;
  int32_t recordNumber = 0;

  static constexpr int32_t kLastOfGroup = 1 << 30;
};
