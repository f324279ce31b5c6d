#include "base/runfiles.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/exitcleanup.h"

namespace runfiles {

namespace {

// One file of the run as it was named and as it resolves.
struct Name {
  std::string shown;     // as given
  std::string resolved;  // real path, or the real folder and the last name
  bool known = false;    // device and inode are known
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Entry {
  Name name;
  std::string role;  // "ReadWriter output", "reads input", ...
  bool output = false;
  bool live = true;
  bool declared = false;  // named before it is opened; not yet opened
};

// A command-line word that names a file, and the part of the command line
// it belongs to ("" the program's own options, else the algorithm's name).
struct Word {
  Name name;
  std::string section;
};

std::mutex g_mutex;
bool g_enabled = false;
std::string g_owner;
// Never destroyed: exit handlers and late threads may still ask.
std::vector<Entry>& entries() {
  static auto* list = new std::vector<Entry>();
  return *list;
}
std::vector<Word>& words() {
  static auto* list = new std::vector<Word>();
  return *list;
}
// Input spellings already entered, for the quick answer to a file opened again.
std::set<std::string>& inputSpellings() {
  static auto* set = new std::set<std::string>();
  return *set;
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

std::string resolvedName(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!realpath(dir.c_str(), buf)) return path;
  std::string out = buf;
  if (out.empty() || out.back() != '/') out += '/';
  return out + base;
}

Name nameOf(const std::string& path) {
  Name n;
  n.shown = path;
  n.resolved = resolvedName(path);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    n.known = true;
    n.dev = st.st_dev;
    n.ino = st.st_ino;
  }
  return n;
}

// Whether the file entered earlier (stored) is the file just named (fresh).
// A device and inode that match are asked again of the stored name: a file
// deleted during the run (a temporary part) may hand its inode on to a new
// file, which is then another file; the stored entry learns its new state.
bool same(Name& stored, const Name& fresh) {
  if (stored.known && fresh.known && stored.dev == fresh.dev && stored.ino == fresh.ino) {
    struct stat st;
    if (stat(stored.shown.c_str(), &st) == 0 && st.st_dev == stored.dev && st.st_ino == stored.ino) return true;
    stored.known = stat(stored.shown.c_str(), &st) == 0;
    stored.dev = stored.known ? st.st_dev : 0;
    stored.ino = stored.known ? st.st_ino : 0;
    return stored.known && stored.dev == fresh.dev && stored.ino == fresh.ino;
  }
  if (stored.known && fresh.known) return false;
  if (stored.resolved != fresh.resolved) return false;
  // The same name: the same file, unless the one entered has gone since.
  struct stat st;
  return !stored.known || stat(stored.shown.c_str(), &st) == 0;
}

// Remote objects, standard input and output, and streams are not files of
// the list.
bool listed(const std::string& path) {
  return !path.empty() && path.find("://") == std::string::npos && !isStream(path);
}

std::string withOwner(const std::string& role, const char* fallback) {
  const std::string r = role.empty() ? fallback : role;
  return g_owner.empty() ? r : g_owner + " " + r;
}

[[noreturn]] void refuse(std::unique_lock<std::mutex>& lock, const std::string& text) {
  lock.unlock();
  ExitCleanup::fail(text + "; nothing was written", 1);
}

[[noreturn]] void refuse(std::unique_lock<std::mutex>& lock, const Entry& a, const Entry& b) {
  refuse(lock, a.role + " " + a.name.shown + " is the same file as " + b.name.shown + ", the " + b.role);
}

const char* const kIndexSuffixes[] = {".bai", ".csi", ".crai", ".tbi", ".idx", ".fai", ".gzi"};
const char* const kStemExtensions[] = {".bam", ".cram", ".sam", ".fa", ".fasta", ".fna", ".fa.gz", ".fasta.gz"};
const char* const kStemSuffixes[] = {".bai", ".csi", ".crai", ".dict"};

}  // namespace

std::pair<size_t, size_t> firstRepeatedFile(const std::vector<std::string>& paths) {
  std::map<std::pair<dev_t, ino_t>, size_t> files;
  std::map<std::string, size_t> names;
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st;
    size_t earlier = i;
    if (stat(paths[i].c_str(), &st) == 0) {
      earlier = files.emplace(std::make_pair(st.st_dev, st.st_ino), i).first->second;
    } else {
      earlier = names.emplace(paths[i], i).first->second;
    }
    if (earlier != i) return {earlier, i};
  }
  return {std::string::npos, std::string::npos};
}

