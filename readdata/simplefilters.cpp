/*
 * Each filter here gets its settings from parseOptions and then judges reads one at a time in
 * apply, which hands back the same pointer to keep a read and null to drop it. parseOptions must
 * run first when the defaults are not wanted, because apply only reads the fields it sets. A bad
 * option is reported on stderr and makes parseOptions return false, yet options accepted before it
 * have already changed their fields. The builder objects at the end tie the classes to their
 * filter names.
 */
#include "readdata/simplefilters.h"

#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/strutil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/bam.h"
#include "readdata/read.h"

namespace {

// Key/value items of an option text in sorted key order, last value winning.
std::map<std::string, std::string> optionItems(const char* options) {
  std::map<std::string, std::string> items;
  // Null options give an empty map, so the range filters keep their defaults and succeed.
  // "min_map_qual=20,max_map_qual=60" gives two items, visited with max_map_qual first because the
  // map sorts its keys.
  if (options) split_map(options, ",", "=", items);
  return items;
}

// Only prints; the caller has to set its own ok to false as well.
void unknownOption(const std::string& filter, const std::string& key) {
  fprintf(stderr, "%s: Unknown option %s\n", filter.c_str(), key.c_str());
}

}  // namespace

// ---------------------------------------------------------------- MapQualFilter

Read* MapQualFilter::apply(Read* read) {
  uint32_t q = read->mapq;
  return minMapQual <= q && q <= maxMapQual ? read : nullptr;
}

bool MapQualFilter::parseOptions(const char* options) {
  bool ok = true;
  // ok &= still evaluates the parse after an earlier failure, so one run reports every bad option.
  for (const auto& [key, value] : optionItems(options)) {
    if (key == "min_map_qual")
      ok &= parseUIntOption(name, key, value, 0, 255, &minMapQual);
    else if (key == "max_map_qual")
      ok &= parseUIntOption(name, key, value, 0, 255, &maxMapQual);
    else {
      unknownOption(name, key);
      ok = false;
    }
  }
  // Compared after the loop because the options may come in either order. A limit that was not
  // given takes part with its current value, so min_map_qual alone is checked against 255.
  if (ok && maxMapQual < minMapQual) {
    fprintf(stderr, "%s: min_map_qual %u is larger than max_map_qual %u\n", name.c_str(), minMapQual, maxMapQual);
    ok = false;
  }
  return ok;
}

void MapQualFilter::printHelp(const char* name) {
  printReadFilterUsage(name, ",min_map_qual=INT,max_map_qual=INT");
}

// ---------------------------------------------------------------- ReadLengthFilter

Read* ReadLengthFilter::apply(Read* read) {
  uint32_t len = static_cast<uint32_t>(read->getLength());
  return minReadLen <= len && len <= maxReadLen ? read : nullptr;
}

bool ReadLengthFilter::parseOptions(const char* options) {
  bool ok = true;
  for (const auto& [key, value] : optionItems(options)) {
    if (key == "min_read_len")
      ok &= parseUIntOption(name, key, value, 0, UINT_MAX, &minReadLen);
    else if (key == "max_read_len")
      ok &= parseUIntOption(name, key, value, 0, UINT_MAX, &maxReadLen);
    else {
      unknownOption(name, key);
      ok = false;
    }
  }
  // Skipped when an option already failed, since the fields may then hold a mix of new and old
  // limits.
  if (ok && maxReadLen < minReadLen) {
    fprintf(stderr, "%s: min_read_len %u is larger than max_read_len %u\n", name.c_str(), minReadLen, maxReadLen);
    ok = false;
  }
  return ok;
}

void ReadLengthFilter::printHelp(const char* name) {
  printReadFilterUsage(name, ",min_read_len=INT,max_read_len=INT");
}

// ---------------------------------------------------------------- OverclippingFilter

Read* OverclippingFilter::apply(Read* read) {
  int lead = 0, trail = 0;
  read->getSoftClipLengths(lead, trail);
  // Computed in 64 bits and signed, so clips adding up to more than the length give a negative
  // count, not a huge one.
  int64_t aligned = static_cast<int64_t>(read->getLength()) - lead - trail;
  if (aligned >= minAlignLen) return read;
  // With the defaults, a read of 100 bases clipped by 40 and 35 has 25 aligned bases, fewer than
  // 30, and is dropped. Clipped by 75 at one end only, it also has 25 but is kept unless
  // count_both_ends is false.
  bool drop = countBothEnds ? (lead != 0 && trail != 0) : (lead != 0 || trail != 0);
  return drop ? nullptr : read;
}

