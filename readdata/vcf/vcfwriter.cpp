/*
 * Writes VCF text, plain or BGZF-compressed, and builds its index alongside. Records written while
 * a contig is open add their range and end offset to its index part ci, either at once or, with a
 * pool, through a queue that blockWritten() empties when real offsets are known. Clones write
 * pieces to files of their own and share the original's index object; the merge functions copy
 * finished pieces into the output and join their index parts. close() finishes the data before it
 * saves the index.
 */
#include "readdata/vcf/vcfwriter.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/exception.h"
#include "base/exitcleanup.h"
#include "base/runfiles.h"
#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/Tabix.h"
#include "readdata/vcf/vcfheader.h"

namespace {

bool ends_with_gz(const std::string& p) {
  size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot != std::string::npos && base.compare(dot, std::string::npos, ".gz") == 0;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool is_header_line(const char* line, size_t n) { return n > 0 && line[0] == '#'; }

}  // namespace

// A Result owns its ci, so whoever passes the pointer on sets it to null first.
VCFWriter::Result::~Result() { delete ci; }

VCFWriter::PieceLines::~PieceLines() { free(buf); }

// Gives the line length, 0 once the position has reached stop, and -1 if no line can be read
// before that. A line that starts before stop is read whole.
int VCFWriter::PieceLines::next(IOHandle* in, off_t stop) {
  if (in->seek(0, SEEK_CUR) >= stop) return 0;
  int n = in->getline(&buf, &cap, '\n');
  return n > 0 ? n : -1;
}

VCFWriter::VCFWriter(const std::string& ownerName, const GenomeIndex::Param& indexParam)
    : name(ownerName), param(indexParam), cache(this) {}

VCFWriter::~VCFWriter() {
  // Normally close() has run; after an error the writer still frees what
  // it holds, and an output left unfinished never appears as complete.
  delete ci;
  delete fp;
  if (!is_clone) delete index;
}

off_t VCFWriter::tell() { return fp->seek(0, SEEK_CUR); }

void VCFWriter::checkWrite() {
  if (fp->error())
    throw RuntimeError(err_msg("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), fp->error_text()));
}

// The pool is kept only on a positive result of set_async(); otherwise add() goes on indexing
// directly. Without an open file nothing happens, so open() comes first.
int VCFWriter::AsyncIndexCache::start(thread_coop* p) {
  if (!w->fp) return 0;
  int r = w->fp->set_async(p, &AsyncIndexCache::blockWritten, this, nullptr);
  if (r < 0)
    throw RuntimeError(
        err_msg("%s: Failed to write to file %s, %s\n", w->name.c_str(), w->path.c_str(), w->fp->error_text()));
  if (r > 0) pool = p;
  return r;
}

// Call it after writing the record: the offset taken is the one behind it. With a pool that offset
// is provisional and waits in the queue.
void VCFWriter::AsyncIndexCache::add(uint32_t begin, uint32_t end) {
  if (!w->ci) return;
  if (!pool) {
    w->ci->add(begin, end, w->tell());
    return;
  }
  q.push_back(Entry{begin, end, w->fp->virtual_offset()});
}

void VCFWriter::AsyncIndexCache::blockWritten(void* self, int64_t provisional, int64_t real) {
  auto* c = static_cast<AsyncIndexCache*>(self);
  // The queue is in writing order, so the loop can stop at the first entry beyond the reported
  // offset. An entry at 990 with provisional 1000 and real 400 is indexed at 390, keeping its
  // distance of 10.
  while (!c->q.empty() && c->q.front().offset <= provisional) {
    const Entry& e = c->q.front();
    if (c->w->ci) c->w->ci->add(e.begin, e.end, e.offset - provisional + real);
    c->q.pop_front();
  }
}

void VCFWriter::AsyncIndexCache::flush() {
  if (q.empty()) return;
  // Asking for the position is what empties the queue: the handle has to have reported its blocks
  // through blockWritten() by the time tell() returns, as the assertion demands.
  if (w->tell() < 0)
    throw RuntimeError(
        err_msg("%s: Failed to write to file %s, %s\n", w->name.c_str(), w->path.c_str(), w->fp->error_text()));
  assert(q.empty() && "q.empty()");
}

int VCFWriter::RecordGuard::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = w->fp->vprintf(fmt, ap);
  va_end(ap);
  return r;
}

void VCFWriter::openFailed(const char* outPath, int err) const {
  throw RuntimeError(
      err_msg("%s: Failed to open output file %s: %s\n", name.c_str(), outPath, strerror(err ? err : EIO)));
}

void VCFWriter::open(const char* outPath) {
  if (strcmp(outPath, "-") == 0) {
    assert(!is_clone && "!is_clone");
    // Standard output, plain; the index lives in memory only.
    int fd = dup(1);
    fp = new POSIXIOHandle(fd < 0 ? 1 : fd, 1);
    index = GenomeIndex::create("-", param);
    path = "-";
    return;
  }
  IOHandle* h = nullptr;
  // copy() refuses a piece of another format, so a clone opens the same kind of handle as its
  // parent.
  if (parent) {
    // A clone's piece lives in the temporary directory: written in place.
    h = parent->open_same_kind(outPath, "w");
  } else {
    try {
      out.open(outPath);
    } catch (const RuntimeError&) {
      // OutputFile leaves the cause in errno.
      openFailed(outPath, errno);
    }
    h = IOHandle::open(out.path().c_str(), "w");
    if (h && ends_with_gz(outPath)) h = new BGZFHandle(h, -1);
    if (!h) {
      int err = errno;
      out.discard();
      openFailed(outPath, err);
    }
  }
  if (!h) openFailed(outPath, errno);
  fp = h;
  path = outPath;
  // The index kind follows the name: index files of an earlier run do not
  // decide it, and those of another kind are removed when this output is
  // put in place.
  if (!is_clone) index = ends_with_gz(outPath) ? static_cast<GenomeIndex*>(new Tabix(param)) : new LinearIndex(param);
}

void VCFWriter::saveIndex(GenomeIndex& idx) {
  if (out.direct()) {
    // A stream (standard output, a device, a pipe) has no index; a regular
    // file written directly (through a link) has one beside it.
    if (runfiles::isStream(path)) return;
    if (!idx.save(path.c_str()))
      throw RuntimeError(err_msg("%s: failed to save index for file %s\n", name.c_str(), path.c_str()));
    return;
  }
  // The index is saved under the output's own base name in a scratch folder
  // beside it (its name tells the index its kind), then moved to the
  // temporary name that the output file hands out for it.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string scratch = dir + "/." + base + ".index.XXXXXX";
  std::vector<char> tmpl(scratch.begin(), scratch.end());
  tmpl.push_back(0);
  int cleanup = -1;
  {
    ExitCleanup::Section section;
    if (ExitCleanup::closed() || !mkdtemp(tmpl.data()))
      throw RuntimeError(err_msg("%s: failed to save index for file %s\n", name.c_str(), path.c_str()));
    scratch = tmpl.data();
    cleanup = ExitCleanup::add(scratch.c_str(), ExitCleanup::Directory);
  }
  struct Remove {
    int id;
    ~Remove() { ExitCleanup::removeNow(id); }
  } remove{cleanup};
  const std::string saved = scratch + "/" + base;
  if (!idx.save(saved.c_str()))
    throw RuntimeError(err_msg("%s: failed to save index for file %s\n", name.c_str(), path.c_str()));
  // Which files exist depends on the kind of index, so absent ones are passed over. For out.vcf.gz
  // a saved .tbi moves to the temporary name handed out for out.vcf.gz.tbi.
  for (const char* suffix : {".tbi", ".csi", ".idx"}) {
    std::string file = saved + suffix;
    if (access(file.c_str(), F_OK) != 0) continue;
    std::string temp = out.addIndex(path + suffix);
    if (rename(file.c_str(), temp.c_str()) != 0)
      throw RuntimeError(err_msg("%s: failed to save index for file %s\n", name.c_str(), path.c_str()));
  }
}

// The order matters: the open contig is finished while the file can still be written, then the
// data file is closed, and only after that are the index saved and the output put in place. A
// clone stops after closing its piece, and a second call finds nothing to do.
void VCFWriter::close() {
  if (fp) {
    if (!is_clone) merge(static_cast<Result*>(nullptr), nullptr);
    std::unique_ptr<IOHandle> h(fp);
    fp = nullptr;
    int r = h->close();
    if (r < 0 || h->error())
      throw RuntimeError(err_msg("%s: Failed to close output file %s, %s\n", name.c_str(), path.c_str(), h->error_text()));
  }
  if (is_clone || !index) return;
  std::unique_ptr<GenomeIndex> idx(index);
  index = nullptr;
  if (path == "-") return;
  saveIndex(*idx);
  if (intermediate)
    out.finishNow();
  else
    out.finish();
}

// Call it after open(): the clone borrows the file handle and the index as they are now, and the
// original has to outlive its use of them.
VCFWriter* VCFWriter::clone() {
  auto* w = new VCFWriter(name, param);
  w->parent = fp;
  w->index = index;
  w->is_clone = true;
  return w;
}

void VCFWriter::startContig(const std::string& contig) {
  ci = index->newContigIndex(contig.c_str());
  ci->setStart(tell());
}

void VCFWriter::beginContig(const char* contig) {
  assert(!ci && "ci == nullptr");
  startContig(contig);
}

void VCFWriter::endContig(Result* r) {
  // Queued entries belong to the open ci and must reach it before done(); left in the queue they
  // would be lost or go to the next contig.
  cache.flush();
  if (!ci) return;
  ci->done();
  delete r->ci;
  r->ci = ci;
  ci = nullptr;
}

void VCFWriter::finishContig() {
  cache.flush();
  if (!ci) return;
  GenomeIndex::ContigIndex* c = ci;
  ci = nullptr;
  // A contig without records is left out of the index unless noOptimize is set.
  if (c->count > 0 || param.noOptimize) {
    c->done();
    index->addContigIndex(c);
  } else {
    delete c;
  }
}

// Joins a piece to the open contig when the names match, else finishes that contig and starts the
// piece's: pieces of chr1, chr1 and chr2 give two contigs. Pieces of one contig therefore have to
// come in a row. A null r only ends the open contig, as close() needs.
void VCFWriter::merge(Result* r, IOHandle* piece) {
  GenomeIndex::ContigIndex* tci = r ? r->ci : nullptr;
  if (!(tci && ci && ci->name == tci->name)) {
    finishContig();
    if (!tci) return;
    startContig(tci->name);
  }
  if (tci->count > 0) copy(piece, tci);
}

void VCFWriter::copy(IOHandle* piece, GenomeIndex::ContigIndex* tci) {
  // Filled by the copy and passed on to ci->add(), which joins the piece's index to the open one
  // without reading the records.
  BlockMap blocks;
  int r = fp->copy_from(piece, tci->begin, tci->end, &blocks);
  if (r == -1) throw RuntimeError(err_msg("%s: Incompatible temp file format\n", name.c_str()));
  if (r == -2) throw RuntimeError(err_msg("%s: Failed to read from temp file, %s\n", name.c_str(), piece->error_text()));
  if (r < 0)
    throw RuntimeError(err_msg("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), fp->error_text()));
  ci->add(*tci, blocks);
}

void VCFWriter::mergeFile(Result* r, const char* piecePath) {
  std::unique_ptr<IOHandle> piece(fp->open_same_kind(piecePath, "r"));
  if (!piece)
    throw RuntimeError(err_msg("%s: Failed to open temp file %s, %s\n", name.c_str(), piecePath, strerror(errno)));
  merge(r, piece.get());
}

void VCFWriter::writeHeader(VCFHeader& header) {
  header.write(fp);
  if (fp->error())
    throw RuntimeError(
        err_msg("%s: Failed to write vcf header to file %s, %s\n", name.c_str(), path.c_str(), fp->error_text()));
}

int VCFWriter::setThreadCoop(thread_coop* pool) { return cache.start(pool); }

bool VCFWriter::appendRecord(const char* line, size_t n, uint32_t begin, uint32_t end) {
  fp->write(line, n);
  if (fp->error()) return false;
  cache.add(begin, end);
  return true;
}

GenomeIndex* VCFWriter::loadInput(const char* inPath, bool keepEmpty) {
  const bool empty = tell() == 0;
  std::unique_ptr<GenomeIndex> loaded(index->newEmpty());
  if (!loaded->load(inPath))
    throw RuntimeError(err_msg("%s: Failed to load index for file %s\n", name.c_str(), inPath));
  // An input without records is skipped by a null return, unless the output is still empty or
  // keepEmpty is set.
  if (!empty && !keepEmpty && loaded->recordCount == 0) return nullptr;
  // Until the index counts a record it is replaced by an empty one made from the loaded index, so
  // clones, which hold the old pointer, must not exist yet.
  if (index->recordCount == 0) {
    GenomeIndex* fresh = loaded->newEmpty();
    delete index;
    index = fresh;
  }
  return loaded.release();
}

void VCFWriter::scanHeader(IOHandle* in, const char* inPath, bool copyOut,
                           bool (*stopAt)(const char* line, size_t n)) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1)
    throw RuntimeError(err_msg("%s: Failed to open file %s\n", name.c_str(), inPath));
  char buf[1024];
  off_t lineStart = in->seek(0, SEEK_CUR);
  for (;;) {
    ssize_t n = in->read_until(buf, sizeof(buf) - 1, '\n');
    if (n <= 0) break;
    if (!is_header_line(buf, static_cast<size_t>(n)) || (stopAt && stopAt(buf, static_cast<size_t>(n)))) {
      in->seek(lineStart, SEEK_SET);
      break;
    }
    static const char kCmd[] = "##PelmorixCommandLine.";
    // Lines with this prefix are copied but kept out of the digest, so inputs may differ in them.
    // The prefix has 22 bytes, which n > 21 ensures were read. The choice is made on the first
    // chunk and holds for the whole line, since a long line arrives in several chunks.
    const bool digest = !(n > 21 && memcmp(buf, kCmd, sizeof(kCmd) - 1) == 0);
    for (;;) {
      if (copyOut) fp->write(buf, static_cast<size_t>(n));
      if (digest) EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
      if (buf[n - 1] == '\n') break;
      n = in->read_until(buf, sizeof(buf) - 1, '\n');
      if (n <= 0) break;
    }
    if (n <= 0) break;
    lineStart = in->seek(0, SEEK_CUR);
  }
  if (in->error()) throw RuntimeError(err_msg("%s: Failed to open file %s\n", name.c_str(), inPath));
  if (copyOut) checkWrite();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  EVP_DigestFinal_ex(md.get(), d, &dn);
  std::vector<unsigned char> got(d, d + dn);
  // The first input's digest is the measure; later headers must match it, apart from the command
  // lines.
  if (headerDigest.empty())
    headerDigest = got;
  else if (headerDigest != got)
    throw RuntimeError(err_msg("%s: Inconsistent header in file %s\n", name.c_str(), inPath));
}

void VCFWriter::merge(const char* inPath) {
  const bool empty = tell() == 0;
  std::unique_ptr<GenomeIndex> loaded(loadInput(inPath));
  if (!loaded) return;
  std::unique_ptr<IOHandle> in(fp->open_same_kind(inPath, "r"));
  if (!in) throw RuntimeError(err_msg("%s: Failed to open file %s\n", name.c_str(), inPath));
  // Only an output still at position 0 takes over the header; otherwise it is just read and
  // compared.
  scanHeader(in.get(), inPath, empty, nullptr);
  // Contig names of the loaded list point into the loaded index.
  std::vector<Contig> contigs = loaded->contigs();
  for (const Contig& c : contigs) {
    GenomeIndex::ContigIndex* tci = loaded->getContigIndex(c.name);
    if (!tci) continue;
    if (tci->count > 0) {
      Result piece;
      // Borrowed from loaded: both ways out set it back to null, or piece would delete what
      // releaseContigIndex() still needs.
      piece.ci = tci;
      try {
        merge(&piece, in.get());
      } catch (...) {
        piece.ci = nullptr;
        loaded->releaseContigIndex(tci);
        throw;
      }
      piece.ci = nullptr;
    }
    loaded->releaseContigIndex(tci);
  }
}
