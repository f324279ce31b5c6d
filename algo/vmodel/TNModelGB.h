// TNModelGB: the somatic model with one two-class boosted-tree classifier
// (LightGBM) per class: the payload (read and written as JSON), the
// training settings and their configuration text, training with early
// stopping and its report, per-engine clones with their own boosters, and
// the scoring of a window's records (INFO "ML_PROB", FILTER "MLrejected"
// for the calls the model does not accept).
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/BoostedTrees.h"
#include "algo/vmodel/TNModel.h"

class TNModelGB : public TNModel {
 public:
  static constexpr uint64_t kMaxVersion = 20230201;

  explicit TNModelGB(VariantStreamSet* streams);
  ~TNModelGB() override;

  VariantModel* clone(VariantStreamSet* streams) override;
  void predict(Locus begin, Locus end) override;
  bool configure(const std::string& text) override;
  void calibrate(thread_coop* pool) override;
  bool serialize(std::string& out) const override;
  bool deserialize(const std::string& payload) override;
  std::string report() const override { return trainingLog.str(); }

  // The 19 booster defaults of a class.
  static std::map<std::string, std::string> defaultBoosterParams();
  // Metric name -> sign making a larger score better.
  static const std::map<std::string, int>& metricSign();

  std::vector<GBParams> params;
  std::vector<BoosterSlot> boosters;
  std::ostringstream trainingLog;
  GBTrainer trainer;

 private:
  TNModelGB(VariantStreamSet* streams, const TNModelGB& prototype);
};
