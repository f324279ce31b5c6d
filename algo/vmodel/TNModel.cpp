// The somatic model base: expressions, row collection, record refilling.
#include "algo/vmodel/TNModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/exception.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantexpression.h"
#include "readdata/vcf/variantstreamset.h"
#include "readdata/vcf/vcfheader.h"

// Collects training rows for two variant classes and turns cached VCF records into VariantContext
// objects. A prototype builds one expression slot per stream and class in deserialize, and
// configure switches it to training and sizes its rows. Clones borrow the expressions and fill
// rows of their own in accumulate; done moves these into a result, which merge appends to the
// prototype. The class order set here, SNP at 0 and INDEL at 1, is what eventClass returns and the
// expression index relies on.
TNModel::TNModel(VariantStreamSet* s) : VariantModel(s) {
  classes.push_back({"SNP", {}});
  classes.push_back({"INDEL", {}});
}

// A clone takes over the expression pointers, but of the classes only their count. The prototype
// must outlive it, since only the prototype deletes the expressions, and must be configured first,
// because rows takes its size from there.
TNModel::TNModel(VariantStreamSet* s, const TNModel& prototype) : VariantModel(s) {
  is_clone = true;
  is_train = prototype.is_train;
  verbose = prototype.verbose;
  expressions = prototype.expressions;
  classes.resize(prototype.classes.size());
  rows.resize(prototype.rows.size());
}

TNModel::~TNModel() {
  if (!is_clone)
    for (VariantExpression* e : expressions) delete e;
}

bool TNModel::configure(const std::string&) {
  VMODEL_REQUIRE(!is_clone);
  is_train = true;
  rows.resize(classes.size());
  return true;
}

bool TNModel::deserialize(const std::string&) {
  VMODEL_REQUIRE(!is_clone);
  for (const VariantStreamSet::Entry& entry : streams->entries) {
    for (const ModelClass& c : classes) {
      if (c.features.empty()) {
        // The null holds the place of a class without features, so that stream i and class c stay
        // at i * 2 + c: the INDEL slot of stream 1 is 3.
        expressions.push_back(nullptr);
        continue;
      }
      try {
        expressions.push_back(new VariantExpression(entry.header, c.features));
      } catch (const RuntimeError& e) {
        throw RuntimeError(std::string(e.what()) + ". Please use Pelmorix Tolvane tumor/normal vcf as input.");
      }
    }
  }
  return true;
}

void TNModel::init() { VMODEL_REQUIRE(is_clone && is_train); }

// Compares the text lengths of both columns: A to C gives 0, while A to "C,T" has an alternative
// text of length 3 and gives 1.
int TNModel::eventClass(const VCFCache::Event* e) {
  return strlen(e->column(VCFCache::Event::kRef)) == 1 && strlen(e->column(VCFCache::Event::kAlt)) == 1 ? 0 : 1;
}

// Numbers the classes from 1, unlike eventClass, and looks at the first alternative only; a record
// without one gives 2.
int TNModel::recordClass(const VariantContext& vc) {
  const int alt = vc.alts.empty() ? 0 : vc.alts[0].length;
  return vc.ref.length == 1 && alt == 1 ? 1 : 2;
}

namespace {

// The label of a record without truth set: INFO "LABEL" ("0" gives 0, any
// other value or a bare flag 1); -1 without the key.
int info_label(const VCFCache::Event* e) {
  VCFFieldIterator it;
  for (it.init(e, -1); it.index >= 0; it.next()) {
    if (it.keyLength != 5 || strncmp(it.key, "LABEL", 5) != 0) continue;
    return it.value && it.valueLength == 1 && it.value[0] == '0' ? 0 : 1;
  }
  return -1;
}

bool same_alleles(const VCFCache::Event* a, const VCFCache::Event* b) {
  return strcmp(a->column(VCFCache::Event::kRef), b->column(VCFCache::Event::kRef)) == 0 &&
         strcmp(a->column(VCFCache::Event::kAlt), b->column(VCFCache::Event::kAlt)) == 0;
}

}  // namespace

