// The one set of CRAM records shared by reading and writing. Routines live
// in the other cram_* files; every routine works on these records.
//
// Numbering: data-series numbers (DS_*) are the content ids of their
// external blocks and the indexes of the per-series statistics, codec and
// trial-record slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class IOHandle;
class CramRef;
struct bam1_t;
struct cram_file;
class thread_coop;
struct cram_slice;
struct cram_codec;
struct cram_stats;
struct sam_hdr_model;

// Data-series numbers.
enum cram_data_series {
  DS_CORE = 0,
  DS_REF = 10,
  DS_RN = 11, DS_QS = 12, DS_IN = 13, DS_SC = 14, DS_BF = 15, DS_CF = 16,
  DS_AP = 17, DS_RG = 18, DS_MQ = 19, DS_NS = 20, DS_MF = 21, DS_TS = 22,
  DS_NP = 23, DS_NF = 24, DS_RL = 25, DS_FN = 26, DS_FC = 27, DS_FP = 28,
  DS_DL = 29, DS_BA = 30, DS_BS = 31, DS_TL = 32, DS_RI = 33, DS_RS = 34,
  DS_PD = 35, DS_HC = 36, DS_BB = 37, DS_QQ = 38, DS_TN = 39,
  DS_BB_len = 42, DS_TC = 44, DS_TM = 45, DS_TV = 46,
  DS_END = 47
};
// Statistics objects exist for series 11 to 38.
constexpr int CRAM_STATS_FIRST = DS_RN;
constexpr int CRAM_STATS_COUNT = DS_QQ - DS_RN + 1;

// Block content types.
enum cram_content_type {
  FILE_HEADER = 0, COMPRESSION_HEADER = 1, MAPPED_SLICE = 2,
  UNMAPPED_SLICE = 3, EXTERNAL = 4, CORE = 5
};

// Internal compression-method numbers (bit k of a method mask = method k).
enum cram_block_method {
  RAW = 0, GZIP = 1, BZIP2 = 2, LZMA = 3, RANS0 = 4, RANS_PR0 = 5,
  ARITH_PR0 = 6, FQZ = 7, TOK3_R = 8, GZIP_RLE = 11, GZIP_1 = 12,
  FQZ_b = 13, FQZ_c = 14, FQZ_d = 15, RANS1 = 16, RANS_PR1 = 17,
  RANS_PR64 = 18, RANS_PR9 = 19, RANS_PR128 = 20, RANS_PR129 = 21,
  RANS_PR192 = 22, RANS_PR193 = 23, TOK3_A = 24, ARITH_PR1 = 25,
  ARITH_PR64 = 26, ARITH_PR9 = 27, ARITH_PR128 = 28, ARITH_PR129 = 29,
  ARITH_PR192 = 30, ARITH_PR193 = 31
};
constexpr int CRAM_METHODS = 32;

// Error-word bits of a cram_file.
enum cram_error_bits {
  CRAM_ERR_LIB = 1, CRAM_ERR_HEADER = 2, CRAM_ERR_IO = 4, CRAM_ERR_USAGE = 8,
  CRAM_ERR_MEMORY = 16, CRAM_ERR_NOREF = 32, CRAM_ERR_CRAM = 64
};

// The string-keyed open-addressing map of the layer (compression-header
// key map, the encoder's tag-line hash, slice mate tables, header-model
// name indexes). Keys are copied into one text buffer of the map, so an
// insert allocates only when that buffer or the slot table grows.
template <class V>
struct cram_str_map {
  struct slot { uint32_t off = 0; uint32_t len = 0; V value{}; bool used = false; };
  std::vector<slot> slots;
  std::string keys;
  size_t count = 0;
  // 0 new (caller sets the value), 1 present, -1 failure.
  int insert(const char* key, size_t len, V** out) {
    if ((count + 1) * 2 > slots.size() && !grow()) return -1;
    if (len > UINT32_MAX || keys.size() > UINT32_MAX - len) return -1;
    size_t i = probe(key, len);
    if (slots[i].used) {
      *out = &slots[i].value;
      return 1;
    }
    const size_t off = keys.size();
    keys.append(key, len);
    slots[i].used = true;
    slots[i].off = static_cast<uint32_t>(off);
    slots[i].len = static_cast<uint32_t>(len);
    slots[i].value = V{};
    ++count;
    *out = &slots[i].value;
    return 0;
  }
  V* find(const char* key, size_t len) {
    if (slots.empty()) return nullptr;
    size_t i = probe(key, len);
    return slots[i].used ? &slots[i].value : nullptr;
  }
  template <class F>
  void each(F f) {
    for (auto& s : slots)
      if (s.used) f(std::string(keys, s.off, s.len), s.value);
  }

