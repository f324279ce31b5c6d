/*
 * Sets up the structural variant run and steers its stages. The constructor parses the options,
 * checks which files the chosen stage needs, loads the model and sizes the coverage bins, so that
 * a bad setup fails before reads are processed. Engines then work on shards, and merge() folds
 * their alignments, coverage and read counts into the members of this object. Finally done() picks
 * the steps by param.stage; in stage -1 collection, clustering and calling run in that order and
 * hand their data on through those same members.
 */
#include "algo/sv/LongReadSv/LongReadSv.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "algo/algo/OptionSet.h"
#include "algo/sv/LongReadSv/CandidateModel.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/saturate.h"
#include "base/version.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/read.h"

namespace {

// Every entry takes an argument; five are listed by the usage.
const OptionSet::Entry kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"min_sv_size", 1, 0, "Minimum sv size (default: 40)"},
    {"max_sv_size", 1, 0, nullptr},
    {"max_bnd_off_dist", 1, 0, nullptr},
    {"min_bridge", 1, 0, nullptr},
    {"min_sv_cluster", 1, 0, nullptr},
    {"stage", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"candidate", 1, 0, nullptr},
    {"signature", 1, 0, nullptr},
    {"min_dp", 1, 0, "Minimum depth (default: 2)"},
    {"min_af", 1, 0, "Minimum af (default 0.15)"},
    {"bnd_vcf", 1, 0, nullptr},
    {"max_var_size_bndf", 1, 0, nullptr},
    {"max_depth", 1, 0, nullptr},
    {"indel_ignore_bnd", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"ignore_bnd", 1, 0, nullptr},
    {"group_shard_size", 1, 0, nullptr},
    {"truth_bed", 1, 0, nullptr},
    {"truth_vcf", 1, 0, nullptr},
    {"train_param", 1, 0, nullptr},
    {"model", 1, 0, "Model file name"},
    {"debug_group", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Base 10, trailing characters not checked.
int32_t readInt(const char* s) { return static_cast<int32_t>(strtol(s, nullptr, 10)); }

}  // namespace

static TemplateAlgoBuilder<LongReadSV> longReadSvBuilder("LongReadSV");

Read* MainReadFilter::apply(Read* read) {
  if (std::strcmp(read->name, target->name) != 0) return nullptr;
  // In SAM flags 0x100 marks a secondary and 0x800 a supplementary record. They carry the same
  // name as the primary one, so the name test alone would let several records of a read through.
  if (read->flag & (0x100 | 0x800)) return nullptr;
  return read;
}

// Weighted mean without a running sum: the old mean weighs count and the new value weighs n. For
// mean 1000, count 3, n 1 and add 2000, f is 0.75 and the result is 1250. With count 0 the result
// is add itself. The sum count + n must not be zero, and the fraction is cut off at every step.
uint64_t LongReadSV::meanStep(uint64_t mean, uint64_t count, uint64_t n, double add) {
  const double f = static_cast<double>(count) / static_cast<double>(count + n);
  return sat_cast<uint64_t>(std::trunc(std::fma(static_cast<double>(mean), f, add * (1.0 - f))));
}