bool OverclippingFilter::parseOptions(const char* options) {
  bool ok = true;
  for (const auto& [key, value] : optionItems(options)) {
    if (key == "min_align_len") {
      long v = strtol(value.c_str(), nullptr, 10);
      if (v < 0) {
        fprintf(stderr, "%s: min_align_len need be non-negative\n", name.c_str());
        ok = false;
      } else {
        // A value beyond the int range means "more than any read has".
        minAlignLen = v > INT_MAX ? INT_MAX : static_cast<int32_t>(v);
      }
    } else if (key == "count_both_ends") {
      bool b = true;
      // parse_bool reports success with 0, so the zero branch is the one that takes the value.
      if (parse_bool(value.c_str(), &b) == 0) {
        countBothEnds = b ? 1 : 0;
      } else {
        fprintf(stderr, "%s: Unknown count_both_ends val %s\n", name.c_str(), value.c_str());
        ok = false;
      }
    } else {
      unknownOption(name, key);
      ok = false;
    }
  }
  return ok;
}

void OverclippingFilter::printHelp(const char* name) {
  printReadFilterUsage(name, ",min_align_len=INT,count_both_ends=true/false");
}

// ---------------------------------------------------------------- ReadTagFilter

bool ReadTagFilter::matches(const Read* read) {
  // A read that is not a BAMRead never matches, so apply drops it for a plain tag and keeps it
  // when exclude is set.
  const BAMRead* br = dynamic_cast<const BAMRead*>(read);
  if (!br || spec.size() < 2) return false;
  const uint8_t* p = bam1_aux_find(&br->bam, spec.c_str());
  if (!p) return false;
  size_t n = spec.size();
  // Room for the n characters to compare plus the terminator; longer tag text need not be stored
  // in full, since its length comes back in full.
  scratch.assign(n + 1, '\0');
  int full = bam1_aux_to_text(scratch.data(), n + 1, p - 2);
  if (full < 0 || static_cast<size_t>(full) < n) return false;
  if (memcmp(scratch.data(), spec.data(), n) != 0) return false;
  // Equal first n characters are not enough: for RG:Z:ab the tag text RG:Z:abc has length 8, not
  // 7, and fails. A spec of 5 characters is just TG:T: with an empty value, where the prefix alone
  // decides.
  return static_cast<size_t>(full) == n || n == 5;
}

// The inequality acts as an exclusive or: a match is kept when exclude is 0, a non-match when it
// is 1.
Read* ReadTagFilter::apply(Read* read) { return matches(read) != (exclude != 0) ? read : nullptr; }

bool ReadTagFilter::parseOptions(const char* options) {
  if (!options) {
    fprintf(stderr, "%s: tag missing\n", name.c_str());
    return false;
  }
  const char* text = options;
  if (*text == '-') {
    exclude = 1;
    ++text;
  } else if (*text == '+') {
    exclude = 0;
    ++text;
  }
  size_t n = strlen(text);
  // The length test comes first so that indexes 2 and 4 are inside the text. The shortest accepted
  // form is five characters, such as NM:i: with no value.
  if (n <= 4 || text[2] != ':' || text[4] != ':') {
    fprintf(stderr, "%s: invalid tag %s\n", name.c_str(), text);
    return false;
  }
  spec = text;
  return true;
}

// Copies the settings only; the clone starts with its own empty scratch buffer.
ReadTransform* ReadTagFilter::clone(FAHandle*) const {
  ReadTagFilter* f = new ReadTagFilter(name);
  f->spec = spec;
  f->exclude = exclude;
  return f;
}

void ReadTagFilter::printHelp(const char* name) {
  printReadFilterUsage(name, ",[-]TAG:TYPE:VALUE");
}

// ---------------------------------------------------------------- DownSampleFilter

