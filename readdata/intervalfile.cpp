// Loading interval files: interval texts, BED, Picard-style lists and VCF.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/strutil.h"
#include "base/http/url.h"
#include "readdata/fileform.h"
#include "readdata/interval.h"
#include "readdata/iohandle.h"

namespace {

// Reads an interval file line by line and adds its intervals to an IntervalList. open looks at the
// first telling line to choose a kind, rewinds the handle and runs the loader for that kind; the
// loaders share LineReader, the column splitters and the contig bookkeeping. Column pointers refer
// to the reader's buffer and are valid only until its next read, so names are copied or entered in
// the list before that. The loaders convert positions to 0-based, half-open ranges. The totals are
// updated only once a load has succeeded.
constexpr size_t kPiece = 1023;  // bytes looked at per line in piece mode
constexpr int kMaxBedErrors = 10;

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Unsigned decimal in [0, 0xFFFFFFFF]: 0, 22 without digits (out untouched),
// 34 out of range (out set to the bound). Text after the number is not checked.
int parse_decimal(const char* text, uint32_t* out) {
  // strtoul reports overflow only through errno and does not clear it, so a stale ERANGE would
  // make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (end == text) return EINVAL;
  // Where unsigned long has 64 bits, strtoul accepts values above 32 bits, hence the second test.
  if (errno == ERANGE || v > 0xFFFFFFFFul) {
    *out = 0xFFFFFFFFu;
    return ERANGE;
  }
  *out = static_cast<uint32_t>(v);
  return 0;
}

// Reads a handle line by line. In piece mode a line is looked at through its
// first piece of at most kPiece bytes and the rest is skipped (more() hands
// out the following pieces on request); in whole mode every line is read in
// full into a growing buffer.
class LineReader {
 public:
  // The extra byte holds the terminating NUL. complete_ starts true so that the first next() has
  // no earlier line to skip.
  LineReader(IOHandle* h, bool whole) : h_(h), whole_(whole), buf_(kPiece + 1) {}

  // Starts the next line: 1, 0 at the end of the data, -1 on a read error.
  int next() {
    // Reads away what the caller left of the previous line; otherwise its tail would be taken for
    // a new line.
    while (!complete_) {
      int r = readPiece(0);
      if (r < 0) return -1;
      if (r == 0) break;
    }
    complete_ = false;
    int r = readPiece(0);
    if (r <= 0) {
      // Marks the line finished at the end of the data or on an error, so a further next() does
      // not try to skip a rest. line_ is not advanced, which is why error messages use line() + 1.
      complete_ = true;
      return r;
    }
    if (whole_) {
      while (!complete_) {
        r = readPiece(len_);
        if (r < 0) return -1;
        if (r == 0) break;
      }
      complete_ = true;
    }
    ++line_;
    return 1;
  }

  // The next piece of the current line (piece mode): 1, 0 when the line has
  // no more, -1 on a read error.
  int more() {
    if (complete_) return 0;
    // Overwrites the buffer from its beginning, so columns cut from the earlier piece are gone
    // after this call.
    int r = readPiece(0);
    if (r == 0) complete_ = true;
    return r;
  }

  char* text() { return buf_.data(); }
  size_t size() const { return len_; }
  bool complete() const { return complete_; }
  int line() const { return line_; }

 private:
  // Appends a piece at offset at; 1, 0 at the end, -1 on error.
  int readPiece(size_t at) {
    size_t room = kPiece;
    if (whole_) {
      // Keeps room for a full piece and the NUL. Growing may move the buffer, so text() has to be
      // fetched again after next().
      if (buf_.size() - at < kPiece + 1) buf_.resize(buf_.size() * 2 + kPiece);
      room = buf_.size() - at - 1;
    }
    ssize_t n = h_->read_until(buf_.data() + at, room, '\n');
    if (n < 0) return -1;
    len_ = at + static_cast<size_t>(n);
    buf_[len_] = '\0';
    if (n == 0) return 0;
    // The newline is kept in the text. A read that returns less than asked without a newline means
    // the data has ended. A line of 3000 bytes comes as pieces of 1023, 1023 and 954; a last line
    // of exactly 1023 bytes without a newline shows its end only at the following read.
    complete_ = buf_[len_ - 1] == '\n' || static_cast<size_t>(n) < room;
    return 1;
  }

