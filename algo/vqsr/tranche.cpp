/*
 * Picks score cut-offs that reach target truth sensitivities, and saves and loads the resulting
 * tranches as comma-separated text. computeTranches sorts the records by ascending lod, fills the
 * running metric over that order, then has trancheForTarget find a cut for each target; the metric
 * and the records share indexes, so the sort must come first. Writer and reader agree on eleven
 * fields matched by position, so a change to one needs the same change in the other. Tranches are
 * returned as raw pointers that the caller must delete.
 */
#include "algo/vqsr/tranche.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/vqsr/GaussianMixtureModel.h"
#include "base/exception.h"
#include "readdata/outputfile.h"

Tranche::Tranche(double ts_, double minVQSLod_, int32_t numKnown_, double knownTiTv_, int32_t numNovel_,
                 double novelTiTv_, int32_t accessible, int32_t calls, int32_t model_, const std::string& name_)
    : name(name_),
      ts(ts_),
      minVQSLod(minVQSLod_),
      knownTiTv(knownTiTv_),
      novelTiTv(novelTiTv_),
      numKnown(numKnown_),
      numNovel(numNovel_),
      model(model_),
      accessibleTruthSites(accessible),
      callsAtTruthSites(calls) {
  // The negated test also rejects NaN, which would pass a plain "below 0 or above 100" check.
  if (!(ts_ >= 0 && ts_ <= 100)) throw InvalidArgument("Tranche target truth sensitivity outside [0, 100]");
}

// An unknown code gives an empty string, not null, so the result can go straight to printf or
// strcasecmp.
const char* trancheModelName(int model) {
  static const char* const names[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};
  return model >= 0 && model <= 4 ? names[model] : "";
}

TruthSensitivityMetric::TruthSensitivityMetric(const std::vector<const VariantDatum*>& sorted)
    : SelectionMetric("TruthSensitivity", sorted) {
  for (const VariantDatum* d : sorted) nTruthSites += d->truth;
}

// Walks from the highest score down, so entry i is the share of truth sites lost when the cut is
// placed at record i. Truth flags 1,0,1,1 in ascending order give 0, 0.33, 0.33, 0.67. With no
// truth sites each entry is 0/0, a NaN.
void TruthSensitivityMetric::computeRunningMetric() {
  long long seen = 0;
  for (size_t i = data.size(); i-- > 0;) {
    seen += data[i]->truth;
    runningMetric[i] = 1 - static_cast<double>(seen) / static_cast<double>(nTruthSites);
  }
}

Tranche* trancheForTarget(const std::vector<const VariantDatum*>& sorted, const SelectionMetric& metric, double ts,
                          int model) {
  if (sorted.empty()) return nullptr;
  double t = metric.threshold(ts);
  // Finds the lowest index whose metric reaches t. A NaN metric never satisfies >=, so without
  // truth sites the scan runs off the end and no tranche is made.
  size_t k = 0;
  while (k < sorted.size() && !(metric.runningMetricAt(k) >= t)) ++k;
  if (k == sorted.size()) return nullptr;
  // From here records are chosen by score, not index, so those before k that tie with its lod are
  // counted too.
  double cut = sorted[k]->lod;
  int32_t accessible = 0, numKnown = 0, numNovel = 0, calls = 0;
  int64_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
  for (const VariantDatum* d : sorted) {
    // Counted before the cut test: accessible covers all truth sites, calls only those at or above
    // the cut.
    accessible += d->truth;
    if (!(d->lod >= cut)) continue;
    if (d->known) {
      ++numKnown;
      if (d->snp) ++(d->ti ? knownTi : knownTv);
    } else {
      ++numNovel;
      if (d->snp) ++(d->ti ? novelTi : novelTv);
    }
    calls += d->truth;
  }
  // With no transversions the ratio is reported as 0 instead of dividing by zero.
  double knownTiTv = knownTv != 0 ? static_cast<double>(knownTi) / static_cast<double>(knownTv) : 0;
  double novelTiTv = novelTv != 0 ? static_cast<double>(novelTi) / static_cast<double>(novelTv) : 0;
  return new Tranche(ts, cut, numKnown, knownTiTv, numNovel, novelTiTv, accessible, calls, model, "anonymous");
}

std::vector<Tranche*> computeTranches(const std::vector<const VariantDatum*>& data, const std::vector<double>& targets,
                                      int model) {
  std::vector<const VariantDatum*> sorted = data;
  std::sort(sorted.begin(), sorted.end(),
            [](const VariantDatum* a, const VariantDatum* b) { return a->lod < b->lod; });
  TruthSensitivityMetric metric(sorted);
  metric.computeRunningMetric();
  std::vector<double> ts = targets;
  std::sort(ts.begin(), ts.end());
  std::vector<Tranche*> out;
  // Targets without a tranche are dropped, so the result can be shorter than the target list.
  for (double t : ts)
    if (Tranche* tr = trancheForTarget(sorted, metric, t, model)) out.push_back(tr);
  return out;
}

