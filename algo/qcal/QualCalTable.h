// The data model of base-quality recalibration and the counting that fills
// it (AlignQualBase), the covariate key rules shared with the read side
// (contextKeys, cycleKeys, the platform table), the empirical-quality
// estimate, the quantization of the written table, and the text and binary
// (partial) table files.
//
// A count set holds the recalibration arguments, the registry of read-group
// keys and, per key, one flat table of QCalDataUnit cells: three event
// blocks (substitution M, insertion I, deletion D), each with a read-group
// cell, 94 quality cells, quality x context cells and quality x cycle cells.
// Errors are kept in 24-bit fixed point so that count sets add exactly.
//
// One set is used by one thread at a time; the per-thread copies made with
// copyForThread are added into the main set once at the end (addTables).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/locus.h"

class Read;

// One cell of a count table (32 bytes, stored as is in partial files).
struct QCalDataUnit {
  double reported = 0.0;    // reported quality (set when a table is read back)
  double empirical = -1.0;  // -1: not computed yet
  int64_t observations = 0;
  int64_t errors = 0;       // fixed point, 2^24 = one error
};
static_assert(sizeof(QCalDataUnit) == 32, "QCalDataUnit is stored raw");

namespace qcal {

constexpr int kMaxQual = 93;          // highest quality and quality index
constexpr int kQualRows = 94;         // quality rows 0..93
constexpr int kMinCountedQual = 6;    // bases below this are not counted
constexpr double kErrorScale = 16777216.0;  // 2^24
constexpr int kDefaultIndelIndex = 78;      // 45 + 33: BI/BD character without a tag
enum Event { M = 0, I = 1, D = 2 };
extern const char kEventLetters[3];   // "MID"
extern const char kBaseLetters[4];    // "ACGT"

// 256-entry tables: A/C/G/T (either case) 0..3, '*' 0, everything else 4;
// and the complement (identity outside ACGT).
extern const std::array<uint8_t, 256> kBaseCode;
extern const std::array<uint8_t, 256> kComplement;
// log10(0.9 e^(-2 d^2)), d = 0..40 (non-finite: minus the largest double).
extern const std::array<double, 41> kQualDiffPrior;
// -q/10 and log10(1 - 10^(-q/10)) for q = 0..60.
extern const std::array<double, 61> kLogErr;
extern const std::array<double, 61> kLogCorrect;

// The platform index of a platform text: substring search of the upper-cased
// text for the table names in byte order; -1 when none matches. SOLID gives
// 1 (the caller decides whether it is supported).
int matchPlatform(const char* text);

// Bayesian empirical quality of a cell: the Q in 0..60 with the greatest
// posterior, limited to maxQual.
double empiricalQuality(int64_t observations, int maxQual, double reported, double errors);

// Quantized quality of each of maxQual + 1 qualities, from the histogram h
// (maxQual + 1 counts), with floor the minimum counted quality and `levels`
// intervals (clamped to 1..maxQual + 1).
std::vector<int> quantizeQualities(const std::vector<int64_t>& h, int maxQual, int floor, int levels);

// One context key per base of a read: keys outside [keptStart, keptStart +
// keptLen) and of bases without k regular bases ending at them (in
// sequencing order) are `missing`.
void contextKeys(int len, int k, int32_t* keys, int32_t missing, const uint8_t* bases, int keptStart, int keptLen,
                 bool reverse);

// The cycle keys of a read for substitutions (subKeys) and for insertions
// and deletions (indelKeys). A cycle c becomes c - lowest when lowest <= c <=
// highest, else `missing`. row: the precomputed row (Cmax entries) for the
// read's strand and pair order, used by discrete platforms. Throws
// InvalidArgument for an unsupported platform and for len > cmax.
void cycleKeys(const uint8_t* bases, int len, int platform, bool second, bool reverse, int lowest, int highest,
               int32_t* indelKeys, int32_t missing, int cmax, const int32_t* row, int32_t* subKeys);

// The recalibration arguments (the table file's "Arguments" and more).
struct RecalArgs {
  int32_t maxQuality = kMaxQual;
  std::string binaryTagName;
  std::vector<std::string> covariates;
  std::string defaultPlatform;
  uint8_t deletionsDefaultQuality = 45;
  std::string forcePlatform;
  int32_t indelsContextSize = 3;
  uint8_t insertionsDefaultQuality = 45;
  uint8_t lowQualityTail = 2;
  int32_t maximumCycleValue = 500;
  int32_t mismatchesContextSize = 2;
  uint8_t mismatchesDefaultQuality = 255;
  bool noStandardCovs = false;
  int32_t quantizingLevels = 16;
  double globalQualityPrior = -1.0;
  bool runWithoutDbsnp = false;
  int32_t preserveBelow = 6;
  int32_t tableQuantization = 0;
  uint8_t lowQualityTailThreshold = 2;
};

}  // namespace qcal

