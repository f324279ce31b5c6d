/*
 * Scores variant sites by the log odds between a good and a bad Gaussian mixture. The constructor
 * reads the options and init opens the files; engines then collect sites window by window and
 * label them from the resources, and merge appends them to one list. done transforms and
 * normalises that list, trains the good model on training sites and the bad model on the sites the
 * good one scores lowest, then writes the recal VCF, the tranches and optional plot tables. One
 * random generator is drawn from in a fixed order, so moving a step that draws changes the
 * results.
 */
#include "algo/vqsr/VarCal.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <numeric>
#include <unordered_map>

#include "base/cmdline.h"
#include "algo/algo/OptionSet.h"
#include "algo/vmodel/DNAModelApply.h"
#include "algo/vqsr/tranche.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "base/strutil.h"
#include "readdata/fahandle.h"
#include "readdata/outputfile.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

namespace {

TemplateAlgoBuilder<VarCal> registerVarCal("VarCal", "VarCal");

// The constructor dispatches on these names through a chain of comparisons with no final else, so
// a row added here without a branch there is accepted and then has no effect. The second column is
// 0 only for consistent, the one option that takes no value.
const OptionSet::Entry kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, "truth sensitivity level (default: [90,99,99.9,100])"},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", 1, 0, "random seed"},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, "Maximum of VBEM iterations (default: 150)"},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot data output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};


// Option value parsers: the messages name the algorithm, the option and
// the text.
struct OptionValues {
  // A reference and two borrowed pointers: the object is built afresh for one option inside the
  // parsing loop and must not outlive the name, the option string or the argument it points to.
  const std::string& algo;
  const char* option;
  const char* text;

  // The three error helpers throw and are marked noreturn, so a parser reaches its return
  // statement only with an accepted value.
  [[noreturn]] void invalid() const {
    throw InvalidArgument(err_msg("%s: Invalid %s value %s\n", algo.c_str(), option, text));
  }
  [[noreturn]] void outOfRange() const {
    throw InvalidArgument(err_msg("%s: %s val %s is out of range\n", algo.c_str(), option, text));
  }
  [[noreturn]] void outside(const std::string& what) const {
    throw InvalidArgument(err_msg("%s: %s val %s is %s\n", algo.c_str(), option, text, what.c_str()));
  }
  // The parsers share one pattern: code 0 is success, EINVAL means the text is not a number, and
  // another code means the number lies outside the range. A parsed number that wholeNumber refuses
  // is turned into EINVAL, so it gets the "Invalid" message rather than the range message. Here 0
  // or -3 ends in "not an integer >= 1".
  int positiveInt() const {
    int v = 0;
    const char* end = nullptr;
    int rc = parseIntInRange(text, 1, INT_MAX, &v, &end);
    if (rc == 0 && !wholeNumber(text, end)) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) outside("not an integer >= " + std::to_string(1));
    return v;
  }
  int anyInt() const {
    int v = 0;
    const char* end = nullptr;
    int rc = parseIntInRange(text, INT_MIN, INT_MAX, &v, &end);
    if (rc == 0 && !wholeNumber(text, end)) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) outOfRange();
    return v;
  }
  double nonNegativeDouble() const {
    const double lo = 0, hi = DBL_MAX;
    double v = 0;
    const char* end = nullptr;
    int rc = parse_double_in_range(text, &lo, &hi, &v, &end);
    // The finiteness test is separate from the range test because a NaN compares false against
    // both bounds and could otherwise slip through.
    if (rc == 0 && (!wholeNumber(text, end) || !std::isfinite(v))) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) {
      char b[64];
      snprintf(b, sizeof b, "not a double >= %f", lo);
      outside(b);
    }
    return v;
  }
  // Used for the tranche levels, which are percentages: 99.9 is accepted as it stands, while 101
  // is reported as out of range [0, 100].
  double percent() const {
    const double lo = 0, hi = 100;
    double v = 0;
    const char* end = nullptr;
    int rc = parse_double_in_range(text, &lo, &hi, &v, &end);
    if (rc == 0 && (!wholeNumber(text, end) || !std::isfinite(v))) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) {
      char b[96];
      snprintf(b, sizeof b, "out of range [%f, %f]", lo, hi);
      outside(b);
    }
    return v;
  }
  double anyDouble() const {
    double v = 0;
    const char* end = nullptr;
    int rc = parse_double(text, &v, &end);
    if (rc == 0 && (!wholeNumber(text, end) || !std::isfinite(v))) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) outOfRange();
    return v;
  }
  // Base 0 lets strtol read hexadecimal and octal as well: 0x10 gives 16 and 010 gives 8. errno is
  // cleared first because strtol sets it on failure but does not reset it on success, so an old
  // error would look like an overflow.
  int64_t seed() const {
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 0);
    if ((errno == ERANGE && (v == LONG_MAX || v == LONG_MIN)) || (errno != 0 && v == 0)) outOfRange();
    if (end == text) invalid();
    return v;
  }
};

}  // namespace

// The length is compared before strncasecmp because a string_view need not end in a null byte. An
// empty field, a dot and PASS in either case all count as unfiltered.
bool isPassFilter(std::string_view s) {
  return s.empty() || s == "." || (s.size() == 4 && strncasecmp(s.data(), "PASS", 4) == 0);
}

