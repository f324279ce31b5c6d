// CNVModel: the copy-number variant model. One model class ("diploid")
// with one five-class boosted-tree classifier (copy numbers 0 to 4, 4 for
// four or more) over the record's own features and those of the abutting
// previous and next records; training rows from copy-number VCFs labelled
// by INFO "LABEL"; scoring that writes the predicted copy number, the class
// probabilities, a genotype, a filter and a quality into each record.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/BoostedTrees.h"
#include "algo/vmodel/VariantModel.h"
#include "readdata/vcf/vcfcache.h"

class VariantExpression;
class VariantContext;
class VCFHeader;

class CNVModel : public VariantModel {
 public:
  static constexpr uint64_t kMaxVersion = 20240615;

  struct ModelClass {
    std::string name;
    std::vector<std::string> features;
    int neutralCN = 2;
    std::vector<std::string> featuresPrev;
    std::vector<std::string> featuresNext;
  };

  class Result : public VariantModel::Result {
   public:
    std::vector<RowStore> rows;
  };

  explicit CNVModel(VariantStreamSet* streams);
  ~CNVModel() override;

  VariantModel* clone(VariantStreamSet* streams) override;
  void accumulate(Locus begin, Locus end) override;
  void predict(Locus begin, Locus end) override;
  void init() override;
  VariantModel::Result* done() override;
  bool configure(const std::string& text) override;
  void calibrate(thread_coop* pool) override;
  void merge(VariantModel::Result* result) override;
  int getAmbit() const override { return ambit; }
  bool serialize(std::string& out) const override;
  bool deserialize(const std::string& payload) override;
  std::string report() const override { return trainingLog.str(); }

  // The 21 booster defaults.
  static std::map<std::string, std::string> defaultBoosterParams();
  static const std::map<std::string, int>& metricSign();
  // The feature row of events[j] of input `input` (current, previous and
  // next features; NaN for a neighbour that does not abut).
  void featureRow(size_t input, const std::vector<const VCFCache::Event*>& events, size_t j, ModelRow& row) const;
  // The part of input `input`'s fetched list (the records of the stream
  // set's widened window, in file order) that a step [begin, end) reads:
  // its records starting in [begin, end) with the list's record before the
  // first and after the last of them, appended to out. Found by a search in
  // the start-ordered cache instead of a walk over the whole margin.
  void fetchStep(size_t input, Locus begin, Locus end, std::vector<const VCFCache::Event*>& out) const;

  std::vector<GBParams> params;
  std::vector<BoosterSlot> boosters;
  std::ostringstream trainingLog;
  GBTrainer trainer;
  std::vector<int> featureCounts;  // per class: current, previous, next
  int ambit = 0;
  double threshold = 0;  // neutral calls with a higher neutral probability are not written
  std::vector<VariantExpression*> expressions;  // (input * classes + class) * 3 + {current, previous, next}
  std::vector<ModelClass> classes;
  std::vector<RowStore> rows;

 private:
  // Per-clone scratch of the steps (a clone serves one thread).
  mutable std::vector<double> neighbour;
  std::vector<const VCFCache::Event*> stepEvents;
  std::string labelText;

  CNVModel(VariantStreamSet* streams, const CNVModel& prototype);
};
