/*
 * Builds two lookup tables, one of haplotypes read from a tab-separated file and one of contigs
 * cut into chunks of 1,000,000 bases. The reader appends to the tables it is given, so entries
 * from earlier calls keep their indexes. When it throws, haplotypes from the lines before the bad
 * one stay in place.
 */
#include "algo/vcall/HapCutAltMap/Stage2Tables.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/exception.h"
#include "base/strutil.h"

namespace stage2 {

namespace {

// An empty string needs its own check, since strtol would return 0 for it with nothing left over.
// *out is written only on success.
bool parseLong(const std::string& text, long lo, long hi, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text.c_str(), &end, 10);
  if (*end != 0 || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

void readHapBed(const std::string& name, const std::string& path, TargetHaps& haps) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw RuntimeError(name + ": Failed to open hapbed file " + path + ", " + strerror(errno));
  std::string line;
  auto fail = [&]() {
    fclose(f);
    return RuntimeError(name + ": error in hapbed file " + path + ", " + line);
  };
  for (;;) {
    line.clear();
    int c;
    while ((c = fgetc(f)) != EOF) {
      line.push_back(char(c));
      if (c == '\n') break;
    }
    // The newline is kept in the line, so a blank line has length 1 and an empty string means end
    // of file or a read error.
    if (line.empty()) break;
    if (line[0] == '#') continue;
    std::string body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    const std::vector<std::string> fields = split_by_char(body, '\t');
    if (fields.size() < 5) continue;
    long start, end, n;
    if (!parseLong(fields[1], 0, 2147483647L, &start) || !parseLong(fields[2], 0, 2147483647L, &end) ||
        !parseLong(fields[3], 0, 2147483647L, &n))
      throw fail();
    const std::vector<std::string> lengths = split_by_char(fields[4], ',');
    if (long(lengths.size()) != n) throw fail();
    std::vector<uint32_t> lens;
    for (const std::string& l : lengths) {
      long v;
      if (!parseLong(l, 0, 4294967295L, &v)) throw fail();
      lens.push_back(uint32_t(v));
    }
    for (long i = 0; i < n; ++i) {
      const std::string hap =
          "HAP_" + fields[0] + ":" + std::to_string(start) + "-" + std::to_string(end) + "_" + std::to_string(i);
      if (haps.tids.count(hap)) continue;
      // The deque's size before the push is the index, which keeps map and deque in step.
      auto it = haps.tids.emplace(hap, int(haps.contigs.size())).first;
      haps.contigs.push_back(Contig{it->first.c_str(), uint32_t(start), lens[size_t(i)]});
    }
  }
  const bool bad = ferror(f);
  // Saved before fclose, which may change errno.
  const int e = errno;
  fclose(f);
  if (bad) throw RuntimeError(name + ": Failed to open hapbed file " + path + ", " + strerror(e));
}

ChunkTable chunkTable(const std::vector<Contig>& contigs) {
  ChunkTable t;
  for (const Contig& c : contigs) {
    t.firstShard.push_back(t.total);
    // Rounds up: a length of 2500000 gives 3 chunks ending at 1000000, 2000000 and 3000000, the
    // last not cut to the contig's length. Length 0 gives none.
    const int n = int((uint64_t(c.length) + 999999) / 1000000);
    t.total += n;
    for (int j = 1; j <= n; ++j) t.ends.push_back(1000000 * j);
  }
  t.firstShard.push_back(t.total);
  return t;
}

}  // namespace stage2