// Returns a bit set over the alternate alleles: 1 for a single-base change, 2 for a change of
// length, 4 for a same-length change of several bases. Ref T with alt C,TA gives 1 | 2 = 3 and
// altCount 2. A piece that is empty or equal to the reference is counted in altCount but sets no
// bit, so a result of 0 means that no allele differs.
int variantTypeMask(std::string_view ref, std::string_view alt, uint16_t* altCount) {
  int mask = 0;
  uint16_t count = 0;
  size_t from = 0;
  for (;;) {
    size_t comma = alt.find(',', from);
    std::string_view piece = alt.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    ++count;
    if (!piece.empty() && piece != ref) {
      if (piece.size() != ref.size())
        mask |= 2;
      else
        mask |= ref.size() == 1 ? 1 : 4;
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (altCount) *altCount = count;
  return mask;
}

// A nonzero option value is used as the seed unchanged; 0 asks for one from the system. A failed
// or short read is reported and leaves the remaining bytes at zero, so the run continues. The four
// bytes are taken as a signed 32-bit value, so the seed may be negative.
int64_t varCalSeed(int64_t srand) {
  if (srand != 0) return srand;
  unsigned char bytes[4] = {0, 0, 0, 0};
  int fd = open("/dev/urandom", O_RDONLY);
  if (fd < 0) {
    perror("/dev/urandom");
  } else {
    size_t got = 0;
    while (got < 4) {
      ssize_t n = read(fd, bytes + got, 4 - got);
      // A read interrupted by a signal is retried; a short read just advances got and loops for
      // the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        perror("/dev/urandom");
        break;
      }
      got += static_cast<size_t>(n);
    }
    close(fd);
  }
  int32_t v;
  memcpy(&v, bytes, 4);
  return v;
}

// ---------------------------------------------------------------- options

VarCal::VarCal(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  commandLine = DNAModelApply::buildCommandLine(c.commandLine, argc, argv);
  OptionSet opts;
  opts.addTable(kOptions);
  std::string usage = "Usage for " + name + ":\n  driver -r reference.fasta [driver_options] \\\n         --algo " + name +
                      " --vcf input.vcf --var_type SNP \\\n         --resource resource.vcf --resource_param "
                      "resource_params \\\n         --annotation AN1 --annotation AN2 --plot_file plot_data_output "
                      "\\\n         --tranches_file tranches_file [algo_options] recal.vcf\n\n";
  // After printing help the constructor stops here, so the generator and the output name are not
  // set up; init returns early in help mode for the same reason.
  if (printHelp(opts, usage)) return;

  // Without --srand this fixed seed makes runs repeatable; --srand 0 is what selects a
  // system-supplied one through varCalSeed.
  int64_t srand = 47382911;
  // True between a --resource and its --resource_param. The two must alternate strictly: a second
  // --resource, or a parameter without a preceding resource, throws at once, and a resource left
  // waiting at the end is caught after the loop.
  bool waitingResource = false;
  std::vector<std::string> ignored;
  int index = 0, ch;
  while ((ch = opts.parse(argc, argv, &index)) != -1) {
    if (ch != 0 && ch != 'v') throw InvalidArgument(name + ": unknown option");
    // The short form -v is mapped to its name directly, since index identifies the entry only for
    // options matched by their long name.
    const std::string opt = ch == 'v' ? "vcf" : opts.getEntries()[index].name;
    OptionValues v{name, opt.c_str(), optarg};
    if (opt == "vcf") {
      if (!checkVcfAgainstReference(ctx->reference, optarg, true))
        throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
      vcf = optarg;
    } else if (opt == "var_type") {
      if (strcasecmp(optarg, "SNP") == 0)
        varType = 1;
      else if (strcasecmp(optarg, "INDEL") == 0)
        varType = 2;
      else if (strcasecmp(optarg, "BOTH") == 0)
        varType = 3;
      else
        v.invalid();
      varTypeText = optarg;
    } else if (opt == "resource") {
      if (waitingResource) throw InvalidArgument(name + ": --resource_param need follow --resource");
      if (!checkVcfAgainstReference(ctx->reference, optarg, false))
        throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
      // The pair is stored with an empty parameter text that the next --resource_param fills in.
      // The text itself is parsed later, in init, so a malformed one is reported there.
      resourcePairs.emplace_back(optarg, "");
      waitingResource = true;
    } else if (opt == "resource_param") {
      if (!waitingResource) throw InvalidArgument(name + ": --resource_param need follow --resource");
      resourcePairs.back().second = optarg;
      waitingResource = false;
    } else if (opt == "aggregate_data") {
      aggregatePaths.emplace_back(optarg);
    } else if (opt == "annotation") {
      // Names are compared case-sensitively. Position in this list is the index of the annotation
      // in each site's x and missing, and normalizeData later reorders them all together.
      if (std::find(annotations.begin(), annotations.end(), optarg) != annotations.end())
        throw InvalidArgument(name + ": --annotation " + optarg + " duplicated");
      annotations.emplace_back(optarg);
    } else if (opt == "tranche") {
      tranches.push_back(v.percent());
    } else if (opt == "all_poly") {
      if (parse_bool(optarg, &allPoly) != 0) v.invalid();
    } else if (opt == "ignore_input_filters") {
      std::vector<std::string> pieces;
      split_by_string(optarg, ",", pieces);
      for (std::string& p : pieces)
        if (p != ".") ignored.push_back(std::move(p));
    } else if (opt == "max_gaussians") {
      params.max_gaussians = v.positiveInt();
    } else if (opt == "max_neg_gaussians") {
      params.max_neg_gaussians = v.positiveInt();
    } else if (opt == "srand") {
      srand = v.seed();
    } else if (opt == "consistent") {
      // This option carries no value, so optarg, and with it v.text, must not be read in this
      // branch.
      params.consistent = 1;
    } else if (opt == "partsize") {
      params.partsize = v.positiveInt();
    } else if (opt == "shrinkage") {
      params.shrinkage = v.anyDouble();
    } else if (opt == "dirichlet") {
      params.dirichlet = v.anyDouble();
    } else if (opt == "prior_counts") {
      params.prior_counts = v.anyDouble();
    } else if (opt == "max_mq") {
      params.max_mq = v.nonNegativeDouble();
    } else if (opt == "kmeans_iter") {
      params.kmeans_iter = v.anyInt();
    } else if (opt == "max_iter") {
      params.max_iter = v.anyInt();
    } else if (opt == "min_iter") {
      params.min_iter = v.anyInt();
    } else if (opt == "min_training_variants") {
      params.min_training_variants = v.anyInt();
    } else if (opt == "std_thresh") {
      params.std_thresh = v.nonNegativeDouble();
    } else if (opt == "prob_tol") {
      params.prob_tol = v.nonNegativeDouble();
    } else if (opt == "min_accept_lod") {
      params.min_accept_lod = v.anyDouble();
    } else if (opt == "bad_lod_thresh") {
      params.bad_lod_thresh = v.anyDouble();
    } else if (opt == "tranches_file") {
      tranchesFile = optarg;
    } else if (opt == "plot_sample_size") {
      plotSampleSize = v.anyInt();
    } else if (opt == "plot_simu_steps") {
      plotSimuSteps = v.anyInt();
    } else if (opt == "plot_file") {
      plotFile = optarg;
    } else if (opt == "target_titv") {
      targetTiTv = v.nonNegativeDouble();
    } else if (opt == "iter_for_marginal") {
      params.iter_for_marginal = v.anyInt();
    } else if (opt == "iter_for_marginal_mode") {
      params.iter_for_marginal_mode = v.anyInt();
    } else if (opt == "debug") {
      params.debug = v.anyInt();
    }
  }
  if (waitingResource) throw InvalidArgument(name + ": --resource_param need follow --resource");
  // The default of -1 stands for "not given", which works because positiveInt refuses values below
  // 1. Only a pure INDEL run gets 4 components; SNP and BOTH get 8.
  if (params.max_gaussians < 0) {
    params.max_gaussians = varType == 2 ? 4 : 8;
    fprintf(stderr, "maxGaussians = %d\n", params.max_gaussians);
  }
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (vcf.empty()) throw InvalidArgument(name + ": missing input vcf file");
  if (resourcePairs.empty()) throw InvalidArgument(name + ": missing options --resource and --resource_param");
  if (tranchesFile.empty()) throw InvalidArgument(name + ": missing option --tranches_file");
  if (annotations.empty()) throw InvalidArgument(name + ": missing option --annotation");
  // Strictly greater is required: with the default of 20, 19 annotations pass and 20 are refused.
  // Writing the test as a negated comparison would also refuse a NaN.
  if (!(params.prior_counts > static_cast<double>(annotations.size())))
    throw InvalidArgument(err_msg(
        "%s: prior_counts %d must be bigger than number of annotations %d. Please increase prior_counts.\n",
        name.c_str(), sat_cast<int>(params.prior_counts), static_cast<int>(annotations.size())));
  output = argv[optind];
  opts.reset();
  ctx->reference->getContigs(contigs, contigIndex);
  ignoredFilters.insert(ignored.begin(), ignored.end());
  seed = varCalSeed(srand);
  // The generator is moved forward by a fixed number of draws before use. Changing that number
  // shifts every later draw, from the jitter to the plot shuffles, and so changes the output for a
  // given seed.
  random = std::make_unique<JavaUtil::Random>(seed);
  random->next(32);
  for (int i = 0; i < 400; ++i) random->nextDouble();
}

VarCal::~VarCal() = default;

// Splits text such as "setA,training=true,truth=true,prior=15" at the first comma into the name
// and key=value items. Here training and truth become true, prior becomes 15 and the other fields
// keep their defaults. A text without a comma throws; a key that is not recognised is passed over,
// as rc stays 0.
void VarCal::parseResourceParam(const std::string& text, Resource& out) {
  size_t comma = text.find(',');
  if (comma == std::string::npos)
    throw RuntimeError(err_msg("%s: Failed to parse training data source %s\n", "ValCal", text.c_str()));
  out.name = text.substr(0, comma);
  std::map<std::string, std::string> items;
  split_map(text.c_str() + comma + 1, ",", "=", items);
  for (const auto& [key, value] : items) {
    bool* flag = key == "known"       ? &out.known
                 : key == "training"  ? &out.training
                 : key == "bad"       ? &out.bad
                 : key == "truth"     ? &out.truth
                 : key == "consensus" ? &out.consensus
                                      : nullptr;
    int rc = 0;
    if (flag)
      rc = parse_bool(value.c_str(), flag);
    else if (key == "prior") {
      const char* end = nullptr;
      rc = parse_double(value.c_str(), &out.prior, &end);
      if (rc == 0 && (!wholeNumber(value.c_str(), end) || !std::isfinite(out.prior))) rc = EINVAL;
    }
    if (rc != 0)
      throw RuntimeError(err_msg("%s: Invalid %s value %s\n", "resource_param", key.c_str(), value.c_str()));
  }
}

// Meant to run after normalizeData, when the values are in units of standard deviations and
// annotations and x share the same order. Missing values count too, because by then they hold
// finite noise. share receives the site count of the returned annotation, and the name is empty
// when no value was finite.
std::string VarCal::mostConcentratedAnnotation(size_t& share) const {
  // The share of the sites within a tenth of a standard deviation of the
  // annotation's median (the values are normalised): an annotation that is
  // nearly one value on most sites makes the good model so narrow that
  // hardly any site scores below the negative threshold.
  std::string worst;
  share = 0;
  std::vector<double> v;
  for (size_t j = 0; j < annotations.size(); ++j) {
    v.clear();
    for (const VariantDatum& d : data)
      if (j < d.x.size() && std::isfinite(d.x[j])) v.push_back(d.x[j]);
    if (v.empty()) continue;
    // Only the middle element has to be in place, so a full sort is not needed; v is a scratch
    // copy and may be reordered. For an even count this takes the upper middle, such as index 2 of
    // 4 values.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    const double median = v[v.size() / 2];
    const size_t near = static_cast<size_t>(
        std::count_if(v.begin(), v.end(), [median](double x) { return std::fabs(x - median) <= 0.1; }));
    // The strict comparison lets the earlier annotation win a tie.
    if (near > share) share = near, worst = annotations[j];
  }
  return worst;
}

// Called between choosing the negative sites and training on them. Fewer than 10 sites throw; 10
// or more that make up less than a tenth of the positive ones only warn. Against 1500 positive
// sites, 150 pass silently (150 * 10 >= 1500) and 149 give the warning. Multiplying instead of
// dividing keeps the test exact in integers.
void VarCal::checkNegativeTraining(size_t negative, size_t positive) const {
  constexpr size_t kMinNegative = 10;
  if (negative >= kMinNegative && negative * 10 >= positive) return;
  size_t share = 0;
  const std::string a = mostConcentratedAnnotation(share);
  char why[512];
  snprintf(why, sizeof why,
           "; annotation %s is within a tenth of a standard deviation of its median on %zu of %zu sites (leave it "
           "out of --annotation, or raise --bad_lod_thresh %g)",
           a.c_str(), share, data.size(), params.bad_lod_thresh);
  if (negative < kMinNegative)
    throw RuntimeError(err_msg("%s: negative training set of %zu sites, fewer than %zu%s", name.c_str(), negative,
                               kMinNegative, a.empty() ? "" : why));
  fprintf(stderr, "%s: warning: negative training set of %zu sites, less than a tenth of the %zu positive ones%s\n",
          name.c_str(), negative, positive, a.empty() ? "" : why);
}

// The caches opened here serve as originals: each engine copies them in its constructor, so init
// has to finish before newEngine is called. The aggregate and resource files are kept in option
// order.
void VarCal::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  for (const std::string& p : aggregatePaths)
    aggregateCaches.push_back(std::make_unique<VCFCache>(p.c_str(), GenomeIndex::Param{}));
  for (const auto& [path, text] : resourcePairs) {
    Resource r;
    parseResourceParam(text, r);
    r.cache = std::make_unique<VCFCache>(path.c_str(), GenomeIndex::Param{});
    resources.push_back(std::move(r));
  }
  // The tranches are cuts by the share of truth sites: without a truth set
  // the tranches file would be empty and every record would pass.
  if (std::none_of(resources.begin(), resources.end(), [](const Resource& r) { return r.truth; })) {
    std::string paths;
    for (const auto& [path, text] : resourcePairs) paths += (paths.empty() ? "" : ", ") + path;
    throw InvalidArgument(name + ": none of the resources (" + paths +
                          ") is a truth set (truth=true in --resource_param); the tranches need truth sites");
  }
  inputCache = std::make_unique<VCFCache>(vcf.c_str(), GenomeIndex::Param{});
}

