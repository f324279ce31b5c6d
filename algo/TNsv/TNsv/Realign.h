// The realignment round trip of the structural-variant core: the junction
// texts the core did not settle go out as one FASTQ file to the configured
// mapper command (run through the shell), the mapper's SAM output is read
// back into hit records and split-read candidate positions, and the results
// are written as imprecise INV, DEL and DUP lines.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/InversionCheck.h"
#include "algo/TNsv/TNsv/JunctionPairing.h"

namespace tnsv {

using Selection = std::map<std::string, std::vector<PointMtStruct*>>;
using HitMap = std::map<std::string, std::vector<HitRecord>>;

// Read-name prefixes and their codes ("RS" 0 ... "FD" 6; -1 unknown).
enum RealignItem { kRS = 0, kDS, kIS, kDD, kID, kFS, kFD };
int realignItemCode(const std::string& prefix);

// One record per candidate, "<prefix>_<contig>_<i>", its seq1 as sequence
// and quality.
void writeSingleFastq(const std::vector<SplitReadCandidate>& list, FILE* out, const char* prefix);
// Two records per candidate, "<prefix>_L_<i>" with seq1 and "<prefix>_R_<i>"
// with seq2.
void writeDoubleFastq(const std::vector<SplitReadCandidate>& list, FILE* out, const char* prefix);

// A breakpoint's text in read orientation with its junction index, and the
// reverse complement with its own.
struct JunctionTexts {
  std::string text, reverse;
  size_t split = 0, reverseSplit = 0;
};
JunctionTexts junctionTexts(const PointMtStruct& p);
// Some placement of the text (junction split) against the used junction
// makes the overlapping characters equal.
bool textsAgreeAtJunction(const UsedJunction& item, const std::string& text, size_t split);
// The available breakpoints per contig (name order) that agree with no used
// junction, plain or reverse-complemented.
Selection selectRemainingBreakpoints(PointMap& points, const GroupList& groups, const std::vector<UsedJunction>& used);

// What the reader changes, and what it reads besides the SAM file.
struct RealignTargets {
  const Selection& selection;
  HitMap& hits;
  std::vector<SplitReadCandidate>& IS;
  std::vector<SplitReadCandidate>& ID;
  std::vector<SplitReadCandidate>& DS;
  std::vector<SplitReadCandidate>& DD;
  std::vector<PileupFileSet>& pileups;
  const std::vector<std::string>& tags;
  int64_t maxSize = 0;
  bool fus = true;
};
// Reads the mapper's SAM file into the targets: 0 when read to its end (a
// missing file reads as empty, with a warning), -1 when a malformed line or
// read name stopped it (what was changed until then stays changed).
int readRealignedAlignments(const std::string& samPath, RealignTargets& t);

// A path as one shell word: in single quotes, an embedded quote as '\''.
std::string shellQuote(const std::string& s);
// "<command> '<ref>' <'<fq>' >'<sam>' 2>/dev/null" (verbose: the last field
// empty, the line ends with a blank). No length limit.
std::string mapperCommandLine(const std::string& command, const std::string& reference, const std::string& fastq,
                              const std::string& sam, bool verbose);

// The settings of the round trip.
struct RealignSettings {
  std::string command, reference, base;  // files base + ".fq" and base + ".sam"
  int minMutLen = 0, minReadSupport = 0, initMinMutLen = 0, initMinReadSupport = 0;
  bool verbose = false;
};
// The whole round trip; the split-read candidate lists keep what earlier
// steps put into them and are written after the reader has added to them.
// Both files exist only during the call.
void realignRemaining(PairingContext& ctx, const RealignSettings& s, std::vector<SplitReadCandidate>& IS,
                      std::vector<SplitReadCandidate>& ID, std::vector<SplitReadCandidate>& DS,
                      std::vector<SplitReadCandidate>& DD);

}  // namespace tnsv