void TNModel::accumulate(Locus begin, Locus end) {
  VMODEL_REQUIRE(is_clone && is_train);
  std::vector<const VCFCache::Event*> calls, truth;
  std::vector<std::pair<const VCFCache::Event*, int>> tagged;
  for (size_t i = 0; i < streams->entries.size(); ++i) {
    calls.clear();
    truth.clear();
    if (!streams->fetch(i, calls) || calls.empty()) continue;
    const bool hasTruth = streams->fetch(i, truth, true);
    tagged.clear();
    for (const VCFCache::Event* e : calls) tagged.emplace_back(e, 0);
    for (const VCFCache::Event* e : truth) tagged.emplace_back(e, 1);
    // Calls and truths form one sorted run. At equal start and end the truth sorts first, so
    // lastTruth is already set when the matching call is reached.
    std::stable_sort(tagged.begin(), tagged.end(), [](const auto& a, const auto& b) {
      if (a.first->start != b.first->start) return a.first->start < b.first->start;
      if (a.first->end != b.first->end) return a.first->end < b.first->end;
      return a.second > b.second;
    });
    double weight = streams->entries[i].weight;
    // Held-out rows are collected all the same, with the sign as their mark: weight 2 becomes -2.
    if (streams->holdOut) weight = -weight;
    const VCFCache::Event* lastTruth = nullptr;
    for (const auto& [e, tag] : tagged) {
      if (tag == 1) {
        lastTruth = e;
        continue;
      }
      // A call belongs to the region holding its first position, so adjoining regions do not count
      // it twice. Truths are handled before this test, so one that starts outside the region can
      // still match.
      if (e->first() < begin || e->first() >= end) continue;
      int label;
      // When the truth fetch succeeds but yields no records, each call gets label 0; INFO labels
      // are used only where that fetch gives false.
      if (hasTruth) {
        label = lastTruth && e->start < lastTruth->end && lastTruth->start < e->end && same_alleles(e, lastTruth) ? 1 : 0;
      } else {
        label = info_label(e);
        if (label < 0) continue;
      }
      const int c = eventClass(e);
      ModelRow row;
      const VariantExpression* x = expressions[i * 2 + static_cast<size_t>(c)];
      if (x) x->evaluate(*e, row);
      // The row ends with position and label packed into one number, then the weight. Position
      // 1000 with label 1 gives 256001, whose remainder by 256 is the label; a double holds such
      // integers exactly up to 2^53.
      row.push_back(static_cast<double>(static_cast<uint64_t>(e->first()) * 256 + static_cast<uint64_t>(label)));
      row.push_back(weight);
      rows[static_cast<size_t>(c)].push_back(std::move(row));
    }
  }
}

VariantModel::Result* TNModel::done() {
  VMODEL_REQUIRE(is_clone && is_train);
  auto* r = new Result;
  moveRows(rows, r->rows);
  return r;
}

void TNModel::merge(VariantModel::Result* result) {
  VMODEL_REQUIRE(!is_clone && is_train);
  if (auto* r = dynamic_cast<Result*>(result)) appendRows(r->rows, rows);
}

void TNModel::fillRecord(const VCFCache::Event* e, VariantContext& vc, const VCFHeader& header, bool emptyValueFlag) {
  using Ev = VCFCache::Event;
  vc.clear();
  vc.chrom = e->line;
  vc.pos = e->first();
  vc.end = static_cast<uint32_t>(e->end);
  vc.id = e->column(Ev::kId);
  const char* ref = e->column(Ev::kRef);
  const int refLength = static_cast<int>(strlen(ref));
  vc.ref = Allele(ref, refLength);
  if (refLength > 2 && ref[0] == '<' && ref[refLength - 1] == '>') {
    const char* code = Allele::encodeSymbolic(ref, refLength);
    vc.ref = Allele(code, 1);
  }
  const char* alt = e->column(Ev::kAlt);
  if (strcmp(alt, ".") != 0) {
    for (const char* p = alt;;) {
      const char* comma = strchr(p, ',');
      const size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
      vc.alts.emplace_back(p, static_cast<int32_t>(n));
      if (!comma) break;
      p = comma + 1;
    }
  }
  const char* qual = e->column(Ev::kQual);
  vc.qual = strcmp(qual, ".") == 0 ? std::numeric_limits<double>::quiet_NaN() : strtod(qual, nullptr);
  const char* filter = e->column(Ev::kFilter);
  if (strcmp(filter, "PASS") != 0 && strcmp(filter, ".") != 0) {
    for (const char* p = filter;;) {
      const char* semi = strchr(p, ';');
      vc.filters.insert(semi ? std::string(p, semi) : std::string(p));
      if (!semi) break;
      p = semi + 1;
    }
  }
  const char* info = e->column(Ev::kInfo);
  if (strcmp(info, ".") != 0) {
    for (const char* p = info;;) {
      const char* semi = strchr(p, ';');
      const std::string entry = semi ? std::string(p, semi) : std::string(p);
      const size_t eq = entry.find('=');
      // Only the first equals sign splits, so A=b=c gives key A with the value b=c. The value
      // stays one text, commas included.
      if (eq == std::string::npos || (emptyValueFlag && eq + 1 == entry.size()))
        vc.info[entry];
      else
        vc.info[entry.substr(0, eq)] = {entry.substr(eq + 1)};
      if (!semi) break;
      p = semi + 1;
    }
  }
  if (e->columnCount < 7) return;
  std::vector<std::string> keys;
  for (const char* p = e->column(Ev::kFormat);;) {
    const char* colon = strchr(p, ':');
    keys.emplace_back(colon ? std::string(p, colon) : std::string(p));
    if (!colon) break;
    p = colon + 1;
  }
  if (e->columnCount < 8) return;
  const char* s = e->column(Ev::kSamples);
  for (size_t k = 0; k < header.samples.size() && s; ++k) {
    const char* tab = strchr(s, '\t');
    const std::string column = tab ? std::string(s, tab) : std::string(s);
    size_t from = 0;
    for (size_t key = 0; key < keys.size(); ++key) {
      const size_t colon = column.find(':', from);
      vc.format[header.samples[k]][keys[key]] = {column.substr(from, colon == std::string::npos ? colon : colon - from)};
      // A sample may give fewer values than FORMAT has keys: with GT:AD:DP, the column 0/1:5 sets
      // GT and AD and leaves DP without an entry.
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    s = tab ? tab + 1 : nullptr;
  }
}