  IOHandle* h_;
  bool whole_;
  std::vector<char> buf_;
  size_t len_ = 0;
  bool complete_ = true;
  int line_ = 0;
};

bool report_read_error(const LineReader& rd, IOHandle* h) {
  fprintf(stderr, "Failed to read file at line %d: %s\n", rd.line() + 1, h->error_text());
  return false;
}

// Records the length a header line gives for a contig: a new contig is
// added, an unknown length is filled in; false when it contradicts a known
// one. kLocusMax stands for "no length given".
bool note_contig_length(IntervalList& list, const char* name, Locus len) {
  // The list may already hold contigs from earlier loads or texts, so lengths are checked across
  // files too: an unknown length followed by 500 becomes 500, and a later 600 is refused.
  auto it = list.contigIndex.find(name);
  if (it == list.contigIndex.end()) {
    list.addContig(name, len);
    return true;
  }
  Contig& c = list.contigs[static_cast<size_t>(it->second)];
  if (len == kLocusMax || c.length == len) return true;
  if (c.length != kLocusMax) return false;
  c.length = len;
  return true;
}

// Ends the header of a list file: a read error or errors in its lines fail
// the load; otherwise every contig gets its entry list.
bool finish_header(IntervalList& list, const LineReader& rd, IOHandle* h, int r, int errors) {
  if (r < 0) {
    fprintf(stderr, "Failed to read header at line %d: %s\n", rd.line() + 1, h->error_text());
    return false;
  }
  if (errors) return false;
  // Only grows, so entries from earlier loads stay; contigs without intervals get an empty list.
  if (list.lists.size() < list.contigs.size()) list.lists.resize(list.contigs.size());
  return true;
}

// Returns a pointer into the line, past its leading blanks, and cuts the trailing ones, including
// the newline.
char* strip(char* line) {
  while (*line && isspace(static_cast<unsigned char>(*line))) ++line;
  char* end = line + strlen(line);
  while (end > line && isspace(static_cast<unsigned char>(end[-1]))) --end;
  *end = '\0';
  return line;
}

}  // namespace

// Gives at least one column, empty for a blank line, so callers may read columns[0] unchecked.
// Tabs at the end of the line are stripped first: "a\t\tb\t" gives "a", "" and "b".
int splitTabColumns(char* line, std::vector<char*>& columns) {
  columns.clear();
  char* p = strip(line);
  for (;;) {
    columns.push_back(p);
    char* tab = strchr(p, '\t');
    if (!tab) break;
    *tab = '\0';
    p = tab + 1;
  }
  return static_cast<int>(columns.size());
}

int splitBlankColumns(char* line, std::vector<char*>& columns) {
  columns.clear();
  char* p = strip(line);
  for (;;) {
    char* begin = p;
    while (*p && *p != '\t' && *p != ' ') ++p;
    // Two tabs in a row stop here, so "a\t\tb" yields one column while "a  b" yields two. A blank
    // line yields none.
    if (p == begin) break;
    columns.push_back(begin);
    if (!*p) break;
    char sep = *p;
    *p++ = '\0';
    if (sep == ' ')
      while (*p == ' ') ++p;
  }
  return static_cast<int>(columns.size());
}

int IntervalList::detectKind(IOHandle* handle) {
  LineReader rd(handle, false);
  std::vector<char*> cols;
  int skipped = 0;
  for (;; ++skipped) {
    int r = rd.next();
    if (r == 0) return 0;
    if (r < 0) {
      fprintf(stderr, "Failed to read header at line %d: %s\n", skipped, handle->error_text());
      return -1;
    }
    char* t = rd.text();
    // Has to come before the '#' test, which would skip this line as a comment; the @HD test
    // precedes the '@' test for the same reason.
    if (starts_with(t, "##fileformat=VCF")) return INTERVAL_KIND_VCF;
    if (t[0] == '#') continue;
    if (starts_with(t, "@HD\t")) return INTERVAL_KIND_PICARD;
    if (t[0] == '@') continue;
    if (starts_with(t, "browser") || starts_with(t, "track")) return INTERVAL_KIND_BED;
    // Cutting the buffer does no harm, as open rewinds before loading. A blank line gives 0
    // columns and the search goes on.
    int n = splitBlankColumns(t, cols);
    if (n > 2) return INTERVAL_KIND_BED;
    if (n > 0) return INTERVAL_KIND_TEXT;
  }
}

