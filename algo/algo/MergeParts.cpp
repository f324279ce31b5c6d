/*
 * Checks and orders the parts of a sharded run before a merge reads them, throwing InvalidArgument
 * to refuse one. vcfParts drives the VCF case: it rejects repeated files, reads each part's
 * header, recovers the shard regions from the recorded command line through shardRegions, compares
 * the header with the first part's, and has genomeOrder look for overlaps and sort. Merges without
 * a contig order use refuseOutOfOrder on the parts' sites instead. The functions keep no state
 * between calls; paths, regions, headers and sites are parallel lists indexed by part.
 */
#include "algo/algo/MergeParts.h"


#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <cstdio>
#include <map>

#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/iohandle.h"

namespace mergeparts {

std::vector<Region> shardRegions(const std::string& commandLine, const ContigNames* names) {
  // The driver's own arguments end at "--algo"; blanks separate them.
  std::vector<std::string> words;
  for (std::string& w : split_by_char(commandLine, ' '))
    if (!w.empty()) words.push_back(std::move(w));
  std::vector<Region> out;
  auto take = [&out, names](const std::string& text) {
    // Several regions may share one option, separated by commas.
    for (std::string& one : split_by_char(text, ',')) {
      Interval iv;
      std::string error;
      // A null names list selects the plain Interval parse. Text that fails its parse is skipped,
      // not reported, so a caller sees an unusable option only as a shorter or empty list.
      if (one.empty() || !(names ? parseRegionText(one.data(), *names, iv, error, "--shard") : iv.parse(one.data())))
        continue;
      out.push_back({iv.contig, iv.start, iv.end});
    }
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--algo") break;
    if (w == "--shard" && i + 1 < words.size()) take(words[++i]);
    else if (w.compare(0, 8, "--shard=") == 0) take(w.substr(8));
  }
  return out;
}

// Turns a 0-based, half-open region back into 1-based inclusive text. Only the start gains one:
// chr1 with start 100 and end 200 gives chr1:101-200, and with end kLocusMax it gives chr1:101-.
std::string regionText(const Region& r) {
  if (r.start == 0 && r.end == kLocusMax) return r.contig;
  char buf[48];
  if (r.end == kLocusMax) snprintf(buf, sizeof buf, ":%u-", r.start + 1);
  else snprintf(buf, sizeof buf, ":%u-%u", r.start + 1, r.end);
  return r.contig + buf;
}

void refuseRepeated(const std::string& algo, const std::vector<std::string>& paths) {
  const auto [earlier, later] = firstRepeatedFile(paths);
  if (later == std::string::npos) return;
  if (paths[earlier] == paths[later]) throw InvalidArgument(algo + ": part " + paths[later] + " is given twice");
  throw InvalidArgument(algo + ": part " + paths[later] + " is given twice (also as " + paths[earlier] + ")");
}

std::vector<size_t> genomeOrder(const std::string& algo, const std::vector<std::string>& paths,
                                const std::vector<std::vector<Region>>& regions,
                                const std::vector<std::string>& contigs) {
  std::map<std::string, size_t> rank;
  for (size_t k = 0; k < contigs.size(); ++k) rank.emplace(contigs[k], k);
  // Every region of every part, by position: (contig rank, start, end, part).
  struct Piece {
    size_t contig;
    Locus start, end;
    size_t part;
  };
  std::vector<Piece> pieces;
  // A part without regions keeps this largest key and so sorts behind the others.
  std::vector<std::pair<size_t, Locus>> first(paths.size(), {SIZE_MAX, kLocusMax});
  for (size_t i = 0; i < paths.size(); ++i) {
    for (const Region& r : regions[i]) {
      auto it = rank.find(r.contig);
      if (it == rank.end())
        throw InvalidArgument(algo + ": part " + paths[i] + " covers " + regionText(r) +
                              ", a contig the headers of the parts do not list");
      pieces.push_back({it->second, r.start, r.end, i});
      // Pairs compare by contig rank, then start, so the key is the part's earliest region in the
      // genome, whatever the order of its options.
      first[i] = std::min(first[i], std::make_pair(it->second, r.start));
    }
  }
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    if (a.contig != b.contig) return a.contig < b.contig;
    if (a.start != b.start) return a.start < b.start;
    return a.part < b.part;
  });
  for (size_t k = 1; k < pieces.size(); ++k) {
    const Piece& a = pieces[k - 1];
    const Piece& b = pieces[k];
    // Ends are exclusive: [0,100) and [100,200) only touch and pass, while [0,100) and [99,200)
    // share position 99.
    if (a.contig != b.contig || a.end <= b.start) continue;
    const size_t x = std::min(a.part, b.part), y = std::max(a.part, b.part);
    // After the sort b starts no earlier than a, so the shared stretch begins at b.start:
    // [100,200) and [150,300) are reported as 151-200.
    const Region shared{contigs[b.contig], b.start, std::min(a.end, b.end)};
    if (x == y) continue;  // one run's own regions
    throw InvalidArgument(algo + ": parts " + paths[x] + " and " + paths[y] + " both cover " + regionText(shared));
  }
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&first](size_t a, size_t b) { return first[a] < first[b]; });
  return order;
}

