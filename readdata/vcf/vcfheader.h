// The header of one VCF file: plain meta lines, structured lines grouped by
// key (INFO, FORMAT, FILTER, contig, ...) and the sample names.
//
// Reading keeps every line whole, of any length; writing always starts with
// "##fileformat=VCFv4.2", then the structured lines key by key (INFO and
// FORMAT sorted by ID), then the plain lines in their order, then the
// "#CHROM" line. Pointers handed out by the lookups stay valid until the
// lines or entries change.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "readdata/locus.h"

class IOHandle;

class VCFHeader {
 public:
  struct Entry {
    std::string id;
    std::vector<std::string> attrs;  // "name=value" pieces in order, quotes kept
  };

  std::vector<std::string> lines;    // "key=value", without the leading "##"
  std::vector<std::string> samples;  // sample names in column order
  std::map<std::string, std::vector<Entry>> entries;

  // Replaces the content from the stream. True when a fileformat line and a
  // sample line were read and the handle reports no error. On a data line the
  // stream is put back at its start.
  bool read(IOHandle* in);
  // True when the handle reports no error afterwards. Sorts the INFO and
  // FORMAT entries by ID (stably) in place.
  bool write(IOHandle* out);

  // Adds (or, for an existing id, refills in place) one structured line:
  // name/value string pairs ended by a null pointer.
  void addEntry(const char* key, const char* id, ...) __attribute__((sentinel));
  // The provenance entry "PelmorixCommandLine.<algo>" with the program's
  // Version, the current UTC Date and the given CommandLine value.
  void addCommandLine(const std::string& algo, const std::string& commandLine);
  void addInfo(const char* id, const char* number, const char* type, const char* description);
  void addFormat(const char* id, const char* number, const char* type, const char* description);
  // AD, DP, GQ, GT or PL with their standard texts; other IDs add nothing.
  void addStandardFormat(const char* id);
  // Every entry of that id under the key, or the whole key for a null id.
  void removeEntry(const char* key, const char* id);
  void removeInfo(const char* id) { removeEntry("INFO", id); }
  void removeFormat(const char* id) { removeEntry("FORMAT", id); }

  void addLine(const char* key, const char* value);
  void removeLine(const char* key);
  // The value of the next plain line with that key from lines[index] on (the
  // index moves past it); a null key gives the whole line at index.
  const char* findLine(const char* key, int& index) const;
  // The next entry of the key with that id (any id when null) from index on.
  const Entry* findEntry(const char* key, const char* id, int& index) const;
  // 1 with the texts after "Number=", "Type=" and "Description=" of the first
  // entry with that id (null for a missing attribute); 0 when absent.
  int getInfo(const char* id, const char** number, const char** type, const char** description) const;
  int getFormat(const char* id, const char** number, const char** type, const char** description) const;

  void addSample(const char* name);
  // One contig entry per contig, in order ("length=%u", "assembly=%s").
  void setContigs(const std::vector<Contig>& contigs, const char* assembly);
  // Contigs grouped by assembly name; names point into the entries.
  std::map<std::string, std::vector<Contig>> getContigs() const;

  // Appends the other header's samples (index[i] = this header's index of
  // its sample i), its new plain lines and its entries of new IDs. False when
  // it has a contig this header lacks.
  bool merge(const VCFHeader& other, std::vector<int>& index);
  // Renames repeated sample names to "name:k" so that none repeats; true
  // when any name was repeated.
  bool uniquifySamples();

 private:
  int getEntryTexts(const char* key, const char* id, const char** number, const char** type,
                    const char** description) const;
};
