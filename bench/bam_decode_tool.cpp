// Decodes BAM and CRAM records with our readers, for the decode benchmarks.
//
//   bam_decode_tool decode IN.bam            every record, single-threaded
//   bam_decode_tool regions IN.bam REGIONS   one fetch per line "contig beg end"
//                                            (0-based, end exclusive)
//   bam_decode_tool decode-cram IN.cram REF  every CRAM record into a null sink
//   bam_decode_tool index-cram IN.cram OUT   writes the .crai of IN.cram to OUT
// Prints the record count and the seconds spent.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/bamimpl.h"
#include "readdata/cram/cram.h"
#include "readdata/fahandle.h"

namespace {

// Elapsed time on the steady clock, which adjustments to the system time do not move. The callers
// take t0 before they open their input, so the printed seconds include opening and reading the
// header, not just the records.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One record buffer serves the whole file: b starts null, bam_read1 takes it by reference, and it
// is freed once after the loop, before the error check, so both exits release it.
int decode(const char* path) {
  auto t0 = std::chrono::steady_clock::now();
  BAMImpl h(path);
  if (h.open("r") < 0 || h.readHeader() < 0) {
    fprintf(stderr, "cannot read %s: %s\n", path, h.errorText());
    return 1;
  }
  bam1_t* b = nullptr;
  long n = 0;
  int64_t bases = 0;
  int r;
  // A positive result is a record, zero the end of the file and a negative value an error, so the
  // last r decides after the loop whether the totals are printed.
  while ((r = h.bam_read1(b)) > 0) {
    ++n;
    bases += b->core.l_qseq;
  }
  bam1_free(b);
  if (r < 0) {
    fprintf(stderr, "read error in %s: %s\n", path, h.errorText());
    return 1;
  }
  printf("records %ld bases %lld seconds %.3f\n", n, static_cast<long long>(bases), seconds_since(t0));
  return 0;
}

// Runs the fetches in list order on one handle and one fetch state. Records are counted per fetch,
// so one returned for two overlapping regions counts twice.
int regions(const char* path, const char* list) {
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<BAMHandle> h(openReadFile(path, nullptr, true));
  if (h->readHeader() < 0) {
    fprintf(stderr, "cannot read %s: %s\n", path, h->errorText());
    return 1;
  }
  std::map<std::string, int> tids;
  for (int i = 0; i < h->header->n_targets; ++i) tids[h->header->target_name[i]] = i;
  FILE* f = fopen(list, "r");
  if (!f) {
    perror(list);
    return 1;
  }
  // Declared after h, so it is destroyed before the handle that made it.
  std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
  char name[1024];
  long beg, end, n = 0, count = 0;
  // Ends at the end of the list or at the first entry that is not a name and two numbers. The
  // width 1023 leaves room in name for the terminating null.
  while (fscanf(f, "%1023s %ld %ld", name, &beg, &end) == 3) {
    auto it = tids.find(name);
    // Contigs absent from the header are skipped and left out of the region count.
    if (it == tids.end()) continue;
    ++count;
    fs->fetch(it->second, static_cast<int>(beg), static_cast<int>(end), 0);
    while (fs->cur) {
      ++n;
      fs->next();
    }
  }
  fclose(f);
  printf("regions %ld records %ld seeks %ld seconds %.3f\n", count, n, static_cast<long>(h->stats.seeks),
         seconds_since(t0));
  return 0;
}

int decode_cram(const char* path, const char* ref) {
  auto t0 = std::chrono::steady_clock::now();
  // Declared before h, which is given its address, so it outlives the reader.
  FAHandle fa(ref);
  CRAMImpl h(path);
  h.open("r");
  h.setReference(&fa);
  if (h.readHeader() < 0) {
    fprintf(stderr, "cannot read %s: %s\n", path, h.errorText());
    return 1;
  }
  bam1_t* b = nullptr;
  long n = 0;
  int r;
  while ((r = h.bam_read1(b)) > 0) ++n;
  bam1_free(b);
  if (r < 0) {
    fprintf(stderr, "read error in %s: %s\n", path, h.errorText());
    return 1;
  }
  printf("records %ld seconds %.3f\n", n, seconds_since(t0));
  return 0;
}

int index_cram(const char* path, const char* out) {
  auto t0 = std::chrono::steady_clock::now();
  CRAMImpl h(path);
  h.open("r");
  if (h.readHeader() < 0) {
    fprintf(stderr, "cannot read %s: %s\n", path, h.errorText());
    return 1;
  }
  h.buildIndexTo(out);
  printf("seconds %.3f\n", seconds_since(t0));
  return 0;
}

}  // namespace

// Exit status: 0 on success, 1 when a command fails, 2 for wrong usage. The argument count must
// match exactly, so "decode" with two files prints the usage.
int main(int argc, char** argv) {
  try {
    if (argc == 3 && strcmp(argv[1], "decode") == 0) return decode(argv[2]);
    if (argc == 4 && strcmp(argv[1], "regions") == 0) return regions(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "decode-cram") == 0) return decode_cram(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "index-cram") == 0) return index_cram(argv[2], argv[3]);
  } catch (const Exception& e) {
    fprintf(stderr, "%s", e.what());
    return 1;
  }
  fprintf(stderr, "usage: %s decode IN.bam | regions IN.bam REGIONS | decode-cram IN.cram REF | index-cram IN.cram OUT\n", argv[0]);
  return 2;
}