LongReadSV::LongReadSV(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  modes = 1 << Traversal;
  {
    const std::string cmd = algoCommandLine(c.commandLine, argc, argv, CommandLineForm::Quoted);
    cmdLine = cmd;
    char date[64];
    const time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
    const std::string key = "PelmorixCommandLine." + name;
    header.addEntry(key.c_str(), name.c_str(), "Version", (std::string("\"") + kProgramVersion + "\"").c_str(),
                    "Date", date, "CommandLine", cmd.c_str(), nullptr);
  }
  OptionSet opts;
  opts.addTable(kOptions);
  // After printing help the constructor returns early, so candidateModel, contigs and the coverage
  // bins stay unset.
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]")))
    return;
  int ch, idx = 0;
  Param& p = param;
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    if (ch != 0) {
      opts.reset();
      throw InvalidArgument(name + ": unknown option");
    }
    const std::string opt = opts.getEntries()[static_cast<size_t>(idx)].name;
    const char* v = optarg ? optarg : "";
    if (opt == "min_map_qual") {
      p.min_map_qual = optionInt(name, opt, v);
      if (p.min_map_qual < 0 || p.min_map_qual > 255) throw InvalidArgument(name + ": invalid min_map_qual " + v);
    } else if (opt == "read_flag_mask") {
      p.read_flag_mask = static_cast<uint32_t>(
          parseReadFlagMask(static_cast<int>(p.read_flag_mask), v, static_cast<int>(p.fixed_flag_mask)));
    } else if (opt == "min_sv_size") {
      p.min_sv_size = optionInt(name, opt, v);
      if (p.min_sv_size < 0) throw InvalidArgument(name + ": invalid min_sv_size " + v);
    } else if (opt == "max_sv_size") {
      p.max_sv_size = optionInt(name, opt, v);
      if (p.max_sv_size < 0) throw InvalidArgument(name + ": invalid max_sv_size " + v);
    } else if (opt == "max_bnd_off_dist") {
      p.max_bnd_off_dist = optionInt(name, opt, v, 0);
    } else if (opt == "min_bridge") {
      p.min_bridge = optionInt(name, opt, v, 0);
    } else if (opt == "min_sv_cluster") {
      p.min_sv_cluster = optionInt(name, opt, v, 0);
    } else if (opt == "stage") {
      // Its values (-1, 0, 1, 2, 98, 99) are checked with their own message below.
      p.stage = optionInt(name, opt, v);
    } else if (opt == "debug") {
      p.debug = optionInt(name, opt, v, 0);
    } else if (opt == "candidate") {
      candidate = v;
    } else if (opt == "signature") {
      signature = v;
    } else if (opt == "min_dp") {
      p.min_dp = optionInt(name, opt, v);
      if (p.min_dp < 0) throw InvalidArgument(name + ": invalid min_dp " + v);
    } else if (opt == "min_af") {
      p.min_af = optionDouble(name, opt, v);
      // The range test is negated as a whole so that NaN, for which both comparisons are false, is
      // refused too.
      if (!(p.min_af >= 0 && p.min_af <= 1)) throw InvalidArgument(name + ": invalid min_af " + v);
    } else if (opt == "bnd_vcf") {
      bnd_vcf = v;
    } else if (opt == "max_var_size_bndf") {
      p.max_var_size_bndf = optionInt(name, opt, v, 0);
    } else if (opt == "max_depth") {
      p.max_depth = optionInt(name, opt, v, 0);
    } else if (opt == "indel_ignore_bnd") {
      p.indel_ignore_bnd = optionInt(name, opt, v, 0, 1) != 0;
    } else if (opt == "bam_output") {
      bam_output = v;
    } else if (opt == "ignore_bnd") {
      p.ignore_bnd = optionInt(name, opt, v, 0, 1) != 0;
    } else if (opt == "group_shard_size") {
      p.group_shard_size = optionInt(name, opt, v, 0);
    } else if (opt == "truth_bed") {
      truth_bed = v;
    } else if (opt == "truth_vcf") {
      truth_vcf = v;
    } else if (opt == "train_param") {
      train_param = v;
    } else if (opt == "model") {
      model = v;
    } else if (opt == "debug_group") {
      p.debug_group = optionInt(name, opt, v);
    }
  }
  // The position of the first non-option argument is saved before the parser is reset, as optind
  // is global parser state.
  const int rest = optind;
  opts.reset();
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  output = argv[rest];
  // A training parameter file implies stage 98. An explicit stage of -1 cannot be told from the
  // default and is therefore accepted here as well.
  if (!train_param.empty()) {
    if (p.stage != 98 && p.stage != -1) throw InvalidArgument(name + ": invaid stage with --train_param");
    p.stage = 98;
  } else {
    const int s = p.stage;
    if (s != -1 && s != 0 && s != 1 && s != 2 && s != 98 && s != 99) throw InvalidArgument(name + ": invaid stage");
    if ((s == 0 || s == 1) && signature.empty()) throw InvalidArgument(name + ": missing signature file");
    // Stage -1 is not in this list because its candidates stay in memory between clustering and
    // calling; the other stages named here cannot run without the file name.
    if ((s == 1 || s == 2 || s == 99) && candidate.empty()) throw InvalidArgument(name + ": missing candidate file");
  }
  candidateModel = std::make_unique<CandidateModel>();
  if (!model.empty()) {
    candidateModel->loadModel(model);
    header.addLine("PelmorixModelID", candidateModel->model_id.c_str());
    // The model can bring its own call_mode and group_mode, which replace the defaults. Without
    // these entries both remain 0.
    auto it = candidateModel->other_options.find("call_mode");
    if (it != candidateModel->other_options.end()) p.call_mode = readInt(it->second.c_str());
    it = candidateModel->other_options.find("group_mode");
    if (it != candidateModel->other_options.end()) p.group_mode = readInt(it->second.c_str());
  } else if (p.stage == 2 || p.stage == -1) {
    throw InvalidArgument(name + ": missing model file");
  }
  // Must follow the model loading, which may have just set call_mode. The lower limit makes
  // groupCandidates() put a deletion of, say, 5000 bases into a cluster of its own, where the
  // default of 10000 would let it join its neighbours.
  if (p.call_mode == 1) p.small_sv_size = 2000;
  if (p.stage == 99) {
    if (truth_bed.empty()) throw InvalidArgument(name + ": missing truth_bed file");
    if (truth_vcf.empty()) throw InvalidArgument(name + ": missing truth_vcf file");
  }
  if (p.stage == 98 && train_param.empty()) throw InvalidArgument(name + ": missing train config file");
  // Stages 1, 98 and 99 can run without reads, but the reference is needed in every stage because
  // the contig list comes from it.
  if (p.stage != 1 && p.stage != 98 && p.stage != 99) {
    if (!ctx->reference && !ctx->reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
    if (!ctx->reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  }
  if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  ctx->reference->getContigs(contigs, contigIndex);
  contig_coverage.resize(contigs.size());
  // The bins cover the whole contig and leave one or two spare at the end: length 1050 with bins
  // of 100 gives 12, while the last base falls into bin 10. A bin size of 0 leaves the vectors
  // empty, and merge() then skips coverage.
  if (p.cov_bin_size != 0)
    for (size_t i = 0; i < contigs.size(); ++i)
      contig_coverage[i].assign(contigs[i].length / static_cast<uint32_t>(p.cov_bin_size) + 2, 0);
  if (p.stage == 98) {
    CandidateModelTrain check(name, 1, p.debug);
    check.checkParamFile(train_param);
  }
  if ((p.stage == 2 || p.stage == -1) && ctx->reads) {
    // saveRecord() writes a single genotype column per record, so the header must name exactly one
    // sample or the columns would not match it.
    const size_t n = sampleNames().size();
    if (n != 1)
      throw InvalidArgument(name + ": the reads must carry exactly one sample (SM of @RG), found " +
                            std::to_string(n));
  }
}

LongReadSV::~LongReadSV() = default;

Algo::Engine* LongReadSV::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// Takes ownership of the result and frees it on return; a null result is ignored.
void LongReadSV::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (!r) return;
  // Kept as the shard gave it: no copy, no growth of one large array.
  if (!r->aligns.empty()) alignParts.push_back(std::move(r->aligns));
  r->aligns.clear();
  auto it = contigIndex.find(shard.contig ? shard.contig : "");
  if (it != contigIndex.end() && param.cov_bin_size > 0) {
    std::vector<uint64_t>& cov = contig_coverage[static_cast<size_t>(it->second)];
    // Engine bins count from the shard start, so a shard starting at base 10000 with bins of 100
    // puts its bin k into contig bin 100 + k. Values are assigned, not added.
    const size_t s = shard.start / static_cast<uint32_t>(param.cov_bin_size);
    // The message does not stop the run; the loop bound below drops the bins that would lie past
    // the end of the contig.
    if (cov.size() < s + r->coverage.size())
      fprintf(stderr,
              "Assertion failed : shard %s:%d-%d coverage.size()%d >= shard_s_idx %d + r->coverage.size() %d",
              shard.contig, static_cast<int>(shard.start), static_cast<int>(shard.end), static_cast<int>(cov.size()),
              static_cast<int>(s), static_cast<int>(r->coverage.size()));
    for (size_t k = 0; k < r->coverage.size() && s + k < cov.size(); ++k) cov[s + k] = r->coverage[k];
  }
  if (r->readCount > 0) {
    // The mean has to be updated while readCount still holds the old total, since that is its
    // weight. The test for a positive count also keeps meanStep() from dividing zero by zero.
    meanReadLen = meanStep(meanReadLen, readCount, r->readCount, static_cast<double>(r->meanReadLen));
    readCount += r->readCount;
  }
}

void LongReadSV::done() {
  const int s = param.stage;
  if (s == -1 || s == 0) {
    collect();
    fprintf(stderr, "Parsed reads %d, avg_read_len %d\n", static_cast<int>(readCount), static_cast<int>(meanReadLen));
  }
  // Clustering works on what collection left behind and calling on what clustering left behind, so
  // these calls cannot be reordered.
  if (s == -1 || s == 1) clusterStage();
  if (s == -1 || s == 2) callStage();
  if (s == 99) makeTrainingTables();
  if (s == 98) trainStage();
}

void LongReadSV::trainStage() {
  // Without a pool, or with one that has no workers, training gets one thread.
  const int threads = ctx->pool && !ctx->pool->workers.empty() ? static_cast<int>(ctx->pool->workers.size()) : 1;
  CandidateModelTrain trainer(name, threads, param.debug);
  CandidateModel m;
  m.setFeatures({});
  // In this stage the positional output argument is the trainer's output path and not a VCF.
  trainer.train(train_param, m, output);
}
