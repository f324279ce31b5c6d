// driver --read_filter end to end: the help topics of the filters, a table
// of filters run through `--algo ReadWriter` whose output samtools judges
// against its own selection of the same input, the CIGAR and repeat
// transforms checked by samtools quickcheck and calmd, and the faults of
// filter options and of filters that throw, each with its exit status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exception.h"
#include "driver/driver.h"
#include "driver/readfilter_sim.h"
#include "readdata/ReadFilter.h"
#include "readdata/filter_test_util.h"
#include "readdata/ReadFilterRegistry.h"
#include "driver_test_util.h"
#include "support/test_util.h"

using testutil::run;
using testutil::run_output;
using testutil::TempDir;

namespace {

using drivertest::kDriver;

std::string quote(const std::string& s) { return "'" + s + "'"; }

using drivertest::Outcome;
using drivertest::runDriver;
using drivertest::runMain;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }



// Records of a BAM as samtools prints them (header left out).
std::string records(const std::string& bam, const std::string& args = "", const std::string& post = "") {
  int st = 0;
  std::string cmd = "samtools view " + args + " " + quote(bam);
  if (!post.empty()) cmd += " | " + post;
  std::string out = run_output(cmd, &st);
  EXPECT_EQ(st, 0) << cmd;
  return out;
}

std::vector<std::vector<std::string>> fields(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '@') continue;
    std::vector<std::string> row;
    size_t from = 0;
    for (;;) {
      size_t tab = line.find('\t', from);
      row.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The value of a record's NM tag, "" without one.
std::string nmOf(const std::vector<std::string>& row) {
  for (size_t i = 11; i < row.size(); ++i)
    if (row[i].compare(0, 5, "NM:i:") == 0) return row[i].substr(5);
  return "";
}

using CigarOps = std::vector<std::pair<long, char>>;

CigarOps parseCigar(const std::string& text) {
  CigarOps ops;
  long n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
    } else {
      ops.emplace_back(n, c);
      n = 0;
    }
  }
  return ops;
}

// The same alignment written plainly: "=" and "X" as M, no zero-length
// operations, neighbours of one kind joined. Rewrites of this kind keep
// the edit distance.
CigarOps plain(const CigarOps& in) {
  CigarOps out;
  for (auto [n, op] : in) {
    if (op == '=' || op == 'X') op = 'M';
    if (n == 0) continue;
    if (!out.empty() && out.back().second == op)
      out.back().first += n;
    else
      out.emplace_back(n, op);
  }
  return out;
}

long queryLength(const CigarOps& ops) {
  long n = 0;
  for (auto [len, op] : ops)
    if (op == 'M' || op == 'I' || op == 'S' || op == '=' || op == 'X') n += len;
  return n;
}

// chr1 of the fixture: random bases with a short tandem repeat (a run of
// one base, or of a two- or three-base unit) every 300 bases, so that reads
// copied from it carry repeats to mask.
std::string makeReference(unsigned seed) {
  std::mt19937 rng(seed);
  std::string seq(100000, 'A');
  for (char& c : seq) c = "ACGT"[rng() % 4];
  for (size_t at = 150; at + 40 < seq.size(); at += 300) {
    std::string unit;
    for (unsigned u = 1 + rng() % 3; u > 0; --u) unit += "ACGT"[rng() % 4];
    const size_t span = 5 + rng() % 12;
    for (size_t i = 0; i < span; ++i) seq[at + i] = unit[i % unit.size()];
  }
  return seq;
}

class ReadFilterCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::have_tool("samtools") || !testutil::have_tool("python3")) return;
    tmp = new TempDir;
    reference = makeReference(424242);
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < reference.size(); i += 70) fa += reference.substr(i, 70) + "\n";
    testutil::write_file(tmp->file("ref.fa"), fa);
    testutil::write_file(tmp->file("sim.sam"), filtersim::generateSam(20261217, 2000, &reference));
    ready = run("cd " + quote(tmp->path()) +
                " && samtools faidx ref.fa && samtools sort --no-PG -o sim.bam sim.sam 2>/dev/null"
                " && samtools index sim.bam") == 0;
  }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }
  void SetUp() override {
    if (!tmp) PELMORIX_TOOL_MISSING() << "samtools and python3 are needed";
    ASSERT_TRUE(ready);
  }

  static std::string path(const std::string& name) { return tmp->file(name); }
  static std::string bam() { return path("sim.bam"); }
  // driver -r ref.fa -i sim.bam [extra] --algo ReadWriter out
  static Outcome readWriter(const std::string& extra, const std::string& out) {
    return runDriver(tmp->path(), "-r " + quote(path("ref.fa")) + " -i " + quote(bam()) + " " + extra +
                                      " --algo ReadWriter " + quote(out));
  }

  static TempDir* tmp;
  static std::string reference;
  static bool ready;
};
TempDir* ReadFilterCli::tmp = nullptr;
std::string ReadFilterCli::reference;
bool ReadFilterCli::ready = false;

TEST_F(ReadFilterCli, HelpTopicsPrintTheFilterTexts) {
  // The public filters of the system, in registry order; those whose
  // subsystem is not part of this build are not registered.
  std::string listing = "\nAvailable read filters:\n";
  for (const char* name : {"OverclippingFilter", "PhasedReadFilter", "QualCalFilter", "SimplifyCigarTransform"})
    if (findReadFilterBuilder(name)) listing += std::string("  ") + name + "\n";
  listing += "\nFor specific read filter help information, type\n  driver --help read_filter read_filter_name\n";
  Outcome o = runDriver(tmp->path(), "--help read_filter");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, listing);
  EXPECT_TRUE(has(o.err, "  OverclippingFilter\n  ") && has(o.err, "  SimplifyCigarTransform\n")) << o.err;

  const std::string& table = filtertest::kFlagBitTable;
  o = runDriver(tmp->path(), "--help read_flag_bits");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, table);

  // Hidden filters answer by name; unknown words are skipped.
  o = runDriver(tmp->path(),
                "--help read_filter MapQualFilter ReadLengthFilter Nonexistent OverclippingFilter ReadTagFilter "
                "DownSampleFilter SimplifyCigarTransform TrimRepeat ReadFlagFilter AlgoFlagFilterModifier");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err,
            "MapQualFilter option:\n\n  --read_filter MapQualFilter,min_map_qual=INT,max_map_qual=INT\n\n"
            "ReadLengthFilter option:\n\n  --read_filter ReadLengthFilter,min_read_len=INT,max_read_len=INT\n\n"
            "OverclippingFilter option:\n\n"
            "  --read_filter OverclippingFilter,min_align_len=INT,count_both_ends=true/false\n\n"
            "ReadTagFilter option:\n\n  --read_filter ReadTagFilter,[-]TAG:TYPE:VALUE\n\n"
            "DownSampleFilter option:\n\n  --read_filter DownSampleFilter,ratio=M/N,seed=K,rgid=RG\n\n"
            "SimplifyCigarTransform option:\n\n  --read_filter SimplifyCigarTransform\n\n"
            "TrimRepeat option:\n\n  --read_filter TrimRepeat,max_repeat_unit=INT,min_repeat_span=INT,rgid=RG\n\n"
            "ReadFlagFilter option:\n\n  --read_filter ReadFlagFilter,mask:v1[,v2,v3...]\n\n"
            "  ReadFlagFilter option supports one flag mask against one or multiple values\n"
            "  that reads will pass through if (mask & flag) is one of the listed values.\n"
            "  Multiple ReadFlagFilter will be applied one by one in order.\n"
            "  Examples:\n"
            "  1. Proper paired reads only\n\t--read_filter ReadFlagFilter,0x2:0x2\n"
            "  2. No unmapped or mate unmapped\n\t--read_filter ReadFlagFilter,12:0\n"
            "\n  BAM flag description:\n" +
                table +
                "AlgoFlagFilterModifier option:\n\n  --read_filter AlgoFlagFilterModifier,drop=xxx,pass=yyy\n\n"
                "  AlgoFlagFilterModifier option supports any combinations of drop and pass,\n"
                "  separated by ',', while drop/pass value could be 'all' or \n"
                "  combination of bam flags separated by '+'.\n"
                "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n" +
                table);
}

