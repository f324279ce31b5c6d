// GeneEditEvaluator: registration, options, samples, targets, the output
// files, init, merge, done, the read-hash sets, the Fisher test and the
// annotator of the per-sample FORMAT fields.
#include "algo/genoediting/GEDetector.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/algo/OptionSet.h"
#include "algo/genoediting/GEMetrics.h"
#include "base/MathUtil.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/saturate.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"

// ---------------------------------------------------------------- read hashes

namespace geneedit {

namespace {
// Six hash bits index this alphabet, so it must keep 64 letters; changing their order changes the
// texts written as ReadHash and the sort order of the keys.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The 32-bit hash wraps on long names and only its low 30 bits are used, the lowest six going into
// the highest byte. For the name "A" h is 65: 65 & 63 is 1 and 65 >> 6 is 1, so the text is BBAAA.
// A null name gives the same key as an empty one. Different names can share a key, so a set of
// keys can be smaller than the set of names behind it.
uint64_t readHashKey(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); p && *p; ++p) h = h * 131u + *p;
  uint64_t key = 0;
  for (int i = 0; i < 5; ++i) key = key << 8 | static_cast<unsigned char>(kB64[(h >> (6 * i)) & 63]);
  return key;
}

// Undoes the packing of readHashKey from the last letter backwards, because the last letter sits
// in the lowest byte.
std::string readHashText(uint64_t key) {
  std::string s(5, 'A');
  for (int i = 4; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>(key & 0xFF);
    key >>= 8;
  }
  return s;
}

// Keys are appended freely while reads are collected, so this has to run before a set is handed to
// setUnion or setMinus, or its size is taken as a count of fragments.
void normalizeSet(ReadHashSet& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
}

// Both inputs must already be normalized: the linear merge relies on the order, and a key present
// in both comes out once.
ReadHashSet setUnion(const ReadHashSet& a, const ReadHashSet& b) {
  ReadHashSet out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Both inputs must be sorted. Keys of b that a lacks have no effect, so b need not be a subset of
// a.
ReadHashSet setMinus(const ReadHashSet& a, const ReadHashSet& b) {
  ReadHashSet out;
  out.reserve(a.size());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::string joinHashes(const ReadHashSet& s) {
  if (s.empty()) return ".";
  std::string out;
  // Five letters and one separator per key.
  out.reserve(s.size() * 6);
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += '|';
    out += readHashText(s[i]);
  }
  return out;
}

// Walks from the observed table to both ends with the margins fixed. For [[3, 0], [0, 3]] p0 is
// 0.05; the next table in direction A has 0.45, so the mode lies there, and direction B has no
// tables, which leaves 0.05 as the result.
double oneSidedFisher(int a, int b, int c, int d) {
  MathUtil::Table2x2 t;
  t.a = a, t.b = b, t.c = c, t.d = d;
  const double p0 = t.probability(0);
  // The small relative slack lets a table of equal probability count as no more probable than the
  // observed one despite rounding.
  const double threshold = p0 * (1 + 1e-10);
  double SA = 0, SB = 0;
  bool allA = true, allB = true;
  // Direction A: one treated alt read fewer at each step.
  for (MathUtil::Table2x2 x = t; x.a > 0 && x.d > 0;) {
    --x.a, ++x.b, ++x.c, --x.d;
    const double p = x.probability(0);
    if (p <= threshold) SA += p;
    else allA = false;
  }
  // Direction B: one treated alt read more at each step, until the mock alt or the treated ref
  // count reaches zero.
  for (MathUtil::Table2x2 x = t; x.b > 0 && x.c > 0;) {
    ++x.a, --x.b, --x.c, ++x.d;
    const double p = x.probability(0);
    if (p <= threshold) SB += p;
    else allB = false;
  }
  // A more probable table in one direction shows that the mode lies there, so the tail of the
  // other direction is summed. When neither direction has one, the observed table is itself at the
  // mode and the smaller tail is taken: [[1, 1], [1, 1]] has p0 = 4/6 and 1/6 on either side,
  // which gives 5/6.
  double pv;
  if (!allA) pv = p0 + SB;
  else if (!allB) pv = p0 + SA;
  else pv = p0 + std::min(SA, SB);
  // Rounding in the sums could carry the result slightly above 1.
  return std::min(pv, 1.0);
}

}  // namespace geneedit

