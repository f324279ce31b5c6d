/*
 * Sorts VCF lines by dealing them into temporary files per contig group. addLines() writes each
 * line to its group's newest file; merge() closes the files, sortGroup() sorts them one by one and
 * merges them into a group file, and finishGroup() appends that to the output. Groups hold
 * neighbouring contigs and are appended in index order, which puts the output in contig order.
 * Tasks for different groups may run at once, each changing only its own files and Data, while the
 * output's writer stays with the calling thread.
 */
#include "readdata/vcf/vcfsorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/coop.h"
#include "base/exception.h"
#include "base/exitcleanup.h"
#include "base/profiler.h"
#include "base/tempfile.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecordstream.h"
#include "readdata/vcf/vcfsort.h"
#include "readdata/vcf/vcfwriter.h"

VcfSorter::VcfSorter(const std::string& ownerName, const std::vector<Contig>* contigList,
                     const std::string& outputPath, int32_t maxLinesPerFile, int groupCount)
    : name(ownerName), contigs(contigList), outPath(outputPath), maxLines(maxLinesPerFile) {
  const int n = static_cast<int>(contigs->size());
  const int g = std::max(groupCount, 1);
  groups.resize(static_cast<size_t>(g));
  groupOf.resize(static_cast<size_t>(n));
  // The first n mod g groups take one contig more; groups follow the contigs.
  const int q = n / g, r = n % g;
  // Ten contigs in 4 groups (q 2, r 2) are dealt as 0-2, 3-5, 6-7 and 8-9. Three contigs in 256
  // groups fill the first three groups and leave the rest empty.
  int c = 0;
  for (int k = 0; k < g && c < n; k++)
    for (int i = 0; i < q + (k < r ? 1 : 0) && c < n; i++) groupOf[static_cast<size_t>(c++)] = k;
  for (int i = 0; i < n; i++) contigIndex[(*contigs)[static_cast<size_t>(i)].name] = i;
}

// Merges unless an earlier merge emptied the groups, even when no line was added. Errors end here
// because a destructor must not throw, so a caller who needs them calls merge() or close().
VcfSorter::~VcfSorter() {
  if (!groups.empty()) {
    try {
      merge();
    } catch (const std::exception&) {
    }
  }
  removeTemporaries();
}

void VcfSorter::removeTemporaries() {
  for (auto& list : groups)
    for (TempFile& t : list) {
      if (t.file) fclose(t.file);
      t.file = nullptr;
    }
}

void VcfSorter::setHeader(const VCFHeader& h) { header.reset(new VCFHeader(h)); }

void VcfSorter::addLines(FILE* in) {
  char* buf = nullptr;
  size_t cap = 0;
  std::unique_ptr<char, decltype(&free)> hold(nullptr, &free);
  for (;;) {
    ssize_t n = getdelim(&buf, &cap, '\n', in);
    // getdelim may have moved the buffer, which makes the held pointer stale: it is let go without
    // a free, and the current one is taken.
    hold.release();
    hold.reset(buf);
    if (n <= 0) break;
    if (buf[0] == '#') continue;
    const char* tab = static_cast<const char*>(memchr(buf, '\t', static_cast<size_t>(n)));
    if (!tab) continue;
    auto it = contigIndex.find(std::string(buf, static_cast<size_t>(tab - buf)));
    if (it == contigIndex.end() || it->second >= static_cast<int>(contigs->size())) continue;
    std::vector<TempFile>& list = groups[static_cast<size_t>(groupOf[static_cast<size_t>(it->second)])];
    const int g = groupOf[static_cast<size_t>(it->second)];
    if (list.empty()) list.emplace_back();
    if (list.back().lines >= maxLines) {
      TempFile& full = list.back();
      if (full.file && fclose(full.file) != 0) {
        full.file = nullptr;
        throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", name.c_str(), full.path.c_str(), strerror(errno)));
      }
      full.file = nullptr;
      list.emplace_back();
    }
    TempFile& t = list.back();
    if (!t.file) {
      char base[4096];
      snprintf(base, sizeof(base), "%s_tmp_%d_%d", outPath.c_str(), g, static_cast<int>(list.size() - 1));
      t.path = make_temp_file(tmpDir, base, 0);
      t.file = ExitCleanup::fopenForWriting(t.path.c_str());
      if (!t.file)
        throw RuntimeError(err_msg("%s: Cannot not open file %s, %s", name.c_str(), t.path.c_str(), strerror(errno)));
    }
    // A last line without its newline gets one: it stays a record of its own.
    const bool newline = buf[n - 1] == '\n';
    if (fwrite(buf, 1, static_cast<size_t>(n), t.file) != static_cast<size_t>(n) ||
        (!newline && fputc('\n', t.file) == EOF))
      throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", name.c_str(), t.path.c_str(), strerror(errno)));
    t.lines++;
  }
}

