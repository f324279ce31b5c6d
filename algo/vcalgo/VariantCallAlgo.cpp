/*
 * Carries a VCF or gVCF run from its options to the closed output file. The constructor fills the
 * header and samples from the run's inputs, the option routines adjust the fields, and init
 * completes the header, builds the annotators and has startWriter write that header out. Shard
 * results then reach merge, which appends each part to the writer, and done closes it. A merge run
 * takes another path: initCommon calls the stored mergeAction and init stops there. The header is
 * shared by all these steps, so whatever belongs in the output must be added before startWriter.
 */
#include "algo/vcalgo/VariantCallAlgo.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/algo/MergeParts.h"
#include "algo/algo/OptionSet.h"
#include "algo/vcalgo/QualityFloor.h"
#include "base/MathUtil.h"
#include "base/cmdline.h"
#include "base/coop.h"
#include "base/exception.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/iohandle.h"

namespace {

// The constructor offers each key to addInfoAnnotation and ignores the answer, so a key without a
// usable builder for the algorithm is left out silently.
const char* const kDefaultInfoKeys[] = {"AC",  "AF",           "AN",        "DP",         "MLEAC",
                                        "MLEAF", "MQ",         "MQ0",       "QD",         "FS",
                                        "SOR", "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                                        "InbreedingCoeff", "ExcessHet"};

// Parsed by parseGQBands into the boundaries 1 to 59, then 60, 70, 80, 90, then 99 and the closing
// INT_MAX: 65 in all. The upper end of a range is exclusive, which is why 60 can start the second
// item.
const char kDefaultBands[] = "1-60,60-99/10,99";

// The add routines admit only keys that have a builder, so a miss in initAnnotators means that
// selection and registry disagree. That is a program error and not bad user input, hence abort
// instead of InvalidArgument.
[[noreturn]] void builderMissing() {
  fprintf(stderr, "algo/vcalgo: internal assertion failed: builder != nullptr\n");
  abort();
}

}  // namespace

// ------------------------------------------------------------------ algorithm

VariantCallAlgo::VariantCallAlgo(const AlgoContext& ctx, const char* name) : Algo(ctx, name) {
  modes = 1 << Traversal;
  if (ctx.reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx.reference->getContigs(contigs, byName);
    header.setContigs(contigs, ctx.reference->build.empty() ? nullptr : ctx.reference->build.c_str());
    header.addLine("reference", ("file://" + redactCommandLine(ctx.reference->getPath())).c_str());
  }
  if (ctx.reads && ctx.reads->getHeader()) {
    const ReadFileHeader* rh = ctx.reads->getHeader();
    // Columns and input samples start out as the same numbering; selectSamples replaces both maps
    // when the user names a subset. A null name becomes an empty one, since a std::string can't be
    // built from null.
    for (size_t i = 0; i < rh->samples.size(); ++i) {
      samples.emplace_back(rh->samples[i] ? rh->samples[i] : "");
      columnToSample.push_back(static_cast<int>(i));
      sampleToColumn.push_back(static_cast<int>(i));
    }
  }
  for (const char* k : kDefaultInfoKeys) addInfoAnnotation(k);
}

VariantCallAlgo::~VariantCallAlgo() {
  delete dbsnpCache;
  delete givenCache;
  for (Annotator* a : annotators) delete a;
  delete writer;  // only after a failure; done() closes and deletes it
}

void VariantCallAlgo::setCommandLine(int argc, char** argv) {
  addCommandLineHeader(algoCommandLine(ctx->commandLine, argc, argv, CommandLineForm::Quoted));
}

void VariantCallAlgo::addCommandLineHeader(const std::string& value) {
  header.addCommandLine(name, value);
}

// The key set holds names only; the annotator itself is made in initAnnotators. Adding a key twice
// changes nothing, and false means that no usable builder exists and the set was left alone.
bool VariantCallAlgo::addInfoAnnotation(const char* key) {
  if (!AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), key, this)) return false;
  infoKeys.insert(key);
  return true;
}