using namespace geneedit;

// ---------------------------------------------------------------- annotator

namespace {

// The entry with null names ends the table. PV is declared here, but annotate does not set it:
// execRegionSaveVariants writes one value for each ALT after the annotators have run.
const AnnotationKey kGEGTKeys[] = {
    {Annotator::kFormat, "GT", "1", "String", "\"Genotype\""},
    {Annotator::kFormat, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {Annotator::kFormat, "DP", "1", "Integer", "\"Read depth\""},
    {Annotator::kFormat, "ReadHash", "A", "String", "\"Unique IDs of reads supporting the alleles\""},
    {Annotator::kInfo, "PV", "A", "Float", "\"Fisher P-value for treat/mock samples\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Computes the per-sample fields of a record from the rows that execRegionSaveVariants prepared.
// It counts distinct read hashes, not reads, so two mates that support the same allele count once.
class GEGTAnnotator : public Annotator {
 public:
  using Annotator::Annotator;

  // GQ and PL are removed after the base class has added its entries, because annotate fills
  // neither of them.
  void addHeader(VCFHeader& header) override {
    Annotator::addHeader(header);
    header.addEntry("ALT", "NON_REF", "Description", "\"Represents any other possible alt allele\"", nullptr);
    header.removeFormat("GQ");
    header.removeFormat("PL");
  }

  // Does nothing unless the context is the gene-editing one with rows, alleles and samples set.
  // The ALT sets come from the supporting rows, the REF count from the remaining rows at the
  // locus, and DP is the sum of the AD values.
  void annotate(VariantContext& record, const AnnotationContext& base) const override {
    const auto* ctx = dynamic_cast<const GEAnnotationContext*>(&base);
    if (!ctx || !ctx->rows || !ctx->alts || !ctx->samples) return;
    const size_t A = ctx->alts->size() + 1;
    const size_t S = ctx->samples->size();
    const auto& rows = *ctx->rows;
    const GERowInfo* info = ctx->info->data();
    const int64_t m = ctx->pos;
    // The test is wider by one on both sides of the locus, so a read that merely touches it
    // counts. With m = 100 a read starting at 101 or ending (exclusive) at 100 is in, while one
    // starting at 102 or ending at 99 is out.
    auto counted = [&](size_t r, int& s) {
      s = info[r].sample;
      return s >= 0 && size_t(s) < S && int64_t(info[r].pos) <= m + 1 && int64_t(info[r].end) >= m;
    };
    // ALT sets: the supporting rows of each ALT.
    std::vector<ReadHashSet> alt(S * A);
    for (size_t k = 1; k < A && A >= 2; ++k)
      for (uint32_t r : (*ctx->altRows)[k - 1]) {
        int s;
        if (counted(r, s)) alt[size_t(s) * A + k].push_back((*ctx->keys)[r]);
      }
    // Mates carry the same hash, so duplicates have to go before the sizes are used as counts.
    for (ReadHashSet& h : alt) normalizeSet(h);
    // REF: distinct hashes of the other rows touching the locus.
    std::vector<size_t> refCount(S, 0);
    // The array is stamped with the token of the current record instead of being cleared for each
    // record; a slot counts as seen only if it holds this very token.
    std::vector<uint32_t>& seen = *ctx->seen;
    for (size_t r = ctx->rowBegin; r < ctx->rowEnd && r < rows.size(); ++r) {
      int s;
      if (!counted(r, s)) continue;
      // Rows that support any ALT of this record carry the token in altMark and are kept out of
      // the REF count.
      if (A >= 2 && (*ctx->altMark)[r] == ctx->token) continue;
      // idCount is the stride of a sample's row, so the same hash is tracked separately for each
      // sample.
      uint32_t& mark = seen[size_t(s) * ctx->idCount + info[r].id];
      if (mark == ctx->token) continue;
      mark = ctx->token;
      ++refCount[size_t(s)];
    }
    for (size_t s = 0; s < S; ++s) {
      const std::string& sample = (*ctx->samples)[s];
      // No genotype is called; the field is a constant placeholder.
      if (formatKeys.count("GT")) record.setFormat(sample, "GT", "%s", "./.");
      size_t dp = refCount[s];
      for (size_t k = 1; k < A; ++k) dp += alt[s * A + k].size();
      // REF goes first and the ALTs follow in record order, as the R numbering of AD requires.
      if (formatKeys.count("AD")) {
        record.setFormatSize(sample, "AD", refCount[s]);
        for (size_t k = 1; k < A; ++k) record.setFormatSize(sample, "AD", alt[s * A + k].size());
      }
      if (formatKeys.count("DP")) record.setFormatSize(sample, "DP", dp);
      if (formatKeys.count("ReadHash"))
        for (size_t k = 1; k < A; ++k) record.setFormat(sample, "ReadHash", "%s", joinHashes(alt[s * A + k]).c_str());
    }
  }
};

TemplateAlgoBuilder<GeneEditEvaluator> geneEditBuilder("GeneEditEvaluator", "_GeneEditEvaluator");
AlgoSpecificAnnotatorBuilder<GEGTAnnotator, GeneEditEvaluator> gegtBuilder(kGEGTKeys, AnnotatorBuilder::kLaterRank);

// The second field is 1 for options whose value the constructor reads from optarg and 0 for plain
// flags. A name must be spelled the same here and in the constructor's chain of comparisons, since
// an option without a branch there would be accepted and have no effect.
const OptionSet::Entry kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 6)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to consider (default: 10)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"treated_sample", 1, 0, "List of treated sample"},
    {"mock_sample", 1, 0, "List of mock(control) sample (default: empty)"},
    {"min_af", 1, 0, nullptr},
    {"min_af_diff_abs", 1, 0, nullptr},
    {"min_af_diff_ratio", 1, 0, nullptr},
    {"min_treat_depth", 1, 0, nullptr},
    {"min_mock_depth", 1, 0, nullptr},
    {"min_alt_cnt", 1, 0, nullptr},
    {"max_fisher_pv", 1, 0, nullptr},
    {"active_thresh", 1, 0, nullptr},
    {"target_list", 1, 0, "List of edit target regions"},
    {"debug", 1, 0, nullptr},
    {"min_cover", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"omit_target_specfic_metrics", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};


// A target name that would put a per-target file elsewhere than beside the
// output prefix.
bool unsafeTargetName(const std::string& n) {
  return n.find('/') != std::string::npos || n == "." || n == "..";
}

}  // namespace

// ---------------------------------------------------------------- candidates

bool GeneEditEvaluator::Variant::operator<(const Variant& o) const {
  // Compares the bases, not the pointers, so the same event seen in two reads falls on one key. A
  // shorter allele sorts before a longer one that begins with it, hence insertions, whose ref is
  // empty, come first at a locus. The length test keeps memcmp away from empty alleles.
  auto cmp = [](const Allele& x, const Allele& y) {
    const int32_t n = std::min(x.length, y.length);
    const int c = n > 0 ? memcmp(x.bases, y.bases, static_cast<size_t>(n)) : 0;
    if (c != 0) return c;
    return x.length < y.length ? -1 : x.length > y.length ? 1 : 0;
  };
  const int c = cmp(ref, o.ref);
  if (c != 0) return c < 0;
  return cmp(alt, o.alt) < 0;
}

// Each failed test sets its own bit, and the engine later tells the reasons apart. Bit 1 is low
// treated depth, 2 an allele fraction below minAF in both samples, 4 too few alt reads in both, 8
// a mock fraction in the middle range and 16 too small a difference between the samples.
void GeneEditEvaluator::filterCandidate(const Params& p, int samples, CandidateInfo& c) {
  const int d0 = c.depth[0], d1 = c.depth[1];
  const int a0 = c.altCnt[0], a1 = c.altCnt[1];
  // A depth of zero is replaced by 1, which gives a fraction of 0 when there are no alt reads.
  const double tAF = static_cast<double>(a0) / (d0 == 0 ? 1 : d0);
  const double mAF = static_cast<double>(a1) / (d1 == 0 ? 1 : d1);
  unsigned f = 0;
  if (d0 < p.minTreatDepth) f |= 1;
  if (p.minAF > tAF && p.minAF > mAF) f |= 2;
  if (std::max(a0, a1) < p.minAltCnt) f |= 4;
  // The value stays 0 when there is no mock sample or the mock depth is below minMockDepth,
  // because no comparison is made then.
  c.pv = 0;
  if (samples == 2 && d1 >= p.minMockDepth && mAF > 0 && mAF < 1) {
    // Around one half neither allele can be taken as the unedited state of the mock sample.
    if (mAF >= 0.15 && mAF <= 0.85) f |= 8;
    // The comparison turns round at one half. With the default settings a mock fraction of 0.02
    // asks the treated one to reach max(0.021, 0.04) = 0.04; a mock fraction of 0.9 asks it to
    // fall to min(0.899, 0.8) = 0.8, as the alt is then the common state.
    bool small;
    if (mAF < 0.5)
      small = tAF < std::max(mAF + p.minAFDiffAbs, mAF * (1 + p.minAFDiffRatio));
    else
      small = tAF > std::min(mAF - p.minAFDiffAbs, 1 - (1 + p.minAFDiffRatio) * (1 - mAF));
    if (small) f |= 16;
    // The lower bound of 0 keeps the table free of negative counts should a depth be smaller than
    // its alt count.
    c.pv = oneSidedFisher(a0, a1, std::max(0, d0 - a0), std::max(0, d1 - a1));
    if (c.pv > p.maxFisherPV) f |= a1 > 0 ? 64 : 32;
  }
  c.filter = f;
}

// ---------------------------------------------------------------- algorithm

GeneEditEvaluator::GeneEditEvaluator(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
  setCommandLine(argc, argv);
  OptionSet opts;
  opts.addTable(kOptions);
  const std::string usage = "  driver -r reference.fasta [driver_options] \\\n         --algo " + name +
                            " [algo_options] output_prefix\n\n";
  if (printHelp(opts, usage)) return;
  std::string targetPath;
  bool haveTargets = false;
  int ch, idx = 0;
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    if (ch != 0) {
      opts.reset();
      throw InvalidArgument(name + ": invalid option");
    }
    const std::string opt = opts.getEntries()[static_cast<size_t>(idx)].name;
    const char* arg = optarg;
    auto toInt = [&](const char* text) { return optionInt(name, opt, text, 0, INT_MAX); };
    // Without explicit bounds the range covers all finite doubles.
    auto toDouble = [&](const char* text, double lo = -DBL_MAX, double hi = DBL_MAX) {
      return optionDouble(name, opt, text, lo, hi);
    };
    if (opt == "min_base_qual" || opt == "min_map_qual") {
      (opt == "min_base_qual" ? params.minBaseQual : params.minMapQual) = optionInt(name, opt, arg, 0, 255);
    } else if (opt == "read_flag_mask") {
      params.readFlagMask = static_cast<uint32_t>(parseReadFlagMask(
          static_cast<int>(params.readFlagMask), arg, static_cast<int>(params.fixedFlagBits)));
    } else if (opt == "treated_sample") {
      treated = arg;
    } else if (opt == "mock_sample") {
      mock = arg;
    } else if (opt == "min_af") {
      params.minAF = toDouble(arg, 0, 1);
    } else if (opt == "min_af_diff_abs") {
      params.minAFDiffAbs = toDouble(arg, 0, 1);
    } else if (opt == "min_af_diff_ratio") {
      params.minAFDiffRatio = toDouble(arg, 0);
    } else if (opt == "min_treat_depth") {
      params.minTreatDepth = toInt(arg);
    } else if (opt == "min_mock_depth") {
      params.minMockDepth = toInt(arg);
    } else if (opt == "min_alt_cnt") {
      params.minAltCnt = toInt(arg);
    } else if (opt == "max_fisher_pv") {
      params.maxFisherPV = toDouble(arg, 0, 1);
    } else if (opt == "active_thresh") {
      params.activeThresh = toDouble(arg);
    } else if (opt == "target_list") {
      targetPath = arg;
      haveTargets = true;
    } else if (opt == "debug") {
      params.debug = sat_cast<int>(toDouble(arg));
    } else if (opt == "trim_soft_clip") {
      // Turns the default flags 6 into 7. They go to getReadClips in the metric pass; the pileup's
      // own walk over soft clips does not read them.
      params.readWindowFlags |= 1;
    } else if (opt == "omit_target_specfic_metrics") {
      params.omitTargetMetrics = true;
    }
  }
  // Taken before the reset, since it tells where the arguments after the options begin.
  const int rest = optind;
  opts.reset();
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  if (rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  prefix = argv[rest];
  output = prefix + ".vcf.gz";
  if (treated.empty()) throw InvalidArgument(name + ": missing treated_sample");
  // An absent mock is an empty string and treated is known to be set here, so this fires only when
  // both options name the same sample.
  if (mock == treated) throw InvalidArgument(name + ": conflict treated_sample and mock_sample");

  // The inputs first: without reads every sample would be reported missing.
  if (!c.reference && !c.reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!c.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!c.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));

