// Command lines as the program shows and records them (the "cmdline:" line,
// @PG CL fields, VCF and metric provenance headers): secrets that object
// URLs carry are masked before the text leaves the process.
#pragma once

#include <string>

// The text with every URL password (the part after ':' in user:pass@host),
// the value of every parameter of a URL's query (a token may have any
// name), and elsewhere the value of every query-like parameter whose name
// contains "signature", "credential" or "security-token" (without regard
// to case) replaced by "***". Everything else stays as it was.
std::string redactCommandLine(const std::string& text);