 private:
  // Eight bytes at a time, then a final mix (the table index takes the low
  // bits).
  static uint64_t hash(const char* key, size_t len) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t w;
      std::memcpy(&w, key + i, 8);
      h = (h ^ w) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    }
    uint64_t w = 0;
    for (size_t k = 0; i < len; ++i, k += 8) w |= static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << k;
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  }
  size_t probe(const char* key, size_t len) const {
    size_t mask = slots.size() - 1, i = hash(key, len) & mask;
    while (slots[i].used && (slots[i].len != len || std::memcmp(keys.data() + slots[i].off, key, len) != 0))
      i = (i + 1) & mask;
    return i;
  }
  bool grow() {
    std::vector<slot> old;
    old.swap(slots);
    slots.resize(old.empty() ? 16 : old.size() * 2);
    for (auto& s : old)
      if (s.used) {
        size_t i = probe(keys.data() + s.off, s.len);
        slots[i] = std::move(s);
      }
    return true;
  }
};

// A short-text allocator: texts live until the pool is freed.
struct text_pool {
  struct block { char* data; size_t used; };
  size_t block_size = 1024;
  std::vector<block> blocks;
};

// A pool of fixed-size items taken in blocks.
struct cram_pool {
  struct block { char* data; size_t used; };
  size_t item_size = 8;
  size_t items_per_block = 65535;
  std::vector<block> blocks;
  void* free_list = nullptr;
};

struct cram_method_trials {
  int32_t trials_left = 1;
  int32_t next_trial = 50;
  int32_t repeat = 0;
  int32_t sz[CRAM_METHODS] = {};
  int32_t avg_size = 0;
  int32_t avg_delta = 0;
  int32_t method = 0;
  int32_t revised_method = 0;  // allowed mask; 0 = not yet set
  int32_t strat = 0;
  int32_t cnt[CRAM_METHODS] = {};
  double extra[CRAM_METHODS] = {};
};

// A buffer aligned to 32 bytes, [start, end), with a cursor that starts at
// start.
struct cram_aligned_buf {
  unsigned char* start = nullptr;
  unsigned char* cursor = nullptr;
  unsigned char* end = nullptr;
};

struct cram_block {
  int32_t method = RAW;
  int32_t orig_method = RAW;
  int32_t content_type = EXTERNAL;
  int32_t content_id = 0;
  int32_t comp_size = 0;
  int32_t uncomp_size = 0;
  uint32_t crc32 = 0;
  int32_t idx = 0;  // read cursor of the decoders
  unsigned char* data = nullptr;
  size_t alloc = 0;
  size_t byte = 0;
  int32_t bit = 7;
  unsigned char hdr[20] = {};
  int32_t hdr_len = 0;
};

struct cram_stats {
  int32_t freqs[1024] = {};
  std::unordered_map<int32_t, int32_t>* h = nullptr;
  int32_t nsamp = 0;
  int32_t nvals = 0;
};

// Codec kinds of the CRAM standard (ids 0 to 10).
enum cram_codec_kind {
  E_NULL = 0, E_EXTERNAL = 1, E_GOLOMB = 2, E_HUFFMAN = 3,
  E_BYTE_ARRAY_LEN = 4, E_BYTE_ARRAY_STOP = 5, E_BETA = 6, E_SUBEXP = 7,
  E_GOLOMB_RICE = 8, E_GAMMA = 9, E_VARINT_UNSIGNED = 41,
  E_VARINT_SIGNED = 42, E_CONST_BYTE = 43, E_CONST_INT = 44
};
enum cram_data_kind { E_INT = 1, E_LONG = 2, E_BYTE = 3, E_BYTE_ARRAY = 4, E_BYTE_ARRAY_BLOCK = 5 };

