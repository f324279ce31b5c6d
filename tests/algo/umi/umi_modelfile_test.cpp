// UMI error-model files: round trips of untrained, table and indel groups,
// the refused headers of the factory and of the group reader, write
// failures, the memory of a full substitution table, and the training
// intervals by contig index.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "algo/umi/UmiModel.h"
#include "base/exception.h"
#include "readdata/interval.h"
#include "support/test_util.h"

using namespace UMI_MODEL;

namespace {

// Both helpers copy the value's bytes as they lie in memory, so the expected files below carry the
// host's byte order and exact double bits.
std::string i32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string f64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// Builds the bytes that open a group file: name length, name, NUL, then the two group sizes. The
// length counts the NUL, so the 17 letters of UMIBaseErrorModel are stored as 18.
std::string header(const std::string& name, int32_t minG = 0, int32_t maxG = 1) {
  return i32(static_cast<int32_t>(name.size()) + 1) + name + std::string(1, '\0') + i32(minG) + i32(maxG);
}

// Runs f and turns its outcome into a string, so one EXPECT_EQ covers both the throw and its text.
// Only InvalidArgument is caught; another exception type escapes and fails the test.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const InvalidArgument& e) {
    // Messages carry the formatter's "Error: " prefix.
    const std::string text = e.what();
    // The 7 is the length of "Error: ". A message without that prefix gets a marker in front, so
    // it cannot match an expected text by accident.
    return text.rfind("Error: ", 0) == 0 ? text.substr(7) : "unprefixed: " + text;
  }
  return "no failure";
}

// The first two numbers of statm are total and resident size, counted in pages, hence the
// multiplication by the page size.
long residentBytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(UmiModelFile, UntrainedGroupsRoundTrip) {
  testutil::TempDir dir;
  UMIModelParam p;
  const std::string path = dir.file("base.model");
  UMIBaseErrorModel b(p);
  EXPECT_TRUE(b.save(path.c_str()));
  // An untrained group is 34 bytes: 4 for the length, 18 for the name, 8 for the two sizes and 4
  // for a row count of zero.
  EXPECT_EQ(testutil::read_file(path), header("UMIBaseErrorModel", 0, 0) + i32(0));
  std::unique_ptr<UMIErrorModel> back(UMIErrorModel::loadModelFile(p, path.c_str()));
  // The factory has to pick the class from the name stored in the file. ASSERT stops the test
  // here, because back is dereferenced next.
  ASSERT_NE(dynamic_cast<UMIBaseErrorModel*>(back.get()), nullptr);
  EXPECT_TRUE(back->empty());
  EXPECT_EQ(back->main.name, "UMIBaseErrorModel");
  EXPECT_EQ(testutil::list_dir(dir.path()), std::vector<std::string>{"base.model"});  // no temporary left
}

TEST(UmiModelFile, TableWithNullEntriesIsReproducedExactly) {
  testutil::TempDir dir;
  UMIModelParam p;
  UMIBaseErrorModel b(p);
  b.minGroupSize = 2;
  b.maxGroupSize = 10;
  b.main.modelTable.assign(3, std::vector<const ErrorModel*>(8, nullptr));
  int k = 0;
  for (int f = 0; f < 3; ++f)
    for (int s = 0; s < 8; ++s) {
      // Skips (0,3), (1,2) and (2,1), one entry in each row. That leaves 21 models, and as k
      // advances only for these, their rates run from 1e-5 to 21e-5 without a repeat, so a swapped
      // entry would show.
      if ((f + s) % 7 == 3) continue;  // a few null entries
      const double rate = 1e-5 * (1 + k++);
      ErrorModel* m = b.createErrorModel(&rate, 1);
      b.main.models.push_back(m);
      b.main.modelTable[f][s] = m;
    }
  // A repeat-category set is not written.
  auto* rep = new UMIErrorModel::ModelSet();
  const double r = 0.05;
  rep->models.push_back(b.createErrorModel(&r, 1));
  rep->modelTable.assign(1, {rep->models[0]});
  // This set exists in memory only; after the reload repModels must be empty, and the row and
  // model counts must be those of main alone.
  b.repModels[{1, 5}] = rep;

  const std::string first = dir.file("a"), second = dir.file("b");
  b.save(first.c_str());
  // Taken right before the load, so the tables already held by b stay out of the difference. The
  // 21 loaded models account for 21 * 32 = 672 MiB of the limit.
  const long before = residentBytes();
  std::unique_ptr<UMIErrorModel> back(UMIErrorModel::loadModelFile(p, first.c_str()));
  // The loaded table holds paired models of 32 MiB each; the whole group
  // stays below 1 GiB.
  EXPECT_LT(residentBytes() - before, 1L << 30);
  back->save(second.c_str());
  // Comparing the bytes of both files covers the null entries and the last bit of each rate, which
  // a comparison with a tolerance would not.
  EXPECT_EQ(testutil::read_file(first), testutil::read_file(second));
  EXPECT_TRUE(back->repModels.empty());
  EXPECT_EQ(back->minGroupSize, 2);
  EXPECT_EQ(back->maxGroupSize, 10);
  ASSERT_EQ(back->main.modelTable.size(), 3u);
  EXPECT_EQ(back->main.models.size(), static_cast<size_t>(k));
  for (int f = 0; f < 3; ++f)
    for (int s = 0; s < 8; ++s) {
      const auto* m = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(back->main.modelTable[f][s]);
      const auto* o = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(b.main.modelTable[f][s]);
      // A dynamic_cast of a null pointer gives null, so this checks that the nulls sit at the same
      // places. The cells that pass the next line can be dereferenced on both sides.
      ASSERT_EQ(m != nullptr, o != nullptr) << f << " " << s;
      if (!m) continue;
      EXPECT_EQ(m->errorRate, o->errorRate);
      // The models were created unpaired, yet come back paired: the flag in memory before saving
      // does not decide what loading builds.
      EXPECT_TRUE(m->paired);
      EXPECT_FALSE(o->paired);
      EXPECT_EQ(m->minBaseQual, 0);
    }
  // The lookup lands in the last of the eight columns of row 0. That entry is one of the filled
  // ones, so two nulls are not being compared.
  EXPECT_EQ(back->getErrorModel(9, 0), back->main.modelTable[0][7]);
}

