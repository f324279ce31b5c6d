// braxil lift: the GFA reader, the lift along walks, the choice of
// placements, and whole runs on a seeded graph whose truth is known
// (tests/driver/braxil/lift_graph.py), read by dwgsim + bwa mem -a and judged
// with samtools and lift_judge.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <stdexcept>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "driver/GFAGraph/GFAGraph.h"
#include "driver/GFAGraph/GFAMap.h"
#include "driver/GFAGraph/GFAScan.h"
#include "driver/braxil/braxil_cli.h"
#include "driver/braxil/lifter.h"
#include "readdata/bam.h"

using braxiltest::BraxilTest;
using braxiltest::Result;

namespace {

// ---- graph lines ----

std::vector<Contig> targets() {
  static const char* names[] = {"chr1", "chr2", "HLA-A*01:01:01:01"};
  return {{names[0], 0, 100000}, {names[1], 0, 100000}, {names[2], 0, 5000}};
}

struct Loaded {
  GFA::GFAGraph g;
  std::string error;
  std::string err_text;  // standard error during the load
};

Loaded load_text(const std::string& text, int debug = 0, int threads = 1) {
  testutil::TempDir dir;
  std::string path = dir.file("g.gfa");
  testutil::write_file(path, text);
  Loaded r;
  r.g.setRef(targets(), "GRCh38#0#");
  r.g.load_threads = threads;
  testing::internal::CaptureStderr();
  try {
    r.g.load(path, debug);
  } catch (const Exception& e) {
    r.error = e.what();
  }
  r.err_text = testing::internal::GetCapturedStderr();
  return r;
}

// The same text through a pipe: a stream that cannot be mapped is read in
// chunks.
Loaded load_piped(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::thread writer([&] {
    for (size_t at = 0; at < text.size();) {
      ssize_t n = write(fds[1], text.data() + at, std::min<size_t>(text.size() - at, 70000));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  FILE* in = fdopen(fds[0], "r");
  Loaded r;
  r.g.setRef(targets(), "GRCh38#0#");
  try {
    r.g.load(in, 0);
  } catch (const Exception& e) {
    r.error = e.what();
  }
  // A load that stopped early leaves the writer waiting on a full pipe.
  char rest[65536];
  while (read(fds[0], rest, sizeof rest) > 0) {
  }
  writer.join();
  fclose(in);
  return r;
}

// The steps of a walk as "id+" / "id-".
std::string steps(const GFA::GFAGraph& g, const std::string& key) {
  std::string s;
  auto it = g.walks.find(key);
  if (it == g.walks.end()) return "none";
  for (uint32_t step : it->second.nodes)
    s += std::to_string(g.ids[step >> 1]) + ((step & 1) ? "-" : "+") + " ";
  return s;
}

size_t node_index(const GFA::GFAGraph& g, uint32_t id) {
  int64_t i = g.findIndex(id);
  if (i < 0) throw std::out_of_range("no segment " + std::to_string(id));
  return static_cast<size_t>(i);
}

const GFA::Node& node(const GFA::GFAGraph& g, uint32_t id) { return g.nodes[node_index(g, id)]; }

TEST(GfaGraph, LineCases) {
  const std::string s5 = "S\t5\tACGTACGTAC\tSN:Z:GRCh38#0#chr1\tSO:i:100\n";
  const std::string s7 = "S\t7\tACGTA\tSN:Z:GRCh38#0#chr2\n";
  {
    Loaded a = load_text("H\tVN:Z:1.1\n" + s5 + "L\t5\t+\t7\t-\t0M\n" + s7);
    Loaded b = load_text("H\tVN:Z:1.1\n" + s5 + s7);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.g.version, "1.1");
    EXPECT_EQ(a.g.nodes.size(), b.g.nodes.size());
    EXPECT_EQ(node(a.g, 5).off, 100);
    EXPECT_EQ(node(a.g, 5).len, 10);
    EXPECT_EQ(node(a.g, 7).ref, 1);
    EXPECT_EQ(node(a.g, 7).off, -1);  // SN without SO
    EXPECT_EQ(a.err_text, "");
  }
  struct Stop {
    std::string text, error;
  };
  const std::vector<Stop> stops = {
      {s5 + "# a comment\n", "Not support line type # a comment"},
      {s5 + "\n" + s7, "Not support line type "},
      {s5 + "C\t5\t+\t7\n", "Not support line type C"},
      {"P\tp1\t5\t*\n" + s5, "Failed to parse 5 in P line "},
      {"W\tHG1\t1\tchr1\t0\t10\t>5x7\n" + s5, "Failed to parse x in W line >5x7"},
      {"S\t9\tAC\tSN:Z:GRCh38#0#chr9\n", "Failed to parse ref GRCh38#0#chr9 in S line "},
      // mended: ids that are no positive decimal below 2^31
      {"S\ts1\tAC\n", "Error: Failed to parse segment id s1\n"},
      {"S\t0\tAC\n", "Error: Failed to parse segment id 0\n"},
      {"S\t-3\tAC\n", "Error: Failed to parse segment id -3\n"},
      {"S\t2147483648\tAC\n", "Error: Failed to parse segment id 2147483648\n"},
      {s5 + "P\tp1\t5+,x-\t*\n", "Error: Failed to parse segment id x\n"},
      // mended: a step naming a segment no S line defines
      {s5 + "W\tHG1\t1\tchr1\t0\t10\t>5>9\n", "Error: Undefined segment 9 in walk HG1#1#chr1#0\n"},
  };
  for (const Stop& c : stops) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(load_text(c.text).error, c.error);
  }
}

TEST(GfaGraph, WalkKeysPathsAndTags) {
  Loaded r = load_text(
      "S\t5\tACGTACGTAC\tSN:Z:GRCh38#0#chr1\tSO:i:0\n"
      "S\t7\tACGTA\tSN:Z:GRCh38#0#HLA-A*01:01:01:01\tSO:i:7\n"
      "W\tHG1\t1\tchr1\t0\t10\t>5<7\n"
      "W\tHG1\t1\tchr1\t10\t20\t>7\n"
      "W\tHG1\t1\tchr2\t0\t5\t>7\n"
      "W\tHG1\t1\tchr1\t20\t25\t<5\n"
      "P\tp1\t5+,7-\t*\n"
      "P\tp2\t7+\t*\n"
      "P\tp2\t5-\t*\n"
      "S\t2000000000\tACG");  // last line without a newline
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(steps(r.g, "HG1#1#chr1#0"), "5+ 7- 5- ");  // continued after chr2
  EXPECT_EQ(r.g.walks["HG1#1#chr1#0"].len, 5);
  EXPECT_EQ(steps(r.g, "HG1#1#chr1#1"), "7+ ");
  EXPECT_EQ(r.g.walks["HG1#1#chr1#1"].len, 10);
  EXPECT_EQ(steps(r.g, "HG1#1#chr2#0"), "7+ ");
  EXPECT_EQ(steps(r.g, "p1"), "5+ 7- ");
  EXPECT_EQ(r.g.walks["p1"].len, -1);
  EXPECT_EQ(steps(r.g, "p2"), "5- ");  // a repeated path replaces the earlier
  // A tag value with ':' is read (mended), and a huge id costs one node.
  EXPECT_EQ(node(r.g, 7).ref, 2);
  EXPECT_EQ(node(r.g, 2000000000).len, 3);
  EXPECT_EQ(r.g.nodes.size(), 3u);
  EXPECT_EQ(r.g.idSpan(), 2000000001);

  std::vector<char*> f;
  for (auto [text, n] : std::vector<std::pair<std::string, size_t>>{{"", 1}, {"a\tb", 2}, {"a\t\tb", 3}, {"a\t", 1}}) {
    GFA::splitInPlace(text.data(), f, '\t');
    EXPECT_EQ(f.size(), n) << text;
  }
}

// An id of 2,000,000,000 loads while the process may grow by no more than
// 1 GiB of address space (a table indexed by the id would need about 24 GB).
// The limit is set in a child, above what the process already holds, so that
// it also works in builds whose start-up reserves much address space.
TEST(GfaGraph, LargeIdUnderAddressSpaceLimit) {
  testutil::TempDir dir;
  const std::string path = dir.file("g.gfa");
  testutil::write_file(path,
                       "S\t2000000000\tACG\tSN:Z:GRCh38#0#chr1\tSO:i:0\n"
                       "S\t1\tA\tSN:Z:GRCh38#0#chr1\tSO:i:3\n"
                       "W\tHG1\t1\tchr1\t0\t4\t>2000000000>1\n");
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%ld", &pages) != 1) pages = 0;
      fclose(f);
    }
    if (pages <= 0) _exit(3);
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
    const rlimit lim{limit, limit};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(4);
    int code = 0;
    try {
      GFA::GFAGraph g;
      g.setRef(targets(), "GRCh38#0#");
      g.load(path, 0);
      const GFA::Walk& w = g.walks.at("HG1#1#chr1#0");
      if (g.nodes.size() != 2 || g.idSpan() != 2000000001 || w.nodes.size() != 2 ||
          g.ids[w.nodes[0] >> 1] != 2000000000u || g.nodes[w.nodes[0] >> 1].len != 3)
        code = 1;
    } catch (...) {
      code = 2;  // bad_alloc included
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Ids first met above the direct table and covered by it later, a walk line
// of several MiB (longer than one read of the file), and a line cut at a NUL
// byte (read up to it, as a C string).
TEST(GfaGraph, SparseIdsLongLinesAndNulBytes) {
  std::string text = "S\t70000\tACGT\tSN:Z:GRCh38#0#chr1\tSO:i:0\n";
  std::string walk = "W\tHG1\t1\tchr1\t0\t10\t>70000";
  for (int id = 1; id <= 5000; ++id) text += "S\t" + std::to_string(id) + "\tA\n";
  for (int rep = 0; rep < 300; ++rep)
    for (int id = 1; id <= 5000; ++id) walk += (id % 2 ? ">" : "<") + std::to_string(id);
  ASSERT_GT(walk.size(), size_t(5) << 20);
  text += walk + "\nS\t70000\tACGTACGT\n";
  text += "S\t9\tAC";
  text += '\0';
  text += "GT\tSN:Z:GRCh38#0#chr2\n";
  Loaded r = load_text(text);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.g.nodes.size(), 5001u);
  EXPECT_EQ(node(r.g, 70000).len, 8);  // the later S line, on the same node
  EXPECT_EQ(node(r.g, 70000).ref, 0);
  EXPECT_EQ(node(r.g, 9).len, 2);
  EXPECT_EQ(node(r.g, 9).ref, -1);
  const GFA::Walk& w = r.g.walks["HG1#1#chr1#0"];
  ASSERT_EQ(w.nodes.size(), 1u + 300u * 5000u);
  EXPECT_EQ(r.g.ids[w.nodes.front() >> 1], 70000u);
  EXPECT_EQ(w.nodes[1], static_cast<uint32_t>(node_index(r.g, 1) << 1));
  EXPECT_EQ(w.nodes.back(), static_cast<uint32_t>(node_index(r.g, 5000) << 1 | 1));
  EXPECT_EQ(r.g.findIndex(123456), -1);
}

// The file is read in chunks and scanned a block at a time: a seeded text
// with lines of every length (many over one chunk), fields ending on and
// beside block edges, a TAB just before the newline, empty fields, a CR
// before the newline and NULs followed by TABs loads exactly as the same
// lines cut one by one and given to the line parsers.
TEST(GfaGraph, ChunkedLoadEqualsLineByLine) {
  std::mt19937 rng(9711);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string text;
  const int segments = 400;
  for (int id = 1; id <= segments; ++id) {
    int len = pick(0, 9) == 0 ? pick(100000, 300000) : pick(0, 9) == 0 ? pick(60, 200) : pick(1, 70);
    std::string line = "S\t" + std::to_string(id) + "\t" + std::string(static_cast<size_t>(len), "ACGT"[id % 4]);
    switch (pick(0, 6)) {
      case 0: line += "\tSN:Z:GRCh38#0#chr" + std::to_string(pick(1, 2)) + "\tSO:i:" + std::to_string(pick(0, 99999)); break;
      case 1: line += "\tSN:Z:GRCh38#0#HLA-A*01:01:01:01"; break;
      case 2: line += "\t"; break;                   // a TAB just before the newline
      case 3: line += "\t\tSO:i:7\r"; break;         // an empty field; CR kept in the last field
      case 4: line += std::string(1, '\0') + "\tSO:i:9\tSN:Z:none"; break;  // cut at the NUL
      default: break;
    }
    text += line + "\n";
  }
  for (int w = 0; w < 6; ++w) {
    std::string walk;
    int n = pick(1, 60000);
    for (int k = 0; k < n; ++k) walk += (pick(0, 1) ? ">" : "<") + std::to_string(pick(1, segments));
    text += "W\tHG" + std::to_string(w % 2) + "\t1\tchr1\t0\t" + std::to_string(pick(0, 500)) + "\t" + walk + "\n";
    if (w == 3) text += "P\tp" + std::to_string(w) + "\t5+,7-,9+\t*\n";
  }
  text += "S\t" + std::to_string(segments + 1) + "\tACGTA";  // no newline at the end
  // A file is mapped and parsed in place; a pipe is read in chunks. Both
  // must load as the line parsers do.
  for (bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "pipe" : "mapped file");
    Loaded r = piped ? load_piped(text) : load_text(text);
    ASSERT_EQ(r.error, "");

    GFA::GFAGraph ref;
    ref.setRef(targets(), "GRCh38#0#");
    std::string prev;
    int count = 0;
    std::vector<char*> f;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      GFA::splitInPlace(line.data(), f, '\t');  // stops at a NUL, as a C string
      switch (f[0][0]) {
        case 'S': ref.parseSLine(f); break;
        case 'W': ref.parseWLine(f, prev, count); break;
        case 'P': ref.parsePLine(f); break;
        default: FAIL() << "line " << line;
      }
    }
    ASSERT_EQ(r.g.nodes.size(), ref.nodes.size());
    for (size_t i = 0; i < ref.nodes.size(); ++i) {
      SCOPED_TRACE("segment " + std::to_string(ref.ids[i]));
      ASSERT_EQ(r.g.ids[i], ref.ids[i]);
      EXPECT_EQ(r.g.nodes[i].len, ref.nodes[i].len);
      EXPECT_EQ(r.g.nodes[i].ref, ref.nodes[i].ref);
      EXPECT_EQ(r.g.nodes[i].off, ref.nodes[i].off);
    }
    ASSERT_EQ(r.g.walks.size(), ref.walks.size());
    for (const auto& [key, walk] : ref.walks) {
      SCOPED_TRACE(key);
      EXPECT_EQ(r.g.walks[key].len, walk.len);
      EXPECT_TRUE(r.g.walks[key].nodes == walk.nodes);
    }
  }
  // The cases the text was made to hold are there.
  EXPECT_NE(text.find(std::string("\t\n")), std::string::npos);
  EXPECT_NE(text.find(std::string(1, '\0') + "\t"), std::string::npos);
}

