// FeatureGraphAssembler: candidate haplotypes of one active region built
// straight from the alleles that the reads show at each reference position
// (features), without a k-mer graph.
//
// Positions where two or more alleles have enough support are polymorphic
// loci (the multi list); positions with exactly one supported non-reference
// allele (the single list) are applied to every haplotype. With one
// polymorphic locus each of its alleles gives one haplotype; with more, the
// allele choices of every read (its scaffold) are counted and merged
// greedily into colours, full choices that agree with every scaffold merged
// into them, and each colour gives one haplotype. Soft-clipped read ends can
// be aligned back to the reference and turned into features too.
//
// A caller builds one assembler on the stack per region, with its own
// parameter block and the region's debug level, and calls assemble once.
// Nothing survives a call; the parameter block is read only, so threads may
// share it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "readdata/read.h"

class FeatureGraphAssembler {
 public:
  struct Param {
    uint32_t minClipLength = 10;     // a read window must span this many read bases
    uint32_t minMapQual = 20;        // minimum mapping quality of a used read
    uint32_t minBaseQual = 15;       // a base counts only with a quality above this
    int32_t minDepth = 0;            // positions with fewer contributing windows are dropped
    int32_t minIndelSupport = 2;     // reads behind an allele that is not one base
    double minIndelRatio = 0.01;     // ... as a share of the position's count
    int32_t minSnpSupport = 2;       // reads behind a one-base allele
    double minSnpRatio = 0.01;       // ... as a share of the position's count
    uint32_t minScaffoldSupport = 0; // scaffolds seen in fewer reads are dropped
    uint32_t maxHaplotypes = 128;    // colours that become haplotypes
    uint8_t realign = 1;             // recompute each haplotype's CIGAR by alignment
    uint8_t extendSoftClip = 0;      // turn soft clips into features
    int32_t extendSoftClipThresh = 0;  // minimum alignment score per clip base
  };

  // debug: bit value 4 prints the region's diagnostics on standard error;
  // any non-zero value prints the features covered by the colours.
  FeatureGraphAssembler(const Param* params, int32_t debug) : params(params), debug(debug) {}
  virtual ~FeatureGraphAssembler() = default;

  // ref: the reference haplotype of the region (its GenomeLoc is the
  // region, its bases the region's reference bases). Adds the reference and
  // the new haplotypes to out (which drops bases it already holds): the
  // reference first, then by score (higher first), length (shorter first)
  // and bases. Reports and raises nothing of its own.
  void assemble(const Haplotype& ref, const std::vector<ReadClip>& reads, AssemblyResultSet& out);

  const Param* params;  // not owned
  const int32_t debug;
};

// The steps of assemble, open to tests.
namespace FeatureGraph {

// The alleles seen at one reference position. Allele texts: one base; the
// empty text (the base is deleted); inserted bases followed by the base at
// the position; or, from a soft clip, a base followed by inserted bases.
struct LocusFeatureSet {
  struct Feature {
    std::string allele;
    uint32_t count = 0;
  };
  uint32_t locus = 0;
  char refBase = 0;
  uint32_t count = 0;             // additions made to the set
  std::vector<Feature> features;  // in order of first appearance

  // Grows the allele's count by n (appending it when new); count grows by 1.
  void addFeature(const std::string& allele, uint32_t n);
  // Index of the allele in features, -1 when absent.
  int find(const std::string& allele) const;
};

// Longest text first, then ascending bytes.
struct ClipTextLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  }
};

// The soft clips next to one position: leading clips of reads whose
// alignment starts here (texts read outward, i.e. reversed) and trailing
// clips of reads whose alignment ends just before it (in read order).
struct LocusSoftClip {
  std::map<std::string, std::vector<const Read*>, ClipTextLess> leading, trailing;
};

// One group of reads that show the same clip (or a prefix of it), with the
// features its alignment generated.
struct ClipRecord {
  struct Generated {
    uint32_t pos;
    std::string allele;
  };
  std::string text;
  std::vector<const Read*> reads;  // sorted by pointer value
  std::vector<Generated> features;
};

