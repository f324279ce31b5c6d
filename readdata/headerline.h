// SAM header lines: the syntax of one line (tag, TAB-separated attributes,
// comment lines), the validity rules of tags, attribute names and values,
// the rendering of a line from its attributes, the reference dictionary
// (".dict") beside a FASTA file, and the reconciliation of a contig list
// with the reference contig list.
//
// Reading rules, shared by every reader of header text:
//  - lines end with '\n' (the last one may lack it); the text ends at its
//    first NUL byte or after l_text bytes;
//  - a line not starting with '@', or with no TAB after it, is skipped;
//  - the tag is the text between '@' and the first TAB ("Invalid tag name"
//    is printed when it is not 2 characters; the line is still read);
//  - a "CO" line is a comment: everything after the first TAB is free text;
//  - otherwise each TAB-separated field is split at its first ':' into
//    name and value; a repeated name prints "dup attr" and keeps its first
//    value; a field without ':' is a name with an empty value (replacing an
//    earlier one);
//  - after the line, every attribute with an invalid name or value prints
//    "Invalid attr".
// All of these messages go to standard error and never stop the reading.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam.h"
#include "readdata/locus.h"

class SAMHandle;

// Attribute name -> value of one header line, in byte-wise name order.
using HeaderAttrs = std::map<std::string, std::string>;

// One line as the reader saw it.
struct HeaderLine {
  std::string tag;     // between '@' and the first TAB
  std::string text;    // the whole line, without its '\n'
  HeaderAttrs attrs;   // empty for "CO" lines
  bool comment = false;       // tag "CO"
  bool duplicateName = false; // a name occurred twice in the line
  bool missingColon = false;  // a field had no ':'
};

// Exactly 2 characters.
bool isValidTagName(const std::string& tag);
// Exactly 2 characters: a letter, then a letter or digit.
bool isValidAttrName(const std::string& name);
// Non-empty, every byte printable ASCII (0x20 to 0x7E).
bool isValidAttrValue(const std::string& value);

// Reads every line of text (length bytes, or up to a NUL) by the rules
// above, printing the messages with fileName, and calls visit for each line
// that has a tag, in order. Returns false when any line repeated an
// attribute name or had a field without ':'.
bool readHeaderLines(const char* text, size_t length, const std::string& fileName,
                     const std::function<void(const HeaderLine&)>& visit);

// Checks every line of the header's text; false when an attribute name
// occurred twice in a line or a field had no ':'. kind ("BAM", "dict")
// names the source and does not change the checks.
bool validateHeaderText(const bam_header_t* header, const std::string& kind,
                        const std::string& fileName);

// "@" + tag, then "\t" + name + ":" + value per pair; no newline.
std::string headerLineFromPairs(const char* tag,
                                const std::vector<std::pair<std::string, std::string>>& pairs);
// ID first (when present), then the other attributes in name order.
std::string headerLineText(const char* tag, const HeaderAttrs& attrs);
// headerLineText with the tag "PG".
std::string pgLineText(const HeaderAttrs& attrs);

// The dictionary path of a FASTA path: ref.fa -> ref.dict when that file
// exists, else ref.fa.dict; a path without an extension gets ".dict".
// The environment variable debug_ref_dict (any value) prints the choice.
std::string referenceDictPath(const char* fastaPath);
// A SAM reader with the dictionary's header read, owned by the caller
// (close and delete it), or null after "Cannot read reference dict file".
SAMHandle* openReferenceDict(const char* dictPath);

// Replaces contigs by the same contigs in reference order and returns 0;
// returns -1 (contigs unchanged) after printing a message for every contig
// that is missing from the reference or has another length there.
int alignContigsToReference(std::vector<Contig>& contigs, const std::vector<Contig>& reference);