// Whether two loads gave the same graph: node indices, segments, walks and
// their steps, the version.
void expect_same_graph(const GFA::GFAGraph& a, const GFA::GFAGraph& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.idSpan(), b.idSpan());
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    ASSERT_EQ(a.ids[i], b.ids[i]);
    ASSERT_EQ(a.nodes[i].len, b.nodes[i].len);
    ASSERT_EQ(a.nodes[i].ref, b.nodes[i].ref);
    ASSERT_EQ(a.nodes[i].off, b.nodes[i].off);
  }
  ASSERT_EQ(a.walks.size(), b.walks.size());
  for (auto ia = a.walks.begin(), ib = b.walks.begin(); ia != a.walks.end(); ++ia, ++ib) {
    ASSERT_EQ(ia->first, ib->first);
    EXPECT_EQ(ia->second.len, ib->second.len) << ia->first;
    EXPECT_TRUE(ia->second.nodes == ib->second.nodes) << ia->first;
  }
}

// A seeded graph text of a few MB (many pieces for the threads of a load):
// segments defined, redefined and first named by walks before their S line,
// ids far apart, W lines of one sequence in consecutive runs and again
// later, repeated paths, H and L lines, a last line without a newline.
std::string random_graph(unsigned seed, size_t bytes) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string text = "H\tVN:Z:1.0\n";
  int max_seg = 0;
  auto seg_id = [&] { return pick(0, 20) == 0 ? 1000000 + pick(1, 500) : pick(1, max_seg + 50); };
  auto walk_text = [&](int n) {
    std::string w;
    for (int k = 0; k < n; ++k) w += (pick(0, 1) ? ">" : "<") + std::to_string(seg_id());
    return w;
  };
  std::vector<std::string> defined_later;
  while (text.size() < bytes) {
    const int kind = pick(0, 99);
    if (kind < 80) {
      const int id = pick(0, 9) == 0 ? seg_id() : ++max_seg;
      std::string line = "S\t" + std::to_string(id) + "\t" + std::string(static_cast<size_t>(pick(1, 3000)), 'A');
      if (pick(0, 2)) line += "\tSN:Z:GRCh38#0#chr" + std::to_string(pick(1, 2));
      if (pick(0, 2)) line += "\tSO:i:" + std::to_string(pick(0, 99999));
      if (pick(0, 30) == 0) line += "\tSN:Z:GRCh38#0#HLA-A*01:01:01:01";
      text += line + "\n";
    } else if (kind < 92) {
      const std::string seq = "chr" + std::to_string(pick(1, 3));
      for (int r = pick(1, 3); r > 0; --r)
        text += "W\tHG" + std::to_string(pick(1, 2)) + "\t1\t" + seq + "\t0\t" + std::to_string(pick(0, 900)) +
                "\t" + walk_text(pick(0, 400)) + "\n";
    } else if (kind < 96) {
      std::string items;
      for (int k = pick(1, 50); k > 0; --k) items += std::to_string(seg_id()) + (pick(0, 1) ? "+," : "-,");
      text += "P\tp" + std::to_string(pick(1, 5)) + "\t" + items + "\t*\n";
    } else if (kind < 98) {
      text += "L\t1\t+\t2\t-\t0M\n";
    } else {
      text += "H\tVN:Z:1." + std::to_string(pick(1, 9)) + "\n";
    }
  }
  // Every named segment defined, so the load succeeds.
  for (int id = 1; id <= max_seg + 50; ++id) text += "S\t" + std::to_string(id) + "\tAC\n";
  for (int id = 1000001; id <= 1000500; ++id) text += "S\t" + std::to_string(id) + "\tACG\n";
  text += "S\t3\tACGTA";
  return text;
}

// A mapped file is parsed in pieces on several threads and entered in file
// order: any thread count gives the graph of one thread and of the
// line-by-line load of a pipe, and the failure of the first bad line in the
// file, wherever the bad lines lie among the pieces.
// A stream that fails after a part of the graph (a disk or network error
// while a file is read) ends the load with an error naming the file, not
// with the part taken as the whole graph; the same part followed by a clean
// end of file loads.
TEST(GfaGraph, ReadErrorOnAStreamIsAnError) {
  std::string text;
  for (int id = 1; id <= 20000; ++id) text += "S\t" + std::to_string(id) + "\tACGTACGT\n";
  struct Source {
    std::string text;
    size_t at = 0, fail_at = 0;
    bool fail = true;
  };
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, size_t n) -> ssize_t {
    Source* s = static_cast<Source*>(c);
    if (s->at >= s->fail_at) {
      if (!s->fail) return 0;
      errno = EIO;
      return -1;
    }
    const size_t k = std::min(n, s->fail_at - s->at);
    memcpy(buf, s->text.data() + s->at, k);
    s->at += k;
    return static_cast<ssize_t>(k);
  };
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    Source src{text, 0, text.size() / 2, fail};
    src.fail_at = text.rfind('\n', src.fail_at) + 1;  // the part ends with whole lines
    FILE* in = fopencookie(&src, "r", io);
    ASSERT_NE(in, nullptr);
    GFA::GFAGraph g;
    g.setRef(targets(), "GRCh38#0#");
    std::string error;
    try {
      g.load(in, 0, "graph.gfa");
    } catch (const Exception& e) {
      error = e.what();
    }
    fclose(in);
    if (fail) {
      EXPECT_NE(error.find("Failed to read graph.gfa: " + std::string(strerror(EIO))), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(g.nodes.size(), static_cast<size_t>(std::count(text.begin(), text.begin() + src.fail_at, '\n')));
    }
  }
}

TEST(GfaGraph, ThreadedLoadEqualsSerial) {
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const std::string text = random_graph(seed, size_t(3) << 20);
    Loaded one = load_text(text, 0, 1);
    ASSERT_EQ(one.error, "");
    ASSERT_GT(one.g.walks.size(), 5u);
    Loaded piped = load_piped(text);
    ASSERT_EQ(piped.error, "");
    expect_same_graph(one.g, piped.g);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      Loaded many = load_text(text, 0, threads);
      ASSERT_EQ(many.error, "");
      expect_same_graph(one.g, many.g);
    }
  }
  const std::string text = random_graph(3, size_t(3) << 20);
  const std::vector<std::string> bad = {
      "# a comment\n",
      "\n",
      "C\t5\t+\t7\n",
      "P\tp1\t5\t*\n",
      "W\tHG1\t1\tchr1\t0\t10\t>5x7\n",
      "S\t9\tAC\tSN:Z:GRCh38#0#chr9\n",
      "S\ts1\tAC\n",
      "W\tHG1\t1\tchr1\t0\t10\t>5>0\n",
      "W\tHG1\t1\tchr1\t0\t10\t>5>77777777\n",  // undefined: reported once the file is read
  };
  // Line starts near the front, in the middle and near the end.
  std::vector<size_t> starts;
  for (size_t at : {size_t(100), text.size() / 3, text.size() / 2 + 7, text.size() - 5000}) {
    const size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    starts.push_back(nl + 1);
  }
  for (size_t i = 0; i < bad.size(); ++i) {
    for (size_t s = 0; s < starts.size(); ++s) {
      // The bad line alone, and followed in a later piece by another bad line.
      for (bool second : {false, true}) {
        if (second && s + 1 == starts.size()) continue;
        std::string t = text;
        if (second) t.insert(t.find('\n', starts.back()) + 1, bad[(i + 1) % bad.size()]);
        t.insert(starts[s], bad[i]);
        SCOPED_TRACE(testing::Message() << "bad line " << i << " at " << starts[s] << (second ? " and later" : ""));
        Loaded piped = load_piped(t);
        ASSERT_NE(piped.error, "");
        for (int threads : {1, 2, 8}) EXPECT_EQ(load_text(t, 0, threads).error, piped.error) << threads;
      }
    }
  }
}

