/*
 * Turns arbitrary VCF text into a file with a matching index, and reads indexed files back through
 * VCFCache. The writer parses each line and passes file offsets to the index as it writes, so one
 * pass builds both. Within a contig, the indexed records have non-decreasing starts.
 */
#include "fuzz/fuzz_vcf.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/Tabix.h"

namespace fuzzutil {

std::string writeIndexedVcf(const std::string& name, const std::string& text, bool bgzf) {
  const std::string path = scratchDir() + "/" + name;
  GenomeIndex::removeFiles(path.c_str());
  std::unique_ptr<GenomeIndex> index;
  if (bgzf) {
    GenomeIndex::Param param;
    param.preset = "vcf";
    index.reset(new Tabix(param));
  } else {
    auto* linear = new LinearIndex(GenomeIndex::Param());
    // The parity of the text size picks the index type, so inputs reach both: 11 bytes give an
    // interval tree, 10 a linear index.
    linear->header.indexType = text.size() % 2 ? LinearIndex::kIntervalTree : LinearIndex::kLinear;
    index.reset(linear);
  }
  std::unique_ptr<IOHandle> out(IOHandle::open_maybe_bgzf(path.c_str(), "w"));
  if (!out) return "";
  std::unique_ptr<GenomeIndex::ContigIndex> ci;
  std::set<std::string> done;
  uint32_t last = 0;
  std::string line, copy;
  try {
    for (size_t from = 0; from < text.size();) {
      size_t nl = text.find('\n', from);
      if (nl == std::string::npos) nl = text.size();
      line.assign(text, from, nl - from);
      from = nl + 1;
      line += '\n';
      if (line[0] == '#') {
        out->write(line.data(), line.size());
        continue;
      }
      copy.assign(line, 0, line.size() - 1);
      VCFCache::Event ev;
      // Parsing works on a writable copy, which keeps line intact for output. Lines that fail are
      // written only once a contig is open.
      if (copy.find('\0') != std::string::npos || ev.parse(copy.data()) != 0) {
        if (ci) out->write(line.data(), line.size());
        continue;
      }
      const std::string chrom = ev.line;
      if (!ci || ci->name != chrom) {
        // A contig that was closed earlier cannot be reopened; its records are dropped while ci
        // stays on the current contig.
        if (done.count(chrom)) continue;
        if (ci) {
          ci->done();
          index->addContigIndex(ci.release());
        }
        done.insert(chrom);
        ci.reset(index->newContigIndex(chrom.c_str()));
        ci->setStart(out->seek(0, SEEK_CUR));
        last = 0;
      }
      // A record starting before its predecessor is left out of the file too; equal starts pass.
      // After 100 and 250, a start of 200 is skipped and last stays 250.
      if (ev.first() < last) continue;
      last = ev.first();
      out->write(line.data(), line.size());
      ci->add(ev.first(), ev.last(), out->seek(0, SEEK_CUR));
    }
    if (ci) {
      ci->done();
      index->addContigIndex(ci.release());
    }
  } catch (const std::exception&) {
    return "";
  }
  if (out->close() != 0) return "";
  out.reset();
  if (!index->save(path.c_str())) return "";
  return path;
}

void walkCache(VCFCache& cache, const std::function<void(const VCFCache::Event&)>& visit) {
  std::vector<Contig> contigs = cache.index->contigs();
  std::vector<const VCFCache::Event*> events;
  for (const Contig& c : contigs) {
    cache.setContig(c.name);
    for (Locus at = 0; at < 20000; at += 1000) {
      cache.advance(at, at + 1000);
      events.clear();
      cache.fetch(at, at + 1000, events);
      for (const VCFCache::Event* e : events) visit(*e);
    }
    // The contig is set again before going back to position 0, since the windows have moved up to
    // 20000.
    cache.setContig(c.name);
    cache.advance(0, 0xFFFFFFF0u);
    events.clear();
    cache.fetch(0, 0xFFFFFFF0u, events);
    for (const VCFCache::Event* e : events) visit(*e);
  }
}

const std::string& reference() {
  static const std::string path = [] {
    std::string bases;
    unsigned x = 7;
    for (int i = 0; i < 1500; ++i) {
      x = x * 1103515245u + 12345u;
      bases += "ACGT"[(x >> 16) & 3];
    }
    std::string fa = ">chr1\n" + bases.substr(0, 1000) + "\n>chr2\n" + bases.substr(1000) + "\n";
    std::string p = writeFile("ref.fa", reinterpret_cast<const uint8_t*>(fa.data()), fa.size());
    // Offsets count header and newline bytes: chr1 starts at 6, chr2 at 6 + 1000 + 1 + 6 = 1013.
    // They must follow any change to the text above.
    const std::string fai = "chr1\t1000\t6\t1000\t1001\nchr2\t500\t1013\t500\t501\n";
    writeFile("ref.fa.fai", reinterpret_cast<const uint8_t*>(fai.data()), fai.size());
    return p;
  }();
  return path;
}

}  // namespace fuzzutil
