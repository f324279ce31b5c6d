// Shared by the read-filter tests: standard-error capture, filters made from
// option strings, and the flag-bit table as the help prints it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "readdata/ReadFilter.h"
#include "readdata/ReadFilterRegistry.h"

namespace filtertest {

// What fn prints on standard error.
inline std::string capture(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// The filter "Name,key=value,..." describes (null when refused); its messages
// go to *err.
inline std::unique_ptr<ReadFilter> make(const char* text, std::string* err = nullptr) {
  ReadFilter* f = nullptr;
  std::string e = capture([&] { f = createFilterFromString(text); });
  if (err) *err = e;
  return std::unique_ptr<ReadFilter>(f);
}

// The read flag-bit table of the help topic "read_flag_bits".
inline const std::string kFlagBitTable =
    "          abbr\tflag\tdescr\n"
    "  --------------------------------------------------------------------\n"
    "        PAIRED\t0x1\tpaired-end (or multiple-segment) sequencing technology\n"
    "   PROPER_PAIR\t0x2\teach segment properly aligned according to the aligner\n"
    "         UNMAP\t0x4\tsegment unmapped\n"
    "        MUNMAP\t0x8\tnext segment in the template unmapped\n"
    "       REVERSE\t0x10\tSEQ is reverse complemented\n"
    "      MREVERSE\t0x20\tSEQ of the next segment in the template is reversed\n"
    "         READ1\t0x40\tthe first segment in the template\n"
    "         READ2\t0x80\tthe last segment in the template\n"
    "     SECONDARY\t0x100\tsecondary alignment\n"
    "        QCFAIL\t0x200\tnot passing quality controls\n"
    "           DUP\t0x400\tPCR or optical duplicate\n"
    "  SUPPLEMENTARY\t0x800\tsupplementary alignment\n"
    "\n";

}  // namespace filtertest
