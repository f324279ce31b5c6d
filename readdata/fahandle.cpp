// Reference FASTA reader over the .fai index.
#include "readdata/fahandle.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/http/url.h"
#include "base/exception.h"
#include "readdata/cram/cramref.h"
#include "readdata/fileform.h"
#include "readdata/iohandle.h"

namespace {

constexpr size_t kHeaderPiece = 1023;  // bytes per piece while scanning the head of the FASTA
constexpr size_t kFaiLine = 4095;      // longest .fai line accepted
constexpr size_t kFetchChunk = 4096;   // bytes per read while fetching bases
constexpr int kCommentPieces = 10;     // further pieces a comment line may take

// A local file, or a remote object that answers (one request).
bool file_exists(const std::string& path) {
  if (path.find("://") != std::string::npos) {
    IOHandle* h = IOHandle::open(path.c_str(), "r");
    delete h;
    return h != nullptr;
  }
  return access(path.c_str(), F_OK) == 0;
}

// The bytes from a line end out of place to the end of what was read are
// line ends only, and the file ended there: a contig cut short, not lines
// other than the index says.
bool endsAtFileEnd(const char* p, size_t n, bool fileEnded) {
  if (!fileEnded) return false;
  for (size_t k = 0; k < n; ++k)
    if (p[k] != '\n' && p[k] != '\r') return false;
  return true;
}

// Byte offset of base x of the contig (64-bit throughout).
inline uint64_t base_position(const FaiEntry& e, uint64_t x) {
  return e.offset + (x / e.lineBases) * e.lineWidth + x % e.lineBases;
}

}  // namespace

const char* guessGenomeBuild(const char* text) {
  std::string lower(text ? text : "");
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&lower](const char* word) { return lower.find(word) != std::string::npos; };
  if (has("hg38") || has("h38") || has("hs38") || has("grch38")) return "hg38";
  if (has("b37") || has("v37") || has("hs37") || has("grch37")) return "b37";
  if (has("b36")) return "b36";
  if (has("hg19")) return "hg19";
  if (has("hg18")) return "hg18";
  return "unknown";
}

int FaiIndex::load(const char* path) {
  this->path = path;
  IOHandle* in = IOHandle::open(path, "r");
  if (!in) {
    fputs(err_msg("Failed to open FASTA index file %s: %s\n", path, strerror(errno)), stderr);
    return -1;
  }
  char buf[kFaiLine + 1];
  int result = 0;
  for (int line = 1;; ++line) {
    ssize_t n = in->read_until(buf, kFaiLine, '\n');
    if (n == 0) break;
    if (n < 0) {
      fputs(err_msg("Failed to read FASTA index file %s: %s\n", path, in->error_text()), stderr);
      result = -1;
      break;
    }
    buf[n] = '\0';
    char* tab = static_cast<char*>(memchr(buf, '\t', static_cast<size_t>(n)));
    FaiEntry e{};
    // A piece that filled the buffer without a newline is a line too long to be an index entry.
    bool whole = buf[n - 1] == '\n' || static_cast<size_t>(n) < kFaiLine;
    if (!whole || !tab ||
        sscanf(tab + 1, "%u%" SCNu64 "%u%u", &e.length, &e.offset, &e.lineBases, &e.lineWidth) < 4) {
      fputs(err_msg("FASTA: Malformed index entry at line %d\n", line), stderr);
      result = -1;
      break;
    }
    char* p = buf;
    while (p < tab && std::isgraph(static_cast<unsigned char>(*p))) ++p;
    std::string name(buf, p);
    if (entries.count(name)) {
      fputs(err_msg("FASTA: Duplicate index entry at line %d\n", line), stderr);
      result = -1;
      break;
    }
    e.ordinal = static_cast<int32_t>(names.size());
    entries.emplace(name, e);
    names.push_back(std::move(name));
  }
  if (in->close() != 0) {
    fputs(err_msg("Failed to close file %s: %s\n", path, in->error_text()), stderr);
    result = -1;
  }
  delete in;
  return result;
}

