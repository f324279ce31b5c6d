#include "algo/cnv/TargetWeightMatrix.h"

#include <cstring>

#include "algo/metrics/ReadMetrics.h"
#include "base/exception.h"
#include "readdata/interval.h"

namespace cnv {

void TargetWeightMatrix::writeReadCountTable(const std::string& path) const {
  MetricFile file;
  if (const int err = file.tryOpen(path))
    throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), strerror(err)));
  FILE* fp = file.stream();
  fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", fp);
  for (const std::string& s : sampleNames) fprintf(fp, "\t%s", s.c_str());
  fputc('\n', fp);
  for (size_t i = 0; i < nRows; ++i) {
    const IntervalListEntry* t = i < targets.size() ? targets[i] : nullptr;
    if (t)
      fprintf(fp, "%s\t%d\t%d\t%s\t", t->contig, static_cast<int>(t->start), static_cast<int>(t->end), t->name.c_str());
    for (size_t j = 0; j < nCols; ++j) fprintf(fp, j ? "\t%g" : "%g", rows_[i][j]);
    fputc('\n', fp);
  }
  file.close("CNV");
}

}  // namespace cnv
