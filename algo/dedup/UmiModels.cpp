/*
 * Trains the error models from the first pass's allele statistics, writes them as header text, and
 * restores them from that text or from dump files. Training fills four slots: the main
 * substitution and indel models come first, because their rates correct the duplex models built
 * after them. A model turns into text by being saved to a temporary file, read back and base64
 * encoded, and loading runs the same steps in reverse. Slots count from 0 while training and from
 * 1 in header keys and in storeModel. The statistics must outlive both training and dumping, so
 * they are released only afterwards.
 */
#include "algo/dedup/UmiModels.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/algo/Algo.h"
#include "algo/dedup/UmiContext.h"
#include "algo/dedup/UmiTraining.h"
#include "algo/umi/BarcodeECCModel.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiLocusStat.h"
#include "algo/umi/UmiModel.h"
#include "algo/umi/UmiRepeatModel.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/vcf/vcfheader.h"

using UMI_MODEL::UMIBaseErrorModel;
using UMI_MODEL::UMIBaseErrorModelByBigData;
using UMI_MODEL::UMIErrorModel;
using UMI_MODEL::UMIIndelErrorModel;
using UMI_MODEL::UMIIndelErrorModelByBigData;

namespace {

// In slot order. dumpModels and loadModelFiles both build paths from this table, so reordering it
// would make files load into the wrong slots.
const char* const kDumpSuffix[4] = {".base", ".indel", ".duplex.base", ".duplex.indel"};
const char* const kDumpWord[4] = {"base", "indel", "duplex base", "duplex indel"};
const char kTempName[] = "pelmorix_dedup";

// Indexes past the end use the last rate, and an empty vector gives 0, which is tested first
// because size() - 1 would wrap around.
double rateAt(const std::vector<double>& v, size_t i) { return v.empty() ? 0 : v[std::min(i, v.size() - 1)]; }

std::string slotKey(int slot) { return "consensus_mod_" + std::to_string(slot); }

// Removes a file when it goes out of scope.
struct RemovedFile {
  std::string path;
  ~RemovedFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// The models of the four slots.
struct TrainedModels {
  std::unique_ptr<UMIErrorModel> slot[4];
};

// The two main models depend only on the mode bits, while the duplex pair also needs a barcode
// model whose suffixState is positive. The rates live in this function, so the pointers in found
// are valid only until it returns.
void trainModels(const UmiContext& uc, TrainedModels& out, thread_coop* pool) {
  const UMIModelParam& p = uc.param.model;
  std::vector<double> rates[2];
  const std::vector<double>* found[2] = {nullptr, nullptr};
  // Slot s (bit s of the mode): a holder trained by fit; its clade rates.
  auto train = [&](int s, auto holder, auto fit) {
    // Mode 1 trains slot 0 only, mode 2 slot 1 only, mode 3 both.
    if (!(p.err_model_mode & (1 << s))) return;
    fit(holder.get(), uc.alleleCount.get());
    // A holder that ended up without a model still takes its slot, but its found pointer stays
    // null, so the duplex correction from it is 0.
    if (holder->model) {
      rates[s] = holder->model->mu;
      found[s] = &rates[s];
    }
    out.slot[s] = std::move(holder);
  };
  train(0, std::make_unique<UMIBaseErrorModelByBigData>(p, "UMIBaseErrorModelByBigData"),
        [pool](UMIBaseErrorModelByBigData* h, const UMI_MODEL::LocusAlleleCount* c) {
          return UMI_MODEL::calc_mu_base(h, c, pool);
        });
  train(1, std::make_unique<UMIIndelErrorModelByBigData>(p, "UMIIndelErrorModelByBigData"),
        [pool](UMIIndelErrorModelByBigData* h, const UMI_MODEL::LocusAlleleCount* c) {
          return UMI_MODEL::calc_mu_indel(h, c, pool);
        });
  if (uc.barcodeModel && uc.barcodeModel->suffixState.load() > 0)
    buildDuplexModels(p, uc.alleleCount->duplex, out.slot + 2, found[0], found[1]);
}

// Writes bytes to a new private file (never an existing one).
void writeNewFile(const std::string& path, const std::string& bytes, const std::string& algoName) {
  // O_EXCL makes the open fail when the path exists, and mode 0600 limits access to the owner.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    // write may take only part of the buffer, so the loop goes on from done. An interrupted call
    // is repeated, and a call that writes nothing ends the loop as a failure.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Saved before close, which may overwrite errno with its own result.
  const int saved = errno;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok)
    throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", algoName.c_str(), path.c_str(),
                               strerror(saved ? saved : errno)));
}

