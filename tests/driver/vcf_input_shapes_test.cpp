// VCF inputs as other tools write them (lowercase bases, CR LF line ends,
// split multi-allelic records, records merged with symbolic alleles, REF N)
// give the germline callers the result of the clean file: known-site IDs and
// given alleles of Genotyper, Videdirozu and Ferrovar, on a stretch of the
// germline short-read set.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/germline_sim.h"
#include "support/test_util.h"

using drivertest::Outcome;

namespace {

// Empty when the two record lists are equal, else the first difference.
std::string firstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
    const std::string g = i < got.size() ? got[i] : "(none)", w = i < want.size() ? want[i] : "(none)";
    if (g != w) return "record " + std::to_string(i + 1) + ": got\n" + g + "\nwant\n" + w;
  }
  return "";
}

// The truth of the stretch as a sites file with IDs; every fourth SNV gets a
// second alternate base (a multi-allelic record), every seventh SNV's REF
// becomes N in refn.vcf (and the record is left out of clean_nor.vcf). The
// shapes are made from the clean file by text edits and bcftools.
const char kShapes[] = R"PY(
import random, sys
random.seed(158)
head, recs = [], []
for line in open('stretch.vcf'):
    if line.startswith('##'):
        head.append(line)
        continue
    if line.startswith('#'):
        continue
    f = line.rstrip('\n').split('\t')[:8]
    recs.append(f)
head.append('##ALT=<ID=DEL,Description="Deletion">\n##ALT=<ID=*,Description="Any">\n')
cols = '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
snv = 0
clean, refn, nor = [], [], []
for f in recs:
    f[2] = 'rs%s' % f[1]
    f[5], f[6], f[7] = '.', 'PASS', '.'
    n = False
    if len(f[3]) == 1 and len(f[4]) == 1:
        snv += 1
        if snv % 4 == 0:
            f[4] += ',' + random.choice([b for b in 'ACGT' if b != f[3] and b != f[4]])
        n = snv % 7 == 0
    clean.append(f)
    g = list(f)
    if n:
        g[3] = 'N'
    else:
        nor.append(f)
    refn.append(g)
def write(name, rows, edit=lambda r: r, end='\n'):
    with open(name, 'w', newline='') as o:
        for h in head:
            o.write(h.rstrip('\n') + end)
        o.write(cols.rstrip('\n') + end)
        for r in rows:
            o.write('\t'.join(edit(list(r))) + end)
def lower(r):
    r[3] = r[3].lower()
    r[4] = ','.join(a.lower() for a in r[4].split(','))
    return r
def symbolic(r):
    r[4] += ',<DEL>,<*>'
    return r
write('clean.vcf', clean)
write('clean_nor.vcf', nor)
write('refn.vcf', refn)
write('lower.vcf', clean, lower)
write('crlf.vcf', clean, end='\r\n')
write('symbolic.vcf', clean, symbolic)
)PY";

class VcfInputShapes : public germlinesim::SimSetTest<VcfInputShapes> {
 protected:
  static Outcome driver(const std::string& args) { return drivertest::runDriver(dir->path(), args); }
  static constexpr const char* kStretch = "chr1:20001-32000";
};

TEST_F(VcfInputShapes, KnownSitesAndGivenAllelesAsTheCleanFile) {
  testutil::write_file(dir->file("shapes.py"), kShapes);
  int st = 0;
  sh("bcftools view -G -r chr1:20001-32000 truth.vcf.gz > stretch.vcf && python3 shapes.py && "
     "bcftools norm -m- clean.vcf -o split.vcf 2>/dev/null",
     &st);
  ASSERT_EQ(st, 0);
  for (const char* f : {"clean", "clean_nor", "refn", "lower", "crlf", "symbolic", "split"}) {
    sh(std::string("bgzip -f ") + f + ".vcf && tabix -f -p vcf " + f + ".vcf.gz", &st);
    ASSERT_EQ(st, 0) << f;
  }
  ASSERT_GT(body("split.vcf.gz").size(), body("clean.vcf.gz").size()) << "no multi-allelic records were split";
  const std::string base = std::string("-r ref.fa -i sim.bam -t 4 --interval ") + kStretch + " --algo ";
  struct Reader {
    const char* algo;
    const char* option;
  } readers[] = {{"Genotyper", "-d"},      {"Videdirozu", "-d"},      {"Ferrovar", "-d"},
                 {"Genotyper", "--given"}, {"Videdirozu", "--given"}, {"Ferrovar", "--given"}};
  for (const Reader& r : readers) {
    const std::string tag = std::string(r.algo) + (r.option[1] == 'd' ? "_d" : "_given");
    auto run = [&](const std::string& input, std::string* err = nullptr) {
      const std::string out = tag + "_" + input + ".vcf";
      Outcome o = driver(base + r.algo + " " + r.option + " " + input + ".vcf.gz " + out);
      EXPECT_EQ(o.status, 0) << tag << " " << input << "\n" << o.err;
      if (err) *err = o.err;
      return body(out);
    };
    const std::vector<std::string> clean = run("clean");
    ASSERT_GT(clean.size(), 10u) << tag;
    size_t withId = 0;
    for (const std::string& line : clean) {
      withId += line.find("\trs") != std::string::npos;
      EXPECT_EQ(line.find("2147483647"), std::string::npos) << tag << " " << line;
    }
    if (r.option[1] == 'd') {
      EXPECT_GT(withId, clean.size() * 8 / 10) << tag;
    }
    for (const char* shape : {"lower", "crlf", "symbolic", "split"})
      EXPECT_EQ(firstDifference(run(shape), clean), "") << tag << " " << shape;
    if (r.option[1] == 'd') continue;
    // A given record whose REF is not the reference is skipped, with one
    // warning line that counts them and names the first.
    std::string err;
    EXPECT_EQ(firstDifference(run("refn", &err), run("clean_nor")), "") << tag;
    const size_t skipped = body("clean.vcf.gz").size() - body("clean_nor.vcf.gz").size();
    ASSERT_GT(skipped, 0u);
    const std::string want = "skipped " + std::to_string(skipped) + " given-alleles records whose REF is not the reference";
    EXPECT_NE(err.find(want), std::string::npos) << tag << "\n" << err;
    EXPECT_EQ(err.find("given-alleles records"), err.rfind("given-alleles records")) << err;
  }
}

}  // namespace