bool VariantCallAlgo::addFormatAnnotation(const char* key) {
  if (!AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), key, this)) return false;
  formatKeys.insert(key);
  return true;
}

// True means the key is known, not that it was selected: removing a known key that is absent
// succeeds without effect.
bool VariantCallAlgo::removeInfoAnnotation(const char* key) {
  if (!AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), key, this)) return false;
  infoKeys.erase(key);
  return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const char* key) {
  if (!AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), key, this)) return false;
  formatKeys.erase(key);
  return true;
}

// Items act in order on the current selection: "none" then "QD" leaves QD alone, while "QD" then
// "none" leaves nothing. Unknown keys are collected so that one run names them all; the valid
// items around them have taken effect by the time of the throw.
void VariantCallAlgo::setAnnotations(const std::vector<std::string>& items) {
  std::string unknown;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    if (item == "none") {
      infoKeys.clear();
      formatKeys.clear();
      continue;
    }
    const bool remove = item[0] == '!';
    const std::string key = remove ? item.substr(1) : item;
    // The INFO registry is asked first and || stops at success, so a key found in both registries
    // changes the INFO set only.
    const bool ok = remove ? (removeInfoAnnotation(key.c_str()) || removeFormatAnnotation(key.c_str()))
                           : (addInfoAnnotation(key.c_str()) || addFormatAnnotation(key.c_str()));
    if (!ok) {
      fprintf(stderr, "%s: unknown annotation %s\n", name.c_str(), key.c_str());
      unknown += (unknown.empty() ? "" : ", ") + key;
    }
  }
  if (!unknown.empty()) throw InvalidArgument(name + ": unknown annotations: " + unknown);
}

// Several keys can share one builder. Keying the map by builder gives them a single annotator,
// which collects its INFO and FORMAT keys before addHeader is called on it.
void VariantCallAlgo::initAnnotators() {
  std::map<AnnotatorBuilder*, Annotator*> made;
  auto take = [&](const AnnotatorBuilder::Registry& reg, const std::string& key, bool info) {
    AnnotatorBuilder* b = AnnotatorBuilder::find(reg, key, this);
    if (!b) builderMissing();
    Annotator*& a = made[b];
    if (!a) a = b->create(emitMode == kEmitGVCF ? 1 : 0);
    (info ? a->infoKeys : a->formatKeys).insert(key);
  };
  for (const std::string& k : infoKeys) take(AnnotatorBuilder::infoRegistry(), k, true);
  for (const std::string& k : formatKeys) take(AnnotatorBuilder::formatRegistry(), k, false);
  // The map is ordered by pointer value, which can differ from run to run. Sorting by rank, then
  // by serial for equal ranks, makes the annotator order, and with it the order of the addHeader
  // calls, repeatable.
  std::vector<std::pair<AnnotatorBuilder*, Annotator*>> order(made.begin(), made.end());
  std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
    return x.first->rank != y.first->rank ? x.first->rank < y.first->rank : x.first->serial < y.first->serial;
  });
  for (auto& [b, a] : order) annotators.push_back(a);
  for (Annotator* a : annotators) a->addHeader(header);
}