// Keeps a loaded model in the slot that takes its kind; others are dropped.
void storeModel(UmiContext& uc, int slot, std::unique_ptr<UMIErrorModel> m) {
  // Slots are 1 to 4 here: odd ones hold substitution models, even ones indel models. The context
  // owns its models through raw pointers, so the old one is deleted before being replaced. A model
  // of the wrong kind makes the cast null, which leaves the slot empty.
  if (slot == 1 || slot == 3) {
    auto* b = dynamic_cast<UMIBaseErrorModel*>(m.get());
    UMIBaseErrorModel*& to = slot == 1 ? uc.baseModel : uc.duplexBaseModel;
    delete to;
    to = b;
  } else {
    auto* g = dynamic_cast<UMIIndelErrorModel*>(m.get());
    UMIIndelErrorModel*& to = slot == 2 ? uc.indelModel : uc.duplexIndelModel;
    delete to;
    to = g;
  }
  const bool kept = (slot == 1 && uc.baseModel == m.get()) || (slot == 2 && uc.indelModel == m.get()) ||
                    (slot == 3 && uc.duplexBaseModel == m.get()) || (slot == 4 && uc.duplexIndelModel == m.get());
  // Ownership passes to the context only if the pointer was stored. Otherwise m still owns the
  // model and deletes it on return, so no model is both stored and deleted.
  if (kept) m.release();
}

}  // namespace

void buildDuplexModels(const UMIModelParam& param, const UMI_MODEL::DuplexCount& c,
                       std::unique_ptr<UMIErrorModel> out[2], const std::vector<double>* subRates,
                       const std::vector<double>* indelRates) {
  // Both outputs start empty, so a mode without bit 0 yields no duplex model at all, even when the
  // indel bit is set.
  out[0].reset();
  out[1].reset();
  if (!(param.err_model_mode & 1)) return;
  double K = 0;
  if (subRates && c.nCompared >= 1) {
    for (int k = 0; k < 16; ++k) {
      const double w = static_cast<double>(c.sizeHist[k]) / static_cast<double>(c.nCompared);
      // Class k of the histogram uses rate index k + 2. The factor 2 counts the error of both
      // strands. With 1000 comparisons all in class 0 and a rate of 1e-4 at index 2, K becomes 2 *
      // 1 * 1e-4 = 2e-4.
      const double r = rateAt(*subRates, static_cast<size_t>(k) + 2);
      K += 2 * w * r;
      if (param.debug) fprintf(stderr, "grpCnt[%d] = %ld w %g err %g\n", k, static_cast<long>(c.sizeHist[k]), w, r);
    }
  }
  // This default stands when nothing was compared or nothing disagreed. Otherwise half the
  // disagreement rate is used, less K: 10 of 1000 with K = 2e-4 gives 0.005 - 0.0002 = 0.0048. The
  // floor of 1e-9 keeps the rate positive when K exceeds the observed part.
  double E = 1e-7;
  if (c.nCompared >= 1 && c.nDisagree >= 1)
    E = std::max(0.5 * static_cast<double>(c.nDisagree) / static_cast<double>(c.nCompared) - K, 1e-9);
  fprintf(stderr, "duplex base cnt: nobs %ld nsub %ld err_rate %g correction -%g\n", static_cast<long>(c.nCompared),
          static_cast<long>(c.nDisagree), E, K);
  auto base = std::make_unique<UMIBaseErrorModel>(param, "UMIBaseErrorModel");
  base->setFixedModel(&E, 1);
  out[0] = std::move(base);
  if (!(param.err_model_mode & 2)) return;
  if (c.nIndelAgree >= 1) {
    const double obs = static_cast<double>(c.nIndelAgree);
    double J = 0;
    if (indelRates)
      for (int k = 0; k < 16; ++k)
        J += 2 * (static_cast<double>(c.sizeHist[k]) / obs) * rateAt(*indelRates, static_cast<size_t>(k) + 2);
    const double rate =
        std::max(static_cast<double>(c.nIns1Agree + c.nDel1Agree) / (4 * obs) - J, 1e-9);
    fprintf(stderr, "duplex indel cnt: nobs %ld nins %ld %g ndel %ld %g err_rate %g correction -%g\n",
            static_cast<long>(c.nIndelAgree), static_cast<long>(c.nIns1Agree),
            static_cast<double>(c.nIns1Agree) / obs, static_cast<long>(c.nDel1Agree),
            static_cast<double>(c.nDel1Agree) / obs, rate, J);
  }
  auto indel = std::make_unique<UMIIndelErrorModel>(param, "UMIIndelErrorModel");
  indel->setFixedModel(nullptr, 0);
  out[1] = std::move(indel);
}