// A judge over samtools view text for the CIGAR check of the flag
// presets: a CIGAR with a zero-length operation, an insertion or deletion
// next to another, or a deletion first, last or beside a clip fails.
const char kBadCigarAwk[] =
    "awk -F'\\t' '$6 ~ /(^|[A-Z])0[MIDNSHP=X]|[ID][0-9]+[ID]|^[0-9]+D|D$|[SH][0-9]+D|D[0-9]+[SH]/'";
const char kGoodCigarAwk[] =
    "awk -F'\\t' '$6 !~ /(^|[A-Z])0[MIDNSHP=X]|[ID][0-9]+[ID]|^[0-9]+D|D$|[SH][0-9]+D|D[0-9]+[SH]/'";

// Keep rules, each judged by samtools' selection of the same input:
// - MapQualFilter keeps min_map_qual <= MAPQ <= max_map_qual, inclusive at
//   both ends (defaults 0 and 255; samtools -q N keeps MAPQ >= N);
// - ReadLengthFilter keeps min_read_len <= SEQ length <= max_read_len,
//   inclusive at both ends;
// - ReadFlagFilter MASK:V1,V2 keeps (flag & MASK) equal to one value
//   exactly; its presets also see the extended bits: a read without a read
//   group counts as malformed, an N operation as spliced, and the CIGAR check
//   of kBadCigarAwk; options given to a preset replace its mask and add to
//   its values;
// - ReadTagFilter TG:T:VALUE keeps reads whose tag prints as that text
//   (TG:T: any value of that type), "-" keeps the others;
// - OverclippingFilter keeps aligned bases >= min_align_len (inclusive),
//   and below that drops only reads clipped at both ends (either end with
//   count_both_ends=false);
// - DownSampleFilter keeps residues L-1 <= crc32(name, seed) mod N < M
//   (half-open) and every read of other read groups when rgid is set.
TEST_F(ReadFilterCli, FiltersKeepWhatSamtoolsSelects) {
  const std::string input = records(bam());
  ASSERT_GT(std::count(input.begin(), input.end(), '\n'), 3000);
  struct Case {
    std::string filters;  // one or more --read_filter values
    std::string args;     // samtools view arguments
    std::string post;     // a judge over samtools view text
  };
  using filtersim::downsamplePy;
  using filtersim::overclipAwk;
  const Case cases[] = {
      {"MapQualFilter", "", ""},
      {"MapQualFilter,min_map_qual=20", "-q 20", ""},
      {"MapQualFilter,min_map_qual=10,max_map_qual=40", "-e 'mapq >= 10 && mapq <= 40'", ""},
      {"MapQualFilter,max_map_qual=0", "-e 'mapq == 0'", ""},
      {"MapQualFilter,min_map_qual=255", "-e 'mapq == 255'", ""},
      {"MapQualFilter,min_map_qual=20,min_map_qual=0x1E", "-q 30", ""},
      {"ReadFlagFilter,0x2:0x2", "-f 0x2", ""},
      {"ReadFlagFilter,12:0", "-F 12", ""},
      {"ReadFlagFilter,PAIRED+proper_pair:paired+PROPER_PAIR", "-f 3", ""},
      {"ReadFlagFilter,0x900:0,0x100", "-e '(flag & 0x900) == 0 || (flag & 0x900) == 0x100'", ""},
      {"ReadFlagFilter,DUP+QCFAIL:0x400", "-e '(flag & 0x600) == 0x400'", ""},
      {"ReadFlagFilter", "-e '0'", ""},
      {"MalformedReadFilter", "", "awk -F'\\t' '$6 ~ /N/ || $0 !~ /\\tRG:Z:/'"},
      {"WellformedReadFilter", "-e 'exists([RG])'", "awk -F'\\t' '$6 !~ /N/'"},
      {"BadCigarReadFilter", "", kBadCigarAwk},
      {"GoodCigarReadFilter", "", kGoodCigarAwk},
      {"BadCigarReadFilter,UNMAP:UNMAP", "-f 4", ""},
      {"ReadTagFilter,RG:Z:", "-e 'exists([RG])'", ""},
      {"ReadTagFilter,RG:Z:grp1", "-e '[RG] == \"grp1\"'", ""},
      {"ReadTagFilter,-RG:Z:grp1", "-e '!([RG] == \"grp1\")'", ""},
      {"ReadTagFilter,NM:i:2", "-e '[NM] == 2'", ""},
      {"ReadTagFilter,NM:c:0", "-e '0'", ""},  // integer tags print with type i
      {"ReadTagFilter,XS:Z:ab", "-e '[XS] == \"ab\"'", ""},
      {"ReadTagFilter,-XS:Z:", "-e '!exists([XS])'", ""},
      {"ReadLengthFilter,min_read_len=50,max_read_len=100", "-e 'length(seq) >= 50 && length(seq) <= 100'", ""},
      {"ReadLengthFilter,min_read_len=100", "-e 'length(seq) >= 100'", ""},
      {"ReadLengthFilter,max_read_len=0", "-e '0'", ""},
      {"OverclippingFilter", "", overclipAwk(30, true, true)},
      {"OverclippingFilter,count_both_ends=false", "-e 'length(seq) - sclen >= 30 || sclen == 0'", ""},
      {"OverclippingFilter,min_align_len=60,count_both_ends=TRUE", "", overclipAwk(60, true, true)},
      {"DownSampleFilter,ratio=1/3,seed=7", "", downsamplePy(7, 0, 1, 3, "", true)},
      {"DownSampleFilter,ratio=2-2/4", "", downsamplePy(0, 1, 2, 4, "", true)},
      {"DownSampleFilter,ratio=3-5/7,seed=123456,rgid=grp1", "", downsamplePy(123456, 2, 5, 7, "grp1", true)},
      {"DownSampleFilter,ratio=1/1", "", ""},
      // A chain: every filter in turn.
      {"MapQualFilter,min_map_qual=20 --read_filter ReadFlagFilter,12:0", "-q 20 -F 12", ""},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    const std::string out = path("f" + std::to_string(serial++) + ".bam");
    Outcome o = readWriter("-t 2 --read_filter " + c.filters, out);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(records(out), records(bam(), c.args, c.post));
  }
}

