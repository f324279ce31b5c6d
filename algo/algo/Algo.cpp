/*
 * Supplies the shared plumbing of the algorithms: lookup by name, the run-mode check, temporary
 * file names, read ownership between steps, provenance lines and help output. Builders enter
 * themselves in one process-wide registry, from which both findAlgoBuilder and the help code
 * construct algorithms. An algorithm's modes mask links two parts: printHelp sets the Help bit in
 * it, and init() tests the current mode against it.
 */
#include "algo/algo/Algo.h"

#include <assert.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cmdline.h"
#include "base/exception.h"
#include "base/exitcleanup.h"
#include "base/tempfile.h"
#include "algo/algo/OptionSet.h"
#include "readdata/interval.h"

AlgoRegistry& algoRegistry() {
  // The registry is complete before the constructor of a static builder that registers in it
  // finishes, so it is destroyed after that builder, whose destructor can still unregister.
  static AlgoRegistry registry;
  return registry;
}

void registerAlgoBuilder(const char* name, AlgoBuilder* builder) { algoRegistry()[name] = builder; }

void unregisterAlgoBuilder(const char* name, AlgoBuilder* builder) {
  AlgoRegistry& reg = algoRegistry();
  auto it = reg.find(name);
  // The pointer comparison keeps a builder that has been replaced under its name from removing its
  // successor.
  if (it != reg.end() && it->second == builder) reg.erase(it);
}

AlgoBuilder* findAlgoBuilder(const std::string& name) {
  AlgoRegistry& reg = algoRegistry();
  auto it = reg.find(name);
  return it == reg.end() ? nullptr : it->second;
}

void Algo::init() {
  int32_t m = ctx->mode;
  // The unsigned cast turns negative modes into large values, so the shift stays within 0 to 31.
  // With modes = 5, bits 0 and 2 are set: modes 0 and 2 pass, and mode 1 throws.
  if (static_cast<uint32_t>(m) < 32 && ((modes >> m) & 1)) return;
  char msg[256];
  if (static_cast<uint32_t>(m) > 2) {
    snprintf(msg, sizeof msg, "Algo %s unknown mode %d", name.c_str(), m);
  } else {
    static const char* const kModeNames[] = {"traversal", "sharded traversal", "non-traversal"};
    snprintf(msg, sizeof msg, "Algo %s does not support %s mode", name.c_str(), kModeNames[m]);
  }
  throw RuntimeError(msg);
}

void Algo::deleteEngine(Engine* engine) { delete engine; }

void Algo::Engine::init() {
  regionStart = ctx->shard.start;
  regionEnd = ctx->shard.end;
}

void Algo::Engine::exec_no_coor() {
  // Only algorithms that asked for unmapped reads get here.
  const Algo& a = *algo;
  if (a.ignoreNoCoor()) {
    // A programming error in every build type, so not an assert().
    fprintf(stderr, "%s:%d: %s: Assertion `!algo.ignoreNoCoor()' failed.\n", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    abort();
  }
}

std::string Algo::tempfile(const std::string& dir, const std::string& path, int slen) {
  return make_temp_file(dir, path, slen);
}

std::string Algo::Engine::tempfile(const std::string& file, int slen) const {
  char serial[16];
  snprintf(serial, sizeof serial, "_%d", ctx->shard.serial);
  // The suffix length is clamped to the name. For "out.bam" with slen 4 and serial 7, the name
  // passed on is "out_7.bam", again with a suffix of 4.
  size_t keep = slen < 0 ? 0 : static_cast<size_t>(slen);
  if (keep > file.size()) keep = file.size();
  std::string name = file.substr(0, file.size() - keep) + serial + file.substr(file.size() - keep);
  return Algo::tempfile(algo->ctx->tempDir, name, static_cast<int>(keep));
}

Locus Algo::Engine::stepLowerBound(Locus start) const {
  const Shard& shard = ctx->shard;
  if (!shard.source || start != shard.source->start) return start;
  // The flat intervals of a run are one array indexed by group.
  if (shard.group <= 0) return 0;
  // Stepping back one element is valid only because group is above 0 here. With intervals [100,
  // 200) and [500, 600) on one contig, the step at 500 answers 200, while a step at 550 has
  // already returned 550.
  const Interval* before = shard.source - 1;
  const char* a = before->contig;
  const char* b = shard.source->contig;
  if (a == b || (a && b && strcmp(a, b) == 0)) return before->end;
  return 0;
}

std::string algoCommandLine(const std::string& cmd, int argc, char** argv, CommandLineForm form) {
  static const char kShardOption[] = "--shard";
  std::string out;
  size_t at = form == CommandLineForm::ShardNeutral ? cmd.find(kShardOption) : std::string::npos;
  // Remembered now because the loop below moves at to npos, and the last argument is replaced only
  // if an option was found.
  const bool sharded = at != std::string::npos;
  size_t from = 0;
  while (at != std::string::npos) {
    out.append(cmd, from, at - from);
    // Skips the option, its value and the spaces around it, so "driver --shard chr1:1-100 -t 4"
    // becomes "driver -t 4".
    size_t p = at + strlen(kShardOption);
    while (p < cmd.size() && cmd[p] == ' ') ++p;
    while (p < cmd.size() && cmd[p] != ' ') ++p;
    while (p < cmd.size() && cmd[p] == ' ') ++p;
    from = p;
    at = cmd.find(kShardOption, from);
  }
  out.append(cmd, from, std::string::npos);
  out += " --algo";
  for (int i = 0; i < argc; ++i) {
    out += ' ';
    out += sharded && i == argc - 1 ? "PELMORIX_SHARDED_BAM_OUTPUT" : argv[i];
  }
  // Masking comes before quoting, so it works on text without the added backslashes.
  out = redactCommandLine(out);
  if (form != CommandLineForm::Quoted) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

int printAlgoHelp(int argc, char** argv) {
  AlgoRegistry& reg = algoRegistry();
  if (argc <= 1) {
    fprintf(stderr, "\nAvailable algos:\n");
    for (const auto& [name, builder] : reg)
      if (builder->listed()) fprintf(stderr, "  %s\n", name.c_str());
    fprintf(stderr, "\nFor specific algo help information, type\n");
    fprintf(stderr, "  driver --help algo algo_name\n");
    return 0;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    auto it = reg.find(argv[i]);
    if (it == reg.end()) {
      fprintf(stderr, "Unknown algo %s\n", argv[i]);
      // An unknown name makes the final status 1, but the names after it are still handled.
      status = 1;
      continue;
    }
    AlgoContext ctx;
    ctx.mode = Help;
    char* args[2] = {argv[i], nullptr};
    // Neither init() nor done() is called here, so usage output has to come from construction
    // itself. The context is declared in the loop body and outlives the algorithm, which keeps a
    // pointer to it.
    delete it->second->create(ctx, 1, args);
  }
  return status;
}

std::string Algo::usageText(const char* driverArgs, const char* algoArgs) const {
  return "Usage for " + name + ":\n  driver " + driverArgs + " \\\n         --algo " + name + " " + algoArgs + "\n\n";
}

bool Algo::printHelp(OptionSet& opts, const std::string& usage) {
  if (ctx->mode != Help) return false;
  // With this bit set, a later init() accepts Help mode instead of throwing.
  modes |= 1 << Help;
  fputs(usage.c_str(), stderr);
  opts.usage(stderr, "Options for %s:\n", name.c_str());
  return true;
}
