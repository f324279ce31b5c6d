/*
 * Rewrites a read's base, insertion and deletion qualities inside its BAM record, along one of two
 * paths chosen by the mode bits that parseOptions sets. The restore path decodes OQ and removes
 * fields. The flow path first checks the tag lengths, then reserves room and appends missing
 * fields, and only then takes pointers to the tag texts and fills them run by run. extraBytes
 * gives the growth of that path in advance. The work vectors are members reused from read to read,
 * so one filter object handles one read at a time.
 */
#include "readdata/filter/UltimaReadFilter.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/saturate.h"
#include "base/strutil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/bam.h"
#include "readdata/filter/readtags.h"
#include "readdata/filter/rewriteutil.h"
#include "readdata/read.h"

namespace {

// The text of a Z field and its length, or null.
const char* zText(const uint8_t* field, const bam1_t* b, size_t* len) {
  if (!field || *field != 'Z') return nullptr;
  const char* v = reinterpret_cast<const char*>(field + 1);
  // The search for the terminator is bounded by the end of the record data; a text that has none
  // before that end counts as absent.
  const size_t room = static_cast<size_t>(b->data + b->data_len - (field + 1));
  *len = strnlen(v, room);
  return *len < room ? v : nullptr;
}

bool hasText(const bam1_t* b, const char tag[2], int len) {
  size_t n = 0;
  return zText(bam1_aux_find(b, tag), b, &n) && n == static_cast<size_t>(len);
}

// Signs of the elements of a B field with count elements; false when it is
// not an array of count numbers.
bool arraySigns(const uint8_t* field, const bam1_t* b, int count, std::vector<int8_t>& out) {
  if (!field || field[0] != 'B') return false;
  const uint8_t* end = b->data + b->data_len;
  // A B field starts with six bytes: the letter B, the element type and a 4-byte count.
  if (end - field < 6) return false;
  const char sub = static_cast<char>(field[1]);
  int32_t n;
  // Tag data has no alignment guarantee, so multi-byte numbers are copied out rather than read
  // through a cast pointer.
  memcpy(&n, field + 2, 4);
  const int size = sub == 'c' || sub == 'C' ? 1 : sub == 's' || sub == 'S' ? 2 : sub == 'i' || sub == 'I' || sub == 'f' ? 4 : 0;
  if (!size || n != count || end - (field + 6) < static_cast<int64_t>(n) * size) return false;
  out.resize(static_cast<size_t>(n));
  const uint8_t* p = field + 6;
  for (int i = 0; i < n; ++i, p += size) {
    double v;
    switch (sub) {
      case 'c': v = static_cast<int8_t>(*p); break;
      case 'C': v = *p; break;
      case 's': { int16_t x; memcpy(&x, p, 2); v = x; break; }
      case 'S': { uint16_t x; memcpy(&x, p, 2); v = x; break; }
      case 'i': { int32_t x; memcpy(&x, p, 4); v = x; break; }
      case 'I': { uint32_t x; memcpy(&x, p, 4); v = x; break; }
      default: { float x; memcpy(&x, p, 4); v = x; break; }
    }
    // Only the sign survives; zero, and a float that is not a number, give 0 and so count as
    // neither an insertion nor a deletion.
    out[static_cast<size_t>(i)] = v < 0 ? -1 : v > 0 ? 1 : 0;
  }
  return true;
}

}  // namespace

bool UltimaReadFilter::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> items;
  split_map(options, ",", "=", items);
  bool ok = true;
  // Sets or clears all the given bits together, so use_oq=false also clears both removal bits.
  auto flag = [&](const std::string& key, const std::string& value, uint32_t bits) {
    bool v = false;
    if (parse_bool(value.c_str(), &v) != 0) {
      fprintf(stderr, "%s: Unknown %s val %s\n", name.c_str(), key.c_str(), value.c_str());
      ok = false;
      return;
    }
    mode = v ? mode | bits : mode & ~bits;
  };
  for (const auto& [key, value] : items) {
    if (key == "flat_base_qual") ok &= parseIntOption(name, key, value, 0, 255, &flat_base_qual);
    else if (key == "flat_ins_qual") ok &= parseIntOption(name, key, value, 0, 255, &flat_ins_qual);
    else if (key == "flat_del_qual") ok &= parseIntOption(name, key, value, 0, 255, &flat_del_qual);
    else if (key == "keep_oq") flag(key, value, KeepOq);
    else if (key == "use_oq") flag(key, value, UseOq | RemoveBiBd | RemoveOq);
    else if (key == "rgid") rgid = value;
    else if (key == "remove_bi_bd" || key == "remove_oq") continue;
    else ok = unknownOption(name, key);
  }
  // A second pass is needed because the map is sorted by key: remove_bi_bd and remove_oq come
  // before use_oq, which would overwrite their bits. With use_oq=true,remove_oq=false the mode is
  // first 2+4+8 = 14, then 6.
  for (const auto& [key, value] : items) {
    if (key != "remove_bi_bd" && key != "remove_oq") continue;
    if (!(mode & UseOq)) {
      fprintf(stderr, "%s: %s should be used with use_oq=true\n", name.c_str(), key.c_str());
      ok = false;
    }
    flag(key, value, key == "remove_oq" ? RemoveOq : RemoveBiBd);
  }
  return ok;
}

