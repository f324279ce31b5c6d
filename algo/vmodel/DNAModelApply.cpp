// DNAModelApply: bundle loading, header additions, the algorithm and its
// traversal engines, record scoring and annotation, the native scorer.
#include "algo/vmodel/DNAModelApply.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "algo/algo/ModelBundle.h"
#include "algo/algo/OptionSet.h"
#include "algo/vcall/DebugLocusList.h"
#include "algo/vmodel/BoostedTrees.h"
#include "algo/vmodel/lightgbm_api.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/jsonparse.h"
#include "base/modeldata.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/variantexpression.h"
#include "readdata/vcf/variantgetter.h"

namespace {

// Scores the records of a single-sample VCF with separate SNP and INDEL models and writes them
// again with the result. init() loads the bundle, takes the ploidy from the first record and
// writes the header before engines start, because predictors read all of that. A predictor turns
// events into feature records, gathers one matrix per model, runs LightGBM or a native library,
// folds the rows of one event into one prediction and formats the lines. Engines do this per shard
// and merge() appends their parts; non-traversal runs go through a Streamer inside init() instead.
constexpr uint64_t kMaxVersion = 20250630;

const OptionSet::Entry kOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<DNAModelApply> builder("DNAModelApply");

// Two lower-case hex digits per byte, high half first, so byte 0x3f becomes "3f". A failed digest
// gives an empty string, which cannot match in loadNative() because an empty expected digest is
// refused there.
std::string hex_sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr)) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += kHex[md[i] >> 4];
    s += kHex[md[i] & 15];
  }
  return s;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower() is undefined for negative char values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns a 0-based start into the 1-based position of VCF text: start 99 on chr1 prints as
// chr1:100.
std::string locus_text(const std::string& contig, int64_t start0) { return contig + ":" + std::to_string(start0 + 1); }

// The feature record of one event; bad numbers become the run's error.
void fill_record(const DNAModelData& data, VariantGetter& g, const VCFHeader& header, DNAModelData::Record& r,
                 const std::string& name) {
  try {
    data.fillRecord(g, header, r);
  } catch (const DNAModelData::InvalidValue& e) {
    throw RuntimeError(name + ": invalid value of " + e.key + " at " + locus_text(g.vc->chrom, g.vc->pos));
  }
}

// The index of the first largest value (strict greater-than).
int argmax(const double* p, int n) {
  // A tie goes to the lower index, so {0.4, 0.4, 0.2} gives 0, which the callers treat as the
  // reject class.
  int b = 0;
  for (int i = 1; i < n; ++i)
    if (p[i] > p[b]) b = i;
  return b;
}

}  // namespace

// ---------------------------------------------------------------- native scorer

DNAModelApply::NativeLib::~NativeLib() {
  if (library) dlclose(library);
}

bool DNAModelApply::NativeLib::load(const std::string& path, int snpSelection, int indelSelection) {
  // RTLD_NOW resolves the symbols at once, so a library with an unresolved function fails here and
  // not in the middle of scoring.
  void* h = dlopen(path.c_str(), RTLD_NOW);
  if (!h) {
    const char* err = dlerror();
    fprintf(stderr, "Error %s\n", err ? err : "");
    return false;
  }
  void* sym = dlsym(h, "entry");
  if (!sym) {
    fprintf(stderr, "Missing entry pooint\n");
    dlclose(h);
    library = nullptr;
    return false;
  }
  library = h;
  entry = reinterpret_cast<EntryFn>(sym);
  // Indexed like the models elsewhere: 0 for SNP, 1 for INDEL. A negative value makes predict()
  // abort for that model.
  selection[0] = snpSelection;
  selection[1] = indelSelection;
  return true;
}

void DNAModelApply::NativeLib::predict(int model, const std::vector<double>& rows, std::vector<double>& results,
                                       size_t count) const {
  // The zero test comes before the modulo, which would otherwise divide by zero. The check is
  // written out instead of using assert(), so it also runs when NDEBUG is defined.
  if (selection[model] < 0 || count == 0 || rows.size() % count != 0) {
    fprintf(stderr, "%s:%d: Assertion `selection >= 0 && rows.size() %% count == 0' failed.\n", __FILE__, __LINE__);
    abort();
  }
  // The library writes straight into results, so the caller must have sized it beforehand;
  // Predictor::predict() provides four doubles per row.
  entry(selection[model], rows.data(), results.data(), 0, count);
}

// ---------------------------------------------------------------- bundle

