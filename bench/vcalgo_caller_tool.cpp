// driver with the test caller of the variant-calling base registered, for
// the throughput of reference blocks, record assembly and the merge thread.
#include "../tests/support/vcalgo_test_caller.h"
#include "driver/driver.h"

namespace {
TemplateAlgoBuilder<vcalgotest::TestCaller> callerBuilder("TestCaller");
}

int main(int argc, char** argv) { return driver_main(argc, argv); }