// The arena behind the node and id tables: blocks grow past requests
// larger than a block, every piece is aligned and apart from the others,
// and a copied graph keeps its tables when the graph it came from (and
// that one's arenas) is gone; copies and assignments stay equal.
TEST(GfaGraph, ArenaTables) {
  {
    GFA::Arena arena;
    std::mt19937 rng(7);
    std::vector<std::pair<unsigned char*, size_t>> taken;
    const size_t sizes[] = {1, 12, 512, 4096, (size_t(1) << 20) + 3, (size_t(5) << 20) + 1, 100};
    for (int i = 0; i < 300; ++i) {
      const size_t bytes = i % 37 == 0 ? sizes[(i / 37) % 7] : 1 + rng() % 3000;
      const size_t align = size_t(1) << (rng() % 7);
      auto* p = static_cast<unsigned char*>(arena.take(bytes, align));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << i;
      memset(p, i & 255, bytes);
      taken.emplace_back(p, bytes);
    }
    for (size_t i = 0; i < taken.size(); ++i)
      for (size_t k : {size_t(0), taken[i].second / 2, taken[i].second - 1})
        ASSERT_EQ(taken[i].first[k], i & 255) << i;
  }
  const std::string text = random_graph(4, size_t(2) << 20);
  Loaded fresh = load_text(text, 0, 1);
  ASSERT_EQ(fresh.error, "");
  ASSERT_GT(fresh.g.walks.size(), 5u);
  auto first = std::make_unique<Loaded>(load_text(text, 0, 1));
  GFA::GFAGraph copy(first->g);
  GFA::GFAGraph assigned;
  assigned = first->g;
  GFA::GFAGraph moved(std::move(first->g));
  first.reset();
  for (const GFA::GFAGraph* g : {&copy, &assigned, &moved}) expect_same_graph(fresh.g, *g);
  copy.nodes.push_back(GFA::Node{});
  copy.ids.push_back(6);
  EXPECT_EQ(assigned.nodes.size() + 1, copy.nodes.size());
  EXPECT_EQ(assigned.ids.size() + 1, copy.ids.size());
  EXPECT_EQ(moved.ids.size(), fresh.g.ids.size());
  std::swap(copy, assigned);
  expect_same_graph(fresh.g, copy);
}

// A mapped file loaded on one thread (segment lines parsed from the scan's
// TAB offsets, the last SN value kept beside them, the usual walk steps
// read whole) gives the graph, or the message, of the line parsers: tag
// forms around the SN and SO names, SN values of 15, 16, 17 and 26 bytes
// changing between lines of equal length, and walk texts around the step
// forms read whole (seven digits and more, zeros, ends, bad bytes).
TEST(GfaGraph, DirectLoadEqualsLineParsers) {
  static const char* names[] = {"chr1", "chr2", "chr123", "chr1234", "chr4321", "chr12345", "HLA-A*01:01:01:01"};
  std::vector<Contig> contigs;
  for (const char* n : names) contigs.push_back(Contig{n, 0, 100000});
  struct Out {
    GFA::GFAGraph g;
    std::string error;
  };
  auto by_load = [&](const std::string& text) {
    testutil::TempDir dir;
    const std::string path = dir.file("g.gfa");
    testutil::write_file(path, text);
    auto r = std::make_unique<Out>();
    r->g.setRef(contigs, "GRCh38#0#");
    try {
      r->g.load(path, 0);
    } catch (const Exception& e) {
      r->error = e.what();
    }
    return r;
  };
  auto by_lines = [&](const std::string& text) {
    auto r = std::make_unique<Out>();
    r->g.setRef(contigs, "GRCh38#0#");
    std::string prev;
    int count = 0;
    std::vector<char*> f;
    try {
      for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        GFA::splitInPlace(line.data(), f, '\t');
        if (f[0][0] == 'S')
          r->g.parseSLine(f);
        else
          r->g.parseWLine(f, prev, count);
      }
    } catch (const Exception& e) {
      r->error = e.what();
    }
    return r;
  };

  const std::vector<std::string> tags = {
      "SN:Z:GRCh38#0#chr1", "SN:Z:GRCh38#0#chr2", "SN:Z:GRCh38#0#chr123", "SN:Z:GRCh38#0#chr1234",
      "SN:Z:GRCh38#0#chr4321", "SN:Z:GRCh38#0#chr12345", "SN:Z:GRCh38#0#HLA-A*01:01:01:01",
      "SN:ZZ:GRCh38#0#chr2", "SN::GRCh38#0#chr123", "SNX:Z:x", "SX:Z:x", "SN", "SN:", "S:N:x", "sn:Z:x",
      "SO:i:12345678", "SO:i:7", "SO:i:-5", "SO:i:12x", "SO:i:", "SO::3", "SO:ii:44", "SO"};
  std::mt19937 rng(9816);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::string text;
  for (int id = 1; id <= 3000; ++id) {
    text += "S\t" + std::to_string(id) + "\t" + std::string(pick(90), 'C');
    for (size_t k = pick(4); k > 0; --k) text += "\t" + tags[pick(tags.size())];
    text += "\n";
  }
  {
    auto a = by_load(text), b = by_lines(text);
    ASSERT_EQ(a->error, "");
    ASSERT_EQ(b->error, "");
    expect_same_graph(a->g, b->g);
    std::set<int32_t> refs;
    for (const GFA::Node& n : a->g.nodes) refs.insert(n.ref);
    EXPECT_EQ(refs.size(), 8u);  // every target, and none
  }

  const std::string segs = "S\t1\tA\nS\t2\tAC\nS\t3\tACG\nS\t1234567\tA\nS\t12345678\tA\nS\t2147483647\tA\n";
  const std::vector<std::pair<std::string, bool>> lines = {
      {"S\t5\tA\tSN:Z:GRCh38#0#chr9", false},    {"S\t5\tA\tSN:Z:", false},
      {"S\t5\tA\tSN:Z:GRCh38#0#chr1234x", false}, {"S\t5\tA\tSN:Z:GRCh38#0#chr1:x", false},
      {"S\t0\tA", false},                         {"S\tx\tA", false},
      {"W\tHG1\t1\tchr1\t0\t9\t>1>2<3", true},    {"W\tHG1\t1\tchr1\t0\t9\t1>2", true},
      {"W\tHG1\t1\tchr1\t0\t9\t<1", true},        {"W\tHG1\t1\tchr1\t0\t9\t>01>2", true},
      {"W\tHG1\t1\tchr1\t0\t9\t>1234567>1", true}, {"W\tHG1\t1\tchr1\t0\t9\t>12345678<2", true},
      {"W\tHG1\t1\tchr1\t0\t9\t>2147483647<1", true}, {"W\tHG1\t1\tchr1\t0\t9\t>>1<<2", true},
      {"W\tHG1\t1\tchr1\t0\t9\t>1>", true},       {"W\tHG1\t1\tchr1\t0\t9\t>1<2>", true},
      {"W\tHG1\t1\tchr1\t0\t9\t>0", false},       {"W\tHG1\t1\tchr1\t0\t9\t>1>0>2", false},
      {"W\tHG1\t1\tchr1\t0\t9\t>2147483648", false}, {"W\tHG1\t1\tchr1\t0\t9\t>99999999999", false},
      {"W\tHG1\t1\tchr1\t0\t9\t>1x", false},      {"W\tHG1\t1\tchr1\t0\t9\t>x", false},
      {"W\tHG1\t1\tchr1\t0\t9\t>1>2x3", false},   {"W\tHG1\t1\tchr1\t0\t9\t1-2", false},
      {"W\tHG1\t1\tchr1\t0\t9\t>00000000", false}, {"W\tHG1\t1\tchr1\t0\t9\t>1>1234567x", false},
      {"S\t8\tA\nW\tHG1\t1\tchr1\t0\t9\t>1>4<2\nS\t4\tACGT", true}, {"W\tHG1\t1\tchr1\t0\t9\t>1>99999999<2\nS\t99999999\tA", true},
      {"W\tHG1\t1\tchr1\t0\t9\t", true},          {"W\tHG1\t1\tchr1\t0\t9\t>1\tx:i:1", true},
      {"S\t123456789\tA\nS\t1234567890\tA\nW\tHG1\t1\tchr1\t0\t9\t>123456789<1234567890>2147483647", true},
      {"S\t123456789\tA\nW\tHG1\t1\tchr1\t0\t9\t>0123456789>00123456789", false},
      {"W\tHG1\t1\tchr1\t0\t9\t>1>4294967297", false},
  };
  for (const auto& [line, good] : lines) {
    SCOPED_TRACE(line);
    const std::string t = segs + line + "\n";
    auto a = by_load(t), b = by_lines(t);
    EXPECT_EQ(a->error, b->error);
    EXPECT_EQ(a->error.empty(), good);
    if (good) expect_same_graph(a->g, b->g);
  }
  // A step naming a segment that no line defines.
  EXPECT_EQ(by_load(segs + "S\t8\tA\nW\tHG1\t1\tchr1\t0\t9\t>1>4<2\n")->error,
            "Error: Undefined segment 4 in walk HG1#1#chr1#0\n");
  // Segment lines of the usual form are read where they lie on one thread:
  // every form near it (ids of 8 and 9 digits, an empty sequence, bytes the
  // vector scan passes over, SO values of 8 and 9 digits or with a CR, an
  // SN value that extends, shortens or repeats the last one, TABs inside
  // tag names, empty fields, a NUL) gives the line parsers' graph or
  // message, followed by another line or last in a file without a newline.
  const std::string before = "S\t1\tA\tSN:Z:GRCh38#0#chr1\tSO:i:5\nS\t2\tC\tSN:Z:GRCh38#0#HLA-A*01:01:01:01\n";
  const std::string seq300(300, 'G');
  const std::vector<std::string> seg_lines = {
      "S\t9\tACGT\tSN:Z:GRCh38#0#chr1\tSO:i:12345678",
      "S\t9\tACGT\tSO:i:87654321\tSN:Z:GRCh38#0#chr2",
      "S\t9\tACGT\tSN:Z:GRCh38#0#chr12\tSO:i:1",
      "S\t9\tACGT\tSN:Z:GRCh38#0#chr123\tSO:i:1",
      "S\t9\tACGT\tSN:Z:GRCh38#0#chr\tSO:i:1",
      "S\t9\tACGT\tSN:Z:GRCh38#0#chr1X",
      "S\t9\tACGT\tSN:A:GRCh38#0#chr1",
      "S\t9\tACGT\tSN:Z:GRCh38#0#HLA-A*01:01:01:01\tSO:i:3",
      "S\t9\tACGT\tSO:i:123456789",
      "S\t9\tACGT\tSO:i:00000000",
      "S\t9\tACGT\tSO:i:12\r",
      "S\t9\tACGT\tSO:i:7\t",
      "S\t9\tACGT\tSO:i:7x\tSO:i:8",
      "S\t9\tACGT\tSN:Z:GRCh38#0#chr1\t\tSO:i:3",
      "S\t9\tACGT\tSN:\tZ:GRCh38#0#chr1",
      "S\t9\tACGT\tSO:\t:5",
      "S\t9\tACGT\tSO:i\t:5",
      "S\t9\tACGT\tSO:::5",
      "S\t9\t\tSN:Z:GRCh38#0#chr1",
      "S\t9\t",
      "S\t9\tAC\x80GT\tSO:i:4",
      "S\t9\tAC\x01GT\tSO:i:4",
      "S\t9\tACGT\tSO:i:5" + std::string(1, '\0') + "x\tSN:Z:bogus",
      "S\t9\tAC" + std::string(1, '\0') + "GT\tSO:i:4",
      "S\t123456789\tACGT\tSO:i:5",
      "S\t2147483647\tACGT\tSO:i:5",
      "S\t2147483648\tACGT",
      "S\t9999999999\tACGT",
      "S\t00000000009\tACGT",
      "S\t0000000000\tACGT",
      "S\t1234567890\tACGT\tSN:Z:GRCh38#0#chr2",
      "S\t12345678\tACGT\tSO:i:5",
      "S\t00000009\tACGT",
      "S\t0\tACGT",
      "S\t9x\tACGT",
      "S\t9\t" + seq300 + "\tSN:Z:GRCh38#0#chr1\tSO:i:300",
      "S\t9\t" + seq300,
      "S\t9\tACGT\tSN:Z:GRCh38#0#chr1",
  };
  for (const std::string& line : seg_lines) {
    SCOPED_TRACE(line);
    for (int last = 0; last < 2; ++last) {
      const std::string t = before + line + (last ? "" : "\nS\t10\tA\tSN:Z:GRCh38#0#chr2\tSO:i:77");
      auto a = by_load(t), b = by_lines(t + "\n");
      EXPECT_EQ(a->error, b->error) << last;
      if (b->error.empty()) expect_same_graph(a->g, b->g);
    }
  }
  // L lines without overlap change nothing, also last without a newline
  // (or with a carriage return); other L lines are refused, naming the
  // line, on the direct and the batch paths alike.
  {
    const std::vector<std::string> links = {"L\t1\t+\t2\t+\t0M", "L\t2\t-\t1\t+\t*\tRC:i:4",
                                            "L\t1\t+\t2\t-\t0M\r", "L\t1\t+\t2\t-\t0M\tXX:Z:" + std::string(200, 'q')};
    std::string with, without;
    for (size_t i = 0; i < links.size(); ++i) {
      const std::string seg = "S\t" + std::to_string(i + 1) + "\tACGT\tSN:Z:GRCh38#0#chr1\tSO:i:" + std::to_string(i) + "\n";
      with += seg + links[i] + "\n";
      without += seg;
    }
    for (const std::string& last : links) {
      SCOPED_TRACE(last);
      auto a = by_load(with + last), b = by_lines(without);
      ASSERT_EQ(a->error, "");
      ASSERT_EQ(b->error, "");
      expect_same_graph(a->g, b->g);
    }
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"L", "Malformed L line L\n"},
        {"Lx\tSN:Z:bogus", "Malformed L line Lx SN:Z:bogus\n"},
        {"L\t1\t+" + std::string(1, '\0') + "\t2\tjunk", "Malformed L line L 1 +\n"},
        {"L\t" + std::string(300, 'x') + "\t+", "Malformed L line L " + std::string(198, 'x') + "...\n"},
        {"L\t1\t+\t2\t+\t3M", "Unsupported overlap 3M in L line L 1 + 2 + 3M: only links without overlap (0M or *) can be lifted through\n"},
        {"L\t1\t+\t5\t+\t0M", "L line L 1 + 5 + 0M links segment 5, which no S line defines\n"},
    };
    for (const auto& [line, error] : bad) {
      SCOPED_TRACE(line);
      for (const std::string& end : {std::string("\n"), std::string()}) {
        const std::string t = with + line + end;
        EXPECT_EQ(load_text(t, 0, 1).error, "Error: " + error);
        EXPECT_EQ(load_text(t, 0, 4).error, "Error: " + error);
      }
    }
  }
  // The largest id allowed: the node figure of the debug summary is 2^31,
  // computed without an overflow.
  {
    testutil::TempDir dir;
    testutil::write_file(dir.file("g.gfa"), segs + "S\t4\tA\tSN:Z:GRCh38#0#chr1\tSO:i:0\n" +
                                                "W\tHG1\t1\tchr1\t0\t2\t>2147483647<1\n");
    GFA::ReadLiftByGraph lifter(contigs);
    testing::internal::CaptureStderr();
    lifter.conf(("gfa=" + dir.file("g.gfa") + ",debug=1").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Total 2147483648 nodes, 1 walks.\n"), std::string::npos) << err;
    EXPECT_EQ(lifter.gfa.idSpan(), int64_t(1) << 31);
  }
}

