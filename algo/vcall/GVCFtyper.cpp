/*
 * Turns the command line of joint genotyping into run parameters and a list of gVCF paths, then
 * merges the headers of those inputs into the output header. The constructor only parses and
 * checks, so it must run before mergeVCFHeaders, which opens the inputs through loadInputHeaders
 * and fills the per-input and per-sample vectors that the engines read later. With a task pool,
 * groups of inputs load in parallel into private headers and are joined in input order. Sample
 * numbers are positions in the merged sample list, so sampleIndexes and ploidies must be
 * renumbered together whenever headers are joined.
 */
#include "algo/vcall/GVCFtyper.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include "algo/algo/OptionSet.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/procguard.h"
#include "readdata/fahandle.h"
#include "readdata/iohandle.h"

namespace {

// Options with 0 as third value come back from parse as 0 and are told apart by the name at the
// returned index, so the order of the rows carries no meaning for the constructor; "vcf" comes
// back as 'v'.
const OptionSet::Rows kOptions = OptionSet::compose({
    VariantCallAlgo::annotationRows(),
    {{"vcf", 1, 'v', "Input gVCF file"}},
    VariantCallAlgo::confidenceRows(VariantCallAlgo::kEmitModeHelp),
    {
        {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
        {"indel_heterozygosity", 1, 0, nullptr},
        {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)"},
        {"merge", 0, 0, nullptr},
        {"snp_heterozygosity", 1, 0, nullptr},
        {"split_by_sample", 1, 0, nullptr},
        {"uniquify_samples", 0, 0, nullptr},
        {"io_threads", 1, 0, nullptr},
        {"io_qdepth", 1, 0, nullptr},
        {"io_winsize", 1, 0, nullptr},
        {"io_minskip", 1, 0, nullptr},
    },
});


long peakMiB() { return static_cast<long>(peak_rss() >> 20); }

// A string shorter than the prefix compares unequal, so no length check is needed, and an empty
// string is fine too.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

}  // namespace

// Bytes that are neither digits nor separators are skipped, which is why a missing copy counts as
// allele 0: "./1" gives {0, 1} and returns '/', while "0|2" gives {0, 2} and returns '|'. The
// number of alleles is therefore the ploidy even for a no-call such as "./.".
char parseGT(const char* text, int length, std::vector<int>& alleles) {
  alleles.clear();
  if (length == 1 && text[0] == '.') return 0;
  char sep = 0;
  int value = 0;
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '/' || c == '|') {
      alleles.push_back(value);
      value = 0;
      sep = c;
    } else if (c >= '0' && c <= '9') {
      // An allele number past INT_MAX stays at INT_MAX: out of range for
      // every record, so the callers refuse it.
      value = value > (INT_MAX - (c - '0')) / 10 ? INT_MAX : value * 10 + (c - '0');
    }
  }
  // The last allele has no separator after it, so it is stored here.
  alleles.push_back(value);
  return sep;
}

