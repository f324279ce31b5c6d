// The reference-aware transforms in driver runs over reads simulated with
// dwgsim on a seeded reference rich in repeats and aligned with bwa mem:
// indel left-alignment judged by bcftools norm and samtools calmd, and the
// clipping transforms by samtools quickcheck and samtools view.
//
// bwa mem already writes its indels leftmost, so the input of the
// left-alignment runs is bwa's output with every indel moved right as far
// as the bases allow (keeping one aligned base after it); the transform
// must find bwa's placement again.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

using testutil::run;
using testutil::run_output;
using testutil::TempDir;

namespace {

// Moves every indel between two match blocks right over the block after it
// while the bases allow, keeping one base of that block.
const char* kRightShift = R"(import re, sys
ref = ''.join(l.strip() for l in open('ref.fa') if not l.startswith('>'))
for line in sys.stdin:
    f = line.rstrip('\n').split('\t')
    if line.startswith('@') or ('I' not in f[5] and 'D' not in f[5]):
        sys.stdout.write(line)
        continue
    ops = [[int(n), o] for n, o in re.findall(r'(\d+)([MIDNSHP=X])', f[5])]
    seq, q, r = f[9], 0, int(f[3]) - 1
    for i, (n, o) in enumerate(ops):
        if o in 'ID' and 0 < i < len(ops) - 1 and ops[i - 1][1] == 'M' and ops[i + 1][1] == 'M':
            g, k = ops[i + 1][0], 0
            s, c = (seq, q) if o == 'I' else (ref, r)
            while k < g - 1 and c + n + k < len(s) and s[c + k] == s[c + n + k]:
                k += 1
            ops[i - 1][0] += k
            ops[i + 1][0] -= k
            q += k
            r += k
        if o in 'MIS=X':
            q += n
        if o in 'MDN=X':
            r += n
    f[5] = ''.join('%d%s' % (n, o) for n, o in ops)
    sys.stdout.write('\t'.join(f) + '\n')
)";

using Row = std::vector<std::string>;

std::vector<Row> rows(const std::string& text) {
  std::vector<Row> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '@') continue;
    Row row;
    std::istringstream f(line);
    std::string field;
    while (std::getline(f, field, '\t')) row.push_back(field);
    out.push_back(row);
  }
  return out;
}

// Records by name and flag (keys seen twice are left out).
std::map<std::string, Row> byKey(const std::string& text) {
  std::map<std::string, Row> m;
  std::map<std::string, int> seen;
  for (Row& r : rows(text)) {
    std::string key = r[0] + "/" + r[1];
    if (++seen[key] == 1) m[key] = r; else m.erase(key);
  }
  return m;
}

std::string tag(const Row& r, const std::string& name) {
  for (size_t i = 11; i < r.size(); ++i)
    if (r[i].compare(0, 3, name + ":") == 0) return r[i].substr(5);
  return "";
}

std::vector<std::pair<int, char>> cigarOps(const std::string& c) {
  std::vector<std::pair<int, char>> ops;
  int n = 0;
  for (char ch : c) {
    if (isdigit(static_cast<unsigned char>(ch))) {
      n = n * 10 + (ch - '0');
    } else {
      ops.emplace_back(n, ch);
      n = 0;
    }
  }
  return ops;
}

class LeftAlignCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"samtools", "bcftools", "dwgsim", "bwa", "python3"})
      if (!testutil::have_tool(tool)) return;
    tmp = new TempDir;
    // 150 kb of random bases with a homopolymer or a short tandem repeat
    // every 150 to 400 bases, so that many indels have several places.
    std::mt19937 rng(20261217);
    const char* b = "ACGT";
    std::string& s = ref();
    while (s.size() < 150000) {
      int gap = 150 + static_cast<int>(rng() % 250);
      for (int i = 0; i < gap; ++i) s += b[rng() % 4];
      int unit = 1 + static_cast<int>(rng() % 3);
      std::string u;
      for (int i = 0; i < unit; ++i) u += b[rng() % 4];
      int copies = (unit == 1 ? 8 : 4) + static_cast<int>(rng() % 6);
      for (int i = 0; i < copies; ++i) s += u;
    }
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < s.size(); i += 60) fa += s.substr(i, 60) + "\n";
    testutil::write_file(tmp->file("ref.fa"), fa);
    std::string cmd = "cd '" + tmp->path() +
                      "' && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null"
                      " && dwgsim -o 1 -z 11 -N 5000 -1 100 -2 100 -e 0.002 -E 0.002 -r 0.004 -R 0.6 -X 0.4 -y 0"
                      " ref.fa sim >/dev/null 2>&1"
                      " && bwa mem -R '@RG\\tID:sim\\tSM:sim' ref.fa sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz"
                      " 2>/dev/null | samtools sort -o bwa.bam - 2>/dev/null && samtools index bwa.bam"
                      " && samtools view -h bwa.bam | python3 rshift.py | samtools view -b -o in.bam -"
                      " && samtools index in.bam";
    testutil::write_file(tmp->file("rshift.py"), kRightShift);
    if (run(cmd) != 0) {
      delete tmp;
      tmp = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }
  void SetUp() override {
    if (!tmp) PELMORIX_TOOL_MISSING() << "samtools, bcftools, dwgsim, bwa and python3 are needed";
  }
  static std::string& ref() {
    static std::string s;
    return s;
  }
  static std::string view(const std::string& bam, const std::string& cmd = "samtools view") {
    int st = 0;
    std::string out = run_output("cd '" + tmp->path() + "' && " + cmd + " " + bam + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0) << cmd << " " << bam;
    return out;
  }
  static TempDir* tmp;
};