// Seeded small texts of every line kind, with bytes changed, put in or
// taken out (TABs, newlines, NULs, digits, tag pieces): the one-thread load
// (its direct paths) gives the graph or the message of the batch parser
// that several threads use.
TEST(GfaGraph, DirectLoadEqualsBatchOnMutatedTexts) {
  std::mt19937 rng(9817);
  auto r = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  static const char* atoms[] = {"S", "\t", "\n", "W", "L", "H", "P", "SN:Z:GRCh38#0#chr1", "SN:Z:", "SO:i:", ":", ">",
                                "<", "+", ",", "\r", "\x80", "\x01", "VN:Z:1.1", "ACGT", "0", "00000000",
                                "2147483647", "2147483648", "12345678", "123456789"};
  const int n_atoms = static_cast<int>(sizeof atoms / sizeof *atoms);
  int differ = 0;
  for (int round = 0; round < 300 && differ < 3; ++round) {
    std::string text;
    for (int lines = 1 + r(12); lines > 0; --lines) {
      const int kind = r(10);
      if (kind < 5) {
        text += "S\t" + std::to_string(1 + r(30)) + "\t" + std::string(1 + r(80), 'C');
        for (int k = r(4); k > 0; --k) {
          const int q = r(4);
          text += q == 0   ? "\tSN:Z:GRCh38#0#chr" + std::to_string(1 + r(2))
                  : q == 1 ? "\tSO:i:" + std::to_string(r(100000))
                  : q == 2 ? std::string("\tLN:i:5")
                           : std::string("\tSN:Z:GRCh38#0#chr1X");
        }
      } else if (kind < 7) {
        text += std::string("W\tHG") + char('1' + r(2)) + "\t1\tchr1\t0\t" + std::to_string(r(50)) + "\t";
        for (int k = 1 + r(8); k > 0; --k) text += (r(2) ? ">" : "<") + std::to_string(1 + r(30));
      } else if (kind < 8) {
        text += "L\t1\t+\t2\t+\t0M";
      } else if (kind < 9) {
        text += "P\tp" + std::to_string(r(3)) + "\t";
        for (int k = 1 + r(4); k > 0; --k) text += std::to_string(1 + r(30)) + (r(2) ? "+" : "-") + (k > 1 ? "," : "");
      } else {
        for (int k = 1 + r(6); k > 0; --k) text += atoms[r(n_atoms)];
      }
      for (int m = r(3) == 0 ? 1 + r(3) : 0; m > 0 && !text.empty(); --m) {
        const size_t at = rng() % text.size();
        switch (r(4)) {
          case 0: text[at] = "\t\n\0>01S:"[r(8)]; break;
          case 1: text.insert(at, atoms[r(n_atoms)]); break;
          case 2: text.erase(at, 1); break;
          default: text.insert(at, 1, static_cast<char>('0' + r(10)));
        }
      }
      if (r(10)) text += "\n";
    }
    Loaded one = load_text(text, 0, 1), batch = load_text(text, 0, 2);
    EXPECT_EQ(one.error, batch.error) << testing::PrintToString(text);
    if (one.error != batch.error) {
      ++differ;
    } else if (one.error.empty()) {
      expect_same_graph(one.g, batch.g);
    }
  }
}

