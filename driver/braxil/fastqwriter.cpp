/*
 * Turns blocks of length-prefixed BAM records into FASTQ or FASTA text, written plain or through
 * BGZF. Each writer walks a block record by record, restores the bases to read orientation, and
 * passes the text to its output handle; a short write raises an exception. FASTQ mates are matched
 * by adjacent names, with a first mate carried over when its partner lies in the next block.
 * Finishing first ends the stage, then flushes, closes and commits the output. The statistics take
 * the file size from the path, so they belong after that.
 */
#include "driver/braxil/fastqwriter.h"

#include <cassert>
#include <cstring>

#include "base/exception.h"
#include "base/strutil.h"
#include "driver/braxil/samtext.h"
#include "readdata/bam.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"

namespace braxil {

namespace {

// The test is case-sensitive, and a path that is just ".gz" does not count, since at least one
// character must precede the suffix.
bool gz_path(const std::string& path) { return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0; }

// The raw handle, or a BGZF stream over it for a ".gz" path.
IOHandle* open_reads_output(OutputTarget& target, const OutputOptions& opts) {
  IOHandle* raw = target.take_handle();
  if (!gz_path(target.path())) return raw;
  return new BGZFHandle(raw, static_cast<int>(output_option_int(opts, "fastq_compression", -1)));
}

[[noreturn]] void write_failed(const std::string& path, IOHandle* h) {
  throw RuntimeError(err_msg("Error writing to file %s: %s\n", path.c_str(), h->error_text()));
}

// Bases of a record, reverse-complemented for the reverse strand.
void decode_bases(const char* body, const Core& c, std::string& text) {
  // The packed bases follow 32 fixed bytes, the name and four bytes per CIGAR operation: a name
  // length of 8 with 2 operations puts them at 32 + 8 + 8 = 48.
  const uint8_t* seq = reinterpret_cast<const uint8_t*>(body + 32 + c.l_read_name + 4 * c.n_cigar_op);
  text.resize(static_cast<size_t>(c.l_seq));
  if (c.l_seq) bam1_decode_seq(c.l_seq, seq, text.data(), (c.flag & 0x10) != 0);
}

// Commit comes last, so a failed flush or close throws and leaves the target uncommitted.
int close_output(IOHandle* out, OutputTarget& target) {
  if (out->flush() < 0 || out->close() < 0) write_failed(target.path(), out);
  target.commit();
  return 0;
}

void add_read_stats(StatsMap& stats, OutputTarget& target, uint64_t count, uint64_t bases) {
  // Standard output has no path to measure, and a negative size is left out of the statistics.
  if (!target.is_stdout()) {
    off_t size = IOHandle::file_size(target.path().c_str());
    if (size >= 0) stats_add(stats, "output file size", "%ld", static_cast<long>(size));
  }
  stats_add(stats, "reads", "%lu", static_cast<unsigned long>(count));
  stats_add(stats, "bases", "%lu", static_cast<unsigned long>(bases));
}

}  // namespace

FastqWriter::FastqWriter(const std::string& path, const OutputOptions& opts, const Header& header,
                         thread_coop& pool, Indexer* ix, size_t block_size)
    : PipeStage(pool, block_size, std::max<size_t>(1, pool.workers.size()), 1), target(path), hdr(header), indexer(ix) {
  write_counter = ResourceProfiler::counter("fastq_write");
  out = open_reads_output(target, opts);
  // An indexer is given the handle and the pool in its start call; without one, asynchronous
  // output is set up here instead.
  if (indexer)
    indexer->start(path, out, hdr, pool);
  else
    out->set_async(&pool, nullptr, nullptr, nullptr);
}

FastqWriter::~FastqWriter() {
  // The stage is quiesced before the handle is deleted, because block processing writes through
  // it.
  quiesce();
  delete out;
}

void FastqWriter::set_copy_tags(const std::string& t) { copy_tags = split_by_char(t, ','); }

void FastqWriter::put(const void* p, size_t n) {
  if (out->write(p, n) != static_cast<ssize_t>(n)) write_failed(target.path(), out);
}

void FastqWriter::write_record(const char* body) {
  const Core c = load_core(body);
  put("@", 1);
  put(rec_name(body), strlen(rec_name(body)));
  if (!qname_suffix.empty()) put(qname_suffix.data(), qname_suffix.size());
  if (c.flag & 0x40) put("/1", 2);
  if (c.flag & 0x80) put("/2", 2);
  for (const std::string& name : copy_tags) {
    AuxHit hit = find_aux(body, name.c_str());
    if (hit.size > 0) {
      print_aux(out, name.c_str(), hit.value, static_cast<size_t>(hit.size));
    } else if (name == "OA" && c.refID >= 0 && static_cast<size_t>(c.refID) < hdr.contigs.size()) {
      out->printf("\tOA:Z:%s,%lld,%c,", hdr.contigs[static_cast<size_t>(c.refID)].name,
                  static_cast<long long>(c.pos) + 1, (c.flag & 0x10) ? '-' : '+');
      const char* cig = body + 32 + c.l_read_name;
      for (int i = 0; i < c.n_cigar_op; ++i) {
        // The length sits above the low four bits, which hold the operation: 800 is 50 and code 0,
        // printed 50M. Codes 10 to 15 have no letter and print as a question mark.
        uint32_t op = rd_u32(cig + 4 * i);
        out->printf("%d%c", static_cast<int>(op >> 4), (op & 0xf) < 10 ? "MIDNSHP=XB"[op & 0xf] : '?');
      }
      out->printf(",%d,", c.mapq);
      AuxHit nm = find_aux(body, "NM");
      if (nm.size > 0) {
        // The first byte is the type letter and sets the width and sign of the value after it.
        // Without a usable NM the field stays empty, but the closing semicolon is still written.
        switch (nm.value[0]) {
          case 'C': out->printf("%u", static_cast<unsigned>(static_cast<uint8_t>(nm.value[1]))); break;
          case 'S': out->printf("%u", static_cast<unsigned>(rd_u16(nm.value + 1))); break;
          case 'I': out->printf("%u", rd_u32(nm.value + 1)); break;
          case 'c': out->printf("%d", static_cast<int>(static_cast<int8_t>(nm.value[1]))); break;
          case 's': out->printf("%d", static_cast<int>(static_cast<int16_t>(rd_u16(nm.value + 1)))); break;
          case 'i': out->printf("%d", rd_i32(nm.value + 1)); break;
          default: break;
        }
      }
      put(";", 1);
    }
  }
  put("\n", 1);
  decode_bases(body, c, text);
  text += "\n+\n";
  put(text.data(), text.size());
  // Bases are packed two to a byte, rounded up, so 5 bases take 3 bytes before the qualities
  // start.
  const char* qual = body + 32 + c.l_read_name + 4 * c.n_cigar_op + (c.l_seq + 1) / 2;
  text.resize(static_cast<size_t>(c.l_seq));
  bool reverse = (c.flag & 0x10) != 0;
  for (int i = 0; i < c.l_seq; ++i) {
    // Qualities are reversed along with the bases: for 5 bases on the reverse strand, output 0
    // takes quality 4. A quality of 30 becomes character 63.
    uint8_t q = static_cast<uint8_t>(qual[reverse ? c.l_seq - 1 - i : i]);
    // Missing qualities (0xFF) print as the lowest quality.
    text[static_cast<size_t>(i)] = q == 0xFF ? '!' : static_cast<char>(q + 33);
  }
  text += '\n';
  put(text.data(), text.size());
  // The printf results above are not checked one by one, so the handle's error state is tested
  // once per record.
  if (out->error()) write_failed(target.path(), out);
  count += 1;
  bases += static_cast<uint64_t>(c.l_seq);
}

void FastqWriter::operator()(Block* b, size_t) {
  {
    ResourceProfiler::Timer timer(write_counter);
    // The carried record keeps its four-byte length prefix, so the body starts at offset 4.
    const char* w = pending_mate.empty() ? nullptr : pending_mate.data() + 4;
    const char* p = b->data();
    const char* stop = p + b->used;
    while (p < stop) {
      size_t n = size_t(rd_u32(p)) + 4;
      assert(p + n <= stop && "n == 0");
      const char* r = p + 4;
      uint16_t flag = rec_flag(r);
      p += n;
      // Secondary and supplementary records are never written as reads.
      if (flag & 0x900) continue;
      if (flag & 0x40) {
        // A first mate is only remembered here; it is written once a second mate of the same name
        // follows, and a newer first mate replaces it.
        w = r;
      } else if (flag & 0x80) {
        if (w && strcmp(rec_name(w), rec_name(r)) == 0) {
          write_record(w);
          write_record(r);
        }
        w = nullptr;
      } else {
        write_record(r);
        w = nullptr;
      }
    }
    // A first mate still waiting in this block must be copied before the block is freed. If it
    // already lives in pending_mate, nothing is done, as assigning the vector from itself would be
    // invalid.
    if (!w) {
      pending_mate.clear();
    } else if (w >= b->data() && w < stop) {
      size_t n = size_t(rec_size(w)) + 4;
      pending_mate.assign(w - 4, w - 4 + n);
    }
  }
  free(b);
}

int FastqWriter::finish() {
  // The base stage finishes before the flush, and the indexer is completed while the handle is
  // still open.
  PipeStage::finish();
  if (out->flush() < 0) write_failed(target.path(), out);
  if (indexer) indexer->done();
  return close_output(out, target);
}

void FastqWriter::add_output_stats(StatsMap& stats) { add_read_stats(stats, target, count, bases); }

FastaWriter::FastaWriter(const std::string& path, const OutputOptions& opts, const Header&, thread_coop& pool,
                         size_t block_size, size_t block_count)
    : PipeStage(pool, block_size, block_count, 1), target(path) {
  write_counter = ResourceProfiler::counter("fasta_write");
  out = open_reads_output(target, opts);
  out->set_async(&pool, nullptr, nullptr, nullptr);
}

FastaWriter::~FastaWriter() {
  quiesce();
  delete out;
}

void FastaWriter::put(const void* p, size_t n) {
  if (out->write(p, n) != static_cast<ssize_t>(n)) write_failed(target.path(), out);
}

// Every record in the block is written, with no flag filter or mate pairing, so the choice of
// records is left to whoever fills the blocks.
void FastaWriter::operator()(Block* b, size_t) {
  {
    ResourceProfiler::Timer timer(write_counter);
    const char* p = b->data();
    const char* stop = p + b->used;
    while (p < stop) {
      size_t n = size_t(rd_u32(p)) + 4;
      assert(p + n <= stop && "n == 0");
      const char* r = p + 4;
      const Core c = load_core(r);
      put(">", 1);
      // The stored name length counts the terminating NUL, so r1 has length 3 and 2 bytes are
      // written. The zero check keeps the subtraction from wrapping.
      put(rec_name(r), c.l_read_name ? c.l_read_name - 1u : 0u);
      put("\n", 1);
      decode_bases(r, c, text);
      text += '\n';
      put(text.data(), text.size());
      count += 1;
      bases += static_cast<uint64_t>(c.l_seq);
      p += n;
    }
  }
  free(b);
}

int FastaWriter::finish() {
  PipeStage::finish();
  return close_output(out, target);
}

void FastaWriter::add_output_stats(StatsMap& stats) { add_read_stats(stats, target, count, bases); }

}  // namespace braxil
