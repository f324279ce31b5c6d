// ApplyVarCal's records: lines of an input VCF and of a recalibration VCF
// (the input cut in two, see fuzz_util.h) parsed as the region cache does,
// each input record given the recalibration records at its position, with
// a VQSLOD cutoff and then with tranches, and printed back.
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vqsr/ApplyVarCal.h"
#include "algo/vqsr/tranche.h"
#include "fuzz/fuzz_util.h"

namespace {

// The record lines of a text, each parsed into an event (lines kept alive
// in lines).
void events(const std::string& text, std::vector<std::string>& lines, std::vector<VCFCache::Event>& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line) && lines.size() < 500)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  out.resize(lines.size());
  size_t kept = 0;
  for (std::string& l : lines)
    if (out[kept].parse(l.data()) == 0) ++kept;
  out.resize(kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [input, recal] = fuzzutil::split(data, size);
  std::vector<std::string> inLines, recalLines;
  std::vector<VCFCache::Event> inEvents, recalEvents;
  inLines.reserve(500);
  recalLines.reserve(500);
  events(input, inLines, inEvents);
  events(recal, recalLines, recalEvents);
  for (int mode = 0; mode < 2; ++mode) {
    ApplyVarCal::VqsrModel m;
    if (mode == 0) {
      m.vqslodCutoff = 0.5;
    } else {
      m.sensitivity = 99.0;
      for (double lod : {-2.0, 1.0}) {
        m.tranches.push_back(
            std::make_unique<Tranche>(90.0, lod, 0, 0.0, 0, 0.0, 0, 0, 0, "T" + std::to_string(static_cast<int>(lod))));
      }
      m.topPlus = m.tranches[0]->name + "+";
    }
    for (size_t i = 0; i < recalEvents.size(); ++i) {
      m.windowRecords.push_back(&recalEvents[i]);
      m.windowIndex.emplace(recalEvents[i].start, static_cast<int32_t>(i));
    }
    ApplyVarCal::RecordView record, candidate;
    std::string out;
    for (const VCFCache::Event& e : inEvents) {
      try {
        record.parse(&e);
        m.apply(record, candidate);
        record.text(out);
      } catch (const std::exception&) {
      }
    }
  }
  return 0;
}
