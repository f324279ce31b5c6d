// Base of the algorithms that rewrite reads, and the pass-through algorithm
// registered as "ReadWriter".
//
// Every engine writes the reads of its shards, through the output filters,
// into a part file of its own (BAM or CRAM, no header, index entries kept in
// memory); the merge thread hands the parts in genome order to one parallel
// writer that appends them to the final output and builds its index. Each
// read is written by the one step that owns it: the step in which it starts,
// or, for a read starting before the shard's flat interval, that interval's
// first step (unless an earlier interval of the same contig owns it).
//
// Derived algorithms use the protected constructor, parse their own options
// (bam_compression, output_format and cram_write_options as ReadWriter does),
// set outputPath, OR bit 1 into the mode mask, and override filterOutput or
// the engine's write.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/BamWriter.h"

class Read;
class ReadFilter;
struct BamHeaderSpec;

class ReadWriterAlgo : public Algo {
 public:
  class Engine;
  class Result;

  ReadWriterAlgo(const AlgoContext& ctx, int argc, char** argv);
  ~ReadWriterAlgo() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  bool ignoreNoCoor() const override { return false; }
  void report(std::map<std::string, std::vector<std::string>>& stats) override;

  // Command line of the @PG line from this algorithm's own arguments.
  virtual void setCommandLine(int argc, char** argv);
  // Adds the "pelmorix-<name>" @PG line to the output header description.
  virtual void addProgramRecord(BamHeaderSpec& spec);
  // The read to write, or null to leave it out. The default keeps the read
  // when every output filter keeps it.
  virtual Read* filterOutput(Read* read);

  bam_header_t* outputHeader = nullptr;   // built by init(), freed by done()
  std::string commandLine;                // recorded in the @PG line
  std::string outputPath;
  std::string outputFormat;               // "bam" or "cram" after init()
  WriterOptions writerOptions;            // bam_compression and the CRAM items
  ParallelReadWriter* writer = nullptr;   // made by init(), closed by done()
  uint32_t readFlagMask = 0;              // reads matching it are not fetched
  std::vector<ReadFilter*> outputFilters; // owned, in option order

 protected:
  // For derived algorithms: the Algo part only; parses nothing.
  ReadWriterAlgo(const AlgoContext& ctx, const std::string& name);
  // The output rows every writing algorithm has (bam_compression,
  // output_format, cram_write_options); false when opt is none of them.
  bool takeWriterOption(const char* opt, const char* arg);
};

class ReadWriterAlgo::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, ReadWriterAlgo* algo, ReadWriter* partWriter);
  ~Engine() override;

  void init() override;
  void exec(Locus start, Locus end) override;
  void exec_no_coor() override;
  Algo::Result* done() override;

  // Writes one record into the part; negative on failure.
  virtual int write(bam1_t* record);

  ReadWriter* partWriter;  // owned

 protected:
  ReadWriterAlgo* rw() const { return static_cast<ReadWriterAlgo*>(algo); }
  // Filters, converts and writes the reads of the list that start at or
  // after lowest; throws on a write failure.
  void writeReads(const std::list<Read*>& reads, Locus lowest);

  bam1_t* record;  // reused for every read
};

// One finished part: its file and the index entries of its records.
class ReadWriterAlgo::Result : public Algo::Result, public ParallelReadWriter::Result {
 public:
  Result(std::string path, WriterDataImpl* data) : ParallelReadWriter::Result(std::move(path), data) {}
};
