// Joint genotyping of a site (calling, INFO merge, writing) and sharded
// execution: the engine base, the sharded engine with its shard-start
// replay, and the reference window of a step.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "algo/vcall/GTFixer.h"
#include "algo/vcall/GVCFtyper.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "readdata/fahandle.h"

namespace {

TemplateAlgoBuilder<GVCFtyper> gvcftyperBuilder("GVCFtyper");

using gvcfallele::isBreakend;
using gvcfallele::isStar;
using gvcfallele::isSymbolic;
// The length is compared first, so "DP" does not match a longer key that begins with it, and
// memcmp stays within the n bytes of a key that need not end in NUL.
bool keyIs(const char* p, int n, const char* key) {
  return static_cast<size_t>(n) == strlen(key) && memcmp(p, key, static_cast<size_t>(n)) == 0;
}

}  // namespace

// ------------------------------------------------------------------ algorithm

void GVCFtyper::init() {
  // Order matters here: the headers are merged first, the annotation keys and thresholds are
  // settled before the base init() runs, and the streamer starts last, once the algorithm is set
  // up. NonTraversal and Help modes skip both the header merge and the streamer.
  if (ctx->mode != NonTraversal && ctx->mode != Help) mergeVCFHeaders();
  if (param.modelLikelihoods) {
    callConf = emitConf = 0;
    removeInfoAnnotation("MLEAC");
    removeInfoAnnotation("MLEAF");
  }
  auto fixer = std::make_unique<GTFixer>(param.modelLikelihoods);
  // erase() returns how many keys it removed, so the fixer takes over PL or ML just when that key
  // was requested; afterwards formatKeys no longer holds it.
  for (const char* k : {"PL", "ML"})
    if (formatKeys.erase(k)) fixer->formatKeys.insert(k);
  // release() gives up the unique_ptr's ownership, so from here the annotators list holds the only
  // pointer to the fixer.
  annotators.push_back(fixer.release());
  VariantCallAlgo::init();
  if (io_threads > 0 && ctx->mode != NonTraversal && ctx->mode != Help) startStreamer();
}

Algo::Engine* GVCFtyper::newEngine(const AlgoContext& c) {
  if (streamer) return newStreamEngine(c);
  return new ShardEngine(c, *this);
}

// ---------------------------------------------------------------- engine base

GVCFtyper::Engine::Engine(const AlgoContext& c, GVCFtyper& algo)
    : VariantCallAlgo::Engine(c, &algo),
      gt(algo),
      param(algo.param),
      sampleIndexes(algo.sampleIndexes),
      ploidies(algo.ploidies) {
  // Likelihoods and attributes are held per output sample, allele maps per input. The joined
  // buffers have two entries per input because joinSplitRecords() alternates between them.
  gls.resize(algo.samples.size());
  attrs.resize(algo.samples.size());
  alleleMaps.resize(algo.inputs.size());
  joinedText_.resize(2 * algo.inputs.size());
  joinedEvent_.resize(2 * algo.inputs.size());
  joinedSlot_.resize(algo.inputs.size());
}

GVCFtyper::Engine::~Engine() = default;

// Picks the record of one input that stands for position q: one that starts exactly at q wins,
// otherwise the first in list order that covers q. Ranges are half-open, so a record whose last()
// equals q no longer covers it. The early break relies on events being sorted by first(). Returns
// null when nothing covers q.
const VCFCache::Event* GVCFtyper::Engine::replayEvent(const std::vector<const VCFCache::Event*>& events, Locus q) {
  const VCFCache::Event* chosen = nullptr;
  for (const VCFCache::Event* x : events) {
    if (x->first() > q) break;
    if (x->last() <= q) continue;
    if (x->start == static_cast<int32_t>(q)) return x;
    if (!chosen) chosen = x;
  }
  return chosen;
}

// Incremental counterpart of replayEvent() for a forward walk: the cursor moves through events
// once, and active keeps those that still cover k. Calls must come with non-decreasing k, since
// passed events are dropped for good. With records over 100-109 and 105 alone, k = 105 picks the
// second with starts = true, and k = 106 falls back to the first with starts = false.
const VCFCache::Event* GVCFtyper::Engine::advanceEvent(std::vector<const VCFCache::Event*>& active,
                                                      const std::vector<const VCFCache::Event*>& events,
                                                      size_t& cursor, Locus k, bool& starts) {
  while (cursor < events.size() && events[cursor]->first() <= k) active.push_back(events[cursor++]);
  active.erase(std::remove_if(active.begin(), active.end(), [k](const VCFCache::Event* e) { return e->last() <= k; }),
               active.end());
  starts = false;
  for (const VCFCache::Event* e : active)
    if (e->start == static_cast<int32_t>(k)) {
      starts = true;
      return e;
    }
  return active.empty() ? nullptr : active.front();
}

