/*
 * Holds a VCF header in memory as plain lines, structured entries grouped by key, and sample
 * names, and converts between these containers and the text of a file. read() fills all three from
 * a stream, the editing methods change them, and write() turns them back into text. The INFO and
 * FORMAT helpers are thin layers over addEntry(), findEntry() and removeEntry(), which work on the
 * one entries map. Lookups return pointers into the containers, so an edit can leave earlier
 * results dangling.
 */
#include "readdata/vcf/vcfheader.h"

#include <ctime>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "base/version.h"

#include "readdata/iohandle.h"

namespace {

// The prefix ends in the tab after FORMAT, so only a column line that goes on to sample names
// matches it. A line that stops at INFO, as write() produces without samples, is passed over by
// read(), which then returns false.
const char kSampleLinePrefix[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t";
const char kColumnLine[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

const char* need(const char* s, const char* what) {
  if (!s) throw std::logic_error(std::string("VCFHeader: null ") + what);
  return s;
}

// The key of a plain line: the text before its first '='.
bool line_has_key(const std::string& line, const char* key, size_t keylen) {
  return line.size() > keylen && line.compare(0, keylen, key) == 0 && line[keylen] == '=';
}

// The value text of the first attribute "name=..." of an entry, or null.
const char* attr_value(const VCFHeader::Entry& e, const char* name) {
  size_t n = strlen(name);
  for (const std::string& a : e.attrs)
    if (a.size() > n && a.compare(0, n, name) == 0 && a[n] == '=') return a.c_str() + n + 1;
  return nullptr;
}

struct StandardFormat {
  const char* id;
  const char* number;
  const char* type;
  const char* description;
};

const StandardFormat kStandardFormats[] = {
    {"AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

bool put(IOHandle* out, const std::string& s) {
  return out->write(s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

}  // namespace

bool VCFHeader::read(IOHandle* in) {
  lines.clear();
  samples.clear();
  entries.clear();
  bool fileformat = false;
  char* buf = nullptr;
  size_t cap = 0;
  bool result = false;
  for (;;) {
    // The offset is taken before each line is read, since a data line is recognised only after it
    // has been consumed and must then be given back.
    off_t here = in->seek(0, SEEK_CUR);
    int n = in->getline(&buf, &cap, '\n');
    if (n <= 0) break;  // end of the stream (or a read error) before the sample line
    size_t len = static_cast<size_t>(n);
    if (buf[0] != '#') {
      // The first data line: leave the stream at its start.
      if (here >= 0) in->seek(here, SEEK_SET);
      break;
    }
    const size_t plen = sizeof(kSampleLinePrefix) - 1;
    if (len >= plen && memcmp(buf, kSampleLinePrefix, plen) == 0) {
      if (len > plen && buf[len - 1] == '\n') len--;
      if (len > plen && buf[len - 1] == '\r') len--;
      const char* p = buf + plen;
      const char* end = buf + len;
      for (;;) {
        const char* tab = static_cast<const char*>(memchr(p, '\t', static_cast<size_t>(end - p)));
        if (!tab) {
          samples.emplace_back(p, static_cast<size_t>(end - p));
          break;
        }
        samples.emplace_back(p, static_cast<size_t>(tab - p));
        p = tab + 1;
      }
      result = fileformat && in->error() == 0;
      break;
    }
    while (len && (buf[len - 1] == '\t' || buf[len - 1] == '\n' || buf[len - 1] == '\r')) len--;
    if (len < 2 || buf[1] != '#') continue;  // a single '#': not a meta line
    const char* text = buf + 2;
    size_t tlen = len - 2;
    const char* eq = static_cast<const char*>(memchr(text, '=', tlen));
    // A value wrapped in angle brackets makes a structured entry: INFO=<ID=DP,Number=1> goes under
    // key INFO with id DP and one attribute, Number=1. Anything else falls through to the plain
    // lines, apart from fileformat.
    if (eq && eq + 1 < text + tlen && eq[1] == '<' && text[tlen - 1] == '>' && eq + 2 <= text + tlen - 1) {
      std::vector<Entry>& list = entries[std::string(text, static_cast<size_t>(eq - text))];
      Entry& e = list.emplace_back();
      const char* p = eq + 2;
      const char* end = text + tlen - 1;
      for (;;) {
        // Every comma splits, even one inside quotes. write() puts commas back between the pieces,
        // so a quoted text with commas is written out whole again.
        const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char* stop = comma ? comma : end;
        size_t plen2 = static_cast<size_t>(stop - p);
        if (plen2 >= 3 && memcmp(p, "ID=", 3) == 0)
          e.id.assign(p + 3, plen2 - 3);
        else
          e.attrs.emplace_back(p, plen2);
        if (!comma) break;
        p = comma + 1;
      }
      continue;
    }
    // Only its presence is remembered; storing it would duplicate the fileformat line that write()
    // puts first.
    if (eq && static_cast<size_t>(eq - text) == 10 && memcmp(text, "fileformat", 10) == 0) {
      fileformat = true;
      continue;
    }
    lines.emplace_back(text, tlen);
  }
  // getline() allocates and grows the one buffer used for all lines, so it is freed once, after
  // the loop.
  free(buf);
  return result;
}

// Builds the whole header in one string and hands it over in a single write. Sorting reorders the
// stored vectors themselves, so Entry pointers and findEntry() indexes taken before a write may
// refer to another entry afterwards.
bool VCFHeader::write(IOHandle* out) {
  std::string text = "##fileformat=VCFv4.2\n";
  for (auto& [key, list] : entries) {
    if (key == "INFO" || key == "FORMAT")
      std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    for (const Entry& e : list) {
      text += "##";
      text += key;
      // A line read without an ID piece is written back without one.
      text += "=<";
      bool first = e.id.empty();
      if (!first) {
        text += "ID=";
        text += e.id;
      }
      for (const std::string& a : e.attrs) {
        if (!first) text += ',';
        first = false;
        text += a;
      }
      text += ">\n";
    }
  }
  for (const std::string& l : lines) {
    text += "##";
    text += l;
    text += '\n';
  }
  text += kColumnLine;
  if (!samples.empty()) {
    text += "\tFORMAT";
    for (const std::string& s : samples) {
      text += '\t';
      text += s;
    }
  }
  text += '\n';
  put(out, text);
  return out->error() == 0;
}

// Arguments after id are read as const char* pairs until a null name, so numbers have to be passed
// as text. An existing id keeps its position in the list, but its old attributes are all dropped,
// not merged.
void VCFHeader::addEntry(const char* key, const char* id, ...) {
  std::vector<Entry>& list = entries[need(key, "key")];
  need(id, "id");
  Entry* e = nullptr;
  for (Entry& x : list)
    if (x.id == id) {
      e = &x;
      break;
    }
  if (e) {
    e->attrs.clear();
  } else {
    e = &list.emplace_back();
    e->id = id;
  }
  va_list ap;
  va_start(ap, id);
  for (;;) {
    const char* name = va_arg(ap, const char*);
    if (!name) break;
    const char* value = va_arg(ap, const char*);
    if (!value) {
      va_end(ap);
      throw std::logic_error("VCFHeader: null value for attribute " + std::string(name));
    }
    std::string a = name;
    a += '=';
    a += value;
    e->attrs.push_back(std::move(a));
  }
  va_end(ap);
}

void VCFHeader::addInfo(const char* id, const char* number, const char* type, const char* description) {
  addEntry("INFO", id, "Number", need(number, "Number"), "Type", need(type, "Type"), "Description",
           need(description, "Description"), nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type, const char* description) {
  addEntry("FORMAT", id, "Number", need(number, "Number"), "Type", need(type, "Type"), "Description",
           need(description, "Description"), nullptr);
}

void VCFHeader::addStandardFormat(const char* id) {
  need(id, "id");
  for (const StandardFormat& f : kStandardFormats)
    if (strcmp(f.id, id) == 0) addFormat(f.id, f.number, f.type, f.description);
}

void VCFHeader::removeEntry(const char* key, const char* id) {
  auto it = entries.find(need(key, "key"));
  if (it == entries.end()) return;
  if (id) {
    std::vector<Entry>& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [id](const Entry& e) { return e.id == id; }), list.end());
  }
  if (!id || it->second.empty()) entries.erase(it);
}

void VCFHeader::addLine(const char* key, const char* value) {
  std::string l = need(key, "key");
  l += '=';
  l += need(value, "value");
  lines.push_back(std::move(l));
}

void VCFHeader::removeLine(const char* key) {
  size_t n = strlen(need(key, "key"));
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return line_has_key(l, key, n); }),
              lines.end());
}

// Lets a caller walk repeated keys by passing the same index back. With lines a=1, b=2, a=3 and
// key a, index 0 yields "1" and becomes 1, the next call yields "3" and sets 3, and a further call
// returns null with the index unchanged.
const char* VCFHeader::findLine(const char* key, int& index) const {
  if (index < 0) return nullptr;
  if (!key) {
    if (static_cast<size_t>(index) >= lines.size()) return nullptr;
    return lines[static_cast<size_t>(index++)].c_str();
  }
  size_t n = strlen(key);
  for (size_t i = static_cast<size_t>(index); i < lines.size(); i++) {
    if (line_has_key(lines[i], key, n)) {
      index = static_cast<int>(i + 1);
      return lines[i].c_str() + n + 1;
    }
  }
  return nullptr;
}

const VCFHeader::Entry* VCFHeader::findEntry(const char* key, const char* id, int& index) const {
  auto it = entries.find(need(key, "key"));
  if (it == entries.end() || index < 0) return nullptr;
  const std::vector<Entry>& list = it->second;
  for (size_t i = static_cast<size_t>(index); i < list.size(); i++) {
    if (!id || list[i].id == id) {
      index = static_cast<int>(i + 1);
      return &list[i];
    }
  }
  return nullptr;
}

// Any output pointer may be null when that text isn't wanted. When no entry matches, the outputs
// are left untouched, so callers must test the result before using them.
int VCFHeader::getEntryTexts(const char* key, const char* id, const char** number, const char** type,
                             const char** description) const {
  int index = 0;
  const Entry* e = findEntry(key, need(id, "id"), index);
  if (!e) return 0;
  if (number) *number = attr_value(*e, "Number");
  if (type) *type = attr_value(*e, "Type");
  if (description) *description = attr_value(*e, "Description");
  return 1;
}

int VCFHeader::getInfo(const char* id, const char** number, const char** type, const char** description) const {
  return getEntryTexts("INFO", id, number, type, description);
}

int VCFHeader::getFormat(const char* id, const char** number, const char** type,
                         const char** description) const {
  return getEntryTexts("FORMAT", id, number, type, description);
}

void VCFHeader::addSample(const char* name) { samples.emplace_back(need(name, "name")); }

void VCFHeader::setContigs(const std::vector<Contig>& contigs, const char* assembly) {
  std::vector<Entry>& list = entries["contig"];
  list.resize(contigs.size());
  char text[256];
  for (size_t i = 0; i < contigs.size(); i++) {
    Entry& e = list[i];
    e.id = need(contigs[i].name, "contig name");
    e.attrs.clear();
    snprintf(text, sizeof(text), "length=%u", contigs[i].length);
    e.attrs.emplace_back(text);
    if (assembly) {
      snprintf(text, sizeof(text), "assembly=%s", assembly);
      e.attrs.emplace_back(text);
    }
  }
}

std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const {
  std::map<std::string, std::vector<Contig>> out;
  auto it = entries.find("contig");
  if (it == entries.end()) return out;
  std::string assembly;
  for (const Entry& e : it->second) {
    // The assembly carries over: a contig without its own goes into the group of the nearest
    // earlier contig that named one. With chr1 assembly=A, chr2 without and chr3 assembly=B, group
    // A holds chr1 and chr2, and group B holds chr3.
    const char* a = attr_value(e, "assembly");
    if (a) assembly = a;
    const char* l = attr_value(e, "length");
    uint32_t length = l ? static_cast<uint32_t>(strtoul(l, nullptr, 10)) : 0xFFFFFFFFu;
    out[assembly].push_back(Contig{e.id.c_str(), 0, length});
  }
  return out;
}

// Samples are appended even when a name is already present; uniquifySamples() can rename them
// later. With two samples here and three in the other header, index becomes 2, 3, 4.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& index) {
  index.assign(other.samples.size(), -1);
  for (size_t i = 0; i < other.samples.size(); i++) {
    index[i] = static_cast<int>(samples.size());
    samples.push_back(other.samples[i]);
  }
  std::unordered_set<std::string> have(lines.begin(), lines.end());
  for (const std::string& l : other.lines)
    if (have.insert(l).second) lines.push_back(l);
  for (const auto& [key, list] : other.entries) {
    std::vector<Entry>& mine = entries[key];
    std::unordered_set<std::string> ids;
    for (const Entry& e : mine) ids.insert(e.id);
    for (const Entry& e : list) {
      if (ids.count(e.id)) continue;
      // An unknown contig stops the merge. Samples and plain lines were appended before this
      // point, and so were new entries of keys that sort ahead of contig, so after false the
      // header is partly merged.
      if (key == "contig") return false;
      mine.push_back(e);
      ids.insert(e.id);
    }
  }
  return true;
}

bool VCFHeader::uniquifySamples() {
  // Taken before any renaming, so that a new name can't collide with a given name further down the
  // list.
  const std::unordered_set<std::string> original(samples.begin(), samples.end());
  std::unordered_map<std::string, long> seen;
  std::unordered_set<std::string> assigned;
  for (std::string& name : samples) {
    long k = seen[name]++;
    if (k == 0) continue;
    // For S, S, S:1, S the second S tries S:1, which is an original name, and becomes S:2; the
    // last starts at 2, finds S:2 assigned and becomes S:3.
    for (long n = k;; n++) {
      std::string candidate = name + ":" + std::to_string(n);
      if (original.count(candidate) || assigned.count(candidate)) continue;
      assigned.insert(candidate);
      name = std::move(candidate);
      break;
    }
  }
  return original.size() < samples.size();
}

// A second call for the same algo refills its entry, so only the latest command line is kept.
// Version and Date are quoted here, while commandLine is stored as passed, so the caller supplies
// any quotes.
void VCFHeader::addCommandLine(const std::string& algo, const std::string& commandLine) {
  char date[32];
  time_t now = time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
  const std::string key = "PelmorixCommandLine." + algo;
  const std::string version = std::string("\"") + kProgramVersion + "\"";
  addEntry(key.c_str(), algo.c_str(), "Version", version.c_str(), "Date", date, "CommandLine", commandLine.c_str(),
           nullptr);
}