// The mapping of a file: zeros after the data to the end of its 64-byte
// block and beyond (also when the file fills its last page exactly), no
// mapping of a pipe or an empty file, and a file that shrinks while mapped:
// its lost pages read as zeros instead of ending the process with SIGBUS,
// and changed() tells.
TEST(GfaGraph, MappedTextZerosAndShrinkingFile) {
  testutil::TempDir dir;
  const long page = sysconf(_SC_PAGESIZE);
  for (size_t size : {size_t(1), size_t(63), size_t(page), size_t(3 * page), size_t(3 * page + 100)}) {
    SCOPED_TRACE(size);
    std::string text(size, 'A');
    for (size_t i = 0; i < size; i += 97) text[i] = '\t';
    const std::string path = dir.file("m" + std::to_string(size));
    testutil::write_file(path, text);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    {
      GFA::MappedText m;
      ASSERT_TRUE(m.map(fd));
      ASSERT_EQ(m.size(), size);
      EXPECT_EQ(std::string(m.data(), size), text);
      for (size_t i = size; i < (size / 64 + 1) * 64 + 64; ++i) ASSERT_EQ(m.data()[i], 0) << i;
      EXPECT_FALSE(m.changed());
      if (size > static_cast<size_t>(page)) {
        ASSERT_EQ(ftruncate(fd, 10), 0);
        size_t nonzero = 0;
        for (size_t i = static_cast<size_t>(page); i < size; ++i) nonzero += m.data()[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        EXPECT_EQ(std::string(m.data(), 10), text.substr(0, 10));
        EXPECT_TRUE(m.changed());
      }
    }
    close(fd);
  }
  // Unread pages (no populate: the threads of a load fault them in) lost
  // to a shrink read as zeros on any thread.
  {
    const size_t size = 3 * static_cast<size_t>(page) + 100;
    const std::string path = dir.file("lazy");
    testutil::write_file(path, std::string(size, 'G'));
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    GFA::MappedText m;
    ASSERT_TRUE(m.map(fd, false));
    ASSERT_EQ(ftruncate(fd, 10), 0);
    size_t nonzero = 0;
    std::thread reader([&] {
      for (size_t i = 0; i < size; ++i) nonzero += m.data()[i] != 0;
    });
    reader.join();
    EXPECT_EQ(nonzero, 10u);
    EXPECT_TRUE(m.changed());
    close(fd);
  }
  GFA::MappedText none;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(none.map(fds[0]));
  close(fds[0]);
  close(fds[1]);
  testutil::write_file(dir.file("empty"), "");
  int fd = open(dir.file("empty").c_str(), O_RDONLY);
  EXPECT_FALSE(none.map(fd));
  close(fd);
  EXPECT_EQ(none.data(), nullptr);
  // Graphs that end exactly at a page edge, with and without a final newline.
  for (size_t tail : {size_t(0), size_t(1)}) {
    const size_t bases = 2 * static_cast<size_t>(page) - 4 - tail;
    Loaded r = load_text("S\t1\t" + std::string(bases, 'C') + std::string(tail, '\n'));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(node(r.g, 1).len, static_cast<int32_t>(bases));
  }
}

// Every back end of the line scan against the scalar one: random text of
// TABs, newlines, NULs and letters, every line start, buffers that end
// inside a block.
TEST(GfaGraph, LineScanBackEnds) {
  std::mt19937 rng(17);
  // Past the first eight: bytes the vector scans take as candidate marks
  // and pass over (1 to 8, 0x80 to 0xFF), and 11, the first that is none.
  const char alphabet[] = {'\t', '\n', 0, 'A', 'C', 'S', '1', ':', '\x01', '\x08', '\x0b', '\x80', '\xff'};
  for (int round = 0; round < 20; ++round) {
    const size_t len = 1 + rng() % 400;
    std::vector<char> store(len + 64 + 64 + 64, 0);
    char* buf = store.data() + (64 - reinterpret_cast<uintptr_t>(store.data()) % 64) % 64;
    for (size_t i = 0; i < len; ++i) buf[i] = alphabet[rng() % (round % 5 == 4 ? 13 : round % 2 ? 8 : 4)];
    buf[len] = 0;
    for (size_t from = 0; from < len; ++from) {
      size_t want_nul = GFA::scan::kNoNul;
      std::vector<size_t> want_tabs;
      char* want = GFA::scan::scanLineScalar(buf + from, buf + len, buf, want_nul, want_tabs);
      for (simd::Isa isa : simd::supported_isas()) {
        const GFA::scan::ScanLine scan = GFA::scan::scanLineKernels().get(isa);
        if (!scan) continue;
        size_t nul = GFA::scan::kNoNul;
        std::vector<size_t> tabs;
        EXPECT_EQ(scan(buf + from, buf + len, buf, nul, tabs), want) << simd::isa_name(isa) << " " << from;
        EXPECT_EQ(nul, want_nul) << simd::isa_name(isa) << " " << from;
        EXPECT_EQ(tabs, want_tabs) << simd::isa_name(isa) << " " << from;
      }
      // The next candidate mark: the first byte below 11 as a signed byte.
      const char* mark = buf + from;
      while (static_cast<signed char>(*mark) >= 11) ++mark;
      for (simd::Isa isa : simd::supported_isas()) {
        const GFA::scan::NextMark next = GFA::scan::nextMarkKernels().get(isa);
        if (next) { EXPECT_EQ(next(buf + from), mark) << simd::isa_name(isa) << " " << from; }
      }
    }
  }
}

// The whole-text scan (mapped files) of every back end against the scalar
// one, and the scalar one against line-by-line scans: random text of TABs,
// newlines, NULs and letters, from every start offset, with a byte other
// than NUL just after the data (a file that grew) in half the rounds.
TEST(GfaGraph, TextScanBackEnds) {
  struct Line {
    size_t begin, len, nul;
    std::vector<size_t> tabs;
    bool operator==(const Line& o) const { return begin == o.begin && len == o.len && nul == o.nul && tabs == o.tabs; }
  };
  struct Record final : GFA::scan::LineSink {
    const char* base;
    std::vector<Line> lines;
    explicit Record(const char* b) : base(b) {}
    void line(const char* begin, size_t len, size_t nul, const std::vector<size_t>& tabs) override {
      lines.push_back({static_cast<size_t>(begin - base), len, nul, tabs});
    }
  };
  std::mt19937 rng(29);
  // Past the first eight: bytes the vector scans take as candidate marks
  // and pass over (1 to 8, 0x80 to 0xFF), and 11, the first that is none.
  const char alphabet[] = {'\t', '\n', 0, 'A', 'C', 'S', '1', ':', '\x01', '\x08', '\x0b', '\x80', '\xff'};
  for (int round = 0; round < 40; ++round) {
    const size_t len = 1 + rng() % 400;
    std::vector<char> store(len + 64 + 64 + 128, 0);
    char* buf = store.data() + (64 - reinterpret_cast<uintptr_t>(store.data()) % 64) % 64;
    for (size_t i = 0; i < len; ++i) buf[i] = alphabet[rng() % (round % 5 == 4 ? 13 : round % 2 ? 8 : 4)];
    if (round % 4 >= 2) std::fill(buf + len, buf + len + 70, 'A');  // the NUL comes later
    for (size_t from = 0; from < len; from += 1 + rng() % 7) {
      // Line by line with the line scan (its data ends in a NUL).
      std::vector<char> copy(store.size(), 0);
      char* cbuf = copy.data() + (64 - reinterpret_cast<uintptr_t>(copy.data()) % 64) % 64;
      std::copy(buf, buf + len, cbuf);
      std::vector<Line> want;
      for (size_t at = from; at < len;) {
        size_t nul = GFA::scan::kNoNul;
        std::vector<size_t> tabs;
        char* q = GFA::scan::scanLineScalar(cbuf + at, cbuf + len, cbuf + at, nul, tabs);
        want.push_back({at, static_cast<size_t>(q - cbuf) - at, nul, tabs});
        at = static_cast<size_t>(q - cbuf) + 1;
      }
      for (simd::Isa isa : simd::supported_isas()) {
        const GFA::scan::ScanText scan = GFA::scan::scanTextKernels().get(isa);
        if (!scan) continue;
        Record rec(buf);
        std::vector<size_t> tabs;
        scan(buf + from, buf + len, tabs, rec);
        EXPECT_TRUE(rec.lines == want) << simd::isa_name(isa) << " round " << round << " from " << from;
      }
    }
  }
}

TEST(GfaGraph, DebugProgress) {
  std::string text;
  for (int i = 1; i <= 2500; ++i) text += "S\t" + std::to_string(i) + "\tA\n";
  Loaded r = load_text(text, 1);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.err_text, "Load line : 0 \n1000 2000 \n");
}

// ---- lift along walks ----

// Segments: 1 (200 b at 1000); 2 (100 at 5000), 3 (1 at 5100), 4 (1, alt),
// 5 (100 at 5101), 6 (3, inserted), 7 (100 at 5201), 8 (5 at 5301), 9 (100
// at 5306), 10 (300 at 5406), 11 (100 at 5706), 12 (30, no placement).
const char kTinyGraph[] =
    "S\t1\t%200\tSN:Z:GRCh38#0#chr1\tSO:i:1000\n"
    "S\t2\t%100\tSN:Z:GRCh38#0#chr1\tSO:i:5000\n"
    "S\t3\tA\tSN:Z:GRCh38#0#chr1\tSO:i:5100\n"
    "S\t4\tC\n"
    "S\t5\t%100\tSN:Z:GRCh38#0#chr1\tSO:i:5101\n"
    "S\t6\tGGG\n"
    "S\t7\t%100\tSN:Z:GRCh38#0#chr1\tSO:i:5201\n"
    "S\t8\t%5\tSN:Z:GRCh38#0#chr1\tSO:i:5301\n"
    "S\t9\t%100\tSN:Z:GRCh38#0#chr1\tSO:i:5306\n"
    "S\t10\t%300\tSN:Z:GRCh38#0#chr1\tSO:i:5406\n"
    "S\t11\t%100\tSN:Z:GRCh38#0#chr1\tSO:i:5706\n"
    "S\t12\t%30\n"
    "W\tHG1\t1\tchr1\t0\t200\t>1\n"
    "W\tHG2\t1\tchr1\t0\t200\t<1\n"
    "W\tHG3\t1\tchr1\t0\t504\t>2>4>5>6>7>9>11\n"
    "W\tHG4\t1\tchr1\t0\t130\t>12>2\n";

std::string expand(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    int n = atoi(p + 1);
    while (p[1] >= '0' && p[1] <= '9') ++p;
    out += std::string(static_cast<size_t>(n), 'A');
  }
  return out;
}

struct Tiny {
  testutil::TempDir dir;
  GFA::ReadLiftByGraph lifter{targets()};
  std::vector<std::string> names = {"HG1#1#chr1#0", "HG2#1#chr1#0", "HG3#1#chr1#0", "HG4#1#chr1#0"};
  explicit Tiny(const std::string& graph = expand(kTinyGraph)) {
    testutil::write_file(dir.file("g.gfa"), graph);
    lifter.conf(("gfa=" + dir.file("g.gfa")).c_str());
    std::vector<Contig> haps;
    for (const std::string& n : names) haps.push_back({n.c_str(), 0, 1000});
    lifter.setHaps(haps);
  }
};

Cigar parse_cigar(const std::string& text) {
  Cigar c;
  uint32_t n = 0;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') {
      n = n * 10 + static_cast<uint32_t>(ch - '0');
      continue;
    }
    c.push_back(n << 4 | static_cast<uint32_t>(strchr("MIDNSHP=XB", ch) - "MIDNSHP=XB"));
    n = 0;
  }
  return c;
}

int32_t read_length(const Cigar& c) {
  int32_t n = 0;
  for (uint32_t op : c)
    if ((op & 0xf) == 0 || (op & 0xf) == 1 || (op & 0xf) == 4 || (op & 0xf) == 7 || (op & 0xf) == 8)
      n += static_cast<int32_t>(op >> 4);
  return n;
}

std::string cigar_string(const Cigar& c) {
  std::string s;
  for (uint32_t op : c) s += std::to_string(op >> 4) + "MIDNSHP=XB"[op & 0xf];
  return s;
}

TEST(GraphLift, EdgeCases) {
  Tiny t;
  struct Case {
    int walk;
    int32_t off;
    std::string cigar;
    bool lifts;
    int32_t pos;
    std::string want;
    bool flipped;
    bool outside;
  };
  const std::vector<Case> cases = {
      {0, 30, "100M", true, 1030, "100M", false, false},
      {1, 30, "100M", true, 1070, "100M", true, false},
      {1, 30, "30M10S", true, 1140, "10S30M", true, false},
      {2, 60, "50M", true, 5060, "50M", false, false},      // 1-base bubble
      {2, 180, "50M", true, 5180, "21M3I26M", false, false},
      {2, 280, "50M", true, 5277, "24M5D26M", false, false},
      {2, 280, "20=1X29=", true, 5277, "24M5D26M", false, false},
      {2, 380, "50M", false, 0, "", false, false},          // 300-base skip
      {3, 10, "50M", true, 5000, "20S30M", false, false},
      {3, 0, "10M", false, 0, "", false, false},            // no reference segment
      {3, 10, "5H2S50M", true, 5000, "22S30M", false, false},
      // mended: alignments leaving their walk
      {2, 450, "100M", false, 0, "", false, true},
      {2, 600, "10M", false, 0, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.walk) + " " + std::to_string(c.off) + " " + c.cigar);
    GFA::PartialAlign a, r;
    a.tid = c.walk;
    a.sloc = c.off;
    a.cigar = parse_cigar(c.cigar);
    a.off_s = 0;
    a.off_e = read_length(a.cigar);
    a.rev = false;
    bool outside = false;
    ASSERT_EQ(t.lifter.lift(a, r, &outside), c.lifts);
    EXPECT_EQ(outside, c.outside);
    if (!c.lifts) continue;
    EXPECT_EQ(r.tid, 0);
    EXPECT_EQ(r.sloc, c.pos);
    EXPECT_EQ(cigar_string(r.cigar), c.want);
    EXPECT_EQ(r.rev, c.flipped);
  }
}

TEST(GraphLift, HeaderText) {
  std::string in = "@HD\tVN:1.6\tSO:coordinate\n";
  for (int i = 0; i < 10; ++i) in += "@SQ\tSN:HG1#1#chr" + std::to_string(i) + "#0\tLN:100\n";
  in += "@RG\tID:r\n@PG\tID:bwa\n";
  std::vector<Contig> t = {{"chr1", 0, 50000}, {"chr2", 0, 40000}};
  EXPECT_EQ(braxil::lift_header_text(in, t),
            "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:50000\n@SQ\tSN:chr2\tLN:40000\n@RG\tID:r\n@PG\tID:bwa\n");
  EXPECT_EQ(braxil::lift_header_text("@PG\tID:x\n", t), "@PG\tID:x\n");
  EXPECT_EQ(braxil::lift_header_text("", t), "");
}

