// DNAModelTrain: options, input checks, data files, engines and rows.
#include "algo/vmodel/DNAModelTrain.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "algo/algo/OptionSet.h"
#include "base/errfmt.h"
#include "base/exception.h"
#include "base/jsonparse.h"
#include "base/strutil.h"
#include "base/saturate.h"
#include "readdata/fahandle.h"
#include "readdata/interval.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantgetter.h"

namespace {

TemplateAlgoBuilder<DNAModelTrain> builder("DNAModelTrain", "_DNAModelTrain_");

// Entries with a letter are told apart by it in parseOptions; those with 0 come back as 0 and are
// told apart by their name.
const OptionSet::Entry kOptions[] = {
    {"truth", 1, 't', "Truth File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {"param", 1, 'p', nullptr},
    {"model", 1, 'm', "Model Stencil"},
    {"weight", 1, 'w', "Sample weights"},
    {"hyper_param", 1, 'h', "Model hyperparameters"},
    {"out_mat", 1, 0, nullptr},
    {"verbose", 2, 0, nullptr},
    {"holdout", 1, 0, "The holdout chromosome for testing"},
    {nullptr, 0, 0, nullptr},
};

// Bases read on each side of a region, so that records near its edges see their neighbors; rows
// are written for the region itself only.
constexpr Locus kContext = 1000;

std::string errorText(int e) { return e ? strerror(e) : "unknown error"; }

// A new file of the given name, made exclusively (never through a link)
// with owner-only access, opened for writing.
FILE* createExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    // close and unlink may change errno, so the reason of the fdopen failure is kept for the
    // caller.
    const int e = errno;
    ::close(fd);
    unlink(path.c_str());
    errno = e;
  }
  return f;
}

// Flushes and closes a stream: false (errno set) when a write or the close
// failed.
bool closeChecked(FILE*& f) {
  if (!f) return true;
  errno = 0;
  // ferror also reports a write that failed earlier, so callers may leave single fwrite results
  // unchecked and rely on this.
  bool ok = fflush(f) == 0 && !ferror(f);
  int e = errno;
  // The stream is closed in every case, but its error counts only if nothing failed before it.
  if (fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  f = nullptr;
  // A failure that left no errno is reported as an I/O error, so the caller never prints an empty
  // reason.
  if (!ok) errno = e ? e : EIO;
  return ok;
}

std::string joined(const VariantContext::ValueList& v) {
  // An absent value reads as ".", which countGenotypeAlleles takes as one missing allele.
  if (v.empty()) return ".";
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += v[i];
  }
  return s;
}

std::string alleleText(const Allele& a) { return std::string(a.bases, static_cast<size_t>(std::max(a.length, 0))); }

// The shared features come first, then those of the class.
std::vector<std::string> defaultFeatures(const std::vector<std::string>& own) {
  std::vector<std::string> v = DNAModelData::baseFeatures;
  v.insert(v.end(), own.begin(), own.end());
  return v;
}

}  // namespace

// ---------------------------------------------------------------- shared pieces