bool isStream(const std::string& path) {
  if (path == "-") return true;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
  // /dev/stdout, /dev/fd/1, /proc/self/fd/1: links to the process's own
  // descriptors, even when standard output is a regular file (a file such
  // as /dev/shm/x.bam is an ordinary output).
  return (startsWith(path, "/dev/") || startsWith(path, "/proc/")) && lstat(path.c_str(), &st) == 0 &&
         !S_ISREG(st.st_mode);
}

void enable(int argc, char** argv) {
  std::vector<Word> found;
  std::string section;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "--algo" && i + 1 < argc) {
      section = argv[++i];
      continue;
    }
    if (startsWith(w, "--") && w.find('=') != std::string::npos) w = w.substr(w.find('=') + 1);
    if (w.empty() || w[0] == '-' || !listed(w)) continue;
    found.push_back({nameOf(w), section});
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  words() = std::move(found);
  entries().clear();
  inputSpellings().clear();
  g_owner.clear();
  g_enabled = true;
}

bool enabled() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_enabled;
}

void setOwner(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_owner = name;
}

void addInput(const std::string& path, const std::string& role) {
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_enabled || inputSpellings().count(path)) return;
  lock.unlock();
  if (!listed(path)) return;
  Entry e;
  e.name = nameOf(path);
  lock.lock();
  e.role = role.empty() ? withOwner(role, "input") : role;
  bool known = false;
  for (Entry& o : entries()) {
    if (!o.live || !same(o.name, e.name)) continue;
    if (o.output) refuse(lock, e, o);
    known = true;
  }
  if (!known) entries().push_back(std::move(e));
  inputSpellings().insert(path);
}

void addInputWithIndexes(const std::string& path, const std::string& role) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_enabled || inputSpellings().count(path)) return;
  }
  if (!listed(path)) return;
  addInput(path, role);
  std::vector<std::pair<std::string, const char*>> beside;
  for (const char* s : kIndexSuffixes) beside.emplace_back(path + s, "index");
  for (const char* ext : kStemExtensions) {
    const size_t n = strlen(ext);
    if (path.size() <= n || path.compare(path.size() - n, n, ext) != 0) continue;
    const std::string stem = path.substr(0, path.size() - n);
    for (const char* s : kStemSuffixes) beside.emplace_back(stem + s, strcmp(s, ".dict") ? "index" : "dictionary");
  }
  std::string whose = role;
  if (whose.empty()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    whose = withOwner(role, "input");
  }
  for (const auto& [file, kind] : beside)
    if (access(file.c_str(), F_OK) == 0) addInput(file, std::string(kind) + " of the " + whose + " " + path);
}

namespace {

int enterOutput(const std::string& path, const std::string& role, bool declared) {
  if (!enabled() || !listed(path)) return -1;
  Entry e;
  e.name = nameOf(path);
  e.output = true;
  e.declared = declared;
  std::unique_lock<std::mutex> lock(g_mutex);
  e.role = withOwner(role, "output");
  // The output opened under the name it was declared with takes that entry.
  if (!declared)
    for (size_t i = 0; i < entries().size(); ++i) {
      Entry& o = entries()[i];
      if (o.live && o.declared && o.name.resolved == e.name.resolved) {
        o.declared = false;
        return static_cast<int>(i);
      }
    }
  for (Entry& o : entries())
    if (o.live && same(o.name, e.name)) refuse(lock, e, o);
  // The output's own word is one of the words that name it; another one
  // names the file for something else.
  std::vector<const Word*> naming;
  for (Word& w : words())
    if (same(w.name, e.name)) naming.push_back(&w);
  if (naming.size() >= 2) {
    const Word* other = naming[1];
    for (const Word* w : naming)
      if (w->section != g_owner) {
        other = w;
        break;
      }
    std::string where = other->section.empty() ? "the command line" : "the arguments of " + other->section;
    refuse(lock, e.role + " " + e.name.shown + " is also named among " + where +
                     (other->name.shown == e.name.shown ? std::string() : " (as " + other->name.shown + ")"));
  }
  // Opened later: an existing file that this user may not write is refused
  // now (OutputFile refuses the outputs it opens at once).
  struct stat st;
  if (declared && lstat(path.c_str(), &st) == 0 && access(path.c_str(), W_OK) != 0) {
    const int err = errno;
    lock.unlock();
    ExitCleanup::fail("Error: Failed to open file " + path + ", " + strerror(err), 1);
  }
  entries().push_back(std::move(e));
  return static_cast<int>(entries().size()) - 1;
}

}  // namespace

int addOutput(const std::string& path, const std::string& role) { return enterOutput(path, role, false); }

void declareOutput(const std::string& path, const std::string& role) { enterOutput(path, role, true); }

void dropOutput(int entry) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (entry >= 0 && static_cast<size_t>(entry) < entries().size()) entries()[entry].live = false;
}

}  // namespace runfiles
