// A text or binary output of the somatic estimators, written under a
// temporary name beside its path and put in place by close().
#pragma once

#include <cstdio>
#include <memory>
#include <string>

class OutputFile;

struct TableOutput {
  std::unique_ptr<OutputFile> out;
  FILE* f = nullptr;
  std::string path;
  // InvalidArgument "<algo>: cannot open file <path>, <error>" on failure.
  void open(const std::string& algo, const std::string& target, const char* mode);
  // RuntimeError "Failed to close file <path>: <error>" when the stream has
  // an error or the close fails (the output is then discarded).
  void close();
  // The run failed: nothing appears under the path.
  void discard();
  TableOutput();
  ~TableOutput();
  TableOutput(const TableOutput&) = delete;
  TableOutput& operator=(const TableOutput&) = delete;
};