int UltimaReadFilter::extraBytes(const ReadGroup*, const bam1_t* b) {
  if (mode & UseOq) return 0;
  // A text field takes two tag letters, a type letter, the text and its terminator, so a read of
  // 150 bases needs 154 bytes for each missing field.
  const int each = b->core.l_qseq + 4;
  int n = 0;
  if (!bam1_aux_find(b, "BI")) n += each;
  if (!bam1_aux_find(b, "BD")) n += each;
  if ((mode & KeepOq) && !bam1_aux_find(b, "OQ")) n += each;
  return n;
}

void UltimaReadFilter::printHelp(const char* name) {
  fprintf(stderr, "%s option:\n", name);
  fprintf(stderr, "\n  --read_filter %s,flat_base_qual=INT,keep_oq=true/false\n", name);
  fprintf(stderr, "\n  --read_filter %s,use_oq=true\n", name);
  fprintf(stderr, "\n  --read_filter %s,rgid=RG", name);
  fprintf(stderr, "\n");
}

Read* UltimaReadFilter::apply(Read* read) {
  const uint8_t* entry = read->getBases();
  BAMRead* br = dynamic_cast<BAMRead*>(read);
  if (!br) return read;
  // With rgid set, a read that has no read group passes through unchanged, like one of another
  // group.
  if (!rgid.empty() && (!read->rg || !read->rg->id || rgid != read->rg->id)) return read;
  bam1_t* b = &br->bam;
  const int len = b->core.l_qseq;

  if (mode & UseOq) {
    size_t n = 0;
    if (uint8_t* oq = bam1_aux_find(b, "OQ")) {
      const char* text = zText(oq, b, &n);
      if (!text || n != static_cast<size_t>(len))
        throw RuntimeError(err_msg("Read %s has OQ length not consistent with seq length\n", read->name));
      uint8_t* q = bam1_qual(b);
      // OQ holds quality plus 33 as a character, so 'I' (73) becomes 40.
      for (int i = 0; i < len; ++i) q[i] = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) - 33);
      // Removed only after the loop, because text points into this field.
      if (mode & RemoveOq) bam1_aux_remove(b, oq);
    }
    if (mode & RemoveBiBd) {
      if (uint8_t* p = bam1_aux_find(b, "BI")) bam1_aux_remove(b, p);
      // Looked up afresh, since removing BI can shift the fields behind it.
      if (uint8_t* p = bam1_aux_find(b, "BD")) bam1_aux_remove(b, p);
    }
    br->biOff = 0;
    br->bdOff = 0;
    return read;
  }

  // A read without tp is returned untouched, whereas a tp that is present but malformed throws.
  if (!bam1_aux_find(b, "tp")) return read;
  if (!arraySigns(bam1_aux_find(b, "tp"), b, len, signs))
    throw RuntimeError(err_msg("tp tag length is different from the read length for read %s.\n", read->name));
  const bool haveT0 = bam1_aux_find(b, "t0") != nullptr;
  if (haveT0 && !hasText(b, "t0", len))
    throw RuntimeError(err_msg("t0 tag length is different from the read length for read %s.\n", read->name));
  const bool haveBI = bam1_aux_find(b, "BI") != nullptr, haveBD = bam1_aux_find(b, "BD") != nullptr;
  // An existing BI or BD is overwritten in place with len characters, so a shorter text would let
  // the fill run into the next field.
  if (haveBI && !hasText(b, "BI", len))
    throw RuntimeError(err_msg("Read %s has BI length not consistent with seq length\n", read->name));
  if (haveBD && !hasText(b, "BD", len))
    throw RuntimeError(err_msg("Read %s has BD length not consistent with seq length\n", read->name));
  const bool keepOq = mode & KeepOq;
  const bool haveOQ = bam1_aux_find(b, "OQ") != nullptr;
  if (keepOq && haveOQ && !hasText(b, "OQ", len))
    throw RuntimeError(err_msg("Read %s has OQ length not consistent with seq length\n", read->name));

  // Copied before the record can grow, because entry may no longer be valid after that.
  bases.assign(entry, entry + len);
  const int64_t each = static_cast<int64_t>(len) + 4;
  if (reserveRecordRoom(br, each * (!haveBI + !haveBD + (keepOq && !haveOQ)))) b = &br->bam;
  // New fields are whole texts from the start (the field walk needs their
  // terminator in place); every character is set below anyway.
  scratch.assign(static_cast<size_t>(len) + 1, 0);
  std::fill(scratch.begin(), scratch.end() - 1, static_cast<uint8_t>('!'));
  if (!haveBI) bam1_aux_append(b, "BI", 'Z', len + 1, scratch.data());
  if (!haveBD) bam1_aux_append(b, "BD", 'Z', len + 1, scratch.data());
  uint8_t* quals = bam1_qual(b);
  // Saved before the run loop replaces the qualities; an OQ already present is kept as it is.
  if (keepOq && !haveOQ) {
    for (int i = 0; i < len; ++i) scratch[static_cast<size_t>(i)] = static_cast<uint8_t>(quals[i] + 33);
    bam1_aux_append(b, "OQ", 'Z', len + 1, scratch.data());
  }
  // Taken after the last append, and one byte in to skip the type letter.
  uint8_t* bi = bam1_aux_find(b, "BI") + 1;
  uint8_t* bd = bam1_aux_find(b, "BD") + 1;
  const uint8_t* t0 = haveT0 ? bam1_aux_find(b, "t0") + 1 : nullptr;
  // These defaults remain for a run whose scanned tp signs give no other value; 40 is stored as
  // 73, 'I'.
  memset(bi, flat_ins_qual + 33, static_cast<size_t>(len));
  memset(bd, flat_del_qual + 33, static_cast<size_t>(len));

  for (int s = 0; s < len;) {
    int e = s;
    while (e + 1 < len && bases[static_cast<size_t>(e + 1)] == bases[static_cast<size_t>(s)]) ++e;
    const int n = e - s + 1;
    // Adding L to a quality divides its error probability by the run length, sharing the error
    // among the bases: a run of 1 adds 0, of 2 adds 3, of 4 adds 6.
    const int L = sat_cast<int>(std::round(10 * MathUtil::log10_int(n)));
    bool negative = false, positive = false;
    // Only the first half of the run, rounded up, is scanned (3 positions of 5), and the first
    // negative and the first positive sign found there decide.
    for (int k = s; k < s + (n + 1) / 2; ++k) {
      const int8_t sign = signs[static_cast<size_t>(k)];
      const int q = quals[k];
      if (sign < 0 && !negative) {
        negative = true;
        // Capped so that the character fits a byte. In a run of 4, quality 30 gives 30 + 6 + 33 =
        // 69.
        const int v = q > 222 - L ? 255 : q + L + 33;
        memset(bi + s, v, static_cast<size_t>(n));
      } else if (sign > 0 && !positive) {
        positive = true;
        int qq = q;
        if (t0) {
          // Adds the error probabilities of the base quality and of t0 at the run's last base: 20
          // and 20 sum to 0.02, which is quality 17. The result is kept at 3 or more.
          const double terms[2] = {-q / 10.0, -(static_cast<int>(t0[e]) - 33) / 10.0};
          qq = sat_cast<int>(std::round(-10 * MathUtil::log10_sum_pow10(terms, terms + 2)));
          if (qq < 3) qq = 3;
        }
        const int v = qq > 222 - L ? 255 : qq + L + 33;
        memset(bd + s, v, static_cast<size_t>(n));
      }
    }
    // Without a positive sign t0 alone sets the deletion quality. Its character already includes
    // the 33, so only L is added: 53 in a run of 4 becomes 59.
    if (t0 && !positive) memset(bd + s, std::min(255, static_cast<int>(t0[e]) + L), static_cast<size_t>(n));
    // Written after the scan, which still needs the incoming qualities of this run. Zero leaves
    // them as they are, and the negative default cannot be given as an option.
    if (flat_base_qual > 0) {
      memset(quals + s, flat_base_qual, static_cast<size_t>(n));
    } else if (flat_base_qual < 0) {
      // With 73 in BI and 69 in BD the base quality becomes 36.
      for (int k = s; k <= e; ++k) quals[k] = static_cast<uint8_t>(std::min(bi[k], bd[k]) - 33);
    }
    s = e + 1;
  }
  br->biOff = 0;
  br->bdOff = 0;
  return read;
}

namespace {
TemplateReadFilterBuilder<UltimaReadFilter> ultimaBuilder("UltimaReadFilter", "__INTERNAL__");
}  // namespace