namespace {

// Splits text at sep into pieces (views into text).
void splitView(std::string_view text, char sep, std::vector<std::string_view>& out) {
  // Empty text yields one empty piece, and "a,,b" yields three, so piece counts can be compared
  // with allele counts. The pieces are valid only as long as the text they view.
  out.clear();
  for (size_t from = 0;;) {
    const size_t at = text.find(sep, from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
}

// Whether a GT value holds an allele other than REF.
bool callsAlt(std::string_view gt) {
  // Looking at single digits is enough, because an allele number of 10 or more starts with a
  // nonzero digit; "0/0" and "./." give false.
  for (char c : gt)
    if (c >= '1' && c <= '9') return true;
  return false;
}

}  // namespace

// Builds one multiallelic record out of the records of one input that share a start, by writing a
// new VCF line and parsing it. Any shape it cannot merge consistently makes it return first
// unchanged, so callers can use the result without checking. The returned event lives in this
// engine's per-input buffers and is overwritten by the second later join for the same input.
const VCFCache::Event* GVCFtyper::Engine::joinSplitRecords(size_t input,
                                                          const std::vector<const VCFCache::Event*>& events,
                                                          const VCFCache::Event* first) {
  if (!first) return first;
  thread_local std::vector<const VCFCache::Event*> group;
  group.clear();
  // The group is keyed on the start of first, not on the visited position, so a record that began
  // earlier and merely covers the position is joined with its siblings too.
  for (const VCFCache::Event* x : events)
    if (x->start == first->start) group.push_back(x);
  if (group.size() < 2) return first;
  // Variant records with samples and one FORMAT, REFs that extend one another.
  const char* format = first->column(VCFCache::Event::kFormat);
  std::string_view longest;
  for (const VCFCache::Event* x : group) {
    if (x->columnCount < 8 || strcmp(x->column(VCFCache::Event::kFormat), format) != 0) return first;
    const std::string_view ref = x->column(VCFCache::Event::kRef);
    // The end must equal start plus the REF length, which keeps out reference blocks, whose range
    // comes from END and not from the REF bases.
    if (ref.empty() || ref[0] == '<' || x->end != x->start + static_cast<int32_t>(ref.size())) return first;
    // Each REF has to be a prefix of the longest one: A, AC and ACG can be joined, while AC and AG
    // contradict each other and end the attempt.
    if (ref.size() > longest.size()) {
      if (ref.substr(0, longest.size()) != longest) return first;
      longest = ref;
    } else if (longest.substr(0, ref.size()) != ref) {
      return first;
    }
  }
  // The joined ALTs; per record, the joined index of each of its alleles.
  thread_local std::vector<std::string> alts;
  thread_local std::vector<std::vector<int>> maps;
  thread_local std::vector<std::string_view> pieces, a, b;
  alts.clear();
  maps.assign(group.size(), {});
  bool nonRef = false;
  for (size_t r = 0; r < group.size(); ++r) {
    const std::string_view ref = group[r]->column(VCFCache::Event::kRef);
    splitView(group[r]->column(VCFCache::Event::kAlt), ',', pieces);
    maps[r].push_back(0);
    for (std::string_view p : pieces) {
      if (p.empty() || p == ".") return first;
      if (p == "<NON_REF>") {
        nonRef = true;
        // <NON_REF> must come last in the joined ALT list, whose length is not known yet, so -1
        // holds its place until all records have been read.
        maps[r].push_back(-1);
        continue;
      }
      // An ALT written against a shorter REF gets the bases that REF lacks. Joined with a REF of
      // ACG, the change A to G becomes ACG to GCG. Symbolic alleles, "*" and breakends are not
      // plain sequence and stay as they are.
      std::string text(p);
      if (p[0] != '<' && p != "*" && p.find_first_of("[]") == std::string_view::npos)
        text.append(longest.substr(ref.size()));
      // Equal ALTs share one index after the extension, so an allele present in two records
      // appears once in the joined line.
      size_t j = 0;
      while (j < alts.size() && alts[j] != text) ++j;
      if (j == alts.size()) alts.push_back(text);
      maps[r].push_back(static_cast<int>(j) + 1);
    }
  }
  if (nonRef) alts.push_back("<NON_REF>");
  // With two other ALTs the list now has three entries, and each -1 becomes 3, the 1-based index
  // of <NON_REF>.
  for (auto& m : maps)
    for (int& x : m)
      if (x < 0) x = static_cast<int>(alts.size());
  const int nAlleles = static_cast<int>(alts.size()) + 1;
  // The line.
  std::string text = first->line;
  text += '\t';
  // Event starts are 0-based while POS in VCF text is 1-based.
  text += std::to_string(static_cast<int64_t>(first->start) + 1);
  text += '\t';
  text += first->column(VCFCache::Event::kId);
  text += '\t';
  text.append(longest);
  text += '\t';
  for (size_t j = 0; j < alts.size(); ++j) {
    if (j) text += ',';
    text += alts[j];
  }
  // QUAL, FILTER, INFO and FORMAT are copied from first alone; only ALT and the sample columns
  // combine the records.
  for (int k = VCFCache::Event::kQual; k <= VCFCache::Event::kFormat; ++k) {
    text += '\t';
    text += first->column(k);
  }
  thread_local std::vector<std::string_view> keys;
  splitView(format, ':', keys);
  thread_local std::vector<std::vector<std::string_view>> values;  // per record: the sample's values
  thread_local std::vector<std::vector<std::string_view>> samples;  // per record: its sample columns
  samples.assign(group.size(), {});
  for (size_t r = 0; r < group.size(); ++r) {
    splitView(group[r]->column(VCFCache::Event::kSamples), '\t', samples[r]);
    if (samples[r].size() != samples[0].size()) return first;
  }
  for (size_t s = 0; s < samples[0].size(); ++s) {
    values.assign(group.size(), {});
    // The first record that calls an ALT for this sample supplies the FORMAT values that have no
    // merge rule below; if none does, record 0 supplies them.
    size_t caller = 0;
    bool hasCaller = false;
    for (size_t r = 0; r < group.size(); ++r) {
      splitView(samples[r][s], ':', values[r]);
      if (!hasCaller && !keys.empty() && keys[0] == "GT" && !values[r].empty() && callsAlt(values[r][0])) {
        caller = r;
        hasCaller = true;
      }
    }
    // GT: each copy takes the ALT that one of the records calls there.
    thread_local std::vector<int> called;
    thread_local std::string seps;
    // Record 0 fixes the ploidy and the separators; later records fill only slots that still hold
    // REF or a missing call. If record 0 has 0/1 and record 1 has 1/0, whose ALT is joined index
    // 2, the result is 2/1. Where two records claim the same slot, the earlier one keeps it.
    called.clear();
    seps.clear();
    if (!keys.empty() && keys[0] == "GT") {
      for (size_t r = 0; r < group.size(); ++r) {
        const std::string_view gt = values[r].empty() ? std::string_view(".") : values[r][0];
        size_t slot = 0;
        for (size_t i = 0; i < gt.size(); ++slot) {
          int merged = -1;
          if (gt[i] >= '0' && gt[i] <= '9') {
            int local = 0;
            while (i < gt.size() && gt[i] >= '0' && gt[i] <= '9') local = local * 10 + (gt[i++] - '0');
            // An allele number beyond the record's own ALT list would index past its map, so the
            // join is abandoned.
            if (local >= static_cast<int>(maps[r].size())) return first;
            merged = maps[r][static_cast<size_t>(local)];
          } else if (gt[i] == '.') {
            ++i;
          } else {
            return first;
          }
          if (r == 0) {
            called.push_back(merged);
          } else if (slot >= called.size()) {
            return first;  // another ploidy
          } else if (merged > 0 && called[slot] <= 0) {
            called[slot] = merged;
          }
          if (i < gt.size()) {
            if (r == 0) seps += gt[i];
            ++i;
          }
        }
        // Catches a later record with fewer copies than record 0; the check inside the loop
        // catches one with more.
        if (slot != called.size()) return first;
      }
    }
    text += '\t';
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k) text += ':';
      const std::string_view key = keys[k];
      // VCF allows trailing FORMAT values to be left off, so a position past the end of the
      // sample's values reads as ".".
      auto value = [&](size_t r) { return k < values[r].size() ? values[r][k] : std::string_view("."); };
      if (key == "GT") {
        for (size_t i = 0; i < called.size(); ++i) {
          if (i) text += seps[i - 1];
          text += called[i] < 0 ? std::string(".") : std::to_string(called[i]);
        }
      } else if (key == "AD") {
        // The REF depth comes from record 0 alone, so reads are not counted once per record. With
        // maps 0,1,3 and 0,2,3, depths 10,5,0 and 10,7,1 join to 10,5,7,1; for an ALT shared by
        // several records the last value stands.
        std::vector<std::string_view> ad(static_cast<size_t>(nAlleles), "0");
        for (size_t r = 0; r < group.size(); ++r) {
          splitView(value(r), ',', a);
          if (a.size() != maps[r].size()) return first;
          for (size_t l = 0; l < a.size(); ++l)
            if (l > 0 || r == 0) ad[static_cast<size_t>(maps[r][l])] = a[l];
        }
        for (size_t j = 0; j < ad.size(); ++j) {
          if (j) text += ',';
          text.append(ad[j]);
        }
      } else if (key == "PL") {
        // Diploid genotypes (j <= k at k (k + 1) / 2 + j) or haploid ones.
        const bool haploid = called.size() == 1;
        if (!called.empty() && called.size() > 2) return first;
        const int nGenotypes = haploid ? nAlleles : nAlleles * (nAlleles + 1) / 2;
        // -1 marks a genotype that no record describes, which is distinct from a real PL of 0.
        std::vector<long> pl(static_cast<size_t>(nGenotypes), -1);
        // The swap is needed because joined indexes need not follow a record's own allele order,
        // while the genotype formula requires j <= k.
        auto at = [&](int j, int k) -> long& {
          if (j > k) std::swap(j, k);
          return pl[static_cast<size_t>(haploid ? k : k * (k + 1) / 2 + j)];
        };
        for (size_t r = 0; r < group.size(); ++r) {
          splitView(value(r), ',', b);
          const int n = static_cast<int>(maps[r].size());
          if (static_cast<int>(b.size()) != (haploid ? n : n * (n + 1) / 2)) return first;
          for (int hi = 0; hi < n; ++hi)
            for (int lo = haploid ? hi : 0; lo <= hi; ++lo) {
              // strtol() needs NUL-terminated text, which a view into the line does not offer,
              // hence the copy. Requiring the whole piece to be consumed rejects "." and other
              // text that is not a number.
              const std::string t(b[static_cast<size_t>(haploid ? hi : hi * (hi + 1) / 2 + lo)]);
              char* end = nullptr;
              const long x = strtol(t.c_str(), &end, 10);
              if (t.empty() || *end) return first;
              long& slot = at(maps[r][static_cast<size_t>(lo)], maps[r][static_cast<size_t>(hi)]);
              // Genotypes made of shared alleles, such as 0/0, occur in several records; the value
              // from the earliest one is kept.
              if (slot < 0) slot = x;
            }
        }
        // Two ALTs of different records: 0 when the records call them
        // together, else the estimate PL(0/j) + PL(0/k) - PL(0/0) of reads
        // that each support one allele, at least the smaller homozygous PL.
        if (!haploid)
          for (int k2 = 2; k2 < nAlleles; ++k2)
            for (int j = 1; j < k2; ++j) {
              long& v = at(j, k2);
              if (v >= 0) continue;
              if (called.size() == 2 && std::min(called[0], called[1]) == j && std::max(called[0], called[1]) == k2) {
                v = 0;
                continue;
              }
              // For example, PLs of 90 for 0/0, 0 for 0/j and 30 for 0/k sum to -60; with
              // homozygous PLs of 60 and 80 the result is 60. The 0 in the list keeps the estimate
              // from going negative.
              const long sum = at(0, j) + at(0, k2) - at(0, 0);
              v = std::max({0L, sum, std::min(at(j, j), at(k2, k2))});
            }
        for (size_t g = 0; g < pl.size(); ++g) {
          if (pl[g] < 0) return first;
          if (g) text += ',';
          text += std::to_string(pl[g]);
        }
      } else {
        text.append(value(caller));
      }
    }
  }
  if (input >= joinedSlot_.size()) return first;
  // Two slots per input take turns, so the joined event from the previous call, which a record may
  // still refer to, stays intact while the next is built.
  const size_t slot = 2 * input + joinedSlot_[input];
  joinedSlot_[input] ^= 1;
  joinedText_[slot] = std::move(text);
  VCFCache::Event& ev = joinedEvent_[slot];
  if (ev.parse(joinedText_[slot].data()) != 0) return first;
  return &ev;
}

