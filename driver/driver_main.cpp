/*
 * Runs driver_main through run_with_own_stack and returns its result as exit status.
 */
#include "base/procguard.h"
#include "driver/driver.h"

int main(int argc, char** argv) { return run_with_own_stack(driver_main, argc, argv); }
