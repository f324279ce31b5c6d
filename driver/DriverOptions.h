// The global options of driver (the arguments before the first "--algo"):
// the record they fill, the option table, the parser, the usage text, the
// help topics and the creation of read filters from their option text.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionSet.h"
#include "readdata/interval.h"

class BAMHandle;
class FAHandle;
class ReadCache;
class ReadFilter;
class ReadHeaderModifier;

// Steal policies of the scheduler: inside one traversal group and between
// groups.
enum IntraGroupPolicy : int32_t { IntraFirst = 0, IntraLast = 1, IntraRandom = 2 };
enum InterGroupPolicy : int32_t { InterLeast = 0, InterMost = 1, InterRandom = 2 };

// The global options and the handles that main opens. Owns the handles, the
// read cache, the filters, the header modifiers and the interval list.
struct DriverOptions {
  DriverOptions() = default;
  ~DriverOptions();
  DriverOptions(const DriverOptions&) = delete;
  DriverOptions& operator=(const DriverOptions&) = delete;

  std::string referencePath;                 // reference
  std::vector<std::string> inputs;           // input, in order given
  int32_t mode = Traversal;                  // RunMode, decided at the end of parsing
  uint32_t shardLength = 1000000;            // traverse_param, first number
  uint32_t step = 1000;                      // traverse_param, second number
  int32_t groupLength = 1;                   // traverse_group_ref_len (at least 1)
  int32_t groupGap = 1;                      // traverse_group_ref_gap
  int32_t intraPolicy = IntraLast;           // intra_traverse_group_steal_policy
  int32_t interPolicy = InterRandom;         // inter_traverse_group_steal_policy
  IntervalList* intervals = nullptr;         // created on the first interval option
  IntervalMap shardRegions;                  // shard
  int32_t threadCount = -1;                  // thread_count; -1 until decided
  uint32_t schedulerCapacity = 1000000;      // scheduler_capacity, shards
  int64_t schedulerMemoryCapacity = 6442450944LL;  // scheduler_memory_capacity, bytes
  int32_t readCountsKnown = 1;               // every input reports an indexed read count
  int32_t skipNoCoor = 0;                    // skip_no_coor
  int32_t intervalPadding = 0;               // interval_padding
  FAHandle* reference = nullptr;             // opened by main
  std::vector<BAMHandle*> inputHandles;      // opened by main, same order as inputs
  ReadCache* readCache = nullptr;            // built by main
  std::vector<ReadFilter*> readFilters;      // qual_cal and read_filter, in command-line order
  std::vector<ReadHeaderModifier*> headerModifiers;    // replace_rg
  std::map<std::string, std::string> cramReadOptions;  // cram_read_options
  std::string tempDir;                       // temp_dir or PELMORIX_TMPDIR, + "/job<pid>"; the run
                                             // folder made is that, "_" and six random characters
  std::string commandLine;                   // argv[0] and the global arguments

  // The texts the shard regions point into.
  std::deque<std::string> shardTexts;
  // The values of the interval options in order: files and region texts,
  // read by loadRegions once the run's contigs are known.
  std::vector<std::string> intervalArgs;

  // Loads the interval options into intervals (then padded and normalized)
  // and the shard texts into shardRegions. With names (the run's contigs),
  // region texts are read against them and every contig named must be among
  // them; an interval file that selects no base is refused. False after
  // printing one line that names the option or file (and the line).
  bool loadRegions(const ContigNames* names);

  // Parses argv[1] .. argv[argc - 1], argc being the index of the first
  // "--algo" (or the real count). Ends the process on every error (status
  // 1), on version, query_error_format and help with a topic (status 0).
  // Exceptions of the option handlers (a filter's builder, replace_rg) pass
  // through to the caller.
  static void parse(DriverOptions& opts, OptionSet& set, int argc, char** argv);

  // The cram read options as one "key=value,key=value" text.
  std::string cramReadOptionText() const;
};

// The 24 global options, ending with a null entry.
const OptionSet::Entry* driverOptionTable();

// Usage of the program on standard error.
void printDriverUsage(const char* progname, OptionSet& set);

// Help topics: name -> handler(argc, argv), argv[0] being the topic. Names
// that begin with '_' are hidden from listings.
using HelpHandler = int (*)(int argc, char** argv);  // the exit status
std::map<std::string, HelpHandler>& helpTopics();
std::vector<std::string> listHelpTopics(bool includeHidden);

// A read filter from "Name[,key=value,...]", or null after printing
// "Unknown ReadFilter %s\n" when the name is not registered.
ReadFilter* createReadFilter(const char* text);

// Process-wide progress level (option progress), read by the traversal.
extern int progressLevel;
