// Small JSON helpers of the algorithm layer: parameter files that hold their
// whole JSON value on the first line, and comma lists.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Reads one line (up to the first "\n", which is dropped) and parses it as one
// complete JSON value into out; text after the value on that line or a
// syntax error raises nlohmann::json::parse_error.
void readJsonLine(std::istream& in, nlohmann::json& out);

// The pieces of text between occurrences of sep: an empty text gives none, a
// trailing separator gives no empty last piece, two separators in a row give
// an empty piece.
std::vector<std::string> splitAt(const std::string& text, char sep);
