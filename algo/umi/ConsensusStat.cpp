/*
 * Sums consensus metrics from record to record, and turns a record into a text report and back.
 * The write method puts labelled scalars first and then sections that each start after a blank
 * line; read uses the same labels and blank lines to pick the field or table for each row. A label
 * or section header changed in one must therefore change in the other. The error rates go to
 * standard error only, so reading a report back does not restore the counters behind them.
 */
#include "algo/umi/ConsensusStat.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A line shorter than the prefix compares as unequal, so callers need no length check.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

void errorRates(const char* title, int64_t obs, int64_t sub, int64_t ins, int64_t del) {
  // Zero observations print nothing, which also keeps a zero out of the divisions below. With obs
  // 200 and sub 1 the printed sub rate is 0.005.
  if (!obs) return;
  fprintf(stderr, "\n%s nobs %ld nsub %ld sub rate %g", title, static_cast<long>(obs), static_cast<long>(sub),
          static_cast<double>(sub) / static_cast<double>(obs));
  if (ins || del)
    fprintf(stderr, " nins %ld ins rate %g ndel %ld del rate %g", static_cast<long>(ins),
            static_cast<double>(ins) / static_cast<double>(obs), static_cast<long>(del),
            static_cast<double>(del) / static_cast<double>(obs));
  fputc('\n', stderr);
}

void corrections(FILE* out, const char* title, const int64_t* groups, const int64_t* reads) {
  int64_t sum = 0;
  for (int k = 0; k < 10; ++k) sum += groups[k];
  if (!sum) return;
  fprintf(out, "\n%s\nnecc\tgroups\treads\n", title);
  // Slot k is printed as k + 1, so groups[2] appears as necc 3. The group count alone decides
  // whether a row appears.
  for (int k = 0; k < 10; ++k)
    if (groups[k]) fprintf(out, "%d\t%ld\t%ld\n", k + 1, static_cast<long>(groups[k]), static_cast<long>(reads[k]));
}

void qualities(FILE* out, const char* title, const int64_t* hist, int64_t total) {
  fprintf(out, "\n%s\nBQ\tbases\tratio\n", title);
  // Only nonzero counts give a row, so an all-zero histogram prints its header and never divides
  // by its zero total.
  for (int q = 0; q < 128; ++q)
    if (hist[q])
      fprintf(out, "%d\t%ld\t%.6f\n", q, static_cast<long>(hist[q]),
              static_cast<double>(hist[q]) / static_cast<double>(total));
}

void addMap(std::map<int32_t, int64_t>& to, const std::map<int32_t, int64_t>& from) {
  // A key new to the target starts at zero, so the sum also covers sizes seen on one side only.
  for (const auto& [k, v] : from) to[k] += v;
}

// One line with its newline; false at the end of the stream.
bool readLine(FILE* in, std::string& line) {
  line.clear();
  // The character is held in an int so that EOF stays distinct from a 0xFF byte.
  for (int c; (c = fgetc(in)) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  // Text after the last newline still counts as a line: a stream of "a", newline, "b" gives two
  // lines and then false.
  return !line.empty();
}

bool isBlank(const std::string& line) { return line == "\n" || line.empty() || line == "\r\n"; }

}  // namespace

void ConsensusStat::add(const ConsensusStat& o) {
  nobs += o.nobs;
  nsub += o.nsub;
  nins += o.nins;
  ndel += o.ndel;
  duplexNobs += o.duplexNobs;
  duplexNsub += o.duplexNsub;
  duplexNins += o.duplexNins;
  duplexNdel += o.duplexNdel;
  addMap(groupSizeHistogram, o.groupSizeHistogram);
  addMap(duplexHistogram, o.duplexHistogram);
  pairOverlap += o.pairOverlap;
  pairNonOverlap += o.pairNonOverlap;
  pairOverlap2 += o.pairOverlap2;
  pairNonOverlap2 += o.pairNonOverlap2;
  inputReads += o.inputReads;
  outputReads += o.outputReads;
}

// Keep this list in step with add: a counter summed there but not zeroed here would be counted
// again with the next group.
void ConsensusStat::clearAdded() {
  nobs = nsub = nins = ndel = 0;
  duplexNobs = duplexNsub = duplexNins = duplexNdel = 0;
  groupSizeHistogram.clear();
  duplexHistogram.clear();
  pairOverlap = pairNonOverlap = pairOverlap2 = pairNonOverlap2 = 0;
  inputReads = outputReads = 0;
}

void ConsensusStat::addAll(const ConsensusStat& o) {
  add(o);
  for (int k = 0; k < 10; ++k) {
    correctedGroups[k] += o.correctedGroups[k];
    correctedReads[k] += o.correctedReads[k];
    ambiguousGroups[k] += o.ambiguousGroups[k];
    ambiguousReads[k] += o.ambiguousReads[k];
  }
  for (int q = 0; q < 128; ++q) {
    inputBqHistogram[q] += o.inputBqHistogram[q];
    outputBqHistogram[q] += o.outputBqHistogram[q];
  }
}