// Boundaries must rise strictly and start above 0, because 0 is the implied lower end of the first
// band. Null text gives the single boundary INT_MAX; empty text or an empty item leaves a at 0 and
// is refused. After false, bands may hold the items parsed so far.
bool VariantCallAlgo::parseGQBands(std::vector<int>& bands, const char* text) {
  bands.clear();
  if (text) {
    std::string all(text);
    size_t from = 0;
    while (from <= all.size()) {
      size_t comma = all.find(',', from);
      std::string item = all.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      int a = 0, b = 0, step = 1;
      int n = sscanf(item.c_str(), "%d-%d/%d", &a, &b, &step);
      // A lone number n is treated as the range n to n+1, so "99" adds just 99. The 64-bit type
      // keeps that +1, and the stepping below, from overflowing near INT_MAX.
      const int64_t hi = n == 1 ? static_cast<int64_t>(a) + 1 : b;
      const int last = bands.empty() ? 0 : bands.back();
      if (a <= last || a >= hi || step <= 0) return false;
      for (int64_t v = a; v < hi; v += step) bands.push_back(static_cast<int>(v));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  // An explicit INT_MAX at the end of the text is not doubled, so the boundaries stay strictly
  // rising.
  if (bands.empty() || bands.back() != INT_MAX) bands.push_back(INT_MAX);
  return true;
}

// A line with an empty first field continues the group above it: "G1<tab>S1" followed by "<tab>S2"
// gives G1 the members S1 and S2. A group name that comes back later also adds to its earlier
// members. Sample names are not checked here but in createWriter, once the columns are known.
void VariantCallAlgo::loadSplitConfig(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f)
    throw InvalidArgument(name + ": failed to open split config file " + path + ", " + strerror(errno));
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
  char* line = nullptr;
  size_t cap = 0;
  std::unique_ptr<char, void (*)(void*)> lineGuard(nullptr, free);
  size_t lineNo = 0;
  std::string group;
  bool haveGroup = false;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) >= 0) {
    // getline may have moved the buffer and freed the old one. The guard therefore lets go of its
    // old pointer without freeing it, then takes the current one.
    lineGuard.release();
    lineGuard.reset(line);
    ++lineNo;
    std::string s(line, static_cast<size_t>(len));
    if (!s.empty() && s[0] == '#') continue;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\t')) s.pop_back();
    if (s.empty()) continue;
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
      size_t tab = s.find('\t', from);
      fields.push_back(s.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (fields[0].empty()) {
      if (!haveGroup) {
        fprintf(stderr, "%s: Missing split group name at line %zu in file %s\n", name.c_str(), lineNo, path);
        throw InvalidArgument(name + ": failed to load split config file " + path);
      }
    } else {
      group = fields[0];
      haveGroup = true;
    }
    // The lookup creates the group even when no member follows, which lets createWriter report it
    // as empty.
    std::vector<std::string>& members = splitGroups[group];
    for (size_t i = 1; i < fields.size(); ++i)
      if (!fields[i].empty()) members.push_back(fields[i]);
  }
}

int VariantCallAlgo::parseEmitMode(const char* text) {
  // The position of a name is its EmitMode value, so this list and the enum must keep the same
  // order: "gvcf" is 3, kEmitGVCF.
  static const char* const names[] = {"variant", "confident", "all", "gvcf"};
  for (int i = 0; i < 4; ++i)
    if (strcasecmp(text, names[i]) == 0) return i;
  return -1;
}