void DNAModelApply::Bundle::load(const std::string& path, const VCFHeader& header, const std::string& name,
                                 const std::string& tempDir) {
  // format() reads and writes the genotype of samples[0] alone, so exactly one sample is required.
  if (header.samples.size() != 1) throw RuntimeError(name + ": The model only supports single sample VCF");
  std::string headText, body;
  if (!load_model_data(path.c_str(), headText, body)) throw RuntimeError(name + ": Failed to load model file " + path);
  requireModelKind(name, path, body, ModelKind::kGermline);
  nlohmann::json j;
  std::vector<std::string> snpNames, indelNames;
  try {
    j = parseJsonBounded(body, path);
    // One of the two models is enough. Records of the kind without a model are still written, but
    // without a score.
    if (!j.is_object() || !j.contains("model_ID") || !j.contains("algo_name") || !j.contains("algo_param") ||
        (!j.contains("SNP_model") && !j.contains("INDEL_model")))
      throw RuntimeError(name + ": The model file " + path + " is invalid, some required parameters are missing");
    modelId = j["model_ID"].get<std::string>();
    if (const std::string why = model_text_problem(modelId); !why.empty())
      throw RuntimeError(name + ": The model file " + path + " is invalid, its model_ID " + why);
    // A model with an empty ID skips the comparison with the header.
    if (!modelId.empty()) {
      int idx = 0;
      const char* line = header.findLine("PelmorixModelID", idx);
      if (!line)
        throw InvalidArgument(name +
                              ": The Ferrovar output VCF does not contain a model ID. Please include the model file "
                              "when running Ferrovar.");
      if (modelId != line) throw InvalidArgument(name + ": The Model ID does not match. Please check your VCF input.");
    }
    if (j.contains("SNP_model")) snpModel = j["SNP_model"].get<std::string>();
    if (j.contains("INDEL_model")) indelModel = j["INDEL_model"].get<std::string>();
    if (j.contains("SNP_features")) {
      snpNames = j["SNP_features"].get<std::vector<std::string>>();
    } else {
      // Without a feature list in the payload, the base features come first and the kind's own
      // features follow; this order is handed to configure().
      snpNames = DNAModelData::baseFeatures;
      snpNames.insert(snpNames.end(), DNAModelData::snpFeatures.begin(), DNAModelData::snpFeatures.end());
    }
    if (j.contains("INDEL_features")) {
      indelNames = j["INDEL_features"].get<std::vector<std::string>>();
    } else {
      indelNames = DNAModelData::baseFeatures;
      indelNames.insert(indelNames.end(), DNAModelData::indelFeatures.begin(), DNAModelData::indelFeatures.end());
    }
    // A payload without a version counts as version 0, so it takes the paths for old models below
    // and in format().
    version = j.contains("model_version") ? j["model_version"].get<uint64_t>() : 0;
    if (version > kMaxVersion)
      throw RuntimeError(name + ": The model file " + path + " version " + std::to_string(version) +
                         " is not supported");
    if (j.contains("model_params")) {
      const nlohmann::json& mp = j["model_params"];
      // A null model_params counts as absent. A value that is not a string makes get() throw,
      // which ends in the "is invalid" message below.
      if (!mp.is_null())
        for (auto it = mp.begin(); it != mp.end(); ++it) params[it.key()] = it.value().get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(name + ": The model file " + path + " is invalid: " + e.what());
  }
  // Older models that list RPA_0 among their INDEL features get mirroring switched on, overriding
  // any "mirror" value in model_params. This has to precede configure(), which receives the
  // parameters.
  if (version < DNAModelData::kMirrorDefaultVersion &&
      std::find(indelNames.begin(), indelNames.end(), "RPA_0") != indelNames.end())
    params["mirror"] = "1";
  data.configure(version, params, snpNames, indelNames);
  data.registerExpressions(&header);

  {
    const char *n = nullptr, *t = nullptr, *d = nullptr;
    dbPresent = header.getInfo("DB", &n, &t, &d) ? 1 : 0;
  }
  // Stays 0 until init() sets it from the first record. A VCF without records keeps 0, which does
  // no harm as predict() then has no record to compare with it.
  ploidy = 0;
  {
    int idx = 0;
    bool block = false;
    for (const std::string& l : header.lines) block = block || l.rfind("GVCFBlock", 0) == 0;
    // Both signs are needed: an ALT header entry for NON_REF and at least one GVCFBlock line. The
    // flag decides which header lines are added and which annotations format() writes.
    gvcf = header.findEntry("ALT", "NON_REF", idx) && block ? 1 : 0;
  }
  if (j.contains("native")) loadNative(path, &j, name, tempDir);

  debugLevel = 0;
  debugLoci.clear();
  debugTexts.clear();
  if (const char* env = getenv("dbgloc")) {
    for (const std::string& item : splitDebugLocusList(env, debugLevel)) {
      debugTexts.push_back(item);
      Interval iv;
      if (item == "*") {
        // The contig is a pointer into the stored text, so that entry has to stay in place while
        // the interval is used.
        iv.contig = debugTexts.back().c_str();
        iv.start = 0;
        iv.end = kLocusMax;
      } else if (!iv.parse(debugTexts.back().data())) {
        // An item that does not parse is dropped quietly, together with its stored text.
        debugTexts.pop_back();
        continue;
      }
      debugLoci.push_back(iv);
    }
  }
}

// Every failure in here prints a message and returns, so the run goes on without the library and
// Predictor loads the model texts into LightGBM instead.
void DNAModelApply::Bundle::loadNative(const std::string& path, const void* payload, const std::string& name,
                                       const std::string& tempDir) {
  const nlohmann::json& nat = (*static_cast<const nlohmann::json*>(payload))["native"];
  const std::string candidate = path + "-" + arch_name() + ".so";
  std::string bytes;
  // The file is read once, and the same bytes are hashed and later written to the temp file. What
  // gets loaded is therefore what was hashed, even if the file beside the model changes in
  // between.
  if (!read_whole_file(candidate.c_str(), bytes)) {
    fprintf(stderr, "%s: No native lib for %s found in model file %s\n", name.c_str(), arch_name(), path.c_str());
    return;
  }
  // Only a library whose digest the sealed payload names is run.
  std::string digest;
  if (nat.is_object() && nat.contains("sha256") && nat["sha256"].is_string()) digest = nat["sha256"].get<std::string>();
  // The expected digest is lower-cased because hex_sha256() yields lower-case digits. A missing or
  // non-string digest arrives here empty and is refused.
  if (digest.empty() || lower(digest) != hex_sha256(bytes)) {
    fprintf(stderr, "%s: native lib %s is not verified by model file %s, ignored\n", name.c_str(), candidate.c_str(),
            path.c_str());
    return;
  }
  // Gives -1 for a missing or non-integer entry, the value NativeLib::predict() will not accept.
  auto selection = [&](const char* key) {
    if (!nat.is_object() || !nat.contains(key) || !nat[key].is_number_integer()) return -1;
    return nat[key].get<int>();
  };
  const int snpSel = selection("SNP_model"), indelSel = selection("INDEL_model");
  // The verified bytes go to a private, exclusively created file.
  std::string tmp;
  try {
    tmp = Algo::tempfile(tempDir, candidate, 3);
  } catch (const Exception& e) {
    fprintf(stderr, "%s: Failed to create temp file %s, %s\n", name.c_str(), candidate.c_str(), strerror(errno));
    return;
  }
  // Opened by absolute path: never a search of the library path.
  if (tmp[0] != '/') {
    // dlopen() searches the library path for a name without a slash. When the working directory
    // cannot be read, a leading "./" is enough to prevent that.
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size()))
      tmp = std::string(cwd.data()) + "/" + tmp;
    else if (tmp.find('/') == std::string::npos)
      tmp = "./" + tmp;
  }
  // There is no O_CREAT, so the file made by tempfile() must still exist, and O_NOFOLLOW makes the
  // open fail if a symbolic link has taken its place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  size_t done = 0;
  int err = fd < 0 ? errno : 0;
  // write() may take fewer bytes than asked: of 100 bytes it may store 60, and the next round
  // sends the other 40. A return of 0 sets no errno, so EIO stands in and the loop cannot spin.
  while (fd >= 0 && done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // close() can report a delayed write error, so it counts as a failed save, but an earlier error
  // is kept for the message.
  if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
  if (done < bytes.size() || err != 0) {
    fprintf(stderr, "%s: Failed to save to temp file %s, %s\n", name.c_str(), tmp.c_str(), strerror(err ? err : EIO));
    unlink(tmp.c_str());
    return;
  }
  if (!native.load(tmp, snpSel, indelSel))
    fprintf(stderr, "%s: Failed to load from temp file %s\n", name.c_str(), tmp.c_str());
  // Removing the name does not disturb a library that is already mapped, and it also cleans up
  // after a failed load.
  unlink(tmp.c_str());
}