FAHandle::FAHandle(const char* p) : path(p) {
  if (std::string why = wrongInputForm(p, InputRole::Reference); !why.empty())
    throw InvalidArgument(err_msg("%s\n", why.c_str()));
  file = IOHandle::open(p, "r");
  if (!file) throw InvalidArgument(err_msg("Failed to open FASTA file %s: %s\n", p, strerror(errno)));
  try {
    // Only blank lines and ';' comments may come before the first record.
    char buf[kHeaderPiece + 1];
    for (int line = 1;; ++line) {
      ssize_t n = file->read_until(buf, kHeaderPiece, '\n');
      if (n == 0) break;
      if (n < 0) throw InvalidArgument(err_msg("Failed to read FASTA file %s: %s\n", p, file->error_text()));
      buf[n] = '\0';
      char c = buf[0];
      if (c == '>') {
        const char* guess = guessGenomeBuild(buf + 1);
        if (strcmp(guess, "unknown") != 0) build = guess;
        break;
      }
      if (c == '\n' || (c == '\r' && n > 1 && buf[1] == '\n')) continue;
      if (c == ';') {
        if (buf[n - 1] == '\n') continue;
        bool ended = false;
        for (int i = 0; i < kCommentPieces && !ended; ++i) {
          ssize_t m = file->read_until(buf, kHeaderPiece, '\n');
          if (m < 0) throw InvalidArgument(err_msg("Failed to read FASTA file %s: %s\n", p, file->error_text()));
          if (m == 0) break;
          ended = buf[m - 1] == '\n';
        }
        if (ended) continue;
        fputs(err_msg("FASTA: Comment too long at line %d in %s\n", line, p), stderr);
        throw InvalidArgument(err_fmt("Invalid input file"));
      }
      fputs(err_msg("FASTA: Invalid header at line %d in %s\n", line, p), stderr);
      throw InvalidArgument(err_fmt("Invalid input file"));
    }
    if (build.empty()) {
      const char* slash = strrchr(p, '/');
      build = guessGenomeBuild(slash ? slash + 1 : p);
    }

    // The index is path + ".fai", or the path with its extension replaced by ".fai".
    // A URL's query stays after the name.
    std::string fai = sidecar_name(path, ".fai");
    if (!file_exists(fai)) {
      const size_t end = url_name_end(path);
      const std::string name = path.substr(0, end);
      size_t dot = name.rfind('.');
      size_t slash = name.rfind('/');
      // A dot inside a directory name is not an extension.
      if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        throw InvalidArgument(err_msg("Failed to find FASTA index file for %s\n", p));
      if (name.compare(dot, std::string::npos, ".fai") == 0)
        throw InvalidArgument(err_msg("FASTA input %s is an index file\n", p));
      fai = name.substr(0, dot) + ".fai" + path.substr(end);
      if (!file_exists(fai)) throw InvalidArgument(err_msg("Failed to find FASTA index file for %s\n", p));
    }
    auto idx = std::make_shared<FaiIndex>();
    if (idx->load(fai.c_str()) != 0) throw InvalidArgument(err_msg("Invalid input file %s", fai.c_str()));
    index = std::move(idx);
  } catch (...) {
    delete file;
    throw;
  }
}

FAHandle::FAHandle(const FAHandle& other)
    : path(other.path), build(other.build), clone(true), index(other.index) {
  file = other.file->clone();
  if (!file) throw RuntimeError(err_msg("Failed to re-open %s: %s\n", path.c_str(), strerror(errno)));
}

FAHandle::~FAHandle() {
  // The CRAM reference cache of this reader goes with it.
  CramRef::release(this);
  delete file;
}