namespace germline {

// Adds each allele index in the text to counts and returns the number of fields. "0/1" adds one to
// counts[0] and counts[1] and returns 2; "./." returns 2 and adds nothing. Any single character
// passes as the separator. Returns -1 when a field is not a number or does not fit an int.
int countGenotypeAlleles(const std::string& text, std::vector<int>& counts) {
  int fields = 0;
  size_t p = 0;
  const size_t n = text.size();
  while (p < n) {
    if (text[p] == '.') {
      ++fields;
      p += 2;
      continue;
    }
    const char* b = text.c_str() + p;
    char* e = nullptr;
    errno = 0;
    const long index = strtol(b, &e, 10);
    if (e == b || errno == ERANGE || index > INT_MAX || index < INT_MIN) return -1;
    // An index beyond the record's alleles gives 0 fields, which matches no ploidy, so
    // labelFromCounts finds no label. Alleles counted before it stay in counts.
    if (index < 0 || index >= static_cast<long>(counts.size())) return 0;
    ++counts[static_cast<size_t>(index)];
    ++fields;
    p = static_cast<size_t>(e - text.c_str()) + 1;
  }
  return fields;
}

// Tells whether two records at the same start describe the same change though one has extra
// trailing bases. AC to ATC equals A to AT: both add one base, AT is a prefix of ATC, and the
// remaining C equals what AC has beyond A. The shared part of the references is not compared, so
// the caller must pass records with equal starts.
bool equivalentAlleles(const std::string& tR, const std::string& tA, const std::string& qR, const std::string& qA) {
  if (tR.size() + qA.size() != tA.size() + qR.size()) return false;
  const size_t common = std::min(qA.size(), tA.size());
  if (qA.compare(0, common, tA, 0, common) != 0) return false;
  if (qA.size() < tA.size()) {
    // tA from byte |qA| on equals tR from byte |qR| on.
    if (qR.size() > tR.size()) return false;
    return tA.compare(qA.size(), std::string::npos, tR, qR.size(), std::string::npos) == 0;
  }
  if (tA.size() < qA.size()) {
    if (tR.size() > qR.size()) return false;
    return qA.compare(tA.size(), std::string::npos, qR, tR.size(), std::string::npos) == 0;
  }
  return true;
}

// Turns allele counts into the class to learn for the pair a, b, or -1 for none. With ploidy 2, a
// = 1 and b = 2: "0/0" gives 0, "0/1" gives 1, "1/1" gives 2 and "1/2" gives 3. With ploidy 1, "2"
// gives 2.
int labelFromCounts(const std::vector<int>& counts, int c, int ploidy, int a, int b) {
  // An index outside the counts, such as a negative one, counts as zero copies.
  auto at = [&](int i) { return i >= 0 && static_cast<size_t>(i) < counts.size() ? counts[static_cast<size_t>(i)] : 0; };
  const int A = at(a), B = at(b);
  // The copies of a, b and the reference must make up the whole genotype; a missing field or a
  // third allele leaves the sum short, as "./." does with 0 against 2.
  if (c != ploidy || c != A + at(0) + B) return -1;
  if (A == 1 && B == 1) return 3;
  if (B == 1 && c == 1) return 2;
  return A;
}

void appendNumber(std::string& out, double v) {
  char buf[32];
  // Six significant digits, so 0.123456789 becomes 0.123457; to_chars ignores the locale, so the
  // decimal mark stays a point and cannot be mixed up with the comma between columns.
  const auto r = std::to_chars(buf, buf + sizeof buf, unsigned_nan(v), std::chars_format::general, 6);
  out.append(buf, r.ptr);
}

}  // namespace germline

// ---------------------------------------------------------------- algorithm

std::array<std::string, DNAModelTrain::kFileCount> DNAModelTrain::fileNames(const std::string& base) {
  static const char* const kClass[2] = {".SNP", ".INDEL"};
  static const char* const kSet[3] = {".train", ".valid", ".test"};
  // For base "m" the names run from m.SNP.train and m.SNP.train.weight to m.INDEL.test.weight,
  // twelve in all; fileIndex decides the place of each, here and wherever a stream is picked.
  std::array<std::string, kFileCount> out;
  for (int k = 0; k < 2; ++k)
    for (int s = 0; s < 3; ++s) {
      out[static_cast<size_t>(fileIndex(k, s, 0))] = base + kClass[k] + kSet[s];
      out[static_cast<size_t>(fileIndex(k, s, 1))] = base + kClass[k] + kSet[s] + ".weight";
    }
  return out;
}

