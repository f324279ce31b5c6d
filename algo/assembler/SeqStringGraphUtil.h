// Sequence graph simplification and cleanup.
//
// The simplifier rewrites a sequence graph in place into fewer, longer
// vertices, in cycles of five transformation families (diamonds, tails,
// common-suffix splitting, common-suffix merging, chain zipping) until a
// cycle changes nothing. Without debug output a cycle stops after the first
// family that changed the graph; with it every family runs, so switching
// debug output on can change the result.
//
// The cleanup reduces a converted sequence graph to what lies on the
// reference between its source and sink.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssembleResult.h"
#include "algo/assembler/SeqBaseGraph.h"

class AssemblerBase;

namespace GRAPH {

using SVertex = SeqStringGraph::Vertex;

bool zipChains(SeqStringGraph& g);
bool simplifyGraph(bool debug, SeqStringGraph& g, const std::string& prefix, int maxCycles);
bool simplifyCycle(SeqStringGraph& g, int cycle, const std::string& prefix, bool debug);
bool mergeDiamonds(SeqStringGraph& g);
bool mergeTails(SeqStringGraph& g);
bool mergeSuffixes(SeqStringGraph& g);
// The suffix-splitting family of one cycle.
bool splitCommonSuffixes(SeqStringGraph& g);

void commonPrefixAndSuffix(const SeqStringGraph& g, const std::vector<SVertex>& vs, std::string& prefix,
                           std::string& suffix);

struct SplitCommonSuffix {
  static bool split(SeqStringGraph& g, SVertex v);
};

// Moves the prefix and suffix shared by sibling vertices into vertices of
// their own.
class SplitSharedSequence {
 public:
  SplitSharedSequence(SeqStringGraph& g, const std::vector<SVertex>& toSplitsArg);
  virtual ~SplitSharedSequence() = default;
  void split();
  // top and bottom may be null.
  void update(SVertex top, SVertex bottom);

  SeqStringGraph& graph;
  std::string prefix;
  std::string suffix;
  SVertex prefixVertex = SeqStringGraph::null_vertex();
  SVertex suffixVertex = SeqStringGraph::null_vertex();
  const std::vector<SVertex>& toSplits;
  std::unique_ptr<SeqStringGraph> splitGraph;
  std::list<SVertex> newMiddles;
};

// Zips, drops orphans and what is not connected to the reference source,
// simplifies, keeps the source-to-sink part and simplifies again. Dumps
// follow the assembler's dumpGraphs and debug bit value 4.
AssemblyResult::AssemblyStatus cleanSequenceGraph(const AssemblerBase& assembler, SeqStringGraph& g);

}  // namespace GRAPH
