// Seals a model bundle payload (a JSON text) for the copy-number caller
// bench under the key files named by the environment.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/modeldata.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: crestvol_bundle_tool OUT PAYLOAD_JSON\n");
    return 2;
  }
  return save_model_data(argv[1], "# benchmark bundle\n", argv[2]) ? 0 : 1;
}
