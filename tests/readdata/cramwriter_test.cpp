// The CRAM writer interfaces of this build: options are taken as the writer
// factory expects, and every CRAM output fails with one clear message.

#include "readdata/cram/cramwriter.h"

#include <gtest/gtest.h>

#include <string>

#include "base/exception.h"
#include "readdata/cram/cram.h"

TEST(CramWriter, TakesContainerOptionsAndRefusesToOpen) {
  WriterOptions opts = {{"bases_per_container", "1000"},
                        {"raw_bytes_per_container", "2000"},
                        {"output_index_file", "x.crai"},
                        {"multi_ref_per_slice", "1"},
                        {"bam_compression", "3"}};
  CramWriter w("out.cram", nullptr, opts);
  EXPECT_EQ(w.basesPerContainer, 1000);
  EXPECT_EQ(w.rawBytesPerContainer, 2000);
  EXPECT_EQ(w.indexFile, "x.crai");
  EXPECT_EQ(w.options.count("bases_per_container"), 0u);
  EXPECT_EQ(w.options.count("raw_bytes_per_container"), 0u);
  EXPECT_EQ(w.options.count("output_index_file"), 0u);
  EXPECT_EQ(w.options.count("multi_ref_per_slice"), 1u);
  try {
    w.open(nullptr, nullptr, 1, 1);
    FAIL() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Error: Failed to open cram file out.cram: CRAM support not built\n");
  }
  EXPECT_EQ(w.outputPath, "out.cram");
  EXPECT_EQ(w.write(nullptr), -1);
  EXPECT_STREQ(w.errorText(), "CRAM support not built");

  CramWriter d("d.cram", nullptr, {});
  EXPECT_EQ(d.basesPerContainer, 10485760);
  EXPECT_EQ(d.rawBytesPerContainer, 104857600);
  EXPECT_TRUE(d.indexFile.empty());

  ParallelCramWriter p("all.cram", nullptr, -1, {});
  EXPECT_THROW(p.open(nullptr), RuntimeError);
  EXPECT_THROW(p.append(new ParallelReadWriter::Result("piece", new CramData())), RuntimeError);
  EXPECT_THROW(CramIndex("in.cram", nullptr, "0"), RuntimeError);
}