// ---------------------------------------------------------------- header and ploidy

void DNAModelApply::addHeaderLines(const Bundle& bundle, VCFHeader& header, const std::string& name,
                                   const std::string& commandLine) {
  // Follows the same split as format(): gVCF records get one probability per genotype in ML, other
  // records a filter and ML_PROB. A header line missing here would leave the annotation
  // undeclared.
  if (bundle.gvcf) {
    header.addFormat("ML", "G", "Float", "\"Machine learned genotype probabilities\"");
  } else {
    header.addEntry("FILTER", DNAModelData::rejectedFilter.c_str(), "Description", "\"Rejected by machine learning model\"", nullptr);
    header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
  }
  if (commandLine.empty()) return;
  header.addCommandLine(name, commandLine);
}

// Fills a feature record just to learn the number of alleles in GT. The result becomes the ploidy
// of the whole run, and predict() stops at a record that differs.
int DNAModelApply::detectPloidy(const VCFCache::Event* event, const VCFHeader& header, const DNAModelData& data,
                                const std::string& name) {
  VariantContext vc;
  VariantGetter g(event, &header, &vc);
  DNAModelData::Record r;
  fill_record(data, g, header, r, name);
  if (r.ploidy == 0) throw InvalidArgument(name + ": missing GT annotation");
  if (r.ploidy > 2) throw InvalidArgument(name + ": unsupported ploidy " + std::to_string(r.ploidy));
  return r.ploidy;
}

