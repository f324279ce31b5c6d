// A test-only algorithm that plays the composite caller's part for the
// structural-variant detection core: it takes the TNsv options plus the
// settings the composite caller sets, builds TNsv through its owner
// constructor (so the engines and merge are TNsv's own), and in done runs
// TNsv::done and then the detection core into its output path. Registered
// by the programs that include this header (tests, benchmarks), never by
// driver itself.
//
// Options: --tumor_sample S --normal_sample S --syn_mode N --sv_type LIST
//   --MinSVSize N --MaxSVSize N --min_map_qual N --SVIntrusionThres N
//   --min_isize N --max_isize N --pairend_mode N --sv_debug
//   --output_sv_pileup --sv_map_cmd TEXT --minMatchLen N --gaptolinit N
//   --min_read_support N --min_mut_len N --max_seq_padding N
//   --init_min_read_support N --max_locus_gap N --min_maq_sv N
//   --read_flag_mask TEXT, --data_tmp_output PATH --mate_tmp_output PATH
//   (keep the evidence files), and the output path last.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/RunTNsv.h"
#include "algo/TNsv/TNsvAlgo.h"
#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/tempfile.h"
#include "readdata/fahandle.h"

namespace tnsvtest {

struct CoreOptions {
  TNsv::OncoSVAlgoParam param;
  std::string names[5];  // normal, tumor, output, data, mate
  std::string mapCommand;
  std::string keep[2];  // copies of the data and mate evidence files (bench and debugging)
  bool mapGiven = false, debug = false, pileup = false;
};

inline CoreOptions parseCoreOptions(int argc, char** argv) {
  static const OptionSet::Entry table[] = {
      {"tumor_sample", 1, 0, nullptr},  {"normal_sample", 1, 0, nullptr},    {"syn_mode", 1, 0, nullptr},
      {"sv_type", 1, 0, nullptr},       {"MinSVSize", 1, 0, nullptr},        {"MaxSVSize", 1, 0, nullptr},
      {"min_map_qual", 1, 0, nullptr},  {"SVIntrusionThres", 1, 0, nullptr}, {"min_isize", 1, 0, nullptr},
      {"max_isize", 1, 0, nullptr},     {"pairend_mode", 1, 0, nullptr},     {"sv_debug", 0, 0, nullptr},
      {"output_sv_pileup", 0, 0, nullptr}, {"sv_map_cmd", 1, 0, nullptr},    {"minMatchLen", 1, 0, nullptr},
      {"gaptolinit", 1, 0, nullptr},    {"min_read_support", 1, 0, nullptr}, {"min_mut_len", 1, 0, nullptr},
      {"max_seq_padding", 1, 0, nullptr}, {"init_min_read_support", 1, 0, nullptr},
      {"max_locus_gap", 1, 0, nullptr}, {"min_maq_sv", 1, 0, nullptr},       {"read_flag_mask", 1, 0, nullptr}, {"data_tmp_output", 1, 0, nullptr}, {"mate_tmp_output", 1, 0, nullptr},
      {nullptr, 0, 0, nullptr},
  };
  const std::string name = argv[0];
  OptionSet opts;
  opts.addTable(table);
  CoreOptions o;
  TNsv::OncoSVAlgoParam& p = o.param;
  int c, idx = 0;
  while ((c = opts.parse(argc, argv, &idx)) != -1) {
    if (c != 0) {
      opts.reset();
      throw InvalidArgument(name + ": unknown option");
    }
    const std::string opt = opts.getEntries()[static_cast<size_t>(idx)].name;
    const std::string arg = optarg ? optarg : "";
    const int32_t v = static_cast<int32_t>(strtol(arg.c_str(), nullptr, 10));
    if (opt == "tumor_sample") o.names[1] = arg;
    else if (opt == "normal_sample") o.names[0] = arg;
    else if (opt == "syn_mode") p.syn_mode = v;
    else if (opt == "sv_type") p.sv_type = arg;
    else if (opt == "MinSVSize") p.MinSVSize = v, p.MinSVSize_given = 1;
    else if (opt == "MaxSVSize") p.MaxSVSize = v, p.MaxSVSize_given = 1;
    else if (opt == "min_map_qual") p.min_maq_sv = v, p.min_map_qual_given = 1;
    else if (opt == "SVIntrusionThres") p.SVIntrusionThres = v, p.SVIntrusionThres_given = 1;
    else if (opt == "min_isize") p.min_isize = v;
    else if (opt == "max_isize") p.max_isize = v;
    else if (opt == "pairend_mode") p.pairend_mode = v;
    else if (opt == "sv_debug") o.debug = true;
    else if (opt == "output_sv_pileup") o.pileup = true;
    else if (opt == "sv_map_cmd") o.mapCommand = arg, o.mapGiven = true;
    else if (opt == "minMatchLen") p.minMatchLen = v;
    else if (opt == "gaptolinit") p.gaptolinit = v;
    else if (opt == "min_read_support") p.min_read_support = v;
    else if (opt == "min_mut_len") p.min_mut_len = v;
    else if (opt == "max_seq_padding") p.max_seq_padding = v;
    else if (opt == "init_min_read_support") p.init_min_read_support = v;
    else if (opt == "max_locus_gap") p.max_locus_gap = v;
    else if (opt == "min_maq_sv") p.min_maq_sv = v;
    else if (opt == "read_flag_mask") p.read_flag_mask = arg;
    else if (opt == "data_tmp_output") o.keep[0] = arg;
    else if (opt == "mate_tmp_output") o.keep[1] = arg;
  }
  const int rest = optind;
  opts.reset();
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  if (rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  o.names[2] = argv[rest];
  return o;
}

class TNsvCoreCaller : public TNsv {
 public:
  TNsvCoreCaller(const AlgoContext& ctx, int argc, char** argv)
      : TNsvCoreCaller(ctx, argv[0], parseCoreOptions(argc, argv)) {}

  void done() override {
    TNsv::done();
    const std::string* from[2] = {&dataPath, &matePath};
    for (int k = 0; k < 2; ++k) {
      if (opts.keep[k].empty()) continue;
      std::filesystem::copy_file(*from[k], opts.keep[k], std::filesystem::copy_options::overwrite_existing);
      for (const char* index : {".tbi", ".csi"})
        if (std::filesystem::exists(*from[k] + index))
          std::filesystem::copy_file(*from[k] + index, opts.keep[k] + index,
                                     std::filesystem::copy_options::overwrite_existing);
    }
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(contigs, byName);
    std::vector<std::string> tags;
    if (opts.pileup) tags = {"sv_normal_pileup", "sv_tumor_pileup"};
    const std::string names[2] = {normalSample, tumorSample};
    // the realignment files: a unique base name in the run's private temporary directory
    const std::string realign = opts.mapGiven ? make_temp_file(ctx->tempDir, "sv_map_tmp", 0) : "";
    struct RemoveBase {
      const std::string& path;
      ~RemoveBase() {
        if (!path.empty()) unlink(path.c_str());
      }
    } removeBase{realign};
    tnsv::RunTNsv(name, ctx->pool, dataPath.c_str(), matePath.c_str(), output.c_str(), param, names,
                  opts.mapGiven ? opts.mapCommand.c_str() : nullptr, ctx->reference->getPath().c_str(),
                  realign.c_str(), tags, contigs, opts.debug, ctx->reference, *ctx->reads, tumorId, param,
                  ctx->tempDir);
  }

 private:
  TNsvCoreCaller(const AlgoContext& ctx, const char* name, CoreOptions o)
      : TNsv(ctx, name, o.param, o.names), opts(std::move(o)) {}
  CoreOptions opts;
};

}  // namespace tnsvtest