// Options come first, then the output path, then the inputs. With --merge the remaining arguments
// are parts to join, and the constructor returns before the checks that demand inputs and a
// reference.
GVCFtyper::GVCFtyper(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  OptionSet opts;
  opts.addTable(kOptions.data());
  if (printHelp(opts, "Usage for " + name + ":\n  driver -r reference.fasta [driver_options] \\\n         --algo " + name +
                          " -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\nOr,\n  driver -r reference.fasta "
                          "[driver_options] \\\n         --algo " + name + " [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n"))
    return;
  int index = 0;
  int c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c == 'd') {
      dbsnp = optarg;
      continue;
    }
    if (c == 'v') {
      inputs.emplace_back(optarg);
      continue;
    }
    if (c != 0) {
      opts.reset();
      throw InvalidArgument(name + ": unknown option");
    }
    const std::string opt = kOptions[index].name;
    if (opt == "annotation") {
      std::string all(optarg);
      size_t from = 0;
      // Repeated options append to the same list, and empty pieces are kept: "A,,B" adds "A", ""
      // and "B".
      for (;;) {
        const size_t comma = all.find(',', from);
        annotationRequests.push_back(all.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else if (opt == "call_conf") {
      callConf = optionDouble(name, opt, optarg, 0, kMaxPhredOption);
    } else if (opt == "emit_conf") {
      // Unlike call_conf, this threshold may be negative.
      emitConf = optionDouble(name, opt, optarg, -kMaxPhredOption, kMaxPhredOption);
    } else if (opt == "emit_mode") {
      const int m = parseEmitMode(optarg);
      // The gVCF mode has a valid name but is refused like an unknown one: the merged header loses
      // its NON_REF, END and block lines, which such output would need.
      if (m < 0 || m == kEmitGVCF) {
        opts.reset();
        throw InvalidArgument(name + ": unknown emit mode " + optarg);
      }
      emitMode = m;
    } else if (opt == "genotype_model") {
      if (strcasecmp(optarg, "coalescent") == 0) {
        genotypeModel = kCoalescent;
      } else if (strcasecmp(optarg, "multinomial") == 0) {
        genotypeModel = kMultinomial;
      } else {
        opts.reset();
        throw InvalidArgument(name + ": unknown genotype model " + optarg);
      }
    } else if (opt == "indel_heterozygosity") {
      indelHeterozygosity = optionDouble(name, opt, optarg, 0, 1);
    } else if (opt == "max_alt_alleles") {
      param.max_alt_alleles = optionInt(name, opt, optarg, 0);
    } else if (opt == "merge") {
      mergeMode = true;
    } else if (opt == "snp_heterozygosity") {
      snpHeterozygosity = optionDouble(name, opt, optarg, 0, 1);
    } else if (opt == "split_by_sample") {
      loadSplitConfig(optarg);
    } else if (opt == "uniquify_samples") {
      param.uniquify_samples = true;
    } else if (opt == "io_threads") {
      io_threads = optionInt(name, opt, optarg, 0, kMaxThreadCount);
    } else if (opt == "io_qdepth") {
      io_qdepth = optionInt(name, opt, optarg, 0);
    } else if (opt == "io_winsize") {
      io_winsize = optionInt(name, opt, optarg, 0);
    } else if (opt == "io_minskip") {
      io_minskip = optionInt(name, opt, optarg, 0);
    }
  }
  // The first non-option position is read before the parser is reset, so it cannot depend on what
  // the reset does to getopt's state.
  int pos = optind;
  opts.reset();
  takeOutput(pos, argc, argv, true);
  if (mergeMode) {
    takeMergeParts(pos, argc, argv);
    return;
  }
  ++pos;

  for (; pos < argc; ++pos) inputs.emplace_back(argv[pos]);
  // Only a "-" in last place stands for the list on standard input, and it is removed before the
  // list is appended. Elsewhere "-" stays an ordinary path.
  if (!inputs.empty() && inputs.back() == "-") {
    inputs.pop_back();
    readInputList(stdin, inputs);
  }
  if (inputs.empty()) throw InvalidArgument(name + ": missing input vcf files");
  std::map<std::string, int> seen;
  // A repeated path is only a warning here, but its samples then occur twice in the merged header,
  // which mergeVCFHeaders refuses unless --uniquify_samples is given.
  for (const std::string& p : inputs) ++seen[p];
  for (const auto& [path, count] : seen)
    if (count > 1)
      fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(), path.c_str());
  if (io_threads > 0 && !splitGroups.empty())
    throw InvalidArgument(name + ": option --split_by_sample and --io_threads are mutually exclusive");
  if (!ctx.reference) throw InvalidArgument(name + ": Missing reference");
}

GVCFtyper::~GVCFtyper() = default;

void GVCFtyper::readInputList(FILE* in, std::vector<std::string>& paths) {
  std::string line;
  int c;
  bool any = false;
  auto flush = [&] {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) paths.push_back(line);
    line.clear();
    any = false;
  };
  while ((c = fgetc(in)) != EOF) {
    line.push_back(static_cast<char>(c));
    any = true;
    if (c == '\n') flush();
  }
  // A last line without a newline is still pending at end of input; "a\r\n\nb" yields "a" and "b".
  if (any) flush();
}