// Takes ownership of result, so it is freed on the early return too. Sites are appended in the
// order of the calls, and writeRecalVcf writes them in that order, which means shards have to
// arrive in contig and position order.
void VarCal::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r || r->data.empty()) return;
  for (VariantDatum& d : r->data) data.push_back(std::move(d));
}

Algo::Engine* VarCal::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// ---------------------------------------------------------------- engine

VarCal::Engine::Engine(const AlgoContext& c, VarCal* a) : Algo::Engine(c, a), vc(a) {
  for (const auto& cache : a->aggregateCaches) aggregate.push_back(std::make_unique<VCFCache>(*cache));
  for (const Resource& r : a->resources) {
    Resource copy;
    copy.cache = std::make_unique<VCFCache>(*r.cache);
    copy.known = r.known;
    copy.training = r.training;
    copy.bad = r.bad;
    copy.truth = r.truth;
    copy.consensus = r.consensus;
    copy.prior = r.prior;
    copy.name = r.name;
    resources.push_back(std::move(copy));
  }
  input = std::make_unique<VCFCache>(*a->inputCache);
}

// All caches have to be pointed at the shard's contig before the first exec fetches from them.
void VarCal::Engine::init() {
  Algo::Engine::init();
  const char* contig = ctx->shard.contig;
  for (auto& cache : aggregate) cache->setContig(contig);
  for (Resource& r : resources) r.cache->setContig(contig);
  input->setContig(contig);
}