int FAHandle::getSequence(const char* contig, Locus start, Locus end, char* buf) {
  const FaiEntry* e = index->find(contig);
  if (!e) return -1;
  if (start >= end || start >= e->length) return 0;
  if (end > e->length) end = e->length;
  if (e->lineBases == 0 || e->lineWidth == 0) return truncated(contig);
  const uint64_t lb = e->lineBases, lw = e->lineWidth;
  uint64_t pos = base_position(*e, start);
  const uint64_t stop = base_position(*e, end);
  if (file->seek(0, SEEK_CUR) != static_cast<off_t>(pos) &&
      file->seek(static_cast<off_t>(pos), SEEK_SET) < 0) {
    fputs(err_msg("Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, start, path.c_str(),
                  file->error_text()),
          stderr);
    return -1;
  }
  const size_t want = end - start;
  size_t stored = 0;
  uint64_t col = (pos - e->offset) % lw;
  while (stored < want) {
    // Read into the free tail of the caller's buffer, then squeeze out the
    // line terminators in place; never read past the last base wanted.
    size_t n = want - stored;
    if (n > kFetchChunk) n = kFetchChunk;
    if (n > stop - pos) n = static_cast<size_t>(stop - pos);
    char* chunk = buf + stored;
    ssize_t got = n ? file->read(chunk, n) : 0;
    if (got < 0) {
      fputs(err_msg("Failed to read FASTA file %s: %s\n", path.c_str(), file->error_text()), stderr);
      return -1;
    }
    if (got == 0) return truncated(contig);
    size_t i = 0, len = static_cast<size_t>(got);
    while (i < len) {
      if (col < lb) {
        size_t run = static_cast<size_t>(lb - col);
        if (run > len - i) run = len - i;
        char* out = buf + stored;
        // A line end among the bases: the lines are not where the index
        // puts them.
        bool lineEnd = false;
        for (size_t k = 0; k < run; ++k) {
          unsigned char b = static_cast<unsigned char>(chunk[i + k]);
          lineEnd |= b == '\n' || b == '\r';
          out[k] = static_cast<char>(b >= 'a' && b <= 'z' ? b - ('a' - 'A') : b);
        }
        if (lineEnd) {
          size_t k = 0;
          while (chunk[i + k] != '\n' && chunk[i + k] != '\r') ++k;
          if (endsAtFileEnd(chunk + i + k, len - i - k, len < n)) return truncated(contig);
          indexMismatch(contig, start + static_cast<Locus>(stored + k));
        }
        stored += run;
        i += run;
        col += run;
      } else {
        // The terminator the index counts at every line end: "\n", or "\r\n".
        size_t skip = static_cast<size_t>(lw - col);
        if (skip > len - i) skip = len - i;
        for (size_t k = 0; k < skip; ++k)
          if (chunk[i + k] != (col + k + 1 == lw ? '\n' : '\r')) {
            if (endsAtFileEnd(chunk + i + k, len - i - k, len < n)) return truncated(contig);
            indexMismatch(contig, start + static_cast<Locus>(stored));
          }
        i += skip;
        col += skip;
      }
      if (col >= lw) col = 0;
    }
    pos += len;
  }
  return static_cast<int>(stored);
}

int FAHandle::truncated(const char* contig) const {
  fputs(err_msg("Truncated contig %s in FASTA file %s\n", contig, path.c_str()), stderr);
  return -1;
}

void FAHandle::indexMismatch(const char* contig, Locus base) const {
  throw RuntimeError(err_msg("FASTA index %s does not match %s at %s:%u (re-make it with samtools faidx)\n",
                             index->path.c_str(), path.c_str(), contig, base + 1));
}

void FAHandle::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& byName) const {
  for (const std::string& name : index->names) {
    if (byName.count(name)) continue;
    byName.emplace(name, static_cast<int>(contigs.size()));
    contigs.push_back(Contig{name.c_str(), 0, index->entries.find(name)->second.length});
  }
}