  // Output samples: the treated one, then the mock one.
  const std::vector<std::string> inputs = samples;
  std::vector<std::string> names;
  std::vector<int> ids;
  std::vector<int> map(inputs.size(), -1);
  // This order fixes slot 0 as treated and slot 1 as mock, which the two-element arrays of the
  // engine and of the summary depend on. With inputs S1, S2, S3, treated S3 and mock S1, ids
  // becomes {2, 0} and map {1, -1, 0}.
  for (const std::string* s : {&treated, &mock}) {
    if (s->empty()) continue;
    auto it = std::find(inputs.begin(), inputs.end(), *s);
    if (it == inputs.end()) throw InvalidArgument(name + ": sample name " + *s + " is not in input\n");
    const int id = static_cast<int>(it - inputs.begin());
    map[static_cast<size_t>(id)] = static_cast<int>(names.size());
    names.push_back(*s);
    ids.push_back(id);
  }
  samples = names;
  columnToSample = ids;
  sampleToColumn = map;


  if (haveTargets) {
    if (!targetList.open(targetPath.c_str()))
      throw RuntimeError(name + ": failed to open target list file " + targetPath);
    // The list must be of BED or Picard kind and of no other kind besides, and its entries must be
    // readable.
    if (!(targetList.kinds & (INTERVAL_KIND_BED | INTERVAL_KIND_PICARD)) ||
        (targetList.kinds & ~(INTERVAL_KIND_BED | INTERVAL_KIND_PICARD)) || !targetList.getEntries(targetsByContig))
      throw RuntimeError(name + ": invalid target list file " + targetPath);
    std::vector<std::string> allNames;
    for (const auto& [contig, list] : targetsByContig)
      for (const IntervalListEntry& e : list) {
        if (e.name.empty()) {
          char text[64];
          // Positions are zero-based and half-open inside and one-based in the message: start 99
          // and end 120 print as 100-120.
          snprintf(text, sizeof text, ":%u-%u", e.start + 1, e.end);
          throw RuntimeError(name + ": empty target name at " + contig + text);
        }
        if (unsafeTargetName(e.name)) throw RuntimeError(name + ": invalid target name " + e.name);
        allNames.push_back(e.name);
      }
    // Names from all contigs are sorted together, so a name repeated on another contig is found as
    // a neighbour as well.
    std::sort(allNames.begin(), allNames.end());
    auto dup = std::adjacent_find(allNames.begin(), allNames.end());
    if (dup != allNames.end()) throw RuntimeError(name + ": multi targets with same name " + *dup);
    // Targets on a contig the reference lacks are never reached.
    std::vector<Contig> refContigs;
    std::map<std::string, int> refByName;
    c.reference->getContigs(refContigs, refByName);
    std::string missing;
    for (const auto& [contig, list] : targetsByContig) {
      if (refByName.count(contig)) continue;
      for (const IntervalListEntry& e : list) missing += (missing.empty() ? "" : ", ") + e.name;
      missing += " on " + contig;
    }
    if (!missing.empty())
      fprintf(stderr, "Warning: %s: targets on contigs that the reference lacks are not evaluated: %s\n",
              name.c_str(), missing.c_str());
  }