// Every alignment of one name shares the decision, whatever the threads
// and shards.
TEST_F(ReadFilterCli, DownSampleIsTheSameAtAnyThreadCount) {
  const std::string one = path("ds1.bam"), three = path("ds3.bam");
  const std::string filter = "--read_filter DownSampleFilter,ratio=2/5,seed=99 ";
  ASSERT_EQ(readWriter("-t 1 " + filter, one).status, 0);
  ASSERT_EQ(readWriter("-t 3 --traverse_param 7000/900 " + filter, three).status, 0);
  const std::string kept = records(one);
  EXPECT_EQ(records(three), kept);
  EXPECT_GT(kept.size(), 0u);
  EXPECT_EQ(kept, records(bam(), "", filtersim::downsamplePy(99, 0, 2, 5, "", true)));
}

TEST_F(ReadFilterCli, SimplifiedCigarsAreValidAndKeepTheAlignment) {
  const std::string out = path("simple.bam");
  Outcome o = readWriter("-t 2 --read_filter SimplifyCigarTransform", out);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0);
  int st = 0;
  const auto calmd = fields(run_output("samtools calmd " + quote(out) + " " + quote(path("ref.fa")) + " 2>/dev/null", &st));
  ASSERT_EQ(st, 0);
  const auto before = fields(records(bam()));
  const auto after = fields(records(out));
  ASSERT_EQ(after.size(), before.size());
  ASSERT_EQ(calmd.size(), after.size());
  int changed = 0, sameDistance = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    std::vector<std::string> a = after[i], b = before[i];
    SCOPED_TRACE(b[0] + " " + b[5] + " -> " + a[5]);
    if (a[5] == "*") {
      EXPECT_EQ(a, b);
      continue;
    }
    const CigarOps next = parseCigar(a[5]);
    EXPECT_EQ(queryLength(next), static_cast<long>(a[9].size()));
    for (const auto& [n, op] : next) EXPECT_TRUE(n > 0 && op != '=' && op != 'X');
    if (a[5] != b[5]) ++changed;
    // Only the CIGAR changes: position, bases, qualities and tags stay.
    a[5] = b[5] = "";
    EXPECT_EQ(a, b);
    // A rewrite that only writes the alignment plainly keeps NM true; one
    // that moves bases between clip, indel and match leaves the old tag.
    if (next == plain(parseCigar(before[i][5])) && !nmOf(after[i]).empty()) {
      ++sameDistance;
      EXPECT_EQ(nmOf(calmd[i]), nmOf(after[i]));
    }
  }
  EXPECT_GT(changed, 50);
  EXPECT_GT(sameDistance, 1000);
}

