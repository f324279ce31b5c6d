// Opening the assembler's diagnostic dump files (graph dumps, dot files).
//
// Dump names are built from region text that comes from input headers, so
// every byte outside [A-Za-z0-9._:-] becomes '_' and a name never starts
// with '.'; the file is created in the working directory without following
// a symbolic link. When it cannot be opened the dump is skipped.
#pragma once

#include <cstdio>
#include <string>

std::string dumpFileName(const std::string& name);
// Null when the file cannot be opened; close with fclose.
FILE* openDumpFile(const std::string& name);
