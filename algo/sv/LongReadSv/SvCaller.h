// The calling stage of LongReadSV: called records, read clips between the
// two ends of a candidate region, consensus clusters of clips, one-sided
// clip matching, haplotypes from consensus sequences, region calling, the
// grouping of candidates into clusters and shards, and the VCF writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/sv/LongReadSv/LongReadSv.h"
#include "algo/sv/LongReadSv/SvCandidate.h"
#include "base/profiler.h"
#include "readdata/locus.h"
#include "readdata/read.h"

class FAHandle;
class HapBamWriter;
class ReadCache;
class ReadFileHeader;
class VCFCache;
class VCFWriter;
class thread_coop;
struct bam1_t;

// A candidate with its call results; a called record is one site.
struct SVCalledCandidate : SVCandidate {
  std::vector<std::string> alts;
  std::vector<int32_t> allele_counts;
  std::string name;
  int32_t num_haps = 0;
  std::vector<std::vector<int32_t>> allele_haps;
  int32_t cid = -1;
  int32_t rid = -1;

  SVCalledCandidate() = default;
  explicit SVCalledCandidate(const SVCandidate& c) : SVCandidate(c) {}
};

// One breakend of a read in a calling window.
struct SvClipEnd {
  int32_t index = -1;
  const Read* read = nullptr;
  Locus pos = 0;
  int32_t qpos = 0;
  int32_t off = 0;
  bool set() const { return read != nullptr; }
};

// Head (0) and tail (1) breakends of one read.
struct ReadSvClip {
  SvClipEnd bnds[2];
};

// One read stretch between two breakends with its last consensus alignment.
struct AlignedClip {
  ReadClip rc;
  Cigar cigar;
  int32_t anchor_start = 0, anchor_end = 0;
  bool rev = false;
  bool spanning = false;
  std::string revseq;
  int32_t nMatch = 0, nMismatch = 0, nGap = 0, nExt = 0;
  uint32_t maxGap = 0;

  // The sequence in reference orientation (null and 0 when eoff < soff).
  std::pair<const char*, int> getSeq();
  int length() const { return rc.eoff - rc.soff; }
};

// Same contig, different strands (a junction pair), and its distance.
inline bool svSameContigPair(const SVCandidate& c) {
  return c.junction && c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].strand != c.bnds[1].strand;
}
inline int32_t svDistance(const SVCandidate& c) {
  return static_cast<int32_t>(c.bnds[1].pos) - static_cast<int32_t>(c.bnds[0].pos);
}
// The size test of the calling stage's candidate filter: a junction with
// filter 0 on one contig with different strands whose change is at least
// min_sv_size (deletion spans at or beyond both small_sv_size and
// large_del_size are dropped).
bool svKeptForCalling(const SVCandidate& c, const LongReadSVParam& p);
inline bool svReverse(const Read* r) { return (r->flag & 0x10) != 0; }
// The offset in r of the sequenced position q; false outside [0, length].
bool svOffsetOf(const Read* r, int q, int& off);
// Peak resident size in MiB.
int svPeakMiB();
// Drops the reads of mapping quality below minq.
void svDropLowMapq(std::list<Read*>& reads, int minq);
// Two length changes of clips or alleles alike enough to be one allele:
// apart by at most 1 - min_consensus_identity of the larger, or 5 bases.
bool svSameSizeChange(int a, int b, const LongReadSVParam& p);
// The fewest reads an ALT allele of a written site rests on (min_dp, when
// lower, lowers it).
constexpr int kSvMinAltReads = 2;
// The calling trace (environment variable LONGREADSV_TRACE set and not 0):
// one line per candidate's fate, region call and unwritten site, each
// starting with "trace ", on standard error.
bool svTraceOn();
void svTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A consensus and its member clips.
using ClipCluster = std::pair<std::string, std::vector<AlignedClip>>;

// The highest score an end-to-end alignment of lengths m and n can reach
// through a cell whose diagonal lies band or more from the start's.
int64_t svOutsideBandBound(int m, int n, int band, const SMITHWATERMAN::Parameters& p);
// An end-to-end alignment (sw's strategy END_TO_END) equal to the full
// matrix's: diagonal bands, widened while a path outside could beat the
// band's best, and the full matrix when a band would cost as much.
void svAlignEndToEnd(SMITHWATERMAN::SWPairwiseAlignment& sw, SMITHWATERMAN::SWPairwiseAlignmentResult& res,
                     const char* ref, int m, const char* alt, int n, const SMITHWATERMAN::Parameters& p);