std::string DNAModelApply::buildCommandLine(const std::string& driverCommandLine, int argc, char** argv) {
  return algoCommandLine(driverCommandLine, argc, argv, CommandLineForm::Quoted);
}

// ---------------------------------------------------------------- predictor

DNAModelApply::Predictor::Predictor(const std::string& name, const VCFHeader& header, const Bundle& bundle)
    : name(name), header(header), bundle(bundle) {
  setOmpSingleThread();
  for (int k = 0; k < 2; ++k) {
    const std::string& text = bundle.modelText(k);
    // No booster is built for a model that is absent or served by the native library, so
    // booster[k] stays unset for it.
    if (text.empty() || bundle.native.native(k)) continue;
    const char* what = k == 0 ? "SNP" : "INDEL";
    BoosterHandle h = nullptr;
    if (LGBM_BoosterLoadModelFromString(text.c_str(), &iterations[k], &h) != 0 || !h) {
      const std::string err = LGBM_GetLastError();
      // A constructor that throws does not run its destructor, so a SNP booster loaded in the
      // first round must be freed by hand when the INDEL one fails.
      for (void* b : booster)
        if (b) LGBM_BoosterFree(b);
      throw RuntimeError(name + ": failed to load " + what + " model: " + err);
    }
    booster[k] = h;
    // Four class values per row are read back; another class count would
    // write past the result.
    int classes = 0;
    if (LGBM_BoosterGetNumClasses(h, &classes) != 0 || classes != 4) {
      for (void* b : booster)
        if (b) LGBM_BoosterFree(b);
      booster[0] = booster[1] = nullptr;
      throw RuntimeError(name + ": failed to load " + what + " model: " + std::to_string(classes) +
                         " classes, 4 expected");
    }
  }
}

DNAModelApply::Predictor::~Predictor() {
  for (void* b : booster)
    if (b) LGBM_BoosterFree(b);
}

