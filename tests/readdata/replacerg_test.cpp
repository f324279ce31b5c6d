// Read-group replacement: option parsing, the header modifier, the record
// transform, and both together over a merged header of samtools fixtures.

#include "readdata/replacerg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bam_test_util.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

using Tags = std::map<std::string, std::string>;

std::string rg_of(const bam1_t* b) {
  const char* v = bam1_aux_string(bam1_aux_find(b, "RG"));
  return v ? v : "<none>";
}

// Tag of the last aux field.
std::string last_tag(const bam1_t* b) {
  std::vector<uint8_t*> fields;
  bam1_aux_fields(b, fields);
  return fields.empty() ? "" : std::string(reinterpret_cast<const char*>(fields.back()), 2);
}

struct Record {
  bam1_t* b = bam1_init();
  explicit Record(const char* rg, const char* extra = "XYZ") {
    bam1_setup(b, "q1", 2, 0, 0, 10, 11, 60, 0, nullptr, -1, -1, 0, 0, nullptr, nullptr, 0, nullptr);
    if (rg) bam1_aux_append(b, "RG", 'Z', static_cast<int>(strlen(rg) + 1), reinterpret_cast<const uint8_t*>(rg));
    bam1_aux_append(b, "XX", 'Z', static_cast<int>(strlen(extra) + 1), reinterpret_cast<const uint8_t*>(extra));
  }
  ~Record() { bam1_free(b); }
};

// A samtools merge fixture as BAM, with SO:coordinate on @HD and SM set to
// the ID on every @RG line.
std::string fixture_bam(const TempDir& dir, const std::string& sub, const std::string& name) {
  std::string text =
      testutil::read_file(std::string(testutil::samtools_test_dir()) + "/" + sub + "/" + name + ".sam");
  std::string bam = dir.file(name + ".bam");
  bamtest::sam_text_to_bam(bamtest::with_sort_order_and_samples(text), dir.file(name + ".sam"), bam);
  return bam;
}

long samtools_count(const std::string& path, const std::string& args) {
  return std::stol(testutil::run_output("samtools view -c " + args + " '" + path + "'"));
}

}  // namespace

TEST(ReplaceRgTest, UnescapeString) {
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\\tb\\nc", "a\tb\nc"},
      {"back\\\\slash", "back\\slash"},
      {"cr\\\r", "cr\r"},
      {"keep\\x", "keep\\x"},  // unknown escapes stay as typed
      {"end\\", "end\\"},
      {"\\\\t", "\\t"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unescapeString(in), want) << in;
}

