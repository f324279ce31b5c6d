// The pair-HMM front end: models by constructor, the per-thread engines and
// the scoring of a read range against a list of alleles.
#include "algo/vcall/PairHMM.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/vcall/PairHMMEngine.h"
#include "algo/vcall/PairHMMModel.h"
#include "algo/vcall/PairHMMVector.h"
#include "base/exception.h"
#include "base/saturate.h"
#include "base/strutil.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"

namespace {

// The first letter carries meaning: f is single precision and d is double, and initThreadEngines
// swaps it to find the twin.
constexpr const char* kDefaultEngine = "fhrneon";
// Results below this (a scaled single-precision total of about 1e-28) are
// computed again by the double-precision twin.
constexpr double kTwinThreshold = -64.12;

// Bits of an allele's flags, tested separately, so one allele can be the reference and also be
// padded at either end.
constexpr uint32_t kRefAllele = 1, kPadLeft = 2, kPadRight = 4;

// Code 0 means no model and gives null, which the constructors pass on as it is. Codes 1 to 3
// become the model's numeric argument.
std::unique_ptr<IndelQualModel> pcrModel(int code) {
  if (code == 0) return nullptr;
  if (code < 0 || code > 3) throw InvalidArgument("PairHMM: unknown PCR indel model code " + std::to_string(code));
  return std::make_unique<OriginalIndelQualModel>(static_cast<double>(code));
}

std::string unknownEngine(const char* name) {
  return std::string("Unknown pair-HMM engine ") + name + " in phmm, use one of " + PairHMM::Engine::engineNames();
}

// Only an unset variable selects the default. One that is set but empty is taken as a name and
// fails in create.
const char* engineNameFromEnv() {
  const char* name = getenv("phmm");
  return name ? name : kDefaultEngine;
}

// The engine name is checked once, by the first PairHMM built (on the main
// thread, while the callers set up).
void checkEngineName() {
  // The flag is set only after a successful probe, so with a bad name each later constructor
  // checks and throws again. Threads arriving together may each build a probe, which is discarded
  // on return.
  static std::atomic<bool> checked{false};
  if (checked.load(std::memory_order_acquire)) return;
  const char* name = engineNameFromEnv();
  std::unique_ptr<PairHMM::Engine> probe(PairHMM::Engine::create(name));
  if (!probe) throw InvalidArgument(unknownEngine(name));
  checked.store(true, std::memory_order_release);
}

// The twin is null when the main engine is already double precision.
struct ThreadEngines {
  std::unique_ptr<PairHMM::Engine> main, twin;
};

ThreadEngines& threadEngines() {
  thread_local ThreadEngines engines;  // deleted when the thread exits
  return engines;
}

// One allele as the engines see it.
struct Work {
  // Borrowed: points either at the allele's own bases or into CallBuffers::pads.
  const char* bases;
  int length;
  // Position in the caller's allele list, needed because the work list is sorted while results go
  // back in the caller's column order.
  int index;
  bool ref;
};

// Buffers of one thread, grown as calls need them.
struct CallBuffers {
  std::vector<Work> work;
  std::vector<char> pads;
  std::vector<char> read;
};

CallBuffers& callBuffers() {
  thread_local CallBuffers b;
  return b;
}

}  // namespace

// ------------------------------------------------------------ construction

PairHMM::PairHMM(std::unique_ptr<Model> model) : model_(std::move(model)) { checkEngineName(); }

PairHMM::PairHMM(uint8_t gapOpenQual, uint8_t gapContQual)
    : PairHMM(std::make_unique<IndelModel>(gapOpenQual, gapContQual)) {}

PairHMM::PairHMM(int pcrIndelModel) : PairHMM(std::make_unique<HaploModel>(pcrModel(pcrIndelModel))) {}

PairHMM::PairHMM(const char* file) : PairHMM(std::make_unique<HaploModel>(std::make_unique<IndelQualCalTable>(file))) {}

// Each of the two samples gets an indel model of its own, since a unique_ptr cannot be shared
// between them.
PairHMM::PairHMM(int pcrIndelModel, int normalSampleIndex)
    : PairHMM(std::make_unique<TumorNormalModel>(normalSampleIndex, pcrModel(pcrIndelModel),
                                                 pcrModel(pcrIndelModel))) {}

PairHMM::PairHMM(const char* file, int normalSampleIndex)
    : PairHMM(std::make_unique<TumorNormalModel>(normalSampleIndex, std::make_unique<IndelQualCalTable>(file),
                                                 std::make_unique<IndelQualCalTable>(file))) {}

PairHMM::~PairHMM() = default;

bool PairHMM::setParams(const std::map<std::string, double>& params) { return model_->setParams(params); }

