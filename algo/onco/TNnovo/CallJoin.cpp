#include "algo/onco/TNnovo/CallJoin.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "base/exception.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

namespace tnnovo {

namespace {

// The value of INFO key `key` (at the column start or after ';'), or null.
const char* infoValue(const char* info, const char* key) {
  const size_t n = strlen(key);
  for (const char* p = info; (p = strstr(p, key)) != nullptr; p += n)
    if ((p == info || p[-1] == ';') && p[n] == '=') return p + n + 1;
  return nullptr;
}

// One record line of an input: the line (newline included), its contig
// index, span and, for SVs, the padded span.
struct Held {
  std::string line;
  int32_t contig = -1, start = 0, end = 0, maskStart = 0, maskEnd = 0;
};

class Input {
 public:
  Input(const std::string& path, const JoinSpec& spec, const std::map<std::string, int>& byName)
      : path(path), spec(spec), byName(byName) {
    // Compression is told by the content: an input may still be at the
    // temporary name of an output that is put in place when the run ends.
    FILE* probe = fopen(path.c_str(), "rb");
    if (!probe) throw RuntimeError("Failed to open file " + path + ", " + strerror(errno));
    unsigned char magic[2] = {0, 0};
    const bool gz = fread(magic, 1, 2, probe) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    fclose(probe);
    IOHandle* h = IOHandle::open(path.c_str(), "r");
    if (!h) throw RuntimeError("Failed to open file " + path + ", " + strerror(errno));
    in.reset(gz ? new BGZFHandle(h, -1) : h);
  }
  ~Input() { free(buf); }
  void readHeader(VCFHeader& h) { h.read(in.get()); }
  // The next data line into rec (parsed); false at the end of the data.
  bool next(Held& rec, VCFCache::Event& e) {
    for (;;) {
      const int n = in->getline(&buf, &cap, '\n');
      if (n <= 0) return false;
      if (buf[0] == '#') continue;
      rec.line.assign(buf, size_t(n));
      if (rec.line.back() != '\n') rec.line += '\n';
      scratch.assign(rec.line.begin(), rec.line.end() - 1);
      scratch.push_back(0);
      const char* tab = strchr(scratch.data(), '\t');
      const std::string contig(scratch.data(), tab ? size_t(tab - scratch.data()) : scratch.size() - 1);
      if (e.parse(scratch.data()) != 0)
        throw RuntimeError(spec.name + ": " + path + ": cannot parse record on contig " + contig);
      const auto it = byName.find(contig);
      if (it == byName.end())
        throw RuntimeError(spec.name + ": " + path + ": contig " + contig + " is not a reference contig");
      rec.contig = it->second;
      rec.start = e.start;
      rec.end = e.end;
      return true;
    }
  }
  std::string path;
  const JoinSpec& spec;
  const std::map<std::string, int>& byName;
  std::unique_ptr<IOHandle> in;
  char* buf = nullptr;
  size_t cap = 0;
  std::vector<char> scratch;
};

bool masked(const Held& p, const Held* sv, int32_t ext) {
  return ext != 0 && sv && sv->contig == p.contig && p.start < sv->maskEnd && p.end > sv->maskStart;
}

}  // namespace

void svMaskInterval(const VCFCache::Event& e, int32_t ext, int32_t& maskStart, int32_t& maskEnd) {
  int64_t start = e.start, end = e.end;
  const char* info = e.columnCount > VCFCache::Event::kInfo - 1 ? e.column(VCFCache::Event::kInfo) : "";
  if (const char* v = infoValue(info, "END")) end = strtol(v, nullptr, 10);
  if (strstr(info, "IMPRECISE")) {
    if (const char* p = strstr(info, "CIPOS=")) start = std::max<int64_t>(0, start + strtol(p + 6, nullptr, 10));
    if (const char* p = strstr(info, "CIEND="))
      if (const char* c = strchr(p, ',')) end = std::max<int64_t>(0, end + strtol(c + 1, nullptr, 10));
  }
  maskStart = int32_t(start > ext ? start - ext : 0);
  maskEnd = int32_t(std::min<int64_t>(end + ext, INT32_MAX));
}

void joinCalls(const JoinSpec& spec) {
  std::map<std::string, int> byName;
  for (size_t i = 0; i < spec.contigs.size(); ++i) byName.emplace(spec.contigs[i].name, int(i));
  Input pre(spec.preOutput, spec, byName);
  Input sv(spec.svCalls, spec, byName);
  VCFHeader header, svHeader;
  pre.readHeader(header);
  sv.readHeader(svHeader);
  std::vector<int> index;
  if (spec.extra) header.merge(*spec.extra, index);
  svHeader.samples.clear();
  header.merge(svHeader, index);

  // The passing SV records, in genome order (equal keys keep file order).
  std::vector<Held> held;
  VCFCache::Event e;
  for (Held r; sv.next(r, e);) {
    const char* filter = e.column(VCFCache::Event::kFilter);
    if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
    svMaskInterval(e, spec.maskExt, r.maskStart, r.maskEnd);
    held.push_back(std::move(r));
  }
  std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.contig != b.contig ? a.contig < b.contig : uint32_t(a.start) < uint32_t(b.start);
  });

  VCFWriter w(spec.name, VCFWriter::defaultParam());
  w.open(spec.output.c_str());
  w.index->setContigs(spec.contigs);
  w.writeHeader(header);
  int open = -1;
  auto append = [&](const Held& r) {
    if (r.contig != open) {
      if (open >= 0) w.finishContig();
      w.startContig(spec.contigs[size_t(r.contig)].name);
      open = r.contig;
    }
    const uint32_t b = r.start < 0 ? 0u : uint32_t(r.start);
    const uint32_t en = r.start < 0 && r.end < 1 ? 1u : uint32_t(r.end);
    if (!w.appendRecord(r.line.data(), r.line.size(), b, en))
      throw RuntimeError(err_msg("%s: Failed to write to file %s, %s\n", spec.name.c_str(), spec.output.c_str(),
                                 w.fp->error_text()));
  };
  std::deque<Held> pending(std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
  held.clear();
  // The last two SV records written (prev before last).
  Held lastSv, prevSv;
  int written = 0;
  Held p;
  bool haveP = pre.next(p, e);
  while (haveP) {
    const Held* next = pending.empty() ? nullptr : &pending.front();
    if (next && !(p.contig < next->contig || (p.contig == next->contig && uint32_t(p.start) < uint32_t(next->start)))) {
      append(*next);
      prevSv = std::move(lastSv);
      lastSv = std::move(pending.front());
      pending.pop_front();
      ++written;
      continue;
    }
    // Against the last written SV and the next pending one; once the SVs
    // are used up, against the last two written.
    const Held* other = next ? next : written > 1 ? &prevSv : nullptr;
    if (!masked(p, written > 0 ? &lastSv : nullptr, spec.maskExt) && !masked(p, other, spec.maskExt)) append(p);
    haveP = pre.next(p, e);
  }
  for (const Held& r : pending) append(r);
  if (open >= 0) w.finishContig();
  if (pre.in->error() || sv.in->error()) {
    const std::string text = pre.in->error() ? pre.in->error_text() : sv.in->error_text();
    // The writer is dropped unclosed: nothing appears under the output name.
    throw RuntimeError(spec.name + ": " + text);
  }
  w.close();
}

}  // namespace tnnovo
