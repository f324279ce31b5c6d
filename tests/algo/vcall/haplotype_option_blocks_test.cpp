// The option blocks the haplotype callers share: the composed table, and
// each row applied to the caller's settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "algo/algo/OptionSet.h"
#include "algo/vcall/HaplotypeOptionBlocks.h"
#include "base/exception.h"

namespace {

struct Fields {
  int32_t minBaseQual = 10, asmMinBaseQual = 10, pcrIndelModel = 3;
  std::string pcrIndelModelFile, phmmParam;
  bool phasing = true, adaptive = true;
  int32_t phmmChunkSize = 1000, pruneFactor = 0, assembleMode = 1, resampleDepth = 100000, resampleReadLen = 100;
  // The list is positional, so its order must follow the members of AssemblySettings. With
  // keepAdaptive false the adaptive pointer is null, as for a caller that has no such setting.
  hapopts::AssemblySettings view(bool keepAdaptive = true) {
    return {minBaseQual, asmMinBaseQual, pcrIndelModel, pcrIndelModelFile,          phasing,      phmmChunkSize,
            phmmParam,   pruneFactor,    keepAdaptive ? &adaptive : nullptr, assembleMode, resampleDepth, resampleReadLen};
  }
};

// Returns the message of an InvalidArgument, or an empty string when f returns normally. An
// exception of another type passes through and fails the test.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "";
}

TEST(HaplotypeOptionBlocks, ComposedTableKeepsTheOrderAndParses) {
  const OptionSet::Rows table = OptionSet::compose({
      hapopts::assemblyRows({"pcr help", nullptr, "prune help"}),
      hapopts::featureGraphRows(),
      {{"own", 1, 'o', "own help"}},
  });
  // Nine assembly rows take indices 0 to 8, ten feature graph rows 9 to 18, the caller's own row
  // 19, and a closing row with a null name 20.
  ASSERT_EQ(table.size(), 9u + 10u + 1u + 1u);
  EXPECT_STREQ(table[0].name, "min_base_qual");
  EXPECT_STREQ(table[1].help, "pcr help");
  EXPECT_EQ(table[2].help, nullptr);  // phasing, not listed
  EXPECT_STREQ(table[5].help, "prune help");
  EXPECT_STREQ(table[9].name, "fg_min_base_qual");
  EXPECT_STREQ(table[18].name, "fg_extend_softclip_thresh");
  EXPECT_STREQ(table[19].name, "own");
  EXPECT_EQ(table[20].name, nullptr);

  OptionSet opts;
  // Only a pointer is passed, without a row count, so the null-named last row has to mark the end.
  opts.addTable(table.data());
  const char* args[] = {"algo", "--fg_min_depth", "3", "-o", "x", "--prune_factor", "2", "out.vcf"};
  std::vector<std::string> seen;
  // A long option returns 0 and leaves its table index in idx, while -o returns its letter. The
  // loop ends at the positional out.vcf.
  int idx = 0, c;
  while ((c = opts.parse(8, const_cast<char**>(args), &idx)) != -1) seen.push_back(c ? "o" : opts.getEntries()[size_t(idx)].name);
  EXPECT_EQ(seen, (std::vector<std::string>{"fg_min_depth", "o", "prune_factor"}));
  opts.reset();
}

TEST(HaplotypeOptionBlocks, AssemblyRowsSetTheirFields) {
  Fields f;
  auto apply = [&](const char* opt, const char* v) { return hapopts::applyAssemblyOption("X", opt, v, f.view()); };
  // 255 is the highest quality accepted, and this one row writes both base quality fields.
  EXPECT_TRUE(apply("min_base_qual", "255"));
  EXPECT_EQ(f.minBaseQual, 255);
  EXPECT_EQ(f.asmMinBaseQual, 255);
  EXPECT_TRUE(apply("phasing", "0"));
  EXPECT_FALSE(f.phasing);
  EXPECT_TRUE(apply("phmm_param", "a=1"));
  // A repeated phmm_param is appended after a comma instead of replacing the earlier value.
  EXPECT_TRUE(apply("phmm_param", "b=2"));
  EXPECT_EQ(f.phmmParam, "a=1,b=2");
  EXPECT_TRUE(apply("prune_factor", "3"));
  EXPECT_EQ(f.pruneFactor, 3);
  // A non-zero prune factor switches adaptive pruning off, and 0 switches it back on.
  EXPECT_FALSE(f.adaptive);
  EXPECT_TRUE(apply("prune_factor", "0"));
  EXPECT_TRUE(f.adaptive);
  // With a null adaptive pointer the factor is still stored, but the flag keeps its value.
  EXPECT_TRUE(hapopts::applyAssemblyOption("X", "prune_factor", "4", f.view(false)));  // no adaptive field
  EXPECT_TRUE(f.adaptive);
  for (const char* o : {"phmm_chunk_size", "assemble_mode", "resample_depth", "resample_read_len"}) EXPECT_TRUE(apply(o, "7"));
  // Four fields at 7 each give 28, far from the sum of their defaults.
  EXPECT_EQ(f.phmmChunkSize + f.assembleMode + f.resampleDepth + f.resampleReadLen, 28);
  // A row of another block leaves everything as it was.
  EXPECT_FALSE(apply("fg_min_depth", "9"));
  EXPECT_FALSE(apply("min_map_qual", "9"));
  EXPECT_EQ(f.pruneFactor, 4);
}