bool IntervalList::open(const char* path, IOHandle* handle) {
  if (!handle) {
    if (std::string why = wrongInputForm(path, InputRole::Intervals); !why.empty()) {
      fprintf(stderr, "%s\n", why.c_str());
      return false;
    }
    handle = IOHandle::open_maybe_bgzf(path, "r");
    if (!handle) {
      fprintf(stderr, "Failed to open file %s: %s\n", shown_url(path).c_str(), strerror(errno));
      return false;
    }
  }
  // From here the handle is deleted on each way out, whether the caller passed it in or it was
  // opened above.
  std::unique_ptr<IOHandle> owned(handle);
  // Set before loading because checkKnown and loadText put it into their messages.
  loadingPath_ = path;
  int kind = detectKind(handle);
  // detectKind has consumed the leading lines, and the loaders need them again. A failed rewind
  // becomes kind -1, which no loader case takes.
  if (kind > 0 && handle->seek(0, SEEK_SET) != 0) {
    fprintf(stderr, "Failed to open file %s: %s\n", shown_url(path).c_str(), handle->error_text());
    kind = -1;
  }
  bool ok = false;
  switch (kind) {
    // Nothing but comments and blank lines: the load succeeds without adding entries or a kind.
    case 0:
      ok = true;
      break;
    case INTERVAL_KIND_PICARD:
      ok = loadPicard(handle);
      if (!ok) fprintf(stderr, "Failed to load Picard style interval list %s\n", shown_url(path).c_str());
      break;
    case INTERVAL_KIND_BED:
      ok = loadBed(handle);
      if (!ok) fprintf(stderr, "Failed to load BED file %s\n", shown_url(path).c_str());
      break;
    case INTERVAL_KIND_VCF:
      ok = loadVcf(handle);
      if (!ok) fprintf(stderr, "Failed to load VCF file %s as interval list\n", shown_url(path).c_str());
      break;
    case INTERVAL_KIND_TEXT:
      ok = loadText(handle);
      if (!ok) fprintf(stderr, "Failed to load intervals from file %s\n", shown_url(path).c_str());
      break;
    default:
      break;
  }
  handle->close();
  owned.reset();
  if (!ok) return false;
  // Kinds add up over several files. A failed load returns before this, with kinds and entryCount
  // unchanged, though entries it had already added stay in lists.
  if (kind > 0) kinds |= kind;
  countEntries();
  return true;
}

bool IntervalList::loadText(IOHandle* handle) {
  LineReader rd(handle, false);
  std::vector<char*> cols;
  int r = 0;
  while ((r = rd.next()) > 0) {
    char* t = rd.text();
    // Only the first blank-separated column is read as an interval, so text after it is ignored.
    // Commas are not split here, unlike in IntervalList::add.
    if (t[0] == '#' || splitBlankColumns(t, cols) < 1) continue;
    IntervalListEntry e;
    if (knownContigs) {
      std::string error;
      const std::string where = loadingPath_ + " at line " + std::to_string(rd.line());
      if (!parseRegionText(cols[0], *knownContigs, e, error, where)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
      }
    } else if (!e.parse(cols[0])) {
      fprintf(stderr, "Failed to parse interval string %s at line %d\n", cols[0], rd.line());
      return false;
    }
    // Without known contigs a text such as ":5-9" parses with an empty name and is skipped.
    if (*e.contig == '\0') continue;
    addEntry(addContig(e.contig, kLocusMax), e);
  }
  return r < 0 ? report_read_error(rd, handle) : true;
}

bool IntervalList::loadBed(IOHandle* handle) {
  LineReader rd(handle, false);
  std::vector<char*> cols;
  int errors = 0;
  int r = 0;
  // Errors in the numbers are counted so that several can be reported in one run; reading stops
  // once kMaxBedErrors is reached.
  while (errors < kMaxBedErrors && (r = rd.next()) > 0) {
    char* t = rd.text();
    if (t[0] == '#' || starts_with(t, "browser") || starts_with(t, "track")) continue;
    const int line = rd.line();
    // A piece cut right after a blank has its columns complete.
    const bool cut = !rd.complete() && rd.size() > 0 &&
                     t[rd.size() - 1] != ' ' && t[rd.size() - 1] != '\t';
    // Splitting strips the line and writes NULs over separators, so cut is worked out from the raw
    // text beforehand.
    int n = splitBlankColumns(t, cols);
    if (n == 0) continue;
    if (n <= 2) {
      fprintf(stderr, "Failed to parse line %d\n", line);
      ++errors;
      continue;
    }
    // An unknown contig ends the load at once instead of adding to the error count.
    if (!checkKnown(cols[0], line)) return false;
    IntervalListEntry e;
    int idx = addContig(cols[0], kLocusMax);
    uint32_t s = 0, en = 0;
    if (parse_decimal(cols[1], &s) != 0) {
      fprintf(stderr, "Invalid chromStart value %s at line %d\n", cols[1], line);
      ++errors;
    }
    if (parse_decimal(cols[2], &en) != 0) {
      fprintf(stderr, "Invalid chromEnd value %s at line %d\n", cols[2], line);
      ++errors;
    }
    // One line can count more than once: a start of 5000000000 is out of range and leaves s at its
    // upper bound, so an end of 100 is reported here as well. Equal values pass and make an empty
    // entry.
    if (en < s) {
      fprintf(stderr, "chromStart > chromEnd at line %d\n", line);
      ++errors;
    }
    if (n >= 4) e.name = cols[3];
    // With a fifth column the name has already ended inside this piece. The name was copied above
    // because more() overwrites the buffer cols points into.
    if (n == 4 && cut) {
      // The name runs on into the next pieces of this line.
      int m;
      while ((m = rd.more()) > 0) {
        const char* p = rd.text();
        size_t k = strcspn(p, " \t\r\n");
        e.name.append(p, k);
        // A character other than NUL at k is the blank or line end that closes the name; otherwise
        // the whole piece belonged to it and the next one is fetched.
        if (p[k] != '\0' || rd.complete()) break;
      }
      if (m < 0) return report_read_error(rd, handle);
    }
    // After the first error the remaining lines are only checked, as the load is going to fail.
    // BED positions are already 0-based and half-open, so they are stored unchanged.
    if (errors == 0) {
      e.start = s;
      e.end = en;
      addEntry(idx, e);
    }
  }
  if (errors == 0 && r < 0) return report_read_error(rd, handle);
  return errors == 0;
}