void VcfSorter::addFile(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) throw RuntimeError(err_msg("%s: Cannot not open file %s, %s", name.c_str(), path, strerror(errno)));
  std::unique_ptr<FILE, int (*)(FILE*)> hold(f, &fclose);
  addLines(f);
}

void VcfSorter::sortGroup(Data* d) {
  std::string base = outPath, suffix;
  // The group file keeps the ending .gz, because the writer picks its format by the name and the
  // output can copy only from a file of its own kind. For out.vcf.gz and group 2 the base name is
  // out.vcf_tmp_2 with .gz after it.
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".gz") == 0) {
    suffix = ".gz";
    base.resize(base.size() - 3);
  }
  d->path = make_temp_file(tmpDir, base + "_tmp_" + std::to_string(d->index) + suffix, static_cast<int>(suffix.size()));
  const int32_t maxLen = vcfMaxLen();
  std::vector<TempFile>& list = groups[static_cast<size_t>(d->index)];
  std::vector<std::string> paths;
  for (TempFile& t : list) {
    FILE* f = fopen(t.path.c_str(), "r");
    if (!f) throw InvalidArgument(err_msg("%s: Cannot not open file %s, %s", name.c_str(), t.path.c_str(), strerror(errno)));
    // Lines lie in blocks of maxLen bytes that stay put while the vector grows, so the records can
    // point into them.
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = 0;
    std::vector<VcfLineRecord> records;
    char* buf = nullptr;
    size_t cap = 0;
    {
      std::unique_ptr<FILE, int (*)(FILE*)> in(f, &fclose);
      std::unique_ptr<char, decltype(&free)> hold(nullptr, &free);
      for (;;) {
        ssize_t n = getdelim(&buf, &cap, '\n', f);
        hold.release();
        hold.reset(buf);
        if (n <= 0) break;
        if (buf[0] == '#') continue;
        const char* tab = static_cast<const char*>(memchr(buf, '\t', static_cast<size_t>(n)));
        // The length counts the newline, and one byte is for the NUL: with the default limit of
        // 1048576 the longest accepted line has 1048574 bytes. Any accepted line therefore fits
        // into a block.
        if (n + 1 >= maxLen || !tab)
          throw RuntimeError(err_msg("%s: %s is corrupted", name.c_str(), t.path.c_str()));
        auto it = contigIndex.find(std::string(buf, static_cast<size_t>(tab - buf)));
        if (it == contigIndex.end()) continue;
        if (blocks.empty() || used + static_cast<size_t>(n) + 1 > static_cast<size_t>(maxLen)) {
          blocks.emplace_back(new char[static_cast<size_t>(maxLen)]);
          used = 0;
        }
        char* copy = blocks.back().get() + used;
        memcpy(copy, buf, static_cast<size_t>(n) + 1);
        used += static_cast<size_t>(n) + 1;
        char* stop;
        long pos = strtol(tab + 1, &stop, 10);
        // POS has to end at a tab and fit an int32_t: 12x is refused, 0 is accepted.
        if (stop == tab + 1 || *stop != '\t' || pos < 0 || pos > INT32_MAX)
          throw RuntimeError(err_msg("%s: %s is corrupted", name.c_str(), t.path.c_str()));
        // ref_len keeps its default: it plays no part in the order, and the merge parses the
        // rewritten lines anew.
        VcfLineRecord rec;
        rec.contig = it->second;
        rec.pos = static_cast<int32_t>(pos);
        rec.len = static_cast<int32_t>(n);
        rec.line = copy;
        records.push_back(rec);
      }
    }
    std::sort(records.begin(), records.end(), vcfRecordLess);
    // The sorted lines replace the unsorted ones under the same path; the input handle was closed
    // at the end of the block above.
    FILE* out = ExitCleanup::fopenForWriting(t.path.c_str());
    if (!out) throw InvalidArgument(err_msg("%s: Cannot not open file %s, %s", name.c_str(), t.path.c_str(), strerror(errno)));
    bool ok = true;
    for (const VcfLineRecord& r : records)
      if (fwrite(r.line, 1, static_cast<size_t>(r.len), out) != static_cast<size_t>(r.len)) ok = false;
    // Closed in every case before an error is raised. A failed close is reported only if all
    // writes succeeded, else the write error is.
    if (fclose(out) != 0) {
      if (ok) throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", name.c_str(), t.path.c_str(), strerror(errno)));
    }
    if (!ok) throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", name.c_str(), t.path.c_str(), strerror(errno)));
    paths.push_back(t.path);
    d->count += t.lines;
  }
  // The group file is put in place at once, as finishGroup() reads it back; passing 0 threads
  // gives a single merge group.
  if (d->count > 0) mergeVcfTempFileList(name, *contigs, paths, d->path.c_str(), nullptr, 0, nullptr, true);
  for (const std::string& p : paths) unlink(p.c_str());
}

