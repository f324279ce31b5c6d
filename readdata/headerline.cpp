/*
 * Parses SAM header text, renders attribute maps back into lines, and locates, opens and matches
 * the dictionary of a FASTA file. readHeaderLines fills one HeaderLine at a time and hands it to a
 * callback; validateHeaderText is the same parse with an empty callback. Rendering runs the other
 * way, from an attribute map through ordered pairs to one string. alignContigsToReference stands
 * apart: it works on contig lists already read and changes its argument only on success.
 */
#include "readdata/headerline.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/http/url.h"
#include "base/exception.h"
#include "readdata/samhandle.h"

namespace {

// Read once before main; any value (the empty one too) turns the
// diagnostic of referenceDictPath on.
const char* const debug_ref_dict = getenv("debug_ref_dict");

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

bool isValidTagName(const std::string& tag) { return tag.size() == 2; }

bool isValidAttrName(const std::string& name) {
  if (name.size() != 2) return false;
  // isalpha and isalnum are undefined for negative values and plain char may be signed, so both
  // bytes are cast first.
  unsigned char a = static_cast<unsigned char>(name[0]);
  unsigned char b = static_cast<unsigned char>(name[1]);
  return isalpha(a) && isalnum(b);
}

bool isValidAttrValue(const std::string& value) {
  if (value.empty()) return false;
  // Bytes from 0x80 up fail as well, so UTF-8 text is reported as invalid, and so is the '\r' of a
  // CRLF line end, which stays in the last field.
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool readHeaderLines(const char* text, size_t length, const std::string& fileName,
                     const std::function<void(const HeaderLine&)>& visit) {
  if (!text) return true;
  // The text ends at its first NUL (BAM headers may be padded with NULs).
  const std::string copy(text, strnlen(text, length));
  const size_t n = copy.size();
  const char* file = fileName.c_str();
  bool ok = true;
  size_t pos = 0;
  while (pos < n) {
    size_t eol = copy.find('\n', pos);
    if (eol == std::string::npos) eol = n;
    std::string_view line(copy.data() + pos, eol - pos);
    // Advanced before the skips below, so that each continue moves on. A last line without a
    // newline has eol = n, which puts pos at n + 1 and ends the loop.
    pos = eol + 1;
    if (line.empty() || line[0] != '@') continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;

    HeaderLine h;
    // For "@SQ\tSN:chr1" tab is 3: the tag is the 2 characters from offset 1, and the first field
    // starts at offset 4.
    h.tag.assign(line.substr(1, tab - 1));
    h.text.assign(line);
    const char* quoted = h.text.c_str();
    if (!isValidTagName(h.tag))
      fprintf(stderr, "Invalid tag name \"%s\" in \"%s\", in file %s\n", h.tag.c_str(), quoted, file);
    if (h.tag == "CO") {
      h.comment = true;
      visit(h);
      continue;
    }
    size_t start = tab + 1;
    while (true) {
      size_t next = line.find('\t', start);
      size_t end = next == std::string_view::npos ? line.size() : next;
      // A TAB at the very end of the line leaves one empty field here. It has no colon, so it is
      // stored under the empty name and makes the result false.
      std::string_view field = line.substr(start, end - start);
      size_t colon = field.find(':');
      if (colon != std::string_view::npos) {
        std::string name(field.substr(0, colon));
        auto inserted = h.attrs.emplace(name, std::string(field.substr(colon + 1)));
        if (!inserted.second) {
          fprintf(stderr, "dup attr \"%s\" in \"%s\", in file %s\n", name.c_str(), quoted, file);
          h.duplicateName = true;
        }
      } else {
        h.attrs[std::string(field)].clear();
        h.missingColon = true;
      }
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
    // Fields without a colon are reported here too, because their empty value fails
    // isValidAttrValue. An invalid name or value alone does not make the result false.
    for (const auto& [name, value] : h.attrs)
      if (!isValidAttrName(name) || !isValidAttrValue(value))
        fprintf(stderr, "Invalid attr \"%s\" in \"%s\", in file %s\n", name.c_str(), quoted, file);
    if (h.duplicateName || h.missingColon) ok = false;
    visit(h);
  }
  return ok;
}

bool validateHeaderText(const bam_header_t* header, const std::string& kind,
                        const std::string& fileName) {
  (void)kind;
  if (!header || !header->text) return true;
  return readHeaderLines(header->text, header->l_text, fileName, [](const HeaderLine&) {});
}

// Values are copied unescaped, so a TAB or newline inside one would split the line differently
// when it is read back.
std::string headerLineFromPairs(const char* tag,
                                const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string line = "@";
  line += tag;
  for (const auto& [name, value] : pairs) {
    line += '\t';
    line += name;
    line += ':';
    line += value;
  }
  return line;
}

std::string headerLineText(const char* tag, const HeaderAttrs& attrs) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(attrs.size());
  auto id = attrs.find("ID");
  if (id != attrs.end()) pairs.emplace_back(*id);
  for (const auto& entry : attrs)
    if (entry.first != "ID") pairs.emplace_back(entry);
  return headerLineFromPairs(tag, pairs);
}

std::string pgLineText(const HeaderAttrs& attrs) { return headerLineText("PG", attrs); }

std::string referenceDictPath(const char* fastaPath) {
  const std::string path = fastaPath ? fastaPath : "";
  // A URL's query stays after the name.
  const size_t end = url_name_end(path);
  const std::string name = path.substr(0, end), query = path.substr(end);
  const size_t sep = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  std::string result;
  // A dot counts as an extension only after the last separator: in "v1.2/ref" the dot is at 2 and
  // the separator at 4, so the result is "v1.2/ref.dict".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    result = name.substr(0, dot) + ".dict" + query;
    // The test is a local file check that includes the query, so a URL normally gets the longer
    // form. For "ref.fa.gz" the choice is "ref.fa.dict" if present, else "ref.fa.gz.dict", which
    // is returned without a check.
    if (!fileExists(result)) result = name + ".dict" + query;
  } else {
    result = name + ".dict" + query;
  }
  if (debug_ref_dict)
    fprintf(stderr, "%s dict %s (%c)\n", path.c_str(), result.c_str(), fileExists(result) ? 'y' : 'n');
  return result;
}

SAMHandle* openReferenceDict(const char* dictPath) {
  SAMHandle* reader = new SAMHandle(dictPath);
  int rc;
  try {
    reader->open("r");
    rc = reader->readHeader();
  } catch (const Exception&) {
    // A file that cannot be opened or whose @SQ lines do not parse is as
    // unreadable as one whose stream fails.
    rc = -1;
  }
  // A negative result, a caught exception and an absent header all leave through here, so the
  // reader is closed and deleted in one place.
  if (rc < 0 || !reader->header()) {
    fputs(err_msg("Cannot read reference dict file %s\n", dictPath), stderr);
    reader->close();
    delete reader;
    return nullptr;
  }
  return reader;
}

int alignContigsToReference(std::vector<Contig>& contigs, const std::vector<Contig>& reference) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < reference.size(); ++i) index[reference[i].name] = i;
  // Keyed by reference position, so iteration gives reference order: contigs chr3, chr1 against
  // chr1, chr2, chr3 are stored under 2 and 0 and come out as chr1, chr3.
  std::map<size_t, Contig> retained;
  bool failed = false;
  for (const Contig& c : contigs) {
    auto it = index.find(c.name);
    if (it == index.end()) {
      fputs(err_msg("Contig %s from the bam files is not present in the reference\n", c.name), stderr);
      failed = true;
      continue;
    }
    const Contig& ref = reference[it->second];
    if (ref.start != c.start || ref.length != c.length) {
      fputs(err_msg("Contig %s has different size in the bam files than in the reference\n", c.name),
            stderr);
      failed = true;
      continue;
    }
    retained[it->second] = c;
  }
  // Tested only after the whole loop, so that every mismatch is printed in one run and contigs is
  // still untouched on failure.
  if (failed) return -1;
  contigs.clear();
  for (const auto& entry : retained) contigs.push_back(entry.second);
  return 0;
}