// Aligns the clip (query) to the consensus with overhang strategy 1 (true)
// or 0 (false) and fills its alignment fields. False when the alignment
// would be too large to run (the clip keeps zero statistics).
bool alignToConsensus(const std::string& consensus, AlignedClip& clip, bool debug, bool strategy);
// Rebuilds the consensus from the members' last alignments; true on change.
bool updateConsensus(ClipCluster& cluster, std::vector<AlignedClip>& clips, bool debug);
// Grouping by alignment (clips consumed); false when an alignment was too large.
bool clusterConsensus(std::vector<AlignedClip>& clips, std::vector<ClipCluster>& clusters,
                      const LongReadSVParam& param, bool debug);
// Grouping by size change.
void clusterConsensusByDist(int windowLength, std::vector<AlignedClip>& clips, std::vector<ClipCluster>& clusters,
                            const LongReadSVParam& param, bool debug);
// The refinement rounds of one cluster (strategy 0, at most five rounds).
bool refineConsensus(ClipCluster& cluster, bool debug);
// A clip matches a consensus (after alignToConsensus).
bool clipMatches(const AlignedClip& c, size_t consensusLen, const LongReadSVParam& param);
// Two adjacent indels of which the shorter has at least minLen bases.
bool hasLinkedIndel(const Cigar& cigar, int minLen);
// The leading-indel rewrite of a haplotype CIGAR (1M, the indel, the rest).
void rewriteLeadingIndel(Cigar& cigar);
// Keeps the cluster with the most clips and then the largest of the rest
// (the first on ties), in that order; the clips of the others move to extra.
void keepTwoLargestClusters(std::vector<ClipCluster>& clusters, std::vector<AlignedClip>& extra);
// Polynomial k-mer hashes (h = h * 33 + byte).
void kmerHashes(const char* s, int n, int k, std::vector<uint64_t>& out);

// Cuts of a splitCluster.
void split(int maxSpan, int maxSize, const std::vector<int>& H, const std::vector<int>& L, const std::vector<int>& G,
           int s, int e, std::vector<int>& cuts);

// The one haplotype BAM of a run: every calling task appends under one
// lock; records are sorted (writer order, then the whole record) and
// written at close, so the file does not depend on the task order.
class SvHapBam {
 public:
  SvHapBam(const ReadFileHeader* header, const std::string& commandLine);
  ~SvHapBam();
  void open(const std::string& path);
  void add(bam1_t* record);
  void close();

 private:
  std::mutex lock;
  std::unique_ptr<HapBamWriter> writer;
  std::vector<bam1_t*> held;
};

class SvCaller {
 public:
  class Engine;
  using Cluster = std::vector<SVCalledCandidate*>;
  using Shard = std::deque<Cluster>;

  SvCaller(const std::string& algoName, const ReadNameBuffer* names, const LongReadSVParam& param,
           thread_coop* pool, FAHandle* ref, ReadCache* reads, VCFCache* bndCache, SvHapBam* hapBam,
           VCFHeader* header, FILE* caseFile, const std::vector<Contig>* contigs,
           const std::map<std::string, int>* contigIndex, const std::string& output);

  // beforeClose runs once every record is written and before the VCF is put
  // in place, so that a failure there leaves no VCF behind.
  void callCandidates(const std::function<void()>& beforeClose = {});
  void callShard(int shard, Shard& clusters, std::deque<SVCalledCandidate>& out);
  void saveRecord(VCFWriter& writer, const SVCalledCandidate& c);
  // Ends the index cursor's contig (when it holds one) and registers it.
  void finishIndexContig(VCFWriter& writer);
  void groupCandidates(std::deque<Shard>& out);
  // Appends the pieces of one cluster.
  void splitCluster(const Cluster& cluster, std::deque<Cluster>& out) const;