struct LocusSoftClipInfo {
  std::vector<ClipRecord> leading, trailing;
};

// One entry per polymorphic locus: the index of the chosen allele, -1 none.
using FeatureSetScaffold = std::vector<int32_t>;

struct ScaffoldWithScore {
  FeatureSetScaffold scaffold;
  double score = 0;
};

// Entry by entry; at the first difference -1 sorts after every index.
struct ScaffoldLess {
  bool operator()(const FeatureSetScaffold& x, const FeatureSetScaffold& y) const;
};

using ScaffoldMap = std::map<FeatureSetScaffold, uint32_t, ScaffoldLess>;

struct ScaffoldGraph_Vertex {
  ScaffoldWithScore vertexInfo;  // the scaffold and its support
  int32_t first = 0;             // smallest index with an entry
  int32_t end = 0;               // one past the largest such index
};

// Whether the clip is a window the assembler uses for the region (a window
// beyond its read's bases, or of a read whose CIGAR needs more bases than it
// has, is never used).
bool usableWindow(const ReadClip& c, uint32_t start, uint32_t end, const FeatureGraphAssembler::Param& p);

// One set per position of [start, end); with clips non-null (soft-clip
// extension on) the soft clips next to each position too.
void collectFeatures(uint32_t start, uint32_t end, const char* refBases, const std::vector<ReadClip>& reads,
                     const FeatureGraphAssembler::Param& p, std::vector<LocusFeatureSet>& sets,
                     std::vector<LocusSoftClip>* clips);

// Groups and aligns the clips, adding the alleles they imply to sets.
void handleSoftClips(uint32_t start, uint32_t end, const char* refBases, const std::vector<LocusSoftClip>& clips,
                     std::vector<LocusFeatureSet>& sets, std::vector<LocusSoftClipInfo>& records,
                     int32_t extendSoftClipThresh);

// The polymorphic loci (multi) and the loci with one supported
// non-reference allele (single), each set holding only the kept alleles.
void selectFeatures(const std::vector<LocusFeatureSet>& sets, const FeatureGraphAssembler::Param& p,
                    std::vector<LocusFeatureSet>& multi, std::vector<LocusFeatureSet>& single);

void collectScaffolds(uint32_t start, uint32_t end, const std::vector<ReadClip>& reads, uint32_t minBaseQual,
                      const std::vector<LocusFeatureSet>& multi, const std::vector<LocusSoftClipInfo>& records,
                      ScaffoldMap& scaffolds, uint32_t minScaffoldSupport, bool extendSoftClip,
                      uint32_t minClipLength, uint32_t minMapQual);

// The vertices of the scaffold map, in map order.
std::vector<ScaffoldGraph_Vertex> scaffoldVertices(const ScaffoldMap& scaffolds);

void colorScaffolds(const std::vector<LocusFeatureSet>& multi, std::vector<ScaffoldGraph_Vertex>& vertices,
                    uint32_t maxHaplotypes, std::vector<ScaffoldWithScore>& colors);

// The text form of a scaffold: "i:locus_allele+" per chosen entry.
std::string scaffoldText(const FeatureSetScaffold& s, const std::vector<LocusFeatureSet>& multi);

// The haplotype of one allele choice over the region [start, end), which
// owns its bases; score 0.
Haplotype* createHaplotype(const std::vector<LocusFeatureSet>& multi, const FeatureSetScaffold& scaffold,
                           const std::vector<LocusFeatureSet>& single, const GenomeLoc& region,
                           const char* refBases, bool realign);

// The output order of assemble: ref first, then score x 1,000,000 as a
// saturated 32-bit integer (higher first), then length (shorter first),
// then bases in ascending byte order; stable.
void sortHaplotypes(std::vector<const Haplotype*>& haplotypes, const Haplotype* ref);

}  // namespace FeatureGraph
