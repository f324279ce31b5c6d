/*
 * Splits merged records by sample group: the main output keeps the site columns, and each group's
 * file gets the sample columns of its own members, tied together by a shared RECID number. open
 * must run first, because it creates the group writers and fills smgrps, the sample-to-group table
 * that writeHeader and copy read. merge turns away reference blocks and passes other pieces to
 * GVCFWriter::merge, which calls copy when a piece has records. copy keeps the group writers on
 * the main writer's contig, and close finishes them all.
 */
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/exception.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

namespace {

// The INFO END of a record: the first "END=" that starts the field or
// follows a ';' and whose number ends the item; -1 does not count.
bool split_info_end(const char* info, size_t n, long& end) {
  // "DP=9;END=200" gives 200, while "CIEND=5" is passed over because no ';' precedes the match. An
  // END with a malformed number, such as "END=20x", ends the search with false.
  for (size_t i = 0; i + 4 <= n; i++) {
    if ((i == 0 || info[i - 1] == ';') && memcmp(info + i, "END=", 4) == 0) {
      const char* digits = info + i + 4;
      char* stop;
      long v = strtol(digits, &stop, 10);
      if (stop == digits || (stop < info + n && *stop != ';')) return false;
      if (v == -1) return false;
      end = v;
      return true;
    }
  }
  return false;
}

}  // namespace

VCFSplitWriter::~VCFSplitWriter() {
  // Frees writers that close did not reach; close empties the vector, so none is deleted twice.
  for (VCFWriter* w : groupWriters) delete w;
}

void VCFSplitWriter::open(const char* outPath, const std::map<std::string, std::vector<int>>& groups) {
  VCFWriter::open(outPath);
  for (const auto& [gpath, members] : groups) {
    const int g = static_cast<int>(groupWriters.size());
    auto* w = new VCFWriter(name, VCFWriter::defaultParam());
    // Stored before it is opened, so the destructor still frees it if open throws.
    groupWriters.push_back(w);
    w->open(gpath.c_str());
    int last = -1;
    for (int s : members) {
      if (s < 0) throw RuntimeError(err_msg("%s: Invalid sample index %d\n", name.c_str(), s));
      // New slots start at -1, which marks a sample that belongs to no group and whose column copy
      // leaves out.
      if (smgrps.size() <= static_cast<size_t>(s)) smgrps.resize(static_cast<size_t>(s) + 1, -1);
      assert(smgrps[static_cast<size_t>(s)] < 0 && "smgrps[is] < 0");
      smgrps[static_cast<size_t>(s)] = g;
      if (s > last) last = s;
    }
    // The flag shares the integer with the group number, so readers of smgrps must mask it off
    // before using the value as an index.
    if (last >= 0) smgrps[static_cast<size_t>(last)] |= kLastOfGroup;
    groupPaths.push_back(gpath);
  }
  recordNumber = 0;
}

void VCFSplitWriter::writeHeader(VCFHeader& header) {
  VCFHeader sites = header;
  sites.samples.clear();
  VCFWriter::writeHeader(sites);
  for (size_t g = 0; g < groupWriters.size(); g++) {
    // Names are collected in header order, not in the order of the group's member list, because
    // copy appends the sample columns in that same order.
    sites.samples.clear();
    for (size_t s = 0; s < header.samples.size() && s < smgrps.size(); s++)
      if (smgrps[s] >= 0 && (smgrps[s] & ~kLastOfGroup) == static_cast<int32_t>(g))
        sites.samples.push_back(header.samples[s]);
    groupWriters[g]->writeHeader(sites);
  }
}

int VCFSplitWriter::setThreadCoop(thread_coop* pool) {
  for (VCFWriter* w : groupWriters) w->setThreadCoop(pool);
  return VCFWriter::setThreadCoop(pool);
}

void VCFSplitWriter::merge(VCFWriter::Result* r, IOHandle* piece) {
  auto* gr = dynamic_cast<GVCFWriter::Result*>(r);
  // Reference blocks are written straight to the main output without passing through copy, so the
  // groups would get no lines for them. A plain result has no head or tail, and only pending is
  // tested.
  if ((gr && (!gr->head.empty() || !gr->tail.empty())) || !pending.empty())
    throw RuntimeError(err_msg("%s: Reference blocks cannot be split by sample\n", name.c_str()));
  GVCFWriter::merge(r, piece);
}

