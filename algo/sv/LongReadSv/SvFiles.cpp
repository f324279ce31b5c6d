// The signature, alignment and coverage files, and the line parsing shared
// with the candidate file.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "algo/sv/LongReadSv/LongReadSv.h"
#include "base/exception.h"
#include "readdata/outputfile.h"

// Puts the breakend with the lower contig index, then the lower position, first; at equal places
// the plus strand goes first. This is the order compareEdge uses, so the same edge found from
// either side compares equal once normalized.
void SvEdgeSignature::normalize() {
  const SvBreakend& a = bnds[0];
  const SvBreakend& b = bnds[1];
  if (b.tid < a.tid || (b.tid == a.tid && b.pos < a.pos) ||
      (b.tid == a.tid && b.pos == a.pos && b.strand != a.strand && b.strand))
    std::swap(bnds[0], bnds[1]);
}

// Orders by first breakend, second breakend, length and then junction, with non-junction edges
// first. The read is not compared, so equal edges from different reads return 0.
int compareEdge(const SvEdgeSignature& a, const SvEdgeSignature& b) {
  for (int k = 0; k < 2; ++k) {
    if (a.bnds[k].tid != b.bnds[k].tid) return a.bnds[k].tid < b.bnds[k].tid ? -1 : 1;
    if (a.bnds[k].pos != b.bnds[k].pos) return a.bnds[k].pos < b.bnds[k].pos ? -1 : 1;
    if (a.bnds[k].strand != b.bnds[k].strand) return a.bnds[k].strand ? -1 : 1;
  }
  if (a.svlen != b.svlen) return a.svlen < b.svlen ? -1 : 1;
  if (a.junction != b.junction) return a.junction ? 1 : -1;
  return 0;
}

// Copies the name with a closing NUL into the current block. Blocks are not resized, so returned
// pointers stay valid while more names are added. A name that does not fit starts a new block and
// the rest of the old one stays unused; a name of 70,000 bytes gets a block of 70,001.
const char* ReadNameBuffer::store(const char* name, size_t len) {
  constexpr size_t kBlock = 1 << 16;
  if (len + 1 > blockCap - blockUsed) {
    const size_t cap = std::max(kBlock, len + 1);
    blocks.push_back(std::make_unique<char[]>(cap));
    blockUsed = 0;
    blockCap = cap;
  }
  char* p = blocks.back().get() + blockUsed;
  std::memcpy(p, name, len);
  p[len] = 0;
  blockUsed += len + 1;
  return p;
}

// Adds without looking for duplicates, and leaves the lookup map behind until the next intern
// call.
int64_t ReadNameBuffer::addNew(const char* name, size_t len) {
  byIndex.push_back(store(name, len));
  return static_cast<int64_t>(byIndex.size() - 1);
}

// Takes over the store's name text without copying it. Moving a vector keeps its heap array, so
// the address saved in namesAt, which must be read before the move, stays valid. A second call
// returns early because namesAt is already set.
void ReadNameBuffer::adopt(SvAlignStore& store) {
  if (store.namesAt) return;
  store.namesAt = store.names.data();
  adopted.push_back(std::move(store.names));
  store.names.clear();
}

// Keeps the caller's pointer without a copy, so the text must live as long as this buffer uses it.
int64_t ReadNameBuffer::addHeld(const char* name) {
  byIndex.push_back(name);
  return static_cast<int64_t>(byIndex.size() - 1);
}

// First enters the names that addNew and addHeld appended since the last call; for duplicates the
// lowest index stays. The key of a new name is made from the stored copy, because the caller's
// string may not outlive the map.
int64_t ReadNameBuffer::intern(const std::string& name) {
  for (; indexed < byIndex.size(); ++indexed) byName.emplace(byIndex[indexed], static_cast<int64_t>(indexed));
  auto it = byName.find(std::string_view(name));
  if (it != byName.end()) return it->second;
  const int64_t index = addNew(name.data(), name.size());
  byName.emplace(byIndex.back(), index);
  indexed = byIndex.size();
  return index;
}