// Processes one window in a required order: collect the input's sites, then the aggregate ones,
// sort their index entries, and only then label, since label does a binary search in byPos. The
// records vector is reused for every source, so each batch must be consumed before the next fetch.
void VarCal::Engine::exec(Locus begin, Locus end) {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch_db");
  records.clear();
  ResourceProfiler::Timer timer(fetchCounter);
  input->advance(begin, end);
  input->fetch(begin, end, records);
  // Marks where this window's entries begin, so that indexFrom sorts just those and not the whole
  // index again.
  const size_t indexed = byPos.size();
  collectData(records, begin, end, false);
  for (auto& cache : aggregate) {
    records.clear();
    cache->advance(begin, end);
    cache->fetch(begin, end, records);
    collectData(records, begin, end, true);
  }
  indexFrom(indexed);
  for (Resource& r : resources) {
    records.clear();
    r.cache->advance(begin, end);
    r.cache->fetch(begin, end, records);
    label(r, records);
  }
}

namespace {
// Compares positions and ignores the site index, so equal_range with a dummy index of 0 finds all
// sites at one position, and the stable sort keeps input sites ahead of aggregate ones there.
bool byPosition(const std::pair<int32_t, uint32_t>& a, const std::pair<int32_t, uint32_t>& b) {
  return a.first < b.first;
}
}  // namespace

void VarCal::Engine::indexFrom(size_t from) {
  // A window's sites follow the earlier windows' in position; the input's and
  // the aggregate files' are each in order, so a stable sort of the new entries
  // and, only when they reach back, a stable merge keep the whole index sorted.
  auto first = byPos.begin() + static_cast<std::ptrdiff_t>(from);
  std::stable_sort(first, byPos.end(), byPosition);
  // Both halves are sorted, so comparing the first new entry with the last old one is enough. If
  // the old part ends at 900 and the new one starts at 880, the merge runs; if it starts at 900 or
  // later, it is skipped. from > 0 protects the step back to first - 1.
  if (from > 0 && first != byPos.end() && first->first < (first - 1)->first)
    std::inplace_merge(byPos.begin(), first, byPos.end(), byPosition);
}

void VarCal::Engine::collectData(const std::vector<const VCFCache::Event*>& recs, Locus begin, Locus end,
                                 bool aggre) {
  for (const VCFCache::Event* e : recs) {
    // The window is half open: a record starting at end belongs to the next window. Records that a
    // fetch returns but that start outside are dropped, so windows that do not overlap take a
    // record once.
    if (e->start < static_cast<int64_t>(begin) || e->start >= static_cast<int64_t>(end)) continue;
    VariantDatum d;
    if (!fillDatum(e, aggre, d)) continue;
    // The index is taken before the push, so it is the slot the site is about to occupy. Indices
    // stay valid when data grows, which pointers would not.
    byPos.emplace_back(d.pos, static_cast<uint32_t>(data.size()));
    data.push_back(std::move(d));
  }
}

// Returns false for a site that is to be left out: no differing allele, a type that was not
// requested, or a filter that is not ignored. d may be partly filled in that case and is discarded
// by the caller.
bool VarCal::Engine::fillDatum(const VCFCache::Event* e, bool aggre, VariantDatum& d) const {
  d.aggre = aggre;
  std::string_view ref = e->column(VCFCache::Event::kRef);
  std::string_view alt = e->column(VCFCache::Event::kAlt);
  d.typeMask = static_cast<uint16_t>(variantTypeMask(ref, alt, &d.altCount));
  if (d.typeMask == 0) return false;
  // Any length change makes the whole site an INDEL, so a mixed mask of 3 gives kind 2.
  // Same-length changes of several bases (mask 4) are grouped with SNPs.
  const int kind = (d.typeMask & 2) ? 2 : 1;
  if (!(vc->varType & kind)) return false;
  d.pos = e->start;
  d.refLen = static_cast<int32_t>(ref.size());
  auto ci = vc->contigIndex.find(e->line);
  d.contigIndex = ci == vc->contigIndex.end() ? -1 : ci->second;
  d.snp = d.typeMask == 1 && d.altCount == 1;
  if (d.snp && !ref.empty() && !alt.empty()) {
    // The character distance identifies transitions: A to G is 71 - 65 = 6 and C to T is 84 - 67 =
    // 17. The other base pairs differ by 2, 4, 13 or 19. The distances are the same when both
    // letters are lower case.
    int diff = std::abs(static_cast<int>(static_cast<unsigned char>(alt[0])) -
                        static_cast<int>(static_cast<unsigned char>(ref[0])));
    d.ti = diff == 6 || diff == 17;
  }
  // FILTER: every real filter must be ignored.
  std::string_view filter = e->column(VCFCache::Event::kFilter);
  // With q10;PASS the piece q10 must be among the ignored filters or the site is dropped, while
  // PASS is accepted by itself.
  for (size_t from = 0; from < filter.size();) {
    size_t semi = filter.find(';', from);
    if (semi == std::string_view::npos) semi = filter.size();
    std::string_view piece = filter.substr(from, semi - from);
    if (!isPassFilter(piece) && vc->ignoredFilters.find(piece) == vc->ignoredFilters.end()) return false;
    from = semi + 1;
  }
  // INFO: the last item of each annotation key counts.
  const size_t n = vc->annotations.size();
  // NaN marks a value that was not found; recalibrate converts it into the missing flags.
  d.x.assign(n, NAN);
  VCFFieldIterator it;
  for (it.init(e, -1); it.index >= 0; it.next()) {
    std::string_view key(it.key, it.keyLength);
    for (size_t j = 0; j < n; ++j) {
      if (key != vc->annotations[j]) continue;
      double v = NAN;
      if (it.value && it.valueLength > 0) {
        char* endp = nullptr;
        // strtod stops at the first character it cannot use, so for a list such as 1.5,2.0 the
        // value is 1.5. A key without a usable number stores NaN, even over a value from an
        // earlier item with the same key.
        double parsed = strtod(it.value, &endp);
        if (endp != it.value && std::isfinite(parsed)) {
          v = parsed;
        } else if (vc->params.debug >= 10) {
          fprintf(stderr, "Invalid %.*s=%.*s\n", it.keyLength, it.key, it.valueLength, it.value);
        }
      }
      d.x[j] = v;
    }
  }
  return true;
}

