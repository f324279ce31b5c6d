// The candidate record: classification, merge, its line and the candidate
// file, and the model features of a candidate.
#include "algo/sv/LongReadSv/SvCandidate.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/sv/LongReadSv/LongReadSv.h"
#include "base/exception.h"
#include "base/saturate.h"

const char* const kSvTypeNames[6] = {"INS", "DEL", "INV", "BND", "DUP", "LINK"};

// Only a junction sets len; a link returns with len untouched. With distance d between the ends,
// bases inserted in the read (svlen) beyond d make an insertion: positions 1000 and 1050 with
// svlen 300 give d = 50 and len 250. Positions 1000 and 6000 with svlen 20 give a deletion of
// 4980. Ends equal to svlen apart count as a deletion of length 0, and a breakend reports len as
// max_sv_size.
int SVCandidate::classify(int& len, int max_sv_size) const {
  if (!junction) return SIG_LINK;
  len = max_sv_size;
  if (bnds[0].tid == bnds[1].tid && bnds[0].strand != bnds[1].strand) {
    // The unsigned difference wraps and the cast turns it back into a signed distance, so a second
    // end lying before the first gives a negative d.
    const int32_t d = static_cast<int32_t>(bnds[1].pos - bnds[0].pos);
    if (d < svlen) {
      len = svlen - d;
      return SIG_INS;
    }
    // The limit applies to the distance d, not to the net length d - svlen.
    if (d < max_sv_size) {
      len = d - svlen;
      return SIG_DEL;
    }
  }
  return SIG_BND;
}

void SVCandidate::merge(const SVCandidate& other) {
  // A read name present in both candidates keeps this candidate's entry, since emplace does not
  // overwrite.
  for (const auto& r : other.reads) reads.emplace(r.first, r.second);
  mergeFields(other);
}

void SVCandidate::merge(SVCandidate&& other) {
  // Moves the map nodes instead of copying them; entries whose name already exists here stay
  // behind in other.
  reads.merge(other.reads);
  mergeFields(other);
}

// Widens the breakend ranges to cover both candidates and averages positions and svlen weighted by
// cnt. Depths, variances and filter keep this candidate's values.
void SVCandidate::mergeFields(const SVCandidate& other) {
  for (int b = 0; b < 2; ++b) {
    bnd_lo[b] = std::min(bnd_lo[b], other.bnd_lo[b]);
    bnd_hi[b] = std::max(bnd_hi[b], other.bnd_hi[b]);
  }
  // The weight has to be taken before cnt grows. With 3 reads at 1000 and 1 at 1010, w is 0.75 and
  // the mean 1002.5 is truncated to 1002.
  const double w = static_cast<double>(cnt) / static_cast<double>(cnt + other.cnt);
  cnt += other.cnt;
  auto mean = [w](double v, double o) { return std::trunc(std::fma(v, w, o * (1.0 - w))); };
  bnds[0].pos = static_cast<uint32_t>(
      sat_cast<int32_t>(mean(static_cast<double>(bnds[0].pos), static_cast<double>(other.bnds[0].pos))));
  bnds[1].pos = static_cast<uint32_t>(
      sat_cast<int32_t>(mean(static_cast<double>(bnds[1].pos), static_cast<double>(other.bnds[1].pos))));
  svlen = sat_cast<int32_t>(mean(static_cast<double>(svlen), static_cast<double>(other.svlen)));
}

// Escapes the two separators of the read column, and the percent sign so that decoding is
// unambiguous: "a;b%2C" becomes "a%3Bb%252C".
std::string encodeReadName(const char* name) {
  std::string out;
  for (const char* p = name; *p; ++p) {
    if (*p == ',')
      out += "%2C";
    else if (*p == ';')
      out += "%3B";
    else if (*p == '%')
      out += "%25";
    else
      out += *p;
  }
  return out;
}

