// driver --read_filter CorrectBarcodeReadTransform end to end: raw barcodes
// drawn from a 10k whitelist with 0 to 3 errors, corrected as a brute-force
// choice over the whole whitelist decides, the same at any thread count.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/filter/filter_cli_util.h"
#include "readdata/filter/BarcodeDistance.h"

using namespace filtercli;

namespace {

// Takes exactly n draws from the shared generator, so adding, dropping or reordering a call
// changes the test data drawn after it.
std::string randomBases(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

TEST(CorrectBarcodeCli, CorrectsAsTheWhitelistScanDecides) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools needed";
  TempDir tmp;
  std::mt19937 rng(31337);
  std::vector<std::string> whitelist;
  // The comment line goes into the file alone, not into the whitelist vector, so the brute-force
  // scan has no entry for it.
  std::string wl = "# barcodes\n";
  for (int i = 0; i < 10000; ++i) {
    whitelist.push_back(randomBases(rng, 16));
    wl += whitelist.back() + "\n";
  }
  testutil::write_file(tmp.file("wl.txt"), wl);
  std::string ref = randomBases(rng, 20000);
  std::string fa = ">chr1\n";
  for (size_t i = 0; i < ref.size(); i += 70) fa += ref.substr(i, 70) + "\n";
  testutil::write_file(tmp.file("ref.fa"), fa);

  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@RG\tID:g\tSM:s\n";
  std::vector<int> positions;
  for (int i = 0; i < 1200; ++i) positions.push_back(1 + static_cast<int>(rng() % 19000));
  // The header declares coordinate order and samtools view converts without sorting, so the
  // records must be written in order for samtools index to accept the BAM.
  std::sort(positions.begin(), positions.end());
  int serial = 0;
  for (int pos : positions) {
    std::string bc = whitelist[rng() % whitelist.size()];
    // Three is an upper bound: a substitution may draw the base already there, and two edits may
    // undo each other.
    for (int e = static_cast<int>(rng() % 4); e > 0; --e) {
      size_t at = rng() % bc.size();
      switch (rng() % 3) {
        case 0: bc[at] = "ACGTN"[rng() % 5]; break;
        case 1: bc.insert(bc.begin() + static_cast<long>(at), "ACGT"[rng() % 4]); break;
        default: bc.erase(bc.begin() + static_cast<long>(at)); break;
      }
    }
    // Insertions are cut back to 16 bases, while a deletion pulls random bases into the barcode
    // window. One deletion gives 15 + 10 = 25 bases, so the UMI found from offset 16 is 9 long.
    std::string raw = bc.substr(0, 16) + randomBases(rng, 10);
    std::string seq = ref.substr(static_cast<size_t>(pos - 1), 50);
    std::string line = "q" + std::to_string(serial++) + "\t0\tchr1\t" + std::to_string(pos) + "\t60\t50M\t*\t0\t0\t" +
                       seq + "\t" + std::string(50, 'I') + "\tRG:Z:g";
    // About one read in 20 gets no CR tag. The scan below skips it, so the driver is expected to
    // drop it.
    if (rng() % 20) line += "\tCR:Z:" + raw;
    sam += line + "\n";
  }
  testutil::write_file(tmp.file("in.sam"), sam);
  ASSERT_EQ(run("cd " + quote(tmp.path()) +
                " && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && samtools index in.bam"),
            0);

  // The brute-force answer per read name: CB and UB, or absent (dropped).
  BarcodeDistance p;
  // The driver call below passes none of these four settings, so the scan and the transform agree
  // only while the transform's defaults decide the same way.
  p.count_limit = 2;
  p.max_dist = 2;
  p.dangling = 1;
  p.count_filter = 1;
  std::map<std::string, std::string> expected;
  std::map<int, long> table;
  std::istringstream in(sam);
  std::string line;
  while (std::getline(in, line)) {
    if (line[0] == '@') continue;
    size_t at = line.find("\tCR:Z:");
    if (at == std::string::npos) continue;
    const std::string name = line.substr(0, line.find('\t'));
    const std::string raw = line.substr(at + 6);
    const std::string bc = raw.substr(0, 16);
    int best = BarcodeDistance::kIncomparable, count = 0;
    std::string chosen;
    for (const std::string& e : whitelist) {
      int d = BarcodeDistance::distance(p, e.data(), 16, bc.data(), 16);
      // A new minimum clears the count and the next line counts the entry itself. Distances 3, 1,
      // 1 end with best 1 and count 2, a tie, so the read has no answer.
      if (d < best) best = d, count = 0, chosen = e;
      if (d == best) ++count;
    }
    // Counted before the acceptance test, so ambiguous and distant barcodes are in the table too;
    // distances of 15 and more share the last row.
    ++table[std::min(best, 15)];
    if (best <= 2 && count == 1) expected[name] = "CB:Z:" + chosen + "\tUB:Z:" + raw.substr(16, 10);
  }
  // Keeps the comparison from passing on a nearly empty set.
  ASSERT_GT(expected.size(), 600u);
  std::string counts = "ed\tcounts\n";
  for (const auto& [d, n] : table) counts += std::to_string(d) + "\t" + std::to_string(n) + "\n";

  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    const std::string out = tmp.file("out" + std::to_string(threads) + ".bam");
    // Small shards, so that reads across shard ends meet the filters of two
    // threads; each still counts once.
    Outcome o = runDriver(tmp.path(), "-t " + std::to_string(threads) + " --traverse_param 1500/300 -r ref.fa -i in.bam --read_filter "
                                      "CorrectBarcodeReadTransform,whitelist=wl.txt,barcode_len=16,umi_len=10 "
                                      "--algo ReadWriter " + quote(out));
    ASSERT_EQ(o.status, 0) << o.err;
    // The rows must appear as one block in ascending distance, which the ordered map gives. A read
    // counted by two shards would change a number here.
    EXPECT_TRUE(has(o.err, counts)) << o.err;
    std::map<std::string, std::string> got;
    std::istringstream recs(run_output("samtools view " + quote(out)));
    while (std::getline(recs, line)) {
      const std::string name = line.substr(0, line.find('\t'));
      size_t cb = line.find("\tCB:Z:"), ub = line.find("\tUB:Z:");
      ASSERT_NE(cb, std::string::npos) << line;
      ASSERT_NE(ub, std::string::npos) << line;
      // 21 characters are CB:Z: plus 16 bases, 15 are UB:Z: plus 10. A shorter UMI runs to the end
      // of the line, which fits as long as UB is the last tag.
      got[name] = line.substr(cb + 1, 21) + "\t" + line.substr(ub + 1, 15);
    }
    EXPECT_EQ(got, expected);
  }

  // Faults of options and set-up end the run with status 1.
  for (const std::string& filter : {std::string("CorrectBarcodeReadTransform,umi_len=3"),
                                    std::string("CorrectBarcodeReadTransform,whitelist=missing.txt")}) {
    Outcome o = runDriver(tmp.path(), "-r ref.fa -i in.bam --read_filter " + filter + " --algo ReadWriter bad.bam");
    EXPECT_EQ(o.status, 1) << o.err;
    // One check serves both faults: the first filter has no whitelist, the second names a file
    // that does not exist.
    EXPECT_TRUE(has(o.err, "requires whitelist") || has(o.err, "Failed to open file missing.txt: No such file"))
        << o.err;
    EXPECT_FALSE(testutil::file_exists(tmp.file("bad.bam")));
  }
}

}  // namespace
