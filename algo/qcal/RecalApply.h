// ReadQualCal: the read side of base-quality recalibration. Loads one
// recalibration table file, prepares one lookup table per read group and
// event from it (on a thread pool when one is given), and rewrites the base
// qualities of a read, and its BI/BD characters when given, in place.
//
// Life: construct (nothing read) -> init (the file is read; prepared at once
// unless delayed or raw) -> delayed_init (prepared) -> recalibrateRead from
// any number of threads. A raw object only keeps the loaded cells (the plot).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "algo/qcal/QualCalTable.h"

class Read;
class thread_coop;

// Per quality: the quantized quality and a count.
struct QuantizationMap {
  std::vector<uint8_t> quantized;
  std::vector<int64_t> counts;
  void resize(int n);
  void setIdentity(int n);
  // Static levels: one level replaces every value above 5; several map each
  // value to the nearest level in probability (or the level below with
  // roundingDown). Levels must lie in 0..253.
  void setStaticLevels(const std::vector<int32_t>& levels, bool roundingDown);
};

class ReadQualCal {
 public:
  enum MUTATION { M = 0, I = 1, D = 2 };
  struct DimensionIndex {
    uint8_t lo = 255;
    uint8_t hi = 0;
    void widen(int q) {
      if (q < lo) lo = static_cast<uint8_t>(q);
      if (q > hi) hi = static_cast<uint8_t>(q);
    }
  };
  // Loaded cells of one read-group name.
  struct NameCells {
    bool hasTotal[3] = {false, false, false};
    QCalDataUnit total[3];
    std::map<std::pair<int, int>, QCalDataUnit> quality;                   // (event, index)
    std::map<std::tuple<int, int, std::string>, QCalDataUnit> context;     // (event, index, text)
    std::map<std::tuple<int, int, std::string>, QCalDataUnit> cycle;       // (event, index, text)
    DimensionIndex dim[3];
  };

  ReadQualCal(const std::string& path, bool raw);
  ~ReadQualCal();
  ReadQualCal(const ReadQualCal&) = delete;
  ReadQualCal& operator=(const ReadQualCal&) = delete;

  // Reads the table; InvalidArgument "Error: QualCal failed to load table
  // file " + path when it cannot be read.
  void init(bool delay);
  // Prepares the lookup tables when a build is pending (else nothing).
  void delayed_init(thread_coop* pool);
  void setQuantizingLevels(const std::vector<int32_t>& levels);
  void setGlobalPrior(double prior) { args.globalQualityPrior = prior; }
  void setPreserveBelow(int32_t q) { args.preserveBelow = q; }
  void setRoundingDown(bool on) { roundingDown = on; }

  // Table read-group index of a name (-1 when absent); with a platform text
  // it records the platform index and gives -1 for an unknown platform.
  int getRGIndex(const std::string& name, const char* platform);
  // Rewrites quals (and bi, bd when not null) of the read; false, nothing
  // changed, when the read is not covered.
  bool recalibrateRead(const Read& read, uint8_t* quals, char* bi, char* bd, int index) const;

  // The table file reader (separator of the format lines); false after a
  // message on standard error.
  bool readRecalTable(const std::string& path, const char* sep, bool raw);

  // The byte that a base of (read group index, event) with quality index q,
  // context key c and cycle slot y gets (for tests); -1 when no table.
  int lookup(int index, int event, int q, int c, int y) const;
  int cycleSlots() const { return lowestCycle <= highestCycle ? highestCycle - lowestCycle + 2 : 1; }
  // The bytes of the lookup tables the table's cells and cycle span call
  // for (saturated), and the most a table may call for: a wider cycle span
  // or more cells are refused at load.
  uint64_t lookupTableBytes() const;
  static constexpr uint64_t kMaxLookupTableBytes = uint64_t{1} << 31;

  std::string path;
  bool raw;
  qcal::RecalArgs args;
  std::map<std::string, NameCells> cells;
  int32_t lowestCycle;
  int32_t highestCycle;
  QuantizationMap quantization;
  std::map<std::string, int> nameIndex;
  std::vector<int32_t> platformOf;  // per table read-group index
  std::vector<int32_t> levels;
  bool levelsGiven = false;
  bool roundingDown = false;

 private:
  bool parseArgumentRow(char* line);
  bool parseQuantizedRow(char* line);
  bool parseRecalTable0Row(char* line);
  // The event, quality index and read-group cells that begin a RecalTable1
  // or RecalTable2 row: status 1 with them set, 0 for a row to skip, -1 for
  // an error (already reported).
  struct RowStart {
    int status = -1;
    int event = -1;
    long index = 0;
    NameCells* cells = nullptr;
  };
  RowStart startQualityRow(const std::vector<char*>& t, int eventColumn, const std::string& text);
  bool parseRecalTable1Row(char* line);
  bool parseRecalTable2Row(char* line);
  void prepareTables();
  void clearEPSVecOne(const std::string& name, NameCells& c, int index);

  std::vector<std::vector<uint8_t>> luts;    // 3 per read-group index
  std::vector<bool> lutPresent;
  std::vector<DimensionIndex> preparedDim;   // 3 per read-group index
  std::vector<int32_t> cycleRows;            // 4 x Cmax cycle slots
  bool pending = false;
  bool prepared = false;
  thread_coop* pool = nullptr;
};
