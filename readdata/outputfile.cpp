#include "readdata/outputfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/exception.h"
#include "base/exitcleanup.h"

namespace {

struct Group {
  OutputFile::File data;
  std::vector<OutputFile::File> indexes;
};

std::mutex g_mutex;
bool g_defer = false;
// Never destroyed: exit handlers may still run after static destructors.
std::vector<Group>& pending() {
  static auto* list = new std::vector<Group>();
  return *list;
}

const char* const kIndexSuffixes[] = {".bai", ".csi", ".crai", ".tbi", ".idx"};

bool endsWith(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// "-" and anything that is there but is not a plain regular file (a FIFO, a
// device, a link, a directory) are written as they are.
bool writeDirectly(const std::string& target) {
  if (target == "-") return true;
  struct stat st;
  if (lstat(target.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode);
}

std::string randomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    uint64_t v = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull + (++counter) + reinterpret_cast<uintptr_t>(&v);
    memcpy(bytes, &v, sizeof bytes);
  }
  std::string out(sizeof bytes, 'x');
  for (size_t i = 0; i < sizeof bytes; ++i) out[i] = kChars[bytes[i] % (sizeof kChars - 1)];
  return out;
}

void removeTemp(OutputFile::File& f) {
  if (!f.direct) ExitCleanup::removeNow(f.cleanupId);
  f.cleanupId = -1;
}

void discardGroup(Group& g) {
  for (OutputFile::File& f : g.indexes) removeTemp(f);
  removeTemp(g.data);
}

[[noreturn]] void renameFailed(const OutputFile::File& f, int err) {
  throw RuntimeError(err_msg("Failed to rename %s to %s: %s\n", f.path.c_str(), f.target.c_str(), strerror(err)));
}

bool isRegular(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Whether the index file name also names the index of a data file other
// than target that is there: the file it names by its own name ("x.bam" of
// "x.bam.bai"), or the file of its stem form ("x.bam" of "x.bai" and
// "x.csi", "x.cram" of "x.crai").
bool indexesAnotherFile(const std::string& name, const std::string& target) {
  for (const char* s : kIndexSuffixes) {
    if (!endsWith(name, s)) continue;
    const std::string data = name.substr(0, name.size() - strlen(s));
    if (data != target && exists(data)) return true;
    const char* kind = !strcmp(s, ".bai") || !strcmp(s, ".csi") ? ".bam" : !strcmp(s, ".crai") ? ".cram" : nullptr;
    if (kind && data + kind != target && exists(data + kind)) return true;
  }
  return false;
}

// The index files of an earlier run that this output replaces: those that
// name the output itself (its name plus any index suffix: "out.bam.bai",
// "out.cram.crai", "v.vcf.gz.tbi", "v.vcf.idx", ...), and the stem forms of
// BAM ("out.bai", "out.csi") and CRAM ("out.crai") while no other data file
// of that stem is there. A name that is also the index of another file that
// is there (an input, or a neighbour of the output) is kept.
void removeStaleIndexes(const Group& g) {
  const std::string& t = g.data.target;
  std::vector<std::string> names;
  const char* stemExt = nullptr;
  std::vector<const char*> stemForms;
  if (endsWith(t, ".bam")) {
    stemExt = ".bam";
    stemForms = {".bai", ".csi"};
  } else if (endsWith(t, ".cram")) {
    stemExt = ".cram";
    stemForms = {".crai"};
  }
  for (const char* s : kIndexSuffixes) names.push_back(t + s);
  if (stemExt && t.size() > strlen(stemExt)) {
    const std::string stem = t.substr(0, t.size() - strlen(stemExt));
    bool otherData = false;
    for (const char* k : {".bam", ".cram", ".sam"})
      if (stem + k != t && exists(stem + k)) otherData = true;
    if (!otherData)
      for (const char* s : stemForms) names.push_back(stem + s);
  }
  for (const std::string& n : names) {
    bool ours = false;
    for (const OutputFile::File& f : g.indexes) ours = ours || f.target == n;
    if (!ours && isRegular(n) && !indexesAnotherFile(n, t)) unlink(n.c_str());
  }
}

// The indexes go in place first, the data file last; a failure removes what
// is left of the group (and the indexes already renamed, which would now
// describe an older file).
void commitGroup(Group& g) {
  // The renames are one section: a termination signal that arrives meanwhile
  // lets them finish (both names in place), and once the exit clean-up has
  // begun nothing is put in place any more; so a signal between the index's
  // rename and the data's never leaves an index without its data.
  ExitCleanup::Section section;
  if (ExitCleanup::closed()) {
    discardGroup(g);
    throw RuntimeError(err_msg("Output %s not put in place: the run is ending\n", g.data.target.c_str()));
  }
  size_t renamed = 0;
  try {
    for (OutputFile::File& f : g.indexes) {
      if (!f.direct && rename(f.path.c_str(), f.target.c_str()) != 0) renameFailed(f, errno);
      ExitCleanup::drop(f.cleanupId);
      f.cleanupId = -1;
      ++renamed;
    }
    if (!g.data.direct) {
      removeStaleIndexes(g);
      if (rename(g.data.path.c_str(), g.data.target.c_str()) != 0) renameFailed(g.data, errno);
    }
    ExitCleanup::drop(g.data.cleanupId);
    g.data.cleanupId = -1;
  } catch (...) {
    for (size_t i = 0; i < renamed; ++i)
      if (!g.indexes[i].direct) unlink(g.indexes[i].target.c_str());
    discardGroup(g);
    throw;
  }
}

OutputFile::File makeFile(const std::string& target) {
  OutputFile::File f;
  f.target = target;
  if (writeDirectly(target)) {
    f.path = target;
    return f;
  }
  f.direct = false;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // The name stays within the file-name limit.
  if (base.size() > 200) base.resize(200);
  int err = EEXIST;
  for (int attempt = 0; attempt < 64 && err == EEXIST; ++attempt) {
    std::string p = dir + "." + base + "." + randomSuffix();
    ExitCleanup::Section section;
    // Asked inside the section and before the file exists: once the exit
    // clean-up has begun it may end the process at any moment, so a file
    // made now would be left behind. Otherwise the clean-up waits for this
    // section and then finds the file listed.
    if (ExitCleanup::closed()) {
      err = ECANCELED;
      break;
    }
    int id = ExitCleanup::add(p.c_str(), ExitCleanup::File);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      err = errno;
      ExitCleanup::drop(id);
      continue;
    }
    close(fd);
    f.path = p;
    f.cleanupId = id;
    return f;
  }
  RuntimeError failure(err_msg("Failed to open file %s, %s\n", target.c_str(), strerror(err)));
  // The cause stays readable for callers that word the message themselves.
  errno = err;
  throw failure;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

void OutputFile::open(const std::string& target) {
  discard();
  data = makeFile(target);
  opened = true;
}

std::string OutputFile::addIndex(const std::string& target) {
  indexes.push_back(makeFile(target));
  return indexes.back().path;
}

void OutputFile::skipIndex(const std::string& path) {
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i].path != path) continue;
    removeTemp(indexes[i]);
    indexes.erase(indexes.begin() + static_cast<long>(i));
    return;
  }
}

void OutputFile::release(File& file, std::vector<File>& fileIndexes) {
  file = std::move(data);
  fileIndexes = std::move(indexes);
  data = File();
  indexes.clear();
  opened = false;
}

void OutputFile::discard() {
  Group g;
  release(g.data, g.indexes);
  discardGroup(g);
}

void OutputFile::finish() {
  if (!opened) return;
  Group g;
  release(g.data, g.indexes);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_defer) {
    pending().push_back(std::move(g));
    return;
  }
  commitGroup(g);
}

void OutputFile::finishNow() {
  if (!opened) return;
  Group g;
  release(g.data, g.indexes);
  std::lock_guard<std::mutex> lock(g_mutex);
  commitGroup(g);
}

void OutputFile::deferUntilRunEnd(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_defer = on;
}

void OutputFile::commitAll() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Group> groups;
  groups.swap(pending());
  for (size_t i = 0; i < groups.size(); ++i) {
    try {
      commitGroup(groups[i]);
    } catch (...) {
      for (size_t j = i + 1; j < groups.size(); ++j) discardGroup(groups[j]);
      throw;
    }
  }
}
