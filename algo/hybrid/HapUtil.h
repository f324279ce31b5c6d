// The haplotype toolbox of the hybrid short/long-read stages: editable
// copies of reads (ClonedRead), reads made from bare sequences (SeqRead),
// and HapUtil, which turns the reads of one reference window into candidate
// haplotypes (by local assembly), scores read clips against them (by
// Smith-Waterman or pair-HMM) and keeps those of the most likely genotype.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/LocalAssembler.h"
#include "readdata/interval.h"
#include "readdata/read.h"

class FAHandle;
class ReadCache;
struct Contig;
namespace SMITHWATERMAN {
struct Parameters;
}

// Small helpers of the hybrid stages.
namespace hybridutil {
// The Smith-Waterman scoring of the stages: match 200, mismatch -150, gap
// open -260, gap extend -11.
const SMITHWATERMAN::Parameters& swWeights();
// The text of a read's Z tag, null when it has none.
const char* tagText(const Read* r, const char tag[2]);
// The peak resident memory in MiB.
int peakMiB();
}  // namespace hybridutil

// A private, editable copy of an aligned read (a BAMRead). It owns its
// name, bases, qualities and CIGAR; the setters change only the alignment
// fields, and toBam writes them with the source record's aux block, plus the
// alignment at cloning time as "XR" when write_orig is set.
class ClonedRead : public BAMRead {
 public:
  explicit ClonedRead(const Read* r);
  ClonedRead(const ClonedRead&) = delete;
  ClonedRead& operator=(const ClonedRead&) = delete;

  const uint8_t* getBases() const override { return reinterpret_cast<const uint8_t*>(bases_.data()); }
  void toBam(bam1_t* out) override;

  void setAlignment(int tid, Locus start, Locus end, const Cigar& c);
  void setAlignment(int tid, Locus start, Locus end, const Cigar& c, int mateTid, int matePos);
  void setReverse(bool on);
  void setMateReverse(bool on);
  // Reverses and complements the bases (upper case out) and reverses the
  // qualities; the flag is left to setReverse.
  void reverseComplement();
  // The name; level >= 1 adds " contig:start-end" (0-based), >= 2
  // ",strand,CIGAR", >= 4 ",ORG:" and orig_align.
  std::string describe(int level) const;

  std::string name_;
  std::vector<char> bases_;
  std::vector<char> quals_;
  Cigar cigar_;
  // "contig,pos1,strand,CIGAR,mapq,0;" at cloning time ("*" and 0 for a
  // read without a contig).
  std::string orig_align;
  bool write_orig = false;

 private:
  void pointAtCigar();
};

// A read made from a sequence placed on a region with a CIGAR. It does not
// own the bases or the CIGAR (the caller keeps both alive and unchanged);
// its name is generated ("HAP_contig:start-end_index") or given, qualities
// are 60 unless given, mapping quality 60.
class SeqRead : public Read {
 public:
  SeqRead(const Interval& region, int tid, const std::string& seq, const Cigar& c, int hapIndex,
          const ReadGroup* rg);
  SeqRead(const Interval& region, int tid, const std::string& seq, const Cigar& c,
          const std::vector<uint8_t>& quals, int hapIndex, const ReadGroup* rg);
  SeqRead(const Interval& region, int tid, const std::string& seq, const Cigar& c,
          const std::vector<uint8_t>& quals, const std::string& name, const ReadGroup* rg);
  SeqRead(const SeqRead&) = delete;
  SeqRead& operator=(const SeqRead&) = delete;

  // Read::toBam, then "RG" with the read group's ID.
  void toBam(bam1_t* out) override;

  // "HAP_%s:%d-%d_%d" of the region and index.
  static std::string hapName(const Interval& region, int hapIndex);

  std::string name_;
  std::vector<uint8_t> quals_;

 private:
  void place(const Interval& region, int tid, const std::string& seq, const Cigar& c, const ReadGroup* rg);
};

// Clustering of read-feature rows (value -1 = missing, else in [0, 1]) into
// at most maxClusters centers by a weighted L1 distance over the features
// both a row and a center know.
class FeatureCluster {
 public:
  using Rows = std::vector<std::vector<double>>;
  FeatureCluster(int32_t maxClusters, int32_t maxIter, bool debug)
      : maxClusters(maxClusters), maxIter(maxIter), debug(debug) {}

  static double distance(const std::vector<double>& wt, const std::vector<double>& x, const std::vector<double>& c);
  // Centers become the means of their members (max(ics) + 1 of them).
  static void updateCenters(const Rows& rows, Rows& centers, const std::vector<int>& ics);
  // Each row to its nearest center (lower index on ties).
  static void assign(const std::vector<double>& wt, const Rows& rows, const Rows& centers, std::vector<int>& ics,
                     std::vector<double>& dists);
  // The largest error 1 - 2|c[k] - 0.5| of a center and its first feature.
  static void maxError(const std::vector<double>& center, double& maxErr, int& iF);
  // Divisive clustering: split centers at their most mixed feature.
  void cluster(const std::vector<double>& wt, const Rows& rows, Rows& centers, std::vector<int>& ics,
               std::vector<double>& dists) const;