  // The annotator writes only the fields whose keys are registered here.
  infoKeys.clear();
  formatKeys.clear();
  for (const char* k : {"GT", "AD", "DP", "ReadHash"}) addFormatAnnotation(k);
  addInfoAnnotation("PV");
}

GeneEditEvaluator::~GeneEditEvaluator() = default;

void GeneEditEvaluator::init() {
  if (!initCommon()) return;
  initAnnotators();
  startWriter();
}

// Frees the base result of a shard that was never merged; merge clears the pointer first.
GeneEditEvaluator::Result::~Result() { delete vc; }

// Takes ownership of the shard's result; a null one is ignored. Summaries are appended in the
// order of the calls, and that is the order of the lines in the summary table.
void GeneEditEvaluator::merge(const Shard& shard, Algo::Result* r) {
  if (!r) return;
  std::unique_ptr<Result> res(static_cast<Result*>(r));
  VariantCallAlgo::Result* vcr = res->vc;
  // Cleared before the base class receives the pointer, so that the destructor of res does not
  // delete it as well.
  res->vc = nullptr;
  VariantCallAlgo::merge(shard, vcr);
  for (GERegionSummary& s : res->summaries) summaries.push_back(std::move(s));
}

void GeneEditEvaluator::done() {
  if (ctx->mode == Help) return;
  VariantCallAlgo::done();
  const std::string path = prefix + "_summary.txt";
  TableFile out(name, path);
  out.printf(
      "region\ttotal_reads_treatment\ttotal_reads_control\ttreatment_Substitutions\ttreatment_Deletions\t"
      "treatment_Insertions\ttreatment_Indels\ttreatment_NON_REF\ttreatment_Modified_without_NON_REF\t"
      "treatment_Modified_with_NON_REF\ttreatment_Substitutions%%\ttreatment_Deletions%%\ttreatment_Insertions%%\t"
      "treatment_Indels%%\ttreatment_Modified_without_NON_REF%%\ttreatment_Modified_with_NON_REF%%\t"
      "control_Substitutions\tcontrol_Deletions\tcontrol_Insertions\tcontrol_Indels\tcontrol_NON_REF\t"
      "control_Modified_without_NON_REF\tcontrol_Modified_with_NON_REF\tcontrol_Substitutions%%\t"
      "control_Deletions%%\tcontrol_Insertions%%\tcontrol_Indels%%\tcontrol_Modified_without_NON_REF%%\t"
      "control_Modified_with_NON_REF%%\n");
  for (const GERegionSummary& s : summaries) {
    out.printf("%s\t%d\t%d", s.target.name.c_str(), s.counts[0][0], s.counts[1][0]);
    for (int k = 0; k < 2; ++k) {
      const std::array<int, 8>& c = s.counts[static_cast<size_t>(k)];
      for (int j = 1; j < 8; ++j) out.printf("\t%d", c[static_cast<size_t>(j)]);
      // A target without reads divides by 1 and prints 0.00 instead of a NaN.
      const double t = c[0] > 0 ? c[0] : 1;
      // Index 5, NON_REF, has no percentage column in the header line, so it is left out. Each
      // sample thus fills 7 counts and 6 percentages. 8 of 200 reads print as 4.00.
      for (int j : {1, 2, 3, 4, 6, 7}) out.printf("\t%0.2f", 100.0 / t * c[static_cast<size_t>(j)]);
    }
    out.printf("\n");
  }
  out.close();
}

