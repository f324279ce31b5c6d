// The somatic road end to end: the tumor/normal haplotype caller on the two
// simulated tumor/normal sets with planted somatic SNVs (rudoz_set.h) and
// planted somatic indels (rudoz_indel_set.h), then TNfilter on its call set
// and callable statistics with every filter at its default. The PASS calls
// are judged against the truth, and the filtered-out true calls against the
// caller's unfiltered output.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver_test_util.h"
#include "rudoz_indel_set.h"
#include "rudoz_set.h"
#include "support/test_util.h"

namespace {

// Arguments: raw.vcf.gz filtered.vcf.gz ref.fa truth (a "pos ref alt ..."
// table, or a VCF). Prints "truth <n>", "raw <records> <true>", "pass
// <records> <true>", then one "lost <filters> <slippage-shaped>" line per
// true call of the raw set that does not PASS, where slippage-shaped says
// whether the call adds or removes one unit of a repeat at least 8 bases
// long (INFO RPA and RU), the calls the slippage filter may judge.
const char* kJudge = R"(
import subprocess, sys
raw, filtered, ref, truth = sys.argv[1:5]
def query(vcf, fmt):
    cmd = "bcftools norm -m- -f '%s' '%s' 2>/dev/null | bcftools query -f '%s'" % (ref, vcf, fmt)
    out = subprocess.run(cmd, shell=True, capture_output=True, text=True, check=True).stdout
    return [l.split('\t') for l in out.splitlines()]
if truth.endswith('.vcf.gz'):
    t = {(int(f[0]), f[1], f[2]) for f in query(truth, '%POS\t%REF\t%ALT\n')}
else:
    t = {(int(f[0]), f[1], f[2]) for f in (l.split() for l in open(truth)) if f}
key = lambda f: (int(f[0]), f[1], f[2])
rows = query(raw, '%POS\t%REF\t%ALT\n')
out = query(filtered, '%POS\t%REF\t%ALT\t%FILTER\t%INFO/RPA\t%INFO/RU\n')
print('truth %d' % len(t))
print('raw %d %d' % (len(rows), sum(key(f) in t for f in rows)))
passed = [f for f in out if f[3] == 'PASS']
print('pass %d %d' % (len(passed), sum(key(f) in t for f in passed)))
raw_true = {key(f) for f in rows if key(f) in t}
for f in out:
    if f[3] == 'PASS' or key(f) not in raw_true:
        continue
    rpa = [int(x) for x in f[4].split(',')] if f[4] not in ('.', '') else []
    shaped = len(rpa) >= 2 and abs(rpa[0] - rpa[1]) == 1 and f[5] not in ('.', '') and len(f[5]) * rpa[0] >= 8
    print('lost %s %d' % (f[3], int(shaped)))
)";

struct Judged {
  int truth = 0, raw = 0, rawTrue = 0, pass = 0, passTrue = 0;
  std::vector<std::pair<std::string, bool>> lost;  // FILTER, slippage-shaped
  std::string text;
};

Judged judge(const std::string& d, const std::string& ref, const std::string& truth) {
  testutil::write_file(d + "/judge.py", kJudge);
  Judged j;
  int st = 0;
  j.text = testutil::run_output(std::string("'") + testutil::test_python() + "' '" + d + "/judge.py' '" + d +
                                    "/raw.vcf.gz' '" + d + "/filtered.vcf.gz' '" + ref + "' '" + truth + "'",
                                &st);
  EXPECT_EQ(st, 0) << j.text;
  std::istringstream is(j.text);
  for (std::string kind; is >> kind;) {
    if (kind == "truth") {
      is >> j.truth;
    } else if (kind == "raw") {
      is >> j.raw >> j.rawTrue;
    } else if (kind == "pass") {
      is >> j.pass >> j.passTrue;
    } else if (kind == "lost") {
      std::string filters;
      int shaped = 0;
      is >> filters >> shaped;
      j.lost.emplace_back(filters, shaped != 0);
    }
  }
  return j;
}

// Calls one set, filters the calls, and judges them.
Judged callAndFilter(const std::string& d, const std::string& set, const std::string& truth) {
  const std::string in =
      "-r '" + set + "/ref.fa' -i '" + set + "/tumor.bam' -i '" + set + "/normal.bam' ";
  drivertest::Outcome o = drivertest::runDriver(
      d, "-t 8 " + in + "--algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL raw.vcf.gz");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(testutil::file_exists(d + "/raw.vcf.gz.stats"));
  o = drivertest::runDriver(d, "-t 8 -r '" + set + "/ref.fa' --algo TNfilter -v raw.vcf.gz --tumor_sample TUMOR "
                               "--normal_sample NORMAL filtered.vcf.gz");
  EXPECT_EQ(o.status, 0) << o.err;
  return judge(d, set + "/ref.fa", truth);
}

TEST(TNfilterPipeline, AfterTheTumorNormalCallerOnPlantedSnvsAndIndels) {
  rudozset::needSet();
  indelset::needIndelSet();
  testutil::TempDir tmp;
  const std::string snvDir = tmp.path() + "/snv", indelDir = tmp.path() + "/indel";
  ASSERT_EQ(testutil::run("mkdir -p '" + snvDir + "' '" + indelDir + "'"), 0);

  // Planted SNVs: PASS precision >= 0.95, and the filter costs at most 0.03
  // of recall against the caller's own output.
  const Judged snv = callAndFilter(snvDir, rudozset::kSet, rudozset::kSet + "/somatic.tsv");
  ASSERT_GT(snv.truth, 150) << snv.text;
  ASSERT_GT(snv.rawTrue, snv.truth / 2) << snv.text;
  ASSERT_GT(snv.pass, 0) << snv.text;
  EXPECT_GE(snv.passTrue * 100, snv.pass * 95) << snv.text;
  EXPECT_LE((snv.rawTrue - snv.passTrue) * 100, snv.truth * 3) << snv.text;

  // Planted indels: the same bounds, where the slippage filter is left
  // aside. Half the planted insertions repeat the bases before them, so
  // those of 8 or more bases add one unit to a repeat of at least 8 bases:
  // the slippage filter weighs them against a slippage rate of 0.1 under the
  // prior of an indel length the model never learned (its smallest prior),
  // and fails those with less than about 40 % of the tumor reads. Every
  // slippage verdict on a true call must be of that shape.
  const Judged ind = callAndFilter(indelDir, indelset::kIndelSet, indelset::kIndelSet + "/indels.vcf.gz");
  ASSERT_GT(ind.truth, 90) << ind.text;
  ASSERT_GT(ind.rawTrue, ind.truth / 2) << ind.text;
  ASSERT_GT(ind.pass, 0) << ind.text;
  EXPECT_GE(ind.passTrue * 100, ind.pass * 95) << ind.text;
  int lostOther = 0;
  for (const auto& [filters, shaped] : ind.lost) {
    if (filters.find("slippage") != std::string::npos)
      EXPECT_TRUE(shaped) << filters << "\n" << ind.text;
    else
      ++lostOther;
  }
  EXPECT_LE(lostOther * 100, ind.truth * 3) << ind.text;
  std::printf("%s%s", snv.text.c_str(), ind.text.c_str());
}

}  // namespace
