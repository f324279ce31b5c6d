// The Ferrovar caller's assembly step: the shared AssemblyStep with this
// caller's assembler settings, plus, on the multi-k-mer path, read error
// correction and the assembly reads, read sequences and corrected sequences
// as haplotype-BAM records.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/ferrovar/FerrovarEngine.h"
#include "algo/vcall/videdirozu/AssemblyStep.h"
#include "base/logger.h"
#include "base/profiler.h"

namespace {

// The record numbers of the assembly reads, read sequences and corrected
// sequences in the ZH tag.
constexpr int kOrgReads = -3;
constexpr int kSequences = -4;
constexpr int kCorrected = -5;

// The longest name a BAM record holds.
constexpr size_t kMaxName = 254;

// The logger is a function-local static, so it is built on first use and that setup is thread-safe
// in C++; later calls, from whichever thread, get the same object.
Logger& fvLogger() {
  static Logger logger("Ferrovar");
  return logger;
}

// prefix + read name + suffix, the read name shortened so that the whole
// fits a BAM record.
std::string recordName(const std::string& prefix, const char* readName, const std::string& suffix) {
  std::string name = readName ? readName : "";
  // Testing the sizes before subtracting keeps the unsigned result from wrapping when prefix and
  // suffix already fill the limit. With the suffix "_org" and no prefix, room is 250, so a
  // 260-character name is cut to 250 and the whole is 254.
  const size_t room = kMaxName > prefix.size() + suffix.size() ? kMaxName - prefix.size() - suffix.size() : 0;
  if (name.size() > room) name.resize(room);
  return prefix + name + suffix;
}

// The callbacks that assembleStep hands to AssemblyStep::run. The hook keeps references to the
// parameters and the task, so both must outlive it, and it reuses its buffers from one record to
// the next.
class FerrovarHook : public AssemblyStep::Hook {
 public:
  // The test for reads is a precondition of addSequenceRecords, which takes the task's first read
  // as the template of its records.
  FerrovarHook(const Ferrovar::Param& p, Ferrovar::AssemblyTask& task)
      : p(p), task(task), record(!task.reads.empty() && p.corrKmerSize > 0 && task.hapBam) {}

  void downSampled(RegionTask&, const std::vector<ReadClip>& kept, int level) override {
    if (level & 4)
      fprintf(stderr, "Total reads %d, targetCov %d, after downsample %d\n", int(task.reads.size()), p.mkExpectDcov,
              int(kept.size()));
    if (!record) return;
    for (const ReadClip& c : kept) addOrgRecord(c);
  }

  void listReady(RegionTask&, const std::vector<ReadClip>&, MultiKmerAssembler& mk,
                 std::unique_ptr<GRAPH::ReadSequenceList>& list, int level) override {
    static ResourceProfiler::Counter* corrCounter = ResourceProfiler::counter("errCorr");
    const bool verbose = level & 4;
    // The uncorrected sequences have to be recorded here, because the list is replaced below.
    if (record) addSequenceRecords(*list, kSequences);
    // A positive corrKmerSize switches the correction on; the size handed to the corrector and to
    // the threshold table is the literal 8.
    if (p.corrKmerSize > 0) {
      ResourceProfiler::Timer timer(corrCounter);
      if (verbose) {
        int64_t bases = 0;
        for (const GRAPH::ReadSequence& s : list->sequences) bases += s.stop - s.start;
        // An empty list gives an average of 0 instead of a division by zero. The division
        // truncates: 301 bases in 2 sequences print as 150.
        const int avg = list->sequences.empty() ? 0 : int(bases / int64_t(list->sequences.size()));
        const MultiKmerAssembler::PruneParam& a = p.assemblerParams;
        fprintf(stderr,
                "errCorrection af %f log_lossrate %f log_err %f dp %d avglen %d kmersize %d and prunefactor %d\n",
                a.Af, a.log10MissingRate, a.log10BaseError, std::min(task.depth, p.mkExpectDcov), avg, 8,
                p.corrPruneFactor);
        mk.printThresholdTable(p.pruneMinDepth, p.mkExpectDcov, 8, 40, 2 * p.corrPruneFactor, stderr);
      }
      std::unique_ptr<GRAPH::ReadSequenceList> corrected(
          mk.correctReadSequences(*list, 8, p.corrPruneFactor, p.corrMaxPaths, verbose ? 1 : 0));
      // The corrector reads the old list, so the swap comes after it has returned. The list is
      // passed by reference, so the caller goes on with the corrected sequences.
      list = std::move(corrected);
      if (record) addSequenceRecords(*list, kCorrected);
    }
    if (verbose) {
      fprintf(stderr, "Seqences used in assembler:\n");
      for (const GRAPH::ReadSequence& s : list->sequences)
        fprintf(stderr, "%s %s %d %c %.*s\n", s.sample ? s.sample : "", s.name ? s.name : "", s.count,
                s.isRef ? 'R' : ' ', int(s.stop - s.start), s.bases + s.start);
    }
  }