class AlignQualBase {
 public:
  // One entry of a read's operation list.
  struct Op {
    int32_t type;    // 1 aligned, 2 insertion, 4 deletion, 16 soft clip, -1 gap
    int32_t length;
  };
  // What readExtents finds out about a read.
  struct Extents {
    bool clippedStart = false;
    bool clippedEnd = false;
    Locus baqStart = 0;   // BAQ window [baqStart, baqEnd)
    Locus baqEnd = 0;
    Locus effStart = 0;   // effective reference span
    Locus effEnd = 0;
    int removed = 0;      // bases cut from the read's start by the window
    int length = 0;       // effective read length (soft clips included)
    int firstOp = 0;      // index of the first entry used
    int opCount = 0;      // entries in the list
    bool gap = false;     // a reference gap between aligned parts
  };
  struct Record {
    int32_t platform = -1;
    std::string key;
  };
  using Table = std::unique_ptr<QCalDataUnit[]>;

  AlignQualBase();
  ~AlignQualBase();
  AlignQualBase(const AlignQualBase&) = delete;
  AlignQualBase& operator=(const AlignQualBase&) = delete;

  void setMaximumCycle(int cmax);
  int maximumCycle() const { return args.maximumCycleValue; }
  // Registers a read group (platform text required); returns its id.
  int getRGId(const char* id, const char* unit, const char* platform);
  // The id of a registered read group, -1 when unknown.
  int getRGId(const char* id, const char* unit, const char* platform) const;
  // Platform index of a text (-1 for null, unmatched or SOLID, with the
  // warning); supported texts enter the platform map.
  int platformIndex(const char* text);

  // Makes this default-constructed set a counting copy of main.
  void copyForThread(const AlignQualBase& main);
  // Adds per-id tables (index = id, null = none) into this set; the vector's
  // entries are emptied.
  void addTables(std::vector<Table>& tables);

  // Counts reads [first, last) of a step (see QualCal). ref holds the bases
  // from regionStart - refOffset on; sites are [start, end) pairs relative to
  // regionStart.
  int countReads(Locus regionStart, Locus regionEnd, unsigned refOffset, const char* ref, const int32_t* sites,
                 int siteCount, Read* const* first, Read* const* last, int maxOps, Locus contigLength,
                 const std::vector<int>& rgMap);
  // The extents of a read with the given contig length; ops receives the
  // operation list (sized by the caller to at least 2 * ncigar + 2).
  static void readExtents(const Read& read, Locus contigLength, Extents& ext, std::vector<Op>& ops);

  // Writes the count set (text table, or partial file with partial set).
  // name: the algorithm name for messages.
  void writeRecalTable(const std::string& path, bool partial);
  // Reads a partial file written by a sharded run; InvalidArgument (name +
  // ": cannot read partial file " + path) when it cannot be read whole.
  std::vector<Table> readPartialTable(const std::string& path, const std::string& name);

  // Sizes.
  int contextValues(int event) const { return event == 0 ? ctxM : ctxI; }
  int cycleValues() const { return 2 * args.maximumCycleValue + 2; }
  int64_t blockSize(int event) const { return event == 0 ? blockM : blockI; }
  int64_t blockOffset(int event) const { return event == 0 ? 0 : event == 1 ? blockM : blockM + blockI; }
  int64_t tableSize() const { return blockM + 2 * blockI; }
  // Cell indexes within a block.
  int64_t qualityCell(int q) const { return 1 + q; }
  int64_t contextCell(int event, int q, int c) const {
    return 1 + qcal::kQualRows + static_cast<int64_t>(q) * contextValues(event) + c;
  }
  int64_t cycleCell(int event, int q, int y) const {
    return 1 + qcal::kQualRows + static_cast<int64_t>(qcal::kQualRows) * contextValues(event) +
           static_cast<int64_t>(q) * cycleValues() + y;
  }
  const int32_t* cycleRow(bool reverse, bool second) const {
    return cycleRows.data() + static_cast<size_t>(args.maximumCycleValue) * ((second ? 2 : 0) + (reverse ? 1 : 0));
  }

  qcal::RecalArgs args;
  std::map<std::string, int> keyIds;               // key -> table id
  std::vector<Record> records;                     // per id
  std::vector<Table> tables;                       // per id, null until counted
  std::map<std::string, std::vector<std::string>> keyLists;  // key -> read-group IDs
  std::map<std::string, int> platforms;            // platform text -> index

 private:
  void resize();
  Table newTable() const;
  void countRead(int id, const Read& read, const Extents& ext, const uint8_t* bases, const uint8_t* quals,
                 const char* bi, const char* bd, int len, const char* refWindow, int refLen, const uint8_t* known,
                 Locus contigLength);
  void addCounts(QCalDataUnit* block, int event, int len, const int32_t* ctx, const uint8_t* qidx,
                 const int32_t* cyc, const double* errs);
  void writeText(const std::string& path);
  void writePartial(const std::string& path);
  void printMaxError() const;

  int ctxM = 0, ctxI = 0;
  int64_t blockM = 0, blockI = 0;
  std::vector<int32_t> cycleRows;  // 4 x Cmax

  // Scratch, grown and reused from read to read.
  std::vector<Op> ops;
  std::vector<int> marks[3];
  std::vector<uint8_t> skip, known, baqQual, qidx;
  std::vector<int> baqState;
  std::vector<double> frac[3];
  std::vector<int32_t> ctxKeysM, ctxKeysI, subCyc, indelCyc;
  std::vector<uint8_t> refCodes, queryCodes, queryQuals;
  struct BaqWork;
  std::unique_ptr<BaqWork> baq;
};