// Undoes encodeReadName in one pass without rescanning its output, so "%252C" yields "%2C" and not
// a comma. Any other percent sequence, lower-case ones included, is copied as it stands.
std::string decodeReadName(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '%' && p[1] && p[2]) {
      if (!strncmp(p, "%2C", 3)) {
        out += ',';
        p += 2;
        continue;
      }
      if (!strncmp(p, "%3B", 3)) {
        out += ';';
        p += 2;
        continue;
      }
      if (!strncmp(p, "%25", 3)) {
        out += '%';
        p += 2;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

// Writes the columns in the order parse reads them back, with cnt at index 8 and the reads at
// index 16. The line end is left to the caller, and the variances keep six decimals.
void SVCandidate::print(FILE* out, const std::vector<Contig>& contigs) const {
  printEdge(out, *this, contigs);
  fprintf(out, "\t%d\t%d,%d\t%d,%d\t%d\t%d,%d\t%d,%d\t%f,%f,%f\t%d\t", cnt, static_cast<int>(bnd_lo[0]),
          static_cast<int>(bnd_hi[0]), static_cast<int>(bnd_lo[1]), static_cast<int>(bnd_hi[1]),
          static_cast<int>(mid_dp), static_cast<int>(bnd_dp_near[0]), static_cast<int>(bnd_dp_far[0]),
          static_cast<int>(bnd_dp_near[1]), static_cast<int>(bnd_dp_far[1]), var_pos0, var_pos1, var_svlen, filter);
  // A lone dot keeps the last column non-empty; parse takes it as no reads.
  if (reads.empty()) {
    fputc('.', out);
    return;
  }
  bool first = true;
  for (const auto& r : reads) {
    fprintf(out, first ? "%s,%d,%d,%d,%d" : ";%s,%d,%d,%d,%d", encodeReadName(r.first).c_str(),
            static_cast<int>(r.second.pos0), static_cast<int>(r.second.pos1), r.second.svlen, r.second.len);
    first = false;
  }
}

bool SVCandidate::parse(const std::map<std::string, int>& contigIndex, char* line, int len, SVCandidate& out,
                        int lineNo, ReadNameBuffer& names) {
  // Requiring the newline catches a last line that was cut short, which could otherwise still
  // parse with a shortened final field.
  if (len <= 0 || line[len - 1] != '\n') {
    fprintf(stderr, "Incomplete line (without EOL) for line %d %s\n", lineNo, line);
    throw MalformedCandidate();
  }
  while (len > 0 && line[len - 1] == '\n') line[--len] = 0;
  std::vector<char*> cols = splitInPlace(line, '\t');
  return parse(contigIndex, cols, out, lineNo, names);
}

// Returns false when the edge columns are declined, which makes loadCandidates skip the line, but
// throws on a wrong column or token count. The column texts are split in place and so are
// consumed; columns past the 17th are ignored.
bool SVCandidate::parse(const std::map<std::string, int>& contigIndex, std::vector<char*>& cols, SVCandidate& out,
                        int lineNo, ReadNameBuffer& names) {
  if (cols.size() < 17) {
    fprintf(stderr, "parse candidate %d failed due to column size %d\n", lineNo, static_cast<int>(cols.size()));
    throw MalformedCandidate();
  }
  if (!parseEdgeColumns(contigIndex, cols, out, lineNo)) return false;
  auto num = [](const char* s) { return strtol(s, nullptr, 10); };
  out.cnt = static_cast<int32_t>(num(cols[8]));
  for (int b = 0; b < 2; ++b) {
    std::vector<char*> t = splitInPlace(cols[9 + static_cast<size_t>(b)], ',');
    if (t.size() != 2) {
      fprintf(stderr, "parse candidate %d failed due to bnd_pos_tokens %d length %d\n", lineNo, b,
              static_cast<int>(t.size()));
      throw MalformedCandidate();
    }
    out.bnd_lo[b] = static_cast<uint32_t>(num(t[0]));
    out.bnd_hi[b] = static_cast<uint32_t>(num(t[1]));
  }
  // Depths travel as 32-bit values.
  auto dp = [&](const char* s) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(num(s)))); };
  // Sign extension mirrors the narrowing in print: a depth of all one bits is written as -1 and
  // reads back unchanged.
  out.mid_dp = dp(cols[11]);
  for (int b = 0; b < 2; ++b) {
    std::vector<char*> t = splitInPlace(cols[12 + static_cast<size_t>(b)], ',');
    if (t.size() != 2) {
      fprintf(stderr, "parse candidate %d failed due to bnd_dp_tokens %d length %d\n", lineNo, b,
              static_cast<int>(t.size()));
      throw MalformedCandidate();
    }
    out.bnd_dp_near[b] = dp(t[0]);
    out.bnd_dp_far[b] = dp(t[1]);
  }
  std::vector<char*> v = splitInPlace(cols[14], ',');
  if (v.size() != 3) {
    fprintf(stderr, "parse candidate %d failed due to var_tokens length %d\n", lineNo, static_cast<int>(v.size()));
    throw MalformedCandidate();
  }
  out.var_pos0 = strtod(v[0], nullptr);
  out.var_pos1 = strtod(v[1], nullptr);
  out.var_svlen = strtod(v[2], nullptr);
  out.filter = static_cast<int32_t>(num(cols[15]));
  // Needed when out is reused, because emplace below would keep stale entries.
  out.reads.clear();
  if (std::strcmp(cols[16], ".") != 0) {
    for (char* piece : splitInPlace(cols[16], ';')) {
      std::vector<char*> t = splitInPlace(piece, ',');
      if (t.size() != 5) {
        fprintf(stderr, "parse candidate %d failed due to rname_svlen_tokens length %d\n", lineNo,
                static_cast<int>(t.size()));
        throw MalformedCandidate();
      }
      // Names are decoded only after both splits, so an escaped separator cannot break a token.
      // The key comes from the name buffer, as the decoded string is a temporary.
      const int64_t idx = names.intern(decodeReadName(t[0]));
      ReadSupport r;
      r.pos0 = static_cast<uint32_t>(num(t[1]));
      r.pos1 = static_cast<uint32_t>(num(t[2]));
      r.svlen = static_cast<int32_t>(num(t[3]));
      r.len = static_cast<int32_t>(num(t[4]));
      out.reads.emplace(names.name(idx), r);
    }
  }
  return true;
}

