// What the assembly bench tools share: the wall clock, the first contig of a
// FASTA file and the primary mapped records of a SAM text.
#pragma once

#include <sys/time.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "readdata/read.h"
#include "readdata/samhandle.h"

namespace benchtool {

inline double now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + tv.tv_usec * 1e-6;
}

// The read-threading assembly of a window's clips into set, as the germline
// callers run it (k-mer sizes 10 and 25, prune factor 2, base quality 10).
inline void assembleReadThreading(const std::vector<ReadClip>& clips, const Haplotype& refHap,
                                  AssemblyResultSet& set) {
  std::vector<int32_t> sizes = {10, 25};
  HCLocalAssembler a;
  a.kmerSizes = &sizes;
  a.pruneFactor = 2;
  a.minBaseQuality = 10;
  std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(clips, refHap, {}, nullptr, 10));
  a.runLocalAssembly_(*list, refHap, set);
}

// The sequence of the first contig of a FASTA file; its name (up to the
// first blank) into contig.
inline std::string readFirstContig(const char* path, std::string& contig) {
  std::ifstream fa(path);
  std::string line, ref;
  while (std::getline(fa, line)) {
    if (line.empty()) continue;
    if (line[0] == '>') {
      if (!contig.empty()) break;  // first contig only
      contig = line.substr(1, line.find_first_of(" \t") - 1);
      continue;
    }
    ref += line;
  }
  return ref;
}

// The records of a SAM text (samtools view -h) that are mapped, primary,
// not duplicates nor QC failures, with a mapping quality of minMapq or more,
// in file order.
inline std::vector<std::unique_ptr<BAMRead>> readSamReads(const char* path, int minMapq) {
  std::ifstream sam(path);
  std::string line, header;
  std::vector<std::string> lines;
  while (std::getline(sam, line)) {
    if (!line.empty() && line[0] == '@')
      header += line + "\n";
    else if (!line.empty())
      lines.push_back(line + "\n");
  }
  SamHeaderInfo info(header);
  std::vector<std::unique_ptr<BAMRead>> reads;
  for (std::string& l : lines) {
    bam1_t* b = bam1_init();
    if (parseSamLine(&info, l.data(), int(l.size()), b, nullptr, nullptr, 0) >= 0) {
      auto r = std::make_unique<BAMRead>(b, nullptr, 0);
      if (!(r->flag & 0xF04) && int(r->mapq) >= minMapq) reads.push_back(std::move(r));
    }
    bam1_free(b);
  }
  return reads;
}

}  // namespace benchtool