// Applies one resource's records to the sites already indexed at the same start. Flags are only
// ever set and the prior only raised, so meeting the same record again in a later window changes
// nothing.
void VarCal::Engine::label(const Resource& r, const std::vector<const VCFCache::Event*>& recs) {
  for (const VCFCache::Event* e : recs) {
    auto range =
        std::equal_range(byPos.begin(), byPos.end(), std::pair<int32_t, uint32_t>(e->start, 0), byPosition);
    if (range.first == range.second) continue;
    std::string_view ref = e->column(VCFCache::Event::kRef);
    std::string_view alt = e->column(VCFCache::Event::kAlt);
    std::string_view filter = e->column(VCFCache::Event::kFilter);
    int mask = variantTypeMask(ref, alt);
    // A symbolic allele such as <DEL> differs in length from the reference and would set bit 2,
    // making T to C,<DEL> look like an INDEL. Judged by its real allele C the mask is 1 and it can
    // label a SNP. When no real allele is left, the mask of the full field stands.
    if (alt.find_first_of("<*") != std::string_view::npos) {
      // A record that mixes real and symbolic alleles ("T C,<DEL>,<*>", as
      // merged by bcftools norm -m+) labels by its real alleles.
      std::string real;
      for (size_t from = 0; from <= alt.size();) {
        size_t comma = alt.find(',', from);
        if (comma == std::string_view::npos) comma = alt.size();
        const std::string_view piece = alt.substr(from, comma - from);
        if (!piece.empty() && piece[0] != '<' && piece != "*") {
          if (!real.empty()) real += ',';
          real.append(piece);
        }
        from = comma + 1;
      }
      if (!real.empty()) mask = variantTypeMask(ref, real);
    }
    const bool filtered = !isPassFilter(filter);
    for (auto it = range.first; it != range.second; ++it) {
      VariantDatum& d = data[it->second];
      // Set before the type, allele and filter checks, so a bad resource marks a site by position
      // alone; the other labels need all of those checks to pass.
      if (r.bad) d.bad = true;
      // Only the length-change bit has to agree, so a record with mask 4 can label a site with
      // mask 1, but an INDEL record does not label a SNP site.
      if (mask == 0 || ((mask ^ d.typeMask) & 2)) continue;
      // Needs its own test because a dot is one character long, and against a one-base reference
      // the mask comes out as 1.
      if (alt == ".") continue;
      if (filtered) continue;
      if (r.known) d.known = true;
      if (r.truth) d.truth = true;
      if (r.training) d.training = true;
      // The highest prior wins: a site at the default 2 that is found in resources with priors 12
      // and 15 ends at 15, whatever their order. A resource prior below 2 has no effect.
      if (!std::isnan(d.prior) && !std::isnan(r.prior) && r.prior > d.prior) d.prior = r.prior;
    }
  }
}

// Converts each prior from Phred to log10 odds exactly once, after the last window, because label
// compares priors on the Phred scale. A prior of 15 gives p = 1 - 10^-1.5 = 0.968 and odds of
// about 1.49; the default 2 gives p = 0.369 and about -0.23. The sites are then moved into the
// result and the engine's state is emptied.
Algo::Result* VarCal::Engine::done() {
  for (VariantDatum& d : data) {
    double p = 1 - std::pow(10.0, -d.prior / 10);
    d.prior = std::log10(p) - std::log10(1 - p);
  }
  auto* r = new Result;
  r->data = std::move(data);
  data.clear();
  byPos.clear();
  return r;
}

// ---------------------------------------------------------------- recalibration

void VarCal::done() {
  fprintf(stderr, "data size = %lu\n", static_cast<unsigned long>(data.size()));
  transformAnnotations();
  recalibrate();
  releaseInputs();
}

// Called last, as the models and the shuffles draw from random throughout recalibrate.
void VarCal::releaseInputs() {
  random.reset();
  ignoredFilters.clear();
  aggregateCaches.clear();
  resources.clear();
  inputCache.reset();
}

// Adds small noise to values piled up at one point, which would otherwise form a spike of zero
// width, and maps MQ to a logit scale when --max_mq is given. It runs on raw values, before the
// mean and sigma are computed. Names are matched without regard to case.
void VarCal::transformAnnotations() {
  std::vector<int> jitter;
  // The outer loop runs over the names, so the draws within a site follow this list and not the
  // order of the options.
  for (const char* n : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"})
    for (size_t j = 0; j < annotations.size(); ++j)
      if (strcasecmp(annotations[j].c_str(), n) == 0) jitter.push_back(static_cast<int>(j));
  int mq = -1;
  for (size_t j = 0; j < annotations.size(); ++j)
    if (strcasecmp(annotations[j].c_str(), "MQ") == 0) mq = static_cast<int>(j);
  const double maxMq = params.max_mq;
  // The logit that a value exactly at the maximum gets. For a maximum of 60 it is ln(60.01 /
  // 0.01), about 8.70, while 30 maps to 0 and 0 maps to about -8.70. The 0.01 on both sides keeps
  // the logarithm finite at the ends.
  const double capped = maxMq > 0 ? std::log((maxMq + 0.01) / 0.01) : 0;
  double largest = 0;
  for (VariantDatum& d : data) {
    for (int j : jitter)
      if (!std::isnan(d.x[j]) && std::fabs(d.x[j]) < 0.01) d.x[j] += 0.01 * random->nextGaussian();
    if (mq < 0 || std::isnan(d.x[mq])) continue;
    double& v = d.x[mq];
    if (maxMq > 0) {
      largest = std::max(largest, v);
      // A value above the stated maximum has no place on the logit scale and becomes missing; the
      // small tolerance lets rounding at the maximum through. The largest value seen is reported
      // once, after the loop.
      if (v >= maxMq + 1e-6) {
        v = NAN;
      } else {
        double h = std::log((v + 0.01) / (maxMq + 0.01 - v));
        // Sites at the cap share one logit, so those within 0.01 of it are spread out by noise;
        // the rest keep their exact logit.
        v = std::fabs(h - capped) < 0.01 ? h + 0.05 * random->nextGaussian() : h;
      }
    } else if (std::fabs(v) < 0.01) {
      v += 0.05 * random->nextGaussian();
    }
  }
  if (maxMq > 0 && largest >= maxMq + 1e-6)
    fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largest, maxMq);
}