DNAModelTrain::DNAModelTrain(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet set;
  set.addTable(kOptions);
  // After printing help neither generated nor training is set, so init() opens no data files and
  // done() does nothing.
  if (printHelp(set, usageText("-r reference.fasta [driver_options]", "[algo_options] output_model"))) return;
  parseOptions(argc, argv);

  // Without a traversal the parameter file is itself the source of the model: it is generated here
  // and done() only has to finish the output.
  if (c.mode == NonTraversal) {
    std::ifstream in(paramFile);
    if (paramFile.empty() || !in) throw RuntimeError(name + ": Missing parameter file " + paramFile);
    nlohmann::json params;
    try {
      params = parseJsonBounded(in, paramFile);
    } catch (const nlohmann::json::exception& e) {
      throw RuntimeError(name + ": The parameter file " + paramFile + " is corrupted: " + e.what());
    }
    generateGermlineModel(params, paramFile);
    generated = true;
    return;
  }

  if (!c.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  training = true;

  snpFeatures = defaultFeatures(DNAModelData::snpFeatures);
  indelFeatures = defaultFeatures(DNAModelData::indelFeatures);
  if (!paramFile.empty()) {
    std::ifstream in(paramFile);
    if (in) {
      try {
        const nlohmann::json p = parseJsonBounded(in, paramFile);
        // Both lists must be given together; they replace the default lists whole and are not
        // added to them.
        if (!p.is_object() || !p.contains("SNP_features") || !p.contains("INDEL_features"))
          throw RuntimeError(name + ": The parameter file does not contain features information.");
        snpFeatures = p["SNP_features"].get<std::vector<std::string>>();
        indelFeatures = p["INDEL_features"].get<std::vector<std::string>>();
      } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name + ": The parameter file " + paramFile + " is corrupted: " + e.what());
      }
    }
  }

  loadHyperParams(hyperParamFile);
  checkHyperParams(snpHyperParams);
  checkHyperParams(indelHyperParams);

  std::string id;
  loadGermlineStencil(stencilFile, id);
  if (modelVersion < kMinVersion)
    throw RuntimeError(name + ": Model with version older than " + std::to_string(kMinVersion) +
                       " is no longer supported");
  // Needs the version and parameters of the stencil as well as the final feature lists, so it
  // follows both.
  modelData.configure(modelVersion, modelParams, snpFeatures, indelFeatures);

  // Weights, truth files and training files are paired by position; without any weight each
  // training file counts as 1.
  if (weights.empty()) weights.assign(trainingFiles.size(), 1.0f);
  if (weights.size() != trainingFiles.size())
    throw InvalidArgument(name + ": Number of weights does not match number of training VCF files.");
  if (!truthFiles.empty() && truthFiles.size() != trainingFiles.size())
    throw InvalidArgument(name + ": Number of truth VCF files does not match number of training VCF files.");
  stencilId = id;
  openInputs();
}

// Errors are ignored here, since a destructor must not throw; done() has already closed the
// streams with the check when all went well.
DNAModelTrain::~DNAModelTrain() { closeDataStreams(false); }

void DNAModelTrain::parseOptions(int argc, char** argv) {
  OptionSet set;
  set.addTable(kOptions);
  int index = 0;
  int ch;
  while ((ch = set.parse(argc, argv, &index)) != -1) {
    switch (ch) {
      case 't':
        truthFiles.push_back(optarg);
        break;
      case 'v':
        trainingFiles.push_back(optarg);
        break;
      case 'p':
        paramFile = optarg;
        break;
      case 'm':
        stencilFile = optarg;
        break;
      case 'h':
        hyperParamFile = optarg;
        break;
      case 'w': {
        char* end = nullptr;
        const double w = strtod(optarg, &end);
        if (end == optarg || *end != '\0')
          throw InvalidArgument(name + ": Invalid weights input, only numbers are allowed");
        const float f = static_cast<float>(w);
        // Written as a negation so that NaN is refused too, and tested after the conversion: 1e-60
        // is positive as a double but becomes 0 as a float.
        if (!(f > 0)) throw InvalidArgument(name + ": Invalid weights input, weight must be positive");
        weights.push_back(f);
        break;
      }
      case 0: {
        const std::string option = kOptions[index].name;
        // 0 trains and then deletes the data files, 1 writes the data files and stops before
        // training, 2 trains and keeps them. "true" stands for 1 and "false" for 0.
        if (option == "out_mat") {
          if (strcasecmp(optarg, "true") == 0) {
            out_mat = 1;
          } else if (strcasecmp(optarg, "false") == 0) {
            out_mat = 0;
          } else {
            char* end = nullptr;
            errno = 0;
            const long v = strtol(optarg, &end, 10);
            if (end == optarg || *end != '\0' || errno == ERANGE || v < 0 || v > 2)
              throw InvalidArgument(name + ": Invalid " + "out_mat" + " value");
            out_mat = static_cast<int>(v);
          }
        } else if (option == "verbose") {
          // Without a value each use raises the level by one.
          verbose = optarg ? optionInt(name, option, optarg, 0) : verbose + 1;
        } else if (option == "holdout") {
          holdout = optarg;
        } else {
          throw InvalidArgument(name + ": Unkown option");
        }
        break;
      }
      default:
        throw InvalidArgument(name + ": Unkown option");
    }
  }
  // Exactly one argument may remain after the options, the output.
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": Missing output file");
  if (positional > 1) throw InvalidArgument(name + ": Extra argument after output");
  output = argv[optind];
  set.reset();
}

