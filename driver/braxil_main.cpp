#include "driver/braxil/braxil.h"

int main(int argc, char** argv) { return braxil::braxil_main(argc, argv); }