bool IntervalList::loadPicard(IOHandle* handle) {
  LineReader rd(handle, false);
  std::vector<char*> cols;
  int errors = 0;
  int r = 0;
  // Set when the header loop stops on a data line. That line is still in the buffer, so the second
  // loop handles it before asking for another.
  bool body = false;
  while ((r = rd.next()) > 0) {
    char* t = rd.text();
    if (t[0] == '#') continue;
    if (t[0] != '@') {
      body = true;
      break;
    }
    if (!strchr(t, '\t')) continue;
    // Starting past the '@' makes the first column the bare record type, such as "SQ".
    splitTabColumns(t + 1, cols);
    if (strcmp(cols[0], "SQ") != 0) continue;
    const int line = rd.line();
    const char* sn = nullptr;
    const char* ln = nullptr;
    for (size_t i = 1; i < cols.size(); ++i) {
      char* colon = strchr(cols[i], ':');
      const char* value = "";
      if (colon) {
        *colon = '\0';
        value = colon + 1;
      }
      if (strcmp(cols[i], "SN") == 0) sn = value;
      if (strcmp(cols[i], "LN") == 0) ln = value;
    }
    if (!sn) {
      fprintf(stderr, "Missing SN in @SQ header at line %d\n", line);
      ++errors;
    }
    if (!ln) {
      fprintf(stderr, "Missing LN in @SQ header at line %d\n", line);
      ++errors;
    }
    if (!sn || !ln) continue;
    uint32_t len = 0;
    // kLocusMax is refused as a length because the list uses it to mean "unknown".
    if (parse_decimal(ln, &len) != 0 || len == kLocusMax) {
      fprintf(stderr, "Invalid LN in @SQ header at line %d\n", line);
      ++errors;
      continue;
    }
    if (!note_contig_length(*this, sn, len)) {
      fprintf(stderr, "Inconsistent LN in @SQ header at line %d\n", line);
      ++errors;
    }
  }
  if (!finish_header(*this, rd, handle, r, errors)) return false;

  for (; body; body = (r = rd.next()) > 0) {
    char* t = rd.text();
    if (t[0] == '#') continue;
    const int line = rd.line();
    size_t n = static_cast<size_t>(splitTabColumns(t, cols));
    if (n != 5) {
      fprintf(stderr, "5 tab separated columns expected, got %zu at line %d\n", n, line);
      return false;
    }
    // A data line cannot introduce a contig; it must come from the header or already be in the
    // list.
    auto it = contigIndex.find(cols[0]);
    if (it == contigIndex.end()) {
      fprintf(stderr, "Cannot find contig %s at line %d\n", cols[0], line);
      return false;
    }
    if (!checkKnown(cols[0], line)) return false;
    uint32_t first = 0, last = 0;
    // Positions are 1-based with an inclusive end: 5 and 5 select [4,5), while 6 and 5 give 5 >= 5
    // and are refused.
    if (parse_decimal(cols[1], &first) != 0 || parse_decimal(cols[2], &last) != 0 || first == 0 ||
        first - 1 >= last) {
      fprintf(stderr, "Invalid interval [%s,%s] at line %d\n", cols[1], cols[2], line);
      return false;
    }
    IntervalListEntry e;
    if (strcmp(cols[3], "+") == 0) {
      e.strand = 0;
    } else if (strcmp(cols[3], "-") == 0) {
      e.strand = 1;
    } else {
      fprintf(stderr, "Invalid strand flag %s at line %d\n", cols[3], line);
      return false;
    }
    e.start = first - 1;
    e.end = last;
    e.name = cols[4];
    const Contig& c = contigs[static_cast<size_t>(it->second)];
    // Running past the contig's end only warns; the entry is added with its end as given.
    if (c.length != kLocusMax && e.end > c.length) fprintf(stderr, "Warning: target out of bound at line %d\n", line);
    addEntry(it->second, e);
  }
  return r < 0 ? report_read_error(rd, handle) : true;
}

