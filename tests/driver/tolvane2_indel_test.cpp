// Tolvane2 on the small tumor/normal set with planted somatic indels
// (rudoz_indel_set.h): the call set against the truth (indel recall per
// fraction band, precision, germline sites left uncalled), and the tandem
// repeat keys RPA/RU/STR of its indel records against a count of the
// repeat unit in the reference.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "driver_test_util.h"
#include "rudoz_indel_set.h"
#include "support/test_util.h"

namespace {

using indelset::kIndelSet;

// Per normalised indel call (d/calls.tsv: pos ref alt info) the expected
// repeat keys: the unit is the shortest period of the inserted or deleted
// bases; the REF count is the number of whole units in the reference bases
// after the anchor that continue the unit, the ALT count that plus or minus
// the event's units. A repeat needs a unit in the reference after an
// insertion, and one more after the deleted bases of a deletion. Prints
// "checked <indel calls> <repeats> <insertions that repeat the bases next
// to them> <mismatches>" and the mismatching rows. Arguments: calls.tsv,
// ref.fa.
const char* kRepeatOracle = R"(
import sys
calls, fasta = sys.argv[1:3]
ref = ''.join(l.strip() for l in open(fasta) if not l.startswith('>'))
def period(s):
    for f in range(1, len(s) // 2 + 1):
        if len(s) % f == 0 and s == s[:f] * (len(s) // f):
            return f
    return len(s)
n = rep = dup = bad = 0
out = []
for l in open(calls):
    p, r, a, info = l.rstrip('\n').split('\t')
    p = int(p)
    kv = dict(x.split('=', 1) if '=' in x else (x, '') for x in info.split(';'))
    got = ('STR' in kv, kv.get('RU'), kv.get('RPA'))
    if len(r) == len(a):
        if got != (False, None, None):
            bad += 1
            out.append('snv ' + l.strip())
        continue
    n += 1
    s = (a if len(a) > len(r) else r)[1:]
    f = period(s)
    u = s[:f]
    m = 0
    while p + m < len(ref) and ref[p + m] == u[m % f]:
        m += 1
    units = len(s) // f
    alt = m // f + units if len(a) > len(r) else m // f - units
    want = (True, u, '%d,%d' % (m // f, alt)) if m // f and alt else (False, None, None)
    dup += len(a) > len(r) and ref[p:p + len(s)] == s
    rep += want[0]
    if got != want:
        bad += 1
        out.append('%s want %s' % (l.strip(), want))
print('checked', n, rep, dup, bad)
print('\n'.join(out[:20]))
)";

TEST(Tolvane2Indels, CallsAgainstTheTruthAndRepeatKeys) {
  indelset::needIndelSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = kIndelSet;
  drivertest::Outcome o = drivertest::runDriver(
      d, "-t 4 -r '" + s + "/ref.fa' -i '" + s + "/tumor.bam' -i '" + s +
             "/normal.bam' --algo Tolvane2 --tumor_sample TUMOR --normal_sample NORMAL out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::run_output("bcftools view '" + d + "/out.vcf.gz' 2>&1 >/dev/null"), "");
  indelset::checkIndelCalls(d, d + "/out.vcf.gz");

  const std::string header = testutil::run_output("bcftools view -h '" + d + "/out.vcf.gz'");
  for (const char* key : {"##INFO=<ID=RPA,Number=R,Type=Integer,", "##INFO=<ID=RU,Number=1,Type=String,",
                          "##INFO=<ID=STR,Number=0,Type=Flag,"})
    EXPECT_NE(header.find(key), std::string::npos) << key;
  testutil::write_file(d + "/repeats.py", kRepeatOracle);
  int st = 0;
  const std::string report = testutil::run_output(std::string("'") + testutil::test_python() + "' '" + d +
                                                      "/repeats.py' '" + d + "/calls.tsv' '" + s + "/ref.fa'",
                                                  &st);
  ASSERT_EQ(st, 0) << report;
  std::istringstream is(report);
  std::string word;
  long indels = 0, repeats = 0, duplications = 0, mismatches = -1;
  is >> word >> indels >> repeats >> duplications >> mismatches;
  EXPECT_EQ(word, "checked") << report;
  EXPECT_GT(indels, 80) << report;
  // Every insertion that repeats the bases next to it is a repeat.
  EXPECT_GE(repeats, duplications) << report;
  EXPECT_GT(duplications, 15) << report;
  EXPECT_EQ(mismatches, 0) << report;
}

}  // namespace