// A data-series codec: kind, data kind and the parameters of every kind.
struct cram_codec {
  int32_t codec = E_NULL;
  int32_t option = 0;  // data kind
  cram_block* out = nullptr;
  // EXTERNAL, BYTE_ARRAY_STOP
  int32_t content_id = 0;
  unsigned char stop = 0;
  // BETA, SUBEXP, GAMMA
  int32_t offset = 0;
  int32_t nbits = 0;
  int32_t k = 0;
  // HUFFMAN: codes sorted by length then symbol, with canonical offsets.
  struct huffman_code { int32_t symbol, p, code, len; };
  std::vector<huffman_code> huff;
  // BYTE_ARRAY_LEN
  cram_codec* len_codec = nullptr;
  cram_codec* val_codec = nullptr;
  // Encoders: HUFFMAN position of the symbols -1..127 in huff (-1 none).
  bool encoder = false;
  int32_t huff_direct[129] = {};
};

struct cram_feature {
  int32_t pos = 0;   // 1-based in the read
  int32_t code = 0;
  int32_t a = 0, b = 0, c = 0;  // by code: base/quality/length/offset/count
};

// Field order as the slice decoder keeps it.
struct cram_record {
  int32_t ref_id = -1;
  int32_t flags = 0;
  int32_t cram_flags = 0;
  int32_t len = 0;
  int32_t apos = 0;
  int32_t rg = -1;
  int32_t name = 0;
  int32_t name_len = 0;
  int32_t mate_line = -1;
  int32_t mate_ref_id = -1;
  int32_t mate_pos = 0;
  int32_t tlen = INT32_MIN;
  int32_t ntags = 0;
  int32_t aux = 0;
  int32_t aux_size = 0;
  int32_t tn = 0;
  int32_t TL = 0;
  int32_t seq = 0;
  int32_t qual = 0;
  int32_t cigar = 0;
  int32_t ncigar = 0;
  int32_t aend = 0;
  int32_t mqual = 0;
  int32_t feature = 0;
  int32_t nfeature = 0;
  int32_t mate_flags = 0;
};

struct cram_slice_header {
  int32_t content_type = MAPPED_SLICE;
  int32_t ref_seq_id = 0;
  int32_t ref_seq_start = 0;
  int32_t ref_seq_span = 0;
  int32_t num_records = 0;
  int64_t record_counter = 0;
  int32_t num_blocks = 0;
  int32_t num_content_ids = 0;
  std::vector<int32_t> block_content_ids;
  int32_t ref_base_id = -1;  // embedded reference content id, -1 none
  unsigned char md5[16] = {};
  std::vector<unsigned char> tags;  // optional tag bytes (3.0+), undecoded
};

struct cram_slice {
  cram_slice_header* hdr = nullptr;
  cram_block* hdr_block = nullptr;
  std::vector<cram_block*> block;
  cram_block* block_by_id[512] = {};
  int64_t hdr_size_on_disk = 0;
  int64_t body_size_on_disk = 0;
  int32_t last_apos = 0;
  std::vector<cram_record> crecs;
  std::vector<uint32_t> cigar;
  std::vector<cram_feature> features;
  // Working blocks: bases (0), qualities (12), names (11), aux (1),
  // inserted bases (13), soft clips (14).
  cram_block* seqs_blk = nullptr;
  cram_block* qual_blk = nullptr;
  cram_block* name_blk = nullptr;
  cram_block* aux_blk = nullptr;
  cram_block* base_blk = nullptr;
  cram_block* soft_blk = nullptr;
  text_pool* pair_keys = nullptr;
  cram_str_map<int32_t>* pair[2] = {nullptr, nullptr};
  // Reference window of a decoded slice.
  char* ref = nullptr;
  int32_t ref_start = 0, ref_end = 0, ref_id = -1;
  // What the decoder last learnt of the window's N, n and 0 bytes: for the
  // window at ref_n_window (reference ref_n_id, from ref_n_start), positions
  // [ref_n_from, ref_n_stop) hold none; ref_n_stop holds one, or lies where
  // the scan stopped.
  const char* ref_n_window = nullptr;
  int32_t ref_n_id = -1;
  int64_t ref_n_start = 0, ref_n_from = 0, ref_n_stop = 0;
};

