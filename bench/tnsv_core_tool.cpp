// The structural-variant detection core for tnsv-bench.
//
//   tnsv_core_tool driver ARGS...         driver_main with the test-only
//                                         algorithm "TNsvCore" registered
//   tnsv_core_tool core REF DATA MATE OUT THREADS SYN
//                                         the core alone on two evidence
//                                         files (pair-end mode 0)
//   tnsv_core_tool load REF DATA          the load of the breakpoints alone
//   tnsv_core_tool partners N THREADS     the partner search on N seeded
//                                         random breakpoints (a tenth with a
//                                         planted partner): ns per candidate
//                                         visit per thread
// Prints the seconds spent (and the search figures).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/PartnerSearch.h"
#include "algo/TNsv/TNsv/RunTNsv.h"
#include "algo/TNsv/TNsv/SvSettings.h"
#include "base/coop.h"
#include "driver/driver.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "support/test_pool.h"
#include "support/tnsv_core_caller.h"

namespace {

// Constructed at namespace scope, so the name is registered before main hands control to the
// driver.
TemplateAlgoBuilder<tnsvtest::TNsvCoreCaller> coreBuilder("TNsvCore", "_TNsvCore");

// The clock has an arbitrary starting point, so only differences between two calls mean anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs the core with the arguments in the order of the usage line. A thread count of 1 or less
// creates no pool and passes null instead. The clock starts after the reference is opened and the
// pool is built, so neither counts.
int core(char** argv) {
  FAHandle ref(argv[2]);
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ref.getContigs(contigs, byName);
  const int threads = atoi(argv[6]);
  std::unique_ptr<testutil::Pool> pool(threads > 1 ? new testutil::Pool(threads) : nullptr);
  TNsv::OncoSVAlgoParam p;
  p.syn_mode = atoi(argv[7]);
  p.pairend_mode = 0;
  const std::string names[2] = {"NORMAL", "TUMOR"};
  ReadCache reads;
  const double t0 = now();
  tnsv::RunTNsv("TNsvCore", pool ? &pool->pool : nullptr, argv[3], argv[4], argv[5], p, names, nullptr, argv[2], "x_map_tmp", {},
                contigs, false, &ref, reads, 0, p, "/tmp");
  printf("core %.3f s\n", now() - t0);
  return 0;
}

int load(char** argv) {
  FAHandle ref(argv[2]);
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ref.getContigs(contigs, byName);
  // The contigs are read before the clock starts, but opening the evidence file is part of the
  // measured load.
  const double t0 = now();
  tnsv::PackingStore store;
  std::map<std::string, std::vector<tnsv::PointMtStruct>> points;
  VCFCache cache(argv[3], GenomeIndex::Param());
  const uint64_t n = tnsv::loadBreakpoints(cache, contigs, false, -1.0f, points, store);
  printf("load %.3f s records=%lu\n", now() - t0, static_cast<unsigned long>(n));
  return 0;
}

// Builds n breakpoints on one contig from a fixed seed, then times one partner search per
// breakpoint, either on this thread or as one pool task each. Building the data stays outside the
// timing.
int partners(char** argv) {
  const size_t n = strtoul(argv[2], nullptr, 10);
  const int threads = atoi(argv[3]);
  std::mt19937_64 rng(17);
  auto text = [&](int len) {
    std::string s(static_cast<size_t>(len), 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
  };
  tnsv::PackingStore store;
  std::vector<tnsv::PointMtStruct> pts(n);
  for (size_t i = 0; i < n; ++i) {
    tnsv::PointMtStruct& p = pts[i];
    p.side = i % 2 ? 'L' : 'R';
    p.pos = static_cast<uint32_t>(1000 * (i + 1));
    p.support = 10;
    p.mapqSum = 600;
    // Holds for i = 1, 21, 41 and so on: one in twenty copies from its predecessor, so pairs make
    // up a tenth of all breakpoints. These indices are odd, so the two sides are always L and R.
    // The predecessor must already be packed, since its text is read back from it.
    if (i % 20 == 1) {  // the partner of the breakpoint before it: X | Y seen from both sides
      const std::string X = tnsv::anchoredText(pts[i - 1]), Y = tnsv::clippedText(pts[i - 1]);
      // X needs at least 40 bases; a shorter one would wrap the unsigned subtraction and make
      // substr throw.
      tnsv::packBreakpoint(p, X.substr(X.size() - 40), Y + text(20), store);
    } else {
      tnsv::packBreakpoint(p, text(40), text(60), store);
    }
    tnsv::seedBreakpoint(p, 20, 40, 3);
  }
  tnsv::CandidateMap cands;
  // The candidates are pointers into pts, so pts must not be resized from here on. They are added
  // in order, so index i in the search means pts[i].
  for (tnsv::PointMtStruct& p : pts) cands["chr1"].push_back(&p);
  tnsv::GroupList groups;
  std::map<std::string, int> ids{{"chr1", 0}};
  tnsv::PartnerMap found;
  tnsv::PartnerSearch s(cands, groups, ids, found);
  s.minDistance = 150;
  s.bufWords = 8;
  s.totalPairs = 0;  // no progress lines
  std::unique_ptr<testutil::Pool> pool(threads > 1 ? new testutil::Pool(threads) : nullptr);
  const double t0 = now();
  if (!pool) {
    for (size_t i = 0; i < n; ++i) tnsv::FindBNDPartner(s, "chr1", i);
  } else {
    std::vector<std::future<void>> futs;
    for (size_t i = 0; i < n; ++i)
      futs.push_back(pool->pool.submit([&s, i] { tnsv::FindBNDPartner(s, "chr1", i); }));
    pool->pool.help(0);
    // Every search must have ended before the clock, the visit count and the found partners are
    // read, and before s, which the tasks hold by reference, goes away.
    for (auto& f : futs) f.wait();
  }
  const double secs = now() - t0;
  size_t pairs = 0;
  for (auto& [c, m] : found) pairs += m.size();
  // Time is multiplied by the threads to give the cost per visit on one thread: 2 s on 4 threads
  // for 1e9 visits is 8 ns.
  printf("partners n=%zu threads=%d %.3f s visits=%lu ns/visit/thread=%.2f partners=%zu\n", n, threads, secs,
         static_cast<unsigned long>(s.processed), secs * 1e9 * threads / static_cast<double>(s.processed), pairs);
  // Comes after the counting above, which still reads the map.
  tnsv::freePartners(found);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Shifting by one puts the word "driver" in the place of the program name, so the driver sees an
  // ordinary argument list.
  if (argc >= 2 && !strcmp(argv[1], "driver")) return driver_main(argc - 1, argv + 1);
  // The counts include the program name and the mode word, so core needs six further arguments and
  // the two modes below need two each. A wrong count falls through to the usage text and exit code
  // 2.
  if (argc == 8 && !strcmp(argv[1], "core")) return core(argv);
  if (argc == 4 && !strcmp(argv[1], "partners")) return partners(argv);
  if (argc == 4 && !strcmp(argv[1], "load")) return load(argv);
  fprintf(stderr, "usage: tnsv_core_tool driver ARGS | core REF DATA MATE OUT THREADS SYN | load REF DATA | partners N THREADS\n");
  return 2;
}