TempDir* LeftAlignCli::tmp = nullptr;

TEST_F(LeftAlignCli, IndelsEndLeftAlignedAsBcftoolsNormWants) {
  auto o = drivertest::runDriver(tmp->path(), "-r ref.fa -i in.bam -t 3 --read_filter IndelLeftAlignReadTransform,stat=2"
                                              " --algo ReadWriter out.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("IndelLeftAlignReadTransform stat:\nreads: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("indel\tshift\tcounts\n"), std::string::npos) << o.err;
  EXPECT_EQ(run("cd '" + tmp->path() + "' && samtools quickcheck out.bam"), 0);

  auto before = byKey(view("in.bam")), after = byKey(view("out.bam"));
  ASSERT_EQ(before.size(), after.size());
  const std::string& s = ref();

  // Every indel of a changed read whose left match block agrees with the
  // reference, as a VCF record with the read's key and the indel's number
  // as its ID.
  std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(s.size()) +
                    ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  struct Indel {
    long pos;  // 1-based VCF position
    std::string refAllele, alt;
    bool firstBlockDeletion;
    long blockStart;  // 1-based start of the match block on its left
  };
  std::map<std::string, Indel> indels;
  int changed = 0, onlyShifted = 0;
  std::map<std::string, std::string> shiftedNM;
  for (const auto& [key, out] : after) {
    const Row& in = before.at(key);
    if (out[5] == in[5]) continue;
    ++changed;
    EXPECT_EQ(out[3], in[3]) << key;  // the position never moves
    EXPECT_EQ(out[9], in[9]) << key;
    auto ops = cigarOps(out[5]);
    auto inOps = cigarOps(in[5]);
    auto count = [](const std::vector<std::pair<int, char>>& v, char op) {
      int n = 0, len = 0;
      for (auto& [l, c] : v)
        if (c == op) ++n, len += l;
      return std::make_pair(n, len);
    };
    if (count(ops, 'I') == count(inOps, 'I') && count(ops, 'D') == count(inOps, 'D')) {
      ++onlyShifted;
      shiftedNM[key] = "";
    }
    long r = std::stol(out[3]) - 1;  // 0-based reference cursor
    size_t q = 0;
    int blocks = 0;
    long blockStart = -1;
    bool blockMatches = false;
    for (size_t i = 0; i < ops.size(); ++i) {
      auto [n, op] = ops[i];
      if (op == 'M') {
        ++blocks;
        blockStart = r;
        blockMatches = true;
        for (int k = 0; k < n; ++k) blockMatches &= out[9][q + k] == s[r + k];
        q += n, r += n;
      } else if (op == 'I' || op == 'D') {
        bool left = i > 0 && ops[i - 1].second == 'M' && blockMatches;
        if (left && r >= 1) {
          Indel d;
          d.pos = r;  // anchor base at 0-based r - 1
          d.blockStart = blockStart + 1;
          d.firstBlockDeletion = op == 'D' && blocks == 1;
          if (op == 'I') {
            d.refAllele = s.substr(r - 1, 1);
            d.alt = d.refAllele + out[9].substr(q, n);
          } else {
            d.refAllele = s.substr(r - 1, n + 1);
            d.alt = s.substr(r - 1, 1);
          }
          std::string id = key + "#" + std::to_string(i);
          indels[id] = d;
          vcf += "chr1\t" + std::to_string(d.pos) + "\t" + id + "\t" + d.refAllele + "\t" + d.alt + "\t.\t.\t.\n";
        }
        if (op == 'I') q += n; else r += n;
        blockMatches = false;
      } else if (op == 'S') {
        q += n;
      } else if (op == 'N') {
        r += n;
      }
    }
  }
  EXPECT_GT(changed, 200);
  EXPECT_GT(indels.size(), 200u);
  // bwa's own placement comes back.
  auto bwa = byKey(view("bwa.bam"));
  int same = 0;
  for (const auto& [key, out] : after) same += bwa.at(key)[5] == out[5];
  EXPECT_GE(same, static_cast<int>(after.size()) * 99 / 100);
  testutil::write_file(tmp->file("indels.vcf"), vcf);
  int st = 0;
  std::string normed =
      run_output("cd '" + tmp->path() + "' && bcftools norm -f ref.fa indels.vcf 2>/dev/null", &st);
  ASSERT_EQ(st, 0);
  int seen = 0, firstBlockMoved = 0;
  for (const Row& v : rows(normed)) {
    if (v.size() < 5 || v[0][0] == '#') continue;
    auto it = indels.find(v[2]);
    ASSERT_NE(it, indels.end()) << v[2];
    ++seen;
    const Indel& d = it->second;
    long pos = std::stol(v[1]);
    if (d.firstBlockDeletion && pos != d.pos) {
      // Held back only because it would pass the first match block.
      ++firstBlockMoved;
      EXPECT_LT(pos, d.blockStart) << v[2];
      continue;
    }
    EXPECT_EQ(pos, d.pos) << v[2];
    EXPECT_EQ(v[3], d.refAllele) << v[2];
    EXPECT_EQ(v[4], d.alt) << v[2];
  }
  EXPECT_EQ(seen, static_cast<int>(indels.size()));
  EXPECT_LT(firstBlockMoved, seen / 4);

  // calmd's NM of a read that was only shifted is the one of its input.
  auto inNM = byKey(view("in.bam ref.fa", "samtools calmd")), outNM = byKey(view("out.bam ref.fa", "samtools calmd"));
  EXPECT_GT(onlyShifted, 200);
  for (const auto& [key, unused] : shiftedNM) EXPECT_EQ(tag(outNM.at(key), "NM"), tag(inNM.at(key), "NM")) << key;

  // One thread writes the same records.
  auto one = drivertest::runDriver(tmp->path(), "-r ref.fa -i in.bam -t 1 --read_filter IndelLeftAlignReadTransform"
                                                " --algo ReadWriter one.bam");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(view("one.bam"), view("out.bam"));
}

