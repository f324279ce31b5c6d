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

namespace cnv {

void TargetWeightMatrix::appendColumns(const TargetWeightMatrix& other) {
  sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
  for (size_t i = 0; i < nRows; ++i) rows_[i].insert(rows_[i].end(), other.rows_[i].begin(), other.rows_[i].end());
  nCols += other.nCols;
}

namespace {

// Fields of a line split at every tab (empty fields kept) after white space
// is stripped from both ends.
void splitTabs(std::string& line, std::vector<std::string>& out) {
  out.clear();
  size_t b = 0, e = line.size();
  while (b < e && isspace(static_cast<unsigned char>(line[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(line[e - 1]))) --e;
  size_t s = b;
  for (size_t i = b; i <= e; ++i) {
    if (i == e || line[i] == '\t') {
      out.emplace_back(line, s, i - s);
      s = i + 1;
    }
  }
}

}  // namespace

std::unique_ptr<TargetWeightMatrix> readTargetWeights(const std::string& path, bool oneBasedStart) {
  auto entries = std::make_shared<std::deque<IntervalListEntry>>();
  auto contigs = std::make_shared<std::deque<std::string>>();
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
  bool header = false;
  FILE* f = fopen(path.c_str(), "r");
  if (f) {
    std::string line;
    std::vector<std::string> fields;
    char buf[65536];
    bool eof = false;
    while (!eof) {
      line.clear();
      // One whole line, however long.
      for (;;) {
        if (!fgets(buf, sizeof buf, f)) {
          eof = true;
          break;
        }
        line += buf;
        if (!line.empty() && line.back() == '\n') break;
      }
      if (line.empty()) continue;
      if (line[0] == '#') continue;
      splitTabs(line, fields);
      if (fields[0] == "contig") {
        if (fields.size() < 5) {
          fclose(f);
          throw RuntimeError("Incomplete header in the input file.");
        }
        names.insert(names.end(), fields.begin() + 4, fields.end());
        header = true;
        continue;
      }
      if (!header) {
        fclose(f);
        throw RuntimeError("Ill-constructed input data file.");
      }
      if (fields.size() < names.size() + 4) continue;
      if (contigs->empty() || contigs->back() != fields[0]) contigs->push_back(fields[0]);
      IntervalListEntry e;
      e.contig = contigs->back().c_str();
      e.start = static_cast<Locus>(strtoul(fields[1].c_str(), nullptr, 0));
      if (oneBasedStart) e.start -= 1;
      e.end = static_cast<Locus>(strtoul(fields[2].c_str(), nullptr, 0));
      e.name = fields[3];
      entries->push_back(std::move(e));
      std::vector<double> v(names.size());
      for (size_t j = 0; j < names.size(); ++j) v[j] = strtod(fields[4 + j].c_str(), nullptr);
      rows.push_back(std::move(v));
    }
    fclose(f);
  }
  if (rows.empty()) throw RuntimeError("Incorrect input target weights file.");
  auto m = std::make_unique<TargetWeightMatrix>(rows.size(), names.size());
  // Rows read before a later header are short: their missing values are 0.
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j) m->set(i, j, rows[i][j]);
  m->sampleNames = std::move(names);
  for (const IntervalListEntry& e : *entries) m->targets.push_back(&e);
  m->ownedTargets = std::move(entries);
  m->ownedContigs = std::move(contigs);
  return m;
}

}  // namespace cnv
