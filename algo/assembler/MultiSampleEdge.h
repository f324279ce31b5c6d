// Edge values of the assembly graphs: SimpleEdge (support count and
// reference flag) and MultiSampleEdge, which also keeps the largest
// per-sample counts for pruning.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algo/assembler/AsmCheck.h"

namespace GRAPH {

class SimpleEdge {
 public:
  SimpleEdge() = default;
  SimpleEdge(int32_t m, bool ref) : multiplicity(m), isRef(ref) {}
  virtual ~SimpleEdge() = default;
  SimpleEdge(const SimpleEdge&) = default;
  SimpleEdge& operator=(const SimpleEdge&) = default;
  virtual std::string getDotLabel() const { return std::to_string(multiplicity); }

  int32_t multiplicity = 0;
  bool isRef = false;
};

class MultiSampleEdge : public SimpleEdge {
 public:
  MultiSampleEdge() { init(false, 0, 1); }
  MultiSampleEdge(bool ref, size_t m, size_t capacity) { init(ref, m, capacity); }

  void init(bool ref, size_t m, size_t capacity) {
    if (capacity == 0) asm_check_failed("singleSampleCapacity > 0", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    multiplicity = int32_t(m);
    isRef = ref;
    singleSampleCapacity = capacity;
    singleSampleMultiplicities.assign(1, m);
    currentSingleSampleMultiplicity = m;
  }
  void incMultiplicity(size_t n) {
    multiplicity += int32_t(n);
    currentSingleSampleMultiplicity += n;
  }
  // Ends one sample: its count joins the held values, of which the largest
  // singleSampleCapacity are kept.
  void flushSingleSampleMultiplicity() {
    auto& h = singleSampleMultiplicities;
    h.push_back(currentSingleSampleMultiplicity);
    std::push_heap(h.begin(), h.end(), std::greater<uint64_t>());
    currentSingleSampleMultiplicity = 0;
    if (h.size() == singleSampleCapacity + 1) {
      std::pop_heap(h.begin(), h.end(), std::greater<uint64_t>());
      h.pop_back();
    }
  }
  // The smallest held per-sample count.
  uint64_t getPruningMultiplicity() const { return singleSampleMultiplicities.front(); }

  std::string getDotLabel() const override {
    return std::to_string(multiplicity) + "/" + std::to_string(int32_t(getPruningMultiplicity()));
  }

  uint64_t currentSingleSampleMultiplicity = 0;
  uint64_t singleSampleCapacity = 1;
  std::vector<uint64_t> singleSampleMultiplicities;  // min-heap
};

}  // namespace GRAPH
