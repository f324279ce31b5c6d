// GFA text read by the graph of braxil lift: lines of every kind, tags,
// walks and paths; errors are exceptions, never crashes or huge tables.
#include <cstdio>
#include <cstdlib>

#include "base/exception.h"
#include "driver/GFAGraph/GFAGraph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!in) return 0;
  static const char* names[] = {"chr1", "chr2"};
  GFA::GFAGraph g;
  g.setRef({{names[0], 0, 1000}, {names[1], 0, 1000}}, "GRCh38#0#");
  try {
    g.load(in, 0);
    // Steps name defined segments only.
    for (const auto& [key, walk] : g.walks)
      for (uint32_t step : walk.nodes)
        if ((step >> 1) >= g.nodes.size() || g.nodes[step >> 1].len < 0) abort();
  } catch (const Exception&) {
  }
  fclose(in);
  if (g.nodes.size() > size + 1) abort();  // memory follows the segments
  return 0;
}
