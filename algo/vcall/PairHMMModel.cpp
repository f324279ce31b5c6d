// Gap-penalty models and their parameters.
#include "algo/vcall/PairHMMModel.h"
#include "algo/vcalgo/QualityFloor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>

#include "base/exception.h"
#include "base/saturate.h"
#include "readdata/iohandle.h"
#include "readdata/read.h"
#include "readdata/ReadFileHeader.h"

PairHMM::Model::~Model() = default;
IndelQualModel::~IndelQualModel() = default;

// ------------------------------------------------------------- parameters

namespace {

// "%f" of a value, with NaN always as "nan".
std::string fixed(double v) {
  if (std::isnan(v)) return "nan";
  // The longest "%f" of a finite double has 309 digits before the point, so 512 bytes hold any
  // value without truncation.
  char buf[512];
  snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

void refuse(const std::string& key, double shown, const char* why) {
  fprintf(stderr, "%s\n", ("PairHMM param " + key + " value " + fixed(shown) + why).c_str());
}

// An integral parameter within [lo, hi]: rounded (halves away from zero)
// and stored; false, with a message, when it is not integral or out of
// range. Absent keys leave the value alone.
template <typename Int>
bool intParam(const std::map<std::string, double>& params, const char* key, Int& value) {
  auto it = params.find(key);
  if (it == params.end()) return true;
  double v = it->second;
  double r = std::round(v);
  // An infinity passes this test, because inf - inf is NaN and compares false; the range check
  // below refuses it instead.
  if (std::isnan(v) || std::fabs(r - v) > 1e-9) {
    refuse(key, v, " is not an integer");
    return false;
  }
  // The range is checked on the double, before the cast, because converting an out-of-range double
  // to an integer type is undefined behavior.
  if (r < static_cast<double>(std::numeric_limits<Int>::min()) ||
      r > static_cast<double>(std::numeric_limits<Int>::max())) {
    refuse(key, r, " is out of range");
    return false;
  }
  value = static_cast<Int>(r);
  return true;
}

// Unlike intParam there is no rounding; an infinity is the one value refused. An absent key counts
// as success, so callers can try every key they know.
bool realParam(const std::map<std::string, double>& params, const char* key, double& value) {
  auto it = params.find(key);
  if (it == params.end()) return true;
  if (std::isinf(it->second)) {
    refuse(key, it->second, " is out of range");
    return false;
  }
  value = it->second;
  return true;
}

// The debug line of a prepared read.
void printReadLine(const ReadClip& clip, int L, const char* bases, const uint8_t* quals, const char* ins,
                   const char* del) {
  std::string line = clip.read->name ? clip.read->name : "";
  char buf[64];
  // Only the start is shifted: sloc 99 with eloc 150 prints as 100-150.
  snprintf(buf, sizeof buf, "\t%u-%u\t", clip.sloc + 1, clip.eloc);
  line += buf;
  if (L > 0) {
    line.append(bases, L);
    line += '\t';
    // quals holds raw numbers and needs the +33 to become printable, while ins and del already
    // carry that offset and are appended as they are.
    for (int p = 0; p < L; ++p) line += static_cast<char>(quals[p] + 33);
    line += '\t';
    line.append(ins, L);
    line += '\t';
    line.append(del, L);
  } else {
    // Three tabs, as in the branch above, keep the column count the same for an empty read.
    line += "\t\t\t";
  }
  line += '\n';
  fputs(line.c_str(), stderr);
}

// Lower bound of HaploModel's gap-open qualities, and also the value given to bases that fall
// under baseQualThresh.
constexpr uint8_t kMinGapQual = 6;

}  // namespace

// ------------------------------------------------------- indel qual models

void OriginalIndelQualModel::init(double pcrErrorRate) {
  table_.resize(21);
  for (int k = 0; k <= 20; ++k) {
    // Entry 0 is 40 for any positive rate, since exp(0) cancels the + 1. With a rate of 1, entry
    // 10 is round(16.9) = 17, while entry 11 comes to 8 and is clamped up to 10. The clamp also
    // keeps the cast to uint8_t in range once the exponential gets large.
    double v = std::round(40 - std::exp(k / (pcrErrorRate * std::numbers::pi)) + 1);
    table_[k] = static_cast<uint8_t>(std::clamp(v, 10.0, 255.0));
  }
}

// Depends on the repeat count alone. Counts above 20 share the last entry, and a quality already
// lower than the entry is kept. The table must have been filled by init, as the default
// constructor leaves it empty.
void OriginalIndelQualModel::adjust(const char*, int, int repeatCount, uint8_t* insQual, uint8_t* delQual) const {
  uint8_t q = table_[std::clamp(repeatCount, 0, 20)];
  *insQual = std::min(*insQual, q);
  *delQual = std::min(*delQual, q);
}

IndelQualCalTable::IndelQualCalTable(const char* path) {
  IOHandle* in = IOHandle::open(path, "r");
  if (!in || in->error()) {
    // The error code is taken before the delete, which could change errno or destroy the handle
    // that holds it.
    int err = in ? in->error() : errno;
    delete in;
    throw RuntimeError(std::string("PairHMM failed to load PCR indel model file ") + path + ": " +
                       strerror(err ? err : EIO));
  }
  char* line = nullptr;
  size_t cap = 0;
  unsigned lineNo = 0;
  int got;
  while ((got = in->getline(&line, &cap, '\n')) > 0) {
    ++lineNo;
    std::string text(line, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    int keyEnd = 0;
    unsigned len = 0, ins = 0, del = 0;
    // Neither %*s nor %n counts in sscanf's result, so 3 means that all three numbers were read. A
    // blank line gives EOF and is reported like any other malformed row.
    bool ok = text.size() <= 1023 && sscanf(text.c_str(), "%*s%n%u%u%u", &keyEnd, &len, &ins, &del) == 3 &&
              len <= 255 && ins <= 255 && del <= 255;
    std::vector<std::pair<uint8_t, uint8_t>>* entry = nullptr;
    if (ok) {
      entry = &table_[text.substr(0, keyEnd)];
      // Lengths must grow strictly within a unit: a repeated or smaller length is refused, and so
      // is a length of 0. The lookup above has already created the unit's entry by then, even if
      // the row is refused.
      ok = len > entry->size();
    }
    if (!ok) {
      fprintf(stderr, "Invalid data format at line %u of PCR indel model file %s\n", lineNo, path);
      continue;
    }
    // resize fills only the new elements, so earlier rows keep their values. After "A 3 40 40",
    // the row "A 5 30 32" leaves repeat counts 1 to 3 at 40/40 and sets counts 4 and 5 to 30/32.
    entry->resize(len, {static_cast<uint8_t>(ins), static_cast<uint8_t>(del)});
  }
  free(line);
  bool failed = got < 0 || in->error() != 0;
  // Read before the handle is deleted, because the exception text below still needs it.
  int err = in->error();
  delete in;
  if (failed)
    throw RuntimeError(std::string("PairHMM failed to load PCR indel model file ") + path + ": " +
                       strerror(err ? err : EIO));
  // Units whose only rows were refused leave an empty entry behind.
  std::erase_if(table_, [](const auto& e) { return e.second.empty(); });
}

void IndelQualCalTable::adjust(const char* unit, int unitLength, int repeatCount, uint8_t* insQual,
                               uint8_t* delQual) const {
  // A count of 0 would make the index below wrap around. Units without an entry likewise leave
  // both qualities unchanged.
  if (repeatCount <= 0) return;
  auto it = table_.find(std::string(unit, unitLength));
  if (it == table_.end()) return;
  const auto& v = it->second;
  // Counts beyond the last row use that row's qualities. The vector has at least one element,
  // since the constructor erases empty entries.
  const auto& q = v[std::min<size_t>(repeatCount, v.size()) - 1];
  *insQual = std::min(*insQual, q.first);
  *delQual = std::min(*delQual, q.second);
}

// --------------------------------------------------------------- IndelModel

IndelModel::IndelModel(uint8_t gapOpen, uint8_t gapCont) : gapOpen_(gapOpen), gapCont_(gapCont) { buildTable(); }

void IndelModel::buildTable() {
  gapOpenTable_.assign(20, gapOpen_);
  // Entries 0 to 3 hold the plain gap-open quality; from 4 on it drops by one per extra base, but
  // not below 30. With gapOpen 45, a run of 4 gets 44, a run of 18 gets 30, and entry 19 stays at
  // 30.
  for (int k = 4; k < 20; ++k) gapOpenTable_[k] = static_cast<uint8_t>(std::max(gapOpen_ + 3 - k, 30));
}

bool IndelModel::setParams(const std::map<std::string, double>& params) {
  bool ok = true;
  uint8_t go = gapOpen_;
  if (intParam(params, "indelGOP", go)) {
    if (params.count("indelGOP")) {
      gapOpen_ = go;
      // The table is derived from gapOpen_ and must be rebuilt whenever that changes, or
      // prepareRead would go on using the old values.
      buildTable();
    }
  } else {
    ok = false;
  }
  // intParam stands before "&& ok" so that indelGCP is still applied when indelGOP was refused.
  ok = intParam(params, "indelGCP", gapCont_) && ok;
  return ok;
}

int IndelModel::prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
  const Read& r = *clip.read;
  const int L = clip.eoff - clip.soff;
  const char* bases = reinterpret_cast<const char*>(r.getBases()) + clip.soff;
  const uint8_t* quals = r.getQuals() + clip.soff;
  const char* ins;
  const char* del;
  const char* bi = r.getBI();
  const char* bd = r.getBD();
  // Both strings are needed; with only one of them present, both gap qualities come from the run
  // lengths.
  if (bi && bd) {
    ins = bi + clip.soff;
    del = bd + clip.soff;
  } else {
    // Uses L bytes of scratch, which is what scratchBytes asks for. Every base of a run gets the
    // same value, stored with the +33 offset so that the loop below decodes both sources alike.
    // With gapOpen 45, "AAAAAC" gives 43 at the five A's and 45 at the C.
    char* gap = reinterpret_cast<char*>(engine->scratch());
    for (int p = 0; p < L;) {
      int q = p + 1;
      while (q < L && bases[q] == bases[p]) ++q;
      char c = static_cast<char>(gapOpenTable_[std::min(q - p, 19)] + 33);
      std::fill(gap + p, gap + q, c);
      p = q;
    }
    ins = del = gap;
  }
  const uint8_t gcp = gapCont_ & 127;
  for (int p = 0; p < L; ++p)
    engine->setReadPosition(L, p, quals[p] & 127, (static_cast<uint8_t>(ins[p]) - 33) & 127,
                            (static_cast<uint8_t>(del[p]) - 33) & 127, gcp);
  if (debug) printReadLine(clip, L, bases, quals, ins, del);
  return L;
}

// --------------------------------------------------------------- HaploModel

HaploModel::HaploModel(std::unique_ptr<IndelQualModel> indelModel) : indelModel_(std::move(indelModel)) {}

bool IndelModel::knows(const std::string& key) const { return key == "indelGOP" || key == "indelGCP"; }

// This list must stay in step with the keys read in setParams.
bool HaploModel::knows(const std::string& key) const {
  static const char* const kKeys[] = {"insQualCap",       "delQualCap",          "constantGCP",
                                      "mapQualCap",       "baseQualThresh",      "log10MismapRate",
                                      "maxErrorRatePerBase", "maxErrorsForRead", "log10QualPerBase",
                                      "filterPoorlyModeledRead", "useSymmetricalCap"};
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

bool HaploModel::setParams(const std::map<std::string, double>& params) {
  bool ok = true;
  // Each call comes before "&& ok", so one refused key does not stop the later ones, and accepted
  // values stay in force even when the result is false.
  ok = intParam(params, "insQualCap", insQualCap_) && ok;
  ok = intParam(params, "delQualCap", delQualCap_) && ok;
  ok = intParam(params, "constantGCP", constantGCP_) && ok;
  ok = intParam(params, "mapQualCap", mapQualCap_) && ok;
  ok = intParam(params, "baseQualThresh", baseQualThresh_) && ok;
  ok = realParam(params, "log10MismapRate", log10MismapRate_) && ok;
  ok = realParam(params, "maxErrorRatePerBase", maxErrorRatePerBase_) && ok;
  ok = realParam(params, "maxErrorsForRead", maxErrorsForRead_) && ok;
  ok = realParam(params, "log10QualPerBase", log10QualPerBase_) && ok;
  ok = intParam(params, "filterPoorlyModeledRead", filterPoorlyModeledRead_) && ok;
  ok = intParam(params, "useSymmetricalCap", useSymmetricalCap_) && ok;
  return ok;
}

namespace {
// memcmp(a, b, k) == 0 for the short units of the repeat context.
inline bool sameBytes(const char* a, const char* b, int k) {
  for (int i = 0; i < k; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
}  // namespace

// Takes the shortest unit, up to 8 bases, that is directly followed by a copy of itself, then
// counts copies in both directions. In "GACACACT" with p = 2 the unit is "AC": two copies start at
// 3, one ends at p, so the count is 3. Requires p < len - 1, since the unit starts at p + 1.
void HaploModel::repeatContext(const char* bases, int len, int p, int& unitLength, int& count) {
  const char* unit = bases + p + 1;
  int u = 0, forward = 1;
  const int maxU = std::min(8, len - p - 1);
  for (int k = 1; k <= maxU; ++k) {
    if (p + 1 + 2 * k > len || !sameBytes(unit, unit + k, k)) continue;
    u = k;
    for (int at = p + 1 + k; at + k <= len && sameBytes(bases + at, unit, k); at += k) ++forward;
    break;
  }
  // Nothing repeats after p, so the single next base becomes the unit and copies of it ending at p
  // still count: "AAAC" with p = 1 gives unit "A" and count 3.
  if (u == 0) u = 1;
  int backward = 0;
  for (int at = p - u + 1; at >= 0 && sameBytes(bases + at, unit, u); at -= u) ++backward;
  unitLength = u;
  count = forward + backward;
}

int HaploModel::prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
  int s, e;
  clip.getPaddedOffsets(s, e);
  const int L = e - s;
  // The scratch area is split into four stretches of L bytes for bases, base qualities, insertion
  // and deletion qualities, which is why scratchBytes returns four times the padded length.
  uint8_t* scratch = engine->scratch();
  const char* bases = Read::clipGetBases(reinterpret_cast<char*>(scratch), clip);
  const uint8_t* quals = Read::clipGetQuals(scratch + L, clip);
  const char* ins = Read::clipGetBI(reinterpret_cast<char*>(scratch + 2 * L), clip);
  const char* del = Read::clipGetBD(reinterpret_cast<char*>(scratch + 3 * L), clip);
  // A mapQualCap of 0 means the read's own mapping quality is the cap; any other value replaces
  // it.
  const uint8_t capM = mapQualCap_ ? mapQualCap_ : clip.read->mapq;
  const uint8_t gcp = constantGCP_ & 127;
  uint64_t belowFloor = 0;
  for (int p = 0; p < L; ++p) {
    uint8_t iq = (static_cast<uint8_t>(ins[p]) - 33) & 127;
    uint8_t dq = (static_cast<uint8_t>(del[p]) - 33) & 127;
    // The last position has no following base to form a repeat unit, so its qualities are not
    // adjusted.
    if (indelModel_ && p < L - 1) {
      int u, count;
      repeatContext(bases, L, p, u, count);
      indelModel_->adjust(bases + p + 1, u, count, &iq, &dq);
    }
    // The minimum is applied last and therefore wins over both the repeat adjustment and the caps:
    // even a cap of 0 yields 6.
    iq = std::max(std::min(iq, insQualCap_), kMinGapQual);
    dq = std::max(std::min(dq, delQualCap_), kMinGapQual);
    uint8_t bq = std::min<uint8_t>(quals[p] & 127, capM);
    // Counts on the quality before the mapping cap, so bases lowered only by that cap are not
    // included. With the default threshold of 18, a read of mapping quality 15 has every base set
    // to 6, yet its bases of quality 30 do not count here.
    belowFloor += (quals[p] & 127) < baseQualThresh_;
    if (bq < baseQualThresh_) bq = kMinGapQual;
    engine->setReadPosition(L, p, bq, iq, dq, gcp);
  }
  qualityfloor::add(belowFloor, static_cast<uint64_t>(L > 0 ? L : 0), baseQualThresh_, kMinGapQual);
  if (debug) printReadLine(clip, L, bases, quals, ins, del);
  return L;
}

void HaploModel::finishRow(const ReadClip& clip, double* row, int nAlleles, int refIndex) const {
  // The length is the window without padding. With the defaults, 40 bases allow ceil(0.8) = 1
  // error and a threshold of -4, while 150 bases would allow 3 but are held to 2, giving -8.
  double errors = std::min(std::ceil((clip.eoff - clip.soff) * maxErrorRatePerBase_), maxErrorsForRead_);
  double threshold = errors * log10QualPerBase_;
  double best = -std::numeric_limits<double>::infinity();
  for (int a = 0; a < nAlleles; ++a)
    if ((a != refIndex || useSymmetricalCap_) && !std::isnan(row[a])) best = std::max(best, row[a]);
  // By default best excludes the reference here, so the floor follows the best other allele. If no
  // allele qualifies, best and floor are -infinity and nothing is raised. NaN entries fail the
  // comparison and stay NaN.
  const double floor = best + log10MismapRate_;
  for (int a = 0; a < nAlleles; ++a)
    if (row[a] < floor) row[a] = floor;
  // The reference now counts too, so a read that it explains well is not marked. A NaN there makes
  // best NaN, the next comparison false, and the read is treated as poorly explained.
  if (refIndex >= 0) best = std::isnan(row[refIndex]) ? row[refIndex] : std::max(best, row[refIndex]);
  if (threshold <= best) return;
  // A NaN in the first entry is the mark; the other entries keep their values.
  if (filterPoorlyModeledRead_) row[0] = positive_nan<double>();
}

// --------------------------------------------------------- TumorNormalModel

TumorNormalModel::TumorNormalModel(int normalSampleIndex, std::unique_ptr<IndelQualModel> tumorIndel,
                                   std::unique_ptr<IndelQualModel> normalIndel)
    : normalSampleIndex_(normalSampleIndex), tumor_(std::move(tumorIndel)), normal_(std::move(normalIndel)) {
  // Until setParams changes it, the normal side uses 60 in place of each read's own mapping
  // quality, while the tumor side starts with the read's own.
  normal_.setParams({{"mapQualCap", 60}});
}

bool TumorNormalModel::setParams(const std::map<std::string, double>& params) {
  static const std::string kTumor = "tumor:", kNormal = "normal:";
  std::map<std::string, double> tumor, normal;
  for (const auto& [key, value] : params) {
    if (key.compare(0, kTumor.size(), kTumor) == 0) {
      tumor[key.substr(kTumor.size())] = value;
    } else if (key.compare(0, kNormal.size(), kNormal) == 0) {
      normal[key.substr(kNormal.size())] = value;
    } else {
      tumor[key] = value;
      normal[key] = value;
    }
  }
  bool ok = tumor_.setParams(tumor);
  // The normal side is left untouched when the tumor side refuses a key.
  if (ok) ok = normal_.setParams(normal);
  return ok;
}

bool TumorNormalModel::knows(const std::string& key) const {
  for (const char* prefix : {"tumor:", "normal:"})
    if (key.compare(0, strlen(prefix), prefix) == 0) return tumor_.knows(key.substr(strlen(prefix)));
  return tumor_.knows(key);
}

// Reads without a read group go to the tumor side. prepareRead and finishRow both choose through
// here, so a read is finished with the same parameters it was prepared with.
const HaploModel& TumorNormalModel::side(const ReadClip& clip) const {
  const ReadGroup* rg = clip.read->rg;
  return rg && rg->sampleIndex == normalSampleIndex_ ? normal_ : tumor_;
}

int TumorNormalModel::prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
  return side(clip).prepareRead(clip, engine, debug);
}

void TumorNormalModel::finishRow(const ReadClip& clip, double* row, int nAlleles, int refIndex) const {
  side(clip).finishRow(clip, row, nAlleles, refIndex);
}