// Loads the bases around a step with 10 in front and 110 behind. The end is lowered when fewer
// bases come back: for a request of 1000 to 2000 the window is 990 to 2110, and if 510 bases are
// read, both winEnd and end become 1500. A failed read or a null handle leaves bases empty, which
// callers test before they go on.
void GVCFtyper::Engine::fetchReferenceWindow(FAHandle* reference, const char* contig, Locus& start, Locus& end,
                                             std::string& bases, unsigned& winStart, unsigned& winEnd) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_ref");
  ResourceProfiler::Timer timer(counter);
  // Clamped at 0, since subtracting 10 from a smaller unsigned position would wrap around.
  winStart = start < 10 ? 0 : start - 10;
  winEnd = end + 110;
  bases.resize(winEnd - winStart);
  int got = reference ? reference->getSequence(contig, winStart, winEnd, bases.data()) : -1;
  if (got < 0) got = 0;
  bases.resize(static_cast<size_t>(got));
  winEnd = winStart + static_cast<unsigned>(got);
  if (end > winEnd) end = winEnd;
}

// Finds or creates the accumulator for an INFO key. Entries outlive the site and are reused, so
// processSite() has to reset them after each one. A null from the builder is stored as well, which
// spares another lookup but means callers must check the pointer.
Annotator::RawData* GVCFtyper::Engine::rawData(std::string_view key) {
  auto it = infoData.find(key);
  if (it != infoData.end()) return it->second.get();
  const std::string k(key);
  Annotator::RawData* rd;
  if (AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), k, &gt))
    rd = b->newRawData(k.c_str());
  else
    rd = new MedianRawData(k);
  if (rd) rd->reset();
  return infoData.emplace(k, std::unique_ptr<Annotator::RawData>(rd)).first->second.get();
}

