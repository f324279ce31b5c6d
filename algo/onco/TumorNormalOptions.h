// Option rows that the tumor/normal haplotype callers share: samples,
// germline and panel-of-normals resources, the LOD thresholds,
// contamination, read-threading pruning and given alleles.
#pragma once

#include "algo/algo/OptionSet.h"

namespace onco {

// callPonSitesHelp: the help of call_pon_sites; trimAdaptor: list the
// trim_adaptor row (before trim_soft_clip).
OptionSet::Rows somaticCallerRows(const char* callPonSitesHelp, bool trimAdaptor);

}  // namespace onco
