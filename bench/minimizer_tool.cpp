// The minimizer aligner as a program, for judging its candidates against a
// truth set and minimap2, and for timing it.
//
//   minimizer_tool genref OUT.fa MEGABASES SEED
//       seeded reference with interspersed repeat families (2-15% diverged),
//       segmental duplications and tandem repeats
//   minimizer_tool simnear HAPS.fa READS.fa PAIRS SEED
//       haplotypes of 1-10 kb and reads from them (at most 1% substitutions,
//       small indels; some haplotypes with short tandem repeats)
//   minimizer_tool index REF.fa OUT.idx [-k K] [-w W]
//       sketch plus build, then save (not for OUT.idx "-")
//   minimizer_tool search REF.fa READS.fq [MATES.fq] [options]
//       -t N threads, -k, -w, --load IDX (index saved by "index"; REF.fa
//       then only names the contigs), --search hqmulti|hough|hq (single
//       reads), --mode M (pairs, the dispatcher's mode), --runs LIST
//       (several of these on one index, e.g. "hqmulti,hough" or "m1,m0";
//       each line then starts with the run's label), --quiet
//       prints per read: name, mate (0/1), then candidates
//       contig,strand,pos (pos: reference position of the read's first base)
//   minimizer_tool near HAPS.fa READS.fa [-t N] [--quiet]
//       near-perfect pairing per haplotype/read: name, then ref:alt
//       positions of the matched minimizers
//
// Times of the phases go to standard error as "time PHASE SECONDS".
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembler/MinimizerAlign.h"

using MA = MinimizerAligner;

namespace {

[[noreturn]] void die(const std::string& msg) {
  fprintf(stderr, "minimizer_tool: %s\n", msg.c_str());
  exit(1);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Record {
  std::string name;
  std::string seq;
};

// FASTA or FASTQ (by the first byte); names end at the first blank.
std::vector<Record> readSeqs(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot open " + path);
  std::vector<Record> out;
  std::string line;
  int c = in.peek();
  if (c == '@') {
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] != '@') die("bad FASTQ record in " + path);
      Record r;
      r.name = line.substr(1, line.find_first_of(" \t") - 1);
      if (!std::getline(in, r.seq)) die("truncated FASTQ " + path);
      std::getline(in, line);
      std::getline(in, line);
      out.push_back(std::move(r));
    }
  } else if (c == '>') {
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] == '>') {
        out.push_back(Record{line.substr(1, line.find_first_of(" \t") - 1), ""});
      } else {
        if (out.empty()) die("bad FASTA " + path);
        out.back().seq += line;
      }
    }
  } else if (c != EOF) {
    die("neither FASTA nor FASTQ: " + path);
  }
  return out;
}

void writeFasta(FILE* f, const std::string& name, const std::string& s) {
  fprintf(f, ">%s\n", name.c_str());
  for (size_t i = 0; i < s.size(); i += 80) fprintf(f, "%.*s\n", int(std::min<size_t>(80, s.size() - i)), s.data() + i);
}

// ---------------------------------------------------------------- simulation

struct Rng {
  std::mt19937_64 g;
  explicit Rng(uint64_t seed) : g(seed) {}
  uint64_t operator()(uint64_t n) { return g() % n; }
  double unit() { return double(g() >> 11) / double(uint64_t(1) << 53); }
  char base() { return "ACGT"[g() & 3]; }
  std::string seq(size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = base();
    return s;
  }
};

std::string revcomp(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : c;
  return r;
}

// A copy with the given rate of substitutions and a tenth of it of 1-3 base
// insertions and deletions.
std::string mutate(Rng& r, const std::string& s, double sub_rate, double indel_rate) {
  std::string o;
  o.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    double u = r.unit();
    if (u < sub_rate) {
      char b;
      do b = r.base(); while (b == s[i]);
      o += b;
    } else if (u < sub_rate + indel_rate / 2) {
      i += r(3);  // deletion of 1-3 bases
    } else if (u < sub_rate + indel_rate) {
      o += s[i];
      for (uint64_t k = 0, n = 1 + r(3); k < n; ++k) o += r.base();
    } else {
      o += s[i];
    }
  }
  return o;
}