GVCFWriter* VariantCallAlgo::createWriter(const std::string& algoName, const std::string& outPath,
                                          const std::map<std::string, std::vector<std::string>>& groups,
                                          VCFHeader& hdr, const GenomeIndex::Param& options) {
  // With noOptimize, as startWriter sets it for sharded runs, the groups are ignored and a plain
  // writer results; mergePartialFiles clears the flag, so the split can happen there. The caller
  // owns the returned writer, and the unique_ptr frees it if open throws.
  if (groups.empty() || options.noOptimize) {
    auto w = std::make_unique<GVCFWriter>(algoName, options);
    w->open(outPath.c_str());
    return w.release();
  }
  // Changes the caller's header, so the header must be written after this call.
  hdr.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
  std::map<std::string, int> column;
  for (size_t i = 0; i < hdr.samples.size(); ++i) column.emplace(hdr.samples[i], static_cast<int>(i));
  // Each configuration problem is printed and counted before the one throw, so a user sees them
  // together. Every sample must belong to exactly one group, and a name listed twice within a
  // group counts as a problem too.
  int problems = 0;
  std::map<std::string, std::string> owner;
  for (const auto& [group, members] : groups) {
    if (members.empty()) {
      fprintf(stderr, "%s: empty split group '%s'\n", algoName.c_str(), group.c_str());
      ++problems;
    }
    for (const std::string& s : members) {
      if (!column.count(s)) {
        fprintf(stderr, "%s: unknown sample name '%s' in split group '%s'\n", algoName.c_str(), s.c_str(),
                group.c_str());
        ++problems;
      } else if (owner.count(s)) {
        fprintf(stderr, "%s: sample name '%s' in both split group '%s' and '%s'\n", algoName.c_str(), s.c_str(),
                group.c_str(), owner[s].c_str());
        ++problems;
      } else {
        owner[s] = group;
      }
    }
  }
  // A name that occurs in several header columns is reported once; column above keeps the first of
  // them.
  std::set<std::string> seen;
  for (const std::string& s : hdr.samples) {
    if (owner.count(s) || !seen.insert(s).second) continue;
    fprintf(stderr, "%s: sample name '%s' not in any split group\n", algoName.c_str(), s.c_str());
    ++problems;
  }
  if (problems) throw InvalidArgument(algoName + ": split group configuration error");
  // Groups turn from names into column numbers, in the order the group lists them. With columns
  // S1, S2, S3 and the groups G1 = S3, S1 and G2 = S2, byPath holds G1 = {2, 0} and G2 = {1}.
  std::map<std::string, std::vector<int>> byPath;
  for (const auto& [group, members] : groups)
    for (const std::string& s : members) byPath[group].push_back(column[s]);
  auto w = std::make_unique<VCFSplitWriter>(algoName, options);
  w->open(outPath.c_str(), byPath);
  return w.release();
}

bool VariantCallAlgo::initCommon() {
  modes |= 1 << Traversal | 1 << ShardedTraversal | 1 << NonTraversal;
  Algo::init();
  if (ctx->mode == Help) return false;
  // The whole merge happens inside init: the action opens, fills and closes the output, and false
  // then keeps the caller from setting up a traversal.
  if (ctx->mode == NonTraversal) {
    if (mergeAction) mergeAction();
    return false;
  }
  // Samples enter the header only now, so a selectSamples call made before init decides which
  // columns appear and in what order.
  for (const std::string& s : samples) header.addSample(s.c_str());
  MathUtil::init(static_cast<int>(2 * samples.size() + 1));
  return true;
}

void VariantCallAlgo::init() {
  if (!initCommon()) return;
  // With the default heterozygosities, 0.001 / (0.01 * 0.01) gives a reference pseudocount of 10,
  // a SNP one of 0.01 and an indel one of 0.00125. Derived here and not in the constructor, so
  // that options can still change the inputs.
  if (genotypeModel == kMultinomial) {
    refPseudocount = snpHeterozygosity / (heterozygosityStdDev * heterozygosityStdDev);
    snpPseudocount = snpHeterozygosity * refPseudocount;
    indelPseudocount = indelHeterozygosity * refPseudocount;
  }
  // With both thresholds at their default of 30, variant mode and no given alleles, the filter is
  // not declared. A given-alleles VCF must be opened before init to count here.
  if (emitConf < callConf || emitMode == kEmitAll || givenCache)
    header.addEntry("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
  if (variantKinds & kBreakend) {
    header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
    header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
  }
  if (!dbsnp.empty()) {
    dbsnpCache = new VCFCache(dbsnp.c_str(), GenomeIndex::Param());
    if (ctx->reference) {
      std::vector<Contig> contigs;
      std::map<std::string, int> byName;
      ctx->reference->getContigs(contigs, byName);
      if (!dbsnpCache->checkContigs(contigs, byName, true))
        throw InvalidArgument(name + ": contigs in vcf " + dbsnp + " are not compatible with the reference");
    }
    header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
  }
  for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(f);
  if (emitMode == kEmitGVCF) {
    if (samples.size() != 1) throw InvalidArgument(name + ": Only a single sample is allowed in GVCF emit mode");
    header.addEntry("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele at this location\"",
                    nullptr);
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    if (gqBands.empty()) parseGQBands(gqBands, kDefaultBands);
    // Each boundary closes one band and opens the next, so the bands cover 0 upward without gaps.
    // The default text yields GVCFBlock0-1 first and GVCFBlock99-2147483647 last.
    int lo = 0;
    char key[64], value[96];
    for (int b : gqBands) {
      snprintf(key, sizeof key, "GVCFBlock%d-%d", lo, b);
      snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lo, b);
      header.addLine(key, value);
      lo = b;
    }
  }
  // Annotators add their header lines here, and startWriter writes the header, so the two calls
  // can't be swapped.
  initAnnotators();
  startWriter();
}