struct cram_tag_codec {
  int32_t key = 0;
  cram_codec* codec = nullptr;
};

// One entry of the compression header's data-series or tag map.
struct cram_map_entry {
  int32_t key = 0;       // series: c1 << 8 | c2; tag: c1 << 16 | c2 << 8 | type
  int32_t encoding = 0;
  int32_t size = 0;      // parameter bytes
  int32_t offset = 0;    // of the parameters from the start of the block data
  cram_codec* codec = nullptr;  // tag entries only
  cram_map_entry* next = nullptr;
};

struct cram_compression_header {
  int32_t data_series = 0;
  // Preservation values.
  int32_t mapped_qs_included = 0;    // MI
  int32_t unmapped_qs_included = 0;  // UI
  int32_t unmapped_placed = 0;       // PI
  int32_t read_names_included = 0;   // RN
  int32_t AP_delta = 1;              // AP
  // Row: reference base A, C, G, T, N; column: substitution code.
  char substitution_matrix[5][4] = {{'C', 'G', 'T', 'N'}, {'A', 'G', 'T', 'N'}, {'A', 'C', 'T', 'N'},
                                    {'A', 'C', 'G', 'N'}, {'A', 'C', 'G', 'T'}};
  // Tag dictionary: the block and the start of each NUL-terminated line.
  cram_block* TD_blk = nullptr;
  int32_t nTL = 0;
  std::vector<int32_t> TL;
  cram_str_map<int64_t>* preservation_map = nullptr;
  cram_map_entry* rec_encoding_map[32] = {};
  cram_map_entry* tag_encoding_map[32] = {};
  cram_codec* codecs[DS_END] = {};
  // Encoder only: tag-line hash and its key pool.
  cram_str_map<int32_t>* TD_hash = nullptr;
  text_pool* TD_keys = nullptr;
};

// What a container writes for one tag key: its codec, its external block
// (content id = the key) and the trial record of that block.
struct cram_tag_output {
  cram_codec* codec = nullptr;
  cram_block* block = nullptr;
  cram_method_trials* trials = nullptr;
};

struct cram_container {
  int32_t length = 0;
  int32_t ref_seq_id = 0;
  int32_t ref_seq_start = 0;
  int32_t ref_seq_span = 0;
  int64_t record_counter = 0;
  int64_t num_bases = 0;
  int32_t num_records = 0;
  int32_t num_blocks = 0;
  int32_t num_landmarks = 0;
  std::vector<int32_t> landmark;
  int64_t offset = 0;
  int64_t header_length = 0;
  cram_compression_header* comp_hdr = nullptr;
  cram_block* comp_hdr_block = nullptr;
  int64_t comp_hdr_size_on_disk = 0;
  int32_t max_slice = 0;
  int32_t curr_slice = 0;
  int32_t max_rec = 0;
  int32_t curr_rec = 0;
  int32_t max_c_rec = 0;
  int32_t curr_c_rec = 0;
  int32_t curr_ref = -2;
  int32_t pos_sorted = 1;
  std::vector<cram_slice*> slices;
  cram_slice* slice = nullptr;
  int32_t multi_seq = 0;
  cram_stats* stats[CRAM_STATS_COUNT] = {};
  cram_method_trials* trials = nullptr;  // DS_END records
  std::vector<int32_t> tags_used;
  // Tag outputs of the encoder by tag key (in key order).
  std::map<int32_t, cram_tag_output> tag_out;
  std::unordered_map<int32_t, cram_method_trials*> tag_trials;
  uint32_t crc32 = 0;
  bool is_eof = false;
  // Writing: copies of the records taken (in arena blocks), the open
  // slice's first record, positions seen, and the reference bases of the
  // run being converted (1-based inclusive range, released through
  // ref_source).
  std::vector<bam1_t*> bams;
  std::vector<unsigned char*> arena;
  unsigned char* arena_fill = nullptr;
  unsigned char* arena_end = nullptr;
  int32_t slice_rec = 0;
  int32_t last_pos = 0;
  int64_t first_base = 0, last_base = 0;
  int32_t max_apos = 0;
  const char* ref = nullptr;
  CramRef* ref_source = nullptr;
  int32_t ref_id = -1;
  int64_t ref_start = 0, ref_end = 0;
  bool forced = false;
};

