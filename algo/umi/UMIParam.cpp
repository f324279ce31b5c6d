/*
 * Sets up, copies and completes the settings record. Rates are stored as Phred integers, and init
 * turns them into the probabilities, which stay 0 until it has run. Run it after the rates and the
 * training intervals are set; a copy of a completed record already carries the results.
 */
#include "algo/umi/UMIParam.h"

#include <cmath>

#include "readdata/interval.h"

// Other fields take the defaults of their declarations. Each record built this way gets a score
// object of its own, which is shared only once the record is copied.
UMIParam::UMIParam()
    : copy_tags{"XR", "RX", "MI", "BI", "BD", "XZ"},
      softclip_consensus_sw_param(std::make_shared<SMITHWATERMAN::Parameters>(1, -4, -6, -1)) {}

// Every field is listed by hand, while the copy constructor is defaulted. A new field must be
// added here too, or assignment would silently keep the old value.
UMIParam& UMIParam::operator=(const UMIParam& o) {
  if (this == &o) return *this;
  // Member-wise: the shared pointers take the source's object (the
  // source's count rises before the old object is released).
  mode = o.mode;
  duplex = o.duplex;
  debug = o.debug;
  output_overlapped_pairs = o.output_overlapped_pairs;
  duplex_umi_protocol = o.duplex_umi_protocol;
  no_duplex_strand_bit = o.no_duplex_strand_bit;
  use_repeat_model = o.use_repeat_model;
  tag_stat = o.tag_stat;
  read_group = o.read_group;
  read_name_prefix = o.read_name_prefix;
  read_group_id = o.read_group_id;
  read_group_fields = o.read_group_fields;
  copy_tags = o.copy_tags;
  umi_tag = o.umi_tag;
  group_tag = o.group_tag;
  group_size_tag = o.group_size_tag;
  save_model = o.save_model;
  load_model = o.load_model;
  save_indel_model = o.save_indel_model;
  load_indel_model = o.load_indel_model;
  save_duplex_model = o.save_duplex_model;
  load_duplex_model = o.load_duplex_model;
  save_duplex_indel_model = o.save_duplex_indel_model;
  load_duplex_indel_model = o.load_duplex_indel_model;
  // Both records now point at one interval list, so padding done by init through either of them
  // shows in both.
  training_intervals = o.training_intervals;
  training_region = o.training_region;
  region_padding = o.region_padding;
  min_map_qual = o.min_map_qual;
  min_base_qual = o.min_base_qual;
  min_consensus_base_qual = o.min_consensus_base_qual;
  cap_base_qual = o.cap_base_qual;
  second_switch = o.second_switch;
  pre_umi_error_rate = o.pre_umi_error_rate;
  post_umi_error_rate = o.post_umi_error_rate;
  pre_umi_error_prob = o.pre_umi_error_prob;
  post_umi_error_prob = o.post_umi_error_prob;
  pre_umi_keep_prob = o.pre_umi_keep_prob;
  pre_umi_ins_rate = o.pre_umi_ins_rate;
  pre_umi_del_rate = o.pre_umi_del_rate;
  pre_umi_ins_prob = o.pre_umi_ins_prob;
  pre_umi_del_prob = o.pre_umi_del_prob;
  max_base_error_rate = o.max_base_error_rate;
  max_n_fraction = o.max_n_fraction;
  max_edit_dist = o.max_edit_dist;
  min_reads = o.min_reads;
  duplex_per_strand_min_reads = o.duplex_per_strand_min_reads;
  duplex_training_per_strand_min_reads = o.duplex_training_per_strand_min_reads;
  reserved_count = o.reserved_count;
  coord_cmp_tol = o.coord_cmp_tol;
  edit_dist_tol = o.edit_dist_tol;
  softclip_consensus_mode = o.softclip_consensus_mode;
  local_realign_nonoverlap = o.local_realign_nonoverlap;
  column_vote = o.column_vote;
  model = o.model;
  sorted_output = o.sorted_output;
  softclip_consensus_sw_param = o.softclip_consensus_sw_param;
  return *this;
}

void UMIParam::init() {
  // Phred to probability: 30 gives 0.001, and the default 255 gives about 3.2e-26.
  auto prob = [](int32_t q) { return std::pow(10.0, -q / 10.0); };
  pre_umi_error_prob = prob(pre_umi_error_rate);
  post_umi_error_prob = prob(post_umi_error_rate);
  // For a rate of 30 this is 0.99925; for 255 the subtracted part is lost in rounding and the
  // result is exactly 1.
  pre_umi_keep_prob = 1 - 0.75 * pre_umi_error_prob;
  pre_umi_ins_prob = prob(pre_umi_ins_rate);
  pre_umi_del_prob = prob(pre_umi_del_rate);
  if (training_intervals) {
    // Padding comes first so that normalize works on the widened bounds. It changes the shared
    // list in place, so each further init call pads it again.
    training_intervals->pad(region_padding);
    training_intervals->normalize();
  }
}