void VariantCallAlgo::startWriter() {
  GenomeIndex::Param options = GVCFWriter::defaultParam();
  options.noOptimize = ctx->mode == ShardedTraversal;
  options.coarse = emitMode == kEmitGVCF;
  writer = createWriter(name, output, splitGroups, header, options);
  writer->setReference(ctx->reference);
  std::map<std::string, std::vector<Contig>> contigGroups = header.getContigs();
  // The index gets the contigs of the first group in the map; without any contigs in the header it
  // is left as it is.
  if (!contigGroups.empty()) writer->index->setContigs(contigGroups.begin()->second);
  if (ctx->pool && ctx->pool->workers.size() >= 2) writer->setThreadCoop(ctx->pool);
  writer->writeHeader(header);
}

void VariantCallAlgo::done() {
  qualityfloor::warnIfMostBelow(name);
  if (givenRefMismatches.count > 0)
    fprintf(stderr, "%s: skipped %llu given-alleles records whose REF is not the reference, the first at %s\n",
            name.c_str(), static_cast<unsigned long long>(givenRefMismatches.count), givenRefMismatches.record.c_str());
  if (!writer) return;
  // Ownership moves to a local before close. If close throws, the writer is still freed once, and
  // the destructor finds a null member. After a merge run the member is already null and done
  // returns above.
  std::unique_ptr<GVCFWriter> w(writer);
  writer = nullptr;
  w->close();
}

void VariantCallAlgo::merge(const Shard&, Algo::Result* r) {
  if (!r) return;
  // The cast is unchecked: results passed here must be VariantCallAlgo::Result objects, or a
  // subclass must override merge.
  std::unique_ptr<Result> res(static_cast<Result*>(r));
  struct Unlink {
    const std::string& path;
    ~Unlink() {
      // Runs when merge returns or mergeFile throws, so the part file goes either way. unlinkPart
      // is declared after res and destroyed before it, which keeps the path reference valid.
      if (!path.empty()) unlink(path.c_str());
    }
  } unlinkPart{res->tempPath};
  if (writer) writer->mergeFile(res.get(), res->tempPath.c_str());
}

void VariantCallAlgo::report(std::map<std::string, std::vector<std::string>>& stats) {
  // The lookup creates the entry even when there are no merged inputs, so a traversal run reports
  // an empty list.
  std::vector<std::string>& in = stats["input file size"];
  char text[32];
  for (const std::string& p : mergedInputs) {
    snprintf(text, sizeof text, "%ld", static_cast<long>(IOHandle::file_size(p.c_str())));
    in.push_back(text);
  }
  snprintf(text, sizeof text, "%ld", static_cast<long>(IOHandle::file_size(output.c_str())));
  stats["output file size"].push_back(text);
}

// The payload is not used; only the model's identifier goes into the header, which has to happen
// before startWriter writes it.
bool VariantCallAlgo::loadModel(const std::string&) {
  if (!modelId.empty()) header.addLine("PelmorixModelID", modelId.c_str());
  return true;
}

