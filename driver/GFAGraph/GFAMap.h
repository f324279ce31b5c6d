// A whole regular file as read-only memory for the GFA reader: a private
// mapping followed by at least one page of zeros, so that a scan in 64-byte
// blocks may read past the data and always meets a NUL there. Nothing is
// copied; the pages come from the page cache.
//
// A file that shrinks while it is mapped would make every read of its lost
// pages end the process with SIGBUS. The first mapping installs a SIGBUS
// handler that, for a fault inside a live mapping, puts zero pages in place
// of the lost ones and marks the mapping changed; the read then goes on over
// zeros and the owner reports the change when it looks at changed(). Other
// faults go to the handler that was installed before.
#pragma once

#include <cstddef>

namespace GFA {

class MappedText {
 public:
  MappedText() = default;
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText();

  // Maps the file open on fd from its start. False (and nothing mapped) for
  // anything but a regular file with data, or when the mapping fails: the
  // caller then reads the file instead. populate: the pages are read in
  // here (else on first touch).
  bool map(int fd, bool populate = true);
  const char* data() const { return base_; }
  size_t size() const { return size_; }
  // Whether pages of the file were lost (the file shrank) after map().
  bool changed() const;

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t span_ = 0;  // mapped bytes, the zero pages included
  int slot_ = -1;    // entry in the fault handler's table
};

}  // namespace GFA
