/*
 * Turns the global command line into a DriverOptions record and, in a second step, its region
 * options into interval lists. parse walks the options through the table, creates filters and
 * header modifiers at once, then settles the run mode and the defaults that depend on it. Interval
 * and shard values stay as text until loadRegions is called with the contig names, so it must run
 * after parse. Bad option values end the process inside parse, while loadRegions reports failure
 * by returning false.
 */
#include "driver/DriverOptions.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "base/version.h"
#include "base/cmdline.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/http/url.h"
#include "base/procguard.h"
#include "base/strutil.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/cram/cram.h"
#include "readdata/fahandle.h"
#include "readdata/replacerg.h"

int progressLevel = 1;

namespace {


// An entry with a letter comes back from set.parse as that letter and is handled in parse's
// switch. One with 0 is found by its index and matched by name in the strcmp chain, so a new
// long-only option needs a branch there as well.
const OptionSet::Entry kDriverOptions[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_ref_gap", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"replace_rg", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

void printTopicList() {
  fprintf(stderr, "\nFor algo or other help information, type\n");
  for (const std::string& t : listHelpTopics(false)) fprintf(stderr, "  driver --help %s\n", t.c_str());
}

// An integer option read whole within [lo, hi]; otherwise "Invalid <name>
// <text>" and exit 1. message replaces that line's format (one %s, the text).
int globalInt(const char* name, const char* text, int lo, int hi, const char* message = nullptr) {
  // Callers need no error check: a value that comes back lies within [lo, hi], and a refused one
  // ends the process here.
  try {
    return optionInt("", name, text, lo, hi);
  } catch (const InvalidArgument&) {
    if (message)
      fprintf(stderr, message, text);
    else
      fprintf(stderr, "Invalid %s %s\n", name, text);
    exit(1);
  }
}

// Decimal number with an optional K, M or G (either case); false when
// anything else follows the number, when there is no number, and for a
// negative size or one past 63 bits.
bool parseMemorySize(const char* text, int64_t& out) {
  // strtoll itself would skip leading blanks and take a sign, so the first character must be a
  // digit: "-1", "+5" and " 5" are refused here.
  if (!(*text >= '0' && *text <= '9')) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0) return false;
  // The suffix is a power of two: "6G" gives v = 6 and shift = 30, so 6 << 30 = 6442450944 bytes.
  int shift = 0;
  switch (*end) {
    case '\0': break;
    case 'k': case 'K': shift = 10; ++end; break;
    case 'm': case 'M': shift = 20; ++end; break;
    case 'g': case 'G': shift = 30; ++end; break;
    default: return false;
  }
  // Comparing with the limit shifted down tests for overflow before the shift is done. With G the
  // largest number accepted is 8589934591. A character after the suffix, as in "6GB", is refused
  // too.
  if (*end != '\0' || v > (INT64_MAX >> shift)) return false;
  out = static_cast<int64_t>(static_cast<uint64_t>(v) << shift);
  return true;
}

// Builds the filter through the registry, so a build without it yields a message instead of a link
// error. The table path becomes the parameter text: "-q recal.txt" gives "table=recal.txt". On
// null the reason has been printed already, and parse adds its own line and exits.
ReadFilter* createQualCalFilter(const char* table) {
  static const char kName[] = "QualCalFilter";
  ReadFilterBuilder* b = findReadFilterBuilder(kName);
  if (!b) {
    fprintf(stderr, "%s is not available in this build (base quality recalibration is not built)\n", kName);
    return nullptr;
  }
  std::string params = std::string("table=") + table;
  try {
    return b->create(kName, params.c_str());
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", shown_urls(e.what()).c_str());
    return nullptr;
  }
}

}  // namespace

const OptionSet::Entry* driverOptionTable() { return kDriverOptions; }

// Deleting null does nothing, so handles that were not opened need no test.
DriverOptions::~DriverOptions() {
  delete readCache;
  for (BAMHandle* h : inputHandles) delete h;
  for (ReadFilter* f : readFilters) delete f;
  for (ReadHeaderModifier* m : headerModifiers) delete m;
  delete reference;
  delete intervals;
}

// The map is sorted by key, so the text does not depend on the order of the options: b=2 and a=1
// give "a=1,b=2". An empty map gives an empty text.
std::string DriverOptions::cramReadOptionText() const {
  std::string s;
  for (const auto& [k, v] : cramReadOptions) {
    if (!s.empty()) s += ',';
    s += k;
    s += '=';
    s += v;
  }
  return s;
}