// Opens the files and checks them against each other. Most problems are printed and collected so
// that one run shows them all; the throw comes near the end. After a normal return every cache is
// set, which the Engine constructor relies on.
void DNAModelTrain::openInputs() {
  bool invalid = false;
  auto problem = [&](const std::string& text) {
    fprintf(stderr, "%s%s\n", name.c_str(), text.c_str());
    invalid = true;
  };
  const size_t n = trainingFiles.size();
  trainingCaches.resize(n);
  trainingHeaders.resize(n);  // the expressions keep pointers to these headers
  const bool truthGiven = !truthFiles.empty();
  // Ploidy of the first file that shows a usable one; all later files must agree with it.
  int ploidy = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string& path = trainingFiles[i];
    if (!checkVcfAgainstReference(ctx->reference, path.c_str(), false)) {
      problem(": Contigs in vcf " + path + " are not compatible with reference");
      // The cache of this file stays null, so the later loop over the training files has to test
      // for it.
      continue;
    }
    trainingCaches[i] = std::make_unique<VCFCache>(path.c_str(), GenomeIndex::Param{});
    VCFHeader& header = trainingHeaders[i];
    std::vector<char> buffer;
    const VCFCache::Event* first = trainingCaches[i]->readFirstEvent(header, buffer);
    if (header.samples.size() != 1) problem(": More than one sample in vcf " + path);
    // A file without events has no ploidy to compare and needs no label.
    if (!first) continue;
    modelData.registerExpressions(&header);
    VariantContext vc;
    VariantGetter g(first, &header, &vc);
    DNAModelData::Record r;
    try {
      // Fills a record from the first event just to learn the ploidy of the file.
      modelData.fillRecord(g, header, r);
    } catch (const DNAModelData::InvalidValue& e) {
      throw RuntimeError(name + ": invalid value of " + e.key + " in vcf " + path + " at " + vc.chrom + ":" +
                         std::to_string(vc.pos + 1));
    }
    const int p = r.ploidy;
    if (p == 0) {
      problem(": missing GT annotation in vcf " + path);
      continue;
    }
    if (p > 2) {
      problem(": unsupported ploidy " + std::to_string(p) + " in vcf " + path);
      continue;
    }
    if (ploidy == 0) {
      ploidy = p;
    } else if (p != ploidy) {
      problem(": inconsistent ploidy " + std::to_string(p) + " in vcf " + path);
      continue;
    }
    const char *num = nullptr, *type = nullptr, *desc = nullptr;
    const bool label = header.getFormat("LABEL", &num, &type, &desc) != 0;
    // Labels come either from truth files, for ploidy 2 only, or from a LABEL format field
    // declared in the header.
    if ((truthGiven && p == 2) || label) continue;
    if (p != 2)
      problem(": annotation FMT/LABEL is required for vcf " + path + " with ploidy " + std::to_string(p));
    else
      problem(": annotation FMT/LABEL is required for vcf " + path + " when no truth vcf is provided");
  }
  if (ploidy == 1 && truthGiven) {
    problem(": truth files not supported for ploidy " + std::to_string(ploidy));
    // Skips opening them; the problem just reported already makes this function throw.
    truthFiles.clear();
  }
  truthCaches.resize(truthFiles.size());
  truthHeaders.resize(truthFiles.size());
  for (size_t i = 0; i < truthFiles.size(); ++i) {
    const std::string& path = truthFiles[i];
    if (!checkVcfAgainstReference(ctx->reference, path.c_str(), false)) {
      problem(": Contigs in vcf " + path + " are not compatible with reference");
      continue;
    }
    truthCaches[i] = std::make_unique<VCFCache>(path.c_str(), GenomeIndex::Param{});
    truthCaches[i]->readHeader(truthHeaders[i]);
    // truthRecords reads the first sample as the truth and the second as the query, so there must
    // be two.
    if (truthHeaders[i].samples.size() != 2) problem(": Truth vcf " + path + " has other than 2 samples");
  }
  // With a stencil that has an ID, each training file must carry the same ID in its header, so
  // that the model is trained on calls made with that stencil.
  if (!stencilId.empty()) {
    for (size_t i = 0; i < n; ++i) {
      if (!trainingCaches[i]) continue;
      int index = 0;
      const char* id = trainingHeaders[i].findLine("PelmorixModelID", index);
      if (!id)
        problem(": The Ferrovar output VCF " + trainingFiles[i] +
                " does not contain a model ID. Please include the model file when running Ferrovar.");
      else if (stencilId != id)
        problem(": The Model ID does not match. Please check your VCF input. " + trainingFiles[i]);
    }
  }
  if (invalid) throw InvalidArgument(name + ": Invalid input files");
  // Filled after the throw above, when all headers are known to be loaded; exec() passes the flag
  // on for each file.
  dbDeclared.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const char *num = nullptr, *type = nullptr, *desc = nullptr;
    dbDeclared[i] = trainingHeaders[i].getInfo("DB", &num, &type, &desc) ? 1 : 0;
  }
}