// Expects the missing flags to be set and leaves x in units of the training sites' standard
// deviation, with every per-annotation array in a new common order. Throws when an annotation has
// no training value or hardly varies, so the models are not trained on undefined numbers.
void VarCal::normalizeData() {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("vqsr::normalizeData");
  ResourceProfiler::Timer timer(ctr);
  const size_t n = annotations.size();
  mean.assign(n, NAN);
  sigma.assign(n, NAN);
  for (size_t j = 0; j < n; ++j) {
    double sum = 0;
    long long count = 0;
    for (const VariantDatum& d : data)
      if (d.training && !d.missing[j]) {
        sum += d.x[j];
        ++count;
      }
    if (count == 0) continue;
    // Training values 2, 4 and 6 give mean 4 and sigma sqrt(8 / 3) = 1.63, as the sum of squares
    // is divided by the count and not by the count less one. A value of 6 then normalises to 1.22.
    mean[j] = sum / static_cast<double>(count);
    double sq = 0;
    for (const VariantDatum& d : data)
      if (d.training && !d.missing[j]) sq += (d.x[j] - mean[j]) * (d.x[j] - mean[j]);
    sigma[j] = std::sqrt(sq / static_cast<double>(count));
  }
  // Missing values are replaced by small noise around 0, the training mean, and their flags stay
  // set so the models can still tell them apart. The draws go annotation by annotation and then
  // site by site; swapping the loops would hand different noise to each site.
  for (size_t j = 0; j < n; ++j)
    for (VariantDatum& d : data)
      d.x[j] = d.missing[j] ? 0.1 * random->nextGaussian() : (d.x[j] - mean[j]) / sigma[j];
  for (size_t j = 0; j < n; ++j) {
    if (params.debug) fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", static_cast<int>(j), annotations[j].c_str(), mean[j], sigma[j]);
    char msg[1024];
    // An annotation without training values was skipped above and still has its initial NaN. This
    // is tested before sigma because a NaN sigma would pass the comparison below.
    if (std::isnan(mean[j])) {
      snprintf(msg, sizeof msg,
               "There is no training data for annotation %s for var_type %s. Please remove %s from annotations\n",
               annotations[j].c_str(), varTypeText.c_str(), annotations[j].c_str());
      throw RuntimeError(msg);
    }
    if (sigma[j] < 1e-5) {
      snprintf(msg, sizeof msg,
               "Training data is constant for annotation %s for var_tpe %s. Please remove %s from annotations\n",
               annotations[j].c_str(), varTypeText.c_str(), annotations[j].c_str());
      throw RuntimeError(msg);
    }
  }
  // One value beyond std_thresh is enough. With mean 4, sigma 1.63 and the default threshold of
  // 10, a value of 21 normalises to about 10.4 and marks the site. Outliers stay out of both
  // training lists but are still scored and written.
  for (VariantDatum& d : data)
    for (size_t k = 0; k < n; ++k)
      if (std::fabs(d.x[k]) > params.std_thresh) d.outlier = true;
  // Order: the annotation whose untrained mean lies farthest from the
  // trained one first; equal keys (and NaN keys, last) keep their order.
  std::vector<double> key(n);
  for (size_t k = 0; k < n; ++k) {
    double sum = 0;
    long long count = 0;
    for (const VariantDatum& d : data)
      if (!d.training && !d.missing[k]) {
        sum += d.x[k];
        ++count;
      }
    double m = count ? sum / static_cast<double>(count) : NAN;
    key[k] = -std::fabs(mean[k] - m);
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // NaN keys rank after all numbers and equal to one another. A plain less-than would make a NaN
    // equivalent to every number and break the ordering that stable_sort relies on.
    if (std::isnan(key[a]) || std::isnan(key[b])) return !std::isnan(key[a]) && std::isnan(key[b]);
    return key[a] < key[b];
  });
  // Position k receives the old element order[k]: the order 2, 0, 1 turns A, B, C into C, A, B. It
  // reads from a copy because v is overwritten as it goes. Names, means, sigmas, values and flags
  // must all be permuted alike, as culprit indices and the plot tables address them by the same
  // position.
  auto permute = [&](auto& v) {
    auto copy = v;
    for (size_t k = 0; k < n; ++k) v[k] = copy[order[k]];
  };
  permute(annotations);
  permute(mean);
  permute(sigma);
  for (VariantDatum& d : data) {
    permute(d.x);
    permute(d.missing);
  }
  if (params.debug) {
    fprintf(stderr, "reorder annotations by order of ");
    for (size_t k = 0; k < n; ++k) fprintf(stderr, "%s(%f) ", annotations[k].c_str(), sigma[k]);
    fprintf(stderr, "\n");
  }
}