// The map is built on the first call, so static initializers elsewhere can add topics whatever
// order they run in.
std::map<std::string, HelpHandler>& helpTopics() {
  static std::map<std::string, HelpHandler> topics;
  return topics;
}

std::vector<std::string> listHelpTopics(bool includeHidden) {
  std::vector<std::string> out;
  // The empty test comes before name[0] and counts an unnamed topic as visible. Names come out
  // sorted, as the map holds them.
  for (const auto& [name, handler] : helpTopics())
    if (includeHidden || name.empty() || name[0] != '_') out.push_back(name);
  return out;
}

void printDriverUsage(const char* progname, OptionSet& set) {
  fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", progname);
  set.usage(stderr, "\nOptions:\n");
  printTopicList();
}

// A filter that throws while it is made is reported like one that rejects
// its options: its message here, the caller's message and status 1 after.
ReadFilter* createReadFilter(const char* text) {
  try {
    return createFilterFromString(text);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", shown_urls(e.what()).c_str());
    return nullptr;
  }
}

void DriverOptions::parse(DriverOptions& o, OptionSet& set, int argc, char** argv) {
  // Read before the options, so that --temp_dir replaces the value from the environment.
  if (const char* env = getenv("PELMORIX_TMPDIR")) o.tempDir = env;
  o.commandLine = argv[0];
  for (int i = 1; i < argc; ++i) {
    o.commandLine += ' ';
    o.commandLine += argv[i];
  }
  // Headers and reports carry this text: keep the secrets of URLs out.
  o.commandLine = redactCommandLine(o.commandLine);

  // When both are given, the later one on the command line wins.
  int32_t chosenMode = -1;  // set by passthru or help
  const char* lastReplaceRg = nullptr;
  size_t lastReplaceRgInput = 0;
  int c, idx = 0;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    const char* name = nullptr;
    switch (c) {
      case 'r':
        o.referencePath = optarg;
        continue;
      case 'i':
        o.inputs.push_back(optarg);
        continue;
      case 'q': {
        ReadFilter* f = createQualCalFilter(optarg);
        if (!f) {
          fputs(err_msg("Invalid QualCal table \"%s\"\n", optarg), stderr);
          exit(1);
        }
        o.readFilters.push_back(f);
        continue;
      }
      case 't':
        // Values below 1 are refused, which leaves -1 free to mean that no count was given.
        o.threadCount = globalInt("thread_count", optarg, 1, kMaxThreadCount, "Invalid thread count %s\n");
        continue;
      case 'h':
        chosenMode = Help;
        continue;
      case 0:
        name = set.getEntries()[idx].name;
        break;
      default:
        fprintf(stderr, "Unknown option\n");
        printDriverUsage(argv[0], set);
        exit(1);
    }

    if (!strcmp(name, "interval")) {
      // Read once the contigs are known (loadRegions).
      if (!o.intervals) o.intervals = new IntervalList;
      // A non-null intervals tells loadRegions that the option was used; the value itself waits
      // here.
      o.intervalArgs.emplace_back(optarg);
    } else if (!strcmp(name, "interval_padding")) {
      o.intervalPadding = globalInt(name, optarg, INT_MIN, INT_MAX);
    } else if (!strcmp(name, "skip_no_coor")) {
      o.skipNoCoor = 1;
    } else if (!strcmp(name, "passthru")) {
      chosenMode = NonTraversal;
    } else if (!strcmp(name, "scheduler_capacity")) {
      o.schedulerCapacity = static_cast<uint32_t>(globalInt(name, optarg, 0, INT_MAX));
    } else if (!strcmp(name, "traverse_group_ref_len")) {
      o.groupLength = globalInt(name, optarg, INT_MIN, INT_MAX);
    } else if (!strcmp(name, "traverse_group_ref_gap")) {
      o.groupGap = globalInt(name, optarg, INT_MIN, INT_MAX);
    } else if (!strcmp(name, "inter_traverse_group_steal_policy")) {
      if (!strcasecmp(optarg, "least")) o.interPolicy = InterLeast;
      else if (!strcasecmp(optarg, "most")) o.interPolicy = InterMost;
      else if (!strcasecmp(optarg, "random")) o.interPolicy = InterRandom;
      else {
        fprintf(stderr, "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n", optarg);
        exit(1);
      }
    } else if (!strcmp(name, "intra_traverse_group_steal_policy")) {
      if (!strcasecmp(optarg, "first")) o.intraPolicy = IntraFirst;
      else if (!strcasecmp(optarg, "last")) o.intraPolicy = IntraLast;
      else if (!strcasecmp(optarg, "random")) o.intraPolicy = IntraRandom;
      else {
        fprintf(stderr, "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n", optarg);
        exit(1);
      }
    } else if (!strcmp(name, "scheduler_memory_capacity")) {
      if (!parseMemorySize(optarg, o.schedulerMemoryCapacity)) {
        fprintf(stderr, "Invalid %s %s\n", name, optarg);
        exit(1);
      }
    } else if (!strcmp(name, "shard")) {
      // Read once the contigs are known (loadRegions).
      o.shardTexts.emplace_back(optarg);
    } else if (!strcmp(name, "traverse_param")) {
      // Two positive numbers, "length/step": zero-length shards or steps
      // would never advance the walkers.
      const char* slash = strchr(optarg, '/');
      // "1000000/1000" splits into length "1000000" and step "1000". Without a slash the throw
      // below leads to the same message as a bad number.
      const std::string length(optarg, slash ? size_t(slash - optarg) : strlen(optarg));
      try {
        if (!slash) throw InvalidArgument(name);
        o.shardLength = static_cast<uint32_t>(optionInt("", name, length.c_str(), 1, INT_MAX));
        o.step = static_cast<uint32_t>(optionInt("", name, slash + 1, 1, INT_MAX));
      } catch (const InvalidArgument&) {
        fprintf(stderr, "Invalid %s %s\n", name, optarg);
        exit(1);
      }
    } else if (!strcmp(name, "temp_dir")) {
      o.tempDir = optarg;
    } else if (!strcmp(name, "progress")) {
      progressLevel = globalInt(name, optarg, 0, INT_MAX);
    } else if (!strcmp(name, "cram_read_options")) {
      split_map(optarg, ",", "=", o.cramReadOptions);
      try {
        cram_check_option_values(o.cramReadOptions, false);
      } catch (const std::exception& e) {
        fputs(e.what(), stderr);
        exit(1);
      }
    } else if (!strcmp(name, "version")) {
      // Exits while the options are still being read, so an error in an earlier option is reported
      // first and later options are not looked at.
      printf("%s\n", kProgramVersion);
      exit(0);
    } else if (!strcmp(name, "query_error_format")) {
      print_error_formats(stderr);
      exit(0);
    } else if (!strcmp(name, "read_filter")) {
      ReadFilter* f = createReadFilter(optarg);
      if (!f) {
        fputs(err_msg("Invalid read filter string \"%s\"\n", optarg), stderr);
        exit(1);
      }
      // Shares one list with qual_cal, so both kinds keep their command-line order.
      o.readFilters.push_back(f);
    } else if (!strcmp(name, "replace_rg")) {
      // The number of inputs read so far is the index the next --input will get: in "-i a.bam
      // --replace_rg X -i b.bam" it is 1, the place of b.bam.
      o.headerModifiers.push_back(new ReadGroupModifier(optarg, static_cast<int>(o.inputs.size())));
      lastReplaceRg = optarg;
      lastReplaceRgInput = o.inputs.size();
    }
  }

  // help takes no value in the table, so its topic arrives here as a left-over argument. In other
  // modes a left-over argument is an error.
  if (optind < argc) {
    if (chosenMode == Help) {
      const char* topic = argv[optind];
      auto it = helpTopics().find(topic);
      // The handler sees the topic as its argv[0], and its result becomes the exit status. A topic
      // with a null handler counts as unknown.
      if (it != helpTopics().end() && it->second) {
        exit(it->second(argc - optind, argv + optind));
      }
      fprintf(stderr, "Unknown --help %s\n", topic);
      printTopicList();
      exit(1);
    }
    fprintf(stderr, "driver: extra argument \"%s\"\n", argv[optind]);
    exit(1);
  }

  // An explicit passthru or help stands. Otherwise no input and no reference means NonTraversal,
  // and an input or a reference means Traversal, or ShardedTraversal once a --shard was given.
  int32_t mode = chosenMode;
  bool bare = false;  // no input and no reference
  if (mode < 0) {
    if (o.inputs.empty() && o.referencePath.empty()) {
      if (!o.shardTexts.empty()) {
        fprintf(stderr, "Non-sharded mode with --shard options\n");
        exit(1);
      }
      mode = NonTraversal;
      bare = true;
    } else {
      mode = o.shardTexts.empty() ? Traversal : ShardedTraversal;
    }
  }
  // A bare run has no inputs to check and has already refused --shard.
  if (!bare) {
    for (const std::string& in : o.inputs) {
      if (in == "-") {
        fprintf(stderr, "driver: Don't support \"-\" as input file name\n");
        exit(1);
      }
    }
    // Reached with shards when passthru or help fixed the mode.
    if (!o.shardTexts.empty() && mode != ShardedTraversal) {
      fprintf(stderr, "Non-sharded mode with --shard options\n");
      exit(1);
    }
  }
  o.mode = mode;

  // Checking the last replace_rg is enough: if an input follows it, one follows the earlier ones
  // too. With "-i a.bam --replace_rg X" the stored count 1 equals the number of inputs, so the
  // warning appears.
  if (lastReplaceRg && lastReplaceRgInput >= o.inputs.size())
    fputs(err_msg("Warning: No input BAM is after option --replace_rg %s\n", lastReplaceRg), stderr);

  // The default depends on the mode, so it can't be set before the mode is known.
  if (o.threadCount < 0)
    o.threadCount = mode == NonTraversal ? 1 : usable_cpu_count();
  if (o.threadCount <= 0) o.threadCount = 1;
  // The option accepts any int, so a value such as -5 is raised to 1 here; groupGap is kept as
  // given.
  if (o.groupLength < 1) o.groupLength = 1;

  // The process id keeps runs that share a directory apart: "/tmp" in process 1234 becomes
  // "/tmp/job1234". An empty value stays empty.
  if (!o.tempDir.empty()) o.tempDir += "/job" + std::to_string(static_cast<int>(getpid()));
}