// Fills out with one prediction per event that starts in [begin, end). The pairCode changes
// meaning on the way: while records are collected it locates the event's records, after encoding
// it holds the allele pair, and -1 marks an event to be copied unscored.
void DNAModelApply::Predictor::predict(const std::string& contig, int64_t begin, int64_t end,
                                       const std::vector<const VCFCache::Event*>& events,
                                       std::vector<Prediction>& out) {
  static ResourceProfiler::Counter* collectCounter = ResourceProfiler::counter("collect_data");
  static ResourceProfiler::Counter* encodeCounter = ResourceProfiler::counter("encode_data");
  static ResourceProfiler::Counter* predictCounter = ResourceProfiler::counter("predict");
  const DNAModelData& data = bundle.data;
  out.clear();
  records.clear();
  // An event adds at most two records, the plain one and its mirrored copy.
  records.reserve(events.size() * 2);
  {
    ResourceProfiler::Timer timer(collectCounter);
    for (size_t i = 0; i < events.size(); ++i) {
      const VCFCache::Event* e = events[i];
      const int64_t start = e->start;
      // Events up to 1000 bases before begin, and fetched ones past end, still become records, so
      // that addNeighborFeatures() sees what surrounds the edges of the range.
      if (start < begin - 1000) continue;
      int code = -1;
      // Matches records whose ALT is <NON_REF> and nothing else. "A,<NON_REF>" differs, so such a
      // record is scored.
      if (strcmp(e->column(VCFCache::Event::kAlt), "<NON_REF>") != 0) {
        VariantGetter g(e, &header, &vc);
        DNAModelData::Record r;
        fill_record(data, g, header, r, name);
        if (r.ploidy != bundle.ploidy) throw RuntimeError(name + ": Inconsistent ploidy at " + locus_text(contig, start));
        if (r.kind >= 0) {
          // Twice the record index, with the low bit set when a mirrored copy follows. With 5
          // records stored the code is 10, or 11 when records 5 and 6 both belong to the event.
          code = 2 * static_cast<int>(records.size());
          records.push_back(r);
          DNAModelData::Record mirrored = r;
          if (data.mirrorRecord(g, header, mirrored)) {
            records.push_back(std::move(mirrored));
            code += 1;
          }
        }
      }
      // The range is half-open and tests the start alone, so an event on the border of two steps
      // is reported by one of them, and margin events get no prediction.
      if (start >= begin && start < end) {
        Prediction q;
        q.event = static_cast<int>(i);
        q.pairCode = code;
        if (bundle.debugLevel > 0) {
          for (const Interval& l : bundle.debugLoci) {
            const bool all = strcmp(l.contig, "*") == 0;
            // Half-open overlap: an event that ends exactly where the debug interval starts does
            // not match.
            if (all || (contig == l.contig && static_cast<int64_t>(l.start) < e->end &&
                        start < static_cast<int64_t>(l.end))) {
              q.flags |= Prediction::kDebug;
              break;
            }
          }
        }
        out.push_back(q);
      }
    }
    data.setDbPresent(records, bundle.dbPresent != 0);
    // Needs the complete list, so it runs after the collecting loop, and before encodeRecord()
    // turns the records into model input.
    data.addNeighborFeatures(records);
  }
  for (int k = 0; k < 2; ++k) {
    matrix[k].clear();
    rows[k].clear();
  }
  {
    ResourceProfiler::Timer timer(encodeCounter);
    for (size_t qi = 0; qi < out.size(); ++qi) {
      Prediction& q = out[qi];
      if (q.pairCode < 0) continue;
      // Undoes the coding above: 11 gives index 5 and two copies, 10 gives index 5 and one.
      const size_t idx = static_cast<size_t>(q.pairCode >> 1);
      const int copies = (q.pairCode & 1) ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        DNAModelData::Record& r = records[idx + static_cast<size_t>(c)];
        const int k = r.kind;
        if (k != 0 && k != 1) continue;
        // A kind without a model adds no row. The event's count then stays 0, and format() writes
        // it without a score.
        if (bundle.modelText(k).empty()) continue;
        data.encodeRecord(r);
        data.appendModelRow(r, matrix[k]);
        // Entry r names the prediction that matrix row r belongs to. A mirrored row names the same
        // prediction as its plain row and is pushed after it, the order combine() counts on.
        rows[k].push_back(static_cast<int>(qi));
        if (q.flags & Prediction::kDebug) {
          const VCFCache::Event* e = events[static_cast<size_t>(q.event)];
          fprintf(stderr, "Event %d/%d %s:%d %d/%d %s\n", q.event, c, contig.c_str(), e->start + 1, r.allele1,
                  r.allele2, data.recordText(r).c_str());
        }
      }
      const DNAModelData::Record& plain = records[idx];
      // Packs the two allele numbers into one int: alleles 1 and 2 give 65538, which format()
      // splits again by shift and mask. The plain record supplies them, so the swapped order of a
      // mirrored copy does not reach the output. The second number must fit in 16 bits.
      q.pairCode = (plain.allele1 << 16) | plain.allele2;
    }
  }
  {
    // Repeated although the constructor did it, because OpenMP keeps its thread count per thread
    // and prediction may run on a different one.
    setOmpSingleThread();
    ResourceProfiler::Timer timer(predictCounter);
    for (int k = 0; k < 2; ++k) {
      const size_t n = rows[k].size();
      if (n == 0) continue;
      // Four class values per row, the count the constructor checked for each booster.
      result.assign(4 * n, 0.0);
      if (bundle.native.native(k)) {
        bundle.native.predict(k, matrix[k], result, n);
      } else {
        int64_t len = 0;
        // The width follows from the data: 120 values in 3 rows make 40 columns. Rows must be
        // equally long, and n is not 0 here.
        const int32_t cols = static_cast<int32_t>(matrix[k].size() / n);
        // The matrix is passed row by row (the 1), and the 0 and -1 ask for the trees from the
        // first iteration to the last.
        if (LGBM_BoosterPredictForMat(booster[k], matrix[k].data(), C_API_DTYPE_FLOAT64, static_cast<int32_t>(n),
                                      cols, 1, C_API_PREDICT_NORMAL, 0, -1, "num_threads=1", &len,
                                      result.data()) != 0)
          throw RuntimeError(name + ": model prediction failed: " + LGBM_GetLastError());
      }
      combine(result, rows[k], out);
    }
  }
}

