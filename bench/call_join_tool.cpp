// call_join_tool: Tolvane's final join on its own, over a small-variant VCF
// and a structural-variant VCF (both bgzipped), into one indexed VCF.
//
//   call_join_tool REF.fa.fai PRE.vcf.gz SV.vcf.gz OUT.vcf.gz [MASK_EXT]
//
// Prints "join_s" and "rss_peak_mib".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>
#include <string>

#include "algo/onco/TNnovo/CallJoin.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: call_join_tool REF.fa.fai PRE.vcf.gz SV.vcf.gz OUT.vcf.gz [MASK_EXT]\n");
    return 2;
  }
  tnnovo::JoinSpec spec;
  spec.name = "Tolvane";
  spec.preOutput = argv[2];
  spec.svCalls = argv[3];
  spec.output = argv[4];
  spec.maskExt = argc > 5 ? atoi(argv[5]) : 0;
  std::ifstream fai(argv[1]);
  if (!fai) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::list<std::string> names;  // the contigs point into these
  for (std::string line; std::getline(fai, line);) {
    std::istringstream is(line);
    std::string name;
    uint32_t length = 0;
    if (!(is >> name >> length)) continue;
    names.push_back(name);
    spec.contigs.push_back(Contig{names.back().c_str(), 0, length});
  }
  const auto t0 = std::chrono::steady_clock::now();
  try {
    tnnovo::joinCalls(spec);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("join_s %.3f\nrss_peak_mib %.1f\n", s, ru.ru_maxrss / 1024.0);
  return 0;
}
