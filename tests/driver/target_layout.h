// Target layouts for the interval tests of the region callers, built from a
// whole-genome run's records, and the comparison of an interval run with
// the whole run inside the targets.
//
// The gap table: for each gap, a short first target and a 1 kb second
// target that starts `gap` bases after it; the first target holds no record
// of the whole run (nothing within 100 bases of it), and the second target
// starts 180 bases before one of the whole run's records, so that the
// second target's first calls come soon after a target that wrote none.
// The exome-like grid: 1 kb targets with 200-base gaps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace targetlayout {

// 0-based, half-open.
struct Target {
  long start = 0, end = 0;
};

struct Record {
  long pos = 0, end = 0;  // 0-based start, end of REF (or of the block)
  bool variant = false;   // an ALT other than <NON_REF> alone
  std::string line;
};

inline const long kGaps[] = {0, 1, 50, 200, 357, 358, 400, 457, 1000};
constexpr long kFirstLength = 150;
constexpr long kLead = 180;  // the anchor record's offset in the second target
constexpr long kSecondLength = 1000;

// Sites of a table whose first column is a 1-based position, as variant
// records of one base.
inline std::vector<Record> sites(const std::string& tsv) {
  std::vector<Record> out;
  std::istringstream in(testutil::read_file(tsv));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    Record r;
    r.pos = std::stol(line) - 1;
    r.end = r.pos + 1;
    r.variant = true;
    r.line = line;
    out.push_back(r);
  }
  return out;
}

// The data lines of one contig of a VCF (bcftools view -H), in file order.
inline std::vector<Record> records(const std::string& vcf, const std::string& contig) {
  int st = 0;
  std::istringstream in(testutil::run_output("bcftools view -H '" + vcf + "' 2>&1", &st));
  EXPECT_EQ(st, 0) << vcf;
  std::vector<Record> out;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    if (f.size() < 8 || f[0] != contig) continue;
    Record r;
    r.pos = std::stol(f[1]) - 1;
    r.end = r.pos + long(f[3].size());
    const size_t e = f[7].find("END=");
    if (e != std::string::npos && (e == 0 || f[7][e - 1] == ';')) r.end = std::stol(f[7].substr(e + 4));
    r.variant = f[4] != "<NON_REF>" && f[4] != ".";
    r.line = line;
    out.push_back(std::move(r));
  }
  return out;
}

// One pair of the gap table per gap, in order from `from`, each pair at
// least 1000 bases after the one before: the second target starts kLead
// bases before one of anchors, the first holds no variant record of whole.
// pairs receives the two targets of each gap (out has one merged target for
// gap 0). False when [from, to) is too short for the table.
inline bool gapTable(const std::vector<Record>& anchors, const std::vector<Record>& whole, long from, long to,
                     std::vector<Target>& out, std::map<long, std::pair<Target, Target>>* pairs = nullptr) {
  long cursor = from;
  for (long gap : kGaps) {
    bool placed = false;
    for (const Record& v : anchors) {
      const Target second{v.pos - kLead, v.pos - kLead + kSecondLength};
      const Target first{second.start - gap - kFirstLength, second.start - gap};
      if (first.start < cursor || second.end > to) continue;
      bool quiet = true;
      for (const Record& r : whole)
        if (r.variant && r.pos < first.end + 100 && r.end > first.start - 100) quiet = false;
      if (!quiet) continue;
      if (gap == 0) out.push_back({first.start, second.end});
      else {
        out.push_back(first);
        out.push_back(second);
      }
      if (pairs) (*pairs)[gap] = {first, second};
      cursor = second.end + 1000;
      placed = true;
      break;
    }
    if (!placed) return false;
  }
  return true;
}

// Targets of `length` bases with `gap` bases between them over [from, to).
inline void grid(long from, long to, long length, long gap, std::vector<Target>& out) {
  for (long s = from; s + length <= to; s += length + gap) out.push_back({s, s + length});
}

inline void writeBed(const std::string& path, const std::string& contig, const std::vector<Target>& targets) {
  std::ostringstream bed;
  for (const Target& t : targets) bed << contig << "\t" << t.start << "\t" << t.end << "\n";
  testutil::write_file(path, bed.str());
}

// The target holding pos at least margin bases from both of its ends, or
// null.
inline const Target* innerTarget(const std::vector<Target>& targets, long pos, long margin) {
  for (const Target& t : targets)
    if (pos >= t.start + margin && pos < t.end - margin) return &t;
  return nullptr;
}

