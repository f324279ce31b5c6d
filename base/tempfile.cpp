#include "base/tempfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"
#include "base/exitcleanup.h"

namespace {

// A folder of this process for temporary files asked for without one;
// removed when the process ends.
const std::string& privateTempDir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    std::string tmpl = std::string(base) + "/pelmorix-XXXXXX";
    ExitCleanup::Section section;
    // Asked before the folder exists: once the exit clean-up has begun it
    // may end the process at any moment and would leave a new folder behind.
    if (ExitCleanup::closed())
      throw RuntimeError(err_msg("Failed to create temporary directory in %s: %s\n", base, strerror(ECANCELED)));
    if (!mkdtemp(tmpl.data()))
      throw RuntimeError(err_msg("Failed to create temporary directory in %s: %s\n", base, strerror(errno)));
    try {
      ExitCleanup::add(tmpl.c_str(), ExitCleanup::Directory);
    } catch (...) {
      rmdir(tmpl.c_str());
      throw;
    }
    return tmpl;
  }();
  return dir;
}

}  // namespace

std::string make_temp_file(const std::string& dir, const std::string& path, int slen) {
  const std::string& where = dir.empty() ? privateTempDir() : dir;
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A name that is all suffix keeps it whole after the unique part.
  size_t keep = slen < 0 ? 0 : static_cast<size_t>(slen);
  if (keep > base.size()) keep = base.size();
  std::string suffix = base.substr(base.size() - keep);
  std::string name = where + "/" + base.substr(0, base.size() - keep) + "_XXXXXX" + suffix;
  int fd;
  {
    // Once the process has started removing its files, nothing new is made
    // in its folders: a file made now could outlive the removal.
    ExitCleanup::Section section;
    if (ExitCleanup::closed()) {
      fd = -1;
      errno = ECANCELED;
    } else {
      fd = mkstemps(name.data(), static_cast<int>(keep));
    }
  }
  if (fd < 0)
    throw RuntimeError(err_msg("Failed to create temporary file in %s: %s\n", where.c_str(), strerror(errno)));
  close(fd);
  return name;
}

int makeRunTempDir(const std::string& stem, std::string& made) {
  std::string name = stem + "_XXXXXX";
  if (!mkdtemp(name.data())) return errno;
  made = name;
  return 0;
}
