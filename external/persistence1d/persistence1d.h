// Persistence pairs of a one-dimensional sequence of floats.
//
// Every local minimum but the deepest is paired with the maximum at which
// its valley first runs into a deeper one; the persistence of a pair is the
// value at that maximum minus the value at the minimum. Values are visited
// from the lowest up (equal values by ascending index), so of two equal
// minima the left one is the older valley and the right one gets paired.
//
// Header only, no dependency on the rest of the tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace p1d {

struct IndexedValue {
  int index = 0;
  float value = 0;
};

struct Component {
  int leftEdgeIndex = 0;
  int rightEdgeIndex = 0;
  int minimumIndex = 0;
  float minimumValue = 0;
  bool Alive = false;
};

struct PersistencePair {
  int minimumIndex = 0;
  int maximumIndex = 0;
  float persistence = 0;
};

class Persistence1D {
 public:
  // Computes the components and pairs of the values (an empty list gives
  // neither).
  void run(const std::vector<float>& values) {
    data = values;
    sorted.clear();
    Components.clear();
    pairs.clear();
    colours.assign(data.size(), -1);
    Components.reserve(data.size() / 20 + 1);
    pairs.reserve(data.size() / 20 + 1);
    componentCount = 0;
    sorted.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) sorted.push_back({static_cast<int>(i), data[i]});
    std::sort(sorted.begin(), sorted.end(), [](const IndexedValue& a, const IndexedValue& b) {
      return a.value < b.value || (a.value == b.value && a.index < b.index);
    });
    watershed();
    std::sort(pairs.begin(), pairs.end(), [](const PersistencePair& a, const PersistencePair& b) {
      return a.persistence < b.persistence || (a.persistence == b.persistence && a.minimumIndex < b.minimumIndex);
    });
  }

  // The pairs, ascending by persistence (equal persistence: ascending
  // minimum index).
  std::vector<PersistencePair> allPairs() const { return pairs; }

  // The index of the global minimum, -1 without any value. The flag asks
  // for a 1-based index.
  int GetGlobalMinimumIndex(bool oneBased = false) const {
    if (Components.empty()) return -1;
    if (!Components.front().Alive) throw std::logic_error("Components.front().Alive");
    return Components.front().minimumIndex + (oneBased ? 1 : 0);
  }

  const std::vector<Component>& components() const { return Components; }

 private:
  void createComponent(int i) {
    Components.push_back({i, i, i, data[i], true});
    colours[i] = static_cast<int32_t>(componentCount);
    ++componentCount;
  }

  void extendComponent(int k, int i) {
    Component& c = Components[k];
    if (i + 1 == c.leftEdgeIndex)
      c.leftEdgeIndex = i;
    else if (i - 1 == c.rightEdgeIndex)
      c.rightEdgeIndex = i;
    colours[i] = k;
  }

  void mergeComponents(int L, int R, int i) {
    const int younger = Components[R].minimumValue >= Components[L].minimumValue ? R : L;
    const int m = Components[younger].minimumIndex;
    if (data[i] < data[m] || (data[i] == data[m] && m >= i))
      pairs.push_back({i, m, data[m] - data[i]});
    else
      pairs.push_back({m, i, data[i] - data[m]});
    int survivor, dying;
    if (Components[L].minimumValue < Components[R].minimumValue ||
        (Components[L].minimumValue == Components[R].minimumValue && L < R)) {
      survivor = L;
      dying = R;
    } else {
      survivor = R;
      dying = L;
    }
    Component& s = Components[survivor];
    Component& d = Components[dying];
    d.Alive = false;
    colours[d.leftEdgeIndex] = survivor;
    colours[d.rightEdgeIndex] = survivor;
    if (d.minimumIndex < s.minimumIndex)
      s.leftEdgeIndex = d.leftEdgeIndex;
    else
      s.rightEdgeIndex = d.rightEdgeIndex;
    colours[i] = colours[i - 1];
  }

  void watershed() {
    const int size = static_cast<int>(data.size());
    if (size == 0) return;
    if (size == 1) {
      createComponent(0);
      return;
    }
    for (const IndexedValue& e : sorted) {
      const int i = e.index;
      if (i == 0) {
        if (colours[1] == -1)
          createComponent(i);
        else
          extendComponent(colours[1], i);
      } else if (i == size - 1) {
        if (colours[size - 2] == -1)
          createComponent(i);
        else
          extendComponent(colours[size - 2], i);
      } else {
        const int L = colours[i - 1], R = colours[i + 1];
        if (L == -1 && R == -1)
          createComponent(i);
        else if (R == -1)
          extendComponent(L, i);
        else if (L == -1)
          extendComponent(R, i);
        else
          mergeComponents(L, R, i);
      }
    }
  }

  std::vector<float> data;
  std::vector<IndexedValue> sorted;
  std::vector<int32_t> colours;
  std::vector<Component> Components;
  std::vector<PersistencePair> pairs;
  uint32_t componentCount = 0;
};

}  // namespace p1d
