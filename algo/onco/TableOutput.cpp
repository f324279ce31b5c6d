/*
 * Wraps a stdio stream around an OutputFile so that the file is finished only after the stream
 * closed without error, and is discarded otherwise.
 */
#include "algo/onco/TableOutput.h"

#include <cerrno>
#include <cstring>

#include "base/errfmt.h"
#include "base/exception.h"
#include "readdata/outputfile.h"

namespace {
// Falls back to EIO when errno is zero, so a failure never reports success as its cause.
int errorCode() { return errno ? errno : EIO; }
}  // namespace

TableOutput::TableOutput() = default;

void TableOutput::open(const std::string& algo, const std::string& target, const char* mode) {
  path = target;
  // Clears any earlier error, which would otherwise be blamed for this open.
  errno = 0;
  try {
    out = std::make_unique<OutputFile>(target);
    f = fopen(out->path().c_str(), mode);
  } catch (const Exception&) {
  }
  if (!f) {
    const int err = errorCode();
    out.reset();
    throw InvalidArgument(algo + ": cannot open file " + target + ", " + strerror(err));
  }
}

void TableOutput::close() {
  if (!f) return;
  // The stream's error flag must be read before fclose, which ends the stream; the first error
  // found is the one reported.
  int err = ferror(f) ? errorCode() : 0;
  if (fclose(f) != 0 && !err) err = errorCode();
  // Cleared before a possible throw, so the destructor does not close the stream twice.
  f = nullptr;
  if (err) {
    out->discard();
    throw RuntimeError(err_msg("Failed to close file %s: %s\n", path.c_str(), strerror(err)));
  }
  out->finish();
}

void TableOutput::discard() {
  if (f) fclose(f);
  f = nullptr;
  if (out) out->discard();
}

TableOutput::~TableOutput() {
  if (f) fclose(f);
}