TEST(UmiModelFile, IndelGroupRoundTrip) {
  testutil::TempDir dir;
  UMIModelParam p;
  // The cutoff becomes the length of the fixed model: it is the 4 written before the four
  // parameters below, and returns as maxLen.
  p.indel_err_cutoff = 4;
  UMIIndelErrorModel g(p);
  const double params[4] = {1e-4, 0.2, 3e-4, 0.3};
  g.setFixedModel(params, 4);
  const std::string path = dir.file("indel");
  g.save(path.c_str());
  // After the header come one row, one column and a 1 marking the entry as present, then the
  // length and the parameters in the order given to setFixedModel.
  const std::string want = header("UMIIndelErrorModel", 0, 0) + i32(1) + i32(1) + i32(1) + i32(4) + f64(1e-4) +
                           f64(0.2) + f64(3e-4) + f64(0.3) + i32(0);
  EXPECT_EQ(testutil::read_file(path), want);
  std::unique_ptr<UMIErrorModel> back(UMIErrorModel::loadModelFile(p, path.c_str()));
  auto* ig = dynamic_cast<UMIIndelErrorModel*>(back.get());
  ASSERT_NE(ig, nullptr);
  const auto* m = dynamic_cast<const IndelErrorModel*>(ig->getErrorModel(3, 1));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->maxLen, 4);
  EXPECT_EQ(m->negExt, 0.3);
  EXPECT_EQ(m->prior, nullptr);
}