void SvAlignStore::add(const SvReadAlign& a) {
  // Records refer to names and blocks by 32-bit offsets, which stay right when the vectors grow.
  // The check comes before the first change, so a throw leaves the store as it was.
  if (names.size() + a.name.size() + 1 > UINT32_MAX || blocks.size() + a.blocks.size() > UINT32_MAX)
    throw RuntimeError("LongReadSV: too many alignment records in one shard");
  Rec r;
  r.name = static_cast<uint32_t>(names.size());
  r.block = static_cast<uint32_t>(blocks.size());
  r.nblocks = static_cast<uint32_t>(a.blocks.size());
  r.qry_len = a.qry_len;
  names.insert(names.end(), a.name.begin(), a.name.end());
  names.push_back('\0');
  blocks.insert(blocks.end(), a.blocks.begin(), a.blocks.end());
  recs.push_back(r);
}

// Shrinking may move the arrays, so pointers into them must be taken afterwards.
void SvAlignStore::shrink() {
  recs.shrink_to_fit();
  blocks.shrink_to_fit();
  names.shrink_to_fit();
}

// Swapping with empty vectors gives the memory back, which a plain clear would not do. Text handed
// over by adopt stays with the name buffer.
void SvAlignStore::clear() {
  std::vector<Rec>().swap(recs);
  std::vector<SvAlignBlock>().swap(blocks);
  std::vector<char>().swap(names);
  namesAt = nullptr;
}

// Overwrites separators with NUL and returns pointers into the text, so the fields live only as
// long as it does. Empty fields are kept: a, tab, tab, b gives three fields, and an empty text
// gives one empty field.
std::vector<char*> splitInPlace(char* text, char sep) {
  std::vector<char*> out;
  out.push_back(text);
  for (char* p = text; *p; ++p)
    if (*p == sep) {
      *p = 0;
      out.push_back(p + 1);
    }
  return out;
}

namespace {

// A text line built with the bytes printf's "%s", "%d" and "%c" give.
struct LineText {
  std::string text;
  LineText& str(const char* s) {
    text += s;
    return *this;
  }
  LineText& num(int v) {
    // The longest value, -2147483648, needs 11 characters, and to_chars writes no NUL.
    char buf[16];
    text.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
    return *this;
  }
  LineText& chr(char c) {
    text += c;
    return *this;
  }
};

// Writes the eight columns in the order parseEdgeColumns reads them. A contig index outside the
// list becomes *, which the parser accepts only if the contig index has a name like that.
void edgeText(LineText& t, const SvEdgeSignature& e, const std::vector<Contig>& contigs) {
  auto cname = [&](int32_t tid) {
    return tid >= 0 && static_cast<size_t>(tid) < contigs.size() ? contigs[static_cast<size_t>(tid)].name : "*";
  };
  for (int b = 0; b < 2; ++b) {
    if (b) t.chr('\t');
    t.str(cname(e.bnds[b].tid)).chr('\t').num(static_cast<int>(e.bnds[b].pos)).chr('\t');
    t.chr(e.bnds[b].strand ? '+' : '-');
  }
  t.chr('\t').num(e.svlen).chr('\t').chr(e.junction ? 'S' : 'R');
}

}  // namespace

void printEdge(FILE* out, const SvEdgeSignature& e, const std::vector<Contig>& contigs) {
  LineText t;
  edgeText(t, e, contigs);
  fwrite(t.text.data(), 1, t.text.size(), out);
}

