#include "algo/cnv/cnvdebug.h"

namespace cnv {
int32_t debugLevel = 0;
}  // namespace cnv
