// The small-variant detector: construction, initialisation, header, the
// merge of shard parts and the end of the run.
#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "algo/algo/AlgoReadCache.h"
#include "algo/onco/TumorNormalSamples.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "base/MathUtil.h"
#include "base/exception.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/headertext.h"
#include "readdata/outputfile.h"
#include "readdata/vcf/vcfcache.h"

// ------------------------------------------------------------ syn thresholds

const char* const SynThresholds::kRowNames[kRows] = {"snv", "snv:chrx", "indel", "indel:chrx"};
// The order here is the column index of cell and of the constructor's built-in table, so a name
// that moves without its values would put thresholds under the wrong option.
const char* const SynThresholds::kColumnNames[kColumns] = {
    "min_tlod_lowmq", "min_taf_lowmq",  "min_nlodf_lowmq", "min_nlod_lowmq_db",
    "max_pv",         "max_pv2",        "alt_in_normal_qss", "alt_in_normal_nafhc_lowmq",
    "alt_in_normal_nhc_lowmq", "cluster_ecnt", "cluster_min_ed", "homologuous_ecnt",
    "multievents_alt_in_normal_ecnt", "multievents_alt_in_normal_nhc_lowmq"};

SynThresholds::SynThresholds() {
  static const double kBuiltIn[kColumns][kRows] = {
      {16.8, 12.3, 20.55, 20.3}, {0.055, 0.06, 0.045, 0.0}, {0.45, 4.2, 2.95, 4.2},   {6.95, 9.7, 11.95, 9.7},
      {0.0075, 0.05, 0.01, 0.05}, {0.0075, 0.05, 0.0075, 0.05}, {0.0, 40.0, 0.0, 40.0}, {0.01, 0.03, 0.02, 0.03},
      {1.5, 1.5, 1.5, 1.5},       {0.5, 0.5, 0.5, 0.5},        {12.5, 7.5, 17.0, 0.0}, {2.5, 2.5, 7.5, 4.5},
      {1.5, 1.5, 2.5, 1.5},       {0.5, 0.5, 3.5, 0.5}};
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) cell[r][c] = kBuiltIn[c][r];
}

// Joins the row and column names into the option's key: row 1, column 0 gives
// "snv:chrx:syn_min_tlod_lowmq". Neither index is range-checked.
std::string SynThresholds::optionName(int row, int column) {
  return std::string(kRowNames[row]) + ":syn_" + kColumnNames[column];
}

// ----------------------------------------------------------------- tables

namespace tnnovo {

// Maps a character to 0 to 3 in kCodeBases order. Other bytes, lower-case letters included, map to
// 4, so a code must be checked before it indexes a four-base array.
uint8_t baseCodeTable[256];
const char kCodeBases[5] = "ACGT";
// One row per base quality from 0 to 256, holding the log10 and plain probabilities that
// fillTables derives from the error rate.
double qualityTable[257][7];

// Runs for each detector that is set up. The contents depend on no option, so a repeated call
// writes the same values again.
void fillTables() {
  for (int b = 0; b < 256; ++b) baseCodeTable[b] = 4;
  for (int i = 0; i < 4; ++i) baseCodeTable[uint8_t(kCodeBases[i])] = uint8_t(i);
  const double log2 = std::log10(2.0);
  // e is the Phred error probability. For q = 30 it is 0.001, so row[0] is about -0.0004 and
  // row[2] about -3.477. For q = 0 it is 1, which makes row[0] and row[6] minus infinity and
  // row[3] and row[4] zero, so users of the table must cope with infinite logs.
  for (int q = 0; q <= 256; ++q) {
    const double e = std::pow(10.0, -q / 10.0);
    double* row = qualityTable[q];
    row[0] = std::log10(1 - e);
    // The log10 of the mean of a match (1 - e) and a specific mismatch (e / 3), as for a read
    // drawn from either of two alleles with equal chance. Subtracting log2 from both terms does
    // the halving: q = 30 gives about -0.301.
    row[1] = MathUtil::approx_log10_sum_pow10(row[0] - log2, std::log10(e / 3) - log2);
    row[2] = std::log10(e / 3);
    row[3] = 1 - e;
    row[4] = (1 - e) / 3;
    row[5] = e / 3;
    row[6] = std::log10(2 * (1 - e) / 3);
  }
}

}  // namespace tnnovo

// ------------------------------------------------------------------ base

const char VAzuvuvivozaNovoBase::kAreaInfoHeader[] =
    "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\tentropy"
    "\thap_cnt\tphase_span\n";

