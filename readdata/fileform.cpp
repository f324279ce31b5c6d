/*
 * Tells the user in one line why a local input cannot be used, before its reader meets the
 * content. wrongInputForm first turns away FIFOs, devices and sockets on their stat result, then
 * reads up to 4096 bytes and judges them by the role asked for. isBgzf and looksLikeSam do that
 * judging, and needs supplies the ending of the message for files that are not regular. An empty
 * string means no objection was found, including when the file could not be examined.
 */
#include "readdata/fileform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "readdata/bgzf_block.h"

namespace {

const char* needs(InputRole role) {
  switch (role) {
    case InputRole::Reads:
      return "-i needs a seekable, indexed BAM or CRAM";
    case InputRole::Reference:
      return "the reference needs a seekable FASTA file with its .fai";
    case InputRole::Intervals:
      return "an interval file must be a seekable file";
    case InputRole::Variants:
      return "a VCF input must be a seekable file";
  }
  return "";
}

// A gzip member whose header is a BGZF block's.
bool isBgzf(const unsigned char* p, size_t n) { return n >= 18 && bgzf_block::header_size(p) > 0; }

// SAM text: a header line, or a first line of 11 or more tab-separated fields.
bool looksLikeSam(const unsigned char* p, size_t n) {
  // "@HD" and a tab passes, while a FASTQ name such as "@SEQ1" fails at its third or fourth byte.
  if (n >= 4 && p[0] == '@' && p[1] >= 'A' && p[1] <= 'Z' && p[2] >= 'A' && p[2] <= 'Z' && p[3] == '\t') return true;
  int tabs = 0;
  for (size_t i = 0; i < n && p[i] != '\n'; ++i) {
    if (p[i] == '\t') ++tabs;
    else if (p[i] < 0x20 || p[i] >= 0x7f) return false;
  }
  // Ten tabs separate eleven fields. If no newline lies in the n bytes, the count covers just that
  // part of the line.
  return tabs >= 10;
}

}  // namespace

std::string wrongInputForm(const char* path, InputRole role) {
  if (!path || !*path || strcmp(path, "-") == 0 || strstr(path, "://")) return {};
  struct stat st;
  if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return {};
  const std::string name = path;
  // This test must come before open(): opening a FIFO for reading waits for a writer, and reading
  // from it would use up its bytes.
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISCHR(st.st_mode) ? "a character device"
                       : S_ISSOCK(st.st_mode) ? "a socket" : "not a regular file";
    return name + " is " + kind + ", which cannot be read: " + needs(role);
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  unsigned char head[4096];
  ssize_t got = 0;
  // read() may return fewer bytes than asked, so it is repeated until the buffer is full. An error
  // ends the loop as the end of the file does, and what was read so far is judged.
  while (got < static_cast<ssize_t>(sizeof head)) {
    const ssize_t r = read(fd, head + got, sizeof head - static_cast<size_t>(got));
    if (r <= 0) break;
    got += r;
  }
  close(fd);
  const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
  const bool gzip = n >= 3 && head[0] == 0x1f && head[1] == 0x8b && head[2] == 8;
  switch (role) {
    case InputRole::Reads:
      if (gzip && !isBgzf(head, n))
        return name + " is gzip-compressed but not BGZF: recompress it with bgzip or samtools view -b";
      if (!gzip && looksLikeSam(head, n))
        return name + ": SAM input is not read by driver: convert it with samtools view -b and index it";
      break;
    case InputRole::Reference:
      // BGZF is refused here too, since .fai offsets count bytes of the uncompressed text.
      if (gzip)
        return name + " is gzip-compressed: the reference must be an uncompressed FASTA (decompress it and index it "
                      "with samtools faidx)";
      break;
    case InputRole::Intervals:
    case InputRole::Variants:
      if (gzip && !isBgzf(head, n))
        return name + " is gzip-compressed but not BGZF: recompress it with bgzip" +
               (role == InputRole::Variants ? " (and index it with tabix)" : "");
      break;
  }
  return {};
}
