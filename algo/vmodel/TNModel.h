// TNModel: the base of the somatic variant model. Two classes, "SNP" and
// "INDEL", each with its feature expression texts compiled against every
// input header; the training rows of annotated VCFs (labelled by a truth
// VCF or by INFO "LABEL"), handed from engine clones to the prototype; the
// record class and the refilling of output records for scoring. The
// learning method (TNModelGB) adds the payload, training and prediction.
#pragma once

#include <string>
#include <vector>

#include "algo/vmodel/BoostedTrees.h"
#include "algo/vmodel/VariantModel.h"
#include "readdata/vcf/vcfcache.h"

class VCFHeader;
class VariantContext;
class VariantExpression;

class TNModel : public VariantModel {
 public:
  struct ModelClass {
    std::string name;
    std::vector<std::string> features;
  };

  // One shard's rows, per class.
  class Result : public VariantModel::Result {
   public:
    std::vector<RowStore> rows;
  };

  explicit TNModel(VariantStreamSet* streams);
  // The base of a clone for an engine's stream set: shares the prototype's
  // expressions, copies its training role and verbosity.
  TNModel(VariantStreamSet* streams, const TNModel& prototype);
  ~TNModel() override;

  bool configure(const std::string& text) override;
  // Compiles every class's features against every input header (after the
  // subclass has read the payload).
  bool deserialize(const std::string& payload) override;
  void init() override;
  void accumulate(Locus begin, Locus end) override;
  VariantModel::Result* done() override;
  void merge(VariantModel::Result* result) override;

  // Clears vc and fills it from a cached event: REF (a known symbolic text
  // coded), ALT pieces as text, QUAL ("." missing), ID, FILTER (empty for
  // "PASS" and "."), INFO and FORMAT values verbatim. With emptyValueFlag an
  // INFO entry "key=" is a flag named by the whole entry, else key with an
  // empty value.
  static void fillRecord(const VCFCache::Event* event, VariantContext& vc, const VCFHeader& header,
                         bool emptyValueFlag = false);
  // 1 "SNP" when REF and the first ALT are one base each, else 2 "INDEL".
  static int recordClass(const VariantContext& vc);
  // The class index of a cached event: 0 when the REF and whole ALT columns
  // are one character each, else 1.
  static int eventClass(const VCFCache::Event* event);

  std::vector<VariantExpression*> expressions;  // stream * 2 + class; null without features
  std::vector<ModelClass> classes;
  std::vector<RowStore> rows;
};
