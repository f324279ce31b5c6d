// Shared pieces of the fuzz targets: a private scratch directory, writing an
// input to a file there, and cutting one input into two files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace fuzzutil {

// A directory of this process's own, removed when the process ends.
const std::string& scratchDir();
// Writes the bytes to scratchDir()/name and returns the path.
std::string writeFile(const std::string& name, const uint8_t* data, size_t size);
// Cuts an input in two: the first two bytes (little-endian) give the length
// of the first part, taken modulo what follows them.
std::pair<std::string, std::string> split(const uint8_t* data, size_t size);
// Makes an RSA key and a self-signed certificate in scratchDir() and points
// the model-data key variables at them, so that model files can be sealed
// and opened in this process.
void makeModelKeys();

}  // namespace fuzzutil