void genref(const std::string& out, double mb, uint64_t seed) {
  Rng r(seed);
  size_t total = size_t(mb * 1e6);
  int ncontig = std::max(1, int(std::min<double>(8, mb / 2 + 1)));
  std::vector<std::string> contigs;
  for (int c = 0; c < ncontig; ++c) contigs.push_back(r.seq(total / ncontig));
  auto place = [&](const std::string& piece) {
    std::string& s = contigs[r(contigs.size())];
    if (piece.size() + 10 >= s.size()) return;
    size_t at = r(s.size() - piece.size());
    s.replace(at, piece.size(), piece);
  };
  // Interspersed families: short and long elements, about 15% of the bases,
  // each copy 2-15% diverged, either strand, long ones often truncated.
  size_t budget = total * 15 / 100, used = 0;
  std::vector<std::string> families;
  for (int f = 0; f < 24; ++f) families.push_back(r.seq(f % 3 == 0 ? 3000 + r(3000) : 250 + r(150)));
  while (used < budget) {
    const std::string& fam = families[r(families.size())];
    std::string copy = fam;
    if (fam.size() > 1000 && r(2)) copy = fam.substr(r(fam.size() / 2));
    double div = 0.02 + 0.13 * r.unit();
    copy = mutate(r, copy, div * 0.9, div * 0.1);
    if (r(2)) copy = revcomp(copy);
    place(copy);
    used += copy.size();
  }
  // Segmental duplications: 10-50 kb, 1-3% diverged, about 2%.
  for (size_t used2 = 0; used2 < total / 50;) {
    std::string& src = contigs[r(contigs.size())];
    size_t len = std::min<size_t>(10000 + r(40000), src.size() / 4);
    std::string copy = src.substr(r(src.size() - len), len);
    double div = 0.01 + 0.02 * r.unit();
    copy = mutate(r, copy, div * 0.9, div * 0.1);
    if (r(2)) copy = revcomp(copy);
    place(copy);
    used2 += len;
  }
  // Tandem repeats: units of 1-60 bases, 50 bases to 2 kb long, about 2%.
  for (size_t used3 = 0; used3 < total / 50;) {
    std::string unit = r.seq(1 + r(60));
    size_t len = 50 + r(1950);
    std::string rep;
    while (rep.size() < len) rep += unit;
    rep = mutate(r, rep.substr(0, len), 0.01, 0.002);
    place(rep);
    used3 += len;
  }
  FILE* f = fopen(out.c_str(), "w");
  if (!f) die("cannot write " + out);
  for (int c = 0; c < ncontig; ++c) writeFasta(f, "chr" + std::to_string(c + 1), contigs[c]);
  if (fclose(f) != 0) die("cannot write " + out);
}

void simnear(const std::string& hap_out, const std::string& read_out, size_t pairs, uint64_t seed) {
  Rng r(seed);
  FILE* fh = fopen(hap_out.c_str(), "w");
  FILE* fr = fopen(read_out.c_str(), "w");
  if (!fh || !fr) die("cannot write " + hap_out + " or " + read_out);
  for (size_t i = 0; i < pairs; ++i) {
    std::string hap = r.seq(1000 + r(9001));
    if (i % 3 == 0) {
      // Short tandem repeats: k-mers that repeat within the band.
      for (int t = 0, nt = 1 + int(r(3)); t < nt; ++t) {
        std::string unit = r.seq(6 + r(10));
        std::string rep;
        for (uint64_t c = 0, n = 3 + r(8); c < n; ++c) rep += unit;
        if (rep.size() + 10 < hap.size()) hap.replace(r(hap.size() - rep.size()), rep.size(), rep);
      }
    }
    std::string read = mutate(r, hap, 0.01 * r.unit(), 0.001 * r.unit());
    std::string name = "p" + std::to_string(i);
    writeFasta(fh, name, hap);
    writeFasta(fr, name, read);
  }
  if (fclose(fh) != 0 || fclose(fr) != 0) die("cannot write " + hap_out);
}

// ---------------------------------------------------------------- index and search

struct Options {
  int threads = 1;
  int k = 23, w = 11;
  std::string load;
  std::string search = "hqmulti";
  int mode = 0;
  std::string runs;
  bool quiet = false;
  std::vector<std::string> files;
};

Options parse(int argc, char** argv, int from) {
  Options o;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value of " + a);
      return argv[++i];
    };
    if (a == "-t") o.threads = std::max(1, atoi(val().c_str()));
    else if (a == "-k") o.k = atoi(val().c_str());
    else if (a == "-w") o.w = atoi(val().c_str());
    else if (a == "--load") o.load = val();
    else if (a == "--search") o.search = val();
    else if (a == "--mode") o.mode = atoi(val().c_str());
    else if (a == "--runs") o.runs = val();
    else if (a == "--quiet") o.quiet = true;
    else if (a.size() > 1 && a[0] == '-') die("unknown option " + a);
    else o.files.push_back(a);
  }
  return o;
}

