// Out-of-core sorting of VCF-format lines that arrive in any order and any
// amount: lines are dealt by contig group into temporary files of at most
// a fixed number of lines; merge() sorts each group (as pool tasks when a
// pool is set) into one group file and appends the group files, in group
// order, to one indexed output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/locus.h"

class VCFHeader;
class VCFWriter;
class thread_coop;

class VcfSorter {
 public:
  struct TempFile {
    FILE* file = nullptr;
    std::string path;
    int32_t lines = 0;
  };
  // One group's job.
  struct Data {
    virtual ~Data() = default;
    int32_t index = 0;
    int32_t count = 0;
    std::string path;
    std::exception_ptr error;  // what its pool task raised
  };

  VcfSorter(const std::string& ownerName, const std::vector<Contig>* contigList, const std::string& outputPath,
            int32_t maxLinesPerFile, int groupCount);
  VcfSorter(const VcfSorter&) = delete;
  VcfSorter& operator=(const VcfSorter&) = delete;
  // Merges what was added and not merged yet; errors are dropped.
  virtual ~VcfSorter();
  virtual void setHeader(const VCFHeader& h);
  // Deals every record line of the stream to its group.
  virtual void addLines(FILE* in);
  virtual void addFile(const char* path);
  // Produces the output from everything added so far.
  virtual void merge();
  virtual void close();

  void sortGroup(Data* d);
  void finishGroup(VCFWriter& w, Data* d);

  std::string name;
  const std::vector<Contig>* contigs;
  std::string outPath;
  std::vector<std::vector<TempFile>> groups;
  std::vector<int> groupOf;
  std::map<std::string, int> contigIndex;
  int32_t maxLines;
  std::unique_ptr<VCFHeader> header;
  thread_coop* pool = nullptr;
  std::string tmpDir;
  // An intermediate file that the run reads back: put in place at once.
  bool intermediate = false;

 private:
  void removeTemporaries();
};

// Sorts the records of all inputs into the output (header: the given one,
// else the first input's; no input and no header: an empty output).
void sortAndMergeVcf(const std::string& name, const std::vector<Contig>& contigs,
                     const std::vector<std::string>& inputs, const char* outputPath, const std::string& tempDir,
                     VCFHeader* header, thread_coop* pool, bool intermediate = false);