// Extra columns are ignored, so candidate and signature lines can share this parser. On failure
// some fields of out may already be overwritten, so it must not be used.
bool parseEdgeColumns(const std::map<std::string, int>& contigIndex, const std::vector<char*>& cols,
                      SvEdgeSignature& out, int line) {
  if (cols.size() < 8) {
    fprintf(stderr, "parse candidate %d failed due to column size %d\n", line, static_cast<int>(cols.size()));
    return false;
  }
  auto it = contigIndex.find(cols[0]);
  if (it == contigIndex.end()) {
    fprintf(stderr, "Failed to parse tid0 %s for candidate %d\n", cols[0], line);
    return false;
  }
  out.bnds[0].tid = it->second;
  out.bnds[0].pos = static_cast<uint32_t>(strtol(cols[1], nullptr, 10));
  out.bnds[0].strand = std::strcmp(cols[2], "+") == 0;
  it = contigIndex.find(cols[3]);
  if (it == contigIndex.end()) {
    fprintf(stderr, "Failed to parse tid1 %s for candidate %d\n", cols[3], line);
    return false;
  }
  out.bnds[1].tid = it->second;
  out.bnds[1].pos = static_cast<uint32_t>(strtol(cols[4], nullptr, 10));
  out.bnds[1].strand = std::strcmp(cols[5], "+") == 0;
  out.svlen = static_cast<int32_t>(strtol(cols[6], nullptr, 10));
  out.junction = std::strcmp(cols[7], "S") == 0;
  return true;
}

// The newline is required so that a last line cut off in writing is rejected. The line is modified
// in place. The name is interned last, so a rejected line adds no read name.
bool parseSignatureLine(const std::map<std::string, int>& contigIndex, char* line, int len, SvEdgeSignature& out,
                        int lineNo, ReadNameBuffer& names) {
  if (len <= 0 || line[len - 1] != '\n') {
    fprintf(stderr, "Incomplete line (without EOL) for line %d %s\n", lineNo, line);
    return false;
  }
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
  std::vector<char*> cols = splitInPlace(line, '\t');
  if (cols.size() < 9) {
    fprintf(stderr, "parse candidate %d failed due to column size %d\n", lineNo, static_cast<int>(cols.size()));
    return false;
  }
  if (!parseEdgeColumns(contigIndex, cols, out, lineNo)) return false;
  out.read = names.intern(cols[8]);
  return true;
}

struct SvTextOut::Impl {
  OutputFile out;
};

// The destructor does not run when a constructor throws, so both failure paths delete impl by
// hand. Text goes to the path the OutputFile gives, and the target is only kept for messages.
SvTextOut::SvTextOut(const std::string& who, const std::string& path, const char* openMsg, bool binary)
    : impl(new Impl), who(who), target(path) {
  try {
    impl->out.open(path);
  } catch (...) {
    delete impl;
    throw;
  }
  f = fopen(impl->out.path().c_str(), binary ? "wb" : "w");
  if (!f) {
    delete impl;
    throw InvalidArgument(who + openMsg + path);
  }
}

SvTextOut::~SvTextOut() {
  if (f) fclose(f);
  delete impl;  // removes the temporary file unless finished
}

// Must be called for the output to be kept. The first error found wins, so a later flush or close
// failure does not hide its cause. A past write error may have left no errno, and then EIO is
// reported.
void SvTextOut::finish() {
  bool bad = ferror(f) != 0;
  int err = bad ? (errno ? errno : EIO) : 0;
  if (fflush(f) != 0 && !bad) bad = true, err = errno;
  if (fclose(f) != 0 && !bad) bad = true, err = errno;
  // Cleared before the throw, so that the destructor does not close the stream a second time.
  f = nullptr;
  if (bad) {
    impl->out.discard();
    throw RuntimeError(who + ": can't write " + target + ": " + strerror(err ? err : EIO));
  }
  impl->out.finish();
}

void LongReadSV::saveSignatures() {
  SvTextOut out(name, signature, ": can't open signature file ");
  LineText t;
  for (const SvEdgeSignature& s : signatures) {
    t.text.clear();
    edgeText(t, s, contigs);
    t.chr('\t').str(names.name(s.read)).chr('\n');
    // The result is not tested here because the stream remembers a failed write and finish looks
    // for it.
    fwrite(t.text.data(), 1, t.text.size(), out.fp());
  }
  out.finish();
}