TEST(HaplotypeOptionBlocks, PcrIndelModelByNameOrFile) {
  Fields f;
  const std::string file = testing::TempDir() + "/pcr_model.txt";
  // An empty file is enough: the option value only has to name an existing file to be taken as a
  // path.
  FILE* out = fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  fclose(out);
  EXPECT_TRUE(hapopts::applyAssemblyOption("X", "pcr_indel_model", file, f.view()));
  EXPECT_EQ(f.pcrIndelModelFile, file);
  // Choosing a file leaves the numeric model at its default of 3.
  EXPECT_EQ(f.pcrIndelModel, 3);
  EXPECT_TRUE(hapopts::applyAssemblyOption("X", "pcr_indel_model", "hostile", f.view()));
  EXPECT_EQ(f.pcrIndelModel, 1);
  // Choosing a model by name clears the earlier path, so the two choices don't both remain set.
  EXPECT_EQ(f.pcrIndelModelFile, "");
  EXPECT_EQ(thrown([&] { hapopts::applyAssemblyOption("X", "pcr_indel_model", "nonsense", f.view()); }),
            "X: invalid PCR indel model nonsense");
  remove(file.c_str());
}

TEST(HaplotypeOptionBlocks, BaseQualitiesOutsideAByteAreRefused) {
  // 4294967306 is 10 modulo 2^32: it must not pass as 10.
  for (const char* v : {"-1", "256", "4294967306", "99999999999999999999"}) {
    // Fresh records for each value, so the defaults checked below prove that a refused value wrote
    // nothing.
    Fields f;
    FeatureGraphAssembler::Param fg;
    EXPECT_EQ(thrown([&] { hapopts::applyAssemblyOption("X", "min_base_qual", v, f.view()); }),
              std::string("X: invalid min_base_qual ") + v);
    EXPECT_EQ(thrown([&] { hapopts::applyFeatureGraphOption("X", "fg_min_base_qual", v, fg); }),
              std::string("X: invalid fg_min_base_qual ") + v);
    EXPECT_EQ(f.minBaseQual, 10);
    EXPECT_EQ(fg.minBaseQual, 15u);
  }
}

TEST(HaplotypeOptionBlocks, FeatureGraphRowsSetTheAssemblerRecord) {
  FeatureGraphAssembler::Param fg;
  const struct {
    const char* opt;
    const char* value;
  } rows[] = {{"fg_min_base_qual", "0"},       {"fg_min_depth", "4"},           {"fg_min_indel_support", "5"},
              {"fg_min_indel_ratio", "0.25"},  {"fg_min_snp_support", "6"},     {"fg_min_snp_ratio", "0.5"},
              {"fg_min_scaffold_support", "7"}, {"fg_max_haplotype", "8"},      {"fg_extend_softclip", "1"},
              {"fg_extend_softclip_thresh", "-3"}};
  for (const auto& r : rows) EXPECT_TRUE(hapopts::applyFeatureGraphOption("X", r.opt, r.value, fg)) << r.opt;
  EXPECT_EQ(fg.minBaseQual, 0u);
  EXPECT_EQ(fg.minDepth, 4);
  EXPECT_EQ(fg.minIndelSupport, 5);
  // Exact comparison works because 0.25 and 0.5 have exact binary representations.
  EXPECT_EQ(fg.minIndelRatio, 0.25);
  EXPECT_EQ(fg.minSnpSupport, 6);
  EXPECT_EQ(fg.minSnpRatio, 0.5);
  EXPECT_EQ(fg.minScaffoldSupport, 7u);
  EXPECT_EQ(fg.maxHaplotypes, 8u);
  EXPECT_EQ(fg.extendSoftClip, 1);
  // Unlike the base quality, this threshold accepts a negative value.
  EXPECT_EQ(fg.extendSoftClipThresh, -3);
  EXPECT_TRUE(hapopts::applyFeatureGraphOption("X", "fg_extend_softclip", "2", fg));  // only 1 turns it on
  // The table above had set this to 1, so 0 shows that the value 2 actively turned it off.
  EXPECT_EQ(fg.extendSoftClip, 0);
  // The name without the fg_ prefix belongs to the assembly block, so this one reports it as not
  // its own.
  EXPECT_FALSE(hapopts::applyFeatureGraphOption("X", "min_base_qual", "3", fg));
}

}  // namespace
