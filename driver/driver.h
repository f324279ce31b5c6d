// The run of driver: start-up, opening of the reference and the inputs, the
// contig list and interval checks, construction and initialisation of the
// algorithms, the hand-over to the traversal and the end of the run.
#pragma once

#include "base/tempfile.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/locus.h"

struct DriverOptions;

// Statistic name -> value texts, printed at the end of the run.
using RunReport = std::map<std::string, std::vector<std::string>>;

// The contigs of a traversal: the reference's (or the merged read header's)
// followed by the "NO_COOR" pseudo-contig, with the name -> position map.
struct RunContigs {
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
};

// The whole program: what main returns. Error exits end the process.
int driver_main(int argc, char** argv);

// Looks argv[0] up in the algorithm registry and builds the algorithm with
// the context and the arguments; null after "Unknown algo %s\n".
Algo* createAlgo(const AlgoContext& ctx, int argc, char** argv);

// Fills contigs from the reference (or, without one, from the merged read
// header) and checks the header and the interval list against them. Returns
// false after printing why the run cannot go on.
bool buildRunContigs(DriverOptions& opts, RunContigs& out);