  int32_t maxClusters;
  int32_t maxIter;
  bool debug;
};

class HapUtil {
 public:
  // One haplotype over a window.
  struct Hap {
    std::string seq;
    int32_t pos = 0;  // reference start (the window start)
    Cigar cigar;      // against the reference window
    std::vector<uint8_t> quals;
  };

  struct Param {
    int32_t clip_margin = 10;
    double min_af = 0.13;
    int32_t hap_mode = 0;
    int32_t large_indel_size = 100;
    int32_t min_kmer_size = 20;
    double kmer_missing_rate = 0.0001;
    int32_t assemble_mode = 0;
    int32_t reserved = 2;  // not read here
    int32_t prune_factor = 2;
    int32_t pad_min_dist = 1000;
    int32_t pad_max = 5;
    int32_t mk_max_init_hapcnt = 100;
    int32_t mk_max_hapcnt = 16;
    int32_t mk_avg_bq = 30;
    int32_t min_base_qual = 6;
    // The least expected share of error-free k-mers that the multi-k-mer
    // assembler's read-length estimate of a window's starting k may leave,
    // at the window's own error rate (windowErrorRate); 0: no such bound.
    double error_free_kmer_share = 0.9;
    // Whether the multi-k-mer assembler's growth of k after the start stops
    // at the same bound (MultiKmerAssembler::boundKmerGrowth); false: k
    // grows up to the window length.
    bool bound_kmer_growth = true;
    // With a flank reference (calc_hap_by_assemble), the multi-k-mer
    // assembler works on the window widened on each side by the error-free
    // bound of k (this value without error_free_kmer_share), at most this
    // many bases, and its haplotypes are cut back to the window; 0: the
    // window alone.
    int32_t assembly_flank = 1000;
    // Whether a graph of more paths than mk_max_hapcnt gives the reference
    // and two read-phased paths (MultiKmerAssembler::phaseOverflow); false:
    // the mk_max_hapcnt paths that hold the most reads whole.
    bool phase_kmer_paths = true;
    // Whether a read-phased path that ends before the window end carries on
    // where its reads rejoin the graph (MultiKmerAssembler::rejoinWalks).
    bool rejoin_kmer_walks = true;
    // With phase_kmer_paths: for each of the two read-phased paths, up to
    // this many more that take one of its closest choices the other way,
    // for the genotype choice to weigh (MultiKmerAssembler::phaseAlternatives).
    int32_t phase_walk_alternatives = 6;
    // Whether the genotype choice's per-clip error budget grows with the
    // clip's expected errors at the window's error rate (see
    // calc_likelihoods_by_sw); false: maxErrorsForRead caps it.
    bool scale_error_cap = true;
    // Whether a clip that does not span the haplotype's window is scored
    // against the haplotype bases over the clip's reference span (true) or
    // against as many haplotype bases as the clip has, anchored at the
    // nearer end (false).
    bool segments_by_reference = true;
    MultiKmerAssembler::PruneParam asm_params;
    FeatureGraphAssembler::Param fg_params = defaultFeatureGraphParam(6);
    std::string phmm_param;
    int32_t pcr_indel_model = 3;
    double maxErrorsForRead = 5.0;
    double maxErrorRatePerBase = 0.02;
    double log10QualPerBase = -4.0;
    double log10MismapRate = -4.5;
    int32_t insQualCap = 30;
    int32_t delQualCap = 30;
    int32_t ploidy = 2;
    int32_t debug = 0;
  };

  // The feature-graph block of the hybrid stages.
  static FeatureGraphAssembler::Param defaultFeatureGraphParam(int minBaseQual);
  // The multi-k-mer assembler set-up of the hybrid stages: the settings from
  // p, the depth dp and the initial haplotype limit through init.
  static void setupMultiKmer(MultiKmerAssembler& mk, const Param& p, int dp, int initHapLimit);

  // ---- alleles and haplotypes ----
  // The alleles of r at every position of [start, end): one base, a base
  // followed by inserted bases, or empty (deleted; quality of the base after
  // the deletion). Positions the read does not cover stay "" with 0.
  static void getAlleleSeq(const Read* r, Locus start, Locus end, std::vector<std::string>& alleles,
                           std::vector<signed char>& quals);
  // Appends the haplotype the alleles spell to hapseq, cigar and quals.
  static void getHapFromAllele(const std::vector<std::string>& alleles, const std::vector<unsigned char>& allele_quals,
                               std::string& hapseq, Cigar& cigar, std::vector<unsigned char>& quals);
  static void getHapFromAllele(const std::vector<std::string>& alleles, std::string& hapseq, Cigar& cigar);