// Feeds one input's INFO values into the shared accumulators. A record that starts at pos
// contributes nearly all its keys, one that merely covers pos just its DP. Missing DP and
// RAW_MQandDP are derived, so the site totals include inputs that lack them.
void GVCFtyper::Engine::mergeInfo(const InputRecord& rec, int pos, int sampleDP, const std::vector<int>& amap) {
  const bool starts = rec.startsAt(pos);
  bool haveRaw = false, haveRawMQ = false, haveDP = false;
  long rawMQ = 0;
  int dp = 0;
  // This default also applies to every record that does not start at pos, because its MQ is
  // skipped below.
  double mq = 60;
  VCFFieldIterator it;
  it.init(rec.event, -1);
  for (; it.index >= 0; it.next()) {
    if (!it.value || it.valueLength == 0) continue;
    const char* k = it.key;
    const int n = it.keyLength;
    if (starts) {
      // These keys describe the input record itself and must not be combined; BNDHAP is written by
      // processSite() from bndHaps instead.
      if (keyIs(k, n, "END") || keyIs(k, n, "DB") || keyIs(k, n, "BNDHAP")) continue;
    } else if (!keyIs(k, n, "DP")) {
      continue;
    }
    const size_t vlen = static_cast<size_t>(it.valueLength);
    double v = 0;
    if (keyIs(k, n, "RAW_MQandDP")) {
      haveRaw = true;
    } else if (keyIs(k, n, "RAW_MQ")) {
      haveRawMQ = true;
      rawMQ = rawdata::parseDouble(it.value, vlen, v) ? sat_cast<long>(std::round(v)) : 0;
    } else if (keyIs(k, n, "DP")) {
      haveDP = true;
      // A DP that cannot be parsed counts as 0 but still as present, so the sample depth does not
      // replace it and no mapping quality is derived from it.
      dp = rawdata::parseDouble(it.value, vlen, v) ? sat_cast<int>(v) : 0;
    } else if (keyIs(k, n, "MQ")) {
      if (rawdata::parseDouble(it.value, vlen, v)) mq = v;
    }
    if (Annotator::RawData* rd = rawData(std::string_view(k, static_cast<size_t>(n))))
      rd->accumulate(amap, it.value, static_cast<size_t>(it.valueLength));
  }
  char text[64];
  if (!haveDP) {
    const int len = snprintf(text, sizeof text, "%d", sampleDP);
    if (Annotator::RawData* rd = rawData("DP")) rd->accumulate(amap, text, static_cast<size_t>(len));
    dp = sampleDP;
  }
  if (dp > 0 && !haveRaw) {
    // RAW_MQandDP holds the sum of squared mapping qualities, estimated here as MQ squared times
    // depth. The default MQ of 60 with a DP of 30 gives "108000,30".
    const long raw = haveRawMQ ? rawMQ : sat_cast<long>(std::round(mq * mq * dp));
    const int len = snprintf(text, sizeof text, "%ld,%d", raw, dp);
    if (Annotator::RawData* rd = rawData("RAW_MQandDP")) rd->accumulate(amap, text, static_cast<size_t>(len));
  }
}

