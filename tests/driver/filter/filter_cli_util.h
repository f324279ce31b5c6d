// Shared by the end-to-end tests of the read transforms: the driver runner
// and the test tools under short names, shell quoting, text search.
#pragma once

#include <string>

#include "driver/driver_test_util.h"
#include "support/test_util.h"

namespace filtercli {

using drivertest::Outcome;
using drivertest::runDriver;
using testutil::run;
using testutil::run_output;
using testutil::TempDir;

inline std::string quote(const std::string& s) { return "'" + s + "'"; }
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace filtercli