VAzuvuvivozaNovoBase::VAzuvuvivozaNovoBase(const AlgoContext& c, const char* nm, const Param& p, const Setup& s)
    : VariantCallAlgo(c, nm) {
  setupInputs(p, s);
}

// Leaves samples, outputs and the pair HMM unset. A class that uses this constructor has to call
// setupInputs itself before a traversal run reaches init().
VAzuvuvivozaNovoBase::VAzuvuvivozaNovoBase(const AlgoContext& c, const char* nm) : VariantCallAlgo(c, nm) {}

// Validates and stores the run's inputs in dependency order: the reads are checked before their
// header is used, and the sample indices are resolved before the pair HMM, which takes
// normalIndex. Unusable inputs and model settings end in InvalidArgument, a failed area info file
// in RuntimeError.
void VAzuvuvivozaNovoBase::setupInputs(const Common& p, const Setup& s) {
  const AlgoContext& c = *ctx;
  common = p;
  // These two values replace whatever the caller put in p. The user's influence on the mask comes
  // from read_flag_mask_text, which is parsed further down against the fixed bits.
  common.read_flag_mask = 0x360704;
  common.read_flag_fixed = 0x360204;
  normalSample = s.normal_sample;
  tumorSample = s.tumor_sample;
  dbsnp = s.dbsnp;
  areaInfoPath = s.area_info;
  bamOutput = s.bam_output;
  output = s.output;
  cosmicPaths = s.cosmic;
  ponPaths = s.pon;
  if (!s.model_id.empty()) {
    modelId = s.model_id;
    loadModel("");
  }
  if (!s.command_line.empty()) addCommandLineHeader(s.command_line);
  common.read_flag_mask = uint32_t(parseReadFlagMask(int(common.read_flag_mask), common.read_flag_mask_text.c_str(),
                                                     int(common.read_flag_fixed)));
  // The case with both missing is tested first, since either single test would otherwise report
  // just half of the problem.
  if (!c.reference && !c.reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!c.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!c.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  tnnovo::fillTables();
  vdzdebug::load(getenv("dbgloc"));
  // Settles the sample names and their indices in the read header. A normalIndex of -1 stands for
  // a run without a normal sample, and addHeaderLines then writes no normal column.
  onco::pickTumorNormal(name, c.reads->getHeader(), common.detect_pon, tumorSample, normalSample, tumorIndex,
                        normalIndex);
  if (!areaInfoPath.empty()) {
    // Written under a temporary name beside it and put in place with the
    // run's other outputs.
    areaOut = std::make_unique<OutputFile>();
    // A failed open is folded into the null areaInfo test below, so both ways of failing give the
    // same message.
    try {
      areaOut->open(areaInfoPath);
    } catch (const RuntimeError&) {
      areaOut.reset();
    }
    if (areaOut) areaInfo = fopen(areaOut->path().c_str(), "w");
    if (!areaInfo) {
      areaOut.reset();
      throw RuntimeError(name + ": failed to create area info file.");
    }
    // The column header is written once, here. merge() appends the shard parts byte for byte, so a
    // part must hold rows only.
    fputs(kAreaInfoHeader, areaInfo);
  }
  // A model file takes precedence over the named model. The constructor's RuntimeError is turned
  // into InvalidArgument, so that a bad model is reported as a bad option under this algorithm's
  // name.
  try {
    if (!common.pcr_indel_model_file.empty())
      hmm = std::make_unique<PairHMM>(common.pcr_indel_model_file.c_str(), normalIndex);
    else
      hmm = std::make_unique<PairHMM>(common.pcr_indel_model, normalIndex);
  } catch (const RuntimeError& e) {
    throw InvalidArgument(name + ": " + e.what());
  }
  // Set ahead of the user's phmm_param, which is applied afterwards.
  if (common.filter_bits & 1) hmm->setParams({{"tumor:mapQualCap", 60.0}});
  std::map<std::string, double> kv;
  // Text that cannot be parsed and settings the HMM does not accept give different messages.
  // Without phmm_param the map stays empty and the parser is not called.
  if (!common.phmm_param.empty() && !PairHMM::parseParams(common.phmm_param, kv))
    throw InvalidArgument(name + ": invalid phmm_param format " + common.phmm_param);
  if (!hmm->setKnownParams(kv)) throw InvalidArgument(name + ": invalid phmm_param settings " + common.phmm_param);
  emitMode = kEmitVariant;
  table.buildPloidyTable(2);
  // Drops these annotations before setAnnotations applies the user's choice, so a later request
  // can still act on them. The other order would undo the request.
  for (const char* k : {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum",
                        "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"})
    removeInfoAnnotation(k);
  if (!bamOutput.empty()) hapBam = HapBamWriter::forAlgo(c.reads->getHeader(), "pelmorix-" + name, s.command_line);
  setAnnotations(s.annotation);
}

// Closes the file only when done() was not reached, for example after an exception; done() clears
// the pointer first. The area file is not finished on this path.
VAzuvuvivozaNovoBase::~VAzuvuvivozaNovoBase() {
  if (areaInfo) fclose(areaInfo);
}

// Opens the caches and outputs of a traversal run and does nothing in the NonTraversal and Help
// modes, so the members created here stay null there. done() has the same guard, and the two must
// stay in step.
void VAzuvuvivozaNovoBase::init() {
  if (ctx->mode == NonTraversal || ctx->mode == Help) return;
  modes |= 1 << ShardedTraversal | 1 << NonTraversal;
  Algo::init();
  readCache = std::make_unique<AlgoReadCache>(&name, ctx, common.read_flag_mask);
  if (!common.trim_primer.empty() && !readCache->add("TrimPrimerReadTransform", ("amplicon_table=" + common.trim_primer).c_str()))
    throw RuntimeError(name + ": failed to instantiate the \"TrimPrimerReadTransform\" read filter\n");
  MathUtil::init(5);
  if (!dbsnp.empty()) dbsnpCache = new VCFCache(dbsnp.c_str(), GenomeIndex::Param());
  for (const std::string& p : cosmicPaths) cosmicCaches.push_back(std::make_unique<VCFCache>(p.c_str(), GenomeIndex::Param()));
  for (const std::string& p : ponPaths) ponCaches.push_back(std::make_unique<VCFCache>(p.c_str(), GenomeIndex::Param()));
  // The order matters: addHeaderLines is overridden by the detector and changes both the header
  // and the annotation set, so it has to run before the annotators are initialised and the writer
  // starts.
  addHeaderLines();
  initAnnotators();
  startWriter();
  // A temporary pre-output is read back by the caller before the run ends.
  if (intermediateOutput) writer->intermediate = true;
  if (hapBam) hapBam->open(bamOutput.c_str());
}

void VAzuvuvivozaNovoBase::addHeaderLines() {
  static const char* const kFilters[][2] = {
      {"PASS", "Accept as a confident somatic mutation"},
      {"alt_allele_in_normal", "Evidence seen in the normal sample"},
      {"clustered_events", "Clustered events observed in the tumor"},
      {"germline_risk", "Evidence indicates this site is germline, not somatic"},
      {"homologous_mapping_event", "More than three events were observed in the tumor"},
      {"multi_event_alt_allele_in_normal", "Multiple events observed in tumor and normal"},
      {"panel_of_normals", "Seen in at least 2 samples in the panel of normals"},
      {"str_contraction", "Site filtered due to contraction of short tandem repeat region"},
      {"t_lod_fstar", "Tumor does not meet likelihood threshold"},
      {"triallelic_site", "Site filtered because more than two alt alleles pass tumor LOD"},
      {"low_t_alt_frac", "Site filtered due to low alt allele fraction"}};
  for (const auto& f : kFilters)
    header.addEntry("FILTER", f[0], "Description", ("\"" + std::string(f[1]) + "\"").c_str(), nullptr);
  header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
  for (const char* k : {"GQ", "GT", "PL"}) header.addStandardFormat(k);
  static const char* const kInfo[][4] = {
      {"DB", "0", "Flag", "dbSNP Membership"},
      {"ECNT", "1", "Integer", "Number of events in this haplotype"},
      {"HCNT", "1", "Integer", "Number of haplotypes that support this variant"},
      {"MAX_ED", "1", "Integer", "Maximum distance between events in this active region"},
      {"MIN_ED", "1", "Integer", "Minimum distance between events in this active region"},
      {"NLOD", "1", "Float", "Normal LOD score"},
      {"PON", "1", "Integer", "Count from Panel of Normals"},
      {"TLOD", "1", "Float", "Tumor LOD score"}};
  for (const auto& i : kInfo) header.addInfo(i[0], i[1], i[2], ("\"" + std::string(i[3]) + "\"").c_str());
  for (const char* k : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"}) addFormatAnnotation(k);
  for (const char* k : {"RPA", "RU", "STR"}) addInfoAnnotation(k);
  if (common.rank_sum_per_sample)
    for (const char* k : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS",
                          "NBQPS"})
      addFormatAnnotation(k);
  // The explicit removal matters when phasing is off, because an earlier setAnnotations call may
  // have asked for these fields.
  for (const char* k : {"PID", "PGT"}) {
    if (common.phasing) addFormatAnnotation(k);
    else removeFormatAnnotation(k);
  }
  // Builds the two-way map between input samples and output columns, tumor first. With three
  // inputs, tumor at 2 and normal at 0, columnToSample becomes {2, 0} and sampleToColumn {1, -1,
  // 0}, where -1 marks an input that is not written.
  samples.clear();
  columnToSample.clear();
  const size_t inputs = ctx->reads && ctx->reads->getHeader() ? ctx->reads->getHeader()->samples.size() : 0;
  // Sized for the larger of the input count and the highest index in use, so the writes in
  // column() stay in range even without a read header.
  sampleToColumn.assign(std::max<size_t>(inputs, size_t(std::max(tumorIndex, normalIndex) + 1)), -1);
  auto column = [&](const std::string& s, int32_t index) {
    if (index >= 0) sampleToColumn[size_t(index)] = int(samples.size());
    columnToSample.push_back(index);
    samples.push_back(s);
    header.addSample(s.c_str());
  };
  column(tumorSample, tumorIndex);
  if (normalIndex != -1) column(normalSample, normalIndex);
  if (common.ann_entropy) header.addFormat("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
}

// Appends a shard's text file to the open output and deletes it only after the whole copy
// succeeded; on an exception the part stays on disk. Data may still sit in the output's buffer on
// return, so a late write error surfaces in done().
void VAzuvuvivozaNovoBase::appendPart(const std::string& nm, FILE* out, const std::string& path) {
  FILE* in = fopen(path.c_str(), "r");
  if (!in) {
    perror(path.c_str());
    throw RuntimeError(nm + ": failed to open temp file");
  }
  char block[16384];
  for (;;) {
    const size_t n = fread(block, 1, sizeof block, in);
    if (n > 0 && fwrite(block, 1, n, out) != n) {
      // errno is saved before fclose, which may overwrite it.
      const int e = errno;
      fclose(in);
      throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", nm.c_str(), path.c_str(), strerror(e)));
    }
    // A short read means either the end of the file or a read error; ferror below tells them
    // apart.
    if (n < sizeof block) break;
  }
  const bool failed = ferror(in) != 0;
  const int e = errno;
  fclose(in);
  if (failed) throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", nm.c_str(), path.c_str(), strerror(e)));
  unlink(path.c_str());
}

// Takes ownership of the result and frees it on every path, also when a step throws. A null result
// or one of another type is dropped silently. Area rows land in the order of the calls, so shards
// must be merged in genome order for a sorted file.
void VAzuvuvivozaNovoBase::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  Result* r = dynamic_cast<Result*>(result);
  if (!r) return;
  VariantCallAlgo::Result* part = r->vcPart;
  // Cleared because the base merge takes over the part; otherwise the Result destructor would
  // delete it a second time.
  r->vcPart = nullptr;
  VariantCallAlgo::merge(shard, part);
  if (hapBam && !r->bamPart.empty()) hapBam->merge(r->bamPart.c_str(), bamMergePoint(shard.end));
  if (areaInfo && !r->areaInfoPart.empty()) appendPart(name, areaInfo, r->areaInfoPart);
}

// Finishes the calls first, then the haplotype BAM, then the area file. The path is recorded
// before VariantCallAlgo::done() ends the writer, for a caller that reads the calls back.
void VAzuvuvivozaNovoBase::done() {
  if (ctx->mode == NonTraversal || ctx->mode == Help) return;
  // An output put in place at the end of the run is still at its temporary
  // name until then.
  if (writer) writtenPath = writer->intermediate ? output : writer->dataPath();
  VariantCallAlgo::done();
  if (hapBam && hapBam->writer) hapBam->close();
  if (areaInfo) {
    FILE* f = areaInfo;
    // Cleared before closing, so that the destructor does not close the file again if the error
    // below is thrown.
    areaInfo = nullptr;
    // ferror is sticky, so this also catches a failed write from an earlier merge. The file is put
    // in place only when the writes and the close both succeeded.
    const bool bad = ferror(f) != 0;
    const int e = errno;
    if (fclose(f) != 0 || bad)
      throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", name.c_str(), areaInfoPath.c_str(),
                                 strerror(bad ? e : errno)));
    areaOut->finish();
  }
}