TEST_F(ReadFilterCli, RepeatMaskingLowersQualitiesOnly) {
  struct Case {
    std::string options;
    std::string group;  // only reads of this group change ("" any)
  };
  const Case cases[] = {{"TrimRepeat", ""}, {"TrimRepeat,rgid=grp2", "grp2"}, {"TrimRepeat,max_repeat_unit=3,min_repeat_span=5", ""}};
  const auto before = fields(records(bam()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = path("trim.bam");
    Outcome o = readWriter("-t 2 --read_filter " + c.options, out);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0);
    int st = 0;
    const auto calmd =
        fields(run_output("samtools calmd " + quote(out) + " " + quote(path("ref.fa")) + " 2>/dev/null", &st));
    ASSERT_EQ(st, 0);
    const auto after = fields(records(out));
    ASSERT_EQ(after.size(), before.size());
    ASSERT_EQ(calmd.size(), after.size());
    int masked = 0, withNm = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      std::vector<std::string> a = after[i], b = before[i];
      SCOPED_TRACE(b[0]);
      const std::string qa = a[10], qb = b[10];
      ASSERT_EQ(qa.size(), qb.size());
      bool changed = false;
      for (size_t k = 0; k < qa.size(); ++k) {
        if (qa[k] == qb[k]) continue;
        EXPECT_EQ(qa[k], '$');  // quality 3
        changed = true;
      }
      if (changed) {
        ++masked;
        if (!c.group.empty()) {
          EXPECT_TRUE(std::find(a.begin(), a.end(), "RG:Z:" + c.group) != a.end());
        }
      }
      a[10] = b[10] = "";
      EXPECT_EQ(a, b);
      // Bases and alignment are unchanged, so NM stays true.
      if (!nmOf(after[i]).empty()) {
        ++withNm;
        EXPECT_EQ(nmOf(calmd[i]), nmOf(after[i]));
      }
    }
    EXPECT_GT(masked, 50);
    EXPECT_GT(withNm, 1000);
  }
}