void DNAModelTrain::init() {
  modes |= 1 << NonTraversal;
  Algo::init();
  if (!training) return;
  // The data files are results here, named after the output and opened through OutputFile, which
  // done() finishes.
  if (out_mat != 0) {
    dataFileBase = output;
    dataFiles = fileNames(dataFileBase);
    for (int k = 0; k < kFileCount; ++k) {
      const std::string& file = dataFiles[static_cast<size_t>(k)];
      OutputFile& out = dataOutputs[static_cast<size_t>(k)];
      // Cleared so that an exception raised without a system error is not reported with an old
      // reason.
      errno = 0;
      try {
        out.open(file);
      } catch (const RuntimeError&) {
        throw InvalidArgument(name + ": failed to create output file " + file + ": " + errorText(errno));
      }
      // Has no O_CREAT: it opens the file that out.open() has just made, through a second
      // descriptor for the buffered stream.
      const int fd = ::open(out.path().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
      FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
      if (!f) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        throw InvalidArgument(name + ": failed to create output file " + file + ": " + errorText(e));
      }
      dataStreams[static_cast<size_t>(k)] = f;
    }
    return;
  }
  // The data files are only an intermediate step here, so they get names from a temporary base and
  // done() deletes them.
  dataFileBase = Algo::tempfile(ctx->tempDir, output, 0);
  dataFiles = fileNames(dataFileBase);
  for (int k = 0; k < kFileCount; ++k) {
    const std::string& file = dataFiles[static_cast<size_t>(k)];
    FILE* f = createExclusive(file);
    if (!f) throw InvalidArgument(name + ": failed to create output file " + file + ": " + errorText(errno));
    dataStreams[static_cast<size_t>(k)] = f;
  }
}

Algo::Engine* DNAModelTrain::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// Appends a shard's files to the data files of the same index. Rows and weights of a shard are
// appended in the same call, so line n of a weight file keeps belonging to line n of its row file.
void DNAModelTrain::merge(const Shard&, Algo::Result* result) {
  // Takes ownership first, so the result is freed on every way out, including the throws.
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  std::vector<char> block(4096);
  for (int k = 0; k < kFileCount; ++k) {
    const std::string& from = r->files[static_cast<size_t>(k)];
    FILE* in = fopen(from.c_str(), "r");
    if (!in) throw RuntimeError(name + ": Failed to open tmp file " + from + ": " + errorText(errno));
    FILE* out = dataStreams[static_cast<size_t>(k)];
    for (;;) {
      const size_t got = fread(block.data(), 1, block.size(), in);
      if (got > 0 && fwrite(block.data(), 1, got, out) != got) {
        const int e = errno;
        fclose(in);
        throw RuntimeError(name + ": Failed to write to file " + dataFiles[static_cast<size_t>(k)] + ": " +
                           errorText(e));
      }
      // A short read means the end or an error; ferror below tells which.
      if (got < block.size()) break;
    }
    const bool readError = ferror(in) != 0;
    const int e = errno;
    if (fclose(in) != 0 || readError)
      throw RuntimeError(name + ": Failed to close file " + from + ": " + errorText(readError ? e : errno));
    // Deleted only after its content has been copied and the close has succeeded.
    unlink(from.c_str());
  }
  if (!r->base.empty()) unlink(r->base.c_str());
}

// closeChecked sets each stream to null, so a second call, as from the destructor after done(),
// passes over it.
void DNAModelTrain::closeDataStreams(bool check) {
  for (int k = 0; k < kFileCount; ++k) {
    FILE*& f = dataStreams[static_cast<size_t>(k)];
    if (!f) continue;
    if (!closeChecked(f) && check)
      throw RuntimeError(name + ": Failed to close file " + dataFiles[static_cast<size_t>(k)] + ": " +
                         errorText(errno));
  }
}

void DNAModelTrain::done() {
  if (generated) {
    modelOutput.finish();
    return;
  }
  if (!training) return;
  // Closing flushes the last rows and reports failed writes, so it must come before the files are
  // finished or used for training.
  closeDataStreams(true);
  if (out_mat != 0)
    for (OutputFile& o : dataOutputs) o.finishNow();
  if (out_mat == 1) return;
  trainGermlineModels();
  if (out_mat == 2) return;
  // Reached only with out_mat 0, when the names are temporary ones.
  for (const std::string& f : dataFiles) unlink(f.c_str());
  // The base is removed too, but never when it is the output itself.
  if (dataFileBase != output) unlink(dataFileBase.c_str());
}