void VariantCallAlgo::takeOutput(int rest, int argc, char** argv, bool moreWords) {
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  if (!moreWords && rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  output = argv[rest];
}

void VariantCallAlgo::takeMergeParts(int rest, int argc, char** argv) {
  if (ctx->mode != NonTraversal) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
  if (rest + 1 >= argc) throw InvalidArgument(name + ": no partial files for merge");
  // With argv holding the name, out, p1 and p2 and rest at 1, the parts are p1 and p2. They are
  // copied because the action runs later, from initCommon; it copies them once more since
  // mergePartialFiles wants writable char pointers.
  std::vector<std::string> parts(argv + rest + 1, argv + argc);
  mergeAction = [this, parts] {
    std::vector<std::string> copy = parts;
    std::vector<char*> ptrs;
    for (std::string& s : copy) ptrs.push_back(s.data());
    mergePartialFiles(static_cast<int>(ptrs.size()), ptrs.data());
  };
}

OptionSet::Rows VariantCallAlgo::annotationRows() {
  return {
      {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
      {"dbsnp", 1, 'd', "dbSNP file"},
  };
}

// The help texts state 30, which has to match the initial values of callConf and emitConf.
OptionSet::Rows VariantCallAlgo::confidenceRows(const char* emitModeHelp) {
  return {
      {"call_conf", 1, 0, "Call confidence level (default: 30)"},
      {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
      {"emit_mode", 1, 0, emitModeHelp},
  };
}

void VariantCallAlgo::takeEmitMode(const char* arg) {
  const int m = parseEmitMode(arg);
  if (m < 0) throw InvalidArgument(name + ": unknown emit mode " + arg);
  emitMode = m;
}

void VariantCallAlgo::takeGenotypeModel(const char* arg) {
  if (!strcasecmp(arg, "coalescent")) genotypeModel = kCoalescent;
  else if (!strcasecmp(arg, "multinomial")) genotypeModel = kMultinomial;
  else throw InvalidArgument(name + ": unknown genotype model " + arg);
}

bool VariantCallAlgo::takeOutputOrMerge(OptionSet& opts, int argc, char** argv, bool merging) {
  // optind is getopt's global position, read before the reset so that the reset can't affect which
  // word is taken as the output.
  const int rest = optind;
  opts.reset();
  takeOutput(rest, argc, argv, merging);
  if (merging) takeMergeParts(rest, argc, argv);
  return merging;
}

void VariantCallAlgo::mergePartialFiles(int count, char** given) {
  // Every part once, each a shard part of this algorithm, in genome order.
  const std::vector<std::string> ordered = mergeparts::vcfParts(name, std::vector<std::string>(given, given + count));
  std::vector<const char*> paths;
  for (const std::string& p : ordered) paths.push_back(p.c_str());
  GenomeIndex::Param options = GVCFWriter::defaultParam();
  options.noOptimize = false;
  options.coarse = true;
  if (!splitGroups.empty() && count > 0) {
    // The first part supplies the sample columns the groups refer to. It is
    // opened on its own: the output is only created by the writer, under a
    // temporary name, so a failed merge leaves nothing under its name.
    std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(paths[0], "r"));
    // If the first part can't be opened or its header not read, the groups are dropped and the
    // merge goes on into one plain output.
    if (!in || !header.read(in.get())) splitGroups.clear();
  }
  // Held in the member while parts are merged, so the destructor frees the writer if a part fails.
  writer = createWriter(name, output, splitGroups, header, options);
  if (ctx->pool && ctx->pool->workers.size() >= 2) writer->setThreadCoop(ctx->pool);
  // Only split output gets its header here: the one read from the first part, with RECID added by
  // createWriter.
  if (!splitGroups.empty()) writer->writeHeader(header);
  for (int i = 0; i < count; ++i) {
    writer->merge(paths[i]);
    mergedInputs.push_back(paths[i]);
  }
  std::unique_ptr<GVCFWriter> w(writer);
  writer = nullptr;
  w->close();
}

// --------------------------------------------------------------------- result

int64_t VariantCallAlgo::Result::estimatedSize() const {
  int64_t n = 1024;
  // The comparison also keeps an empty or unset block from giving a negative or wrapped length. A
  // head of 100 to 200 with an empty tail gives 1024 + 1600 = 2624.
  if (head.start < head.end) n += 16 * static_cast<int64_t>(head.end - head.start);
  if (tail.start < tail.end) n += 16 * static_cast<int64_t>(tail.end - tail.start);
  return n;
}

void VariantCallAlgo::openGivenVcf(const std::string& path, bool strict) {
  givenCache = new VCFCache(path.c_str(), GenomeIndex::Param());
  // Without a reference the contigs go unchecked and contigOrder stays empty, so
  // noteGivenRefMismatch ranks every contig as INT_MAX and compares by position alone.
  if (!ctx->reference) return;
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ctx->reference->getContigs(contigs, byName);
  if (!givenCache->checkContigs(contigs, byName, strict))
    throw InvalidArgument(name + ": contigs in vcf " + path + " are not compatible with the reference");
  contigOrder = std::move(byName);
}

void VariantCallAlgo::noteGivenRefMismatch(const char* contig, const VCFCache::Event* ev) {
  // The lookup stays outside the lock because contigOrder is only read here. A contig the
  // reference doesn't name sorts after all that it does.
  auto it = contigOrder.find(contig ? contig : "");
  const int index = it == contigOrder.end() ? INT_MAX : it->second;
  std::lock_guard<std::mutex> lock(givenRefMismatches.mutex);
  GivenRefMismatches& m = givenRefMismatches;
  ++m.count;
  // Keeps the smallest contig and position whatever order the calls arrive in, so the warning
  // doesn't depend on thread timing; at an equal place the earlier call stays. An empty record
  // means that none is kept yet.
  if (!m.record.empty() && (index > m.contig || (index == m.contig && ev->start >= m.pos))) return;
  m.contig = index;
  m.pos = ev->start;
  // start counts from 0 and the text from 1, as VCF does: start 99 prints as 100.
  m.record = std::string(contig ? contig : "") + ":" + std::to_string(static_cast<int64_t>(ev->start) + 1) + " REF " +
             ev->column(VCFCache::Event::kRef) + " ALT " + ev->column(VCFCache::Event::kAlt);
}

// With inputs A, B, C and the wanted list C, A, samples becomes C, A, columnToSample {2, 0} and
// sampleToColumn {1, -1, 0}, where -1 marks an input without a column. Indexes refer to samples as
// it stands on entry, so call this once, on the full input list. The fields change only after the
// whole list has passed.
void VariantCallAlgo::selectSamples(const std::vector<std::string>& wanted) {
  const std::vector<std::string> inputs = samples;
  std::vector<std::string> names;
  std::vector<int> slots;
  std::vector<int> map(inputs.size(), -1);
  bool bad = false;
  for (const std::string& s : wanted) {
    if (std::find(names.begin(), names.end(), s) != names.end()) {
      fprintf(stderr, "%s: sample name %s is already specified\n", name.c_str(), s.c_str());
      bad = true;
      continue;
    }
    auto it = std::find(inputs.begin(), inputs.end(), s);
    if (it == inputs.end()) {
      fprintf(stderr, "%s: sample name %s is not in input\n", name.c_str(), s.c_str());
      bad = true;
      continue;
    }
    const int input = static_cast<int>(it - inputs.begin());
    map[static_cast<size_t>(input)] = static_cast<int>(names.size());
    names.push_back(s);
    slots.push_back(input);
  }
  if (bad) throw InvalidArgument(name + ": invalid sample list");
  samples = names;
  columnToSample = slots;
  sampleToColumn = map;
}
