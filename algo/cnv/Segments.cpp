#include "algo/cnv/Segments.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/metrics/ReadMetrics.h"
#include "base/exception.h"

namespace cnv {

Segment::Segment(Segments* o, const std::string& c, int32_t s, int32_t e)
    : contig(c),
      owner(o),
      start(s),
      end(e),
      n(e - s),
      values(o->values.begin() + s, o->values.begin() + e),
      min_width(o->min_width),
      alpha(o->alpha),
      nperm(o->nperm),
      p_method(o->p_method),
      kmax(o->kmax),
      nmin(o->nmin),
      eta(o->eta),
      trim(o->trim),
      undo_prune(o->undo_prune),
      undo_SD(o->undo_SD) {}

Segments::Segments(const std::vector<const Interval*>& t, const double* v, int32_t n)
    : probeCount(n), targets(t), source(v), values(v, v + n) {
  for (int32_t i = 0; i < n && static_cast<size_t>(i) < targets.size(); ++i) {
    if (contigs.empty() || contigs.back().name != targets[static_cast<size_t>(i)]->contig)
      contigs.push_back({targets[static_cast<size_t>(i)]->contig, 0});
    ++contigs.back().count;
  }
}

Segments::~Segments() = default;

void Segments::write(const std::string& path, const std::string& sample, const std::vector<std::string>& contigOrder) const {
  MetricFile file;
  if (const int err = file.tryOpen(path))
    throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), strerror(err)));
  FILE* fp = file.stream();
  fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", fp);
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < segments.size(); ++i) first.emplace(segments[i]->contig, i);
  for (const std::string& c : contigOrder) {
    auto it = first.find(c);
    if (it == first.end()) continue;
    for (size_t i = it->second; i < segments.size() && segments[i]->contig == c; ++i) {
      const Segment& s = *segments[i];
      const Interval& a = *targets[static_cast<size_t>(s.start)];
      const Interval& b = *targets[static_cast<size_t>(s.end - 1)];
      fprintf(fp, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample.c_str(), s.contig.c_str(), static_cast<int>(a.start + 1),
              static_cast<int>(b.end), s.n, s.mean, s.call > 0 ? "+" : s.call < 0 ? "-" : "0");
    }
  }
  file.close(name);
}

std::unique_ptr<Segments> Segments::read(const std::string& sample, const std::string& path,
                                         const std::vector<const Interval*>& targets, const double* values,
                                         int32_t n) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument("Failed to open file segment file.");
  auto out = std::make_unique<Segments>(targets, values, n);
  int32_t b = 0;
  char buf[1000];
  std::vector<std::string> fields;
  auto fail = [&](const char* message) {
    fclose(f);
    throw RuntimeError(message);
  };
  while (fgets(buf, sizeof buf, f)) {
    if (buf[0] == '#' || strncmp(buf, "Sample", 6) == 0) continue;
    size_t s = 0, e = strlen(buf);
    while (s < e && isspace(static_cast<unsigned char>(buf[s]))) ++s;
    while (e > s && isspace(static_cast<unsigned char>(buf[e - 1]))) --e;
    fields.clear();
    const std::string line(buf + s, e - s);
    size_t from = 0;
    for (size_t i = 0; i <= line.size(); ++i)
      if (i == line.size() || line[i] == '\t') {
        fields.push_back(line.substr(from, i - from));
        from = i + 1;
      }
    if (fields.size() != 7) fail("CNV result file  is ill-formed.");
    if (fields[0] != sample) fail("Sample name of the CNV result file does not match.");
    const std::string& contig = fields[1];
    const unsigned long start = strtoul(fields[2].c_str(), nullptr, 0);
    const unsigned long end = strtoul(fields[3].c_str(), nullptr, 0);
    const long count = strtol(fields[4].c_str(), nullptr, 10);
    const float mean = strtof(fields[5].c_str(), nullptr);
    const int32_t call = fields[6] == "+" ? 1 : fields[6] == "-" ? -1 : 0;
    const bool fits = count >= 1 && b + count <= n && static_cast<size_t>(b + count) <= targets.size() &&
                      contig == targets[static_cast<size_t>(b)]->contig &&
                      static_cast<unsigned long>(targets[static_cast<size_t>(b)]->start) + 1 == start &&
                      static_cast<unsigned long>(targets[static_cast<size_t>(b + count - 1)]->end) == end;
    if (!fits) fail("Interval list contig/start/end locus does not match those in the CNV result file.");
    auto seg = std::make_unique<Segment>(out.get(), contig, b, b + static_cast<int32_t>(count));
    seg->call = call;
    seg->mean = mean;
    out->segments.push_back(std::move(seg));
    b += static_cast<int32_t>(count);
  }
  fclose(f);
  return out;
}

}  // namespace cnv