void writeTranchesFile(const std::vector<Tranche*>& tranches, const std::string& path) {
  OutputFile out;
  out.open(path);
  FILE* f = fopen(out.path().c_str(), "w");
  if (!f) throw InvalidArgument("cannot open file " + path + ", " + strerror(errno));
  std::vector<Tranche*> sorted = tranches;
  std::sort(sorted.begin(), sorted.end(), [](const Tranche* a, const Tranche* b) { return a->ts < b->ts; });
  fprintf(f, "# Variant quality score tranches file\n");
  fprintf(f, "# Version number %d\n", 5);
  fprintf(f,
          "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
          "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
  // Each filter name spans from the previous target to its own: SNP targets 90 and 99 give
  // VQSRTrancheSNP0.00to90.00 and VQSRTrancheSNP90.00to99.00. This relies on the ascending sort
  // above.
  double previous = 0;
  for (const Tranche* t : sorted) {
    const char* model = trancheModelName(t->model & 3);
    double sensitivity = t->accessibleTruthSites > 0
                             ? static_cast<double>(t->callsAtTruthSites) / t->accessibleTruthSites
                             : 0.0;
    fprintf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n", t->ts, t->numKnown, t->numNovel,
            t->knownTiTv, t->novelTiTv, t->minVQSLod, model, previous, t->ts, model, t->accessibleTruthSites,
            t->callsAtTruthSites, sensitivity);
    previous = t->ts;
  }
  // The error flag must be read before fclose ends the stream; fclose can itself fail while
  // flushing buffered rows.
  bool failed = ferror(f) != 0;
  if (fclose(f) != 0 || failed)
    throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", "VarCal", path.c_str(), strerror(errno)));
  out.finish();
}

// Returns tranches by descending target, the reverse of the file writer's order.
std::vector<Tranche*> readTranchesFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument("cannot open file " + path + ", " + strerror(errno));
  std::vector<std::unique_ptr<Tranche>> read;
  char* line = nullptr;
  size_t cap = 0;
  // Captures by reference because getline may move the buffer; it must free the current one.
  auto cleanup = [&] {
    free(line);
    fclose(f);
  };
  try {
    bool columns = false;
    ssize_t got = 0;
    while ((got = getline(&line, &cap, f)) > 0) {
      // The writer ends every line: a file whose last line has no line end
      // was cut, and its last row may have lost digits.
      if (line[got - 1] != '\n')
        throw InvalidArgument("Tranches file " + path + " is cut short: its last line has no line end");
      if (strncmp(line, "targetTruthSensitivity", 22) == 0) columns = true;
      if (line[0] == '#' || line[0] == '\0' || strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
      double ts, knownTiTv, novelTiTv, minVQSLod, truthSensitivity;
      int numKnown, numNovel, accessible, calls;
      char filterName[256], model[64];
      // The widths leave room for the terminator in each buffer. An empty name or model stops the
      // scan early, so the row is rejected, as is a blank line.
      const int fields = sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &ts, &numKnown, &numNovel,
                       &knownTiTv, &novelTiTv, &minVQSLod, filterName, model, &accessible, &calls,
                       &truthSensitivity);
      if (fields != 11) throw InvalidArgument("Unsupported tranche file " + path);
      // Zero means no match, so only SNP, INDEL and BOTH are accepted, in any letter case.
      int code = 0;
      for (int c = 1; c <= 3; ++c)
        if (strcasecmp(model, trancheModelName(c)) == 0) code = c;
      if (code == 0) throw InvalidArgument(err_msg("Unsupported model=%s in tranche file %s", model, path.c_str()));
      if (!(ts >= 0 && ts <= 100))
        throw InvalidArgument(err_msg(
            "Invalid targetTruthSensitivity %f: should be in range [0.0, 100.0] in tranch file %s", ts, path.c_str()));
      read.push_back(std::make_unique<Tranche>(ts, minVQSLod, numKnown, knownTiTv, numNovel, novelTiTv, accessible,
                                               calls, code, filterName));
    }
    // A column line with no rows is accepted and yields an empty list.
    if (!columns) throw InvalidArgument("Tranches file " + path + " is cut short: it has no column line");
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a->ts < b->ts; });
  std::vector<Tranche*> out;
  // release() passes ownership to the caller; until here the unique_ptrs free the parsed rows if a
  // later line throws.
  for (auto it = read.rbegin(); it != read.rend(); ++it) out.push_back(it->release());
  return out;
}
