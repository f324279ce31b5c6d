// The braxil program: command line, and the sort and fastq subcommands.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "driver/braxil/pipeline.h"

#include "algo/algo/OptionSet.h"

namespace braxil {

// The option rows several subcommands share.
inline constexpr OptionSet::Entry kInputRow = {"input", 1, 'i', "Input SAM or BAM file (default: -)"};
inline constexpr OptionSet::Entry kBamOutputRow = {"output", 1, 'o', "Output BAM file (default: -)"};
inline constexpr OptionSet::Entry kFastqOutputRow = {"output", 1, 'o', "Output FASTQ file (default: -)"};
inline constexpr OptionSet::Entry kPartsRow = {"num_parts", 1, 'p', nullptr};
inline constexpr OptionSet::Entry kThreadsRow = {"thread_count", 1, 't', "Number of threads"};
inline constexpr OptionSet::Entry kOutputOptionRow = {"output_option", 1, 'O', "Output file options"};
inline constexpr OptionSet::Entry kQnameSuffixRow = {"qname_suffix", 1, 'S', "Suffix to add to read names"};
inline constexpr OptionSet::Entry kCopyTagRow = {"copy_tag", 1, 'T', "Copy these tags to FASTQ output"};

// What every subcommand reads and writes: input and output ("-": the
// standard streams), threads, parts and the output file options.
struct StageSettings {
  std::string input = "-";
  std::string output = "-";
  int threads = 1;
  int parts = 0;  // 0: (threads + 3) / 4
  std::map<std::string, std::string> output_options;
};

// The settings of the subcommands that write FASTQ: the suffix added to read
// names and the tags copied.
struct FastqStageSettings : StageSettings {
  std::string qname_suffix;
  std::string copy_tags;
  bool have_copy_tags = false;
};

// Applies one option of the shared rows (-i -o -p -t -O; with the FASTQ
// settings also -S -T): 1 applied, 0 none of them, -1 a bad value (the
// message printed).
int apply_stage_option(int c, const char* arg, StageSettings& s);
int apply_stage_option(int c, const char* arg, FastqStageSettings& s);
// Parses a subcommand's options: the shared rows into s, every other option
// to own(c, arg), which takes it (returns -1) or ends the run with a status
// (0 or more). -1 when all options are taken, else the status to end with (1
// after a bad value of a shared row).
template <class Settings, class Own>
int parse_stage_options(OptionSet& set, int argc, char** argv, Settings& s, Own own) {
  int index = 0;
  for (;;) {
    const int c = set.parse(argc, argv, &index);
    if (c == -1) return -1;
    const int shared = apply_stage_option(c, optarg, s);
    if (shared < 0) return 1;
    if (shared > 0) continue;
    const int status = own(c, optarg);
    if (status >= 0) return status;
  }
}
// True when the output options are known and valid; else prints "Unknown
// output option" with the first unknown key, or "Invalid output option"
// with the first bad value.
bool output_options_valid(const std::map<std::string, std::string>& options);
// True unless a BAM output's name ends in ".cram" or ".sam" (any case);
// else prints one line saying that braxil writes BAM only. option names
// the option ("-o", "-b").
bool bam_output_name_valid(const std::string& path, const char* option);

// One sort or fastq run.
struct RunSettings : FastqStageSettings {
  bool qname = false;
  bool fastq = false;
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
// The last lines of every subcommand's usage: where the sorts' part files go.
inline constexpr const char kTempFilesNote[] =
    "\nTemporary part files go to a new folder under $PELMORIX_TMPDIR, else $TMPDIR,\n"
    "else beside the output file (under /tmp for standard output).\n";
// "Unknown option", then the usage (returns 1).
int print_unknown_option(const char* name, OptionSet& set);
void echo_command_line();
// Enters the input (and its index) and the outputs ("" none) in the run's
// list of files before anything is read: an output that names the input or
// another output ends the run there (status 1, nothing written).
void list_run_files(const std::string& input, const std::vector<std::string>& outputs);
// The default thread count: the processors the process may run on.
int hardware_threads();
// The value of a thread-count option; false (after the message) when it is
// not a positive number.
bool parse_thread_count(const char* text, int* threads);
int default_parts(int threads);
void reset_idle_counter();

// Writes the statistics in key order, then the profiler lines.
int print_run_statistics(const StatsMap& stats);

}  // namespace braxil
