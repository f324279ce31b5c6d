// SAM text input: header lines into a bam_header_t (references from the @SQ
// lines), alignment lines into bam1_t records.
//
// Typical use for header text (".hdr" side files, ".dict" files):
//   SAMHandle sam(path); sam.open("r"); sam.readHeader();
//   bam_header_t* h = bam_header_dup(sam.header()); ...
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "readdata/bam.h"

class IOHandle;

// Hash of a reference name: h = h * 131 + byte, 64-bit wrap-around.
struct SamNameHash {
  size_t operator()(std::string_view s) const {
    uint64_t h = 0;
    for (unsigned char c : s) h = h * 131 + c;
    return static_cast<size_t>(h);
  }
};

struct SamHeaderInfo {
  struct Ref {
    int32_t length;
    int32_t index;
  };
  // Builds the header and the name map from SAM header text; throws
  // RuntimeError on a malformed @SQ line.
  explicit SamHeaderInfo(const std::string& text);
  ~SamHeaderInfo();
  SamHeaderInfo(const SamHeaderInfo&) = delete;
  SamHeaderInfo& operator=(const SamHeaderInfo&) = delete;

  // Index of a reference name, -1 when unknown.
  int32_t find(std::string_view name) const {
    auto it = names.find(name);
    return it == names.end() ? -1 : it->second.index;
  }

  bam_header_t* header;  // owned
  // Keys point at the names held by header.
  std::unordered_map<std::string_view, Ref, SamNameHash> names;
};

// Option bit: cut BI/BD strings by the hard clips of the CIGAR.
constexpr int SAM_OPT_ADJUST_BIBD = 1;

// Parses one alignment line (newline included; modified in place) into
// record. The data block is assembled in output when given (else in
// scratch) and copied into the record. Returns 1; errors throw RuntimeError.
int parseSamLine(SamHeaderInfo* info, char* line, int length, bam1_t* record, std::string* output,
                 std::string* scratch, int options);

class SAMHandle {
 public:
  // "-" reads standard input.
  explicit SAMHandle(const char* path);
  ~SAMHandle();
  SAMHandle(const SAMHandle&) = delete;
  SAMHandle& operator=(const SAMHandle&) = delete;

  // mode must be "r"; throws InvalidArgument when the file cannot be opened.
  void open(const char* mode);
  // 0, or -1 on a stream error (error() and errorText() tell which).
  int readHeader();
  // Next alignment line (newline kept, NUL-terminated) or null at the end.
  const char* nextLine(int* length);
  // 1 when a record was parsed, 0 at the end of input.
  int readRecord(bam1_t*& record);
  void close();

  bam_header_t* header() const { return info ? info->header : nullptr; }
  SamHeaderInfo* headerInfo() const { return info; }
  int error() const { return errorCode; }
  const char* errorText() const { return errorString.c_str(); }
  void setRecordOptions(int options) { recordOptions = options; }

 private:
  int readLine();
  void releaseInfo(SamHeaderInfo* h);
  [[noreturn]] void throwReadError();

  IOHandle* stream = nullptr;
  char* lineBuffer = nullptr;
  size_t lineCapacity = 0;
  std::string scratch;
  int lineLength = 0;  // held line; 0 none, < 0 end of input
  std::string path;
  std::mutex headerMutex;
  SamHeaderInfo* info = nullptr;
  std::map<bam_header_t*, std::pair<SamHeaderInfo*, int>> headerCache;
  int errorCode = 0;
  std::string errorString;
  int recordOptions = 0;
};