void refuseOutOfOrder(const std::string& algo, const std::vector<std::string>& paths,
                      const std::vector<Sites>& sites, const std::vector<bool>& empty) {
  std::map<std::string, size_t> left;  // contig -> a part that moved on from it
  const Sites* previous = nullptr;
  size_t previousPart = 0;
  auto site = [](const std::string& contig, Locus p) { return contig + ":" + std::to_string(p + 1); };
  for (size_t i = 0; i < paths.size(); ++i) {
    // Skipped before previous is touched, so the part after an empty one is compared with the last
    // part that had sites.
    if (empty[i]) continue;
    const Sites& s = sites[i];
    if (previous) {
      // On the contig where the previous part ended, the new part must start strictly after its
      // last site: with last 499, a first of 499 is refused and 500 passes. On another contig, it
      // must not be one recorded in left.
      const bool back = s.firstContig == previous->lastContig ? s.first <= previous->last : left.count(s.firstContig) > 0;
      if (back)
        throw InvalidArgument(algo + ": part " + paths[i] + " is out of order: it starts at " +
                              site(s.firstContig, s.first) + ", not after " + site(previous->lastContig, previous->last) +
                              " where " + paths[previousPart] + " ends (give the parts in genome order)");
      if (s.firstContig != previous->lastContig) left.emplace(previous->lastContig, previousPart);
    }
    // A part that spans contigs has itself left its first one; recording it here makes a later
    // return to that contig fail.
    if (s.firstContig != s.lastContig) left.emplace(s.firstContig, i);
    previous = &s;
    previousPart = i;
  }
}

namespace {

std::string sampleList(const std::string& columnLine) {
  std::vector<std::string> cols = split_by_char(columnLine, '\t');
  std::string out;
  // A VCF column line has nine fixed columns, CHROM to FORMAT, so sample names begin at index 9.
  for (size_t k = 9; k < cols.size(); ++k) out += (out.empty() ? "" : ",") + cols[k];
  return out.empty() ? "no sample" : out;
}

bool isGvcfHeader(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](const std::string& l) { return l.rfind("##GVCFBlock", 0) == 0; });
}

}  // namespace

void refuseOtherHeader(const std::string& algo, const std::string& firstPath, const std::string& path,
                       const std::vector<std::string>& firstLines, const std::vector<std::string>& lines,
                       const std::string& firstColumns, const std::string& columns) {
  if (firstLines == lines && firstColumns == columns) return;
  const std::string both = algo + ": parts " + firstPath + " and " + path;
  if (firstColumns != columns)
    throw InvalidArgument(both + " are of different samples (" + sampleList(firstColumns) + " in " + firstPath + ", " +
                          sampleList(columns) + " in " + path + ")");
  // Tested before the line-by-line comparison, because a gVCF part also differs from a VCF part in
  // its header lines and would otherwise be reported as a mere line mismatch.
  const bool g1 = isGvcfHeader(firstLines), g2 = isGvcfHeader(lines);
  if (g1 != g2)
    throw InvalidArgument(both + " differ in their emit mode: " + (g1 ? firstPath : path) + " is a gVCF part, " +
                          (g1 ? path : firstPath) + " a VCF part");
  size_t k = 0;
  while (k < firstLines.size() && k < lines.size() && firstLines[k] == lines[k]) ++k;
  // The columns are equal by now, so the lists differ: k stops at the first unequal line, or at
  // the end of the shorter list, which is then shown as having no line there.
  const std::string a = k < firstLines.size() ? "\"" + firstLines[k] + "\"" : "no line";
  const std::string b = k < lines.size() ? "\"" + lines[k] + "\"" : "no line";
  throw InvalidArgument(both + " have different headers: header line " + std::to_string(k + 1) + " is " + a + " in " +
                        firstPath + " but " + b + " in " + path);
}