// Computes QUAL, then settles "*" alleles against the deletions called at earlier sites and
// records the ones called here. Sites must therefore arrive in ascending position. A positive
// result counts the ALTs kept, a negative one means a reference site, and 0 means there is nothing
// to write. An ALT is dropped by setting its length to 0, not by removing it, so indexes stay
// valid.
int GVCFtyper::Engine::callSite(const char* contig, int pos, double* qual) {
  int n = computeQual(mergedRef, mergedAlts, gls, qual, emitMode, genotypeModel == VariantCallAlgo::kMultinomial,
                      substitution, callConf, emitConf);
  if (n <= 0) return n;
  bool covered = false;
  for (auto it = deletions.begin(); it != deletions.end();) {
    // Deletions from another contig or ending at or before pos cannot cover this or any later
    // site.
    if (strcmp(it->contig, contig) != 0 || it->end <= pos) {
      it = deletions.erase(it);
      continue;
    }
    // The comparison is strict, as a deletion covers the bases after its anchor and not the anchor
    // position itself.
    if (it->start < pos) {
      covered = true;
      break;
    }
    ++it;
  }
  for (Allele& a : mergedAlts) {
    if (a.length == 0) continue;
    if (isStar(a)) {
      if (!covered) {
        a.length = 0;
        --n;
      }
    } else if (!isSymbolic(a) && !isBreakend(a) && a.length < mergedRef.length) {
      // Bases shared at the end of REF and ALT are not deleted, so they are taken off the recorded
      // range. For REF ACGT and ALT AT the shared T gives an end of pos + 3, which covers the C
      // and the G. Stopping at length - 1 keeps the anchor base out of the comparison.
      int shared = 0;
      while (shared < a.length - 1 &&
             a.bases[a.length - 1 - shared] == mergedRef.bases[mergedRef.length - 1 - shared])
        ++shared;
      deletions.push_back({contig, pos, pos + mergedRef.length - shared});
    }
  }
  // Reached with 0 when uncovered "*" alleles were the only calls; the confident and all-sites
  // modes then treat the position as a reference site.
  if (n != 0) return n;
  return emitMode == VariantCallAlgo::kEmitConfident || emitMode == VariantCallAlgo::kEmitAll ? -1 : 0;
}

