// Graphviz dot text of the assembly graphs.
//
// Sequence-graph vertices are named "SV_<id>_<sequence>" and labelled with
// their sequence; k-mer-graph vertices are named "MV_<id>_<k-mer>" and
// labelled with the whole k-mer when they have no in-edges, else with its
// last base; a mark character follows the label. Edges whose multiplicity
// is at least 1 and below pruneFactor are dotted; reference edges get a
// second, red line.
#pragma once

#include <ostream>
#include <string>

#include "algo/assembler/SeqBaseGraph.h"

namespace GRAPH {

std::string vertexName(const SeqStringGraph& g, SeqStringGraph::Vertex v);
std::string vertexName(const SeqKmerGraph& g, SeqKmerGraph::Vertex v);
std::string vertexLabel(const SeqStringGraph& g, SeqStringGraph::Vertex v);
std::string vertexLabel(const SeqKmerGraph& g, SeqKmerGraph::Vertex v);

void printGraph(const SeqStringGraph& g, std::ostream& os, int pruneFactor, bool withHeader);
void printGraph(const SeqKmerGraph& g, std::ostream& os, int pruneFactor, bool withHeader);

// The simplifier's stage print: the name and the document (pruneFactor 0)
// on standard error when debug is set.
void printSimplifierStage(const SeqStringGraph& g, const std::string& name, bool debug);

// Writes the document (pruneFactor 0) to the named dump file through the
// dump opener; a file that cannot be opened gets nothing.
void writeDumpFile(const SeqStringGraph& g, const std::string& name, int pruneFactor);
void writeDumpFile(const SeqKmerGraph& g, const std::string& name, int pruneFactor);

}  // namespace GRAPH