TEST(GraphLift, ConfigurationAndIndexErrors) {
  GFA::ReadLiftByGraph a(targets());
  EXPECT_FALSE(a.conf(nullptr));
  testutil::TempDir dir;
  // (Segment 9 places the graph on the target.)
  const std::string placed = "S\t9\tA\tSN:Z:GRCh38#0#chr1\tSO:i:0\n";
  testutil::write_file(dir.file("w.gfa"), placed + "S\t1\tACGT\nS\t2\tAC\nW\tHG1\t1\tchr1\t0\t7\t>1>2\n");
  auto error = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error([&] { GFA::ReadLiftByGraph(targets()).conf(("gfa=" + dir.file("w.gfa") + ",x=1").c_str()); }),
            "ReadLiftByGraph unknown parameter x");
  // mended: a W length that its segments do not add up to
  EXPECT_EQ(error([&] { GFA::ReadLiftByGraph(targets()).conf(("gfa=" + dir.file("w.gfa")).c_str()); }),
            "Error: Walk HG1#1#chr1#0 has length 7 but its segments sum to 6\n");
  EXPECT_EQ(error([&] { GFA::ReadLiftByGraph(targets()).conf(("gfa=" + dir.file("none.gfa")).c_str()); }),
            "Failed to open " + dir.file("none.gfa"));
  // The walks are indexed on the load's threads, longest first: the failure
  // reported is still that of the first bad walk in key order, and the
  // offsets are those of one thread.
  {
    std::string text = placed + "S\t1\tACGT\nS\t2\tAC\n";
    for (int w = 0; w < 12; ++w) {
      const int reps = 1 + (w * 7) % 12;
      std::string steps;
      for (int r = 0; r < reps; ++r) steps += ">1>2";
      const bool bad = w == 9 || w == 4;
      text += "W\tS" + std::to_string(w) + "\t1\tchr1\t0\t" + std::to_string(6 * reps + (bad ? w : 0)) + "\t" + steps + "\n";
    }
    testutil::write_file(dir.file("many.gfa"), text);
    for (int threads : {1, 4}) {
      GFA::ReadLiftByGraph g(targets());
      g.gfa.load_threads = threads;
      EXPECT_EQ(error([&] { g.conf(("gfa=" + dir.file("many.gfa")).c_str()); }),
                "Error: Walk S4#1#chr1#0 has length 34 but its segments sum to 30\n")
          << threads;
    }
    text = text.substr(0, text.find("W\tS4")) + text.substr(text.find("W\tS5"));
    text = text.substr(0, text.find("W\tS9")) + text.substr(text.find("W\tS10"));
    testutil::write_file(dir.file("good.gfa"), text);
    GFA::ReadLiftByGraph one(targets()), four(targets());
    four.gfa.load_threads = 4;
    one.conf(("gfa=" + dir.file("good.gfa")).c_str());
    four.conf(("gfa=" + dir.file("good.gfa")).c_str());
    EXPECT_EQ(one.walk_pos.size(), 10u);
    EXPECT_TRUE(one.walk_pos == four.walk_pos);
    EXPECT_EQ(four.walk_pos["S11#1#chr1#0"].back(), 6 * (1 + 77 % 12));
  }
  Tiny t;
  GFA::ReadLiftByGraph b(targets());
  b.conf(("gfa=" + t.dir.file("g.gfa")).c_str());
  testing::internal::CaptureStderr();
  std::string e = error([&] { b.setHaps({{"HG1#1#chr1#0", 0, 200}, {"chrX", 0, 10}, {"chrY", 0, 10}}); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "chrX\nchrY\n");
  EXPECT_EQ(e, "Error: some contigs in input bam are not in graph");
}

// Graphs the lift cannot use: refused at the load, with the line or the
// segment named, on every load path (mapped on one thread and on four, and
// a stream).
TEST(GraphLift, GraphCases) {
  const std::string s1 = "S\t1\tACGT\tSN:Z:GRCh38#0#chr1\tSO:i:0\n";
  const std::string s2 = "S\t2\tAC\tSN:Z:GRCh38#0#chr1\tSO:i:4\n";
  const std::string w = "W\tHG1\t1\tchr1\t0\t6\t>1>2\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"placed", s1 + s2 + w, ""},
      {"links without overlap", s1 + s2 + "L\t1\t+\t2\t+\t0M\nL\t2\t-\t1\t-\t*\tRC:i:3\n" + w, ""},
      {"link before its segments", "L\t1\t+\t2\t+\t0M\n" + s1 + s2 + w, ""},
      {"zero-length overlap operations", s1 + s2 + "L\t1\t+\t2\t+\t0M0I\n" + w, ""},
      {"no placement tags", "S\t1\tACGT\nS\t2\tAC\n" + w,
       "graph has no reference coordinates: the reference segments need SN/SO tags (SN:Z:GRCh38#0#<contig> "
       "SO:i:<0-based offset>)\n"},
      {"a path without placement tags", "S\t1\tACGT\nS\t2\tAC\nP\tGRCh38#0#chr1\t1+,2+\t*\n" + w,
       "graph has no reference coordinates"},
      {"SN without SO", s1 + "S\t2\tAC\tSN:Z:GRCh38#0#chr1\n" + w,
       "segment 2 has an SN tag but no SO tag (or a negative one): its offset on the reference is not known\n"},
      {"negative SO", s1 + "S\t2\tAC\tSN:Z:GRCh38#0#chr1\tSO:i:-4\n" + w, "segment 2 has an SN tag but no SO"},
      {"overlap", s1 + s2 + "L\t1\t+\t2\t+\t5M\n" + w,
       "Unsupported overlap 5M in L line L 1 + 2 + 5M: only links without overlap (0M or *) can be lifted "
       "through\n"},
      {"malformed overlap", s1 + s2 + "L\t1\t+\t2\t+\txyz\n" + w, "Malformed overlap xyz in L line L 1 + 2 + xyz\n"},
      {"overlap without length", s1 + s2 + "L\t1\t+\t2\t+\tM\n" + w, "Malformed overlap M in L line"},
      {"overlap without operation", s1 + s2 + "L\t1\t+\t2\t+\t12\n" + w, "Malformed overlap 12 in L line"},
      {"empty overlap", s1 + s2 + "L\t1\t+\t2\t+\t\tRC:i:1\n" + w, "Malformed overlap  in L line"},
      {"no overlap field", s1 + s2 + "L\t1\t+\t2\t+\n" + w, "Malformed L line L 1 + 2 +\n"},
      {"bad orientation", s1 + s2 + "L\t1\tx\t2\t+\t0M\n" + w, "Malformed L line L 1 x 2 + 0M\n"},
      {"bad segment id", s1 + s2 + "L\t1\t+\tseg2\t+\t0M\n" + w, "Malformed L line L 1 + seg2 + 0M\n"},
      {"link to a missing segment", s1 + s2 + "L\t1\t+\t9\t+\t0M\n" + w,
       "L line L 1 + 9 + 0M links segment 9, which no S line defines\n"},
      {"link from a missing segment", "L\t7\t-\t1\t+\t*\n" + s1 + s2 + w,
       "L line L 7 - 1 + * links segment 7, which no S line defines\n"},
      {"walk through a missing segment", s1 + s2 + "W\tHG1\t1\tchr1\t0\t6\t>1>3\n",
       "Undefined segment 3 in walk HG1#1#chr1#0\n"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::write_file(dir.file("g.gfa"), c.text);
    for (int threads : {1, 4}) {
      GFA::ReadLiftByGraph g(targets());
      g.gfa.load_threads = threads;
      std::string error;
      try {
        g.conf(("gfa=" + dir.file("g.gfa")).c_str());
      } catch (const Exception& e) {
        error = e.what();
      }
      if (c.error.empty())
        EXPECT_EQ(error, "") << threads;
      else
        EXPECT_NE(error.find(c.error), std::string::npos) << threads << ": " << error;
    }
    // The reader alone refuses the link and walk faults on a stream too.
    if (c.error.find("line") != std::string::npos || c.error.find("Undefined") != std::string::npos) {
      Loaded piped = load_piped(c.text);
      EXPECT_NE(piped.error.find(c.error), std::string::npos) << piped.error;
      Loaded mapped = load_text(c.text, 0, 4);
      EXPECT_EQ(mapped.error, piped.error);
    }
  }
}

// ---- choice ----

TEST(Lifter, MurmurHashEqualsStdHash) {
  std::mt19937 rng(98);
  for (int i = 0; i < 10000; ++i) {
    std::string key(rng() % 101, 0);
    for (char& c : key) c = static_cast<char>(rng() % 256);
    ASSERT_EQ(braxil::murmur_hash64a(key.data(), key.size(), 0xc70f6907), std::hash<std::string>()(key)) << i;
  }
}

class ChoiceTest : public ::testing::Test {
 protected:
  using AlignInfo = braxil::Lifter::AlignInfo;
  ChoiceTest() : workers(1), t() {
    out.add_contig("chr1", 100000);
    out.add_contig("chr2", 100000);
    in.add_contig("HG1#1#chr1#0", 200);
    null_stage = new braxil::NullWriter(workers.pool(), 1 << 16, 2);
    lifter = new braxil::Lifter(workers.pool(), 1 << 16, 2, 1, null_stage, &t.lifter, out, in, 0);
  }
  ~ChoiceTest() override {
    delete lifter;
    delete null_stage;
  }
  static AlignInfo a(int tid, int s, int e, bool rev, int nm) {
    AlignInfo x;
    x.tid = tid;
    x.sloc = s;
    x.eloc = e;
    x.off_s = 0;
    x.off_e = e - s;
    x.cigar = {static_cast<uint32_t>(e - s) << 4};
    x.rev = rev;
    x.nm = nm;
    x.score = 30 * nm;
    return x;
  }
  int choose(std::vector<AlignInfo> a0, std::vector<AlignInfo> a1, AlignInfo chosen[2]) {
    int qual = 0;
    braxil::Lifter::mergeOverlaps(a0);
    braxil::Lifter::mergeOverlaps(a1);
    lifter->choose(a0, a1, chosen, qual);
    return qual;
  }
  braxil::WorkerPool workers;
  Tiny t;
  braxil::Header out, in;
  braxil::NullWriter* null_stage;
  braxil::Lifter* lifter;
};

TEST_F(ChoiceTest, Cases) {
  AlignInfo c[2];
  // A pair 300 bases apart in opposite orientations.
  EXPECT_EQ(choose({a(0, 1000, 1100, false, 1)}, {a(0, 1200, 1300, true, 0)}, c), 40);
  EXPECT_EQ(c[0].sloc, 1000);
  EXPECT_EQ(c[1].sloc, 1200);
  // Single-end: one candidate, a second one with NM one higher, NM two
  // higher in either order.
  AlignInfo d[2];
  EXPECT_EQ(choose({a(0, 1000, 1100, false, 1)}, {}, d), 40);
  EXPECT_EQ(choose({a(0, 1000, 1100, false, 1), a(0, 5000, 5100, false, 2)}, {}, d), 30);
  EXPECT_EQ(choose({a(0, 1000, 1100, false, 3), a(0, 5000, 5100, false, 1)}, {}, d), 60);
  EXPECT_EQ(d[0].sloc, 5000);
  AlignInfo e[2];
  EXPECT_EQ(choose({a(0, 1000, 1100, false, 1), a(0, 5000, 5100, false, 3)}, {}, e), 40);
  EXPECT_EQ(e[0].sloc, 1000);
  // Overlapping candidates are thinned to the lower NM: no competitor.
  AlignInfo g[2];
  EXPECT_EQ(choose({a(0, 1000, 1100, false, 2), a(0, 1050, 1150, false, 1)}, {}, g), 40);
  EXPECT_EQ(g[0].sloc, 1050);
  // No eligible pair: different contigs, or one strand.
  for (auto mate : {a(1, 1200, 1300, true, 0), a(0, 1200, 1300, false, 0)}) {
    AlignInfo n[2];
    EXPECT_EQ(choose({a(0, 1000, 1100, false, 0)}, {mate}, n), 0);
    EXPECT_EQ(n[0].tid, -1);
    EXPECT_EQ(n[1].tid, -1);
  }
  // Two equal pairs: quality 0, the lower hash of the candidate texts wins,
  // whatever the order.
  std::vector<AlignInfo> x0 = {a(0, 1000, 1100, false, 0), a(0, 20000, 20100, false, 0)};
  std::vector<AlignInfo> x1 = {a(0, 1200, 1300, true, 0), a(0, 20200, 20300, true, 0)};
  AlignInfo t1[2], t2[2];
  EXPECT_EQ(choose(x0, x1, t1), 0);
  std::reverse(x0.begin(), x0.end());
  std::reverse(x1.begin(), x1.end());
  EXPECT_EQ(choose(x0, x1, t2), 0);
  EXPECT_EQ(t1[0].sloc, t2[0].sloc);
  std::string k1 = lifter->text(a(0, 1000, 1100, false, 0)) + lifter->text(a(0, 1200, 1300, true, 0));
  std::string k2 = lifter->text(a(0, 20000, 20100, false, 0)) + lifter->text(a(0, 20200, 20300, true, 0));
  EXPECT_EQ(t1[0].sloc, std::hash<std::string>()(k1) < std::hash<std::string>()(k2) ? 1000 : 20000);
}