// Counts the non-zero flags. The zero test comes first because an empty list would also satisfy
// the second one; {1, 1} gives 1 and {1, 0} throws.
int GVCFtyper::checkInputModels(const std::vector<char>& models, const std::string& name) {
  size_t set = 0;
  for (char m : models) set += m != 0;
  if (set == 0) return 0;
  if (set == models.size()) return 1;
  throw InvalidArgument(name + ": Mixed input file types");
}

// Several calls may run at once on disjoint ranges: caches, sampleIndexes and models must already
// have their full size, as each call writes only elements first to end - 1, while target and
// ploidies must belong to one call alone.
void loadInputHeaders(const std::vector<std::string>& paths, size_t first, size_t end, const GenomeIndex::Param& param,
                      std::vector<std::unique_ptr<VCFCache>>& caches, VCFHeader& target,
                      std::vector<std::vector<int32_t>>& sampleIndexes, std::vector<int32_t>& ploidies,
                      std::vector<char>& models, const std::vector<Contig>& contigs,
                      const std::map<std::string, int>& byName) {
  std::vector<char> buffer;
  std::vector<int> alleles;
  for (size_t i = first; i < end; ++i) {
    const std::string& path = paths[i];
    caches[i] = std::make_unique<VCFCache>(path.c_str(), param);
    VCFCache& cache = *caches[i];
    VCFHeader h;
    const VCFCache::Event* ev = cache.readFirstEvent(h, buffer);
    if (!compareVcfContigs(cache, h, contigs, byName, true))
      throw InvalidArgument("contigs in vcf " + path + " are not compatible with the reference");
    int k = 0;
    const bool hasNonRef = h.findEntry("ALT", "NON_REF", k) != nullptr;
    k = 0;
    const bool hasEnd = h.findEntry("INFO", "END", k) != nullptr;
    bool hasBlock = false;
    for (const std::string& l : h.lines) hasBlock = hasBlock || startsWith(l, "GVCFBlock");
    if (!hasNonRef || !hasEnd || !hasBlock) throw InvalidArgument("Input file " + path + " is not a gvcf file");
    k = 0;
    bool model = h.findLine("PelmorixModelID", k) != nullptr;
    // The header line alone is not enough; a likelihood field must be declared as well, either ML
    // in FORMAT or ML_PROB in INFO.
    if (model) {
      int a = 0, b = 0;
      model = h.findEntry("FORMAT", "ML", a) != nullptr || h.findEntry("INFO", "ML_PROB", b) != nullptr;
    }
    std::vector<int> index;
    if (!target.merge(h, index)) throw InvalidArgument("Incompatible input file " + path);
    sampleIndexes[i].assign(index.begin(), index.end());
    models[i] = model ? 1 : 0;

    if (index.empty()) continue;
    int m = -1;
    for (int x : index) m = std::max(m, x);
    // New places start as diploid. A sample keeps that 2 when its input has no usable first
    // record, no GT key, or a column that ends before GT.
    if (ploidies.size() < static_cast<size_t>(m) + 1) ploidies.resize(static_cast<size_t>(m) + 1, 2);
    if (!ev || ev->columnCount < 8) continue;
    // Position of "GT" among the FORMAT keys.
    const char* fmt = ev->column(VCFCache::Event::kFormat);
    // For "DP:GT:AD" this becomes 1. The search relies on the FORMAT text ending in a NUL, whereas
    // the sample columns below are bounded by lineEnd.
    int gtAt = -1;
    for (int key = 0;; ++key) {
      const char* colon = strchr(fmt, ':');
      const size_t len = colon ? static_cast<size_t>(colon - fmt) : strlen(fmt);
      if (len == 2 && fmt[0] == 'G' && fmt[1] == 'T') {
        gtAt = key;
        break;
      }
      if (!colon) break;
      fmt = colon + 1;
    }
    if (gtAt < 0) continue;
    // Sample columns: tab-separated from the first sample column to the line's end.
    const char* col = ev->column(VCFCache::Event::kSamples);
    const char* lineEnd = ev->line + ev->columns[VCFCache::Event::kEnd] - 1;
    for (size_t s = 0; s < index.size() && col <= lineEnd; ++s) {
      const char* tab = static_cast<const char*>(memchr(col, '\t', static_cast<size_t>(lineEnd - col)));
      const char* colEnd = tab ? tab : lineEnd;
      const char* field = col;
      // Steps over gtAt colons within this column; field turns null when trailing values were left
      // out.
      for (int key = 0; key < gtAt && field; ++key) {
        const char* colon = static_cast<const char*>(memchr(field, ':', static_cast<size_t>(colEnd - field)));
        field = colon ? colon + 1 : nullptr;
      }
      if (field && index[s] >= 0) {
        const char* colon = static_cast<const char*>(memchr(field, ':', static_cast<size_t>(colEnd - field)));
        const int len = static_cast<int>((colon ? colon : colEnd) - field);
        parseGT(field, len, alleles);
        // "0/1" and "./." set 2, "1" sets 1, and a lone "." has no alleles and counts as haploid.
        ploidies[static_cast<size_t>(index[s])] = alleles.empty() ? 1 : static_cast<int32_t>(alleles.size());
      }
      if (!tab) break;
      col = tab + 1;
    }
  }
}