// Every name is checked before anything is set, so one unknown name leaves the model unchanged,
// and all unknown names are printed in one pass.
bool PairHMM::setKnownParams(const std::map<std::string, double>& params) {
  bool ok = true;
  for (const auto& kv : params)
    if (!model_->knows(kv.first)) {
      fprintf(stderr, "PairHMM param %s is not known\n", kv.first.c_str());
      ok = false;
    }
  return ok && model_->setParams(params);
}

// ----------------------------------------------------------------- engines

PairHMM::Engine::~Engine() = default;

void PairHMM::Engine::initialize(int maxRead, int maxHap, int scratchBytes) {
  scratch_.resize(static_cast<size_t>(std::max(scratchBytes, 0)));
  maxRead_ = maxRead;
  maxHap_ = maxHap;
}

const char* PairHMM::Engine::engineNames() { return "drh, frh, dhr, fhr, drhneon, frhneon, dhrneon, fhrneon"; }

// The caller owns the result. Null means a null or unknown name; matching is exact. Each f name
// needs a d counterpart here, or its engine runs without a twin.
PairHMM::Engine* PairHMM::Engine::create(const char* name) {
  if (!name) return nullptr;
  std::string n = name;
  if (n == "drh") return new EngineRH<double>();
  if (n == "frh") return new EngineRH<float>();
  if (n == "dhr") return new EngineHR<double>();
  if (n == "fhr") return new EngineHR<float>();
  if (n == "drhneon") return new EngineRHNEON<double>();
  if (n == "frhneon") return new EngineRHNEON<float>();
  if (n == "dhrneon") return new EngineHRNEON<double>();
  if (n == "fhrneon") return new EngineHRNEON<float>();
  return nullptr;
}

// Does nothing on a thread that already has engines. Both engines are built in locals and stored
// at the end, so a throw leaves the thread without engines and the next call tries again.
void PairHMM::Engine::initThreadEngines() {
  ThreadEngines& t = threadEngines();
  if (t.main) return;
  const char* name = engineNameFromEnv();
  std::unique_ptr<Engine> main(create(name));
  if (!main) throw RuntimeError(unknownEngine(name));
  std::unique_ptr<Engine> twin;
  // For example, "frhneon" gets the twin "drhneon".
  if (name[0] != 'd') {
    std::string d = name;
    d[0] = 'd';
    twin.reset(create(d.c_str()));
  }
  t.main = std::move(main);
  t.twin = std::move(twin);
}

// Null until initThreadEngines has run on the calling thread. The thread keeps ownership.
PairHMM::Engine* PairHMM::Engine::threadEngine() { return threadEngines().main.get(); }
PairHMM::Engine* PairHMM::Engine::threadTwin() { return threadEngines().twin.get(); }

// ------------------------------------------------------------------ scoring

