// Sorted VCF output from lines produced out of order.
//
// A VcfLineRecordHelper buffers one worker's lines; whenever the bytes it
// holds reach a threshold it sorts them and appends them as one sorted run
// to its temporary file, noting the run's byte range in its run table. The
// owner collects the run tables of all workers and merges every run into
// one indexed output with mergeVcfTempFiles. The temporary files are the
// owner's to remove.
//
// vcf_merge_one_file_per_worker=0 gives every run a file of its own;
// VcfMergeSkipWrite (any value) merges without writing records. Both are
// read once per process.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/locus.h"
#include "readdata/vcf/vcfrecordstream.h"

class IOHandle;
class VCFHeader;
class thread_coop;

// Temporary file path -> the [start, end) byte ranges of its sorted runs
// (end < 1: to the end of the file).
using VcfRunTable = std::map<std::string, std::vector<std::pair<int64_t, int64_t>>>;

class VcfLineRecordHelper {
 public:
  VcfLineRecordHelper(const std::string& ownerName, const std::string& outputPath, const std::string& tempDir,
                      int64_t thresholdBytes);
  ~VcfLineRecordHelper();
  VcfLineRecordHelper(const VcfLineRecordHelper&) = delete;
  VcfLineRecordHelper& operator=(const VcfLineRecordHelper&) = delete;

  // line: len bytes, newline included, NUL-terminated; contig is the index
  // in the caller's contig list, pos the 1-based POS.
  void addLine(int contig, int pos, const char* line, int len);
  void spill();
  // Spills the rest and closes the temporary file; runs is final then.
  void finish();

  std::string name;
  std::string outPath;
  std::string tmpDir;
  std::string currentPath;
  int64_t threshold;
  VcfRunTable runs;

 private:
  void closeFile();

  std::deque<VcfLineRecord> records;
  int64_t total = 0;
  IOHandle* handle = nullptr;
  int64_t runStart = 0;
  char* block = nullptr;
  int32_t used = 0;
  int32_t capacity = 0;
  std::deque<char*> blocks;
};

// Merges every run of the table into one sorted, indexed output.
// With intermediate set the output is put in place at once (VCFWriter).
void mergeVcfTempFiles(const std::string& name, const std::vector<Contig>& contigs, const VcfRunTable& runs,
                       const char* outputPath, VCFHeader* header, int threads, thread_coop* pool,
                       bool intermediate = false);
// The same for whole files that are each sorted.
void mergeVcfTempFileList(const std::string& name, const std::vector<Contig>& contigs,
                          const std::vector<std::string>& paths, const char* outputPath, VCFHeader* header,
                          int threads, thread_coop* pool, bool intermediate = false);
// The header of the file at path.
void readVcfHeaderFile(const std::string& path, VCFHeader& header);

// The settings, for tests: the values the environment gave.
bool vcfMergeOneFilePerWorker();
bool vcfMergeSkipWrite();
