// Splitting, joining and parsing of option and parameter texts, and base64.
//
// The treatment of empty pieces and repeated keys differs between the
// splitters on purpose; option parsers rely on each one as documented.
// Parsers return 0 on success, EINVAL (22) when the text is not a value of
// the kind asked for, ERANGE (34) when it lies outside the allowed range.
#pragma once

#include <cfloat>
#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Splits at the first sep: before/after it, or the whole text and "".
// Returns after.
std::string split_once(const char* text, const char* sep, std::string& before, std::string& after);
// Nulls every sep in text and appends a pointer to each piece; empty pieces
// in front of a separator are kept, an empty last piece is not.
void split_in_place(char* text, const char* sep, std::vector<char*>& out);
// The pieces of split_in_place, copied.
void split_by_string(const char* text, const char* sep, std::vector<std::string>& out);
// Items split at item_sep, each split once at kv_sep (missing: empty value).
void split_pairs(const char* text, const char* item_sep, const char* kv_sep,
                 std::vector<std::pair<std::string, std::string>>& out);
// As split_pairs into a map; a repeated key keeps its last value.
void split_map(const char* text, const char* item_sep, const char* kv_sep,
               std::map<std::string, std::string>& out);
// Every piece, empty ones and the trailing one included.
std::vector<std::string> split_by_char(const std::string& text, char sep);
// The same pieces, appended to out (a repeated list option adds to it).
void append_split(const char* text, char sep, std::vector<std::string>& out);
// key/value items; a repeated key keeps its first value; no empty items.
void parse_key_values(const std::string& text, std::map<std::string, std::string>& out,
                      char item_sep, char kv_sep);

// Joins with sep, but leading empty elements add no separator.
std::string join(const std::vector<std::string>& parts, char sep);

// "true"/"false" in any case.
int parse_bool(const char* text, bool* out);
// strtod, checked against [*low, *high]; out of range stores the bound.
// When end is given it receives the first character after the number.
int parse_double_in_range(const char* text, const double* low, const double* high, double* out,
                          const char** end = nullptr);
// strtod over the finite double range.
int parse_double(const char* text, double* out, const char** end = nullptr);
// strtol in base 0 (0x.. hexadecimal, leading 0 octal) checked against
// [lo, hi]: 0 and the value; ERANGE with the nearer bound stored when it lies
// outside or overflows a long; EINVAL with nothing stored when no digit was
// read. Text after the number is accepted; when end is given it receives the
// first character after the number.
int parseIntInRange(const char* text, int lo, int hi, int* out, const char** end = nullptr);

// True when the number a parser read from text to end is the whole text:
// nothing after it and no blank in front (which strtol and strtod skip).
// Parsers that keep their own messages use it to refuse trailing text.
bool wholeNumber(const char* text, const char* end);

// Option values, read whole: the text is one number and nothing else (no
// empty text, no blank in front, no trailing text, no overflow, no nan or
// infinity) within [lo, hi]. Anything else throws InvalidArgument with
// "<who>: invalid <opt> <text>". Integers are read as parseIntInRange reads
// them.
int optionInt(const std::string& who, const std::string& opt, const char* text, int lo = INT_MIN,
              int hi = INT_MAX);
double optionDouble(const std::string& who, const std::string& opt, const char* text, double lo = -DBL_MAX,
                    double hi = DBL_MAX);
// The bound of phred-scaled and log-odds thresholds: they are compared with
// values a VCF holds in single precision, so larger ones have no meaning.
constexpr double kMaxPhredOption = FLT_MAX;

// Complement of one base letter: A, C, G, T, N and D in either case give
// T, G, C, A, N and N in upper case; any other byte gives N.
char complement_base(unsigned char c);
// The bases reversed and complemented (complement_base), in place.
void reverse_complement(char* bases, size_t n);
// The same as a new text.
std::string reverse_complement(const std::string& bases);

// Standard base64; lines of 64 characters each ended by '\n' unless
// single_line.
std::string base64_encode(const void* data, unsigned len, bool single_line);
// Decodes into out (resized to text.size()); returns the decoded byte count.
int base64_decode(const std::string& text, std::vector<char>& out);