// ---- whole runs ----

std::string lift_data() {
  const std::string data = PELMORIX_BINARY_DIR "/testdata/braxil_lift_1";
  const std::string script = PELMORIX_SOURCE_DIR "/tests/driver/braxil/lift_graph.py";
  const std::string make = "mkdir -p '" + data + "' && cd '" + data + "' && flock lock sh -c '"
      "if ! test -f done || ! cmp -s make.py " + script + "; then rm -f done && cp " + script + " make.py && "
      "python3 make.py && samtools faidx ref.fa && bwa index hap.fa 2>/dev/null && "
      "dwgsim -o 1 -z 98 -N 6000 -1 100 -2 100 -d 300 -s 30 -r 0.0005 -y 0 hap.fa sim >/dev/null 2>&1 && "
      "bwa mem -a -t 4 hap.fa sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz 2>/dev/null > hap.sam && "
      "samtools view --no-PG -b -o hap.bam hap.sam && samtools view hap.bam > hap.txt && "
      "rm -f sim.* hap.fa.bwt hap.fa.sa hap.fa.pac hap.fa.ann hap.fa.amb && touch done; fi'";
  return testutil::run(make) == 0 ? data : std::string();
}

class LiftRun : public BraxilTest {
 protected:
  void SetUp() override {
    BraxilTest::SetUp();
    if (HasFatalFailure()) return;
    data = lift_data();
    ASSERT_FALSE(data.empty()) << "lift data could not be made (python3, samtools, bwa, dwgsim)";
    for (const char* f : {"ref.fa.fai", "graph.gfa", "graph_p.gfa", "hap.sam", "hap.bam", "hap.txt", "truth.tsv",
                          "events.tsv"})
      ASSERT_EQ(testutil::run("ln -sf '" + data + "/" + f + "' '" + dir.file(f) + "'"), 0);
  }
  std::string judge(const std::string& bam, int* status) {
    sh("samtools view " + bam + " > lifted.txt");
    return sh("python3 " PELMORIX_SOURCE_DIR "/tests/driver/braxil/lift_judge.py truth.tsv events.tsv hap.txt "
              "lifted.txt", status);
  }
  std::string data;
};

TEST_F(LiftRun, SortedOutputMatchesTheTruth) {
  Result r = bx("lift -g graph.gfa -F ref.fa.fai -i hap.bam -o lifted.bam -t 4");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("samtools quickcheck lifted.bam && echo ok"), "ok\n");
  int status = -1;
  std::string verdict = judge("lifted.bam", &status);
  EXPECT_EQ(status, 0) << verdict;
  // Header: the writer's HD line, the targets in place of the first @SQ,
  // the input's @PG kept.
  std::string hdr = sh("samtools view --no-PG -H lifted.bam");
  EXPECT_EQ(hdr.substr(0, hdr.find("@PG")),
            "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:50000\n@SQ\tSN:chr2\tLN:50000\n");
  EXPECT_NE(hdr.find("@PG\tID:bwa"), std::string::npos);
  // The index against samtools' own: idxstats and 200 seeded regions.
  sh("cp lifted.bam copy.bam && samtools index copy.bam");
  EXPECT_EQ(sh("samtools idxstats lifted.bam"), sh("samtools idxstats copy.bam"));
  std::mt19937 rng(9802);
  std::string regions;
  for (int i = 0; i < 200; ++i) {
    uint32_t a = rng() % 50000, b = a + rng() % 5000;
    regions += std::string(rng() % 2 ? "chr1" : "chr2") + ":" + std::to_string(a + 1) + "-" + std::to_string(b + 1) + "\n";
  }
  testutil::write_file(f("regions.txt"), regions);
  std::string ours = sh("while read r; do samtools view -c -X lifted.bam lifted.bam.bai \"$r\"; done < regions.txt");
  std::string theirs = sh("while read r; do samtools view -c -X copy.bam copy.bam.bai \"$r\"; done < regions.txt");
  EXPECT_EQ(ours, theirs);
  EXPECT_NE(ours, std::string(200, '0'));
}

TEST_F(LiftRun, SameBytesForEveryFormAndThreadCount) {
  // num_parts absent (and 0 below): (threads + 3) / 4 parts.
  Result r = bx("lift -g graph.gfa -F ref.fa.fai -i hap.bam -o a.bam -t 8");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Merging 2 segs\n"), std::string::npos) << r.err;
  r = bx("lift -g graph.gfa -F ref.fa.fai -i hap.sam -o b.bam -t 1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("cmp a.bam b.bam && cmp a.bam.bai b.bam.bai && echo same"), "same\n");
  // The path form of the haplotype walk gives the same file.
  r = bx("lift -g graph_p.gfa -F ref.fa.fai -i hap.bam -o c.bam -t 8 -p 0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Merging 2 segs\n"), std::string::npos) << r.err;
  EXPECT_EQ(sh("cmp a.bam c.bam && echo same"), "same\n");
}

// The header text and reference names of a BAM file, read raw.
std::pair<std::string, std::vector<std::string>> bam_header(const std::string& raw) {
  auto i32 = [&](size_t at) {
    int32_t v;
    memcpy(&v, raw.data() + at, 4);
    return v;
  };
  size_t at = 4;
  int32_t l_text = i32(at);
  std::string text = raw.substr(8, static_cast<size_t>(l_text));
  at = 8 + static_cast<size_t>(l_text);
  int32_t n_ref = i32(at);
  at += 4;
  std::vector<std::string> names;
  for (int32_t i = 0; i < n_ref; ++i) {
    int32_t l = i32(at);
    names.push_back(raw.substr(at + 4, static_cast<size_t>(l - 1)));
    at += 8 + static_cast<size_t>(l);
  }
  return {text, names};
}