// Bad names and options: the filter's own messages, then the driver's,
// status 1 and no output. Filters of the algorithm's options end the same
// way through the algorithm's error.
TEST_F(ReadFilterCli, BadFiltersStopTheRunWithStatusOne) {
  struct Case {
    std::string args;  // before --algo ReadWriter OUT
    std::string algoArgs;
    std::string err;
  };
  const Case cases[] = {
      {"--read_filter mapqualfilter", "",
       "Unknown ReadFilter mapqualfilter\nError: Invalid read filter string \"mapqualfilter\"\n"},
      {"--read_filter MapQualFilter,min_map_qual=256", "",
       "MapQualFilter: min_map_qual val 256 is out of range [0, 255]\n"
       "Error: Invalid read filter string \"MapQualFilter,min_map_qual=256\"\n"},
      {"--read_filter MapQualFilter,min_map_qual=30,max_map_qual=20", "",
       "MapQualFilter: min_map_qual 30 is larger than max_map_qual 20\n"},
      {"--read_filter ReadFlagFilter,0x2:0x6", "", "ReadFlagFilter: Invalid value 6, having bits not included mask\n"},
      {"--read_filter ReadFlagFilter,0x2", "",
       "ReadFlagFilter: Invalid value 0x2. Should be \"mask:v1[,v2,v3]\"\n"},
      {"--read_filter ReadTagFilter", "", "ReadTagFilter: tag missing\nError: Invalid read filter string \"ReadTagFilter\"\n"},
      {"--read_filter ReadLengthFilter,len=3,min_read_len=x", "",
       "ReadLengthFilter: Unknown option len\nReadLengthFilter: Invalid min_read_len value x\n"},
      {"--read_filter OverclippingFilter,count_both_ends=yes", "", "OverclippingFilter: Unknown count_both_ends val yes\n"},
      {"--read_filter DownSampleFilter,seed=1", "", "DownSampleFilter: Missing option ratio\n"},
      {"--read_filter DownSampleFilter,ratio=0/5", "",
       "DownSampleFilter: L 1 is not less than or euqal to M 0 for ratio 0/5 with format L-M/N\n"},
      {"--read_filter TrimRepeat,max_repeat_unit=-1,foo=2", "",
       "TrimRepeat: unknown option foo\nTrimRepeat: option max_repeat_unit invalid value -1\n"},
      {"--read_filter SimplifyCigarTransform,x", "", "Error: Invalid read filter string \"SimplifyCigarTransform,x\"\n"},
      {"", "--output_mapq_filter min_map_qual=300",
       "output_mapq_filter: min_map_qual val 300 is out of range [0, 255]\n"
       "ReadWriter: invalid output_mapq_filter min_map_qual=300\n"},
      {"", "--output_flag_filter 0x2:0x6",
       "output_flag_filter: Invalid value 6, having bits not included mask\n"
       "ReadWriter: invalid output_flag_filter 0x2:0x6\n"},
  };
  const std::string out = path("bad.bam");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + c.algoArgs);
    Outcome o = runDriver(tmp->path(), "-r " + quote(path("ref.fa")) + " -i " + quote(bam()) + " " + c.args +
                                           " --algo ReadWriter " + c.algoArgs + " " + quote(out));
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(has(o.err, c.err)) << o.err;
    EXPECT_FALSE(has(o.err, "Uncaught exception") || has(o.err, "Signal")) << o.err;
    EXPECT_FALSE(testutil::file_exists(out));
  }
}

// A filter that throws while it is made or set up.
class ThrowingFilter : public ReadFilter {
 public:
  explicit ThrowingFilter(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override { return read; }
  bool parseOptions(const char* options) override {
    const std::string text = options ? options : "";
    if (text == "invalid") throw InvalidArgument(name + ": cannot use invalid");
    if (text == "runtime") throw std::runtime_error(name + ": out of resources");
    throwInSetup = text == "setup";
    return true;
  }
  bool setup(const ReadFileHeader*, FAHandle*, thread_coop*) override {
    if (throwInSetup) throw RuntimeError(name + ": setup failed");
    return true;
  }
  ReadTransform* clone(FAHandle*) const override { return new ThrowingFilter(*this); }
  static void printHelp(const char*) {}
  bool throwInSetup = false;
};
TemplateReadFilterBuilder<ThrowingFilter> throwingBuilder("ThrowingFilter", "__INTERNAL__");


TEST_F(ReadFilterCli, FiltersThatThrowEndWithTheirMessageAndStatusOne) {
  struct Case {
    std::string filter;
    std::string err;
  };
  const Case cases[] = {
      {"ThrowingFilter,invalid",
       "ThrowingFilter: cannot use invalid\nError: Invalid read filter string \"ThrowingFilter,invalid\"\n"},
      {"ThrowingFilter,runtime",
       "ThrowingFilter: out of resources\nError: Invalid read filter string \"ThrowingFilter,runtime\"\n"},
      {"ThrowingFilter,setup", "ThrowingFilter: setup failed\nFailed to initialize some read filters\n"},
  };
  const std::string out = path("thrown.bam");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Outcome o = runMain(tmp->path(), {"-t", "1", "-r", path("ref.fa"), "-i", bam(), "--read_filter", c.filter,
                                      "--algo", "ReadWriter", out});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(has(o.err, c.err)) << o.err;
    EXPECT_FALSE(has(o.err, "Uncaught exception")) << o.err;
  }
}

}  // namespace
