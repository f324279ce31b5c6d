#include "algo/TNsv/TNsv/Realign.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/TNsv/TNsv/BreakpointGroups.h"
#include "base/exception.h"
#include "base/strutil.h"

namespace tnsv {

namespace {

const char* const kItemNames[] = {"RS", "DS", "IS", "DD", "ID", "FS", "FD"};
constexpr int64_t kNoPos = 2147483647;

int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// Mean coverages as the ratio compares them: -1 without two values.
float ratioOf(const std::vector<float>& m) { return coverageRatio(m); }

// Removes the files of the round trip on every exit path.
struct RoundTripFiles {
  std::string fastq, sam;
  ~RoundTripFiles() {
    unlink(fastq.c_str());
    unlink(sam.c_str());
  }
};

// The working state of one reading: left positions per contig (index 1
// forward, 0 reverse), the best left slots of "ID" with two coverage tags,
// and the last "L" item of each double kind.
struct Slot {
  std::vector<float> means;
  int64_t pos = kNoPos;
};
struct PairState {
  std::map<std::string, std::array<std::vector<int64_t>, 2>> left;
  std::map<std::string, std::array<Slot, 2>> best;
  float runningBest = 0;
  int64_t lastDD = -1, lastID = -1;
};

void pairByDistance(SplitReadCandidate& z, int64_t a, int k, const std::string& contig, PairState& st,
                    RealignTargets& t) {
  auto it = st.left.find(contig);
  if (it == st.left.end()) return;
  int64_t f = absDiff(z.pos2, z.pos1);
  for (const int64_t g : it->second[static_cast<size_t>(k)]) {
    const int64_t h = k ? g : a, e = k ? a : g;
    const int64_t d = absDiff(g, a);
    if (t.tags.size() == 2) {
      const float x = ratioOf(pileupMeans(t.pileups, t.tags, std::min(h, e), std::max(h, e), contig));
      if ((h < e && x > 1) || (e < h && x < 1)) continue;
    }
    if (d >= f) continue;
    z.pos1 = static_cast<int32_t>(h);
    z.pos2 = static_cast<int32_t>(e);
    z.contig = contig;
    f = d;
  }
}

void pairByCoverage(SplitReadCandidate& x, int64_t a, int k, const std::vector<float>& m, const std::string& contig,
                    PairState& st) {
  const float b = ratioOf(m);
  if (b >= x.covRatio2) return;  // a ratio that is not a number goes on
  auto it = st.best.find(contig);
  if (it == st.best.end()) return;
  const Slot& slot = it->second[static_cast<size_t>(k)];
  if (slot.pos == kNoPos) return;
  const int64_t p = slot.pos;
  if (k ? !(p < a) : !(p > a)) return;
  const float d = ratioOf(slot.means);
  if (b + d >= st.runningBest) return;  // a sum that is not a number counts as lower
  st.runningBest = b + d;
  x.pos1 = static_cast<int32_t>(p);
  x.pos2 = static_cast<int32_t>(a);
  x.orient = k;
  x.contig = contig;
  x.coverage1 = slot.means;
  x.coverage2 = m;
}

// The decimal item index of a read name (false unless all digits).
bool parseIndex(const std::string& s, size_t& n) {
  if (s.empty() || s.size() > 18) return false;
  n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

}  // namespace

int realignItemCode(const std::string& prefix) {
  for (int i = 0; i < 7; ++i)
    if (prefix == kItemNames[i]) return i;
  return -1;
}

void writeSingleFastq(const std::vector<SplitReadCandidate>& list, FILE* out, const char* prefix) {
  for (size_t i = 0; i < list.size(); ++i)
    fprintf(out, "@%s_%s_%zu\n%s\n+\n%s\n", prefix, list[i].contig.c_str(), i, list[i].seq1.c_str(),
            list[i].seq1.c_str());
}

void writeDoubleFastq(const std::vector<SplitReadCandidate>& list, FILE* out, const char* prefix) {
  for (size_t i = 0; i < list.size(); ++i) {
    fprintf(out, "@%s_L_%zu\n%s\n+\n%s\n", prefix, i, list[i].seq1.c_str(), list[i].seq1.c_str());
    fprintf(out, "@%s_R_%zu\n%s\n+\n%s\n", prefix, i, list[i].seq2.c_str(), list[i].seq2.c_str());
  }
}

JunctionTexts junctionTexts(const PointMtStruct& p) {
  JunctionTexts j;
  int split = 0;
  j.text = breakpointText(p, &split);
  j.split = static_cast<size_t>(split);
  j.reverse = revCompBases(j.text);
  j.reverseSplit = j.text.size() - j.split;
  return j;
}

bool textsAgreeAtJunction(const UsedJunction& item, const std::string& text, size_t split) {
  std::string la, ra, lb, rb;
  return !mergeOverlap(item.text, text, la, ra, lb, rb, item.split, split);
}

Selection selectRemainingBreakpoints(PointMap& points, const GroupList& groups, const std::vector<UsedJunction>& used) {
  Selection sel;
  for (auto& [contig, v] : points)
    for (PointMtStruct& p : v) {
      if (!available(p, groups)) continue;
      bool drop = false;
      if (!used.empty()) {
        const JunctionTexts j = junctionTexts(p);
        for (const UsedJunction& u : used)
          if (textsAgreeAtJunction(u, j.text, j.split) || textsAgreeAtJunction(u, j.reverse, j.reverseSplit)) {
            drop = true;
            break;
          }
      }
      if (!drop) sel[contig].push_back(&p);
    }
  return sel;
}

int readRealignedAlignments(const std::string& samPath, RealignTargets& t) {
  FILE* f = fopen(samPath.c_str(), "r");
  if (!f) {
    fprintf(stderr, "Warning: no alignments from the mapper (%s: %s)\n", samPath.c_str(), strerror(errno));
    return 0;
  }
  const bool twoTags = t.tags.size() == 2;
  PairState st;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t len;
  int result = 0;
  while ((len = getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, static_cast<size_t>(len));
    if (!line.empty() && line[0] == '@') continue;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::vector<std::string> fields = split_by_char(line, '\t');
    if (fields.size() < 11) {
      fprintf(stderr, "Wrong line from: %s:", samPath.c_str());
      for (const std::string& x : fields) fprintf(stderr, " %s", x.c_str());
      fprintf(stderr, "\n");
      result = -1;
      break;
    }
    const long flag = strtol(fields[1].c_str(), nullptr, 10);
    if (flag & 0x4) continue;
    const std::string& qname = fields[0];
    const size_t first = qname.find('_'), last = qname.rfind('_');
    if (first == std::string::npos || first == last) {
      fprintf(stderr, "Wrong Qname:");
      for (const std::string& x : split_by_char(qname, '_')) fprintf(stderr, " %s", x.c_str());
      fprintf(stderr, "\n");
      result = -1;
      break;
    }
    const std::string prefix = qname.substr(0, first);
    const std::string middle = qname.substr(first + 1, last - first - 1);
    const int code = realignItemCode(prefix);
    if (code < 0) {
      fprintf(stderr, "Unrecognized SV prefix: %s\n", prefix.c_str());
      continue;
    }
    if (code == kFS || code == kFD) continue;
    size_t n = 0;
    bool valid = parseIndex(qname.substr(last + 1), n);
    std::vector<PointMtStruct*> const* selected = nullptr;
    std::vector<HitRecord>* hitList = nullptr;
    if (valid) {
      switch (code) {
        case kRS: {
          auto s = t.selection.find(middle);
          auto h = t.hits.find(middle);
          valid = s != t.selection.end() && h != t.hits.end() && n < s->second.size() && n < h->second.size();
          if (valid) selected = &s->second, hitList = &h->second;
          break;
        }
        case kDS: valid = n < t.DS.size(); break;
        case kIS: valid = n < t.IS.size(); break;
        case kDD: valid = n < t.DD.size() && (middle == "L" || middle == "R"); break;
        case kID: valid = n < t.ID.size() && (middle == "L" || middle == "R"); break;
      }
    }
    if (!valid) {
      fprintf(stderr, "Unrecognized SV item: %s\n", qname.c_str());
      continue;
    }
    const bool reverse = flag & 0x10;
    const int strand = reverse ? 0 : 1;
    const std::string& rname = fields[2];
    const int64_t POS = strtol(fields[3].c_str(), nullptr, 10);
    const int32_t mapq = static_cast<int32_t>(strtol(fields[4].c_str(), nullptr, 10));
    if (code == kRS || code == kDS || code == kIS) {
      const std::string& own = code == kRS ? middle : (code == kDS ? t.DS[n] : t.IS[n]).contig;
      if ((!t.fus || code != kRS) && (reverse || rname != own)) continue;
    }
    switch (code) {
      case kRS: {
        HitRecord& H = (*hitList)[n];
        const int64_t p = (*selected)[n]->pos;
        if (H.pos == HitRecord::kNoHit || (rname == middle && H.contig != middle) ||
            (rname == middle && H.contig == middle && absDiff(POS, p) < absDiff(H.pos, p))) {
          H.pos = static_cast<uint32_t>(POS);
          H.hitMapq = mapq;
          H.contig = rname;
        }
        break;
      }
      case kDS: {
        SplitReadCandidate& D = t.DS[n];
        // orient -1: the text is the anchored part of an 'R' breakpoint, which
        // ends at its junction (as a "DD" "L" read does)
        const int64_t v = D.orient == -1 ? POS + static_cast<int64_t>(D.seq1.size()) : POS;
        if (absDiff(v, D.pos1) < absDiff(D.pos2, D.pos1)) D.pos2 = static_cast<int32_t>(v);
        break;
      }
      case kIS: {
        SplitReadCandidate& I = t.IS[n];
        const int64_t v = POS + I.offset;
        const int64_t l = I.orient * (v - I.pos2);
        if (l < 0 || l > t.maxSize) break;
        if (twoTags) {
          const std::vector<float> m = pileupMeans(t.pileups, t.tags, std::max<int64_t>(v - 50, 0), v + 50, I.contig);
          const float r = ratioOf(m);
          if (r < I.covRatio1) {
            I.pos1 = static_cast<int32_t>(v);
            I.covRatio1 = r;
            (I.orient == -1 ? I.coverage1 : I.coverage2) = m;
          }
        } else if (l < static_cast<int64_t>(I.offset) + I.pos1 - I.pos2) {
          I.pos1 = static_cast<int32_t>(v);
        }
        break;
      }
      case kDD: {
        SplitReadCandidate& D = t.DD[n];
        if (middle == "L") {
          if (static_cast<int64_t>(n) != st.lastDD) st.left.clear(), st.lastDD = static_cast<int64_t>(n);
          const int64_t v = reverse ? POS : POS + static_cast<int64_t>(D.seq1.size());
          st.left[rname][static_cast<size_t>(strand)].push_back(v);
        } else {
          const int64_t v = reverse ? POS + static_cast<int64_t>(D.seq2.size()) : POS;
          pairByDistance(D, v, strand, rname, st, t);
        }
        break;
      }
      case kID: {
        SplitReadCandidate& X = t.ID[n];
        const bool isL = middle == "L";
        if (isL && static_cast<int64_t>(n) != st.lastID) {
          st.lastID = static_cast<int64_t>(n);
          if (twoTags) {
            st.best.clear();
            st.runningBest = X.covRatio1 + X.covRatio2;
          } else {
            st.left.clear();
          }
        }
        const int64_t s = isL ? X.offset : X.offset2;
        const int64_t L = static_cast<int64_t>(isL ? X.seq1.size() : X.seq2.size());
        const int64_t v = reverse ? POS + L - s : POS + s;
        if (!twoTags) {
          if (isL)
            st.left[rname][static_cast<size_t>(strand)].push_back(v);
          else
            pairByDistance(X, v, strand, rname, st, t);
          break;
        }
        const std::vector<float> m = pileupMeans(t.pileups, t.tags, std::max<int64_t>(v - 50, 0), v + 50, rname);
        if (isL) {
          auto it = st.best.find(rname);
          if (it == st.best.end()) {
            it = st.best.emplace(rname, std::array<Slot, 2>()).first;
            for (Slot& sl : it->second) sl.means = X.coverage1;
          }
          Slot& slot = it->second[static_cast<size_t>(strand)];
          if (ratioOf(m) < ratioOf(slot.means)) slot.means = m, slot.pos = v;
        } else {
          pairByCoverage(X, v, strand, m, rname, st);
        }
        break;
      }
    }
  }
  free(buf);
  fclose(f);
  return result;
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

std::string mapperCommandLine(const std::string& command, const std::string& reference, const std::string& fastq,
                              const std::string& sam, bool verbose) {
  return command + " " + shellQuote(reference) + " <" + shellQuote(fastq) + " >" + shellQuote(sam) + " " +
         (verbose ? "" : "2>/dev/null");
}

void realignRemaining(PairingContext& ctx, const RealignSettings& s, std::vector<SplitReadCandidate>& IS,
                      std::vector<SplitReadCandidate>& ID, std::vector<SplitReadCandidate>& DS,
                      std::vector<SplitReadCandidate>& DD) {
  if (s.verbose) fprintf(stderr, "\rRealigning...   \r");
  RoundTripFiles files{s.base + ".fq", s.base + ".sam"};
  const Selection sel = selectRemainingBreakpoints(ctx.points, ctx.groups, ctx.used);
  HitMap hits;
  FILE* fq = fopen(files.fastq.c_str(), "w");
  if (!fq) throw RuntimeError(err_msg("Failed to open file %s: %s", files.fastq.c_str(), strerror(errno)));
  writeSingleFastq(IS, fq, "IS");
  writeDoubleFastq(ID, fq, "ID");
  writeSingleFastq(DS, fq, "DS");
  writeDoubleFastq(DD, fq, "DD");
  for (const auto& [contig, pts] : sel)
    dumpRealignReads(pts, contig, ctx.groups, ctx.points, hits[contig], fq, s.minMutLen, s.minReadSupport,
                     s.initMinMutLen, s.initMinReadSupport);
  const bool writeFailed = ferror(fq) != 0;
  if (fclose(fq) != 0 || writeFailed)
    throw RuntimeError(err_msg("Failed to close file %s: %s", files.fastq.c_str(), strerror(errno ? errno : EIO)));

  const std::string line = mapperCommandLine(s.command, s.reference, files.fastq, files.sam, s.verbose);
  // A mapper that failed may have written only a part of its alignments:
  // the run ends (the files go with the step) rather than call from them.
  fflush(nullptr);
  const int status = system(line.c_str());
  if (status == -1) throw RuntimeError(err_msg("Realigning failed: cannot run the mapper: %s\n", strerror(errno)));
  if (WIFSIGNALED(status))
    throw RuntimeError(err_msg("Realigning failed: the mapper was killed by signal %d\n", WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw RuntimeError(err_msg("Realigning failed: the mapper exited with status %d\n",
                               WIFEXITED(status) ? WEXITSTATUS(status) : status));

  RealignTargets t{sel, hits, IS, ID, DS, DD, ctx.pileups, ctx.tags, ctx.maxSize, true};
  if (readRealignedAlignments(files.sam, t) < 0)
    fprintf(stderr, "Warning: the mapper's alignments stop at a malformed line; the calls found until then are written\n");

  const int minSize = static_cast<int>(ctx.minSize), maxSize = static_cast<int>(ctx.maxSize);
  ctx.svCounter = writeInversionCandidates(IS, ctx.out, "INV", ctx.svCounter, minSize, maxSize, false);
  ctx.svCounter = writeInversionCandidates(ID, ctx.out, "INV", ctx.svCounter, minSize, maxSize, false);
  ctx.svCounter = writeDelDupCandidates(DS, ctx.out, ctx.svCounter, minSize, maxSize);
  ctx.svCounter = writeDelDupCandidates(DD, ctx.out, ctx.svCounter, minSize, maxSize);
  resolveRealignHits(ctx, sel, hits);
}

}  // namespace tnsv