 private:
  // The record of a generated read, tagged ZH with the region and number.
  void add(Read& r, int number) {
    // The zeroed struct starts with a null data pointer, so the catch block can free it even if
    // toBam throws before allocating anything.
    bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    if (!b) throw std::bad_alloc();
    try {
      r.toBam(b);
      char tag[64];
      // Region 1000 to 1200 with number -3 gives "A1000_1200_H-3".
      snprintf(tag, sizeof tag, "A%u_%u_H%d", task.R.start, task.R.end, number);
      // The length counts the terminating NUL, which a Z tag stores as part of its value.
      bam1_aux_append(b, "ZH", 'Z', int(strlen(tag)) + 1, reinterpret_cast<const uint8_t*>(tag));
      // From here the task owns the record. If push_back itself throws, the record is not in the
      // list yet and the catch block frees it.
      task.bamRecords.push_back(b);
    } catch (...) {
      free(b->data);
      free(b);
      throw;
    }
  }

  // A kept clip as it went into the assembly: its bases and qualities with
  // the read's CIGAR over them.
  void addOrgRecord(const ReadClip& c) {
    const int n = c.eoff - c.soff;
    if (n <= 0) return;
    ReadClip plain = c;  // the clip's own bases, without the anchor pads
    plain.lpad = plain.rpad = 0;
    bases.resize(size_t(n));
    quals.resize(size_t(n));
    // Use the returned pointer, not the buffer, as the source of the bases; the same holds for the
    // qualities below.
    const char* b = Read::clipGetBases(bases.data(), plain);
    const uint8_t* q = quals.data();
    if (c.read->getQuals())
      q = Read::clipGetQuals(quals.data(), plain);
    else
      std::fill(quals.begin(), quals.end(), uint8_t(0xff));  // no qualities
    // Both CIGARs are members reused between clips, so they are emptied before the next clip's
    // operations go in.
    readCigar.clear();
    bam_cigar_append(readCigar, c.read->cigar, c.read->ncigar);
    trimmed.clear();
    int refStart = 0, refEnd = 0;
    // refStart and refEnd come back as offsets from the read's position: offsets 10 and 60 on a
    // read at 1000 place the record at 1010 to 1060.
    trimCigar(readCigar, c.soff, c.eoff, trimmed, refStart, refEnd);
    const int start = int(c.read->pos);
    GenRead g(*c.read, recordName("", c.read->name, "_org").c_str(), n, b, reinterpret_cast<const char*>(q),
              start + refStart, start + refEnd, trimmed);
    add(g, kOrgReads);
  }

  // Every sequence of the list aligned to the window's reference.
  void addSequenceRecords(const GRAPH::ReadSequenceList& list, int number) {
    static const SMITHWATERMAN::Parameters kParams(200, -150, -260, -11);
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::CLIP_OVERHANGS);
    // A listed sequence is not a Read, so the task's first read serves as the template for each
    // generated record.
    const Read& templ = *task.reads.front();
    for (size_t i = 0; i < list.sequences.size(); ++i) {
      const GRAPH::ReadSequence& s = list.sequences[i];
      const int n = s.stop - s.start;
      if (n <= 0) continue;
      Cigar cigar;
      SMITHWATERMAN::SWPairwiseAlignmentResult res(&cigar);
      sw.align(res, task.ref.data(), int(task.ref.size()), s.bases + s.start, n, kParams);
      // A negative offset gives no usable place in the window, so the sequence gets no record.
      if (res.offset < 0) continue;
      quals.assign(size_t(n), 20);
      char suffix[64];
      snprintf(suffix, sizeof suffix, "_%d_%d", s.start, s.stop);
      // Item 3 of the list, from read r1 and covering 0 to 150, is named "S3_r1_0_150". The index
      // counts skipped items too, so it matches the position in the list.
      const std::string name = recordName("S" + std::to_string(i) + "_", s.name, suffix);
      // The offset counts from the window start: window 5000, offset 40 and a CIGAR spanning 150
      // reference bases give a record from 5040 to 5190.
      const int start = int(task.W.start) + res.offset;
      GenRead g(templ, name.c_str(), n, s.bases + s.start, reinterpret_cast<const char*>(quals.data()), start,
                start + cigar.getReferenceLength(), cigar);
      add(g, number);
    }
  }