// ---------------------------------------------------------------- engine

DNAModelTrain::Engine::Engine(const AlgoContext& c, DNAModelTrain* a) : Algo::Engine(c, a), owner(*a) {
  // Each engine works on its own copies of the caches, because it moves them to its own contig and
  // region.
  for (const auto& t : a->truthCaches) truth.push_back(std::make_unique<VCFCache>(*t));
  for (const auto& t : a->trainingCaches) training.push_back(std::make_unique<VCFCache>(*t));
}

// After done() the names are empty and nothing is deleted, since the files then belong to the
// result. If the engine ends before that, its temporary files are removed here.
DNAModelTrain::Engine::~Engine() {
  closeFiles(false);
  for (const std::string& f : names)
    if (!f.empty()) unlink(f.c_str());
  if (!base.empty()) unlink(base.c_str());
}

void DNAModelTrain::Engine::closeFiles(bool check) {
  for (int k = 0; k < kFileCount; ++k) {
    FILE*& f = streams[static_cast<size_t>(k)];
    if (!f) continue;
    if (!closeChecked(f) && check)
      throw RuntimeError(owner.name + ": Failed to write to file " + names[static_cast<size_t>(k)] + ": " +
                         errorText(errno));
  }
}

void DNAModelTrain::Engine::init() {
  Algo::Engine::init();
  for (auto& t : training) t->setContig(ctx->shard.contig);
  for (auto& t : truth) t->setContig(ctx->shard.contig);
  // Held out by whole contig: all rows of this shard go to the test files. An empty holdout never
  // matches.
  holdoutRows = !owner.holdout.empty() && owner.holdout == ctx->shard.contig;
  base = tempfile(owner.output, 0);
  names = fileNames(base);
  for (int k = 0; k < kFileCount; ++k) {
    FILE* f = createExclusive(names[static_cast<size_t>(k)]);
    if (!f) {
      const int e = errno;
      // This file was not made by this engine, so its name is dropped to keep the destructor from
      // deleting it.
      names[static_cast<size_t>(k)].clear();
      throw RuntimeError(owner.name + ": Failed to open tmp file " + base + ": " + errorText(e));
    }
    setvbuf(f, nullptr, _IOFBF, 1 << 16);
    streams[static_cast<size_t>(k)] = f;
  }
}

Algo::Result* DNAModelTrain::Engine::done() {
  // Must come first: merge() reads the files by name and would miss rows still in the buffers.
  closeFiles(true);
  auto* r = new Result;
  r->files = names;
  r->base = base;
  // Hands the files over to the result; merge() deletes them from now on.
  names = {};
  base.clear();
  return r;
}

// Adds the place to an invalid value; positions are zero-based inside and printed from one.
void DNAModelTrain::Engine::fillRecord(VariantGetter& g, const VCFHeader& header, DNAModelData::Record& r) const {
  try {
    owner.modelData.fillRecord(g, header, r);
  } catch (const DNAModelData::InvalidValue& e) {
    throw RuntimeError(owner.name + ": invalid value of " + e.key + " at " + g.vc->chrom + ":" +
                       std::to_string(g.vc->pos + 1));
  }
}

int DNAModelTrain::Engine::countAlleles(const std::string& text, std::vector<int>& counts, size_t file,
                                        const VariantContext& vc) const {
  // Only malformed text is an error. A count of 0, for an index beyond the alleles, is passed back
  // to the caller.
  const int c = germline::countGenotypeAlleles(text, counts);
  if (c < 0)
    throw RuntimeError(owner.name + ": invalid genotype " + text + " in vcf " + owner.trainingFiles[file] + " at " +
                       vc.chrom + ":" + std::to_string(vc.pos + 1));
  return c;
}