// After a merge vcPart is null and this does nothing; it frees the part of a result that was never
// merged.
VAzuvuvivozaNovoBase::Result::~Result() { delete vcPart; }

// ----------------------------------------------------------------- detector

VAzuvuvivozaNovo::VAzuvuvivozaNovo(const AlgoContext& c, const char* nm, const Param& p, const Setup& s)
    : VAzuvuvivozaNovoBase(c, nm, p, s), param(p), keptOutput(s.kept_output) {
  // param was copied from p, before setupInputs replaced the flags and parsed the mask text, so
  // the final values are copied back to keep param and common in agreement.
  param.read_flag_mask = common.read_flag_mask;
  param.read_flag_fixed = common.read_flag_fixed;
  if (!s.given.empty()) openGivenVcf(s.given, true);
  // The environment variable overrides the syn word when it starts with a number from 0 to 4.
  // Values such as "5" or "abc" leave the option's word as it was. This has to happen before
  // addHeaderLines, which picks header lines by it.
  if (const char* v = getenv("syndbgmode")) {
    char* end = nullptr;
    const long w = strtol(v, &end, 10);
    if (end != v && w >= 0 && w <= 4) param.syn_mode_word = int32_t(w);
  }
  // Runs after the base constructor has applied phmm_param, so this value is set last.
  hmm->setParams({{"filterPoorlyModeledRead", 0.0}});
}