  std::string algoName;
  const ReadNameBuffer* names;
  LongReadSVParam param;
  thread_coop* pool;
  FAHandle* ref;
  ReadCache* reads;
  VCFCache* bndCache;
  SvHapBam* hapBam;
  VCFHeader* header;
  FILE* caseFile;
  std::mutex caseLock;
  const std::vector<Contig>* contigs;
  const std::map<std::string, int>* contigIndex;
  std::deque<SVCalledCandidate> list;
  std::string output;
  int32_t indexContig = -1;
  // Sample names of the VCF (the read header's).
  std::vector<std::string> samples;
  // Test hook: called with (shard, cluster) before each cluster is called.
  void (*clusterHook)(int, int) = nullptr;

 private:
  void candidateBounds(const SVCandidate& c, uint32_t& lo, uint32_t& hi) const;
};

// The window and the supporting-read map of the candidate callers.
struct CandWindow {
  Locus s_ext = 0, e_ext = 0, s_ext2 = 0, e_ext2 = 0;
  std::map<std::string, int> support;
};

class SvCaller::Engine {
 public:
  explicit Engine(SvCaller* caller);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int callSingleCanidate(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out);
  int callRegionBases(int tid, Locus s, Locus e, std::deque<SVCalledCandidate>& out);
  int callLongDelByConsensus(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out);
  int callCandidateBasesByConsensus(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out);

  void getReadClips(ReadCache* cache, Locus s, Locus e, bool checkSupport, const std::map<std::string, int>& supports,
                    Locus s2, Locus e2, std::list<Read*>& reads, std::map<std::string, ReadSvClip>& clips,
                    std::vector<AlignedClip>& out);
  const Read* fetchMainRead(const Read* read);
  void matchDanglingReads(std::map<std::string, ReadSvClip>& clips, std::vector<ClipCluster>& clusters,
                          std::vector<AlignedClip>& extra);
  void matchDanglingReadsByKmer(std::map<std::string, ReadSvClip>& clips, std::vector<ClipCluster>& clusters,
                                std::vector<AlignedClip>& extra);
  // False when an alignment was too large to run.
  bool callFromConsensus(int tid, Locus s, Locus e, const std::string& refBases, const std::list<Read*>& reads,
                         std::vector<ClipCluster>& clusters, std::vector<AlignedClip>& extra, bool combine,
                         bool noBaseCheck, bool weighted, std::deque<SVCalledCandidate>& out);
  // Frees the main reads fetched so far.
  void freeMainReads();

  SvCaller* caller;
  const LongReadSVParam& param;
  std::unique_ptr<FAHandle> ref;
  std::unique_ptr<ReadCache> cache;
  std::unique_ptr<ReadCache> mainCache;
  std::unique_ptr<VCFCache> bndCache;
  Locus last_loc = 0;
  std::list<Read*> mainReads;

 private:
  // The one-sided cut of a candidate clip from the record used (U).
  bool cutDangling(const SvClipEnd& b, bool head, const Read* U, int h, AlignedClip& out) const;
  const Read* danglingRecord(const ReadSvClip& rc, bool head, int H);
  // The candidate clip of a one-sided read for every cluster; false to skip it.
  bool danglingCandidates(const ReadSvClip& rc, const std::vector<ClipCluster>& clusters, int H,
                          std::vector<AlignedClip>& cand);
  // The candidate callers' clips: cluster 0 of supporting reads (its
  // consensus the best-matching clip), cluster 1 of the others. -1 to go
  // on, else the caller's result.
  int supportClusters(const std::string& cname, const CandWindow& w, ResourceProfiler::Counter* advanceTimer,
                      std::list<Read*>& reads, std::map<std::string, ReadSvClip>& clips, std::vector<ClipCluster>& acs);
  std::string refWindow(const std::string& cname, Locus s, Locus e);
  void printSelected(const std::vector<ClipCluster>& clusters, size_t extra, const char* end) const;
  std::string contigName(int tid) const;
};

// The cell limit of one Smith-Waterman alignment of the calling stage.
constexpr int64_t kSvMaxAlignCells = int64_t(1) << 30;
// Scratch a thread's aligner keeps between the calling stage's alignments;
// the direction codes of a larger alignment are freed after it, so the
// threads do not each hold their largest alignment's codes to the end.
constexpr size_t kSvKeptAlignScratch = size_t(32) << 20;
