// A read metric split by read category: one accumulator each for unpaired
// reads, first and second reads of pairs, and all paired reads together.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/read.h"

// MetricType must be constructible from a pointer to const MetricBuilderType and offer the
// ReadMetrics methods forwarded here.
template <class MetricType, class MetricBuilderType>
class MultiCategroyReadMetric : public ReadMetrics {
 public:
  // The values index categories and the labels; kCategories must stay last because it serves as
  // the count.
  enum { UNPAIRED, FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR, kCategories };

  explicit MultiCategroyReadMetric(const MetricBuilderType* builder) {
    for (int i = 0; i < kCategories; ++i) categories.emplace_back(new MetricType(builder));
  }

  // A read goes to its own category and, when paired, also to PAIR; the
  // accumulators take it directly, which equals merging a copy that
  // handled it alone.
  void handleRead(const Read& read, const std::string& ref, Locus windowStart) override {
    if (!(read.flag & 0x1)) {
      categories[UNPAIRED]->handleRead(read, ref, windowStart);
      return;
    }
    // Any paired read without the 0x40 flag is treated as a second read.
    categories[(read.flag & 0x40) ? FIRST_OF_PAIR : SECOND_OF_PAIR]->handleRead(read, ref, windowStart);
    categories[PAIR]->handleRead(read, ref, windowStart);
  }
  void merge(const ReadMetrics& other) override {
    // Throws std::bad_cast unless other has the same template arguments. Categories are then
    // merged pairwise by position.
    const auto& o = dynamic_cast<const MultiCategroyReadMetric&>(other);
    for (int i = 0; i < kCategories; ++i) categories[i]->merge(*o.categories[i]);
  }
  void reset() override {
    for (auto& c : categories) c->reset();
  }
  void finalize() override {
    for (auto& c : categories) c->finalize();
  }
  int32_t getNumTypes() const override { return categories[UNPAIRED]->getNumTypes(); }
  void getTitles(std::vector<std::string>& titles) const override {
    categories[UNPAIRED]->getTitles(titles);
    // Adds the heading for the label column that getTextOutputs puts in front of each row.
    for (std::string& t : titles) t = "CATEGORY\t" + t;
  }
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override {
    static const char* const kLabels[kCategories] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
    std::vector<std::vector<std::string>> rows[kCategories];
    for (int i = 0; i < kCategories; ++i) categories[i]->getTextOutputs(rows[i]);
    lines.assign(static_cast<size_t>(getNumTypes()), {});
    auto add = [&](int cat) {
      // Rows are grouped by output type, so each table lists its categories one after another. The
      // second bound guards against a category that returned fewer tables.
      for (size_t t = 0; t < lines.size() && t < rows[cat].size(); ++t)
        for (const std::string& r : rows[cat][t]) lines[t].push_back(std::string(kLabels[cat]) + "\t" + r);
    };
    // The three paired categories are printed together or not at all, depending on whether first
    // reads were counted.
    const bool paired = categories[FIRST_OF_PAIR]->getReadCount() > 0;
    if (paired) {
      add(FIRST_OF_PAIR);
      add(SECOND_OF_PAIR);
      add(PAIR);
    }
    // Skipped for purely paired input, but kept when nothing was counted, so that the tables still
    // get whatever rows an empty metric yields.
    if (categories[UNPAIRED]->getReadCount() > 0 || !paired) add(UNPAIRED);
  }
  int64_t getReadCount() const override {
    // PAIR already holds the first and second reads, so adding those categories would count them
    // twice: 10 unpaired, 20 first and 20 second reads give 10 + 40 = 50.
    return categories[UNPAIRED]->getReadCount() + categories[PAIR]->getReadCount();
  }

  const MetricType& category(int i) const { return *categories[i]; }

 private:
  std::vector<std::unique_ptr<MetricType>> categories;
};