void VCFSplitWriter::copy(IOHandle* piece, GenomeIndex::ContigIndex* tci) {
  assert(ci && ci->name == tci->name && "ci->name == tci->name");
  // The base class moves only the main writer to a new contig; the group writers are brought along
  // here, before their first record of it.
  for (VCFWriter* w : groupWriters) {
    if (w->ci && w->ci->name != tci->name) w->finishContig();
    if (!w->ci) w->startContig(tci->name);
  }
  // Problems are printed as they are found, and a single exception follows at the end, after the
  // outputs have been checked too.
  bool failed = false;
  auto report = [&](const char* msg) {
    fputs(msg, stderr);
    failed = true;
  };

  if (piece->seek(tci->begin, SEEK_SET) < 0) {
    report(err_msg("%s: Failed to read from temp file, %s\n", name.c_str(), piece->error_text()));
  }
  const size_t ngroups = groupWriters.size();
  std::vector<std::string> lines(ngroups);
  std::string main;
  PieceLines pieceLines;
  while (!failed) {
    int n = pieceLines.next(piece, tci->end);
    if (n == 0) break;
    if (n < 0) {
      report(err_msg("%s: Failed to read from temp file, %s\n", name.c_str(),
                     piece->error() ? piece->error_text() : "truncated"));
      break;
    }
    char* buf = pieceLines.buf;
    size_t len = static_cast<size_t>(n);
    if (buf[len - 1] == '\n') len--;
    // Lines starting with '#' go to the main output alone and use up no record number.
    if (buf[0] == '#') {
      fp->write(buf, len);
      fp->write("\n", 1);
      continue;
    }
    const char* end = buf + len;
    const char* tab = static_cast<const char*>(memchr(buf, '\t', len));
    if (!tab) {
      report(err_msg("%s: corrupted temp file, no POS column at record %d\n", name.c_str(), recordNumber));
      break;
    }
    assert(ci->name == std::string(buf, static_cast<size_t>(tab - buf)) &&
           "ci->name == std::string(buf, ptr-buf)");
    const char* p = tab + 1;
    // The digit loop stops at the line's end or once the value passes INT32_MAX. The test after it
    // refuses a missing, zero or oversized number and one not followed by a tab.
    long pos = 0;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9' && pos <= INT32_MAX) pos = pos * 10 + (*p++ - '0');
    if (p == digits || p >= end || *p != '\t' || pos == 0 || pos > INT32_MAX) {
      report(err_msg("%s: corrupted temp file, invalid POS column at record %d\n", name.c_str(), recordNumber));
      break;
    }
    const uint32_t begin = static_cast<uint32_t>(pos - 1);
    // Columns after POS.
    const char* cols[10];
    size_t ncols = 0;
    const char* q = p + 1;
    cols[ncols++] = q;  // ID
    // Splitting stops at the eighth column after POS, so cols[7] is the start of all sample
    // columns together.
    while (ncols < 8) {
      const char* t = static_cast<const char*>(memchr(q, '\t', static_cast<size_t>(end - q)));
      if (!t) break;
      q = t + 1;
      cols[ncols++] = q;
    }
    auto col_end = [&](size_t k) {
      if (k + 1 < ncols) return cols[k + 1] - 1;
      const char* t = static_cast<const char*>(memchr(cols[k], '\t', static_cast<size_t>(end - cols[k])));
      return t ? t : end;
    };
    // cols: 0 ID, 1 REF, 2 ALT, 3 QUAL, 4 FILTER, 5 INFO, 6 FORMAT, 7 samples
    const std::string site(buf, static_cast<size_t>(p - buf) + 1);  // CHROM, POS and their tabs
    char recid[64];
    snprintf(recid, sizeof(recid), "RECID=%d;", recordNumber);
    // The length includes the closing ';'. Where nothing follows the number, recidLen - 1 leaves
    // it off.
    const size_t recidLen = strlen(recid);

    main.assign(site);
    size_t refLen = 0;
    long infoEnd = 0;
    bool haveEnd = false;
    // Columns absent from a short line become empty, but their tabs are still written.
    for (size_t k = 0; k < 5; k++) {
      const char* e = k < ncols ? col_end(k) : nullptr;
      if (k) main += '\t';
      if (e) main.append(cols[k], static_cast<size_t>(e - cols[k]));
      if (k == 1 && e) refLen = static_cast<size_t>(e - cols[k]);
    }
    main += '\t';
    if (ncols > 5) {
      const char* info = cols[5];
      const char* ie = col_end(5);
      size_t ilen = static_cast<size_t>(ie - info);
      haveEnd = split_info_end(info, ilen, infoEnd);
      // For record 7 an INFO of "." becomes "RECID=7", and "DP=30" becomes "RECID=7;DP=30".
      if (ilen > 0 && info[0] == '.') {
        main.append(recid, recidLen - 1);
        main.append(info + 1, ilen - 1);
      } else {
        main.append(recid, recidLen);
        main.append(info, ilen);
      }
    } else {
      main.append(recid, recidLen - 1);
    }
    main += '\n';

    for (size_t g = 0; g < ngroups; g++) {
      lines[g].assign(site);
      lines[g].append(".\t.\t.\t.\t.\t");
      lines[g].append(recid, recidLen - 1);
    }
    if (ncols > 6) {
      const char* fe = col_end(6);
      for (size_t g = 0; g < ngroups; g++) {
        lines[g] += '\t';
        lines[g].append(cols[6], static_cast<size_t>(fe - cols[6]));
      }
    }
    if (ncols > 7) {
      const char* s = cols[7];
      // The bound includes end itself, so an empty last sample column after a trailing tab still
      // counts.
      for (size_t idx = 0; s <= end; idx++) {
        const char* t = static_cast<const char*>(memchr(s, '\t', static_cast<size_t>(end - s)));
        const char* se = t ? t : end;
        if (idx < smgrps.size() && smgrps[idx] >= 0) {
          std::string& l = lines[static_cast<size_t>(smgrps[idx] & ~kLastOfGroup)];
          l += '\t';
          l.append(s, static_cast<size_t>(se - s));
        }
        if (!t) break;
        s = t + 1;
      }
    }
    // With POS 101 and REF "ACG" the span is 100 to 103; a valid END=150 makes it 100 to 150. An
    // END at or before the start is ignored.
    const uint32_t recEnd =
        haveEnd && infoEnd > static_cast<long>(begin) && infoEnd <= INT32_MAX ? static_cast<uint32_t>(infoEnd)
                                                                              : begin + static_cast<uint32_t>(refLen);
    fp->write(main.data(), main.size());
    cache.add(begin, recEnd);
    // Each group gets a line for each record, even one without samples, so RECID values run alike
    // in all outputs.
    for (size_t g = 0; g < ngroups; g++) {
      lines[g] += '\n';
      groupWriters[g]->fp->write(lines[g].data(), lines[g].size());
      groupWriters[g]->cache.add(begin, recEnd);
    }
    recordNumber++;
  }
  // Writes in the loop are not checked one by one; the handles' error state is tested here once
  // per call.
  for (VCFWriter* w : groupWriters)
    if (w->fp->error())
      report(err_msg("%s: Failed to write to file %s, %s\n", name.c_str(), w->path.c_str(), w->fp->error_text()));
  if (fp->error()) report(err_msg("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), fp->error_text()));
  if (failed) throw RuntimeError(err_msg("%s: Error splitting output", name.c_str()));
}

void VCFSplitWriter::close() {
  VCFWriter::close();
  for (VCFWriter* w : groupWriters) {
    // The group writers' last contig is still open at this point, as only copy starts and ends
    // their contigs.
    w->finishContig();
    w->close();
  }
  for (VCFWriter* w : groupWriters) delete w;
  groupWriters.clear();
  groupPaths.clear();
  smgrps.clear();
}