void PairHMM::computeLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                 const std::vector<Allele>& alleles, double* out, unsigned first, unsigned last,
                                 int debug) {
  // Scores reads first to last - 1 against every allele. Rows of out are addressed by the read's
  // absolute index, so out must start at read 0 even when the range does not, and calls on
  // separate ranges write separate rows.
  const Model& model = *hmm->model_;
  const int nAlleles = static_cast<int>(alleles.size());

  int maxRead = 0, pad = 0;
  for (unsigned r = first; r < last; ++r) {
    int s, e;
    reads[r].getPaddedOffsets(s, e);
    maxRead = std::max(maxRead, e - s);
    // One pad width, the largest in the range, serves all padded alleles. With a pad of 10, an
    // allele of 100 bases padded on both sides becomes 120 long.
    pad = std::max({pad, static_cast<int>(reads[r].lpad), static_cast<int>(reads[r].rpad)});
  }

  CallBuffers& buf = callBuffers();
  size_t padBytes = 0;
  int maxHap = 0, refIndex = -1;
  for (int a = 0; a < nAlleles; ++a) {
    const Allele& al = alleles[a];
    int len = al.length + (al.flags & kPadLeft ? pad : 0) + (al.flags & kPadRight ? pad : 0);
    maxHap = std::max(maxHap, len);
    // Stays -1 when no allele is flagged; with several flagged, the last one counts.
    if (al.flags & kRefAllele) refIndex = a;
    if (al.flags & (kPadLeft | kPadRight)) padBytes += static_cast<size_t>(len);
  }
  // The buffer must reach its full size before the next loop, because work items keep pointers
  // into it and a later resize would leave them dangling.
  if (buf.pads.size() < padBytes) buf.pads.resize(padBytes);
  buf.work.clear();
  char* at = buf.pads.data();
  for (int a = 0; a < nAlleles; ++a) {
    const Allele& al = alleles[a];
    Work w{al.bases, al.length, a, (al.flags & kRefAllele) != 0};
    if (al.flags & (kPadLeft | kPadRight)) {
      char* p = at;
      if (al.flags & kPadLeft) p = std::fill_n(p, pad, 'Z');
      p = std::copy_n(al.bases, std::max(al.length, 0), p);
      if (al.flags & kPadRight) p = std::fill_n(p, pad, 'Z');
      w.bases = at;
      w.length = static_cast<int>(p - at);
      at = p;
    }
    buf.work.push_back(w);
  }
  // Neighbours in byte order share long prefixes, which the engines reuse.
  std::sort(buf.work.begin(), buf.work.end(), [](const Work& x, const Work& y) {
    // Compares the shared length first and then puts the shorter allele in front, so "AC" sorts
    // before "ACG".
    int c = memcmp(x.bases, y.bases, static_cast<size_t>(std::max(std::min(x.length, y.length), 0)));
    return c != 0 ? c < 0 : x.length < y.length;
  });

  Engine::initThreadEngines();
  Engine* engine = Engine::threadEngine();
  Engine* twin = Engine::threadTwin();
  const int scratch = model.scratchBytes(maxRead);
  engine->initialize(maxRead, maxHap, scratch);
  // Besides saving work, this protects row[0] and the division by nAlleles below.
  if (nAlleles == 0) return;
  if (buf.read.size() < static_cast<size_t>(maxRead)) buf.read.resize(maxRead);

  for (unsigned r = first; r < last; ++r) {
    double* row = out + static_cast<size_t>(r) * nAlleles;
    // A NaN already in the first column tells this function to skip the read, so the caller must
    // initialise out before the call.
    if (std::isnan(row[0])) continue;
    const ReadClip& clip = reads[r];
    // A negative debug value traces everything. A positive one is a 1-based cell number: with 3
    // alleles, 8 selects read 2 and allele 1, as 7 = 2 * 3 + 1.
    const bool readDebug = debug < 0 || (debug > 0 && r == static_cast<unsigned>((debug - 1) / nAlleles));
    int s, e;
    clip.getPaddedOffsets(s, e);
    // A read with no bases in its window has no likelihood.
    int L = e - s > 0 ? model.prepareRead(clip, engine, readDebug) : 0;
    if (L <= 0) {
      // Only the first column is marked and finishRow is skipped, so the other columns keep their
      // old contents and row[0] is the one to test.
      row[0] = positive_nan<double>();
      continue;
    }
    const char* bases = Read::clipGetBases(buf.read.data(), clip);
    // A model that prepared the clip's own bases only (no pads) is given
    // those bases, not the padded window.
    if (L == clip.eoff - clip.soff && L != e - s) bases += clip.lpad;
    for (const Work& w : buf.work) {
      if (debug < 0 || (debug > 0 && static_cast<long>(debug) - 1 == static_cast<long>(r) * nAlleles + w.index))
        fprintf(stderr, "%s\t%.*s\n", w.ref ? "REF" : "HAP", std::max(w.length, 0), w.bases);
      double v = engine->compute(L, bases, w.length, w.bases, readDebug);
      if (v < kTwinThreshold && twin) {
        // The twin is a separate engine, so it must be sized and given the read before it can
        // compute. Without a twin the first result stands.
        twin->initialize(maxRead, maxHap, scratch);
        model.prepareRead(clip, twin, readDebug);
        v = twin->compute(L, bases, w.length, w.bases, readDebug);
      }
      row[w.index] = v;
    }
    // Runs once all columns of the row are filled, and may receive a refIndex of -1.
    model.finishRow(clip, row, nAlleles, refIndex);
  }
}

// Empty text leaves the model alone. Bad syntax and values refused by setParams raise different
// messages. Names go through setParams, not through the check in setKnownParams.
void PairHMM::applyParamOption(const std::string& text, const std::string& who) {
  if (text.empty()) return;
  std::map<std::string, double> kv;
  if (!parseParams(text, kv)) throw InvalidArgument(who + ": invalid phmm_param format " + text);
  if (!setParams(kv)) throw InvalidArgument(who + ": invalid phmm_param settings " + text);
}

// Reads "a=1,b=2.5" into two entries; a repeated name keeps its last value. On failure, out may
// already hold the items before the bad one.
bool PairHMM::parseParams(const std::string& text, std::map<std::string, double>& out) {
  std::vector<std::string> items;
  append_split(text.c_str(), ',', items);
  // One trailing comma is tolerated; an empty item elsewhere has no '=' and fails.
  if (items.size() > 1 && items.back().empty()) items.pop_back();
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq + 1 >= item.size()) return false;
    char* end = nullptr;
    const char* value = item.c_str() + eq + 1;
    const double v = strtod(value, &end);
    // Rejects a value with no number at its start as well as one with text after it, such as "2x".
    if (end == value || *end != 0) return false;
    out[item.substr(0, eq)] = v;
  }
  return true;
}
