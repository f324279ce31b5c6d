// The braxil program: command line, and the sort and fastq subcommands.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "driver/braxil/pipeline.h"

class OptionSet;

namespace braxil {


// One sort or fastq run.
struct RunSettings {
  std::string input = "-";
  std::string output = "-";
  int threads = 1;
  int parts = 0;  // 0: (threads + 3) / 4
  bool qname = false;
  bool fastq = false;
  std::map<std::string, std::string> output_options;
  std::string qname_suffix;
  std::string copy_tags;
  bool have_copy_tags = false;
  // Sizes (tests shrink them).
  size_t sort_block_size = kBlockSize16M;
  size_t sam_block_size = kBlockSize16M;
  size_t part_size = size_t(1) << 29;
  size_t fastq_block_size = kBlockSize4M;
};

// Runs sort (or fastq) to its end and prints the run statistics; 0.
int run_sort(const RunSettings& settings);

// The program.
int braxil_main(int argc, char** argv);

// Shared by the subcommands: usage of one subcommand (returns 1), the
// "cmdline:" echo, the default thread count and number of parts, and the
// reset of the pool's idle figures between the phases.
int print_subcommand_usage(const char* name, OptionSet& set);
void echo_command_line();
int hardware_threads();
// The value of a thread-count option; false (after the message) when it is
// not a positive number.
bool parse_thread_count(const char* text, int* threads);
int default_parts(int threads);
void reset_idle_counter();

// Writes the statistics in key order, then the profiler lines.
int print_run_statistics(const StatsMap& stats);

}  // namespace braxil
