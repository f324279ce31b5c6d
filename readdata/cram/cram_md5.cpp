// Reference digests of a written CRAM header (see cram_md5.h).

#include "readdata/cram/cram_md5.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_header.h"
#include "readdata/cram/cramref.h"

namespace {

// Must equal the length of the counts and cached arrays that ref_md5_split fills.
constexpr int kSlots = 16;

hdrm_line* sq_line(ref_md5_job* job) {
  const std::string& name = job->h->sq[static_cast<size_t>(job->refIndex)].name;
  return hdrm_find_line(job->h, "SQ", "SN", name.c_str());
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Returns 0 and leaves state at 0 when the line is absent or already has M5; 1 means that digest
// was filled.
int ref_md5_compute(ref_md5_job* job, CramRef* cache) {
  hdrm_line* line = sq_line(job);
  if (!line || hdrm_find_tag(job->h, line, "M5", nullptr)) return 0;
  int64_t length = job->fd->refs->refs[static_cast<size_t>(job->refIndex)].length;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
    job->state = -1;
    return -1;
  }
  job->md = md.get();
  // Pieces are 1-based with both ends included: a length of 5000000 gives 1..4194304 and
  // 4194305..5000000. Each piece is released before the next is requested, so a job holds at most
  // one. A length of 0 yields the digest of no bases.
  for (int64_t start = 1; start <= length; start += REF_MD5_PIECE) {
    int64_t end = std::min(start + REF_MD5_PIECE - 1, length);
    const char* bases = ref_table_get(job->fd, cache, job->refIndex, start, end, false);
    if (!bases) {
      // The context is freed on return, so the job must not keep pointing to it.
      job->md = nullptr;
      job->state = -1;
      return -1;
    }
    EVP_DigestUpdate(md.get(), bases, static_cast<size_t>(end - start + 1));
    ref_table_release(job->fd, cache, bases);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), d, &n);
  job->md = nullptr;
  static const char hex[] = "0123456789abcdef";
  // MD5 has 16 bytes, each written as two digits with the high half first (0xA7 becomes "a7"),
  // which fills 32 of the 33 characters.
  for (int i = 0; i < 16; ++i) {
    job->digest[2 * i] = hex[d[i] >> 4];
    job->digest[2 * i + 1] = hex[d[i] & 15];
  }
  job->digest[32] = '\0';
  job->state = 1;
  return 1;
}

namespace {
bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }
}  // namespace

std::string ref_md5_url_shown(const std::string& url) {
  const size_t auth = url.find("://");
  if (auth == std::string::npos) return url;
  // The query goes first, so an '@' or '/' inside it cannot disturb the search for the user
  // information.
  std::string out = url.substr(0, url.find('?'));
  // User information ends at the last '@' of the authority.
  const size_t start = auth + 3;
  // Without a '/' the count becomes huge and substr stops at the end of the string. An '@' in the
  // path lies outside the authority and is kept.
  const std::string authority = out.substr(start, out.find('/', start) - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) out.erase(start, at + 1);
  return out;
}

std::string ref_md5_absolute(const char* path) {
  // A remote reference is named by its URL, never by a local path.
  for (const char* scheme : {"http://", "https://", "s3://", "oss://"})
    if (starts_with(path, scheme)) return ref_md5_url_shown(path);
  if (starts_with(path, "mmap://")) path += std::strlen("mmap://");
  if (path[0] != '/') {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) {
      size_t cwd = std::strlen(buf), len = std::strlen(path);
      // The sum counts the added slash, and the strict test leaves room for a terminator: 4000 + 1
      // + 94 passes, one more byte does not. A path that fails here, or a failing getcwd, leaves
      // the relative path as it is.
      if (cwd + 1 + len < sizeof buf) return std::string(buf) + "/" + path;
    }
  }
  return std::string(path, strnlen(path, 4095));
}

