#include "algo/algo/AlgoReadCache.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

#include "base/exception.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/read.h"

AlgoReadCache::~AlgoReadCache() {
  for (auto& [key, value] : outcomes) dropValue(key, value);
  for (ReadFilter* f : filters) delete f;
  outcomes.clear();
}

// The master adds filters and makes clones; only clones fetch and advance.
// Used the other way round, a cache would fetch through another worker's
// context or hand out filters it does not own.
void AlgoReadCache::requireClone(bool clone, const char* operation) const {
  if (is_clone != clone)
    throw RuntimeError(err_msg("AlgoReadCache::%s called on %s\n", operation, is_clone ? "a clone" : "the master"));
}

void AlgoReadCache::dropValue(const Key& key, Read* value) {
  if (value && value != std::get<2>(key)) delete value;
}

bool AlgoReadCache::add(const char* filterName, const char* options) {
  requireClone(false, "add");
  ReadFilterBuilder* builder = findReadFilterBuilder(filterName);
  if (!builder) {
    fprintf(stderr, "Unknown ReadFilter %s\n", filterName);
    return false;
  }
  std::string instance = (namePrefix ? *namePrefix : std::string()) + ":" + filterName;
  std::unique_ptr<ReadFilter> filter(builder->create(instance.c_str(), options));
  if (!filter) return false;
  const ReadFileHeader* header = ctx && ctx->reads ? ctx->reads->getHeader() : nullptr;
  if (!filter->setup(header, ctx ? ctx->reference : nullptr, ctx ? ctx->pool : nullptr)) return false;
  filters.push_back(filter.release());
  return true;
}

AlgoReadCache* AlgoReadCache::clone(const AlgoContext& workerCtx) const {
  requireClone(false, "clone");
  std::unique_ptr<AlgoReadCache> c(new AlgoReadCache(namePrefix, &workerCtx, readFlagMask));
  for (const ReadFilter* f : filters) c->filters.push_back(f->clone(workerCtx.reference));
  c->is_clone = true;
  return c.release();
}

int AlgoReadCache::fetch(Locus start, Locus end, std::list<Read*>& out) {
  requireClone(true, "fetch");
  int n = ctx->reads->fetch(start, end, readFlagMask, out);
  if (n < 1 || filters.empty()) return n;
  for (auto it = out.begin(); it != out.end();) {
    Read* source = *it;
    Key key(source->getAlignmentStart(), source->getAlignmentEnd(), source);
    // New reads mostly come after every known one.
    auto found = outcomes.end();
    if (!outcomes.empty() && !(outcomes.back().first < key))
      found = std::lower_bound(outcomes.begin(), outcomes.end(), key,
                               [](const std::pair<Key, Read*>& e, const Key& k) { return e.first < k; });
    Read* value;
    if (found != outcomes.end() && found->first == key) {
      value = found->second;
    } else {
      Read* q = source;
      try {
        for (ReadFilter* f : filters) {
          Read* next = f->apply(q);
          // A copy made by an earlier transform that this filter replaced
          // or dropped is ours to free.
          if (q != source && q != next) delete q;
          q = next;
          if (!q) break;
        }
      } catch (...) {
        // Do not leak the copy in hand; the source stays with the read cache.
        if (q != source) delete q;
        throw;
      }
      value = q;
      outcomes.emplace(found, key, value);
    }
    if (value) {
      *it = value;
      ++it;
    } else {
      // The node goes back to the read cache for its next fetch.
      auto next = std::next(it);
      ctx->reads->recycle(out, it);
      it = next;
    }
  }
  // A transform may move a read's start forward: hand the reads out in
  // alignment-start order (equal starts in cache order).
  auto earlier = [](const Read* a, const Read* b) { return a->getAlignmentStart() < b->getAlignmentStart(); };
  if (!std::is_sorted(out.begin(), out.end(), earlier)) out.sort(earlier);
  return static_cast<int>(out.size());
}

void AlgoReadCache::advance(Locus locus) {
  requireClone(true, "advance");
  // The outcomes starting before locus, those ending after it kept in
  // order, the others dropped.
  size_t kept = 0, i = 0;
  for (; i < outcomes.size() && std::get<0>(outcomes[i].first) < locus; ++i) {
    if (std::get<1>(outcomes[i].first) > locus) {
      if (kept != i) outcomes[kept] = outcomes[i];
      ++kept;
    } else {
      dropValue(outcomes[i].first, outcomes[i].second);
    }
  }
  if (kept != i) outcomes.erase(outcomes.begin() + std::ptrdiff_t(kept), outcomes.begin() + std::ptrdiff_t(i));
}
