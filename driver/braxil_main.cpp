/*
 * Runs braxil_main through run_with_own_stack, whose result becomes the process's exit status.
 */
#include "base/procguard.h"
#include "driver/braxil/braxil.h"

int main(int argc, char** argv) { return run_with_own_stack(braxil::braxil_main, argc, argv); }