int ref_md5_add_tags(const char* ref_path, sam_hdr_model* h, ref_md5_job* job) {
  hdrm_line* line = sq_line(job);
  if (!line) return -1;
  if (!hdrm_find_tag(h, line, "M5", nullptr)) {
    // State 0 here means that no worker handled the job, as happens to references that
    // ref_md5_split left without a slot. They are computed now through the file's own cache. A job
    // that already failed is not tried again.
    if (job->state == 0) ref_md5_compute(job, nullptr);
    if (job->state < 0) return -1;
    if (hdrm_update_line(h, line, "M5", job->digest, nullptr) != 0) return -1;
  }
  if (ref_path) {
    std::string ur = ref_md5_absolute(ref_path);
    if (hdrm_update_line(h, line, "UR", ur.c_str(), nullptr) != 0) return -1;
  }
  return 0;
}

void ref_md5_worker(ref_md5_range* range) {
  try {
    // A job that returns -1 does not stop the range, since its state records the failure. An
    // exception does stop it, and is caught because one leaving a thread's function would end the
    // program.
    for (ref_md5_job* j = range->first; j != range->end; ++j) ref_md5_compute(j, range->cache);
  } catch (...) {
    range->error = std::current_exception();
  }
}

void ref_md5_split(const int64_t* lengths, int n, int counts[16], bool cached[16]) {
  int64_t total = 0;
  for (int i = 0; i < n; ++i) total += lengths[i];
  // The target is at least 1, so references of length 0 do not close a slot by themselves.
  int64_t target = total > 15 ? total / kSlots : 1;
  for (int s = 0; s < kSlots; ++s) {
    counts[s] = 0;
    cached[s] = false;
  }
  int slot = 0, i = 0;
  int64_t acc = 0;
  // Fills slots in order and closes one once its sum reaches the target. Rounding down can use up
  // all slots early: 31 references of length 1 give a target of 1, so 16 slots take one each and
  // 15 references stay outside.
  for (; i < n && slot < kSlots; ++i) {
    ++counts[slot];
    acc += lengths[i];
    if (acc >= target) {
      cached[slot++] = true;
      acc = 0;
    }
  }
  // A range left open holds the references not yet in a range.
  if (slot < kSlots) cached[slot] = true;
}

int ref_md5_populate(cram_file* fd, sam_hdr_model* h) {
  if (!fd->refs || !fd->refs->source) return 0;
  int n = static_cast<int>(h->sq.size());
  std::vector<ref_md5_job> jobs(static_cast<size_t>(n));
  std::vector<int64_t> lengths(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // refIndex indexes both the header's list and the reference table, so the names must agree
    // position by position.
    if (i >= static_cast<int>(fd->refs->refs.size()) || fd->refs->refs[static_cast<size_t>(i)].name != h->sq[static_cast<size_t>(i)].name)
      return -1;
    jobs[static_cast<size_t>(i)].fd = fd;
    jobs[static_cast<size_t>(i)].h = h;
    jobs[static_cast<size_t>(i)].refIndex = i;
    lengths[static_cast<size_t>(i)] = fd->refs->refs[static_cast<size_t>(i)].length;
  }
  int counts[kSlots];
  bool cached[kSlots];
  ref_md5_split(lengths.data(), n, counts, cached);
  ref_md5_range ranges[kSlots];
  ref_md5_job* next = jobs.data();
  for (int s = 0; s < kSlots; ++s) {
    ranges[s].first = next;
    ranges[s].end = next + counts[s];
    next += counts[s];
    // Slots without a cache have no jobs, so no thread falls back to the file's own cache.
    if (cached[s]) ranges[s].cache = fd->refs->source->clone();
  }
  {
    std::vector<std::thread> threads;
    threads.reserve(kSlots);
    for (auto& r : ranges) threads.emplace_back(ref_md5_worker, &r);
    for (auto& t : threads) t.join();
  }
  // All threads have ended here, so the clones can be deleted before the first failure, in slot
  // order, is passed on.
  for (auto& range : ranges)
    if (range.error) {
      for (auto& r : ranges) delete r.cache;
      std::rethrow_exception(range.error);
    }
  const std::string& path = fd->refs->source->path();
  int r = 0;
  // Header lines are changed only here, on the calling thread, after the workers are done reading
  // them.
  for (auto& job : jobs)
    if (ref_md5_add_tags(path.empty() ? nullptr : path.c_str(), h, &job) != 0) {
      r = -1;
      break;
    }
  for (auto& range : ranges) delete range.cache;
  return r;
}