MA::Param paramOf(const Options& o) {
  MA::Param p;
  p.k = o.k;
  p.w = o.w;
  return p;
}

// Sketches every contig (rid = its index) and builds, or loads and builds.
void makeIndex(const std::vector<Record>& ref, const Options& o, MA::MinimerIndex& idx) {
  MA::Param p = paramOf(o);
  double t0 = now();
  if (!o.load.empty()) {
    if (!MA::loadIndex(o.load.c_str(), idx)) die("cannot load " + o.load);
    if (idx.ref_chains.size() != ref.size()) die("index and reference differ in contigs");
    for (auto& [rid, rc] : idx.ref_chains) {
      if (rid >= ref.size()) die("index and reference differ in contigs");
      rc.name = ref[rid].name.c_str();
    }
    fprintf(stderr, "time load %.3f\n", now() - t0);
  } else {
    std::vector<MA::Minimizer> ch;
    for (size_t c = 0; c < ref.size(); ++c) {
      if (!MA::computeMinimizers(ref[c].seq.data(), int(ref[c].seq.size()), p, uint32_t(c), ch))
        die("cannot sketch " + ref[c].name);
      idx.addSequence(uint32_t(c), ref[c].name.c_str(), ref[c].seq.size(), ch);
    }
    fprintf(stderr, "time sketch %.3f\n", now() - t0);
  }
  double t1 = now();
  idx.build(p);
  fprintf(stderr, "time build %.3f\n", now() - t1);
}

void appendCandidates(std::string& out, const MA::MinimerIndex& idx, const std::vector<unsigned long>& cand) {
  char buf[128];
  for (size_t i = 0; i < cand.size(); ++i) {
    uint64_t v = cand[i];
    uint32_t loc = uint32_t(v) >> 1;
    int strand = int(v & 1);
    snprintf(buf, sizeof buf, "%s%s,%c,%u", i ? ";" : "", idx.chainName(uint32_t(v >> 32)), strand ? '-' : '+',
             strand ? loc + 1 : loc);
    out += buf;
  }
}