void LongReadSV::saveAlignments(const std::string& path) {
  SvTextOut out(name, path, ": can't open signature align file ");
  int rank = 0;
  LineText t;
  const char* prev = nullptr;
  for (const AlignRef& ref : alignOrder) {
    const SvAlignStore& part = alignParts[ref.part];
    const SvAlignStore::Rec& a = part.recs[ref.rec];
    const char* nm = part.name(a);
    // Counts records of the same name that follow each other: r1, r1, r2 get 0, 1, 0. This relies
    // on alignOrder keeping the records of one read together.
    rank = prev && std::strcmp(prev, nm) == 0 ? rank + 1 : 0;
    prev = nm;
    t.text.clear();
    t.str(nm).chr('\t').num(rank);
    const SvAlignBlock* bs = part.blocksOf(a);
    for (uint32_t k = 0; k < a.nblocks; ++k) {
      const SvAlignBlock& b = bs[k];
      t.chr('\t').num(b.tid).chr(':').num(static_cast<int>(b.ref_start)).chr('-').num(static_cast<int>(b.ref_end));
      t.chr(':').num(b.qry_start).chr('-').num(b.qry_end).chr(b.qry_end < b.qry_start ? '*' : ' ');
    }
    t.chr('\n');
    fwrite(t.text.data(), 1, t.text.size(), out.fp());
  }
  out.finish();
}

// Layout: three 32-bit words (mean length, read count, number of contigs), then per contig a
// 32-bit count and that many 64-bit values, in the machine's byte order. One contig with two
// values takes 12 + 4 + 16 = 32 bytes. loadCoverage reads the same sequence.
void LongReadSV::saveCoverage(const std::string& path) {
  SvTextOut out(name, path, ": can't open coverage file ", true);
  FILE* f = out.fp();
  putw(static_cast<int>(static_cast<uint32_t>(meanReadLen)), f);
  putw(static_cast<int>(static_cast<uint32_t>(readCount)), f);
  putw(static_cast<int>(contig_coverage.size()), f);
  for (const std::vector<uint64_t>& c : contig_coverage) {
    putw(static_cast<int>(c.size()), f);
    if (!c.empty()) fwrite(c.data(), sizeof(uint64_t), c.size(), f);
  }
  out.finish();
}

// Replaces the signatures held so far. Lines that fail to parse are reported and skipped, yet
// still counted, so the numbers in the messages are zero-based positions in the file.
void LongReadSV::loadSignatures(const std::string& path) {
  signatures.clear();
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument(name + ": can't open signature align file " + path);
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  int lineNo = 0;
  SvEdgeSignature s;
  while ((n = getline(&line, &cap, f)) > 0) {
    if (parseSignatureLine(contigIndex, line, static_cast<int>(n), s, lineNo, names)) signatures.push_back(s);
    ++lineNo;
  }
  free(line);
  fclose(f);
}

void LongReadSV::loadCoverage(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument(name + ": can't open coverage file " + path);
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
  struct stat st;
  // If the size can't be read it counts as 0, and the first word then fails as truncated.
  int64_t remaining = fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  auto truncated = [&]() { return RuntimeError(name + ": truncated coverage file " + path); };
  auto word = [&]() {
    int32_t v;
    if (remaining < 4 || fread(&v, 4, 1, f) != 1) throw truncated();
    remaining -= 4;
    return v;
  };
  const int32_t mean = word();
  const int32_t count = word();
  const int32_t n = word();
  // Each contig needs at least its 4-byte count, so an impossible number is refused before memory
  // is allocated for it. The check on m below does the same for the values.
  if (n < 0 || static_cast<int64_t>(n) * 4 > remaining) throw truncated();
  std::vector<std::vector<uint64_t>> cov(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const int32_t m = word();
    if (m < 0 || static_cast<int64_t>(m) * 8 > remaining) throw truncated();
    if (m == 0) continue;
    cov[static_cast<size_t>(i)].resize(static_cast<size_t>(m));
    if (fread(cov[static_cast<size_t>(i)].data(), 8, static_cast<size_t>(m), f) != static_cast<size_t>(m))
      throw truncated();
    remaining -= static_cast<int64_t>(m) * 8;
  }
  // The members change only after the whole file was read, so a truncated file leaves the earlier
  // coverage in place.
  meanReadLen = static_cast<uint64_t>(static_cast<int64_t>(mean));
  readCount = static_cast<uint64_t>(static_cast<int64_t>(count));
  contig_coverage = std::move(cov);
}