// One reference of a file's reference table.
struct cram_ref_entry {
  std::string name;
  int64_t length = 0;
};
class CramRef;
struct cram_ref_table {
  CramRef* source = nullptr;  // the reference cache; null until given
  std::vector<cram_ref_entry> refs;
  cram_str_map<int32_t>* by_name = nullptr;
};

// The SAM header as the CRAM layer keeps it: the text and its lines by
// type, with indexes for @SQ, @RG and @PG.
struct hdrm_tag {
  hdrm_tag* next;
  char* str;  // "KY:value", pooled
  int32_t len;
};
struct hdrm_line {
  hdrm_line* prev;
  hdrm_line* next;
  hdrm_tag* tag;
  int32_t order;
  char type[2];
};
struct hdrm_sq {
  std::string name;
  bool has_name = false;
  int64_t len = 0;
  hdrm_line* line = nullptr;
  hdrm_tag* tag = nullptr;
};
struct hdrm_rg {
  std::string id;
  hdrm_line* line = nullptr;
  hdrm_tag* tag = nullptr;
  int32_t id_len = 0;
  int32_t pos = 0;
};
struct hdrm_pg {
  std::string id;
  hdrm_line* line = nullptr;
  hdrm_tag* tag = nullptr;
  int32_t id_len = 0;
  int32_t pos = 0;
  int32_t prev = -1;
};
struct sam_hdr_model {
  std::string text;
  // Type index: open addressing over 16-bit type codes; its bucket order is
  // the order of types in regenerated text.
  struct type_slot { uint16_t code; hdrm_line* first; bool used; };
  std::vector<type_slot> types;
  size_t ntypes = 0;
  text_pool* str_pool = nullptr;
  cram_pool* line_pool = nullptr;
  cram_pool* tag_pool = nullptr;
  std::vector<hdrm_sq> sq;
  cram_str_map<int32_t> sq_index;
  std::vector<hdrm_rg> rg;
  cram_str_map<int32_t> rg_index;
  std::vector<hdrm_pg> pg;
  cram_str_map<int32_t> pg_index;
  std::vector<int32_t> pg_end;
  int32_t ref_count = 1;
};

// One line of a .crai index.
struct crai_entry {
  int32_t ref_id = 0;
  int32_t ref_start = 0;
  int32_t ref_span = 0;
  int64_t offset = 0;
  int32_t slice = 0;
  int32_t len = 0;
};
// The writer's six-field index entry.
struct CraiEntry {
  int32_t ref_id = 0;
  int64_t start = 0;
  int64_t span = 0;
  int64_t container_offset = 0;
  int64_t slice_offset = 0;
  int64_t slice_size = 0;
};

// A node of a loaded .crai: one line, with the lines whose span lies
// inside its own nested below it. A reference's top node spans everything.
struct crai_node {
  int32_t ref_id = 0;
  int32_t start = 0;  // 1-based
  int32_t end = 0;    // start + span - 1
  int32_t slice_offset = 0;
  int32_t slice_size = 0;
  int64_t offset = 0;  // container offset in the file
  int32_t slice = 0;   // ordinal of the slice in its container
  std::vector<crai_node> children;
};
// Top nodes by reference id + 1 (element 0: records without coordinates).
struct crai_table {
  std::vector<crai_node> refs;
};