// Folds the model rows into their predictions. The first row of an event fills p and best; a
// second one is the mirrored view with the two alleles swapped, so its classes are mapped back
// before they are compared or averaged.
void DNAModelApply::Predictor::combine(const std::vector<double>& res, const std::vector<int>& rowList,
                                       std::vector<Prediction>& preds) const {
  const bool haploid = bundle.ploidy == 1;
  for (size_t r = 0; r < rowList.size(); ++r) {
    const double* m = res.data() + 4 * r;
    Prediction& q = preds[static_cast<size_t>(rowList[r])];
    if (q.flags & Prediction::kDebug)
      fprintf(stderr, "Pred %d/%d %f,%f,%f,%f\n", q.event, q.count, m[0], m[1], m[2], m[3]);
    if (haploid) {
      if (q.count == 0) {
        q.p[0] = m[0];
        q.p[1] = m[1];
        q.p[2] = m[2];
      } else {
        // The mirrored row has classes 1 and 2 exchanged. Plain {0.2, 0.7, 0.1} with mirrored
        // {0.1, 0.2, 0.7} averages to {0.15, 0.7, 0.15}, and best is 1.
        q.p[0] = (q.p[0] + m[0]) / 2;
        q.p[1] = (q.p[1] + m[2]) / 2;
        q.p[2] = (q.p[2] + m[1]) / 2;
      }
      q.best = static_cast<int16_t>(argmax(q.p, 3));
    } else if (q.count == 0) {
      // Slots follow kPair in format(): 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. The four classes cover 0/0,
      // 0/1, 1/1 and 1/2, so the pairs 0/2 and 2/2 stay 0 in the plain view.
      const double p[6] = {m[0], m[1], m[2], 0, m[3], 0};
      std::copy(p, p + 6, q.p);
      q.best = static_cast<int16_t>(argmax(q.p, 6));
    } else {
      // Seen mirrored, class 1 means 0/2, class 2 means 2/2 and class 3 is still 1/2.
      const double L[6] = {m[0], 0, 0, m[1], m[3], m[2]};
      const int b = argmax(L, 6);
      const int o = q.best;
      if (o == 0 && b == 0) {
        // Both views reject, so the reject probability becomes exactly 1 instead of a mix of the
        // two.
        const double one[6] = {1, 0, 0, 0, 0, 0};
        std::copy(one, one + 6, q.p);
      } else if (o == 0) {
        // The plain view alone rejected, so the mirrored one replaces it whole.
        std::copy(L, L + 6, q.p);
        q.best = static_cast<int16_t>(b);
      } else if (b != 0 && q.p[0] > m[0]) {
        // Both views found a variant, and the one with the smaller reject probability wins: plain
        // 0.2 against mirrored 0.1 takes the mirrored. On a tie, or when the mirrored view
        // rejects, the plain result stays.
        std::copy(L, L + 6, q.p);
        q.best = static_cast<int16_t>(b);
      }
    }
    // Tells the next row of this event that it is the second one; format() later reads the final
    // count.
    ++q.count;
  }
}

void DNAModelApply::Predictor::write(VCFWriter* writer, const std::vector<const VCFCache::Event*>& events,
                                     const std::vector<Prediction>& preds) {
  static ResourceProfiler::Counter* writeCounter = ResourceProfiler::counter("write_vcf");
  ResourceProfiler::Timer timer(writeCounter);
  if (!sink) sink = std::make_unique<MallocIOHandle>();
  // Rewinds the buffer without freeing it, so its memory serves the next call.
  sink->length = sink->position = 0;
  sinkSpans.clear();
  format(events, preds, *sink, sinkSpans);
  emit(writer, *sink, sinkSpans);
}

// Each span's stop is the end offset of its line in the text, so stops 50 and 120 write bytes 0 to
// 50 and then 50 to 120. Spans must be in text order, and a line's locus range is registered right
// after its bytes.
void DNAModelApply::Predictor::emit(VCFWriter* writer, const MallocIOHandle& text, const std::vector<LineSpan>& spans) {
  int64_t from = 0;
  for (const LineSpan& s : spans) {
    writer->fp->write(text.data + from, static_cast<size_t>(s.stop - from));
    writer->cache.add(s.begin, s.end);
    from = s.stop;
  }
}