// Builds the records of the region and its context for each training file in turn, completes their
// features and writes the rows of the region.
void DNAModelTrain::Engine::exec(Locus start, Locus end) {
  regionStart = end;
  // Clamped before the arithmetic: a start of 500 gives 0 and not a wrapped value, and an end near
  // kLocusMax stays at kLocusMax.
  const Locus lo = start > kContext ? start - kContext : 0;
  const Locus hi = end > kLocusMax - kContext ? kLocusMax : end + kContext;
  const bool truthMode = !truth.empty();
  for (size_t i = 0; i < training.size(); ++i) {
    records.clear();
    if (truthMode)
      truthRecords(i, lo, hi);
    else
      labelRecords(i, lo, hi);
    owner.modelData.setDbPresent(records, owner.dbDeclared[i] != 0);
    // Must see the records of the context as well, so it runs before writeTrainingRows narrows
    // them to the region.
    owner.modelData.addNeighborFeatures(records);
    writeTrainingRows(start, end, owner.weights[i]);
  }
  records.clear();
}

// Labels the calls by comparing them with the truth file. Both event lists are merged into one
// order; pending keeps the truth events at the current start, and each call is compared with those
// of them that sort ahead of it.
void DNAModelTrain::Engine::truthRecords(size_t i, Locus lo, Locus hi) {
  const DNAModelData& data = owner.modelData;
  const VCFHeader& header = owner.trainingHeaders[i];
  const VCFHeader& truthHeader = owner.truthHeaders[i];
  truth[i]->advance(lo, hi);
  training[i]->advance(lo, hi);
  truthEvents.clear();
  events.clear();
  truth[i]->fetch(lo, hi, truthEvents);
  training[i]->fetch(lo, hi, events);
  merged.clear();
  for (const VCFCache::Event* e : truthEvents) merged.emplace_back(0, e);
  for (const VCFCache::Event* e : events) merged.emplace_back(1, e);
  std::sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    return eventOrderLess(a.first, a.second, b.first, b.second);
  });
  pending.clear();
  const std::string& sample = header.samples[0];
  const std::string& truthSample = truthHeader.samples[0];
  const std::string& querySample = truthHeader.samples[1];
  VariantContext vc, tvc;
  std::vector<int> counts, truthCounts;
  for (const auto& [source, e] : merged) {
    if (static_cast<Locus>(e->first()) < lo || e->start < 0) continue;
    // Truth events of an earlier start can no longer match, so the list starts anew.
    if (!pending.empty() && pending.front()->start < e->start) pending.clear();
    if (source == 0) {
      pending.push_back(e);
      continue;
    }
    // A call with no truth event at its start gives no record at all.
    if (pending.empty()) continue;
    VariantGetter g(e, &header, &vc);
    const size_t alleles = 1 + vc.alts.size();
    counts.assign(alleles, 0);
    int matched = 0, unmatched = 0;
    bool tp = false;
    const std::string ref = alleleText(vc.ref);
    for (const VCFCache::Event* t : pending) {
      VariantGetter tg(t, &truthHeader, &tvc);
      // The verdict on the query sample decides: TP means that the call's own genotype is right
      // and is used as the truth, FP means that the truth sample's genotype has to be mapped onto
      // the call's alleles, and other values are ignored.
      const std::string bd = joined(tvc.formatValues(querySample, "BD"));
      if (bd == "TP") {
        countAlleles(joined(vc.formatValues(sample, "GT")), counts, i, vc);
        matched = 1;
        unmatched = 0;
        tp = true;
        break;
      }
      if (bd != "FP") continue;
      truthCounts.assign(1 + tvc.alts.size(), 0);
      const int c = germline::countGenotypeAlleles(joined(tvc.formatValues(truthSample, "GT")), truthCounts);
      if (c < 0)
        throw RuntimeError(owner.name + ": invalid genotype " + joined(tvc.formatValues(truthSample, "GT")) +
                           " in vcf " + owner.truthFiles[i] + " at " + tvc.chrom + ":" + std::to_string(tvc.pos + 1));
      const std::string tref = alleleText(tvc.ref);
      for (size_t m = 1; m <= tvc.alts.size(); ++m) {
        const std::string talt = alleleText(tvc.alts[m - 1]);
        bool any = false;
        for (size_t k = 1; k < alleles; ++k) {
          if (!germline::equivalentAlleles(tref, talt, ref, alleleText(vc.alts[k - 1]))) continue;
          // Copies of the truth allele are credited to the matching allele of the call, whose
          // number may differ from m.
          counts[k] += truthCounts[m];
          any = true;
        }
        if (any)
          ++matched;
        else if (truthCounts[m] != 0)
          ++unmatched;
      }
    }
    bool overfull = false;
    if (!tp) {
      int sum = 0;
      for (size_t k = 1; k < alleles; ++k) sum += counts[k];
      // More than two alternate copies cannot fit a diploid genotype; this can happen when several
      // truth events match.
      overfull = sum > 2;
      counts[0] = 2 - sum;
    }
    DNAModelData::Record r;
    fillRecord(g, header, r);
    if (r.kind < 0) continue;
    const size_t alts = alleles - 1;
    const bool both = alts >= 2 && counts[1] == 1 && counts[2] == 1;
    int label = -1;
    // With one alternate the label is its number of copies, so a truth of 0/1 gives 1. With two it
    // is 3 if each occurs once, otherwise the copies of the first. With more alternates the label
    // stays -1.
    if (matched != 0 && unmatched == 0 && !overfull) {
      if (alts == 1) label = counts[1];
      else if (alts == 2) label = both ? 3 : counts[1];
    }
    r.label = label;
    // Kept even with label -1: it still counts as a neighbor of other records, and
    // writeTrainingRows leaves it out.
    records.push_back(r);
    if (alts == 2 && label >= 0) {
      DNAModelData::Record m = records.back();
      if (data.mirrorRecord(g, header, m)) {
        // The mirrored record is labeled by the second alternate: with counts of 0 and 2 the first
        // record gets 0 and this one 2.
        m.label = both ? 3 : counts[2];
        records.push_back(std::move(m));
      }
    }
  }
}