std::vector<std::string> vcfParts(const std::string& algo, const std::vector<std::string>& paths, bool blockLines) {
  refuseRepeated(algo, paths);
  const std::string key = "PelmorixCommandLine." + algo;
  std::vector<std::vector<Region>> regions(paths.size());
  std::vector<std::string> contigs;
  // What the output's header is made of, per part: the header lines but the
  // command lines (a shard's own), and the column line with the samples.
  std::vector<std::vector<std::string>> headers(paths.size());
  std::vector<std::string> columnLines(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(path.c_str(), "r"));
    if (!in) throw InvalidArgument(algo + ": cannot open part " + path + ", " + strerror(errno));
    // The header lines up to the column line, then the line after it.
    std::string commandLine, by;
    bool found = false, columns = false, blockLine = false;
    std::vector<std::string> headerContigs;
    char* line = nullptr;
    size_t cap = 0;
    int n;
    while ((n = in->getline(&line, &cap, '\n')) > 0) {
      std::string text(line, static_cast<size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // Tested first, so the one line read after the column line is only checked as a block line
      // and ends the scan. A part with no line there leaves blockLine false.
      if (columns) {
        blockLine = text.compare(0, 6, "#FGQB\t") == 0;
        break;
      }
      if (text.compare(0, 2, "##") == 0 && text.compare(0, 22, "##PelmorixCommandLine.") != 0)
        headers[i].push_back(text);
      if (text.compare(0, 6, "#CHROM") == 0) {
        columns = true;
        columnLines[i] = text;
      } else if (text.compare(0, 2 + key.size() + 1, "##" + key + "=") == 0) {
        // This branch comes before the general command-line prefix below, which would match the
        // same line and record algo itself as a foreign writer.
        found = true;
        const size_t at = text.find(",CommandLine=");
        // Skips the 13 characters of the tag and drops the last character of the line, the closing
        // bracket. The quotes around the command line stay and are stripped before shardRegions is
        // called.
        if (at != std::string::npos) commandLine = text.substr(at + 13, text.size() - at - 13 - 1);
      } else if (text.compare(0, 22, "##PelmorixCommandLine.") == 0) {
        by = text.substr(22, text.find('=') - 22);
      } else if (text.compare(0, 13, "##contig=<ID=") == 0) {
        // The ID ends at the first comma or closing bracket, so chr1,length=500 after the
        // 13-character prefix gives chr1.
        headerContigs.push_back(text.substr(13, text.find_first_of(",>", 13) - 13));
      } else if (text.compare(0, 2, "##") != 0) {
        break;
      }
    }
    free(line);
    if (!columns) throw InvalidArgument(algo + ": part " + path + " has no VCF header");
    if (!found)
      throw InvalidArgument(algo + ": " + path + " is not a shard part of " + algo +
                            (by.empty() ? std::string(" (no " + algo + " command line in its header)")
                                        : " (it was written by " + by + ")"));
    // Quotes and their escapes do not touch the blanks between arguments.
    // Read against the part's contigs, as the run read them: a region that
    // is a whole contig's name holding ':' is that contig.
    ContigNames names;
    for (const std::string& c : headerContigs) names.emplace(c, static_cast<int>(names.size()));
    regions[i] = shardRegions(commandLine.size() >= 2 && commandLine.front() == '"'
                                  ? commandLine.substr(1, commandLine.size() - 2)
                                  : commandLine,
                              headerContigs.empty() ? nullptr : &names);
    // The unmapped-read pseudo-contig holds no VCF record.
    regions[i].erase(std::remove_if(regions[i].begin(), regions[i].end(),
                                    [](const Region& r) { return r.contig == "NO_COOR"; }),
                     regions[i].end());
    // Regions are empty for an unsharded run and also for a shard that held only NO_COOR, so
    // neither is taken as a part.
    if ((blockLines && !blockLine) || regions[i].empty())
      throw InvalidArgument(algo + ": " + path + " is not a shard part of " + algo +
                            " (a finished VCF, not the part of a --shard run)");
    // Taken from the first part that lists contigs. The contig lines are also among headers, so a
    // part with another list fails the comparison that follows.
    if (contigs.empty()) contigs = headerContigs;
    if (i > 0) refuseOtherHeader(algo, paths[0], path, headers[0], headers[i], columnLines[0], columnLines[i]);
  }
  if (contigs.empty()) {
    // No contig lines: the contigs in the order the parts name them.
    for (const auto& list : regions)
      for (const Region& r : list)
        if (std::find(contigs.begin(), contigs.end(), r.contig) == contigs.end()) contigs.push_back(r.contig);
  }
  std::vector<std::string> out;
  for (size_t i : genomeOrder(algo, paths, regions, contigs)) out.push_back(paths[i]);
  return out;
}

}  // namespace mergeparts