TEST(UmiModelFile, RefusedFiles) {
  testutil::TempDir dir;
  UMIModelParam p;
  const std::string path = dir.file("m");
  // One text serves all cases, since each overwrites the same path; the what field tells which one
  // failed.
  const std::string failed = "Failed to load model file " + path + "\n";
  const std::string rate = f64(1e-4);
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Several cases isolate one cause. "65 columns" supplies all 65 null entries, so it does not run
  // out of bytes, while "columns beyond the file" announces 8 and supplies 2. "truncated model"
  // cuts the rate after 5 of its 8 bytes.
  const std::vector<Case> cases = {
      {"nameLength 0", i32(0), failed},
      {"nameLength 29", i32(29) + std::string(29, 'A'), failed},
      {"no NUL", i32(5) + "UMIBa" + i32(0) + i32(1) + i32(0), failed},
      {"unknown name", header("UMIOtherModel"), failed},
      {"short name", i32(18), failed},
      {"big-data substitution without rates", header("UMIBaseErrorModelByBigData"), failed},
      {"big-data indel without rates", header("UMIIndelErrorModelByBigData"), failed},
      {"no table", header("UMIBaseErrorModel"), failed},
      {"four rows", header("UMIBaseErrorModel") + i32(4), failed},
      {"negative rows", header("UMIBaseErrorModel") + i32(-1), failed},
      {"negative columns", header("UMIBaseErrorModel") + i32(1) + i32(-1), failed},
      {"huge column count", header("UMIBaseErrorModel") + i32(1) + i32(0x7fffffff), failed},
      {"65 columns", header("UMIBaseErrorModel") + i32(1) + i32(65) + std::string(65 * 4, '\0'), failed},
      {"columns beyond the file", header("UMIBaseErrorModel") + i32(1) + i32(8) + i32(0) + i32(0), failed},
      {"truncated model", header("UMIBaseErrorModel") + i32(1) + i32(1) + i32(1) + rate.substr(0, 5), failed},
      {"missing entry", header("UMIBaseErrorModel") + i32(1) + i32(2) + i32(1) + rate, failed},
      {"bad indel length", header("UMIIndelErrorModel") + i32(1) + i32(1) + i32(1) + i32(5000) + rate + rate + rate +
                               rate + i32(0),
       failed},
      // Shapes the model selection cannot take: refused at load, not at
      // the first lookup.
      {"two rows", header("UMIBaseErrorModel") + i32(2) + i32(1) + i32(1) + rate + i32(1) + i32(1) + rate, failed},
      {"one row of two models", header("UMIBaseErrorModel") + i32(1) + i32(2) + i32(1) + rate + i32(1) + rate, failed},
      {"one row of none", header("UMIBaseErrorModel") + i32(1) + i32(0), failed},
      // Lengths the load check admits whose tables would take gigabytes
      // (64 GB at 1000, 1.7 GB at 300) or minutes of work (the branching
      // tree model at 127).
      {"indel length 1000", header("UMIIndelErrorModel") + i32(1) + i32(1) + i32(1) + i32(1000) + rate + rate + rate +
                                rate + i32(0),
       failed},
      {"indel length 300", header("UMIIndelErrorModel") + i32(1) + i32(1) + i32(1) + i32(300) + rate + rate + rate +
                               rate + i32(0),
       failed},
      {"branching-tree indel length 127", header("UMIIndelErrorModelByBigData") + i32(127) + i32(2) + rate + rate,
       failed},
  };
  for (const Case& c : cases) {
    testutil::write_file(path, c.bytes);
    // The delete frees the group if a bad file loads after all; failure then returns "no failure"
    // and the comparison reports it.
    EXPECT_EQ(failure([&] { delete UMIErrorModel::loadModelFile(p, path.c_str()); }), c.message) << c.what;
  }
  // Three rows of 64 null columns fit.
  std::string nulls;
  for (int r = 0; r < 3; ++r) nulls += i32(64) + std::string(64 * 4, '\0');
  testutil::write_file(path, header("UMIBaseErrorModel") + i32(3) + nulls);
  std::unique_ptr<UMIErrorModel> ok(UMIErrorModel::loadModelFile(p, path.c_str()));
  EXPECT_EQ(ok->main.modelTable[2].size(), 64u);
  // A group counts as empty when its table has rows but only null entries, and a lookup in it
  // gives null.
  EXPECT_TRUE(ok->empty());
  EXPECT_EQ(ok->getErrorModel(5, 1), nullptr);
  // The largest indel model within the budget loads.
  testutil::write_file(path, header("UMIIndelErrorModel") + i32(1) + i32(1) + i32(1) + i32(31) + rate + f64(0.2) +
                                 rate + f64(0.2) + i32(0));
  std::unique_ptr<UMIErrorModel> wide(UMIErrorModel::loadModelFile(p, path.c_str()));
  // Length 31 gives a dim of 64, which is 2 * 31 + 2. The next length, 32, is refused below, which
  // pins the limit from both sides.
  EXPECT_EQ(wide->getErrorModel(2, 0)->dim, 64);
  testutil::write_file(path, header("UMIIndelErrorModel") + i32(1) + i32(1) + i32(1) + i32(32) + rate + f64(0.2) +
                                 rate + f64(0.2) + i32(0));
  EXPECT_EQ(failure([&] { delete UMIErrorModel::loadModelFile(p, path.c_str()); }), failed);

  const std::string missing = dir.file("none");
  EXPECT_EQ(failure([&] { delete UMIErrorModel::loadModelFile(p, missing.c_str()); }),
            "Cannot open file " + missing + ": No such file or directory\n");
  UMIBaseErrorModel g(p);
  EXPECT_EQ(failure([&] { g.load(missing.c_str()); }), "Cannot open file " + missing + ": No such file or directory\n");
  // On Linux /dev/full opens normally and fails writes with ENOSPC. With buffered output, so short
  // a file reaches the device only at a flush or close, so an error there has to be noticed too.
  EXPECT_EQ(failure([&] { g.save("/dev/full"); }), "Cannot write file /dev/full: No space left on device\n");
  const std::string noDir = dir.file("no/such/m");
  // Only the start of the message is compared; the system's reason after the colon is left open.
  EXPECT_EQ(failure([&] { g.save(noDir.c_str()); }).rfind("Cannot open file " + noDir + ": ", 0), 0u);
}

