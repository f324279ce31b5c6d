// BAMImpl: the BAMHandle of BAM files. Reads and writes the BAM header and
// records over a BGZF stream.
//
// Error codes left in the handle by its own checks (error() / errorText()):
//   32  "Invalid BAM header"       magic missing or wrong
//   64  "corrupted or truncated"   a header or record that cannot be read
//                                  whole, or whose counts do not fit
//   128 "out of bound tid"         a record's tid or mtid outside the header
//   256 "empty query name"         a record read with l_qname 0 or 1
//   256 "output empty query name"  a record to write with l_qname 0 or 1
// Stream failures leave the BGZF stream's code and text instead.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/BamHandle.h"
#include "readdata/bgzfhandle.h"

class BAMImpl : public BAMHandle {
 public:
  enum : int {
    kErrHeader = 32,
    kErrCorrupt = 64,
    kErrTid = 128,
    kErrName = 256,
  };

  explicit BAMImpl(const char* path);
  // Reads or writes the given stream (taken over) instead of opening path.
  BAMImpl(IOHandle* stream, const char* path);
  ~BAMImpl() override;

  // Opens the path (or takes the stream) and wraps it in BGZF; the level
  // comes from the mode. Throws "Failed to open %s: %s\n" when the path
  // cannot be opened; 0, or -1 when the BGZF stream cannot be set up.
  int open(const char* mode) override;
  int close() override;
  // Independent reader of the same file sharing the index; null without a
  // stream. Throws "Failed to re-open %s: %s\n".
  BAMHandle* clone() override;
  void setBlockCallback(thread_coop* pool, IOHandle::AsyncCallback cb, void* user,
                        IOHandle::AsyncQuery query) override;
  void setReadAhead(thread_coop* pool) override;
  FetchState* newFetchState() override;
  int readHeader() override;
  int writeHeader() override;
  int skipHeader() override;
  int seekNoCoor() override;
  int bam_read1(bam1_t*& b) override;
  int write(const bam1_t* b) override;
  int64_t tell() override;
  int seek(int64_t offset) override;
  int flush() override;
  // Takes ownership; checks the contig lengths of a held header and that a
  // BAI covers as many references as the header has.
  void setIndex(BamIndexBase* idx) override;
  int eofMarkerSize() override { return 28; }
  std::string indexSuffix() override { return ".bai"; }
  int64_t indexReadCount() override;
  int isBam() override { return 1; }
  // Writes one record from its core and n data bytes; bytes written or -1.
  virtual int write1(const bam1_t* b, int n, const uint8_t* data);

  // Keeps the next n bytes in one BGZF block; throws "Failed to write to
  // %s: %s\n".
  int ensureRoom(size_t n);

  BGZFHandle* getStream() const { return bgzf; }

  // The cursor of BAM files: the base behaviour.
  class FetchState : public BAMHandle::FetchState {
   public:
    explicit FetchState(BAMImpl* owner) : BAMHandle::FetchState(owner) {}
  };

  // Throws when a held BAI index and the held header disagree on the number
  // of references (a stale index).
  void checkIndexMatchesHeader() const;

 protected:
  int streamError();  // copies the stream's error into the handle; -1
  // An independent BGZF reader of this handle's file (for clones); throws
  // "Failed to re-open %s: %s\n".
  BGZFHandle* cloneStream() const;
  // Reads and checks one record into b (the body of bam_read1).
  int decodeRecord(bam1_t* b);

  bool swap;
  BGZFHandle* bgzf;
  bool ownsHeader;
};