// Runs work(i, out) for i in [0, n) on the threads, in chunks; prints the
// chunks' texts in order.
template <typename Work>
void runParallel(size_t n, int threads, bool quiet, Work work) {
  const size_t chunk = 256;
  size_t nchunks = (n + chunk - 1) / chunk;
  std::vector<std::string> texts(nchunks);
  std::vector<std::atomic<int>> done(nchunks);
  for (auto& d : done) d = 0;
  std::atomic<size_t> next{0};
  auto body = [&]() {
    for (size_t c; (c = next.fetch_add(1)) < nchunks;) {
      std::string& t = texts[c];
      for (size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) work(i, t);
      done[c].store(1, std::memory_order_release);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(body);
  body();
  for (auto& th : pool) th.join();
  if (!quiet)
    for (auto& t : texts) fwrite(t.data(), 1, t.size(), stdout);
}

int cmdSearch(const Options& o) {
  if (o.files.size() < 2 || o.files.size() > 3) die("search REF.fa READS.fq [MATES.fq]");
  std::vector<Record> ref = readSeqs(o.files[0]);
  MA::MinimerIndex idx;
  makeIndex(ref, o, idx);
  std::vector<Record> r0 = readSeqs(o.files[1]);
  std::vector<Record> r1;
  bool paired = o.files.size() == 3;
  if (paired) {
    r1 = readSeqs(o.files[2]);
    if (r1.size() != r0.size()) die("mate files differ in length");
  }
  MA::Param p = paramOf(o);
  // Several searches on one index: each line then starts with its label.
  std::vector<std::string> runs;
  if (o.runs.empty())
    runs.push_back(paired ? "m" + std::to_string(o.mode) : o.search);
  else
    for (size_t a = 0, b; a <= o.runs.size(); a = b + 1) {
      b = o.runs.find(',', a);
      if (b == std::string::npos) b = o.runs.size();
      runs.push_back(o.runs.substr(a, b - a));
    }
  for (const std::string& run : runs) {
    bool pair_run = run.size() > 1 && run[0] == 'm' && (isdigit(static_cast<unsigned char>(run[1])) || run[1] == '-');
    if (pair_run != paired) die("search " + run + " does not fit the number of read files");
    if (!pair_run && run != "hqmulti" && run != "hough" && run != "hq") die("unknown search " + run);
    int mode = pair_run ? atoi(run.c_str() + 1) : 0;
    std::string label = o.runs.empty() ? "" : run + "\t";
    double t0 = now();
    runParallel(r0.size(), o.threads, o.quiet, [&](size_t i, std::string& out) {
      thread_local std::vector<MA::Minimizer> q0, q1;
      thread_local std::vector<unsigned long> c0, c1, keys;
      MA::computeMinimizers(r0[i].seq.data(), int(r0[i].seq.size()), p, 0, q0);
      if (paired) {
        MA::computeMinimizers(r1[i].seq.data(), int(r1[i].seq.size()), p, 1, q1);
        MA::getPairAlignCandidate(idx, p, q0, q1, c0, c1, mode);
      } else if (run == "hough") {
        MA::getAlignCandidateByHough(idx, q0, p, c0);
      } else if (run == "hq") {
        MA::getAlignCandidateByHoughHighQual(idx, q0, p, c0, keys);
      } else {
        MA::getAlignCandidateByHoughHighQualMulti(idx, q0, p, c0);
      }
      if (o.quiet) return;
      out += label + r0[i].name + "\t0\t";
      appendCandidates(out, idx, c0);
      out += '\n';
      if (paired) {
        out += label + r1[i].name + "\t1\t";
        appendCandidates(out, idx, c1);
        out += '\n';
      }
    });
    double dt = now() - t0;
    size_t n = r0.size() * (paired ? 2 : 1);
    fprintf(stderr, "time search %s %.3f reads %zu reads_per_s %.1f\n", run.c_str(), dt, n,
            double(n) / std::max(dt, 1e-9));
  }
  return 0;
}

int cmdNear(const Options& o) {
  if (o.files.size() != 2) die("near HAPS.fa READS.fa");
  std::vector<Record> haps = readSeqs(o.files[0]);
  std::vector<Record> reads = readSeqs(o.files[1]);
  if (haps.size() != reads.size()) die("haplotype and read files differ in length");
  MA::Param p;
  p.w = 11;
  p.k = 21;
  std::atomic<size_t> npairs{0};
  double t0 = now();
  runParallel(haps.size(), o.threads, o.quiet, [&](size_t i, std::string& out) {
    thread_local std::vector<MA::Minimizer> mr, ma;
    bool ok = MA::getNearPerfectAlign(p, haps[i].seq.data(), int(haps[i].seq.size()), reads[i].seq.data(),
                                      int(reads[i].seq.size()), mr, ma);
    npairs += ma.size();
    if (o.quiet) return;
    out += haps[i].name + '\t' + (ok ? "1" : "0") + '\t';
    char buf[64];
    for (size_t j = 0; j < mr.size(); ++j) {
      snprintf(buf, sizeof buf, "%s%u:%u", j ? ";" : "", mr[j].pos(), ma[j].pos());
      out += buf;
    }
    out += '\n';
  });
  double dt = now() - t0;
  fprintf(stderr, "time near %.3f pairs %zu pairs_per_s %.1f minimizer_pairs %zu\n", dt, haps.size(),
          double(haps.size()) / std::max(dt, 1e-9), size_t(npairs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: genref|simnear|index|search|near ... (see the source)");
  std::string cmd = argv[1];
  if (cmd == "genref") {
    if (argc != 5) die("genref OUT.fa MEGABASES SEED");
    genref(argv[2], atof(argv[3]), strtoull(argv[4], nullptr, 10));
    return 0;
  }
  if (cmd == "simnear") {
    if (argc != 6) die("simnear HAPS.fa READS.fa PAIRS SEED");
    simnear(argv[2], argv[3], strtoull(argv[4], nullptr, 10), strtoull(argv[5], nullptr, 10));
    return 0;
  }
  Options o = parse(argc, argv, 2);
  if (cmd == "index") {
    if (o.files.size() != 2) die("index REF.fa OUT.idx");
    std::vector<Record> ref = readSeqs(o.files[0]);
    MA::MinimerIndex idx;
    double t0 = now();
    makeIndex(ref, o, idx);
    fprintf(stderr, "time index %.3f\n", now() - t0);
    if (o.files[1] != "-" && !MA::saveIndex(o.files[1].c_str(), idx)) return 1;
    return 0;
  }
  if (cmd == "search") return cmdSearch(o);
  if (cmd == "near") return cmdNear(o);
  die("unknown command " + cmd);
}