  const Ferrovar::Param& p;
  Ferrovar::AssemblyTask& task;
  const bool record;  // the task makes haplotype-BAM records
  // Scratch space for one record at a time. Resizing may move the storage, so pointers into these
  // buffers hold only until the next clip or sequence is prepared.
  std::vector<char> bases;
  std::vector<uint8_t> quals;
  Cigar readCigar, trimmed;
};

}  // namespace

void Ferrovar::assembleStep(const Param& p, AssemblyTask* task, int debugLevel, AssembleMetric& metric) {
  FeatureGraphAssembler::Param fg;
  // Negative settings are raised to 0 before the cast; otherwise -1 would turn into 4294967295.
  fg.minClipLength = uint32_t(std::max(0, p.fgReserved0));
  fg.minMapQual = uint32_t(std::max(0, p.fgReserved1));
  fg.minBaseQual = uint32_t(std::max(0, p.fgMinBaseQual));
  fg.minDepth = p.fgMinDepth;
  fg.minIndelSupport = p.fgMinIndelSupport;
  fg.minIndelRatio = p.fgMinIndelRatio;
  fg.minSnpSupport = p.fgMinSnpSupport;
  fg.minSnpRatio = p.fgMinSnpRatio;
  fg.minScaffoldSupport = uint32_t(std::max(0, p.fgMinScaffoldSupport));
  fg.maxHaplotypes = uint32_t(std::max(0, p.fgMaxHaplotype));
  fg.realign = p.fgReserved2;
  fg.extendSoftClip = p.fgExtendSoftclip;
  fg.extendSoftClipThresh = p.fgExtendSoftclipThresh;

  // The anchor length in effect.
  const int anchor = p.anchorThresh > 0 ? std::max(0, p.anchorLength) : 0;
  AssemblyStep::Settings s;
  s.logger = &fvLogger();
  s.assembleMode = p.assembleMode;
  s.modeBits = 8 | 16;
  s.resampleDepth = p.resampleDepth;
  // The settings hold pointers into p and to the local fg, so both must stay alive and in place
  // until run returns.
  s.kmerSizes = &p.kmerSizes;
  s.minBaseQual = p.minBaseQualAsm;
  s.anchorLength = anchor;
  s.pruneFactor = p.pruneFactor;
  s.pruneMinDepth = p.pruneMinDepth;
  s.regionExtension = p.regionExtension;
  s.coalignHap = p.coalignHap;
  s.collectStats = p.outputAssembleMetric != 0;
  s.assemblerParams = &p.assemblerParams;
  s.featureGraph = &fg;
  s.expectDcov = p.mkExpectDcov;
  s.maxIndelLen = p.mkMaxIndelLen;
  s.maxHapCnt = p.mkMaxHapcnt;
  s.estimateMode = p.mkEstimateParam;
  s.softClipCheck = p.checkSoftclipLen;
  s.maxInitHapCnt = p.mkMaxInitHapcnt;
  // Bit 16 of assembleMode turns on both the pairing of mates and the trace.
  s.pairMates = (p.assembleMode & 16) != 0;
  s.trace = (p.assembleMode & 16) != 0;
  // Padding by deletions is chosen exactly when no anchor is in effect, that is, when anchorThresh
  // or anchorLength is zero or negative.
  s.padByDeletions = anchor == 0;
  s.memoryLine = true;
  s.longIndelWarning = true;
  AssemblyStep::Stats stats;
  // The histograms belong to the caller's metric, so what the step adds to them outlives this
  // call.
  stats.orgHcnt = &metric.hist_org_hcnt;
  stats.unmatchedReadRatio = &metric.hist_unmatched_read_ratio;
  FerrovarHook hook(p, *task);
  AssemblyStep::run(s, *task, debugLevel, stats, &hook);
}