// Takes one position from allele merge to written record. With replay set it stops after
// callSite(), whose update of the deletions list is the one result wanted; model mode does not
// call callSite() and so has nothing to replay.
void GVCFtyper::Engine::processSite(const char* contig, int pos, std::vector<InputRecord>& records, bool replay) {
  // 1. Site merge.
  if (!mergeSite(contig, pos, records)) return;
  const int nM = static_cast<int>(mergedAlts.size());
  // 2.-3. Per-sample remapping.
  for (size_t s = 0; s < gls.size(); ++s) {
    gls[s].ploidy = s < ploidies.size() ? ploidies[s] : 2;
    gls[s].gl.clear();
    attrs[s].reset();
  }
  double evidence = 0;
  for (size_t i = 0; i < records.size(); ++i)
    if (!records[i].empty())
      evidence += records[i].remapSamples(contig, sampleIndexes[i], alleleMaps[i], nM, gls, attrs, *samples);

  // 4. The site's calls and QUAL.
  const bool model = param.modelLikelihoods;
  const bool all = emitMode == VariantCallAlgo::kEmitAll;
  // Turns the Phred score of a probability p into that of 1 - p: a quality of 10 means p = 0.1 and
  // becomes about 0.46.
  auto toAltQual = [](double q) { return -10 * std::log10(1 - std::pow(10.0, -q / 10)); };
  int called = 0;
  double qual = 0;
  if (!model) {
    const int n = callSite(contig, pos, &qual);
    if (replay) return;
    if (!refOnly) {
      if (n == 0) return;
      called = n;
    } else if (n == 0) {
      return;
    } else if (n < 0) {
      bool any = false;
      for (GenotypeLikelihoods& L : gls) {
        if (L.gl.empty()) continue;
        double sum = 0;
        for (double v : L.gl) sum += v;
        // Log likelihoods that sum to nearly 0 hardly separate the genotypes, so the sample is
        // treated as having no data: -0.01, -0.02 and -0.03 sum to -0.06 and are cleared, while 0,
        // -0.3 and -3 are kept.
        if (sum > -0.09) L.gl.clear();
        else any = true;
      }
      if (!any) {
        if (!all) return;
        // No sample has informative likelihoods left, so the site is written without a usable
        // QUAL, and only when all sites are wanted.
        qual = positive_nan<double>();
      }
      called = n;
    } else {
      mergedAlts.back().length = 0;
      qual = toAltQual(qual);
      if (!all) return;
      called = -1;
    }
  } else {
    if (replay) return;
    // Model mode keeps an ALT if any sample has a count for it. Index 0 is REF, which is why ALT k
    // sits at mergedAlts[k - 1].
    std::vector<int> sums(static_cast<size_t>(nM) + 1, 0);
    for (const GenotypeAttr& a : attrs)
      for (size_t k = 0; k < a.counts.size() && k < sums.size(); ++k) sums[k] += a.counts[k];
    called = 0;
    for (int k = 1; k <= nM; ++k) {
      if (sums[static_cast<size_t>(k)] == 0) mergedAlts[static_cast<size_t>(k - 1)].length = 0;
      else ++called;
    }
    qual = evidence;
    if (called > 0) {
      if (refOnly) {
        mergedAlts.back().length = 0;
        qual = toAltQual(qual);
        if (!all) return;
        called = -1;
      }
    } else {
      if (!all) return;
      called = -1;
    }
  }

  // 5. The trim, and the end of a site left with "*" only.
  const int trim = finalTrim();
  if (called > 0) {
    bool real = false;
    for (const Allele& a : mergedAlts) real = real || (a.length > 0 && !isStar(a));
    if (!real) return;
  }

  // 6.-7. FORMAT values of every input, then INFO.
  record.clear();
  record.priv = &attrs;
  for (size_t i = 0; i < records.size(); ++i) {
    const InputRecord& r = records[i];
    if (r.empty()) continue;
    const int dp = r.annotateGenotypes(record, *samples, sampleIndexes[i], mergedAlts, alleleMaps[i], gls, attrs);
    mergeInfo(r, pos, dp, alleleMaps[i]);
  }
  std::string key, value;
  // Each accumulator is reset even if it yields no value, or this site's data would leak into the
  // next. The returns above come before anything is accumulated, and the one in step 8 comes after
  // the reset.
  for (auto& [k, rd] : infoData) {
    if (!rd) continue;
    if (rd->get(key, value)) record.setInfo(key, "%s", value.c_str());
    rd->reset();
  }

  // 8. Depth check.
  if (called > 0 && !all && !model) {
    const VariantContext::ValueList& dps = record.infoValues("DP");
    long sum = 0;
    for (const std::string& v : dps) sum += strtol(v.c_str(), nullptr, 10);
    if (dps.empty() || sum == 0) {
      record.clear();
      return;
    }
  }

  // 9. BNDHAP and the trim.
  bool anyHap = false;
  for (size_t k = 0; k < mergedAlts.size(); ++k) anyHap = anyHap || (mergedAlts[k].length > 0 && !bndHaps[k].empty());
  // Once one kept ALT has a haplotype value, a value is set for every kept ALT, empty ones
  // included, which keeps the values in step with the alleles.
  if (anyHap)
    for (size_t k = 0; k < mergedAlts.size(); ++k)
      if (mergedAlts[k].length > 0) record.setInfo("BNDHAP", "%s", bndHaps[k].c_str());
  if (trim > 0) {
    mergedRef.length -= trim;
    for (size_t k = 0; k < mergedAlts.size(); ++k) {
      Allele& a = mergedAlts[k];
      // These alleles are not plain sequence sharing a tail with REF, so shortening them would
      // damage them.
      if (a.length == 0 || isStar(a) || isSymbolic(a) || !bndHaps[k].empty()) continue;
      a.length -= trim;
      a.flags = 0;
    }
  }

  // 10. Genotypes, annotators, write.
  AnnotationContext ac;
  annotateAndWrite(ac, pos, mergedRef, mergedAlts, gls, nullptr, nullptr, nullptr, qual);
}