namespace {

// A '/' or the ending of an interval file: BED, Picard list, VCF, text.
bool looksLikeIntervalFile(const std::string& arg) {
  if (arg.find('/') != std::string::npos) return true;
  std::string name = arg;
  // Dropping ".gz" first lets "a.bed.gz" match ".bed".
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  for (const char* end : {".bed", ".interval_list", ".intervals", ".list", ".vcf", ".txt"}) {
    const size_t n = strlen(end);
    // Something must precede the ending, so a file called just ".bed" does not match. The
    // comparison is case-sensitive.
    if (name.size() > n && name.compare(name.size() - n, n, end) == 0) return true;
  }
  return false;
}

}  // namespace

bool DriverOptions::loadRegions(const ContigNames* names) {
  if (intervals) {
    intervals->knownContigs = names;
    for (const std::string& arg : intervalArgs) {
      // A readable file wins over a region text: if a file named like a contig lies in the working
      // directory, the file is read.
      if (access(arg.c_str(), R_OK) != 0) {
        // A value that names no contig and reads as a path is a missing
        // file, not a region.
        if (looksLikeIntervalFile(arg) && !(names && names->count(arg))) {
          fprintf(stderr, "Failed to open interval file %s: %s\n", arg.c_str(), strerror(errno));
          return false;
        }
        if (!intervals->add(arg.c_str(), "--interval")) return false;
        continue;
      }
      // The list grows over several files, so the count before opening shows whether this one
      // added anything: 3 before and 3 after means it is refused. Without names this test is
      // skipped.
      const uint64_t before = intervals->selectingEntryCount();
      if (!intervals->open(arg.c_str())) return false;
      // An empty target list would give an empty output and no word.
      if (names && intervals->selectingEntryCount() == before) {
        fprintf(stderr, "The interval file %s selects no base: it holds no interval of length above 0\n",
                arg.c_str());
        return false;
      }
    }
    intervals->knownContigs = nullptr;
    // Padding goes first so that normalize works on the widened intervals. With padding 10,
    // 100-200 and 205-300 no longer lie apart.
    intervals->pad(intervalPadding);
    intervals->normalize();
  }
  // The parsed regions point into these strings, so the texts must stay unchanged and alive as
  // long as shardRegions is used.
  for (std::string& text : shardTexts)
    if (!parseIntervalString(text.data(), shardRegions, names, "--shard")) return false;
  return true;
}
