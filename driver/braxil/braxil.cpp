/*
 * Turns the command line into one subcommand run and holds the option, checking and statistics
 * helpers that the subcommands share. braxil_main sets up signals and the list of run files, then
 * passes the chosen subcommand an argv that begins with its own name. sort and fastq share one
 * path: sort_main fills a RunSettings, then run_sort reads the input into a Sorter and merges the
 * sorted parts into a BAM or FASTQ writer on the same worker pool. The echoed command line is a
 * global that has to be filled before a subcommand starts.
 */
#include "driver/braxil/braxil.h"

#include <getopt.h>
#include <signal.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "algo/algo/OptionSet.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/exitcleanup.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "base/runfiles.h"
#include "base/strutil.h"
#include "driver/braxil/bamreader.h"
#include "driver/braxil/bamwriter.h"
#include "driver/braxil/diff.h"
#include "driver/braxil/extract.h"
#include "driver/braxil/fastqwriter.h"
#include "driver/braxil/lifter.h"
#include "driver/braxil/sorter.h"

namespace braxil {

namespace {

std::string g_command_line;

// The all-null row ends the table. sort_main takes 'k' itself; the other rows go through
// apply_stage_option.
const OptionSet::Entry kSortOptions[] = {
    kInputRow,
    kBamOutputRow,
    kPartsRow,
    {"sort_key", 1, 'k', "Sort key coord or qname (default: coord)"},
    kThreadsRow,
    kOutputOptionRow,
    {nullptr, 0, 0, nullptr},
};

const OptionSet::Entry kFastqOptions[] = {
    kInputRow,       kPartsRow,       kFastqOutputRow, kThreadsRow,
    kOutputOptionRow, kQnameSuffixRow, kCopyTagRow,    {nullptr, 0, 0, nullptr},
};

int print_usage(const char* prog) {
  fprintf(stderr, "Usage: %s <subcommand> [options]\n", prog);
  fprintf(stderr, "\nAvailable subcommands:\n");
  fprintf(stderr, "  extract\n");
  fprintf(stderr, "  lift\n");
  fprintf(stderr, "  version\n");
  fprintf(stderr, "\nFor help on a specific subcommand, type\n");
  fprintf(stderr, "  %s help <subcommand>\n", prog);
  return 1;
}

// sort and fastq: parse, check, run.
int sort_main(int argc, char** argv, bool fastq) {
  OptionSet set;
  set.addTable(fastq ? kFastqOptions : kSortOptions);
  // argc counts the subcommand's name, so less than 2 means no options at all. That prints the
  // usage instead of waiting on standard input, the default source.
  if (argc < 2) return print_subcommand_usage(argv[0], set);
  RunSettings s;
  s.fastq = fastq;
  s.threads = hardware_threads();
  std::string key;
  bool have_key = false;
  // Sees just the options that the shared rows do not cover. Returning -1 goes on with parsing; 0
  // or more ends the run with that status.
  const int status = parse_stage_options(set, argc, argv, s, [&](int c, const char* arg) {
    switch (c) {
      case 'k': key = arg; have_key = true; return -1;
      default:
        return print_unknown_option(argv[0], set);
    }
  });
  if (status >= 0) return status;
  if (optind < argc) {
    fprintf(stderr, "Incorrect number of parameters\n");
    if (!fastq) print_subcommand_usage(argv[0], set);
    return 1;
  }
  // Worked out after parsing, because it depends on the final thread count: -t 16 without -p gives
  // (16 + 3) / 4 = 4 parts.
  if (s.parts <= 0) s.parts = default_parts(s.threads);
  if (!output_options_valid(s.output_options)) return 1;
  if (!fastq && !bam_output_name_valid(s.output, "-o")) return 1;
  // "coord" needs no action, as qname is false by default.
  if (have_key && key != "coord") {
    if (key == "qname") {
      s.qname = true;
    } else {
      fprintf(stderr, "Unknown sorting key: %s\n", key.c_str());
      return 1;
    }
  }
  // run_sort picks its order from qname, so fastq has to set it to get the records grouped by read
  // name.
  if (fastq) s.qname = true;
  echo_command_line();
  list_run_files(s.input, {s.output});
  return run_sort(s);
}

}  // namespace

// The 1 returned here is what the answer lambda in braxil_main turns into 0 when the user asked
// for help.
int print_subcommand_usage(const char* name, OptionSet& set) {
  fprintf(stderr, "Usage: braxil %s [options]\n", name);
  set.usage(stderr, "\nOptions:\n");
  fprintf(stderr, "%s", kTempFilesNote);
  return 1;
}

int print_unknown_option(const char* name, OptionSet& set) {
  fprintf(stderr, "Unknown option\n");
  return print_subcommand_usage(name, set);
}

void echo_command_line() { fprintf(stderr, "cmdline: %s\n", g_command_line.c_str()); }

void list_run_files(const std::string& input, const std::vector<std::string>& outputs) {
  runfiles::addInputWithIndexes(input, std::string());
  for (const std::string& out : outputs)
    if (!out.empty()) runfiles::declareOutput(out, "output");
}

int hardware_threads() {
  return usable_cpu_count();
}

// A count read whole within [lo, hi]; otherwise message (with the text)
// and false.
bool parse_count(const char* text, int lo, int hi, int* out, const char* message) {
  // When optionInt throws, the assignment has not happened, so *out keeps its earlier value.
  try {
    *out = optionInt("", "", text, lo, hi);
    return true;
  } catch (const InvalidArgument&) {
    // message serves as the format string, so it must hold exactly one %s, for the text.
    fprintf(stderr, message, text);
    return false;
  }
}

bool parse_thread_count(const char* text, int* threads) {
  return parse_count(text, 1, kMaxThreadCount, threads, "Invalid thread count %s\n");
}

// Rounds threads / 4 up, so one thread or more gives at least one part: 4 threads give 1, 5 give
// 2.
int default_parts(int threads) { return (threads + 3) / 4; }

int apply_stage_option(int c, const char* arg, StageSettings& s) {
  switch (c) {
    case 'i': s.input = arg; return 1;
    case 'o': s.output = arg; return 1;
    // 0 is accepted and means the default, which sort_main, extract_main and run_sort's fallback
    // handle after parsing.
    case 'p': return parse_count(arg, 0, INT_MAX, &s.parts, "Invalid num_parts %s\n") ? 1 : -1;
    case 't': return parse_thread_count(arg, &s.threads) ? 1 : -1;
    case 'O': parse_key_values(arg, s.output_options, ',', '='); return 1;
    default: return 0;
  }
}

// Overload resolution picks this version for RunSettings and ExtractSettings, because
// FastqStageSettings is their nearer base.
int apply_stage_option(int c, const char* arg, FastqStageSettings& s) {
  switch (c) {
    case 'S': s.qname_suffix = arg; return 1;
    case 'T':
      s.copy_tags = arg;
      // A separate flag tells an empty -T from one that was not given.
      s.have_copy_tags = true;
      return 1;
    // Without the cast the call would choose this same overload again and recurse without end.
    default: return apply_stage_option(c, arg, static_cast<StageSettings&>(s));
  }
}

bool output_options_valid(const std::map<std::string, std::string>& options) {
  // A misspelt key would otherwise be dropped without a word.
  const std::string unknown = unknown_output_option(options);
  if (!unknown.empty()) {
    std::string known;
    for (const char* k : kOutputOptionKeys) known += std::string(known.empty() ? "" : ", ") + k;
    fprintf(stderr, "Unknown output option %s (known: %s)\n", unknown.c_str(), known.c_str());
    return false;
  }
  const std::string bad = check_output_options(options);
  if (bad.empty()) return true;
  fprintf(stderr, "Invalid output option %s\n", bad.c_str());
  return false;
}

bool bam_output_name_valid(const std::string& path, const char* option) {
  // suffix must be in lower case, since only the path's letters are lowered. The unsigned char
  // cast keeps tolower defined for bytes above 127.
  auto ends_with = [&](const char* suffix) {
    const size_t n = strlen(suffix);
    if (path.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (tolower(static_cast<unsigned char>(path[path.size() - n + i])) != suffix[i]) return false;
    return true;
  };
  if (!ends_with(".cram") && !ends_with(".sam")) return true;
  fprintf(stderr, "Output %s %s: braxil writes BAM only (name the file .bam, or - for standard output)\n", option,
          path.c_str());
  return false;
}

// Called between reading and merging, so that idle time from the read phase does not carry over
// into the merge figures.
void reset_idle_counter() {
  if (ResourceProfiler::Counter* idle = ResourceProfiler::counter("idle")) {
    idle->user_us = 0;
    idle->sys_us = 0;
    idle->real_us = 0;
    idle->timed_calls = 0;
    idle->untimed_calls = 0;
  }
}

int print_run_statistics(const StatsMap& stats) {
  std::string text;
  for (const auto& [key, values] : stats) {
    text += key + ":";
    for (const std::string& v : values) text += " " + v;
    text += "\n";
  }
  // Everything goes to standard error, because standard output may be carrying the BAM or FASTQ
  // data.
  std::ostringstream prof;
  ResourceProfiler::report(prof, false);
  text += prof.str();
  fputs(text.c_str(), stderr);
  return 0;
}

int run_sort(const RunSettings& s) {
  WorkerPool workers(s.threads);
  thread_coop& pool = workers.pool();
  // Repeats the default for callers that fill RunSettings themselves and leave parts at 0.
  int parts = s.parts > 0 ? s.parts : default_parts(s.threads);
  auto* reader = new AutoReader(s.input, static_cast<size_t>(parts), s.sam_block_size);
  // The sorter and the writer share this one indexer, so it is deleted after both.
  Indexer* indexer = s.qname ? static_cast<Indexer*>(new QNameIndexer) : static_cast<Indexer*>(new CoordIndexer);
  auto* sorter = new Sorter(indexer, pool, s.sort_block_size, 2 * static_cast<size_t>(s.threads),
                            static_cast<size_t>(parts), s.part_size, s.output);
  workers.run_phase([&] { reader->run(pool, *sorter); });
  StatsMap stats;
  reader->stats(stats);
  // A copy, so the writer's header does not hang on the reader's lifetime.
  const Header header = reader->header();
  reset_idle_counter();
  BlockStage* writer;
  if (s.fastq) {
    auto* fq = new FastqWriter(s.output, s.output_options, header, pool, indexer, s.fastq_block_size);
    if (!s.qname_suffix.empty()) fq->qname_suffix = s.qname_suffix;
    if (s.have_copy_tags) fq->set_copy_tags(s.copy_tags);
    writer = fq;
  } else {
    writer = new BamWriter(s.output, s.output_options, header, pool, indexer);
  }
  workers.run_phase([&] { sorter->merge(*writer, pool); });
  // The casts must follow the same flag that chose the writer's type above.
  if (s.fastq)
    static_cast<FastqWriter*>(writer)->add_output_stats(stats);
  else
    static_cast<BamWriter*>(writer)->add_output_stats(stats);
  delete reader;
  delete writer;
  delete sorter;
  delete indexer;
  // The stages were given the pool, so the workers stop after the last of them is deleted.
  workers.stop();
  return print_run_statistics(stats);
}

int braxil_main(int argc, char** argv) {
  install_resource_guards();
  // Remote inputs; this also ignores SIGPIPE, so a closed output ends the
  // run with its write error.
  setup_storage_client();
  if (argc < 2) return print_usage(argv[0]);
  std::vector<std::string> words(argv, argv + argc);
  // Object URLs without their user part and query (secrets).
  g_command_line = shown_urls(join(words, ' '));
  if (!strcmp(argv[1], "version") || !strcmp(argv[1], "--version")) {
    printf("%s\n", kProgramVersion);
    return 0;
  }
  std::vector<char*> args(argv, argv + argc);
  bool asked_help = false;
  if (!strcmp(argv[1], "help") || !strcmp(argv[1], "--help")) {
    if (argc < 3 || !strcmp(argv[2], "help") || !strcmp(argv[2], "version")) return print_usage(argv[0]);
    // "braxil help sort" becomes "braxil sort", so sort_main sees argc 1 and prints its usage.
    args = {argv[0], argv[2]};
    asked_help = true;
  }
  // Keeps the null end that main's argv has. n below leaves it out: for "braxil sort -i x" n is 4
  // and the subcommand gets 3 words.
  args.push_back(nullptr);
  install_crash_handlers();
  (void)check_zlib_version();
  ExitCleanup::installSignalHandlers();
  // The cleanup handlers take SIGPIPE too; it stays ignored, so that a
  // closed output ends the run with its write error.
  signal(SIGPIPE, SIG_IGN);
  // Every file the run reads or writes is listed from here on, so that no
  // output replaces an input or another output.
  runfiles::enable(argc, argv);
  int n = static_cast<int>(args.size()) - 1;
  char** sub = args.data() + 1;
  const char* name = sub[0];
  runfiles::setOwner(std::string("braxil ") + name);
  // Help that was asked for is an answer, not a usage error: status 0.
  auto answer = [asked_help](int status) { return asked_help && status == 1 ? 0 : status; };
  try {
    if (!strcmp(name, "fastq")) return answer(sort_main(n - 1, sub, true));
    if (!strcmp(name, "sort")) return answer(sort_main(n - 1, sub, false));
    if (!strcmp(name, "extract")) return answer(extract_main(n - 1, sub));
    if (!strcmp(name, "diff")) return answer(diff_main(n - 1, sub));
    if (!strcmp(name, "lift")) return answer(lift_main(n - 1, sub));
  } catch (const Exception&) {
    // Control must not come back from here, or the run would go on to report an unknown
    // subcommand.
    die_with_exception();
  }
  fprintf(stderr, "Unknown subcommand %s\n", name);
  return 1;
}

}  // namespace braxil