// The budget is summed over the models of one file: a substitution model
// (32 MiB of tables) no longer fits once the file's earlier models took
// nearly all of it, and a model alone has a budget of its own.
TEST(UmiModelFile, LoadBudgetIsSharedByTheModelsOfOneFile) {
  testutil::TempDir dir;
  const std::string path = dir.file("rate");
  testutil::write_file(path, f64(1e-4));
  // Opens the file and creates the model anew on each call, so every attempt reads the rate from
  // the start and differs only in the budget in force.
  auto loads = [&] {
    FILE* f = fopen(path.c_str(), "rb");
    SimpleBaseErrorModelWithLookupTable m;
    const bool ok = m.load(f);
    fclose(f);
    return ok;
  };
  EXPECT_TRUE(loads());
  {
    // The budget lasts as long as this object. The static charge calls and the load inside the
    // block draw on it, and the load after the block succeeds again.
    const LoadBudget file;
    // Leaves 1 << 20 doubles, or 8 MiB, a quarter of what the substitution model needs.
    ASSERT_TRUE(LoadBudget::charge(LoadBudget::kMaxDoubles - (1 << 20), 0));
    EXPECT_FALSE(loads());
    EXPECT_FALSE(LoadBudget::charge(0, LoadBudget::kMaxWork + 1));
    // Takes exactly what is left of the doubles and the whole work allowance. It succeeds only if
    // the limits are inclusive and the two refused attempts above consumed nothing; after it, a
    // single double is too many.
    EXPECT_TRUE(LoadBudget::charge(1 << 20, LoadBudget::kMaxWork));
    EXPECT_FALSE(LoadBudget::charge(1, 0));
  }
  EXPECT_TRUE(loads());
}

TEST(UmiModelFileDeathTest, GroupOfAnotherName) {
  testutil::TempDir dir;
  UMIModelParam p;
  const std::string path = dir.file("m");
  UMIIndelErrorModel(p).save(path.c_str());
  UMIBaseErrorModel b(p);
  // Unlike the factory, a group's own load insists on its own name and aborts instead of throwing.
  // EXPECT_DEATH runs the statement in a child process and looks for the text in its stderr.
  EXPECT_DEATH(b.load(path.c_str()), "name == buf");
}

TEST(UmiTrainingIntervals, ContigIndexes) {
  // chr2 appears at indexes 1 and 3, so the expected tid tells which of the two was taken.
  const char* names[] = {"chr1", "chr2", "chr3", "chr2"};
  std::vector<Contig> contigs;
  for (const char* n : names) contigs.push_back(Contig{n, 0, 100000});
  IntervalList list;
  ASSERT_TRUE(list.add("chr3:11-20,chr2:5-9,chr2:51-60"));
  auto v = makeTidIntervals("region", list, contigs);
  ASSERT_EQ(v->size(), 3u);
  // Contigs in name order; the later of two equal names.
  EXPECT_EQ((*v)[0].tid, 3);
  // Text intervals are 1-based with an inclusive end, the results 0-based with an exclusive end:
  // 5-9 becomes [4, 9), still five bases.
  EXPECT_EQ((*v)[0].start, 4u);
  EXPECT_EQ((*v)[0].end, 9u);
  EXPECT_EQ((*v)[1].tid, 3);
  EXPECT_EQ((*v)[1].start, 50u);
  // chr3 was listed first but comes last, and its tid 2 follows a 3: the order is by name, not by
  // index.
  EXPECT_EQ((*v)[2].tid, 2);
  EXPECT_EQ((*v)[2].start, 10u);

  IntervalList empty;
  // The first argument serves as the label in the message, here for a list with no intervals.
  EXPECT_EQ(failure([&] { makeTidIntervals("chunk", empty, contigs); }), "Empty interval chunk\n");
  IntervalList other;
  // Parsing accepts an unknown contig; it is refused only when matched against the contigs.
  ASSERT_TRUE(other.add("chrX:1-10"));
  EXPECT_EQ(failure([&] { makeTidIntervals("chrX:1-10", other, contigs); }),
            "Invalid interval chrX:1-10: chrX not found in input header\n");
}

}  // namespace