// The variant records of run and whole that lie inside a target, at least
// margin bases from its ends, and differ: "missing" for a whole-run record
// the run lacks or writes otherwise, "extra" for a run record the whole run
// lacks. Empty when they agree.
inline std::string differences(const std::vector<Record>& whole, const std::vector<Record>& run,
                               const std::vector<Target>& targets, long margin) {
  auto inner = [&](const std::vector<Record>& recs) {
    std::vector<std::string> out;
    for (const Record& r : recs)
      if (r.variant && innerTarget(targets, r.pos, margin)) out.push_back(r.line);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> w = inner(whole), r = inner(run);
  std::vector<std::string> missing, extra;
  std::set_difference(w.begin(), w.end(), r.begin(), r.end(), std::back_inserter(missing));
  std::set_difference(r.begin(), r.end(), w.begin(), w.end(), std::back_inserter(extra));
  // CHROM:POS REF ALT of a line.
  auto site = [](const std::string& l) {
    std::vector<std::string> f;
    std::istringstream ls(l);
    for (std::string x; f.size() < 5 && std::getline(ls, x, '\t');) f.push_back(x);
    f.resize(5);
    return f[0] + ":" + f[1] + " " + f[3] + " " + f[4];
  };
  std::string text;
  for (const std::string& l : missing) text += "missing or different: " + site(l) + "\n";
  for (const std::string& l : extra) text += "extra: " + site(l) + "\n";
  return text;
}

// How many variant records of recs lie inside a target at least margin
// bases from its ends.
inline size_t innerCount(const std::vector<Record>& recs, const std::vector<Target>& targets, long margin) {
  size_t n = 0;
  for (const Record& r : recs) n += r.variant && innerTarget(targets, r.pos, margin) ? 1 : 0;
  return n;
}

// Where a gVCF run leaves a target base uncovered or writes a record that
// starts outside every target; empty when its records tile the targets.
inline std::string tilingFaults(const std::vector<Record>& run, const std::vector<Target>& targets) {
  std::string text;
  std::vector<Target> merged = targets;
  std::sort(merged.begin(), merged.end(), [](const Target& a, const Target& b) { return a.start < b.start; });
  size_t k = 0;
  long covered = merged.empty() ? 0 : merged[0].start;
  for (const Record& r : run) {
    while (k < merged.size() && r.pos >= merged[k].end) {
      if (covered < merged[k].end) text += "uncovered from " + std::to_string(covered + 1) + "\n";
      if (++k < merged.size()) covered = merged[k].start;
    }
    if (k == merged.size() || r.pos < merged[k].start) {
      text += "outside the targets: " + r.line.substr(0, 60) + "\n";
      continue;
    }
    if (r.pos > covered) text += "uncovered from " + std::to_string(covered + 1) + "\n";
    covered = std::max(covered, r.end);
  }
  for (; k < merged.size(); ++k) {
    if (covered < merged[k].end) text += "uncovered from " + std::to_string(covered + 1) + "\n";
    if (k + 1 < merged.size()) covered = merged[k + 1].start;
  }
  return text;
}

constexpr long kMargin = 150;  // the region extension and the activity smoothing

// One caller on a layout: the whole run (inputs + wholeArgs) and the runs on
// targets.bed at 1 and 8 threads, with the caller's arguments algo (name,
// options; gVCF mode when gvcf). The runs on the targets write the same
// records, the whole run's inside the targets away from their ends (at
// least minInner of them), and in gVCF mode cover every target base.
inline void expectTargetsKeepTheWholeRun(const std::string& dir, const std::string& inputs,
                                         const std::string& wholeArgs, const std::string& algo,
                                         const std::string& contig, const std::vector<Target>& targets, bool gvcf,
                                         size_t minInner) {
  std::string tag;
  for (char c : algo) tag += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  const std::string mode = gvcf ? "--emit_mode gvcf " : "";
  const std::string whole = tag + (gvcf ? "_whole.g.vcf.gz" : "_whole.vcf.gz");
  drivertest::Outcome o = drivertest::runDriver(dir, "-t 8 " + inputs + wholeArgs + " --algo " + algo + " " + mode + whole);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<Record> w = records(dir + "/" + whole, contig);
  ASSERT_GE(innerCount(w, targets, kMargin), minInner) << "too few records inside the targets to judge";
  std::string firstBody;
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const std::string out = tag + "_t" + threads + (gvcf ? ".g.vcf.gz" : ".vcf.gz");
    o = drivertest::runDriver(dir, std::string("-t ") + threads + " " + inputs + "--interval targets.bed --algo " +
                                       algo + " " + mode + out);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<Record> r = records(dir + "/" + out, contig);
    EXPECT_EQ(differences(w, r, targets, kMargin), "");
    if (gvcf) { EXPECT_EQ(tilingFaults(r, targets), ""); }
    std::string body;
    for (const Record& x : r) body += x.line + "\n";
    if (firstBody.empty()) firstBody = body;
    else EXPECT_EQ(body, firstBody) << "the thread counts differ";
  }
}

}  // namespace targetlayout