void LongReadSV::saveCandidates(const std::string& path) {
  SvTextOut out(name, path, ": can't open candidate file ");
  for (const SVCandidate& c : candidates) {
    // print ends without a newline, and parse rejects a line lacking one.
    c.print(out.fp(), contigs);
    fputc('\n', out.fp());
  }
  out.finish();
}

// Replaces the current candidates. Line numbers in messages start at 0 and count skipped lines
// too.
void LongReadSV::loadCandidates(const std::string& path) {
  candidates.clear();
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw RuntimeError(name + ": Failed to open candidate file");
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  int lineNo = 0;
  try {
    while ((n = getline(&line, &cap, f)) > 0) {
      SVCandidate c;
      if (SVCandidate::parse(contigIndex, line, static_cast<int>(n), c, lineNo, names)) candidates.push_back(std::move(c));
      ++lineNo;
    }
  } catch (const MalformedCandidate&) {
    free(line);
    fclose(f);
    // A malformed line discards the candidates already read, so no partial list remains.
    candidates.clear();
    throw RuntimeError(name + ": malformed candidate file " + path);
  }
  free(line);
  fclose(f);
}

// For a link, len is not written, and the ratios are written only for a positive len; otherwise d
// keeps the values it came in with.
void LongReadSV::makeCandidateData(const SVCandidate& c, CandidateData& d) const {
  char buf[128];
  const char* cname = c.bnds[0].tid >= 0 && static_cast<size_t>(c.bnds[0].tid) < contigs.size()
                          ? contigs[static_cast<size_t>(c.bnds[0].tid)].name
                          : "*";
  snprintf(buf, sizeof buf, "%s:%d-%d", cname, static_cast<int>(c.bnds[0].pos), static_cast<int>(c.bnds[1].pos));
  d.label = buf;
  if (c.junction) {
    int len = 0;
    const int t = c.classify(len, param.max_sv_size);
    // Only insertions get type 1; deletions, breakends and links share 0.
    d.type = t == SIG_INS ? 1 : 0;
    d.len = len;
  } else {
    d.type = 0;
  }
  d.cnt = c.cnt;
  // Averages the non-zero depths only: 30, 0, 20, 0 and 25 give 75 / 3 = 25, and all zeros give 0.
  uint64_t sum = 0, n = 0;
  for (uint64_t v : {c.bnd_dp_near[0], c.bnd_dp_near[1], c.bnd_dp_far[0], c.bnd_dp_far[1], c.mid_dp})
    if (v) sum += v, ++n;
  d.dp = n ? static_cast<int32_t>(sum / n) : 0;
  d.var_pos0 = c.var_pos0;
  d.var_pos1 = c.var_pos1;
  d.var_svlen = c.var_svlen;
  // Guards the divisions, since classify can return length 0.
  if (d.len > 0) {
    d.var_pos0_r = c.var_pos0 / d.len;
    d.var_pos1_r = c.var_pos1 / d.len;
    d.var_svlen_r = c.var_svlen / d.len;
  }
}