// What the reader remembers of a container header seen once.
struct cram_placement {
  int64_t offset = 0;
  int32_t ref_id = 0;
  int32_t start = 0;
  int32_t end = 0;  // start + span - 1
  int64_t total = 0;  // header + body
  int32_t length = 0;
};

struct cram_file_def {
  char magic[4] = {'C', 'R', 'A', 'M'};
  unsigned char major_version = 0;
  unsigned char minor_version = 0;
  char file_id[20] = {};
};

struct cram_file {
  IOHandle* fp = nullptr;
  char mode = 'r';
  int32_t version = 768;
  cram_file_def* file_def = nullptr;
  sam_hdr_model* header = nullptr;
  std::string path;
  std::string prefix;
  int64_t record_counter = 0;
  cram_container* ctr = nullptr;
  cram_container* prev_ctr = nullptr;
  cram_ref_table* refs = nullptr;
  int32_t level = 5;
  // Options.
  int32_t decode_md = 1;
  int32_t verbose = 0;
  int32_t seqs_per_slice = 10000;
  int32_t slices_per_container = 1;
  int32_t embed_ref = 0;
  int32_t ignore_md5 = 0;
  int32_t multi_ref_per_slice = -1;
  int32_t no_ref = 0;
  int32_t use_bz2 = 0;
  int32_t use_lzma = 0;
  int32_t use_rans = 0;
  int32_t store_md = 0;
  int32_t store_nm = 0;
  int32_t use_tok = 0;
  int32_t use_fqz = 0;
  int32_t use_arith = 0;
  int32_t ignore_crc32 = 0;
  int32_t required_fields = 2147483647;
  int32_t bases_per_slice_only = 0;
  // Writing: records the previous slice held when the last one ended.
  int32_t last_slice = 0;
  cram_method_trials* trials = nullptr;  // DS_END master records
  std::unordered_map<int32_t, cram_method_trials*> tag_trials;
  unsigned char L1[256] = {};  // ACGT -> 0..3, else 4
  unsigned char L2[256] = {};  // ACGTN -> 0..4, else 5
  unsigned char cram_sub_matrix[32][32] = {};
  // One-entry cache of whole-reference bases fetched for the file.
  const char* ref_buf = nullptr;
  int32_t ref_buf_id = -1;
  int64_t ref_buf_len = 0;
  // The attached CRAI table, not owned.
  crai_table* index = nullptr;
  int32_t index_sz = 0;
  // Reading state: no more containers in this pass (cleared by a seek), an
  // unsorted compression header seen, a container read since the last seek.
  int32_t eod = 0;
  int32_t unsorted = 0;
  int32_t ctr_seen = 0;
  // Container summaries by file offset (created on first use).
  std::unordered_map<int64_t, cram_placement>* placements = nullptr;
  int64_t first_container = 0;
  int32_t eof = 1;
  int32_t empty_container_seek = 0;
  int32_t last_was_eof = 0;
  int32_t multi_seq = 0;
  int32_t range_refid = -2, range_start = 0, range_end = 0;
  // Decoding totals.
  int64_t tot_records = 0, tot_cigar = 0, tot_features = 0;
  int64_t tot_bytes[6] = {};
  double slack = 0.25;
  // Statistics counters.
  struct counters { int64_t reads = 0, skipped = 0, dropped = 0, containers = 0, slices = 0, rewind_slices = 0; };
  counters stat;
  counters* parent_stat = nullptr;
  // Error bits; containers encoded on several threads OR into it.
  std::atomic<int32_t> err{0};
  // Writing: the pool a slice's blocks are compressed on (null: in turn on
  // the calling thread), changed only while no task encodes with this file.
  // Not owned.
  thread_coop* pool = nullptr;
  int32_t sys_errno = 0;
  // Writing: when set, a container the codec completes by itself (its
  // slice count reached, or a reference change it cannot join) goes to
  // this hook, detached, instead of being encoded and written here. The
  // hook owns it from then on.
  int (*container_hook)(void* arg, cram_container* c) = nullptr;
  void* container_hook_arg = nullptr;
};