// ------------------------------------------------------------- shard engine

GVCFtyper::ShardEngine::ShardEngine(const AlgoContext& c, GVCFtyper& algo) : Engine(c, algo) {
  const size_t n = algo.caches.size();
  caches_.reserve(n);
  // Each engine works on its own copies, because advancing a cache is tied to the position of one
  // shard.
  for (size_t i = 0; i < n; ++i) caches_.push_back(std::make_unique<VCFCache>(*algo.caches[i]));
  records_.resize(n);
  fetched_.resize(n);
  active_.resize(n);
  cursor_.resize(n);
}

GVCFtyper::ShardEngine::~ShardEngine() = default;

void GVCFtyper::ShardEngine::init() {
  VariantCallAlgo::Engine::init();
  for (auto& c : caches_) c->setContig(ctx->shard.contig);
  for (InputRecord& r : records_) r.set(nullptr);
  deletions.clear();
  started_ = false;
}

// Rebuilds the deletions list for a shard that begins inside earlier records, so "*" alleles at
// its first sites are judged as if the walk had come from the left. Whether a deletion is called
// depends on all inputs together, so the joint call is repeated at each such start without
// writing.
void GVCFtyper::ShardEngine::replayShardStart(Locus shardStart) {
  const char* contig = ctx->shard.contig;
  if (shardStart == 0) return;
  // Starts of the non-reference records that reach into the shard.
  std::set<Locus> starts;
  std::vector<const VCFCache::Event*> ev;
  for (auto& c : caches_) {
    c->advance(shardStart, shardStart + 1);
    ev.clear();
    c->fetch(shardStart, shardStart + 1, ev);
    InputRecord probe;
    for (const VCFCache::Event* e : ev) {
      // Only records that straddle the shard start matter. For a start of 1000, a record from 990
      // to 1005 is replayed from 990, and one that ends at 1000 is ignored.
      if (e->start < 0 || static_cast<Locus>(e->start) >= shardStart || static_cast<Locus>(e->end) <= shardStart)
        continue;
      probe.set(e);
      if (!probe.isRefBlock()) starts.insert(static_cast<Locus>(e->start));
    }
  }
  if (starts.empty()) return;
  const Locus first = *starts.begin();
  // Copies are passed because fetchReferenceWindow() may lower the end it is given.
  Locus s = first, e = shardStart;
  fetchReferenceWindow(ctx->reference, contig, s, e, refBases, refStart, refEnd);
  if (refBases.empty()) return;
  for (size_t i = 0; i < caches_.size(); ++i) {
    caches_[i]->advance(first, shardStart);
    fetched_[i].clear();
    caches_[i]->fetch(first, shardStart, fetched_[i]);
  }
  // The set iterates in ascending order, as callSite() needs, so a deletion replayed earlier can
  // cover a "*" at a later replayed start.
  for (Locus q : starts) {
    for (size_t i = 0; i < caches_.size(); ++i) {
      const VCFCache::Event* e = replayEvent(fetched_[i], q);
      records_[i].set(joinSplitRecords(i, fetched_[i], e));
    }
    processSite(contig, static_cast<int>(q), records_, true);
  }
  for (InputRecord& r : records_) r.set(nullptr);
}

