#include "readdata/outputfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/exception.h"
#include "base/exitcleanup.h"
#include "base/runfiles.h"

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
  runfiles::dropOutput(f.entry);
  f.entry = -1;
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

// Held across the renames of one output and its indexes: an exclusive
// flock on the output's folder, so that two processes putting the same name
// in place take turns. Where the folder cannot be locked (some network file
// systems) the renames go on without it.
class FolderLock {
 public:
  explicit FolderLock(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd >= 0) close(fd);  // releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd = -1;
};

// The data file goes in place first, then its indexes; the earlier copies
// of the indexes are removed before, so that the new data never sits beside
// an old index. A failure removes what is left of the group (and what was
// already renamed, which would now be an output without its index).
void commitGroup(Group& g) {
  bool renames = !g.data.direct;
  for (const OutputFile::File& f : g.indexes) renames = renames || !f.direct;
  std::unique_ptr<FolderLock> folder;
  if (renames) folder = std::make_unique<FolderLock>(g.data.target);
  // The renames are one section: a termination signal that arrives meanwhile
  // lets them finish (all names in place), and once the exit clean-up has
  // begun nothing is put in place any more; so a signal between the data's
  // rename and its index's never leaves data without its index.
  ExitCleanup::Section section;
  if (ExitCleanup::closed()) {
    discardGroup(g);
    throw RuntimeError(err_msg("Output %s not put in place: the run is ending\n", g.data.target.c_str()));
  }
  bool dataRenamed = false;
  size_t renamed = 0;
  try {
    if (!g.data.direct) {
      removeStaleIndexes(g);
      for (const OutputFile::File& f : g.indexes)
        if (!f.direct && isRegular(f.target)) unlink(f.target.c_str());
      if (rename(g.data.path.c_str(), g.data.target.c_str()) != 0) renameFailed(g.data, errno);
      dataRenamed = true;
    }
    ExitCleanup::drop(g.data.cleanupId);
    g.data.cleanupId = -1;
    for (OutputFile::File& f : g.indexes) {
      if (!f.direct && rename(f.path.c_str(), f.target.c_str()) != 0) renameFailed(f, errno);
      ExitCleanup::drop(f.cleanupId);
      f.cleanupId = -1;
      ++renamed;
    }
  } catch (...) {
    for (size_t i = 0; i < renamed; ++i)
      if (!g.indexes[i].direct) unlink(g.indexes[i].target.c_str());
    if (dataRenamed) unlink(g.data.target.c_str());
    discardGroup(g);
    throw;
  }
}

// An existing file that this user may not write is not replaced (root may).
void refuseUnwritable(const std::string& target) {
  struct stat st;
  if (target == "-" || lstat(target.c_str(), &st) != 0 || access(target.c_str(), W_OK) == 0) return;
  const int err = errno;
  RuntimeError failure(err_msg("Failed to open file %s, %s\n", target.c_str(), strerror(err)));
  errno = err;
  throw failure;
}

OutputFile::File makeFile(const std::string& target, const char* role) {
  OutputFile::File f;
  f.target = target;
  // Refused before anything is made when it names an input or another
  // output of the run.
  f.entry = runfiles::addOutput(target, role);
  try {
    refuseUnwritable(target);
  } catch (...) {
    runfiles::dropOutput(f.entry);
    throw;
  }
  if (writeDirectly(target)) {
    // "-" is standard output, for every writer that takes an OutputFile.
    f.path = target == "-" ? "/dev/stdout" : target;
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
  runfiles::dropOutput(f.entry);
  RuntimeError failure(err_msg("Failed to open file %s, %s\n", target.c_str(), strerror(err)));
  // The cause stays readable for callers that word the message themselves.
  errno = err;
  throw failure;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

void OutputFile::open(const std::string& target) {
  discard();
  data = makeFile(target, "output");
  streamed = runfiles::isStream(target);
  opened = true;
}

std::string OutputFile::addIndex(const std::string& target) {
  // A stream has no file beside it to hold its index ("/dev/stdout.bai");
  // an index named elsewhere is written.
  if (streamed && target.compare(0, data.target.size(), data.target) == 0) return std::string();
  indexes.push_back(makeFile(target, "output index"));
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
  streamed = false;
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
  // The run reads it back: from now on it is one of its inputs.
  runfiles::dropOutput(g.data.entry);
  for (const File& f : g.indexes) runfiles::dropOutput(f.entry);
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
