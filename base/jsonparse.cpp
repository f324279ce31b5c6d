#include "base/jsonparse.h"

// Out of line: a registered error format cannot live in an inline function.
JsonTooDeep::JsonTooDeep(const std::string& what)
    : RuntimeError(err_msg("%s: JSON nested deeper than %d levels\n", what.c_str(), kJsonMaxDepth)) {}