Algo::Engine* GeneEditEvaluator::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// ---------------------------------------------------------------- table files

TableFile::TableFile(const std::string& algoName, const std::string& path) : algoName(algoName), target(path) {
  try {
    out.open(path);
  } catch (const RuntimeError&) {
    fail(errno);
  }
  fp = fopen(out.path().c_str(), "w");
  if (!fp) fail(errno);
}

// Reached with an open file only if close() was not called; the output is then not finished from
// here.
TableFile::~TableFile() {
  if (fp) fclose(fp);
}

void TableFile::fail(int err) {
  throw RuntimeError(algoName + ": Failed to open output file " + target + ", " + strerror(err ? err : EIO));
}

// A failed write is not reported here; the stream keeps its error mark and close() checks it.
void TableFile::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(fp, fmt, ap);
  va_end(ap);
}

void TableFile::close() {
  // The error mark and errno are read before fclose, which releases the stream and may change
  // errno.
  const bool bad = ferror(fp) != 0;
  const int err = errno;
  // Closing flushes the buffered rest, so a failure here is a write failure too.
  const int rc = fclose(fp);
  // Cleared before any throw, so that the destructor does not close the stream a second time.
  fp = nullptr;
  if (bad || rc != 0) {
    out.discard();
    throw RuntimeError(algoName + ": Failed to write output file " + target + ", " + strerror(bad ? err : errno));
  }
  out.finish();
}