VAzuvuvivozaNovo::~VAzuvuvivozaNovo() = default;

void VAzuvuvivozaNovo::init() {
  // When the calls are an intermediate step, they go to a temporary file named after keptOutput.
  // Both members must be set before the base init(), which starts the writer and marks it
  // intermediate. The modes that write nothing skip this and create no temporary name.
  if (!keptOutput.empty() && ctx->mode != NonTraversal && ctx->mode != Help) {
    output = tempfile(ctx->tempDir, keptOutput, 7);
    intermediateOutput = true;
  }
  VAzuvuvivozaNovoBase::init();
}

void VAzuvuvivozaNovo::addHeaderLines() {
  VAzuvuvivozaNovoBase::addHeaderLines();
  // Puts back two annotations that setupInputs removed for the base class.
  for (const char* k : {"FS", "SOR"}) addInfoAnnotation(k);
  static const char* const kFormat[][3] = {
      {"DP", "Integer", "Read depth to calculate AF"},
      {"DPHC", "Integer", "Read depth of high confidence alt and ref"},
      {"ALTHC", "Integer", "Depth of high confidence alt"},
      {"AFLOWMQ", "Float", "Allele fraction of the event in the tumor with low mapq reads"},
      {"AFDPLOWMQ", "Integer", "Read depth to calculate AF with low mapq reads"},
      {"DPHCLOWMQ", "Integer", "Read depth of high confidence alt and ref with low mapq reads"},
      {"ALTHCLOWMQ", "Integer", "Depth of high confidence alt with low mapq reads"}};
  for (const auto& f : kFormat) header.addFormat(f[0], "1", f[1], ("\"" + std::string(f[2]) + "\"").c_str());
  static const char* const kInfo[][2] = {{"NLODF", "Normal LOD score at tumor frac"},
                                         {"PV", "Fisher's exact test p-value"},
                                         {"PV2", "Fisher's exact test p-value for high-confidence reads"}};
  for (const auto& i : kInfo) header.addInfo(i[0], "1", "Float", ("\"" + std::string(i[1]) + "\"").c_str());
  // Site calling writes the first three in every syn word from 1 on.
  static const char* const kLowMq[][2] = {
      {"NLODLOWMQ", "Normal LOD score with low mapq reads"},
      {"NLODFLOWMQ", "Normal LOD score at tumor frac with low mapq reads"},
      {"TLODLOWMQ", "Tumor LOD score with low mapq reads"},
      {"PVLOWMQ", "Fisher's exact test p-value for reads with lowmq"},
      {"PVLOWMQ2", "Fisher's exact test p-value for high-confidence reads with lowmq"}};
  // Words 3 and 4 declare all five lines, 1 and 2 the first three, and 0 none. The count takes a
  // prefix of kLowMq, so the order of that table is part of the rule.
  const int lines = param.syn_mode_word > 2 ? 5 : param.syn_mode_word >= 1 ? 3 : 0;
  for (int i = 0; i < lines; ++i)
    header.addInfo(kLowMq[i][0], "1", "Float", ("\"" + std::string(kLowMq[i][1]) + "\"").c_str());
}

Algo::Engine* VAzuvuvivozaNovo::newEngine(const AlgoContext& c) { return new Engine(c, this); }