TEST_F(LiftRun, StandardOutput) {
  sh("(printf '@HD\\tVN:1.6\\tSO:coordinate\\tGO:query\\n'; cat hap.sam) > hd.sam");
  ASSERT_EQ(bx("lift -g graph.gfa -F ref.fa.fai -i hd.sam -o sorted.bam -t 2").status, 0);
  Result r = bx("lift -g graph.gfa -F ref.fa.fai -i hd.sam -t 4 > out.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("ls *.bai"), "sorted.bam.bai\n");  // no index for standard output
  EXPECT_EQ(sh("samtools view out.bam | LC_ALL=C sort | md5sum"), sh("samtools view sorted.bam | LC_ALL=C sort | md5sum"));
  EXPECT_EQ(sh("samtools view -H out.bam | head -1"), "@HD\tVN:1.6\tSO:unsorted\tGO:query\n");
  EXPECT_EQ(sh("samtools view -H sorted.bam | head -1"), "@HD\tVN:1.6\tSO:coordinate\n");
  // An input without @SQ lines (so unmapped records only): no @SQ text, the
  // targets still in the reference list.
  sh("(echo '@RG\tID:r'; printf 'u1\\t4\\t*\\t0\\t0\\t*\\t*\\t0\\t0\\tACGT\\tIIII\\n') > nosq.sam");
  r = bx("lift -g graph.gfa -F ref.fa.fai -i nosq.sam -o nosq.bam -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  auto [text, names] = bam_header(sh("bgzip -dc nosq.bam"));
  EXPECT_EQ(text, "@HD\tVN:1.6\tSO:coordinate\n@RG\tID:r\n");
  EXPECT_EQ(names, (std::vector<std::string>{"chr1", "chr2"}));
  EXPECT_EQ(sh("samtools view -c nosq.bam"), "0\n");
}

// Hand-made groups on the tiny graph: two primaries of one mate, a mate
// whose only lift comes from a hard-clipped supplementary record, and an
// alignment past the end of its walk.
TEST_F(BraxilTest, LiftHandMadeGroups) {
  testutil::write_file(f("g.gfa"), expand(kTinyGraph));
  testutil::write_file(f("t.fai"), "chr1\t100000\t6\t60\t61\n");
  const std::string s50(50, 'A'), q50(50, 'I');
  std::string sam = "@SQ\tSN:HG1#1#chr1#0\tLN:1000\n@SQ\tSN:HG3#1#chr1#0\tLN:504\n@SQ\tSN:HG4#1#chr1#0\tLN:130\n";
  auto rec = [&](const std::string& name, int flag, const std::string& ref, int pos, const std::string& cigar,
                 const std::string& seq, const std::string& qual) {
    sam += name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) + "\t60\t" + cigar +
           "\t*\t0\t0\t" + seq + "\t" + qual + "\tNM:i:0\n";
  };
  rec("dup", 0, "HG1#1#chr1#0", 11, "50M", s50, q50);
  rec("dup", 0, "HG1#1#chr1#0", 21, "50M", s50, q50);
  rec("hc", 0, "HG4#1#chr1#0", 1, "30M20S", s50, q50);
  rec("hc", 2048, "HG3#1#chr1#0", 61, "30H20M", std::string(20, 'A'), std::string(20, 'I'));
  rec("out", 0, "HG1#1#chr1#0", 191, "50M", s50, q50);
  rec("ok", 16, "HG1#1#chr1#0", 31, "50M", "ACGT" + std::string(46, 'C'), "ABCD" + std::string(46, 'I'));
  testutil::write_file(f("hand.sam"), sam);
  Result r = bx("lift -g g.gfa -F t.fai -i hand.sam -o hand.bam -t 2", "dbg=1 ");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Cigar length mismatch for read hc 20M 20 50\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: 1 alignments lie outside their walk and were not lifted\n"), std::string::npos);
  EXPECT_NE(r.err.find("Warning: 1 read groups with two primary records of one mate were skipped\n"),
            std::string::npos);
  // "ok" is lifted: 50M at 31 of HG1 is 1030 on chr1, the strand kept.
  // "hc" and "out" cannot be lifted and are written unmapped; "dup" is
  // skipped. The closing line accounts for every record.
  EXPECT_EQ(sh("samtools view hand.bam | sort"),
            "hc\t4\t*\t0\t0\t*\t*\t0\t0\t" + s50 + "\t" + q50 + "\tXM:i:0\n" +
                "ok\t16\tchr1\t1031\t40\t50M\t*\t0\t0\tACGT" + std::string(46, 'C') + "\tABCD" +
                std::string(46, 'I') + "\tXM:i:0\n" + "out\t4\t*\t0\t0\t*\t*\t0\t0\t" + s50 + "\t" + q50 +
                "\tXM:i:0\n");
  EXPECT_NE(r.err.find("lift: 6 records read: 1 written lifted, 2 written unmapped (not liftable onto the target); "
                       "not written: 1 secondary or supplementary, 0 unmapped in the input, 2 in skipped groups\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Warning: 2 records could not be lifted onto the target and were written unmapped\n"),
            std::string::npos);
  // The reverse walk flips the strand: sequence reverse-complemented,
  // qualities reversed.
  sam = "@SQ\tSN:HG2#1#chr1#0\tLN:200\nrv\t0\tHG2#1#chr1#0\t31\t60\t4M\t*\t0\t0\tAACG\tABCD\tMD:Z:4\n";
  testutil::write_file(f("rv.sam"), sam);
  testutil::write_file(f("g2.gfa"), expand(kTinyGraph));
  r = bx("lift -g g2.gfa -F t.fai -i rv.sam -o rv.bam -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("samtools view rv.bam"), "rv\t16\tchr1\t1167\t40\t4M\t*\t0\t0\tCGTT\tDCBA\tXD:Z:4\n");
}

// Input that is not grouped by read name is refused: by its header before
// any record is read, else when one block shows a name apart from itself.
// Every name-grouped order gives the same records.
TEST_F(LiftRun, InputOrder) {
  sh("samtools sort -o coord.bam hap.bam 2>/dev/null && samtools sort -n -o name.bam hap.bam 2>/dev/null");
  sh("samtools view -h coord.bam | grep -v '^@HD' > nohd.sam");
  Result r = bx("lift -g graph.gfa -F ref.fa.fai -i coord.bam -o o.bam -t 2");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lift needs input grouped by read name (samtools sort -n, or the aligner's own order): "
                       "coord.bam is sorted by coordinate\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("reads:"), std::string::npos);
  for (const char* out : {"-o o.bam", "> o.bam"}) {
    SCOPED_TRACE(out);
    r = bx(std::string("lift -g graph.gfa -F ref.fa.fai -i nohd.sam -t 4 ") + out);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("lift needs input grouped by read name (samtools sort -n, or the aligner's own order): "
                         "the records of read "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" are not together\n"), std::string::npos) << r.err;
    sh("rm -f o.bam");
  }
  EXPECT_FALSE(testutil::file_exists(f("o.bam")));
  EXPECT_FALSE(testutil::file_exists(f("o.bam.bai")));
  // The aligner's order and samtools' name order: the same records.
  ASSERT_EQ(bx("lift -g graph.gfa -F ref.fa.fai -i hap.bam -o a.bam -t 4").status, 0);
  r = bx("lift -g graph.gfa -F ref.fa.fai -i name.bam -o n.bam -t 4");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("samtools view a.bam | LC_ALL=C sort | md5sum"), sh("samtools view n.bam | LC_ALL=C sort | md5sum"));
}

// Reads the graph cannot place are written unmapped, with mate fields that
// agree with each other (an unmapped mate at its placed mate's position),
// and the closing line says how many: a run never ends with status 0 and
// fewer records than it read without saying so.
TEST_F(LiftRun, UnliftableReadsAreWrittenUnmapped) {
  // A good graph: every record accounted for.
  Result r = bx("lift -g graph.gfa -F ref.fa.fai -i hap.bam -o good.bam -t 4");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string total = sh("samtools view -c hap.bam | tr -d '\\n'");
  EXPECT_NE(r.err.find("lift: " + total + " records read: "), std::string::npos) << r.err;
  // One reference segment in mid chr1 placed 3000 bases off: reads across
  // its ends cannot be lifted.
  const std::string moved = sh("awk -F'\\t' '$1==\"S\" && $4==\"SN:Z:GRCh38#0#chr1\" {n++; if (n==40) {print $2; exit}}' graph.gfa");
  ASSERT_FALSE(moved.empty());
  sh("awk -F'\\t' 'BEGIN{OFS=\"\\t\"} $1==\"S\" && $2==\"" + moved.substr(0, moved.size() - 1) +
     "\" {split($5,a,\":\"); $5=\"SO:i:\" (a[3]+3000)} {print}' graph.gfa > off.gfa");
  ASSERT_NE(sh("cmp -s graph.gfa off.gfa || echo differ"), "");
  r = bx("lift -g off.gfa -F ref.fa.fai -i hap.bam -o off.bam -t 4");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string unmapped = sh("samtools view -c -f 4 off.bam | tr -d '\\n'");
  EXPECT_NE(unmapped, "0");
  EXPECT_NE(r.err.find(" written unmapped (not liftable onto the target)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: " + unmapped + " records could not be lifted onto the target and were written "
                       "unmapped\n"),
            std::string::npos)
      << r.err;
  // The same primary records come out as from the good graph, and the mate
  // fields agree: samtools fixmate finds nothing to change in them.
  EXPECT_EQ(sh("samtools view -c good.bam"), sh("samtools view -c off.bam"));
  EXPECT_EQ(sh("samtools view good.bam | cut -f 1 | LC_ALL=C sort | md5sum"),
            sh("samtools view off.bam | cut -f 1 | LC_ALL=C sort | md5sum"));
  EXPECT_EQ(sh("samtools view -c -f 64 good.bam"), sh("samtools view -c -f 64 off.bam"));
  sh("samtools sort -n -o byname.bam off.bam 2>/dev/null && samtools view byname.bam > byname.sam && "
     "samtools fixmate -O sam byname.bam - | grep -v '^@' > fixed.sam");
  testutil::write_file(f("mates.py"),
                       "import collections, sys\n"
                       "def rows(p):\n"
                       "    recs = collections.defaultdict(list)\n"
                       "    for line in open(p):\n"
                       "        f = line.split('\\t')\n"
                       "        recs[f[0]].append(f)\n"
                       "    out = []\n"
                       "    for name, fs in recs.items():\n"
                       "        # pairs with an unmapped mate (fixmate drops a lone mate's pairing)\n"
                       "        if len(fs) == 2 and any(int(f[1]) & 12 for f in fs):\n"
                       "            out += [(f[0], int(f[1]) & 0xED, f[2], f[3], f[6], f[7]) for f in fs]\n"
                       "    return sorted(out)\n"
                       "a, b = rows(sys.argv[1]), rows(sys.argv[2])\n"
                       "print(len(a), a == b)\n");
  EXPECT_EQ(sh("python3 mates.py byname.sam fixed.sam | cut -d' ' -f 2"), "True\n");
  EXPECT_NE(sh("python3 mates.py byname.sam fixed.sam | cut -d' ' -f 1"), "0\n");
  // samtools agrees with the index over the unmapped records too.
  sh("cp off.bam copy.bam && samtools index copy.bam");
  EXPECT_EQ(sh("samtools idxstats off.bam"), sh("samtools idxstats copy.bam"));
  EXPECT_EQ(sh("samtools quickcheck off.bam && echo ok"), "ok\n");
}

// Graphs whose placement tags are missing stop the run before a record is
// read: no output, no statistics of a run.
TEST_F(LiftRun, GraphWithoutReferenceCoordinates) {
  sh("sed 's/\\tSN:Z:[^\\t]*//; s/\\tSO:i:[0-9]*//' graph.gfa > bare.gfa");
  sh("sed 's/\\tSO:i:[0-9]*//' graph.gfa > noso.gfa");
  for (const char* g : {"bare.gfa", "noso.gfa"}) {
    SCOPED_TRACE(g);
    Result r = bx(std::string("lift -g ") + g + " -F ref.fa.fai -i hap.bam -o o.bam -t 2");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(std::string(g) + (g[0] == 'b' ? ": graph has no reference coordinates: the reference "
                                                         "segments need SN/SO tags"
                                                       : ": segment 7 has an SN tag but no SO tag")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("reads:"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::file_exists(f("o.bam")));
  }
}

TEST_F(LiftRun, CommandLineAndInputErrors) {
  sh("printf 'chr1\\t50000\\t6\\t60\\t61\\nchr2\\tx\\n' > bad.fai");
  sh("printf 'chr1\\t50000\\t6\\t60\\t61\\nchr3\\t50000\\t50819\\t60\\t61\\n' > other.fai");
  sh("printf 'S\\t1\\tACGT\\tSN:Z:GRCh38#0#chr1\\tSO:i:0\\n# comment\\n' > bad.gfa");
  struct Case {
    std::string args;
    int status;
    std::string has;
  };
  const std::string usage = "Usage: braxil lift [options]\n\nOptions:\n";
  const std::vector<Case> cases = {
      {"lift", 1, usage},
      {"lift -t 0 -i hap.bam", 1, "Invalid thread count 0\n"},
      {"lift -x 1 -i hap.bam", 1, "Unknown option '-x'\n"},
      {"lift -i hap.bam extra", 1, "Incorrect number of parameters\n" + usage},
      {"lift -i hap.bam -g graph.gfa", 1, "Missing target fa idx file\n"},
      {"lift -i hap.bam -F ref.fa.fai", 1, "Missing gfa file\n"},
      {"lift -i hap.bam -F ref.fa.fai -g bad.gfa -o o.bam", 255, "Not support line type # comment"},
      {"lift -i hap.bam -F ref.fa.fai -g none.gfa -o o.bam", 255, "Failed to open none.gfa"},
      // A graph path that opens but cannot be read is no empty graph.
      {"lift -i hap.bam -F ref.fa.fai -g . -o o.bam", 255, "Failed to read .: Is a directory\n"},
      {"lift -i hap.bam -F other.fai -g graph.gfa -o o.bam", 255, "Failed to parse ref GRCh38#0#chr2 in S line "},
      {"lift -i hap.bam -F bad.fai -g graph.gfa -o o.bam", 1, "FASTA: Malformed index entry at line 2\n"},
      {"lift -i hap.bam -F ref.fa.fai -g graph.gfa -P HG1#1# -o o.bam", 255, "Failed to parse ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = bx(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.has), std::string::npos) << r.err;
  }
  // Malformed index: stops before the graph is loaded.
  EXPECT_EQ(bx("lift -i hap.bam -F bad.fai -g graph.gfa -o o.bam").err.find("load graph start"), std::string::npos);
  // Input contigs that are not walks of the graph: each listed, then the message.
  sh("samtools view -H hap.sam | sed 's/HG2#1#chr2#0/HGX#1#chr2#0/; s/HG1#1#chr2#0/HGY#1#chr2#0/' > odd.sam");
  Result r = bx("lift -i odd.sam -F ref.fa.fai -g graph.gfa -o o.bam -t 2");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("HGY#1#chr2#0\nHGX#1#chr2#0\nError: some contigs in input bam are not in graph"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(testutil::file_exists(f("o.bam")));
  // dbg=2: the graph summary and the candidate lists.
  sh("head -400 hap.sam > few.sam");
  r = bx("lift -i few.sam -F ref.fa.fai -g graph.gfa -o few.bam -t 2 -p 0", "dbg=2 ");
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  for (const char* text : {"Set REF in gfa:\nGRCh38#0#chr1\t0\t50000\n", "Total ", "HG1#1#chr1#0 49998 ",
                           "lift read_on_hap : ", "candidates for read ", "Read0 : ", "aligned flags (t, t)\n"})
    EXPECT_NE(r.err.find(text), std::string::npos) << text;
}

}  // namespace