void DNAModelApply::Predictor::format(const std::vector<const VCFCache::Event*>& events,
                                      const std::vector<Prediction>& preds, MallocIOHandle& sinkOut,
                                      std::vector<LineSpan>& spans) const {
  VariantContext out;  // not the predict() record: formatting may run beside predict
  IOHandle* fp = &sinkOut;
  const bool haploid = bundle.ploidy == 1;
  const std::string& sample = header.samples[0];
  static const int kPair[6][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}};
  for (const Prediction& q : preds) {
    const VCFCache::Event* e = events[static_cast<size_t>(q.event)];
    if (q.pairCode < 0) {
      // Copied column by column without going through VariantGetter, so the text of these fields
      // stays as read. The start is 0-based, hence the +1.
      fp->printf("%s\t%u\t", e->line, static_cast<unsigned>(e->start + 1));
      for (uint32_t k = 0; k < e->columnCount; ++k) {
        if (k) fp->write("\t", 1);
        const char* c = e->column(static_cast<int>(k));
        fp->write(c, strlen(c));
      }
      fp->write("\n", 1);
      spans.push_back({e->first(), e->last(), sinkOut.position});
      continue;
    }
    VariantGetter g(e, &header, &out);
    const int N = 1 + static_cast<int>(out.alts.size());
    // Maps the models' alleles 0, 1 and 2 to the record's own allele numbers: a pair of 1 and 3
    // gives {0, 1, 3}.
    const int idx[3] = {0, q.pairCode >> 16, q.pairCode & 0xFFFF};
    // With idx {0, 1, 3}, a diploid best of 4 picks pair {1, 2} and writes "1/3". If a chosen
    // allele number is not below N, the record has no such allele and GT is left as it was.
    auto gtFrom = [&](int best) {
      if (haploid) {
        const int a = idx[best];
        if (a < N) out.format[sample]["GT"] = {std::to_string(a)};
      } else {
        const int a = idx[kPair[best][0]], b = idx[kPair[best][1]];
        if (a < N && b < N) out.format[sample]["GT"] = {std::to_string(a) + "/" + std::to_string(b)};
      }
    };
    if (q.count > 0) {
      if (!bundle.gvcf) {
        bool unchanged = false;
        if (bundle.version <= DNAModelData::kNewSelectionAfter && !haploid) {
          std::string gt;
          auto s = out.format.find(sample);
          if (s != out.format.end()) {
            auto it = s->second.find("GT");
            if (it != s->second.end())
              for (size_t i = 0; i < it->second.size(); ++i) gt += (i ? "," : "") + it->second[i];
          }
          // For these older versions a "1/2" call is left untouched when it was scored once and
          // not rejected, any other genotype when both views were scored. The comparison is on the
          // exact text, so "1|2" falls under the second rule.
          unchanged = gt == "1/2" ? (q.count == 1 && q.best > 0) : q.count == 2;
        }
        if (!unchanged) {
          // Drops a value left from the input before the new one is set. A rejected record gains
          // the filter but keeps its genotype.
          out.info.erase("ML_PROB");
          if (q.best == 0) out.filters.insert(DNAModelData::rejectedFilter);
          out.setInfoFloat("ML_PROB", q.p[0]);
          if (q.best > 0) gtFrom(q.best);
        }
      } else {
        const int a = idx[1], b = idx[2];
        // Number of genotypes for N alleles: 3 alleles give 6 when diploid and 3 when haploid.
        const int G = haploid ? N : N * (N + 1) / 2;
        std::vector<double> ml(static_cast<size_t>(std::max(G, 0)), 0.0);
        // Positions outside the list are ignored, which covers a second allele that the record
        // does not have.
        auto put = [&](int pos, double v) {
          if (pos >= 0 && pos < G) ml[static_cast<size_t>(pos)] = v;
        };
        // The genotype order of the VCF format, for j not above k: 1/2 is at 2 * 3 / 2 + 1 = 4.
        // Genotypes with alleles outside the pair keep probability 0.
        auto gi = [](int j, int k) { return k * (k + 1) / 2 + j; };
        if (haploid) {
          put(0, q.p[0]);
          put(a, q.p[1]);
          put(b, q.p[2]);
        } else {
          put(0, q.p[0]);
          put(gi(0, a), q.p[1]);
          put(gi(a, a), q.p[2]);
          put(gi(0, b), q.p[3]);
          put(gi(a, b), q.p[4]);
          put(gi(b, b), q.p[5]);
        }
        auto& list = out.format[sample]["ML"];
        list.clear();
        for (double v : ml) {
          char buf[32];
          // Rounded to thousandths first, so 0.12345 is written as 0.123 and a probability under
          // 0.0005 as 0.
          snprintf(buf, sizeof buf, "%.3g", unsigned_nan(std::round(v * 1000) * 0.001));
          list.push_back(buf);
        }
        // In gVCF mode a rejection shows as a reference genotype, not as a filter. The same is
        // written when neither allele number exists in the record.
        if ((a == N && b == N) || q.best == 0)
          out.format[sample]["GT"] = {haploid ? "0" : "0/0"};
        else
          gtFrom(q.best);
      }
    }
    out.write(fp, header.samples);
    spans.push_back({e->first(), e->last(), sinkOut.position});
  }
}

// ---------------------------------------------------------------- algorithm