// Loads the inputs, settles duplicate sample names, moves the samples out of the header, removes
// what only a gVCF declares, and last selects the annotations from the header entries that remain.
void GVCFtyper::mergeVCFHeaders() {
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  if (ctx->reference) ctx->reference->getContigs(contigs, byName);
  const size_t n = inputs.size();
  sampleIndexes.assign(n, {});
  caches.resize(n);
  std::vector<char> models(n, 0);
  const bool verbose = n > 100;
  const GenomeIndex::Param indexParam;
  thread_coop* pool = ctx->pool;
  const size_t workers = pool ? pool->workers.size() : 0;

  if (workers > 0) {
    if (verbose) fprintf(stderr, "Preparing input files (mem %ldMB)\n", peakMiB());
    const size_t W = workers;
    // Spreads n inputs over W contiguous groups whose sizes differ by at most one: 10 inputs on 4
    // workers give X = 3 and big = 2, so the sizes are 3, 3, 2, 2.
    const size_t X = (n + W - 1) / W;
    const size_t big = X == 0 ? 0 : n - W * (X - 1);
    struct Group {
      size_t first = 0, end = 0;
      VCFHeader header;
      std::vector<int32_t> ploidies;
    };
    std::vector<Group> groups(W);
    size_t at = 0;
    for (size_t g = 0; g < W; ++g) {
      const size_t size = g < big ? X : X - 1;
      groups[g].first = at;
      groups[g].end = at += size;
      groups[g].header = header;
    }
    std::vector<std::future<void>> tasks;
    tasks.reserve(W);
    for (Group& g : groups) {
      // The task keeps the group's address, which stays valid because groups is not resized after
      // this point.
      tasks.push_back(pool->submit([&, gp = &g] {
        loadInputHeaders(inputs, gp->first, gp->end, indexParam, caches, gp->header, sampleIndexes, gp->ploidies,
                         models, contigs, byName);
      }));
    }
    // All tasks must have ended before the first get: a get that rethrows leaves this block and
    // destroys groups, which tasks still running would be writing to. The calling thread helps the
    // pool between polls instead of blocking.
    for (std::future<void>& t : tasks)
      while (t.wait_for(std::chrono::seconds(0)) != std::future_status::ready) pool->help(0);
    for (std::future<void>& t : tasks) t.get();
    param.modelLikelihoods = checkInputModels(models, name) != 0;
    if (verbose) fprintf(stderr, "Merging input headers (mem %ldMB)\n", peakMiB());
    // Joining in group order gives the samples the order of the inputs, whatever the number of
    // workers.
    for (Group& g : groups) {
      std::vector<int> map;
      if (!header.merge(g.header, map))
        throw InvalidArgument(name + ": Incompatible input file " + (g.first < n ? inputs[g.first] : std::string()));
      int top = -1;
      for (size_t i = g.first; i < g.end; ++i)
        for (int32_t& x : sampleIndexes[i]) {
          // Indexes so far count within the group; map turns them into positions in the output
          // header. If two samples came before this group, its sample 0 becomes 2. The ploidies
          // below move through the same map.
          x = map[static_cast<size_t>(x)];
          top = std::max(top, x);
        }
      for (int x : map) top = std::max(top, x);
      if (ploidies.size() < static_cast<size_t>(top + 1)) ploidies.resize(static_cast<size_t>(top + 1), 2);
      for (size_t j = 0; j < g.ploidies.size() && j < map.size(); ++j)
        ploidies[static_cast<size_t>(map[j])] = g.ploidies[j];
    }
    if (verbose) fprintf(stderr, "Input files ready (mem %ldMB)\n", peakMiB());
  } else {
    loadInputHeaders(inputs, 0, n, indexParam, caches, header, sampleIndexes, ploidies, models, contigs, byName);
    param.modelLikelihoods = checkInputModels(models, name) != 0;
  }
  if (ploidies.size() < header.samples.size()) ploidies.resize(header.samples.size(), 2);

  std::map<std::string, int> counts;
  for (const std::string& s : header.samples) ++counts[s];
  bool repeated = false;
  for (const auto& [s, k] : counts) repeated = repeated || k > 1;
  if (repeated) {
    if (param.uniquify_samples) {
      header.uniquifySamples();
    } else {
      // Names each duplicate with its file before throwing, so one run shows all conflicts.
      for (size_t i = 0; i < n; ++i)
        for (int32_t x : sampleIndexes[i]) {
          const std::string& s = header.samples[static_cast<size_t>(x)];
          if (counts[s] > 1)
            fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name.c_str(), s.c_str(), inputs[i].c_str());
        }
      throw InvalidArgument(name + ": Duplicate sample names");
    }
  }

  // Taken after any renaming, so the columns carry the unique names; sampleIndexes and ploidies
  // stay valid because the positions do not change.
  samples = header.samples;
  header.samples.clear();
  sampleToColumn.assign(samples.size(), -1);
  columnToSample.assign(samples.size(), -1);  // no read samples behind the columns

  std::vector<std::string> kept;
  for (std::string& l : header.lines)
    if (!startsWith(l, "GVCFBlock")) kept.push_back(std::move(l));
  header.lines = std::move(kept);
  header.removeEntry("ALT", "NON_REF");
  header.removeEntry("FILTER", "LowQual");
  header.removeEntry("INFO", "END");

  infoKeys.clear();
  formatKeys.clear();
  for (const char* k : {"AC", "AF", "AN"}) addInfoAnnotation(k);
  for (const char* key : {"INFO", "FORMAT"}) {
    auto it = header.entries.find(key);
    if (it == header.entries.end()) continue;
    // The ids are copied first, so the loop that adds annotations does not walk the header's own
    // entry list.
    std::vector<std::string> ids;
    for (const VCFHeader::Entry& e : it->second) ids.push_back(e.id);
    for (const std::string& id : ids) {
      if (key[0] == 'I')
        addInfoAnnotation(id.c_str());
      else
        addFormatAnnotation(id.c_str());
    }
  }
  if (!param.modelLikelihoods) addFormatAnnotation("PL");
  std::vector<std::string> rest;
  // PL and ML are FORMAT keys and are added directly, so an explicit request brings in PL even for
  // inputs with model likelihoods. Only the other names reach setAnnotations, which is not called
  // when none are left.
  for (const std::string& r : annotationRequests) {
    if (r == "PL" || r == "ML")
      addFormatAnnotation(r.c_str());
    else
      rest.push_back(r);
  }
  annotationRequests = rest;
  if (!rest.empty()) setAnnotations(rest);
}

void GVCFtyper::report(std::map<std::string, std::vector<std::string>>& stats) {
  std::vector<std::string>& in = stats["input file size"];
  char text[32];
  for (const std::string& p : inputs) {
    snprintf(text, sizeof text, "%ld", static_cast<long>(IOHandle::file_size(p.c_str())));
    in.push_back(text);
  }
  VariantCallAlgo::report(stats);
}