// The steps depend on one another: the flags are set before normalizeData fills the gaps, the good
// model scores the sites before the negative ones can be picked, and the bad model turns those
// scores into VQSLOD before culprits, VCF and tranches are written. The plot comes last, since it
// overwrites values in data.
void VarCal::recalibrate() {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("vqsr::recalibrate");
  ResourceProfiler::Timer timer(ctr);
  const int n = static_cast<int>(annotations.size());
  // The plot file exists (empty, under its temporary name) from here on.
  OutputFile plotOut;
  if (!plotFile.empty()) {
    try {
      plotOut.open(plotFile);
    } catch (const RuntimeError&) {
      // errno is copied before the message is assembled, because building the strings could change
      // it.
      int err = errno;
      throw InvalidArgument("cannot open file " + plotFile + ", " + strerror(err));
    }
  }
  for (VariantDatum& d : data) {
    d.missing.assign(n, false);
    for (int j = 0; j < n; ++j) d.missing[j] = std::isnan(d.x[j]);
  }
  if (tranches.empty()) tranches = {100, 99.9, 99, 90};
  auto writeTranches = [&](const std::vector<Datum*>& list) {
    static ResourceProfiler::Counter* tctr = ResourceProfiler::counter("vqsr::createTranches");
    ResourceProfiler::Timer t(tctr);
    std::vector<const VariantDatum*> sites;
    sites.reserve(list.size());
    for (const Datum* d : list) sites.push_back(static_cast<const VariantDatum*>(d));
    std::vector<std::unique_ptr<Tranche>> owned;
    // The returned tranches become owned by the list here and are freed on leaving the lambda; raw
    // only lends them to writeTranchesFile.
    for (Tranche* tr : computeTranches(sites, tranches, varType)) owned.emplace_back(tr);
    std::vector<Tranche*> raw;
    for (auto& tr : owned) raw.push_back(tr.get());
    writeTranchesFile(raw, tranchesFile);
  };
  // With no sites at all there is nothing to train, but the VCF is still written with a header and
  // no records, along with the tranches file, and an open plot file is finished empty.
  if (data.empty()) {
    writeRecalVcf({});
    writeTranches({});
    fprintf(stderr, "could not find training data. Skip the recalibration.\n");
    if (plotOut.isOpen()) plotOut.finish();
    return;
  }
  normalizeData();
  // These lists point into data, so from here on data must not grow, shrink or be reordered.
  std::vector<Datum*> evaluation, positive, negative;
  evaluation.reserve(data.size());
  for (VariantDatum& d : data) {
    evaluation.push_back(&d);
    if (d.training && !d.outlier) positive.push_back(&d);
  }
  fprintf(stderr, "positive training data size %lu%s\n", static_cast<unsigned long>(positive.size()),
          static_cast<long long>(positive.size()) < params.min_training_variants
              ? " (Warning: too few training variant sites!)"
              : "");
  GaussianMixtureModel good(params.max_gaussians, n, params, random.get());
  good.pool = ctx->pool;
  {
    static ResourceProfiler::Counter* gctr = ResourceProfiler::counter("vqsr::trainGoodModel");
    ResourceProfiler::Timer t(gctr);
    good.train(positive);
    good.evaluateData(evaluation, false);
  }
  // The first evaluation covers all sites, because an aggregate site may also become a negative
  // one. The rebuilt list holds the input's own sites only, so aggregate sites help to train the
  // models but do not reach the VCF or the tranches.
  evaluation.clear();
  for (VariantDatum& d : data) {
    // At this point lod is the good model's log10 likelihood and not yet an odds ratio: with the
    // default threshold, a site at -7.2 joins the negative set and one at -4.9 does not. Infinite
    // and NaN scores are kept out of training.
    if (!d.outlier && std::isfinite(d.lod) && d.lod < params.bad_lod_thresh) {
      d.bad = true;
      negative.push_back(&d);
    }
    if (!d.aggre) evaluation.push_back(&d);
  }
  fprintf(stderr, "negative training data size %lu\n", static_cast<unsigned long>(negative.size()));
  checkNegativeTraining(negative.size(), positive.size());
  // The bad model gets no more components than the good one: with the defaults for SNPs that is
  // min(2, 8) = 2.
  GaussianMixtureModel bad(std::min(params.max_neg_gaussians, params.max_gaussians), n, params, random.get());
  bad.pool = ctx->pool;
  {
    static ResourceProfiler::Counter* bctr = ResourceProfiler::counter("vqsr::trainBadModel");
    ResourceProfiler::Timer t(bctr);
    bad.train(negative);
    // Replaces lod by prior + lod - L_bad, so it must run exactly once per site and after the good
    // model's pass. A prior of 1.49, a good score of -3 and a bad one of -6 give a VQSLOD of 4.49.
    bad.evaluateData(evaluation, true);
  }
  // Checked before the VCF and the tranches are written, so a failed model ends the run without
  // producing either.
  if (!good.usable || !bad.usable) throw RuntimeError("VarCal failed");
  findCulprit(evaluation, &good, &bad);
  writeRecalVcf(evaluation);
  if (params.debug) {
    double lo = DBL_MAX, hi = -DBL_MAX;
    for (const Datum* d : evaluation) {
      lo = std::min(lo, d->lod);
      hi = std::max(hi, d->lod);
    }
    fprintf(stderr, "srand %ld training size %ld/%ld vqslod range [%.4f, %.4f]\n", static_cast<long>(seed),
            static_cast<long>(positive.size()), static_cast<long>(negative.size()), lo, hi);
  }
  writeTranches(evaluation);
  if (!plotFile.empty()) {
    std::vector<Datum*> unlabelled;
    for (VariantDatum& d : data)
      if (!d.training && !d.bad && !d.outlier) unlabelled.push_back(&d);
    shuffleData(unlabelled, random.get());
    shuffleData(positive, random.get());
    shuffleData(negative, random.get());
    std::vector<Datum*> sample;
    // A plot_sample_size of 0 or less takes nothing; otherwise up to that many sites come from
    // each of the three shuffled lists, so the sample can hold three times the number.
    const size_t take = plotSampleSize > 0 ? static_cast<size_t>(plotSampleSize) : 0;
    for (const auto* list : {&unlabelled, &positive, &negative})
      sample.insert(sample.end(), list->begin(), list->begin() + std::min(take, list->size()));
    // Back to data order, each site once.
    std::unordered_map<const Datum*, size_t> rank;
    // The map is filled with the sampled sites first and their data positions afterwards, so the
    // sort below finds each pointer already present.
    for (const Datum* d : sample) rank.emplace(d, 0);
    size_t index = 0;
    for (const VariantDatum& d : data) {
      auto it = rank.find(&d);
      if (it != rank.end()) it->second = index;
      ++index;
    }
    std::sort(sample.begin(), sample.end(), [&](const Datum* a, const Datum* b) { return rank[a] < rank[b]; });
    // A training site that scored below the threshold is in both the positive and the negative
    // list and may have been drawn twice. The duplicate has to go because writePlotData rescales
    // the sampled sites in place and would rescale such a site twice.
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    shuffleData(sample, random.get());
    writePlotData(sample, good, bad, plotOut);
  }
}

