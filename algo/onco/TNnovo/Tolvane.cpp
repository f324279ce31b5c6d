// Tolvane: the option set, the run modes with their rules, the derived
// file names, the detectors, the merge runs, the composite engine and the
// merge of shard results.
#include "algo/onco/TNnovo/Tolvane.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/TNsv/TNsv/RunTNsv.h"
#include "algo/algo/MergeParts.h"
#include "algo/algo/ModelBundle.h"
#include "algo/onco/TNnovo/CallJoin.h"
#include "algo/algo/OptionSet.h"
#include "algo/vcall/videdirozu/Videdirozu.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/fahandle.h"
#include "readdata/iohandle.h"
#include "readdata/outputfile.h"
#include "readdata/vcf/GenomeIndex.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfsort.h"
#include "readdata/vcf/vcfwriter.h"

namespace {

// Registers Tolvane as an algorithm and runs small-variant and structural-variant detection as
// one. The constructor parses the options, readOptions turns them into detector parameters, and
// runModes picks the mode and creates the detectors. Engines pass each region to both detectors'
// engines, and merge hands the shard results back to them. done finishes the detectors, runs the
// structural-variant stage on their evidence files and joins both call sets into the output. The
// members preOutput, svDataPath, svMatePath and svCallPath carry the file names from one step to
// the next.
TemplateAlgoBuilder<Tolvane> tolvaneBuilder("Tolvane", "Tolvane");

// Options that act in the parse loop, in command-line order.
const char* const kLoopOptions[] = {"sv_mask_ext",      "sv_map_cmd",       "output_sv_pileup", "sv_debug",
                                    "sv_solver",        "merge",            "merge_sv_data",    "merge_sv_mate",
                                    "disable_detector", "enable_detector",  "keep_tmp_output",  "pre_output",
                                    "sv_data_tmp_output", "sv_mate_tmp_output", "read_flag_mask", "annotation"};

// Numeric and switch options of the small-variant and structural-variant
// tables (a bundle may set them).
const char* const kTuningOptions[] = {
    "min_map_qual", "MaxSVSize", "MinSVSize", "SVIntrusionThres", "min_tumor_allele_frac", "filter_t_alt_frac",
    "ann_entropy", "min_base_qual", "min_base_qual_asm", "min_clip_len", "phasing", "phmm_chunk_size",
    "prune_factor", "prune_init_err", "prune_min_lod", "prune_min_seed_lod", "prune_max_vars", "assemble_mode",
    "resample_depth", "resample_read_len", "fg_min_base_qual", "use_non_uniq_kmer", "kmer_iter_step",
    "kmer_iter_max_cnt", "kmer_iter_max_size", "fg_min_depth", "fg_min_indel_support", "fg_min_indel_ratio",
    "fg_min_snp_support", "fg_min_snp_ratio", "fg_min_scaffold_support", "fg_max_haplotype", "fg_extend_softclip",
    "fg_extend_softclip_thresh", "min_init_tumor_lod", "min_init_normal_lod", "min_tumor_lod", "min_normal_lod",
    "min_dbsnp_normal_lod", "max_normal_alt_cnt", "max_normal_alt_qsum", "max_normal_alt_frac",
    "tumor_contamination_frac", "normal_contamination_frac", "contamination_downsample_mode", "no_mapq_cap",
    "ignore_normal_lod_loc", "filter_str_contraction", "max_error_per_read", "clip_by_minbq",
    "min_normalLOD_active", "max_normalAlt_active", "max_fisher_pv_active", "trim_adaptor", "trim_soft_clip",
    "keep_overlap", "max_locus_gap", "min_read_support", "max_seq_padding", "min_mut_len", "init_min_read_support",
    "max_isize", "min_isize", "min_maq_sv"};

// kind gives these names an argument count of 0 when add appends them. A name missing here would
// take the next word of the command line as its value.
const char* const kNoArgument[] = {"output_sv_pileup", "sv_debug",    "sv_solver",          "merge",
                                   "merge_sv_data",    "merge_sv_mate", "keep_tmp_output", "ann_entropy",
                                   "trim_soft_clip",   "syn_mode"};

// These names parse with an argument and are stored in options, but readOptions looks none of them
// up, so their values have no effect there.
const char* const kAcceptedOnly[] = {"MinMutLen",       "MinReadSupport", "InitMinMutLen",   "InitMinReadSupport",
                                     "gaptolinit",      "svtype",         "MinSVMatchedLen", "isize_margin",
                                     "MinReadPairSupport"};

// The rows with help text come first, and the remaining names are appended from the lists with a
// null help text. add skips names already present, so trim_primer, cosmic and pon, which occur in
// both places, keep their described row.
std::vector<OptionSet::Entry> buildTable() {
  std::vector<OptionSet::Entry> t = {
      {"tumor_sample", 1, 0, "Tumor sample name"},
      {"normal_sample", 1, 0, "Normal sample name"},
      {"annotation", 1, 0, "Include additional annotations"},
      {"cosmic", 1, 0, "Cosmic file"},
      {"dbsnp", 1, 'd', "dbSNP file"},
      {"disable_detector", 1, 0, "Disable variant detector: snv_indel or sv"},
      {"given", 1, 0, "Call only the variants given in a vcf file"},
      {"min_base_qual", 1, 0, "Minimal base quality to consider in calling\n(default: 15)"},
      {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
      {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
      {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
      {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
      {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"},
      {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
      {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
      {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)"},
      {"pon", 1, 0, "Panel-of-normal file"},
      {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
      {"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 1)"},
      {"trim_primer", 1, 0, "Trim primer"},
      {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
      {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
  };
  auto has = [&](const char* n) {
    for (const auto& e : t)
      if (strcmp(e.name, n) == 0) return true;
    return false;
  };
  auto kind = [](const char* n) {
    for (const char* x : kNoArgument)
      if (strcmp(x, n) == 0) return 0;
    return 1;
  };
  auto add = [&](const char* n) {
    if (!has(n)) t.push_back({n, kind(n), 0, nullptr});
  };
  for (const char* n : kLoopOptions) add(n);
  for (const char* n : kTuningOptions) add(n);
  for (const char* n : {"phmm_param", "kmer_sizes", "trim_primer", "area_info", "bam_output", "cosmic", "pon"}) add(n);
  for (const char* n : kAcceptedOnly) add(n);
  add("syn_mode");
  add("given");
  // The table keeps bare pointers from c_str(), so the strings must outlive it. They are static,
  // and the vector is filled completely before the first pointer is taken, as growing it later
  // could move them.
  static std::vector<std::string> synNames;
  if (synNames.empty())
    for (int r = 0; r < SynThresholds::kRows; ++r)
      for (int c = 0; c < SynThresholds::kColumns; ++c) synNames.push_back(SynThresholds::optionName(r, c));
  for (const std::string& n : synNames) add(n.c_str());
  // The null name ends the table. It has to be added last, because has passes each row's name to
  // strcmp.
  t.push_back({nullptr, 0, 0, nullptr});
  return t;
}

// Names found here are handled inside the parse loop, so that their order on the command line
// counts. The others are stored and read later by readOptions.
bool isLoopOption(const std::string& n) {
  for (const char* x : kLoopOptions)
    if (n == x) return true;
  return false;
}

}  // namespace

const OptionSet::Entry* Tolvane::optionTable() {
  // Built once and never changed afterwards, so the returned pointer stays valid for the life of
  // the process.
  static const std::vector<OptionSet::Entry> table = buildTable();
  return table.data();
}

const std::vector<std::string>& Tolvane::bundleOptions() {
  // The list goes to applyModelFile as the options a bundle may carry. File inputs and outputs
  // such as dbsnp or pre_output are not in it; pcr_indel_model is, and the constructor checks its
  // value separately because it could otherwise name a file.
  static const std::vector<std::string> allowed = [] {
    std::vector<std::string> v(std::begin(kTuningOptions), std::end(kTuningOptions));
    for (const char* n : {"kmer_sizes", "phmm_param", "annotation", "read_flag_mask", "sv_mask_ext", "syn_mode",
                          "pcr_indel_model"})
      v.push_back(n);
    for (int r = 0; r < SynThresholds::kRows; ++r)
      for (int c = 0; c < SynThresholds::kColumns; ++c) v.push_back(SynThresholds::optionName(r, c));
    return v;
  }();
  return allowed;
}

// ------------------------------------------------------------ value readers

int Tolvane::parseIntOption(const char* text, const char* option, const std::string& algo, int lo, int hi) {
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts prefixes, so 0x10 reads as 16 and 010 as 8. The range is tested on the long
  // value, before the narrowing to int could hide an overflow.
  const long v = strtol(text, &end, 0);
  if (end == text || !wholeNumber(text, end)) throw RuntimeError(err_msg("%s: Invalid %s value %s\n", algo.c_str(), option, text));
  if (errno == ERANGE || v < lo || v > hi) {
    char range[96];
    // A bound at the limit of int means that side is open, so the message names just the other
    // bound.
    if (hi == INT_MAX) snprintf(range, sizeof range, "not an integer >= %d", lo);
    else if (lo == INT_MIN) snprintf(range, sizeof range, "not an integer <= %d", hi);
    else snprintf(range, sizeof range, "out of range [%d, %d]", lo, hi);
    throw RuntimeError(err_msg("%s: %s val %s is %s\n", algo.c_str(), option, text, range));
  }
  return int(v);
}

double Tolvane::parseDoubleOption(const char* text, const char* option, const std::string& algo, double lo,
                                  double hi) {
  double v = 0;
  const char* end = nullptr;
  int rc = parse_double_in_range(text, &lo, &hi, &v, &end);
  // Trailing text, nan and inf become EINVAL, so they are reported as invalid values and not as
  // range errors. The test for 22 below is the value of EINVAL on Linux.
  if (rc == 0 && (!wholeNumber(text, end) || !std::isfinite(v))) rc = EINVAL;
  if (rc == 22) throw RuntimeError(err_msg("%s: Invalid %s value %s\n", algo.c_str(), option, text));
  if (rc != 0) {
    // Printing a double near DBL_MAX with %f takes more than 300 characters, hence the large
    // buffer.
    char range[768];
    if (hi == DBL_MAX) snprintf(range, sizeof range, "not a double >= %f", lo);
    else if (lo == -DBL_MAX) snprintf(range, sizeof range, "not a double <= %f", hi);
    else snprintf(range, sizeof range, "out of range [%f, %f]", lo, hi);
    throw RuntimeError(err_msg("%s: %s val %s is %s\n", algo.c_str(), option, text, range));
  }
  return v;
}

bool Tolvane::parseKmerSizes(const char* text, std::vector<int>& sizes) {
  const char* p = text;
  std::vector<int> out;
  // A leading plus extends the current list and anything else replaces it: with 10 and 25 in
  // place, "+35" gives 10, 25, 35 while "35" gives just 35.
  if (*p == '+') {
    out = sizes;
    ++p;
  }
  while (*p) {
    char* end = nullptr;
    const long v = strtol(p, &end, 0);
    if (*end != ',' && *end != 0) return false;
    out.push_back(int(v));
    p = *end == ',' ? end + 1 : end;
  }
  // Assigned only after the whole text has parsed, so a refused list leaves sizes as it was. An
  // empty text passes and yields an empty list, which the caller must reject.
  sizes = out;
  return true;
}

// ---------------------------------------------------------------- algorithm

Tolvane::Tolvane(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  modes = 1 << Traversal;
  // Captured before applyModelFile receives argc and argv by pointer and can change them.
  setup.command_line = algoCommandLine(c.commandLine, argc, argv, CommandLineForm::Quoted);
  OptionSet opts;
  opts.addTable(optionTable());
  applyModelFile(*this, &argc, &argv, opts, bundleOptions());
  // A bundle may name the indel model only by one of its words, never a file.
  for (size_t i = 0; i < modelParams.size(); ++i) {
    const std::string& p = modelParams[i];
    std::string v;
    // Both spellings are covered: the prefix with its equals sign is 18 characters long, and the
    // separated form takes its value from the next entry.
    if (p.rfind("--pcr_indel_model=", 0) == 0) v = p.substr(18);
    else if (p == "--pcr_indel_model" && i + 1 < modelParams.size()) v = modelParams[i + 1];
    else continue;
    // For the command line, readOptions takes a word it does not know as a file name. Checking the
    // bundle's value here keeps that path closed to bundles.
    if (Videdirozu::parsePcrIndelModel(v.c_str()) < 0)
      throw InvalidArgument(name + ": Incompatible model file " + modelPath);
  }
  setup.model_id = modelId;
  // After printing the help, the constructor leaves before the options are read, so no detector
  // exists and no output name is set.
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]"))) {
    opts.reset();
    return;
  }
  // Presets, before parsing, so that every option overrides them.
  VAzuvuvivozaNovoBase::Param& P = param;
  P.max_normal_alt_cnt = 1;
  P.prune_factor = 2;
  P.min_base_qual = 15;
  P.min_base_qual_asm = 20;
  // This preset lies below the range of fg_extend_softclip_thresh, which starts at 0, so the
  // command line can replace it but not restore it.
  P.fg.extendSoftClipThresh = -10;
  P.min_clip_len = 10;
  P.phmm_chunk_size = 1000;
  P.assemble_mode = 1;
  P.resample_depth = 10000;
  P.resample_read_len = 100;
  P.min_tumor_allele_frac = 0.03f;
  P.kmer_sizes = {10, 25};
  // Bit 2 is the one trim_adaptor switches, so adaptor trimming starts on; bit 1, set by
  // trim_soft_clip, starts off.
  P.trim_flags = 2;
  P.read_flag_mask = 0x360704;
  P.read_flag_fixed = 0x360204;
  P.max_fisher_pv_active = 0;
  // Clears the bit that filter_str_contraction controls, so that filter starts off and needs the
  // option to turn it on.
  P.filter_bits &= uint8_t(~4u);
  P.pcr_indel_model = 3;
  P.max_normalAlt_active = 4;
  P.ann_entropy = false;
  P.clip_by_minbq = true;
  P.rank_sum_per_sample = true;

  int ch, idx = 0;
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    // The short form -d has no table index of its own, so it is mapped to the long name; for long
    // options idx points to the row.
    if (ch == 'd') opt = "dbsnp";
    else if (ch == 0) opt = opts.getEntries()[size_t(idx)].name;
    else {
      opts.reset();
      throw InvalidArgument(name + ": unknown option ");
    }
    const char* arg = optarg;
    if (!isLoopOption(opt)) {
      // A repeated option keeps its last value. arg is null for options without an argument, which
      // the text helper in readOptions turns into an empty string.
      options[opt] = arg;
      continue;
    }
    if (opt == "sv_mask_ext") {
      sw.sv_mask_ext = parseIntOption(arg, "sv_mask_ext", name, 0, INT_MAX);
      // Remembered because readOptions resets the extension to 0 in most modes when it was not
      // given explicitly.
      svMaskExtGiven = true;
    } else if (opt == "sv_map_cmd") sw.sv_map_cmd = arg;
    else if (opt == "output_sv_pileup") sw.output_sv_pileup = true;
    else if (opt == "sv_debug") sw.sv_debug = true;
    else if (opt == "sv_solver") sw.sv_solver = true;
    else if (opt == "merge") sw.merge_mode = 1;
    else if (opt == "merge_sv_data") sw.merge_mode = 2;
    else if (opt == "merge_sv_mate") sw.merge_mode = 3;
    else if (opt == "disable_detector" || opt == "enable_detector") {
      // Both options write the same switches in command-line order, so disabling sv and then
      // enabling it leaves it on. Names are matched without regard to case, and an unknown one
      // stops the run.
      const bool off = opt == "disable_detector";
      for (const std::string& item : split_by_char(arg, ',')) {
        if (strcasecmp(item.c_str(), "snv_indel") == 0) sw.snv_disabled = off;
        else if (strcasecmp(item.c_str(), "sv") == 0) sw.sv_disabled = off;
        else {
          opts.reset();
          throw InvalidArgument(err_msg("%s: Unknown detector %s\n", name.c_str(), item.c_str()));
        }
      }
    } else if (opt == "keep_tmp_output") sw.keep_tmp_output = true;
    else if (opt == "pre_output") setup.output = arg;
    else if (opt == "sv_data_tmp_output") svNames[3] = arg;
    else if (opt == "sv_mate_tmp_output") svNames[4] = arg;
    else if (opt == "read_flag_mask") svParam.read_flag_mask = P.read_flag_mask_text = arg;
    else if (opt == "annotation")
      for (const std::string& item : split_by_char(arg, ',')) setup.annotation.push_back(item);
  }
  const int rest = optind;
  opts.reset();
  if (sw.sv_disabled && sw.snv_disabled)
    throw InvalidArgument(name + ": sv and snv_indel detectors cannot be both disabled\n");
  if (sw.sv_disabled && sw.sv_solver) throw InvalidArgument(name + ": Cannot run --sv_solver when --disable_sv is on\n");
  readOptions();
  runModes(argc - rest, argv + rest);
}

// The order of the reads matters. Mode presets come first, so that explicit options override them,
// and defaults derived from another option are set between that option and the one that overrides
// the derived value.
void Tolvane::readOptions() {
  VAzuvuvivozaNovoBase::Param& P = param;
  auto has = [&](const char* n) { return options.count(n) != 0; };
  auto text = [&](const char* n) { return options.at(n) ? options.at(n) : ""; };
  auto readInt = [&](const char* n, int lo, int hi, auto&& set) {
    if (has(n)) set(parseIntOption(text(n), n, name, lo, hi));
  };
  auto readDouble = [&](const char* n, double lo, double hi, auto&& set) {
    if (has(n)) set(parseDoubleOption(text(n), n, name, lo, hi));
  };
  const int kMax = INT_MAX;
  const double dMax = DBL_MAX;

  // Calling given alleles is the small-variant detector's work alone, so the structural-variant
  // detector is turned off, which also changes the output naming in runModes.
  if (has("given")) {
    sw.sv_disabled = true;
    setup.given = text("given");
  }
  if (has("syn_mode")) P.syn_mode_word = 4;
  // The environment variable is read after the option and wins over it; a value of 0 turns the
  // mode off even when syn_mode was given.
  if (const char* env = getenv("syndbgmode")) P.syn_mode_word = parseIntOption(env, "syndbgmode", name, 0, 4);
  svParam.syn_mode = P.syn_mode_word != 0;
  // These presets replace those of the constructor but stay below the explicit options read
  // further down, such as min_map_qual, pcr_indel_model, assemble_mode and max_error_per_read. The
  // threshold cells are read only in this block, so their options have no effect outside the mode.
  if (P.syn_mode_word >= 1) {
    P.fg.minMapQual = 6;
    P.active_min_map_qual = 6;
    P.min_map_qual = 6;
    P.filter_bits |= 3;
    P.pcr_indel_model = 0;
    P.assemble_mode = 4;
    P.max_error_per_read = 3.0;
    for (int r = 0; r < SynThresholds::kRows; ++r)
      for (int c = 0; c < SynThresholds::kColumns; ++c) {
        const std::string n = SynThresholds::optionName(r, c);
        readDouble(n.c_str(), 0, dMax, [&](double v) { syn.cell[r][c] = v; });
      }
  }

  // Three stages hold their own copy of the mapping quality limit, and this keeps them equal.
  auto setMapQual = [&](int v) { P.fg.minMapQual = uint32_t(v), P.active_min_map_qual = v, P.min_map_qual = v; };
  if (has("normal_sample")) setup.normal_sample = svNames[0] = text("normal_sample");
  if (has("tumor_sample")) setup.tumor_sample = svNames[1] = text("tumor_sample");
  readInt("min_map_qual", 0, 255, [&](int v) {
    setMapQual(v);
    // The structural-variant limit follows this value unless min_maq_sv, read later, replaces it:
    // min_map_qual 20 with min_maq_sv 30 gives 20 for small variants and 30 for structural ones.
    svParam.min_maq_sv = v;
    svParam.min_map_qual_given = 1;
  });
  readInt("MaxSVSize", 0, kMax, [&](int v) { svParam.MaxSVSize = v, svParam.MaxSVSize_given = 1; });
  readInt("MinSVSize", 0, kMax, [&](int v) { svParam.MinSVSize = v, svParam.MinSVSize_given = 1; });
  readInt("SVIntrusionThres", 0, kMax, [&](int v) { svParam.SVIntrusionThres = v, svParam.SVIntrusionThres_given = 1; });
  readDouble("min_tumor_allele_frac", 0, 1, [&](double v) { P.min_tumor_allele_frac = float(v); });
  // The fractions form a chain. With min_tumor_allele_frac 0.05 alone, filter_t_alt_frac and both
  // fg ratios become 0.05 too; each later option replaces its own link and what is derived from
  // it. Moving these lines would break that precedence.
  P.filter_t_alt_frac = double(P.min_tumor_allele_frac);
  readDouble("filter_t_alt_frac", 0, 1, [&](double v) { P.filter_t_alt_frac = v; });
  P.fg.minIndelRatio = P.fg.minSnpRatio = P.filter_t_alt_frac;
  if (has("ann_entropy")) P.ann_entropy = true;
  readInt("min_base_qual", 0, 255, [&](int v) { P.min_base_qual = v; });
  readInt("min_base_qual_asm", 0, 255, [&](int v) { P.min_base_qual_asm = v; });
  readInt("min_clip_len", 0, 255, [&](int v) { P.min_clip_len = v; });
  if (has("pcr_indel_model")) {
    const char* v = text("pcr_indel_model");
    const int m = Videdirozu::parsePcrIndelModel(v);
    // The known words come first, so a file that bears one of these names is not opened as a model
    // file. Anything else must exist as a file.
    if (m >= 0) P.pcr_indel_model = m;
    else if (access(v, F_OK) == 0) P.pcr_indel_model_file = v;
    else throw InvalidArgument(name + ": invalid PCR indel model " + v);
  }
  if (has("phmm_param")) {
    // The text is appended to a value already present and does not replace it.
    if (!P.phmm_param.empty()) P.phmm_param += ",";
    P.phmm_param += text("phmm_param");
  }
  readInt("phasing", 0, 1, [&](int v) { P.phasing = v != 0; });
  readInt("phmm_chunk_size", 0, kMax, [&](int v) { P.phmm_chunk_size = v; });
  readInt("prune_factor", 0, kMax, [&](int v) { P.prune_factor = v; });
  readDouble("prune_init_err", 0, 1, [&](double v) { P.prune_init_err = v; });
  readDouble("prune_min_lod", -20, 200, [&](double v) { P.prune_min_lod = v; });
  readDouble("prune_min_seed_lod", -20, 200, [&](double v) { P.prune_min_seed_lod = v; });
  readInt("prune_max_vars", 0, kMax, [&](int v) { P.prune_max_vars = v; });
  readInt("assemble_mode", 0, kMax, [&](int v) { P.assemble_mode = v; });
  readInt("resample_depth", 0, kMax, [&](int v) { P.resample_depth = v; });
  readInt("resample_read_len", 0, kMax, [&](int v) { P.resample_read_len = v; });
  readInt("fg_min_base_qual", 0, 255, [&](int v) { P.fg.minBaseQual = uint32_t(v); });
  readInt("use_non_uniq_kmer", 0, 1, [&](int v) { P.use_non_uniq_kmer = v != 0; });
  readInt("kmer_iter_step", 1, 100, [&](int v) { P.kmer_iter_step = v; });
  readInt("kmer_iter_max_cnt", -1, kMax, [&](int v) { P.kmer_iter_max_cnt = v; });
  readInt("kmer_iter_max_size", -1, kMax, [&](int v) { P.kmer_iter_max_size = v; });
  readInt("fg_min_depth", 0, kMax, [&](int v) { P.fg.minDepth = v; });
  readInt("fg_min_indel_support", 0, kMax, [&](int v) { P.fg.minIndelSupport = v; });
  readDouble("fg_min_indel_ratio", 0, 1, [&](double v) { P.fg.minIndelRatio = v; });
  readInt("fg_min_snp_support", 0, kMax, [&](int v) { P.fg.minSnpSupport = v; });
  readDouble("fg_min_snp_ratio", 0, 1, [&](double v) { P.fg.minSnpRatio = v; });
  readInt("fg_min_scaffold_support", 0, kMax, [&](int v) { P.fg.minScaffoldSupport = uint32_t(v); });
  readInt("fg_max_haplotype", 0, kMax, [&](int v) { P.fg.maxHaplotypes = uint32_t(v); });
  readInt("fg_extend_softclip", 0, 1, [&](int v) { P.fg.extendSoftClip = uint8_t(v); });
  readInt("fg_extend_softclip_thresh", 0, kMax, [&](int v) { P.fg.extendSoftClipThresh = v; });
  if (has("dbsnp")) {
    setup.dbsnp = text("dbsnp");
    // The check runs while the options are read, so a dbSNP file with foreign contigs stops the
    // run before any detector is created.
    if (!setup.dbsnp.empty() && !checkVcfAgainstReference(ctx->reference, setup.dbsnp.c_str(), false))
      throw InvalidArgument(name + ": Contigs in vcf " + setup.dbsnp + " are not compatible with reference");
  }
  if (has("cosmic")) setup.cosmic.assign(1, text("cosmic"));
  if (has("pon")) setup.pon.assign(1, text("pon"));
  readDouble("min_init_tumor_lod", 0, dMax, [&](double v) { P.min_init_tumor_lod = float(v); });
  readDouble("min_init_normal_lod", 0, dMax, [&](double v) { P.min_init_normal_lod = v; });
  readDouble("min_tumor_lod", 0, dMax, [&](double v) { P.min_tumor_lod = float(v); });
  readDouble("min_normal_lod", 0, dMax, [&](double v) { P.min_normal_lod = v; });
  readDouble("min_dbsnp_normal_lod", 0, dMax, [&](double v) { P.min_dbsnp_normal_lod = float(v); });
  readInt("max_normal_alt_cnt", 0, kMax, [&](int v) { P.max_normal_alt_cnt = v; });
  readInt("max_normal_alt_qsum", 0, kMax, [&](int v) { P.max_normal_alt_qsum = v; });
  readDouble("max_normal_alt_frac", 0, 1, [&](double v) { P.max_normal_alt_frac = v; });
  readDouble("tumor_contamination_frac", 0, 1, [&](double v) { P.tumor_contamination_frac = v; });
  readDouble("normal_contamination_frac", 0, 1, [&](double v) { P.normal_contamination_frac = v; });
  readInt("contamination_downsample_mode", 0, kMax, [&](int v) { P.contamination_downsample_mode = v; });
  if (has("kmer_sizes")) {
    const char* v = text("kmer_sizes");
    // The message leaves out a leading plus and shows just the list.
    if (!parseKmerSizes(v, P.kmer_sizes)) throw InvalidArgument(name + ": kmer size list " + (v + (*v == '+')));
    // An empty list has to stop here, since the smallest size is taken from it at the end of this
    // function.
    if (P.kmer_sizes.empty()) throw InvalidArgument(name + ": kmer size list " + v);
  }
  readInt("min_map_qual", 0, 255, setMapQual);
  // Sets or clears one bit and leaves the others alone. Without the option the bit keeps its
  // preset, so syn mode's bits 1 and 2 can still be cleared by giving 0.
  auto bit = [&](const char* n, uint8_t b) {
    readInt(n, 0, 1, [&](int v) { P.filter_bits = uint8_t(v ? (P.filter_bits | b) : (P.filter_bits & ~b)); });
  };
  bit("no_mapq_cap", 1);
  bit("ignore_normal_lod_loc", 2);
  bit("filter_str_contraction", 4);
  readDouble("max_error_per_read", 0, dMax, [&](double v) { P.max_error_per_read = v; });
  readInt("clip_by_minbq", 0, 1, [&](int v) { P.clip_by_minbq = v != 0; });
  if (has("trim_primer")) {
    P.trim_primer = text("trim_primer");
    // Primer trimming forces this switch on; as it comes after the read of clip_by_minbq, it wins
    // over an explicit 0.
    P.clip_by_minbq = true;
  }
  readDouble("min_normalLOD_active", 0, dMax, [&](double v) { P.min_normalLOD_active = v; });
  readInt("max_normalAlt_active", 0, kMax, [&](int v) { P.max_normalAlt_active = v; });
  readDouble("max_fisher_pv_active", 0, 1, [&](double v) { P.max_fisher_pv_active = v; });
  if (has("area_info")) setup.area_info = text("area_info");
  if (has("bam_output")) setup.bam_output = text("bam_output");
  if (has("trim_adaptor")) {
    // The argument is optional: the bare option counts as 1, while a given value must be 0 or 1.
    const int v = options.at("trim_adaptor") ? parseIntOption(text("trim_adaptor"), "trim_adaptor", name, 0, 1) : 1;
    P.trim_flags = v ? (P.trim_flags | 2) : (P.trim_flags & ~2);
  }
  if (has("trim_soft_clip")) P.trim_flags |= 1;
  readInt("keep_overlap", 0, kMax, [&](int v) { P.keep_overlap = v; });

  readInt("max_locus_gap", 0, kMax, [&](int v) { svParam.max_locus_gap = v; });
  readInt("min_read_support", 0, kMax, [&](int v) { svParam.min_read_support = v; });
  readInt("max_seq_padding", 0, kMax, [&](int v) { svParam.max_seq_padding = v; });
  readInt("min_mut_len", 0, kMax, [&](int v) { svParam.min_mut_len = v; });
  readInt("init_min_read_support", 0, kMax, [&](int v) { svParam.init_min_read_support = v; });
  readInt("max_isize", 0, kMax, [&](int v) { svParam.max_isize = v; });
  readInt("min_isize", 0, kMax, [&](int v) { svParam.min_isize = v; });
  readInt("min_maq_sv", 0, 255, [&](int v) { svParam.min_maq_sv = v; });

  // Outside syn mode 4 an extension that was not given becomes 0. In mode 4 the value already in
  // sw stays.
  if (!svMaskExtGiven && P.syn_mode_word != 4) sw.sv_mask_ext = 0;
  // The thresholds are estimated for the smallest k, from the final list and fraction, so this has
  // to follow all the reads above. A prune factor of 0 is replaced by 2 for the estimate only, and
  // the fraction is kept at 0.0001 or more.
  const int k0 = *std::min_element(P.kmer_sizes.begin(), P.kmer_sizes.end());
  MultiKmerAssembler::estimateThresholds(k0, P.prune_factor == 0 ? 2 : P.prune_factor, P.assembler, 30,
                                         std::max(P.filter_t_alt_frac, 0.0001), 0.000001, 100);
}

void Tolvane::runModes(int nargs, char** args) {
  if (nargs < 1) throw InvalidArgument(name + ": missing output file");
  if (nargs > 1 && sw.merge_mode == 0) throw InvalidArgument(name + ": extra argument after output");
  output = args[0];
  // The first positional argument is the output and the rest are the parts. The merge is only
  // stored here and runs from init; no detector is created.
  if (sw.merge_mode != 0) {
    if (ctx->mode != NonTraversal) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    if (nargs < 2) throw InvalidArgument(name + ": no partial files for merge");
    partials.assign(args + 1, args + nargs);
    mergeAction = [this] { mergeRun(); };
    return;
  }
  // The join reads the preliminary calls and writes the output, so the two must not be the same
  // file.
  if (!setup.output.empty() && setup.output == output)
    throw InvalidArgument(name + ": --pre_output must differ from the output file");
  // The solver starts from the files of earlier runs, so all three must be named. They go straight
  // into the paths that done and writeFinalOutput use.
  if (sw.sv_solver) {
    if (ctx->mode == ShardedTraversal) throw InvalidArgument(name + ": --sv_solver and sharded mode are exclusive");
    if (setup.output.empty() || svNames[3].empty() || svNames[4].empty())
      throw InvalidArgument(name + ": --sv_solver requires options --pre_output --sv_data_tmp_output --sv_mate_tmp_output");
    if (!ctx->reference && !ctx->reads)
      throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
    preOutput = setup.output;
    svDataPath = svNames[3];
    svMatePath = svNames[4];
  } else if (ctx->mode == ShardedTraversal) {
    if (!setup.output.empty()) throw InvalidArgument(name + ": sharded mode doesn't need --pre_output\n");
    if (!sw.sv_disabled && (svNames[3].empty() || svNames[4].empty()))
      throw InvalidArgument(name + ": sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output\n");
    // A shard's output is itself the preliminary call set: done returns before the join in this
    // mode, so nothing else writes to that name. The evidence files have to be named by the user
    // unless sv is off.
    setup.output = preOutput = output;
    svDataPath = svNames[3];
    svMatePath = svNames[4];
  } else if (sw.sv_disabled) {
    // Without structural variants there is nothing to join, so the detector writes the final
    // output directly and writeFinalOutput returns at once.
    setup.output = preOutput = output;
  }
  svNames[2] = output + "_sv.data";
  // Reached with an empty name when structural variants are on and no preliminary output was
  // given.
  if (setup.output.empty()) setup.kept_output = output + "_pre.vcf.gz";
  if (sw.sv_solver) {
    modes |= 1 << ShardedTraversal;
    return;
  }
  // Created even if snv_indel is disabled: its init and done still run, and done takes preOutput
  // from it for the join. Engine is the place that leaves out its calling engine.
  snv = std::make_unique<VAzuvuvivozaNovo>(*ctx, "Tolvane", param, setup);
  // Points into this object, so the thresholds must stay in place as long as the detector uses
  // them.
  snv->syn = &syn;
  if (!sw.sv_disabled) {
    // The slots are the normal sample, the tumor sample, the base for evidence output, the data
    // file and the mate file.
    std::string names[5] = {svNames[0], svNames[1], svNames[2], svNames[3], svNames[4]};
    sv = std::make_unique<TNsv>(*ctx, "Tolvane", svParam, names);
  }
  modes |= 1 << ShardedTraversal;
}

Tolvane::~Tolvane() = default;

void Tolvane::mergeRun() {
  mergeparts::refuseRepeated(name, partials);
  // Mode 1 joins call files through one writer in the order that vcfParts returns, and the index
  // is made with the two settings changed here. Modes 2 and 3 share the path below.
  if (sw.merge_mode == 1) {
    partials = mergeparts::vcfParts(name, partials);
    GenomeIndex::Param index = GVCFWriter::defaultParam();
    index.noOptimize = false;
    index.coarse = true;
    auto w = std::make_unique<GVCFWriter>(name, index);
    w->open(output.c_str());
    for (const std::string& p : partials) w->merge(p.c_str());
    w->close();
    return;
  }
  VCFHeader h;
  // The header and the contig order come from the first part alone, so the parts have to agree on
  // their contigs. runModes has made sure that there is at least one.
  readVcfHeaderFile(partials[0], h);
  std::vector<Contig> contigs;
  for (auto& [assembly, list] : h.getContigs()) contigs.insert(contigs.end(), list.begin(), list.end());
  fprintf(stderr, "hdr contig set size %d\n", int(contigs.size()));
  mergeVcfTempFileList("Tolvane", contigs, partials, output.c_str(), &h, 1, ctx->pool);
}

void Tolvane::init() {
  if (ctx->mode == Help) return;
  if (ctx->mode == NonTraversal) {
    modes |= 1 << NonTraversal;
    // A merge run has no traversal, so its whole work is done here; done returns at once in this
    // mode.
    if (mergeAction) mergeAction();
    return;
  }
  if (snv) snv->init();
  if (sv) {
    sv->modes |= 1 << ShardedTraversal;
    sv->init();
  }
}

void Tolvane::done() {
  if (ctx->mode == Help || ctx->mode == NonTraversal) return;
  TNsv::OncoSVAlgoParam record;
  int32_t tumorIndex = -1;
  bool stage = false;
  if (sv) {
    // The parameters and the tumor index are copied while the detector still exists, because it is
    // destroyed before the structural-variant stage needs them.
    record = sv->param;
    tumorIndex = sv->tumorId;
    sv->done();
    // The paths are taken from the detector after its done and replace what runModes set.
    svDataPath = sv->dataPath;
    svMatePath = sv->matePath;
    sv.reset();
    stage = true;
  } else if (sw.sv_solver) {
    // Checks the samples against the inputs and resolves the tumor's index;
    // without an output base its init opens no evidence output.
    std::string names[5] = {svNames[0], svNames[1], "", svNames[3], svNames[4]};
    TNsv probe(*ctx, "Tolvane", svParam, names);
    probe.modes |= 1 << ShardedTraversal;
    probe.init();
    // With no detector in a solver run, the probe supplies the same two values that the branch
    // above copies from sv.
    record = probe.param;
    tumorIndex = probe.tumorId;
    probe.done();
    stage = true;
  }
  if (snv) {
    snv->done();
    // writtenPath names the file the detector actually wrote, which may differ from a requested
    // name; the join reads this path.
    preOutput = snv->writtenPath;
    snv.reset();
  }
  // A shard stops with its partial files in place; the structural-variant stage and the join
  // belong to a later run over the merged files.
  if (ctx->mode == ShardedTraversal) return;
  if (stage) runSVStage(tumorIndex, record);
  writeFinalOutput();
}

Tolvane::SVStageArgs Tolvane::svStageArgs() const {
  SVStageArgs a;
  // An empty callPath tells runSVStage that there is nothing to run.
  if (sw.sv_disabled) return a;
  if (sw.output_sv_pileup) a.pileupTags = {"sv_normal_pileup", "sv_tumor_pileup"};
  a.callPath = tempfile(ctx->tempDir, output + "_sv.vcf.gz", 7);
  a.mapBase = tempfile(ctx->tempDir, a.callPath + "_map_tmp", 0);
  a.mapper = sw.sv_map_cmd;
  std::map<std::string, int> byName;
  if (ctx->reference) ctx->reference->getContigs(a.contigs, byName);
  return a;
}

void Tolvane::runSVStage(int32_t tumorIndex, const TNsv::OncoSVAlgoParam& record) {
  SVStageArgs a = svStageArgs();
  if (a.callPath.empty()) return;
  // Kept in the object because writeFinalOutput joins this file and then keeps or removes it.
  svCallPath = a.callPath;
  // Removes the mapper's base file when the function is left, also by an exception. It holds a
  // reference to a.mapBase, so it has to be declared after a, which then outlives it.
  struct RemoveBase {
    const std::string& path;
    ~RemoveBase() { unlink(path.c_str()); }
  } removeBase{a.mapBase};
  const std::string names[2] = {svNames[0], svNames[1]};
  tnsv::RunTNsv(name, ctx->pool, svDataPath.c_str(), svMatePath.c_str(), svCallPath.c_str(), svParam, names, a.mapper,
                ctx->reference ? ctx->reference->getPath().c_str() : "", a.mapBase.c_str(), a.pileupTags, a.contigs,
                sw.sv_debug, ctx->reference, *ctx->reads, tumorIndex, record, ctx->tempDir, true);
}

namespace {

// Puts a kept temporary file (and its index) in place at target as an
// output of the run.
void keepAs(const std::string& path, const std::string& target) {
  // Nothing is put in place for a missing name or an empty file.
  if (path.empty() || !IOHandle::file_size(path.c_str())) return;
  OutputFile out(target);
  const std::string index = out.addIndex(target + ".tbi");
  // rename cannot move a file between file systems, so a temporary directory on another one ends
  // in this error.
  if (rename(path.c_str(), out.path().c_str()) != 0)
    throw RuntimeError("Failed to rename " + path + " to " + target + ": " + strerror(errno));
  // A missing index is not an error: the output is told to do without it. finish comes last, when
  // the data and the index are settled.
  if (rename((path + ".tbi").c_str(), index.c_str()) != 0) out.skipIndex(index);
  GenomeIndex::removeFiles(path.c_str());
  out.finish();
}

void removeWithIndex(const std::string& path) {
  if (path.empty()) return;
  // Index files go with the data file. The result of unlink is ignored, so a file that is already
  // gone does no harm.
  GenomeIndex::removeFiles(path.c_str());
  unlink(path.c_str());
}

}  // namespace

void Tolvane::writeFinalOutput() {
  // runModes has already made the detector write to the output itself in this case.
  if (sw.sv_disabled) return;
  tnnovo::JoinSpec spec;
  spec.name = name;
  spec.output = output;
  spec.preOutput = preOutput;
  spec.svCalls = svCallPath;
  spec.maskExt = sw.sv_mask_ext;
  std::map<std::string, int> byName;
  if (ctx->reference) ctx->reference->getContigs(spec.contigs, byName);
  spec.extra = &header;
  // The join must come before the clean-up below, which moves or deletes its input files.
  tnnovo::joinCalls(spec);
  // Outside sharded runs the detector's output is set only by pre_output.
  const bool preGiven = !setup.output.empty();
  const bool dataGiven = !svNames[3].empty(), mateGiven = !svNames[4].empty();
  // Files the user named stay where they are, and the others move next to the output. For an
  // output x.vcf they become x.vcf_pre.vcf.gz, x.vcf_sv.vcf.gz, x.vcf_sv.data.data.vcf.gz and
  // x.vcf_sv.data.mat.vcf.gz.
  if (sw.keep_tmp_output) {
    if (!preGiven) keepAs(preOutput, output + "_pre.vcf.gz");
    keepAs(svCallPath, output + "_sv.vcf.gz");
    if (!dataGiven) keepAs(svDataPath, svNames[2] + ".data.vcf.gz");
    if (!mateGiven) keepAs(svMatePath, svNames[2] + ".mat.vcf.gz");
    return;
  }
  // A solver run has all three inputs named by option, so only its structural-variant calls are
  // removed here.
  if (!preGiven) removeWithIndex(preOutput);
  removeWithIndex(svCallPath);
  if (!dataGiven) removeWithIndex(svDataPath);
  if (!mateGiven) removeWithIndex(svMatePath);
}

void Tolvane::merge(const Shard& shard, Algo::Result* result) {
  // The call takes over result and frees it on every way out, also when it is null or of another
  // type.
  std::unique_ptr<Algo::Result> owned(result);
  Result* r = dynamic_cast<Result*>(result);
  if (!r) return;
  if (snv && r->snv) {
    Algo::Result* s = r->snv;
    // The part is detached before it is handed on, since ~Result would otherwise delete it as
    // well. A part whose detector is absent stays attached and is freed with the result.
    r->snv = nullptr;
    snv->merge(shard, s);
  }
  if (sv && r->sv) {
    Algo::Result* s = r->sv;
    r->sv = nullptr;
    sv->merge(shard, s);
  }
}

Algo::Engine* Tolvane::newEngine(const AlgoContext& c) { return new Engine(c, this); }

void Tolvane::report(std::map<std::string, std::vector<std::string>>& stats) {
  stats["output file size"].push_back(std::to_string(long(IOHandle::file_size(output.c_str()))));
}

Tolvane::Result::~Result() {
  delete snv;
  delete sv;
}

// ------------------------------------------------------------------ engine

Tolvane::Engine::Engine(const AlgoContext& c, Tolvane* a) : Algo::Engine(c, a), sw(a->sw) {
  // A solver run has no calling to do in the traversal, so the engine stays without detectors and
  // exec and done have nothing to forward.
  if (sw.sv_solver) return;
  if (a->snv && !sw.snv_disabled) snv.reset(static_cast<VAzuvuvivozaNovo::Engine*>(a->snv->newEngine(c)));
  if (a->sv) sv.reset(static_cast<TNsv::Engine*>(a->sv->newEngine(c)));
}

Tolvane::Engine::~Engine() = default;

void Tolvane::Engine::init() {
  if (sw.sv_solver) {
    Algo::Engine::init();
    // An empty region tells that no stretch is pending for this engine.
    regionStart = regionEnd;
    return;
  }
  // Starts from an inverted, empty range so that the first engine sets both ends. Ranges of 100 to
  // 500 and 300 to 900 give 100 to 900. The detector engine's init has to run first, as its region
  // is read right after it.
  regionStart = 0xFFFFFFFFu;
  regionEnd = 0;
  auto widen = [&](Algo::Engine& e) {
    e.init();
    regionStart = std::min(regionStart, e.regionStart);
    regionEnd = std::max(regionEnd, e.regionEnd);
  };
  if (snv) widen(*snv);
  if (sv) widen(*sv);
}

void Tolvane::Engine::exec(Locus begin, Locus end) {
  if (sw.sv_solver) return;
  // Starts at the end of the processed stretch and falls back to the earliest position either
  // detector reports: for an end of 2000, values of 1900 and 1700 leave 1700. That way the slower
  // detector's region is not cut short.
  regionStart = end;
  for (Algo::Engine* e : {static_cast<Algo::Engine*>(snv.get()), static_cast<Algo::Engine*>(sv.get())})
    if (e) {
      e->exec(begin, end);
      regionStart = std::min(regionStart, e->regionStart);
    }
}

Algo::Result* Tolvane::Engine::done() {
  auto r = std::make_unique<Result>();
  if (sw.sv_solver) return r.release();
  if (snv) {
    Algo::Result* s = snv->done();
    // A result of an unexpected type leaves the part null and is deleted here, because nothing
    // else would own it. A null result passes through without effect.
    r->snv = dynamic_cast<VAzuvuvivozaNovoBase::Result*>(s);
    if (!r->snv) delete s;
  }
  if (sv) {
    Algo::Result* s = sv->done();
    r->sv = dynamic_cast<TNsv::Result*>(s);
    if (!r->sv) delete s;
  }
  return r.release();
}