TEST(ReplaceRgTest, OptionParsing) {
  ReadGroupModifier m("OLD=ID:NEW\\tSM:sample\\tPL:ILLUMINA", 2);
  EXPECT_EQ(m.inputIndex, 2u);
  EXPECT_EQ(m.text, "OLD=ID:NEW\tSM:sample\tPL:ILLUMINA");
  EXPECT_EQ(m.oldId, "OLD");
  EXPECT_EQ(m.newId, "NEW");
  EXPECT_TRUE(m.changesId);
  EXPECT_EQ(m.tags, (Tags{{"ID", "NEW"}, {"PL", "ILLUMINA"}, {"SM", "sample"}}));
  std::unique_ptr<RawReadFilter> t(m.createReadTransform());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "ReadGroupReadTransform");

  // Same ID on both sides: header only.
  ReadGroupModifier same("g1=ID:g1\\tSM:x", 0);
  EXPECT_FALSE(same.changesId);
  EXPECT_EQ(same.createReadTransform(), nullptr);
  // A later repeat of a tag wins; the value may hold ':'.
  ReadGroupModifier rep("g1=ID:a\\tID:b\\tDS:x:y", 0);
  EXPECT_EQ(rep.newId, "b");
  EXPECT_EQ(rep.tags.at("DS"), "x:y");

  const std::pair<const char*, std::string> bad[] = {
      {nullptr, "Error: replace_rg: Empty option\n"},
      {"", "Error: replace_rg: Invalid option \"\"\n"},
      {"noequals", "Error: replace_rg: Invalid option \"noequals\"\n"},
      {"old=SM:x", "Error: replace_rg: Invalid option \"old=SM:x\", no ID for readgroup old\n"},
      {"old=", "Error: replace_rg: Invalid option \"old=\", no ID for readgroup old\n"},
      // Tags that would not be valid header attributes.
      {"old=ID:new\\tSM:a\\nb", "Error: replace_rg: Invalid option \"old=ID:new\\tSM:a\\nb\"\n"},
      {"old=ID:new\\tSM", "Error: replace_rg: Invalid option \"old=ID:new\\tSM\"\n"},
      {"old=ID:", "Error: replace_rg: Invalid option \"old=ID:\"\n"},
      {"old=ID:new\\t\\tSM:x", "Error: replace_rg: Invalid option \"old=ID:new\\t\\tSM:x\"\n"},
      {"old=ID:new\\tSAMPLE:x", "Error: replace_rg: Invalid option \"old=ID:new\\tSAMPLE:x\"\n"},
  };
  for (const auto& [opt, want] : bad) {
    try {
      ReadGroupModifier x(opt, 0);
      ADD_FAILURE() << "accepted " << (opt ? opt : "(null)");
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
}

TEST(ReplaceRgTest, Modify) {
  ReadGroupModifier m("g1=ID:g2\\tSM:s2", 1);
  const Tags line{{"ID", "g1"}, {"SM", "s1"}, {"LB", "lib"}};
  struct Case {
    const char* type;
    Tags tags;
    int input;
    bool changed;
  } cases[] = {
      {"RG", line, 0, false},                                     // another input
      {"PG", {{"ID", "g1"}}, 1, false},                           // another line type
      {"RG", {{"ID", "g3"}, {"SM", "s1"}}, 1, false},             // another read group
      {"RG", {{"SM", "s1"}}, 1, false},                           // no ID
      {"RG", {{"ID", "g2"}, {"SM", "s2"}}, 1, false},             // already the new tags (ID differs anyway)
      {"RG", line, 1, true},
  };
  for (const Case& c : cases) {
    Tags t = c.tags;
    EXPECT_EQ(m.modify(c.type, t, c.input), c.changed) << c.type << " " << c.input;
    EXPECT_EQ(t, c.changed ? m.tags : c.tags);
  }
  ReadGroupModifier same("g1=ID:g1\\tSM:s1", 0);
  Tags t{{"ID", "g1"}, {"SM", "s1"}};
  EXPECT_FALSE(same.modify("RG", t, 0));
  t["PL"] = "x";
  EXPECT_TRUE(same.modify("RG", t, 0));
  EXPECT_EQ(t, (Tags{{"ID", "g1"}, {"SM", "s1"}}));  // tags it does not name are gone
}

TEST(ReplaceRgTest, RecordTransform) {
  ReadGroupReadTransform t("old", "new", 1);
  {
    Record r("old");
    EXPECT_EQ(t.apply(r.b, 1), r.b);
    EXPECT_EQ(rg_of(r.b), "new");
    EXPECT_EQ(last_tag(r.b), "RG");
    EXPECT_STREQ(bam1_aux_string(bam1_aux_find(r.b, "XX")), "XYZ");
    EXPECT_EQ(bam1_validate(r.b), 0);
  }
  for (auto [rg, input] : {std::pair<const char*, int>{"other", 1}, {nullptr, 1}, {"old", 0}}) {
    Record r(rg);
    std::vector<uint8_t> before(r.b->data, r.b->data + r.b->data_len);
    EXPECT_EQ(t.apply(r.b, input), r.b);
    EXPECT_EQ(std::vector<uint8_t>(r.b->data, r.b->data + r.b->data_len), before) << (rg ? rg : "none");
  }
  // An empty old ID gives records without a read group the new one.
  ReadGroupReadTransform add("", "g", 0);
  std::unique_ptr<RawReadFilter> copy(add.clone(nullptr));
  for (RawReadFilter* f : {static_cast<RawReadFilter*>(&add), copy.get()}) {
    Record none(nullptr), other("x");
    f->apply(none.b, 0);
    f->apply(other.b, 0);
    EXPECT_EQ(rg_of(none.b), "g");
    EXPECT_EQ(last_tag(none.b), "RG");
    EXPECT_EQ(rg_of(other.b), "x");
  }
  EXPECT_EQ(copy->name, "ReadGroupReadTransform");
}

// Header and records of samtools fixtures through the merged header.
TEST(ReplaceRgTest, HeaderAndRecords) {
  TempDir dir;
  std::string a = fixture_bam(dir, "dat", "test_input_1_a");
  std::string c = fixture_bam(dir, "dat", "test_input_1_c");
  std::string bare = fixture_bam(dir, "merge", "test_no_pg_rg_co");  // no @RG at all
  std::vector<std::unique_ptr<BAMHandle>> owned;
  std::vector<BAMHandle*> inputs;
  for (const std::string& p : {a, c, bare}) {
    owned.emplace_back(openReadFile(p.c_str(), nullptr, false));
    inputs.push_back(owned.back().get());
  }
  // Two options before input 0 act in order; the second sees the first's
  // result. Input 1 keeps its fish; input 2 gets a read group.
  std::vector<std::unique_ptr<ReadHeaderModifier>> mods;
  mods.emplace_back(new ReadGroupModifier("fish=ID:trout\\tSM:trout\\tPL:ILLUMINA", 0));
  mods.emplace_back(new ReadGroupModifier("trout=ID:salmon\\tSM:salmon\\tPL:ILLUMINA", 0));
  mods.emplace_back(new ReadGroupModifier("=ID:added\\tSM:smp", 2));
  std::vector<ReadHeaderModifier*> modifiers;
  for (auto& m : mods) modifiers.push_back(m.get());

  testing::internal::CaptureStderr();
  ReadFileHeader h(inputs, &modifiers, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::vector<std::string> ids;
  for (const ReadGroup& g : h.readGroups) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"salmon", "cow", "colt", "fish", "added"}));
  EXPECT_STREQ(h.readGroups[0].platform, "ILLUMINA");
  EXPECT_EQ(h.rgLines[0], "@RG\tID:salmon\tPL:ILLUMINA\tSM:salmon");
  EXPECT_EQ(h.rgLines[4], "@RG\tID:added\tSM:smp");

  std::vector<std::unique_ptr<RawReadFilter>> transforms;
  for (auto& m : mods)
    if (RawReadFilter* t = m->createReadTransform()) transforms.emplace_back(t);
  ASSERT_EQ(transforms.size(), 3u);

  // Every record of every input now names a read group of the header; the
  // records samtools finds in fish (input 0) or without one (input 2) are
  // exactly those that changed.
  const long fishInA = samtools_count(a, "-d RG:fish");
  ASSERT_GT(fishInA, 0);
  long salmon = 0, added = 0, fishInC = 0;
  bam1_t* rec = nullptr;
  for (int i = 0; i < 3; ++i) {
    while (inputs[i]->bam_read1(rec) > 0) {
      std::string before = rg_of(rec);
      for (auto& t : transforms) ASSERT_EQ(t->apply(rec, i), rec);
      std::string after = rg_of(rec);
      if (before == "<none>" && i != 2) continue;  // a fixture record without read group
      EXPECT_STREQ(h.getReadGroup(rec, i)->id, after.c_str());
      salmon += after == "salmon";
      added += after == "added";
      fishInC += i == 1 && after == "fish";
      if (before != after) { EXPECT_EQ(last_tag(rec), "RG"); }
    }
  }
  bam1_free(rec);
  EXPECT_EQ(salmon, fishInA);
  EXPECT_EQ(fishInC, samtools_count(c, "-d RG:fish"));
  EXPECT_EQ(added, samtools_count(bare, ""));
}