// Expects the sites grouped by contig and in position order, as a contig is begun and finished
// whenever the index changes. Lod must already be the VQSLOD and culprit already set.
void VarCal::writeRecalVcf(const std::vector<Datum*>& list) {
  VCFHeader header;
  header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
  header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the negative training set of bad variants\"");
  header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the positive training set of good variants\"");
  header.addInfo("VQSLOD", "1", "Float",
                 "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                 "model\"");
  header.addInfo("culprit", "1", "String",
                 "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                 "why the variant was filtered out\"");
  header.addCommandLine(name, commandLine);
  header.setContigs(contigs, ctx->reference->build.empty() ? nullptr : ctx->reference->build.c_str());
  header.addLine("reference", ("file://" + redactCommandLine(ctx->reference->getPath())).c_str());

  VCFWriter writer(name, VCFWriter::defaultParam());
  writer.open(output.c_str());
  writer.index->setContigs(contigs);
  writer.writeHeader(header);
  // -1 means that no contig has been started, so an empty list closes none.
  int current = -1;
  char info[512];
  for (const Datum* p : list) {
    const auto& d = *static_cast<const VariantDatum*>(p);
    if (d.contigIndex != current) {
      if (current >= 0) writer.finishContig();
      current = d.contigIndex;
      writer.beginContig(contigs[current].name);
    }
    // Positions are 0-based inside and 1-based in the file: pos 99 with a three-base reference is
    // written as POS 100 and END 102, the last base covered. The guard below gets the same span as
    // the half-open range 99 to 102.
    int len = snprintf(info, sizeof info, "END=%d", d.pos + d.refLen);
    if (d.bad) len += snprintf(info + len, sizeof info - len, ";%s", "NEGATIVE_TRAIN_SITE");
    if (d.training) len += snprintf(info + len, sizeof info - len, ";%s", "POSITIVE_TRAIN_SITE");
    len += snprintf(info + len, sizeof info - len, ";VQSLOD=%.4f", d.lod);
    const char* culprit = d.culprit >= 0 ? annotations[d.culprit].c_str() : "NULL";
    VCFWriter::RecordGuard guard(&writer, static_cast<uint32_t>(d.pos), static_cast<uint32_t>(d.pos + d.refLen));
    guard.printf("%s\t%d\t.\tN\t<VQSR>\t.\t.\t%s;culprit=%s\n", contigs[current].name, d.pos + 1, info,
                 culprit);
  }
  if (current >= 0) writer.finishContig();
  writer.close();
}

// Writes two tables for each pair of annotations: the labelled sample sites, and a grid of
// simulated points scored by both models. It changes the sample's x from normalised to original
// units, so nothing that expects normalised values may use those sites afterwards.
void VarCal::writePlotData(std::vector<Datum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad,
                           OutputFile& out) {
  const int n = static_cast<int>(annotations.size());
  const int s = plotSimuSteps;
  std::vector<std::string> names = annotations;
  if (params.max_mq > 0)
    for (std::string& a : names)
      if (strcasecmp(a.c_str(), "MQ") == 0) a = "logit_MQ";
  FILE* f = fopen(out.path().c_str(), "w");
  if (!f) throw InvalidArgument("cannot open file " + plotFile + ", " + strerror(errno));
  // Without a sample (no ranges) or a grid step the tables cannot be drawn.
  if (n >= 2 && (sample.empty() || s < 1)) {
    fprintf(stderr, "Warning: no plot data written to %s: %s\n", plotFile.c_str(),
            sample.empty() ? "the plot sample is empty" : "plot_simu_steps is below 1");
  } else if (n >= 2) {
    // The ranges are taken while the sample is still normalised, because the grid has to be built
    // in the units the models were trained on.
    std::vector<double> lo(n, DBL_MAX), hi(n, -DBL_MAX);
    for (const Datum* d : sample)
      for (int j = 0; j < n; ++j) {
        lo[j] = std::min(lo[j], d->x[j]);
        hi[j] = std::max(hi[j], d->x[j]);
      }
    for (Datum* d : sample)
      for (int j = 0; j < n; ++j) d->x[j] = d->x[j] * sigma[j] + mean[j];
    // s steps need s + 1 points per axis. With s = 2 and a range of -1 to 3 the axis points are
    // -1, 1 and 3, and the grid has 9 points.
    const size_t side = static_cast<size_t>(s) + 1;
    std::vector<VariantDatum> grid(side * side);
    std::vector<Datum*> gridList;
    for (VariantDatum& g : grid) {
      g.resize(n);
      gridList.push_back(&g);
    }
    for (int a = 0; a < n; ++a)
      for (int b = a + 1; b < n; ++b) {
        for (size_t i = 0; i < side; ++i)
          for (size_t k = 0; k < side; ++k) {
            VariantDatum& g = grid[i * side + k];
            // The grid is reused for all pairs, and the previous pair left its x in original
            // units, so values, flags and prior are set afresh. A prior of 0 makes lod the plain
            // difference of the two models, and the annotations outside the pair are flagged
            // missing.
            g.prior = 0;
            std::fill(g.x.begin(), g.x.end(), 0.0);
            g.missing.assign(g.missing.size(), true);
            g.x[a] = lo[a] + static_cast<double>(i) * (hi[a] - lo[a]) / s;
            g.x[b] = lo[b] + static_cast<double>(k) * (hi[b] - lo[b]) / s;
            g.missing[a] = g.missing[b] = false;
          }
        good.evaluateData(gridList, false);
        bad.evaluateData(gridList, true);
        // Converted back only after both models have scored the points.
        for (VariantDatum& g : grid)
          for (int j = 0; j < n; ++j) g.x[j] = g.x[j] * sigma[j] + mean[j];
        fprintf(f, "#%s_vqsr_data_%d_%d\n", varTypeText.c_str(), a, b);
        fprintf(f, "%s,%s,outcome,training,known\n", names[a].c_str(), names[b].c_str());
        for (const Datum* p : sample) {
          const auto& d = *static_cast<const VariantDatum*>(p);
          // Unlabelled sites in the sample widen the ranges of the grid but are not listed in the
          // table.
          if (!d.training && !d.bad) continue;
          fprintf(f, "%.4f,%.4f,%d,%d,%d\n", d.x[a], d.x[b], d.lod < params.bad_lod_thresh ? -1 : 1,
                  d.bad ? -1 : 1, d.known ? 1 : -1);
        }
        fprintf(f, "#%s_vqsr_simu_%d_%d\n", varTypeText.c_str(), a, b);
        fprintf(f, "%s,%s,lod\n", names[a].c_str(), names[b].c_str());
        for (const VariantDatum& g : grid) {
          // NaN compares false both ways: it lands on the upper bound.
          double lod = g.lod < -4 ? -4 : (g.lod <= 4 ? g.lod : 4);
          fprintf(f, "%.4f,%.4f,%.4f\n", g.x[a], g.x[b], lod);
        }
      }
  }
  // The error flag must be read before fclose, which ends the stream, and fclose is checked as
  // well because buffered data may fail to be written only then. finish is reached only when both
  // succeed.
  bool failed = ferror(f) != 0;
  if (fclose(f) != 0 || failed)
    throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", name.c_str(), plotFile.c_str(), strerror(errno)));
  out.finish();
}