void ConsensusStat::write(FILE* out) const {
  fprintf(out, "#UMI metrics\n");
  fprintf(out, "input reads: %ld\n", static_cast<long>(inputReads));
  fprintf(out, "output reads: %ld\n", static_cast<long>(outputReads));
  // The second pair of counters replaces the first as a unit when its sum is nonzero. With
  // pairOverlap 9, pairOverlap2 0 and pairNonOverlap2 5, the report shows 0 and 5.
  const bool second = pairOverlap2 + pairNonOverlap2 != 0;
  fprintf(out, "pair overlapped groups: %ld\n", static_cast<long>(second ? pairOverlap2 : pairOverlap));
  fprintf(out, "pair non-overlapped groups: %ld\n", static_cast<long>(second ? pairNonOverlap2 : pairNonOverlap));
  if (!groupSizeHistogram.empty()) {
    fprintf(out, "\n#group size histogram:\nsize\tcounts\n");
    for (const auto& [k, v] : groupSizeHistogram) fprintf(out, "%d\t%ld\n", k, static_cast<long>(v));
  }
  if (!duplexHistogram.empty()) {
    fprintf(out, "\n#duplex stat:\n");
    for (const auto& [k, v] : duplexHistogram) fprintf(out, "%d\t%ld\n", k, static_cast<long>(v));
  }
  errorRates("#consensus stat:", nobs, nsub, nins, ndel);
  errorRates("#duplex consensus stat:", duplexNobs, duplexNsub, duplexNins, duplexNdel);
  corrections(out, "#group corrections", correctedGroups, correctedReads);
  corrections(out, "#ambiguous group corrections", ambiguousGroups, ambiguousReads);
  int64_t T = 0, U = 0;
  for (int q = 0; q < 128; ++q) {
    T += inputBqHistogram[q];
    U += outputBqHistogram[q];
  }
  if (!T) return;
  qualities(out, "#input BQ hist", inputBqHistogram, T);
  qualities(out, "#output BQ hist", outputBqHistogram, U);
}

// Values found are assigned, not added, and whatever the report leaves out keeps its present
// value. As write skips zero rows, start from a fresh record to get the report's contents alone.
int ConsensusStat::read(FILE* in) {
  int result = 0;
  std::string line;
  struct Scalar {
    const char* label;
    int64_t* field;
  };
  // The overlap counts go to the first pair of counters whichever pair write took them from; write
  // prints them again as long as the second pair is zero.
  const Scalar scalars[] = {{"input reads:", &inputReads},
                            {"output reads:", &outputReads},
                            {"pair overlapped groups:", &pairOverlap},
                            {"pair non-overlapped groups:", &pairNonOverlap}};
  while (readLine(in, line)) {
    if (isBlank(line) || startsWith(line, "#UMI metrics")) continue;
    bool done = false;
    for (const Scalar& s : scalars) {
      if (!startsWith(line, s.label)) continue;
      long v = 0;
      // A known label without a number ends the whole read at once, unlike the errors further
      // down, which are noted in result while reading goes on.
      if (sscanf(line.c_str() + strlen(s.label), "%ld", &v) != 1) return -1;
      *s.field = v;
      done = true;
      break;
    }
    if (done) continue;
    // Sections: 0 a map, 1 a correction table, 2 a quality histogram.
    std::map<int32_t, int64_t>* map = nullptr;
    int64_t *groups = nullptr, *reads = nullptr, *hist = nullptr;
    if (startsWith(line, "#group size histogram:"))
      map = &groupSizeHistogram;
    else if (startsWith(line, "#duplex stat:"))
      map = &duplexHistogram;
    else if (startsWith(line, "#group corrections"))
      groups = correctedGroups, reads = correctedReads;
    else if (startsWith(line, "#ambiguous group corrections"))
      groups = ambiguousGroups, reads = ambiguousReads;
    else if (startsWith(line, "#input BQ hist"))
      hist = inputBqHistogram;
    else if (startsWith(line, "#output BQ hist"))
      hist = outputBqHistogram;
    if (!map && !groups && !hist) {
      fprintf(stderr, "Unknown line : %s", line.c_str());
      result = -1;
      continue;
    }
    // Only a blank line or the end of the stream closes a well-formed section. Without the blank
    // line, the next "#" header would be skipped like a column header and its rows stored in this
    // section.
    while (readLine(in, line) && !isBlank(line)) {
      const char c = line[0];
      // A leading minus is let through so that negative keys reach the map sections.
      if (c != '-' && (c < '0' || c > '9')) continue;  // a column header
      int key = 0;
      long a = 0, b = 0;
      if (map) {
        // A row that does not parse closes the section; the rows after it return to the outer
        // loop, which reports them as unknown lines.
        if (sscanf(line.c_str(), "%d%ld", &key, &a) != 2) {
          result = -1;
          break;
        }
        (*map)[key] = a;
      } else if (groups) {
        if (sscanf(line.c_str(), "%d%ld%ld", &key, &a, &b) != 3) {
          result = -1;
          break;
        }
        // The reverse of the shift in corrections: "3 7 21" stores 7 and 21 in slot 2. A key out
        // of range drops just its own row, and the section continues.
        if (key < 1 || key > 10) {  // no slot: not stored
          result = -1;
          continue;
        }
        groups[key - 1] = a;
        reads[key - 1] = b;
      } else {
        // The third column, the ratio, is not read, since write computes it afresh from the
        // counts.
        if (sscanf(line.c_str(), "%d%ld", &key, &a) != 2) {
          result = -1;
          break;
        }
        if (key < 0 || key > 127) {
          result = -1;
          continue;
        }
        hist[key] = a;
      }
    }
  }
  return result;
}