Read* DownSampleFilter::apply(Read* read) {
  // With rgid set, a read without a read group counts as one of another group and is kept.
  if (!rgid.empty() && (!read->rg || !read->rg->id || rgid != read->rg->id)) return read;
  const char* qname = read->name ? read->name : "";
  // The seed is the starting crc value, so another seed picks another subset of names, while equal
  // names and seeds give equal results on every run.
  uint32_t h = static_cast<uint32_t>(
      crc32(static_cast<uLong>(static_cast<uint32_t>(seed)), reinterpret_cast<const Bytef*>(qname),
            static_cast<uInt>(strlen(qname))));
  uint32_t r = h % n;
  // For ratio=2-3/10, lower is 1 and m is 3, so residues 1 and 2 pass. With one seed, 1-3/10 and
  // 4-10/10 split the names into two sets without overlap.
  return lower <= r && r < m ? read : nullptr;
}

bool DownSampleFilter::parseOptions(const char* options) {
  if (!options || !*options) {
    fprintf(stderr, "%s: Missing option ratio\n", name.c_str());
    return false;
  }
  bool ok = true;
  // Points at a value inside items, which is therefore a named local that outlives the loop; the
  // messages below still use it.
  const std::string* ratio = nullptr;
  std::map<std::string, std::string> items = optionItems(options);
  for (const auto& [key, value] : items) {
    if (key == "ratio") {
      ratio = &value;
      int l = 0, mm = 0, nn = 0;
      // A dash anywhere in the value selects the L-M/N form.
      if (value.find('-') != std::string::npos) {
        if (sscanf(value.c_str(), "%d-%d/%d", &l, &mm, &nn) != 3) {
          fprintf(stderr, "%s: Unknown option value %s\n", name.c_str(), value.c_str());
          ok = false;
        } else if (l < 1) {
          fprintf(stderr, "%s: L must be a positive integer for ratio %s with format L-M/N\n", name.c_str(),
                  value.c_str());
          ok = false;
        } else {
          // L counts from 1 and residues from 0, hence the minus one.
          lower = static_cast<uint32_t>(l - 1);
          m = static_cast<uint32_t>(mm);
          n = static_cast<uint32_t>(nn);
        }
      } else if (sscanf(value.c_str(), "%d/%d", &mm, &nn) != 2) {
        fprintf(stderr, "%s: Unknown option value %s\n", name.c_str(), value.c_str());
        ok = false;
      } else {
        m = static_cast<uint32_t>(mm);
        n = static_cast<uint32_t>(nn);
      }
    } else if (key == "seed") {
      seed = static_cast<int32_t>(strtol(value.c_str(), nullptr, 10));
    } else if (key == "rgid") {
      rgid = value;
    } else {
      unknownOption(name, key);
      ok = false;
    }
  }
  // The ratio is mandatory even though n and m have defaults; giving only a seed fails here.
  if (!ratio) {
    fprintf(stderr, "%s: Missing option ratio\n", name.c_str());
    return false;
  }
  if (ok && n < m) {
    fprintf(stderr, "%s: M %u is larger than N %u for ratio %s\n", name.c_str(), m, n, ratio->c_str());
    ok = false;
  }
  // L equal to M is fine: 3-3/10 gives lower 2 and m 3, one residue. For plain M/N lower stays 0
  // unless set before, so M of 0 is refused here too.
  if (ok && lower >= m) {
    fprintf(stderr, "%s: L %u is not less than or euqal to M %u for ratio %s with format L-M/N\n", name.c_str(),
            lower + 1, m, ratio->c_str());
    ok = false;
  }
  return ok;
}

void DownSampleFilter::printHelp(const char* name) {
  printReadFilterUsage(name, ",ratio=M/N,seed=K,rgid=RG");
}

namespace {
// Nothing refers to these objects by name; their constructors run during static initialization.
TemplateReadFilterBuilder<MapQualFilter> mapQualBuilder("MapQualFilter", "__INTERNAL__");
TemplateReadFilterBuilder<OverclippingFilter> overclippingBuilder("OverclippingFilter", "OverclippingFilter");
TemplateReadFilterBuilder<ReadLengthFilter> readLengthBuilder("ReadLengthFilter", "__INTERNAL__");
TemplateReadFilterBuilder<ReadTagFilter> readTagBuilder("ReadTagFilter", "__INTERNAL__");
TemplateReadFilterBuilder<DownSampleFilter> downSampleBuilder("DownSampleFilter", "__INTERNAL__");
}  // namespace