void GVCFtyper::ShardEngine::exec(Locus start, Locus end) {
  regionStart = end;
  const char* contig = ctx->shard.contig;
  // Runs once per shard, ahead of the step's own reference fetch, because the replay loads a
  // different window into the same refBases.
  if (!started_) {
    started_ = true;
    static ResourceProfiler::Counter* replayCounter = ResourceProfiler::counter("call");
    ResourceProfiler::Timer timer(replayCounter);
    replayShardStart(ctx->shard.start);
  }
  fetchReferenceWindow(ctx->reference, contig, start, end, refBases, refStart, refEnd);
  if (refBases.empty() || start >= end) return;
  if (dbsnpCache) {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_db");
    ResourceProfiler::Timer timer(counter);
    dbsnpCache->advance(start, end);
    knownVariants.clear();
    dbsnpCache->fetch(start, end, knownVariants);
  }
  const size_t n = caches_.size();
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_vc");
    ResourceProfiler::Timer timer(counter);
    for (size_t i = 0; i < n; ++i) {
      caches_[i]->advance(start, end);
      fetched_[i].clear();
      caches_[i]->fetch(start, end, fetched_[i]);
      // The active lists point at events from the previous step's fetch, so they are emptied and
      // the cursor rewound whenever fetched_ is refilled.
      active_[i].clear();
      cursor_[i] = 0;
    }
  }
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("call");
  ResourceProfiler::Timer timer(counter);
  for (InputRecord& r : records_) r.set(nullptr);
  const bool variantOnly = emitMode == VariantCallAlgo::kEmitVariant;
  // Positions to visit: in variant mode the starts of the step's variant
  // records (where only reference blocks start, the merge finds no ALT but
  // "*", and a site of "*" alone is never written, nor does it call a
  // deletion); otherwise every position of the step.
  std::vector<Locus>& positions = positions_;
  positions.clear();
  if (variantOnly) {
    for (size_t i = 0; i < n; ++i)
      for (const VCFCache::Event* e : fetched_[i])
        if (e->start >= 0 && static_cast<Locus>(e->start) >= start && static_cast<Locus>(e->start) < end &&
            !(e->columnCount >= 3 && strcmp(e->column(VCFCache::Event::kAlt), "<NON_REF>") == 0))
          positions.push_back(static_cast<Locus>(e->start));
    std::sort(positions.begin(), positions.end());
    // Several inputs often start a record at the same place; starts of 105, 101 and 105 become the
    // two visits 101 and 105.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  }
  const size_t count = variantOnly ? positions.size() : end - start;
  for (size_t idx = 0; idx < count; ++idx) {
    const Locus k = variantOnly ? positions[idx] : start + static_cast<Locus>(idx);
    bool anyStart = false, anyCover = false;
    for (size_t i = 0; i < n; ++i) {
      bool starts;
      // Every input is advanced at each visited position, even if the site is then skipped. Jumps
      // between positions are fine, since advanceEvent() takes in everything up to k and then
      // drops what has ended.
      const VCFCache::Event* chosen = advanceEvent(active_[i], fetched_[i], cursor_[i], k, starts);
      anyStart |= starts;
      if (chosen) anyCover = true;
      records_[i].set(joinSplitRecords(i, active_[i], chosen));
    }
    // Without a covering record there is nothing to merge, and in variant mode a position must
    // also be the start of some chosen record.
    if (!anyCover || (!anyStart && variantOnly)) continue;
    processSite(contig, static_cast<int>(k), records_);
  }
}

Algo::Result* GVCFtyper::ShardEngine::done() {
  // A last record that reaches past the shard must not claim the ground
  // after the shard end: the next shard writes the sites there, and the
  // writer drops a part's leading records that lie on claimed ground.
  const Locus shardEnd = ctx->shard.end;
  if (current.end < current.start && current.start > shardEnd) {
    // With a shard end of 2000, a range with start 2010 and end 1990 becomes start 2000 and end
    // 1990, so it still has its end before its start.
    current.start = shardEnd;
    current.end = std::min(current.end, shardEnd);
  }
  // The deletions belong to this shard; the next one rebuilds its own through the replay, which
  // clearing started_ arms again.
  deletions.clear();
  for (InputRecord& r : records_) r.set(nullptr);
  started_ = false;
  return VariantCallAlgo::Engine::done();
}
