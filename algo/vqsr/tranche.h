// Tranches: VQSLOD cuts of a recalibrated call set that keep a target share
// of the truth sites, and the tranches file that carries them from VarCal to
// ApplyVarCal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class VariantDatum;

struct Tranche {
  Tranche(double ts, double minVQSLod, int32_t numKnown, double knownTiTv, int32_t numNovel, double novelTiTv,
          int32_t accessibleTruthSites, int32_t callsAtTruthSites, int32_t model, const std::string& name);

  std::string name;
  double ts;
  double minVQSLod;
  double knownTiTv;
  double novelTiTv;
  int32_t numKnown;
  int32_t numNovel;
  int32_t model;
  int32_t accessibleTruthSites;
  int32_t callsAtTruthSites;
};

// 0 NON_VARIANT, 1 SNP, 2 INDEL, 3 BOTH, 4 MNP; "" for other codes.
const char* trancheModelName(int model);

// Cut-off metric over a VQSLOD-sorted datum list.
class SelectionMetric {
 public:
  SelectionMetric(const std::string& name, const std::vector<const VariantDatum*>& sorted)
      : name(name), data(sorted), runningMetric(sorted.size(), 0.0) {}
  virtual ~SelectionMetric() = default;
  virtual double threshold(double target) const = 0;
  virtual void computeRunningMetric() = 0;
  virtual double runningMetricAt(size_t i) const { return runningMetric[i]; }

  std::string name;
  const std::vector<const VariantDatum*>& data;
  std::vector<double> runningMetric;
};

// Entry i: the share of truth sites strictly below index i.
class TruthSensitivityMetric : public SelectionMetric {
 public:
  explicit TruthSensitivityMetric(const std::vector<const VariantDatum*>& sorted);
  double threshold(double target) const override { return 1 - target / 100; }
  void computeRunningMetric() override;

  int32_t nTruthSites = 0;
};

// The tranche of one target over VQSLOD-sorted data, or null when no cut
// reaches it (the caller owns the result).
Tranche* trancheForTarget(const std::vector<const VariantDatum*>& sorted, const SelectionMetric& metric, double ts,
                          int model);
// One tranche per reachable target, ascending ts (the caller owns them).
std::vector<Tranche*> computeTranches(const std::vector<const VariantDatum*>& data, const std::vector<double>& targets,
                                      int model);
// Writes the file through a temporary name put in place on success.
void writeTranchesFile(const std::vector<Tranche*>& tranches, const std::string& path);
// The tranches of a file, descending ts (the caller owns them); throws
// InvalidArgument on an unreadable or malformed file.
std::vector<Tranche*> readTranchesFile(const std::string& path);
