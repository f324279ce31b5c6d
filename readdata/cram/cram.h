// The CRAM reader behind the BAMHandle interface, its index and the
// process-wide reference cache, as the read layer calls them. Positions are
// CRAM virtual offsets: container offset << 16 | slice ordinal.
//
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "readdata/BamHandle.h"
#include "readdata/BamIndex.h"

struct cram_file;
struct cram_container;
struct crai_table;
struct CraiEntry;
class CramRef;

class FAHandle;
class IOHandle;
class thread_coop;

// True only when path opens and its first 26 bytes (the CRAM file
// definition) were read whole and begin with "CRAM".
bool is_cram_file(const char* path);

class CRAMImpl : public BAMHandle {
 public:
  explicit CRAMImpl(const char* path);
  // Over an already open stream (taken over), read by open instead of path.
  CRAMImpl(IOHandle* stream, const char* path);
  ~CRAMImpl() override;

  // "r..." reads, anything else writes. Throws "Failed to open cram file
  // %s: %s\n" or "Failed to set cram option %s = %d\n".
  int open(const char* mode) override;
  int close() override;
  // Stores the reference and binds the codec's reference cache to it.
  void setReference(FAHandle* ref) override;
  int setOptions(const char* options) override;
  BAMHandle* clone() override;
  void setBlockCallback(thread_coop* pool, IOHandle::AsyncCallback cb, void* user,
                        IOHandle::AsyncQuery query) override;
  FetchState* newFetchState() override;
  // Reads the SAM header of the file, then applies a ".hdr" side file.
  int readHeader() override;
  int writeHeader() override;
  int skipHeader() override;
  int seekNoCoor() override;
  int bam_read1(bam1_t*& b) override;
  int write(const bam1_t* b) override;
  int64_t tell() override;
  int seek(int64_t offset) override;
  int flush() override;
  // Takes ownership; a CramIndex is used for region access.
  void setIndex(BamIndexBase* idx) override;
  void setHeader(bam_header_t* h) override;
  int eofMarkerSize() override { return 38; }
  std::string indexSuffix() override { return ".crai"; }
  // Writes path + ".crai" for the open file (read from just after its
  // header). Throws "Failed to build index for cram %s: %s\n".
  void buildIndex();
  // Writes the CRAI of the open file to out_path instead.
  void buildIndexTo(const std::string& out_path);

  cram_file* codecFile() const { return file; }

  // Appends the index entries of the slices of an encoded container about
  // to be written at the stream's current position.
  void queueIndexEntries(cram_container* c, std::deque<CraiEntry>& queue);
  // Writes a container whose body lies at body_offset of body at the
  // current position, then moves the queue's entries of that body (from
  // position on) to the written container. The write result.
  int writeDeferredContainer(cram_container* c, int64_t body_offset, IOHandle* body, std::deque<CraiEntry>& queue,
                             size_t& position);

  // The CRAM cursor: tells the decoder the region, then reads as the base.
  class FetchState : public BAMHandle::FetchState {
   public:
    explicit FetchState(CRAMImpl* owner) : BAMHandle::FetchState(owner) {}
    void fetch(int tid, int beg, int end, int minpos) override;
    // Seeks the CRAM stream; throws "Failed to read %s: %s\n" with
    // "corrupted or truncated" when that fails.
    void seekTo(uint64_t offset) override;
  };

 private:
  int readError();
  int writeError();
  void warnTruncated();

  cram_file* file = nullptr;
  int32_t atEnd = 0;
  // Bit 0 writing, bit 2 clone, bit 3 the header was read here and is ours.
  uint8_t mode = 0;
  CramRef* cache = nullptr;
};

// Checks the values of the CRAM read (writing false) or write options of a
// key=value map against their ranges; throws InvalidArgument naming the
// option, its value and the range at the first one out of range (an empty
// value counts as 1). Keys of the other direction, unknown keys and the
// version and compressor are left to setOptions.
void cram_check_option_values(const std::map<std::string, std::string>& options, bool writing);

// The help texts of the cram_read_options and cram_write_options topics.
void cram_read_options_help(int argc, char** argv);
void cram_write_options_help(int argc, char** argv);

// The index of a CRAM file (".crai", or a BAI).
class CramIndex : public BamIndexBase {
 public:
  // (CRAM path, reference or null, mode as decimal text). Loads path +
  // ".crai" or path + ".bai" (cram_index_crai_first decides which first);
  // throws "Failed to find index file for %s, either .crai or .bai\n",
  // "Failed to load index file %s.crai\n" or "Failed to read %s: %s\n".
  CramIndex(const char* path, FAHandle* reference, const char* mode);
  ~CramIndex() override;

  int close() override;
  int query(BamIndexRegion& region) override;
  // Chunks of CRAM virtual offsets; tid -1 gives the records without
  // coordinates (one chunk to the end of the file). The chunk count.
  int query(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>* out) override;

  // The CRAI table (empty when a BAI is used).
  crai_table* craiTable() const { return crai; }
  // Appends the 0-based starts of the top-level slice lines of tid (none
  // from a BAI).
  void sliceStarts(int32_t tid, std::vector<uint32_t>& out) const;
  BamIndex* baiIndex() const { return bai; }

 private:
  crai_table* crai = nullptr;
  BamIndex* bai = nullptr;
};

#include "readdata/cram/cramref.h"