// An empty result also covers a file that can't be opened or read, so callers treat all of these
// as no model. The temporary file is unlinked on every return.
std::string umiModelFileBytes(const UMIErrorModel& model, const std::string& dir) {
  RemovedFile tmp{Algo::tempfile(dir, kTempName, 0)};
  if (!model.saveNow(tmp.path.c_str())) return std::string();
  std::string bytes;
  FILE* f = fopen(tmp.path.c_str(), "rb");
  if (!f) return bytes;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  const bool bad = ferror(f) != 0;
  fclose(f);
  // Drops a partly read file, so that a truncated model is never passed on.
  if (bad) bytes.clear();
  return bytes;
}

// ---------------------------------------------------------------- first pass

void UmiContext::buildModels(VCFHeader& header, thread_coop* pool, bool release) {
  // Without intervals there is nothing to train on, but the release request is still honoured.
  if (!alleleCount || alleleCount->intervals.empty()) {
    fprintf(stderr, "Not enought data. consensus mode is off!\n");
    if (release) releaseStatistics(pool);
    return;
  }
  const UMI_MODEL::TableBuildPool tables(pool);
  // Runs before the release below because dumping trains its own set of models from the same
  // statistics.
  if (debug) dumpModels(Algo::tempfile(dumpDir, kTempName, 0), pool);
  TrainedModels models;
  trainModels(*this, models, pool);
  // The statistics are done with, and so is each model once written (its
  // lookup tables are large): both are freed on the pool while the models
  // are written here (the group waits on every way out; without a pool
  // each is freed at once).
  TaskGroup freeing(pool);
  // Submitted only after training has finished. From here on alleleCount may vanish at any moment,
  // so the loop below must not touch it.
  if (release) freeing.submit([this, pool] { releaseStatistics(pool); });
  bool f1 = models.slot[0] != nullptr, f2 = models.slot[1] != nullptr;
  int added = 0;
  for (int s = 0; s < 4; ++s) {
    // Slots 1 and 2 depend on slot 0 having produced text, slot 3 on f2. With mode 1, slot 1 is
    // null, so its turn clears f2, while slot 2 can still be written because f1 holds.
    const bool process = s == 0 || ((s == 1 || s == 2) && f1) || (s == 3 && f2);
    // Moved out before the test, so a skipped model is freed at the end of its turn too.
    std::unique_ptr<UMIErrorModel> m = std::move(models.slot[s]);
    if (!process) continue;
    const std::string bytes = m ? umiModelFileBytes(*m, tempDir) : std::string();
    // The shared_ptr makes the closure copyable, which a captured unique_ptr would not. The reset
    // frees the model when the task runs, not when the closure is destroyed.
    if (m) freeing.submit([done = std::shared_ptr<UMIErrorModel>(std::move(m))]() mutable { done.reset(); });
    if (!bytes.empty()) {
      const std::string text = base64_encode(bytes.data(), static_cast<unsigned>(bytes.size()), true);
      header.addLine(slotKey(s + 1).c_str(), text.c_str());
      ++added;
    } else if (s == 0) {
      f1 = false;
    } else if (s == 1) {
      f2 = false;
    }
  }
  if (added == 0) fprintf(stderr, "Not enought data. consensus mode is off!\n");
  if (repeatCount && !param.model.repeat_model.empty()) {
    UMI_MODEL::UMIRepeatErrorModel rm(&param.model);
    rm.build(repeatCount->histograms);
    rm.save(param.model.repeat_model);
  }
  // The tasks use this object, so they must finish before the caller can go on with it.
  freeing.wait();
}

void UmiContext::releaseStatistics(thread_coop* pool) {
  if (!alleleCount) return;
  std::vector<UMI_MODEL::LocusAlleleCount::Records*> lists;
  for (auto& [key, records] : alleleCount->intervals) lists.push_back(&records);
  constexpr size_t kShares = 32;
  // Without a pool there are no shares, so the division below is never reached and the final reset
  // frees everything.
  const size_t shares = pool ? std::min(kShares, lists.size()) : 0;
  run_each(pool, shares, [&](size_t s) {
    // Cuts the lists into contiguous, nearly equal ranges without gaps: 70 lists in 32 shares give
    // share 0 lists 0 and 1, and share 31 lists 67 to 69. Swapping with an empty container gives
    // back the storage, which clear() need not do.
    for (size_t i = s * lists.size() / shares; i < (s + 1) * lists.size() / shares; ++i)
      UMI_MODEL::LocusAlleleCount::Records().swap(*lists[i]);
  });
  // The histograms' arenas (one per collecting context) go on the pool too.
  std::vector<std::shared_ptr<UMI_MODEL::HistArena>> arenas = alleleCount->takeArenas();
  run_each(pool, pool ? arenas.size() : 0, [&](size_t i) { arenas[i].reset(); });
  arenas.clear();
  alleleCount.reset();
}

