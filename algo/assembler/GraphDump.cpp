/*
 * Renders sequence graphs and k-mer graphs as dot text for a stream, a dump file or standard
 * error. One template writes the edges first and the vertices after them, and the overloaded name
 * and label functions supply what differs between the two graph types. The functions outside the
 * anonymous namespace are thin wrappers that choose the graph type and the destination, with the
 * prune factor passed along only to pick the edge style.
 */
#include "algo/assembler/GraphDump.h"

#include <cstdio>
#include <sstream>

#include "algo/assembler/DumpFile.h"
#include "algo/assembler/LocalAssembler.h"

namespace GRAPH {

std::string vertexName(const SeqStringGraph& g, SeqStringGraph::Vertex v) {
  const SeqStringVertex& d = g.vdata(v);
  return "SV_" + std::to_string(d.id) + "_" + d.sequence;
}

std::string vertexName(const SeqKmerGraph& g, SeqKmerGraph::Vertex v) {
  const MultiSampleKmerVertex& d = g.vdata(v);
  return "MV_" + std::to_string(d.id) + "_" + d.bases();
}

std::string vertexLabel(const SeqStringGraph& g, SeqStringGraph::Vertex v) {
  const SeqStringVertex& d = g.vdata(v);
  std::string s = d.sequence;
  // A zero mark means no mark. Appending it would put a NUL into the text, and the fputs calls
  // that print to standard error would stop there.
  if (d.mark) s += d.mark;
  return s;
}

std::string vertexLabel(const SeqKmerGraph& g, SeqKmerGraph::Vertex v) {
  const MultiSampleKmerVertex& d = g.vdata(v);
  std::string s = g.inDegree(v) == 0 ? d.bases() : std::string(1, d.lastBase());
  if (d.mark) s += d.mark;
  return s;
}

namespace {

template <typename G>
void print_graph(const G& g, std::ostream& os, int pruneFactor, bool withHeader) {
  if (withHeader) os << "digraph assemblyGraphs {\n";
  auto [eb, ee] = g.edgeRange();
  for (; eb != ee; ++eb) {
    const auto& d = g.edata(*eb);
    std::string from = vertexName(g, g.source(*eb)), to = vertexName(g, g.target(*eb));
    os << '\t' << from << " -> " << to << " [";
    // With a pruneFactor of 0 or 1 this range is empty and no edge is dotted; with 3, edges of
    // multiplicity 1 and 2 are.
    if (d.multiplicity >= 1 && d.multiplicity < pruneFactor) os << "style=dotted,color=grey,";
    os << "label=\"" << d.getDotLabel() << "\"];\n";
    if (d.isRef) os << '\t' << from << " -> " << to << " [color=red];\n";
  }
  auto [vb, ve] = g.vertexRange();
  for (; vb != ve; ++vb) os << '\t' << vertexName(g, *vb) << " [label=\"" << vertexLabel(g, *vb) << "\",shape=box]\n";
  if (withHeader) os << "}\n";
}

// The file is opened before the graph is rendered, so a failed open costs no graph walk.
template <typename G>
void write_dump(const G& g, const std::string& name, int pruneFactor) {
  FILE* f = openDumpFile(name);
  if (!f) return;
  std::ostringstream os;
  print_graph(g, os, pruneFactor, true);
  const std::string s = os.str();
  fwrite(s.data(), 1, s.size(), f);
  fclose(f);
}

// The two outputs are independent: dumpGraphs controls the file, and bit value 4 of debugFlags
// controls the copy on standard error, so one call may do both or neither.
template <typename G>
void dump(const AssemblerBase& a, const G& g, const char* name) {
  if (a.dumpGraphs) write_dump(g, name, a.pruneFactor);
  if (a.debugFlags & 4) {
    fprintf(stderr, "C %s\n", name);
    fflush(stderr);
    std::ostringstream os;
    print_graph(g, os, a.pruneFactor, true);
    fputs(os.str().c_str(), stderr);
  }
}

}  // namespace

void printGraph(const SeqStringGraph& g, std::ostream& os, int pruneFactor, bool withHeader) {
  print_graph(g, os, pruneFactor, withHeader);
}

void printGraph(const SeqKmerGraph& g, std::ostream& os, int pruneFactor, bool withHeader) {
  print_graph(g, os, pruneFactor, withHeader);
}

void printSimplifierStage(const SeqStringGraph& g, const std::string& name, bool debug) {
  if (!debug) return;
  fprintf(stderr, "%s\n", name.c_str());
  fflush(stderr);
  std::ostringstream os;
  print_graph(g, os, 0, true);
  fputs(os.str().c_str(), stderr);
}

void writeDumpFile(const SeqStringGraph& g, const std::string& name, int pruneFactor) {
  write_dump(g, name, pruneFactor);
}

void writeDumpFile(const SeqKmerGraph& g, const std::string& name, int pruneFactor) {
  write_dump(g, name, pruneFactor);
}

}  // namespace GRAPH

void AssemblerBase::dumpSeqGraph(const GRAPH::SeqStringGraph& g, const char* name) const { GRAPH::dump(*this, g, name); }

void AssemblerBase::dumpKmerGraph(const GRAPH::SeqKmerGraph& g, const char* name) const {
  GRAPH::dump(*this, g, name);
}