bool IntervalList::loadVcf(IOHandle* handle) {
  // Whole lines, so that an END= anywhere in INFO is seen.
  LineReader rd(handle, true);
  std::vector<char*> cols;
  int errors = 0;
  int r = 0;
  bool records = false;
  while ((r = rd.next()) > 0) {
    char* t = rd.text();
    if (t[0] != '#') {
      records = true;
      break;
    }
    if (t[1] != '#') continue;
    char* lt = strchr(t, '<');
    char* gt = strrchr(t, '>');
    // The '<' must stand right after "##contig=", that is 7 characters past the "##". Taking the
    // last '>' lets values contain that character.
    if (!lt || !gt || gt < lt || lt - (t + 2) != 7 || strncmp(t + 2, "contig=", 7) != 0) continue;
    const int line = rd.line();
    std::map<std::string, std::string> kv;
    parse_key_values(std::string(lt + 1, gt), kv, ',', '=');
    auto id = kv.find("ID");
    if (id == kv.end()) {
      fprintf(stderr, "Missing ID in contig header at line %d\n", line);
      return false;
    }
    Locus len = kLocusMax;
    auto lit = kv.find("length");
    // parse_decimal writes straight into len, so a header line without a length leaves it at
    // kLocusMax, the mark for unknown.
    if (lit != kv.end() && (parse_decimal(lit->second.c_str(), &len) != 0 || len == kLocusMax)) {
      fprintf(stderr, "Invalid length in contig header at line %d\n", line);
      ++errors;
      continue;
    }
    if (!note_contig_length(*this, id->second.c_str(), len)) {
      fprintf(stderr, "Inconsistent length in contig header at line %d\n", line);
      ++errors;
    }
  }
  // Length errors are collected over the whole header and fail the load here, before records are
  // read.
  if (!finish_header(*this, rd, handle, r, errors)) return false;

  for (; records; records = (r = rd.next()) > 0) {
    char* t = rd.text();
    if (t[0] == '#') continue;
    const int line = rd.line();
    int n = splitTabColumns(t, cols);
    if (n < 4) {
      fprintf(stderr, "Too few columns at line %d\n", line);
      return false;
    }
    uint32_t pos = 0;
    if (parse_decimal(cols[1], &pos) != 0 || pos == 0) {
      fprintf(stderr, "Invalid POS value %s at line %d\n", cols[1], line);
      return false;
    }
    if (!checkKnown(cols[0], line)) return false;
    IntervalListEntry e;
    int idx = addContig(cols[0], kLocusMax);
    e.start = pos - 1;
    // Without an END the record covers its REF text: POS 100 with REF "ACG" gives [99,102). The
    // sum is made in 64 bits so that the cap below works.
    uint64_t end = uint64_t{e.start} + strlen(cols[3]);
    e.end = end > kLocusMax ? kLocusMax : static_cast<Locus>(end);
    if (n >= 8) {
      // p moves from one ';' field to the next and becomes null after the last. Comparing only at
      // field starts keeps a key such as CIEND from matching.
      for (const char* p = cols[7]; p; p = strchr(p, ';'), p = p ? p + 1 : p) {
        if (strncmp(p, "END=", 4) != 0) continue;
        uint32_t value = 0;
        parse_decimal(p + 4, &value);
        // END is 1-based and inclusive, so it serves directly as the exclusive end: POS 100
        // accepts END=100 as [99,100) and refuses END=99. Missing digits leave value at 0, which
        // is refused as well.
        if (value <= e.start) {
          fprintf(stderr, "Invalid END value %u < %u at line %d\n", value, pos, line);
          return false;
        }
        e.end = value;
        break;
      }
    }
    addEntry(idx, e);
  }
  return r < 0 ? report_read_error(rd, handle) : true;
}
