/*
 * Builds shared test data at most once per name and key, and makes the key strings that decide
 * when it is rebuilt. A caller joins the output of the key helpers into a key; its hash becomes
 * part of the folder name, so changed inputs lead to a new folder and the old one stays on disk.
 */
#include "support/built_once.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/test_util.h"

namespace testutil {

namespace {

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

std::string built_once(const std::string& name, const std::string& key,
                       const std::function<bool(const std::string& dir)>& make) {
  const std::string root = PELMORIX_BINARY_DIR "/testdata/once";
  if (run("mkdir -p '" + root + "'") != 0) return std::string();
  char hash[40];
  // The NUL keeps name "ab" with key "c" apart from "a" with "bc"; hashing both orders gives 32
  // hex digits, which fit the 40-byte buffer.
  snprintf(hash, sizeof hash, "%016llx%016llx", static_cast<unsigned long long>(fnv1a(name + '\0' + key)),
           static_cast<unsigned long long>(fnv1a(key + '\0' + name)));
  const std::string final = root + "/" + name + "-" + hash;
  struct stat st;
  if (::stat(final.c_str(), &st) == 0) return final;
  // One maker at a time; the others find the folder when the lock is theirs.
  const int lock = ::open((final + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return std::string();
  // Closing the descriptor drops the flock on every return path; the .lock file itself stays.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) return std::string();
  // Another process may have finished the folder while this one waited for the lock.
  if (::stat(final.c_str(), &st) == 0) return final;
  // The work folder sits under the same root because rename cannot cross file systems.
  std::string tmpl = root + "/." + name + "-" + hash + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return std::string();
  const std::string work = buf.data();
  bool ok = false;
  // An exception from make counts as failure, so the work folder is still removed below.
  try {
    ok = make(work);
  } catch (...) {
    ok = false;
  }
  if (ok && ::rename(work.c_str(), final.c_str()) == 0) return final;
  run("rm -rf '" + work + "'");
  return std::string();
}

std::string files_key(const std::vector<std::string>& paths) {
  std::string key;
  for (const std::string& p : paths) key += p + '\0' + read_file(p) + '\0';
  return key;
}

std::string files_stamp(const std::vector<std::string>& paths) {
  std::string key;
  for (const std::string& p : paths) {
    struct stat st;
    char buf[96];
    if (::stat(p.c_str(), &st) != 0)
      snprintf(buf, sizeof buf, "-");
    else
      snprintf(buf, sizeof buf, "%lld %lld.%09ld %llu", static_cast<long long>(st.st_size),
               static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
               static_cast<unsigned long long>(st.st_ino));
    key += p + '\0' + buf + '\0';
  }
  return key;
}

std::string driver_stamp() {
  const std::string b = PELMORIX_BINARY_DIR;
  return files_stamp({b + "/driver/driver", b + "/driver/libpelmorix_driver.so", b + "/algo/libpelmorix_algo.so",
                      b + "/readdata/libpelmorix_readdata.so", b + "/base/libpelmorix_base.so"});
}

}  // namespace testutil