TEST_F(LeftAlignCli, ClippingTransformsWriteReadableRecords) {
  auto o = drivertest::runDriver(tmp->path(),
                                 "-r ref.fa -i in.bam -t 2 --read_filter ClipPalindromeReadTransform,min_palindrome_size=2"
                                 " --read_filter Clip3EndSoftclipNearHomopolymerReadTransform,min_hp_len=4"
                                 " --read_filter IndelLeftAlignReadTransform --algo ReadWriter clip.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(run("cd '" + tmp->path() + "' && samtools quickcheck clip.bam"), 0);
  auto before = byKey(view("in.bam")), after = byKey(view("clip.bam"));
  ASSERT_EQ(before.size(), after.size());
  int clipped = 0;
  for (const auto& [key, out] : after) {
    const Row& in = before.at(key);
    // Query length of the CIGAR equals the bases (samtools view checks it
    // too); a clipped read lost bases at one end only.
    long qlen = 0;
    for (auto [n, op] : cigarOps(out[5]))
      if (op == 'M' || op == 'I' || op == 'S' || op == '=' || op == 'X') qlen += n;
    if (out[5] != "*") { EXPECT_EQ(qlen, static_cast<long>(out[9].size())) << key; }
    if (out[9].size() != in[9].size()) {
      ++clipped;
      EXPECT_TRUE(in[9].compare(0, out[9].size(), out[9]) == 0 ||
                  in[9].compare(in[9].size() - out[9].size(), out[9].size(), out[9]) == 0)
          << key;
    }
  }
  EXPECT_GT(clipped, 0);
  EXPECT_EQ(run("cd '" + tmp->path() + "' && samtools view -c clip.bam >/dev/null 2>&1"), 0);
  // Without a reference both reference-aware transforms refuse to start.
  auto bad = drivertest::runDriver(tmp->path(), "-i in.bam --read_filter IndelLeftAlignReadTransform --algo ReadWriter x.bam");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("IndelLeftAlignReadTransform: requires reference\n"), std::string::npos) << bad.err;
}

}  // namespace