void UmiContext::dumpModels(const std::string& prefix, thread_coop* pool) {
  if (!alleleCount) return;
  if (debug > 1) UMI_MODEL::dumpAlleleCounts(*alleleCount, stderr, header);
  TrainedModels models;
  trainModels(*this, models, pool);
  for (int s = 0; s < 4; ++s) {
    if (!models.slot[s]) continue;
    const std::string bytes = umiModelFileBytes(*models.slot[s], tempDir);
    // Freed as soon as its bytes are held, so models do not pile up during the writes.
    models.slot[s].reset();
    if (bytes.empty()) continue;
    const std::string path = prefix + kDumpSuffix[s];
    writeNewFile(path, bytes, algoName);
    fprintf(stderr, "dump %s model to %s\n", kDumpWord[s], path.c_str());
  }
}

// ---------------------------------------------------------------- second pass

bool UmiContext::hasConsensusModels(const VCFHeader& header) {
  // Looking for slot 1 is enough for slots 2 and 3 as well, since buildModels writes those only
  // after slot 1 gave text.
  int at = 0;
  return header.findLine(slotKey(1).c_str(), at) != nullptr;
}

void UmiContext::loadModelsFromHeader(const VCFHeader& header) {
  for (int i = 1; i <= 4; ++i) {
    int at = 0;
    const char* value = header.findLine(slotKey(i).c_str(), at);
    // An absent slot is skipped and leaves the context's model for it as it was.
    if (!value) continue;
    std::vector<char> bytes;
    const int n = base64_decode(value, bytes);
    RemovedFile tmp{Algo::tempfile(tempDir, kTempName, 0)};
    FILE* f = fopen(tmp.path.c_str(), "wb");
    bool ok = f != nullptr;
    if (ok && n > 0) ok = fwrite(bytes.data(), 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    if (ok) ok = ferror(f) == 0;
    const int saved = errno;
    // Closing flushes the buffered bytes, so it must come before the load below reads the file by
    // name.
    if (f && fclose(f) != 0) ok = false;
    if (!ok)
      throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", algoName.c_str(), tmp.path.c_str(),
                                 strerror(saved ? saved : errno)));
    storeModel(*this, i, std::unique_ptr<UMIErrorModel>(UMIErrorModel::loadModelFile(param.model, tmp.path.c_str())));
  }
  // Called once, after all slots have been visited.
  initModels();
}

void UmiContext::loadModelFiles(const std::string& prefix) {
  for (int i = 1; i <= 4; ++i) {
    const std::string path = prefix + kDumpSuffix[i - 1];
    storeModel(*this, i, std::unique_ptr<UMIErrorModel>(UMIErrorModel::loadModelFile(param.model, path.c_str())));
  }
  initModels();
}

void UmiContext::loadTrainingPrepData(const std::vector<UMI_MODEL::TidInterval>& list, const std::string& path) {
  // Sets up the records that the file fills; only the two low mode bits are passed on.
  depthCount = makeDepthCount(list, param.model.err_model_mode & 3);
  FILE* f = fopen(path.c_str(), "rb");
  if (!f)
    throw RuntimeError(err_msg("%s: Failed to open file %s for read: %s\n", algoName.c_str(), path.c_str(),
                               strerror(errno)));
  // Closes the file on the throwing paths as well.
  struct Closer {
    FILE* f;
    ~Closer() { fclose(f); }
  } closer{f};
  for (auto& [key, records] : depthCount->intervals)
    for (UMI_MODEL::DepthCount& d : records) {
      // The file carries no keys or counts: values are taken in the order of the records, as many
      // as each record expects. The list and mode must therefore match those the file was made
      // with. A record with 4 bases and 2 indels takes 6 values, 24 bytes, and a short read
      // throws.
      const size_t nb = static_cast<size_t>(std::clamp(d.nBases, 0, 4));
      const size_t ni = static_cast<size_t>(std::clamp(d.nIndels, 0, 5));
      if (fread(d.bases, sizeof(int32_t), nb, f) != nb || fread(d.indels, sizeof(int32_t), ni, f) != ni)
        throw RuntimeError(
            err_msg("%s: Failed to load umi_training_prep_data file %s\n", algoName.c_str(), path.c_str()));
    }
  alleleCount = std::make_unique<UMI_MODEL::LocusAlleleCount>();
  // The intervals must exist before the selected sites are added to them.
  alleleCount->addIntervals(list);
  std::vector<bool> selected;
  depthCount->selectTrainingSites(selected, 1000000, 1000, 1.0);
  depthCount->addAlleleCountSites(selected, alleleCount.get());
}