DNAModelApply::DNAModelApply(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  commandLine = buildCommandLine(ctx.commandLine, argc, argv);
  OptionSet opts;
  opts.addTable(kOptions);
  if (printHelp(opts, usageText("-r reference.fasta [driver_options]", "-m model -v input.vcf [algo_options] output.vcf"))) return;
  int index = 0;
  int c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c == 'm') {
      modelFile = optarg;
    } else if (c == 'v') {
      // Checked while parsing, so a VCF on other contigs stops the run before the model or output
      // is opened.
      if (!checkVcfAgainstReference(ctx.reference, optarg, false))
        throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
      vcfPath = optarg;
    } else {
      throw InvalidArgument(name + ": unkown option");
    }
  }
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  opts.reset();
  // A non-traversal run may go without a VCF and without a reference; the other modes need both.
  if (vcfPath.empty() && ctx.mode != NonTraversal) throw InvalidArgument(name + ": no vcf file for analysis");
  if (modelFile.empty()) throw InvalidArgument(name + ": no model file is provided");
  if (ctx.mode != NonTraversal && !ctx.reference) throw InvalidArgument(name + ": Missing reference");
}

DNAModelApply::~DNAModelApply() = default;

void DNAModelApply::init() {
  // The modes are a bit set, and this bit is added before the base class initialises.
  modes |= 1 << NonTraversal;
  Algo::init();
  if (ctx->mode == Help) return;
  if (ctx->mode == NonTraversal) {
    // The whole non-traversal run takes place here, so no cache or writer is opened in this
    // object; done() just closes the streamer.
    streamer = std::make_unique<Streamer>(ctx, name, vcfPath, outputPath, modelFile, commandLine);
    streamer->run(ctx->pool, 4);
    return;
  }
  cache = std::make_unique<VCFCache>(vcfPath.c_str(), GenomeIndex::Param{});
  std::vector<char> buffer;
  // Also fills the header, which bundle.load() examines next, so this comes first. The buffer
  // stays in scope until detectPloidy() has used the event, which is null for a VCF without
  // records.
  const VCFCache::Event* first = cache->readFirstEvent(header, buffer);
  bundle.load(modelFile, header, name, ctx->tempDir);
  if (first) bundle.ploidy = detectPloidy(first, header, bundle.data, name);
  // Runs after bundle.load(), which sets the gVCF flag from the header as it was read, and before
  // writeHeader(), after which added lines would not reach the file.
  addHeaderLines(bundle, header, name, commandLine);
  writer = std::make_unique<VCFWriter>(name, VCFWriter::defaultParam());
  writer->open(outputPath.c_str());
  const auto groups = header.getContigs();
  if (!groups.empty()) writer->index->setContigs(groups.begin()->second);
  writer->writeHeader(header);
  if (ctx->pool && ctx->pool->workers.size() >= 2) writer->setThreadCoop(ctx->pool);
}

void DNAModelApply::done() {
  // At most one of streamer and writer exists, as init() returns before creating the writer in
  // non-traversal mode. In help mode both are null.
  if (streamer) {
    streamer->close();
    streamer.reset();
  }
  if (writer) writer->close();
}

void DNAModelApply::merge(const Shard& shard, Algo::Result* result) { VcfPart::merge(*writer, result); }

Algo::Engine* DNAModelApply::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// ---------------------------------------------------------------- engine

DNAModelApply::Engine::Engine(const AlgoContext& c, DNAModelApply* a)
    : Algo::Engine(c, a), Predictor(a->name, a->header, a->bundle), inputPath(a->vcfPath) {
  // The engine moves through its own copy of the cache and writes through a clone, so its position
  // and output do not mix with those of other engines.
  cache = std::make_unique<VCFCache>(*a->cache);
  writer.reset(a->writer->clone());
}

DNAModelApply::Engine::~Engine() = default;

void DNAModelApply::Engine::init() {
  Algo::Engine::init();
  cache->setContig(ctx->shard.contig);
  // From here to part.end() in done(), the engine's lines go into a part of its own, which merge()
  // hands to the main writer.
  part.begin(*this, *writer, inputPath);
}

void DNAModelApply::Engine::exec(Locus begin, Locus end) {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  regionStart = end;
  if (bundle.usesNative()) {
    // With a native library the first step scores the whole shard in one batch and the later ones
    // return. In a shard from 0 to 3000 with steps of 1000, the step at 0 covers everything.
    if (begin != ctx->shard.start) return;
    end = ctx->shard.end;
  }
  // The margin is the 1000 bases predict() allows before begin. Testing before subtracting or
  // adding keeps the bounds within 0 and kLocusMax: begin 400 gives 0.
  const Locus lo = begin > 1000 ? begin - 1000 : 0;
  const Locus hi = end > kLocusMax - 1000 ? kLocusMax : end + 1000;
  {
    ResourceProfiler::Timer timer(fetchCounter);
    cache->advance(lo, hi);
    window.clear();
    cache->fetch(lo, hi, window);
  }
  // Gets the range without the margin, so window events outside it serve as neighbours but are not
  // written by this step.
  predict(ctx->shard.contig, begin, end, window, preds);
  write(writer.get(), window, preds);
}

Algo::Result* DNAModelApply::Engine::done() { return part.end(*writer); }