void VcfSorter::finishGroup(VCFWriter& w, Data* d) {
  if (d->count > 0) w.merge(d->path.c_str());
  GenomeIndex::removeFiles(d->path.c_str());
  unlink(d->path.c_str());
}

void VcfSorter::merge() {
  static ResourceProfiler::Counter* timer = ResourceProfiler::counter("vcfmerge");
  ResourceProfiler::Timer t(timer);
  VCFWriter w(name);
  w.intermediate = intermediate;
  w.open(outPath.c_str());
  w.index->setContigs(*contigs);
  if (header) w.writeHeader(*header);
  // All files are closed before sorting starts, since sortGroup() opens them again by path and
  // must see every buffered line.
  for (auto& list : groups)
    for (TempFile& f : list) {
      if (!f.file) continue;
      FILE* file = f.file;
      f.file = nullptr;
      if (fclose(file) != 0) throw RuntimeError(err_msg("Failed to close file %s: %s\n", f.path.c_str(), strerror(errno)));
    }
  std::vector<std::unique_ptr<Data>> jobs;
  for (size_t g = 0; g < groups.size(); g++) {
    jobs.emplace_back(new Data());
    jobs.back()->index = static_cast<int32_t>(g);
  }
  try {
    if (!pool) {
      for (auto& d : jobs) {
        sortGroup(d.get());
        finishGroup(w, d.get());
      }
    } else {
      std::vector<std::future<void>> futures;
      for (auto& d : jobs) {
        Data* job = d.get();
        futures.push_back(pool->submit([this, job] {
          try {
            sortGroup(job);
          } catch (...) {
            // Kept in the job, so waiting on the future raises nothing and the loop below decides
            // when an error leaves.
            job->error = std::current_exception();
          }
        }));
      }
      // Every task ends before an error leaves: they use this sorter's data.
      // A group that fails to go into the output is such an error too.
      std::exception_ptr first;
      // The group order is kept whatever order the tasks finish in; a group is appended once it
      // and those before it are done.
      for (size_t g = 0; g < jobs.size(); g++) {
        pool->help(0);
        futures[g].wait();
        if (!first) first = jobs[g]->error;
        if (first) continue;
        try {
          finishGroup(w, jobs[g].get());
        } catch (...) {
          first = std::current_exception();
        }
      }
      if (first) std::rethrow_exception(first);
    }
  } catch (...) {
    // Nothing of a failed merge stays behind, and nothing merges it again.
    for (auto& d : jobs) {
      if (d->path.empty()) continue;
      GenomeIndex::removeFiles(d->path.c_str());
      unlink(d->path.c_str());
    }
    for (auto& list : groups)
      for (TempFile& f : list)
        if (!f.path.empty()) unlink(f.path.c_str());
    groups.clear();
    throw;
  }
  w.close();
  groups.clear();
}

// A second call merges nothing, because a finished merge leaves groups empty.
void VcfSorter::close() {
  if (!groups.empty()) merge();
  header.reset();
}

void sortAndMergeVcf(const std::string& name, const std::vector<Contig>& contigs,
                     const std::vector<std::string>& inputs, const char* outputPath, const std::string& tempDir,
                     VCFHeader* header, thread_coop* pool, bool intermediate) {
  VcfSorter sorter(name, &contigs, outputPath, 1000000, 256);
  sorter.intermediate = intermediate;
  if (header) {
    sorter.setHeader(*header);
  } else if (!inputs.empty()) {
    VCFHeader h;
    readVcfHeaderFile(inputs.front(), h);
    sorter.setHeader(h);
  }
  sorter.tmpDir = tempDir;
  sorter.pool = pool;
  for (const std::string& in : inputs) sorter.addFile(in.c_str());
  // Called here rather than left to the destructor, which would drop its errors.
  sorter.merge();
}