  // ---- likelihoods and selection ----
  static double calc_likelihood_by_sw(const Hap& hap, const ReadClip& clip, const Param& param);
  // lik[r * haps + h]: the tempered Smith-Waterman likelihoods; a row whose
  // first value is NaN belongs to a read no haplotype models well.
  // With scale_error_cap set and a per-base error rate e above 0, a clip's
  // error budget is at least ceil(m + 4 sqrt(m)) errors, m = its length x e
  // (at most its length x maxErrorRatePerBase), instead of maxErrorsForRead.
  static void calc_likelihoods_by_sw(const Interval& itv, const std::vector<Hap>& haps,
                                     const std::vector<ReadClip>& clips, const Param& param,
                                     std::vector<double>& lik, double errorRate = 0);
  // The same layout by pair-HMM; InvalidArgument on a bad phmm_param.
  static void calc_likelihoods_by_phmm(const Interval& region, const std::vector<Hap>& haps,
                                       const std::vector<ReadClip>& clips, const Param& param,
                                       std::vector<double>& lik);
  // Keeps the haplotypes of the most likely genotype of param.ploidy.
  static void selectHapsByGL(size_t nReads, const std::vector<double>& lik, const Param& param,
                             std::vector<Hap>& haps);

  // ---- assembly ----
  // The haplotypes of itv (reference bases ref). flankRef, when given, holds
  // the reference from flankStart over itv and around it: the multi-k-mer
  // assembler then widens the window by up to assembly_flank bases each side.
  static void calc_hap_by_assemble(const Interval& itv, const std::vector<unsigned char>& ref,
                                   std::list<Read*>& reads, std::vector<Hap>& haps, const Param& param,
                                   const std::vector<unsigned char>* flankRef = nullptr, Locus flankStart = 0);
  // The part of h over the reference [from, to) (inside h's span) into out:
  // an insertion at from belongs before it and one at to inside; false when a
  // deletion crosses from or to or the part would begin with a deletion.
  static bool cutHap(const Hap& h, Locus from, Locus to, Hap& out);
  // The clips of [start, end) capped at maxClips, spanning clips kept first
  // (down-sampling the others, or the spanning ones when they are enough).
  static void capClips(std::vector<ReadClip>& clips, const Interval& itv, size_t maxClips);
  // The per-base error rate of the clips over the window whose reference
  // bases from start are ref: the larger of the mean error that their base
  // qualities state and their observed rate of differences from the
  // reference (mismatched bases and indel events per aligned base).
  static double windowErrorRate(const std::vector<ReadClip>& clips, const std::vector<unsigned char>& ref, Locus start);

  // ---- read-feature clustering ----
  // The haplotypes of [itv.start, itv.end) from the reads' alleles: features
  // are the alternative alleles enough reads show, reads are split into at
  // most two clusters, each large enough cluster gives its consensus. Without
  // any feature the reference itself (one M, qualities 60).
  static void calc_hap(const Interval& itv, const std::vector<unsigned char>& ref, std::list<Read*>& reads,
                       std::vector<Hap>& haps, const Param& param);
  // calc_hap's sequences and CIGARs, in order.
  static void calc_hap_seqs(const Interval& itv, const std::vector<unsigned char>& ref, std::list<Read*>& reads,
                            std::vector<std::pair<std::string, Cigar>>& seqs, const Param& param);
  // The counted span of r in the window: its alignment moved inwards by
  // clipMargin at each soft-clipped end, cut to [ws, we); empty (s >= e)
  // when nothing is left.
  static void countedSpan(const Read* r, int clipMargin, Locus ws, Locus we, Locus& s, Locus& e);

  // ---- object form ----
  HapUtil(FAHandle* ref, ReadCache* cache, const Param& param);
  virtual ~HapUtil();
  HapUtil(const HapUtil&) = delete;
  HapUtil& operator=(const HapUtil&) = delete;
  // The region's reads (every flag) and reference bases through calc_hap
  // and calc_hap_seqs; the assembler's form leaves out the reads the
  // assembler does not take.
  void calc_hap_region(const Interval& region, std::vector<Hap>& haps);
  void calc_hap_seqs_region(const Interval& region, std::vector<std::pair<std::string, Cigar>>& seqs);
  void calc_hap_by_assemble_region(const Interval& region, std::vector<Hap>& haps);

  FAHandle* ref;
  std::vector<Contig> contigs;
  std::map<std::string, int> contigMap;
  ReadCache* cache;
  Param param;

 private:
  // The reads and reference bases of a region, and the region cut to the
  // bases read; false when there are none.
  bool loadRegion(const Interval& region, uint32_t mask, std::list<Read*>& reads, std::vector<unsigned char>& bases,
                  Interval& itv);
};