// Labels the calls from their own LABEL field, which is read like a genotype, so "0/1" means one
// reference and one first alternate allele.
void DNAModelTrain::Engine::labelRecords(size_t i, Locus lo, Locus hi) {
  const DNAModelData& data = owner.modelData;
  const VCFHeader& header = owner.trainingHeaders[i];
  training[i]->advance(lo, hi);
  events.clear();
  training[i]->fetch(lo, hi, events);
  const std::string& sample = header.samples[0];
  VariantContext vc;
  std::vector<int> counts;
  for (const VCFCache::Event* e : events) {
    if (static_cast<Locus>(e->first()) < lo || e->start < 0) continue;
    VariantGetter g(e, &header, &vc);
    counts.assign(1 + vc.alts.size(), 0);
    const int c = countAlleles(joined(vc.formatValues(sample, "LABEL")), counts, i, vc);
    DNAModelData::Record r;
    fillRecord(g, header, r);
    if (r.kind < 0) continue;
    r.label = germline::labelFromCounts(counts, c, r.ploidy, r.allele1, r.allele2);
    records.push_back(r);
    DNAModelData::Record m = records.back();
    if (data.mirrorRecord(g, header, m)) {
      // Same genotype, but the mirrored record names its own alleles, so its label can differ.
      m.label = germline::labelFromCounts(counts, c, m.ploidy, m.allele1, m.allele2);
      records.push_back(std::move(m));
    }
  }
}

void DNAModelTrain::Engine::writeTrainingRows(Locus start, Locus end, float weight) {
  const DNAModelData& data = owner.modelData;
  std::string weightText;
  // The weight is the same for all rows of the file, so its line is formatted once.
  germline::appendNumber(weightText, static_cast<double>(weight));
  weightText += '\n';
  for (DNAModelData::Record& r : records) {
    // Records of the context belong to the neighboring regions; writing them here would repeat
    // their rows.
    if (r.position < 0 || static_cast<Locus>(r.position) < start || static_cast<Locus>(r.position) >= end) continue;
    if (r.label < 0) continue;
    data.encodeRecord(r);
    // Split by position, so that the same record lands in the same set on each run: 12379 leaves
    // 79 and goes to training, 12380 leaves 80 and goes to validation. Without a holdout contig
    // the test files stay empty.
    const int set = holdoutRows ? 2 : (r.position % 100 < 80 ? 0 : 1);
    // Kind 0 goes to the SNP files, the others to the INDEL files.
    const int kind = r.kind == 0 ? 0 : 1;
    line.clear();
    // The label is the first column, the features follow.
    line += std::to_string(r.label);
    row.clear();
    data.appendModelRow(r, row);
    for (double v : row) {
      line += ',';
      germline::appendNumber(line, v);
    }
    line += '\n';
    FILE* rows = streams[static_cast<size_t>(fileIndex(kind, set, 0))];
    FILE* w = streams[static_cast<size_t>(fileIndex(kind, set, 1))];
    // Row and weight are written as a pair to keep both files in step; a failed write shows up
    // when closeFiles checks the streams.
    fwrite(line.data(), 1, line.size(), rows);
    fwrite(weightText.data(), 1, weightText.size(), w);
  }
}
