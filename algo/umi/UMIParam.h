// The settings record of UMI consensus and of the UMI error models, with
// the nested block that every trainable error model copies.
//
// Scalars, strings and containers are copied deeply by assignment; the
// three shared pointers (training intervals, training intervals by contig
// id, Smith-Waterman scores) are shared between all copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/smithwaterman.h"

class IntervalList;

namespace UMI_MODEL {
struct TidInterval {
  int32_t tid;
  uint32_t start;
  uint32_t end;
};
}  // namespace UMI_MODEL

struct UMIModelParam {
  int32_t err_model_mode = 3;  // bit 0 substitution model, bit 1 indel model
  int32_t debug = 0;
  int32_t reserved0 = 0;
  int32_t indel_err_cutoff = 10;
  int32_t rep_len_thresh = 10;
  int32_t max_rep_unit_len = 0;
  int32_t err_model_train_min_base_qual = 10;
  int32_t err_model_train_min_base_qual2 = -1;
  int32_t reserved1 = 0;
  int32_t locus_min_depth = 1000;
  int32_t locus_max_sites = 1000000;
  double locus_max_delta = 1.0;
  int32_t err_model_train_mode = 1;
  int32_t indel_err_model_train_mode = 2;
  int64_t err_model_train_data_size = 2000000;
  int64_t err_model_min_train_data_size = 100;
  int64_t indel_err_model_train_data_size = 10000000;
  int64_t indel_err_model_min_train_data_size = 1000;
  double indel_err_ext = 0.1;
  std::shared_ptr<std::vector<UMI_MODEL::TidInterval>> training_tid_intervals;
  int32_t max_repeat_unit_size = 2;
  int32_t min_repeat_count = 4;
  int32_t max_repeat_count = 100;
  int32_t repeat_min_map_qual = 20;
  int32_t repeat_min_group_count = 100;
  double repeat_min_decay = 1.5;
  std::string repeat_detail;
  std::string repeat_model;
};

struct UMIParam {
  UMIParam();
  UMIParam(const UMIParam& o) = default;
  UMIParam& operator=(const UMIParam& o);
  ~UMIParam() = default;

  // Derives the probabilities of the four Phred rates; pads and normalises
  // the training region when one is set.
  void init();

  int32_t mode = 2;
  int32_t duplex = -1;
  int32_t debug = 0;
  int32_t output_overlapped_pairs = 0;
  int32_t duplex_umi_protocol = 0;
  int32_t no_duplex_strand_bit = 0;  // suppresses the duplex strand bit of duplicate marking
  int32_t use_repeat_model = 0;
  int32_t tag_stat = 0;
  std::string read_group;
  std::string read_name_prefix = "UMI-";
  std::string read_group_id;
  std::map<std::string, std::string> read_group_fields;
  std::set<std::string> copy_tags;
  std::string umi_tag = "XR";
  std::string group_tag = "MI";
  std::string group_size_tag = "XZ";
  std::string save_model, load_model, save_indel_model, load_indel_model, save_duplex_model, load_duplex_model,
      save_duplex_indel_model, load_duplex_indel_model;
  std::shared_ptr<IntervalList> training_intervals;
  std::string training_region;
  int32_t region_padding = 0;
  int32_t min_map_qual = 0;
  int32_t min_base_qual = 0;
  int32_t min_consensus_base_qual = 40;
  bool cap_base_qual = true;
  bool second_switch = false;
  int32_t pre_umi_error_rate = 255;
  int32_t post_umi_error_rate = 255;
  double pre_umi_error_prob = 0;
  double post_umi_error_prob = 0;
  double pre_umi_keep_prob = 0;
  int32_t pre_umi_ins_rate = 255;
  int32_t pre_umi_del_rate = 255;
  double pre_umi_ins_prob = 0;
  double pre_umi_del_prob = 0;
  double max_base_error_rate = 0.1;
  double max_n_fraction = 0.05;
  int32_t max_edit_dist = 1;
  int32_t min_reads = 1;
  int32_t duplex_per_strand_min_reads = 1;
  int32_t duplex_training_per_strand_min_reads = 2;
  int32_t reserved_count = 5;
  int32_t coord_cmp_tol = 0;
  int32_t edit_dist_tol = -1;
  int32_t softclip_consensus_mode = 0;
  int32_t local_realign_nonoverlap = 1;
  int32_t column_vote = 1;  // handed by the consensus caller to its column vote
  UMIModelParam model;
  int32_t sorted_output = 1;
  std::shared_ptr<SMITHWATERMAN::Parameters> softclip_consensus_sw_param;
};
