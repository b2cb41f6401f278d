// Compiled I-descriptors: loaditype turns the object area of a dictionary
// record into a program descriptor that runs on its loader table, and
// Convertitype converts a record written on another machine. Field 16 holds
// the sizes and field 19 the magic, version and machine type, as decimal
// numbers; the object area starts right after the 19th field mark: code,
// string pool, then variable records from the next 2-byte boundary, each a
// u16 type with its value aligned to 4 bytes (a double to 8, or 4 for a
// machine without bit 16).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "machine_internal.h"
#include "velmora/atvar.h"
#include "velmora/kqmsg.h"
#include "velmora/object_code.h"
#include "velmora/print_context.h"

using velmora::load_le16;
using velmora::load_le32;
using velmora::load_le64;
using velmora::store_le16;

namespace velmora::basic {

namespace {

constexpr unsigned char kFieldMark = 0xFE, kValueMark = 0xFD;
constexpr int kSizesField = 16, kMagicField = 19;
constexpr unsigned kMachineDoubles8 = 16;
// What the conversion messages name: a compiled item has no object path.
constexpr const char *kCompiledItem = "of the compiled I-descriptor";

// Where field n (1-based) starts and ends within the record.
struct Span {
  size_t begin = 0, end = 0;
  bool found = false;
};

// The end of the record closes a field just as a field mark does, so a last field without a mark
// is still found. The span leaves the mark out: in a record of 3 bytes, A, mark, B, field 2 is
// begin 2, end 3. When the record has fewer than n fields, found stays false.
Span field_span(const unsigned char *rec, size_t len, int n) {
  Span s;
  int f = 1;
  size_t start = 0;
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || rec[i] == kFieldMark) {
      if (f == n) return Span{start, i, true};
      ++f;
      start = i + 1;
    }
  }
  return s;
}

// Value v (1-based) of a field as a decimal number; -1 when missing or not
// a number.
int64_t field_value(const unsigned char *rec, size_t len, int field, int v) {
  const Span s = field_span(rec, len, field);
  if (!s.found) return -1;
  int k = 1;
  size_t start = s.begin;
  for (size_t i = s.begin; i <= s.end; ++i) {
    if (i == s.end || rec[i] == kValueMark) {
      if (k == v) {
        // An empty value counts as missing. The limit of 18 digits keeps n below 10^18, so the sum
        // below cannot overflow 64 bits.
        if (i == start || i - start > 18) return -1;
        int64_t n = 0;
        for (size_t j = start; j < i; ++j) {
          if (rec[j] < '0' || rec[j] > '9') return -1;
          n = n * 10 + (rec[j] - '0');
        }
        return n;
      }
      ++k;
      start = i + 1;
    }
  }
  return -1;
}

// The byte offset of the object area: right after the 19th field mark.
int64_t area_start(const unsigned char *rec, size_t len) {
  const Span s = field_span(rec, len, kMagicField);
  // A field 19 that runs to the end of the record has no mark after it, hence no object area. If
  // the mark is the last byte, the result equals len and the area is empty, so callers can
  // subtract it from len without wrapping.
  if (!s.found || s.end >= len) return -1;
  return static_cast<int64_t>(s.end) + 1;
}

size_t align_up(size_t v, size_t a) {
  // Rounds v up to a multiple of a: 13 with a = 4 gives 16 / 4 * 4 = 16, and 12 stays 12.
  return (v + a - 1) / a * a;
}

size_t value_align(unsigned type, unsigned machine) {
  return type == VARREC_DOUBLE && (machine & kMachineDoubles8) ? 8 : 4;
}

// The sizes the record gives, checked against the area it holds.
struct ItypeSizes {
  // temps already includes extra_temps. handed_back plays no part in the layout; loaditype passes
  // it to its caller.
  uint32_t extra_temps = 0, handed_back = 0, ndescs = 0, nrecords = 0, temps = 0, codesize = 0, areasize = 0,
           poolsize = 0;
};

bool read_sizes(const unsigned char *rec, size_t len, ItypeSizes &z) {
  int64_t v[9];
  for (int i = 1; i <= 8; ++i) {
    v[i] = field_value(rec, len, kSizesField, i);
    // Besides catching the -1 of a missing value, the upper limit keeps the 32-bit sums made from
    // these sizes, such as codesize + poolsize, from wrapping.
    if (v[i] < 0 || v[i] > 0xFFFFFF) return false;
  }
  z.extra_temps = static_cast<uint32_t>(v[1]);
  z.handed_back = static_cast<uint32_t>(v[2]);
  z.ndescs = static_cast<uint32_t>(v[3]);
  z.nrecords = static_cast<uint32_t>(v[4]);
  z.temps = static_cast<uint32_t>(v[1] + v[5]);
  z.codesize = static_cast<uint32_t>(v[6]);
  z.areasize = static_cast<uint32_t>(v[7]);
  z.poolsize = static_cast<uint32_t>(v[8]);
  return true;
}

void warn_version(unsigned version) {
  int v[4];
  version_numbers(static_cast<uint16_t>(version), v);
  warning(KQMSG_ITYPE_OLD_VERSION, v[0], v[1], v[2], v[3]);
}

} // namespace

} // namespace velmora::basic

using namespace velmora::basic;

extern "C" {

// Returns a whole new record in a KQmalloc buffer that the caller must release with KQfree, or a
// null data pointer on failure. The input record is not changed. EDOM in errno means that a double
// did not fit the target machine; a bad magic gives a warning and leaves errno alone.
KQ_EXPORT STR Convertitype(int length, unsigned char *record, int from, int to, int from_machine,
                           int to_machine) {
  const STR empty{0, nullptr};
  const size_t len = length > 0 ? static_cast<size_t>(length) : 0;
  const int64_t magic = field_value(record, len, kMagicField, 1);
  if (magic < 0 || (magic >> 16) != OBJMAGIC_ITYPE) {
    warning(KQMSG_ITYPE_BAD_MAGIC);
    return empty;
  }
  ItypeSizes z;
  const int64_t start = area_start(record, len);
  // The test of start must come first, because the subtraction is only valid for an offset inside
  // the record.
  if (start < 0 || !read_sizes(record, len, z) || z.areasize > len - static_cast<size_t>(start) ||
      uint64_t{z.codesize} + z.poolsize > z.areasize) {
    errno = EINVAL;
    return empty;
  }
  // Convert a copy of the area; the records are laid out again for the
  // target's alignment of doubles.
  std::vector<unsigned char> area(record + start, record + start + z.areasize);
  if (Convertcode(area.data(), area.data() + z.codesize, from, to) != 0) return empty;
  std::vector<unsigned char> out(area.begin(), area.begin() + z.codesize + z.poolsize);
  // From here at is the reading position in the old layout and out.size() the writing position in
  // the new one. They drift apart where alignments differ: a double whose type is at offset 10 has
  // its value at 12 under 4-byte alignment, but at 16 under 8-byte alignment.
  size_t at = align_up(z.codesize + z.poolsize, 2);
  int domain_errors = 0;
  for (uint32_t i = 0; i < z.nrecords; ++i) {
    if (at + 2 > area.size()) {
      errno = EINVAL;
      return empty;
    }
    // The type is read in the source byte order, since it decides the alignment and size of the
    // value that follows.
    const unsigned type = Getshort(area.data() + at, from);
    out.resize(align_up(out.size(), 2));
    const size_t type_at = out.size();
    out.resize(type_at + 2);
    store_le16(out.data() + type_at, 0);
    std::memcpy(out.data() + type_at, area.data() + at, 2);
    Convshrt(out.data() + type_at, from, to);
    at = align_up(at + 2, value_align(type, static_cast<unsigned>(from_machine)));
    const int size = record_value_size(type);
    // An unknown type ends the conversion, because without its size neither the bytes to convert
    // nor the next record can be located.
    if (size < 0 || at + static_cast<size_t>(size) > area.size()) {
      errno = EINVAL;
      return empty;
    }
    out.resize(align_up(out.size(), value_align(type, static_cast<unsigned>(to_machine))));
    const size_t value_at = out.size();
    out.insert(out.end(), area.data() + at, area.data() + at + size);
    if (type == VARREC_DOUBLE) {
      Convert64(out.data() + value_at, from, to);
      if (Convertfloat(out.data() + value_at, from_machine, to_machine) != 0) {
        // A double out of range does not stop the loop; it is counted and the whole conversion
        // fails after the last record. Other failures end it at once.
        if (errno != EDOM) return empty;
        ++domain_errors;
      }
    } else {
      for (int w = 0; w < size; w += 4)
        Convert(out.data() + value_at + w, from, to);
    }
    at += static_cast<size_t>(size);
  }
  if (domain_errors > 0) {
    // Set again because calls made for later records may have changed errno.
    errno = EDOM;
    return empty;
  }
  // The converted area replaces the old one; the record grows when the
  // new alignment needs more room.
  std::string rec(reinterpret_cast<char *>(record), static_cast<size_t>(start));
  rec.append(reinterpret_cast<const char *>(out.data()), out.size());
  // A shorter result is padded to the old area size, so the size in field 16 still holds and the
  // bytes after the area keep their place.
  if (out.size() < z.areasize) rec.append(z.areasize - out.size(), '\0');
  rec.append(reinterpret_cast<char *>(record) + start + z.areasize,
             len - static_cast<size_t>(start) - z.areasize);
  auto *buf = static_cast<unsigned char *>(KQmalloc(rec.size() ? rec.size() : 1));
  std::memcpy(buf, rec.data(), rec.size());
  return STR{static_cast<int32_t>(rec.size()), buf};
}

// Returns null for a record it refuses. The code and pool are copied into the program, so the
// caller's record need not outlive the call. out_value may be null and is written only on success.
KQ_EXPORT progdesc *loaditype(int length, unsigned char *record, int *out_value) {
  size_t len = length > 0 ? static_cast<size_t>(length) : 0;
  const int64_t magic = field_value(record, len, kMagicField, 1);
  if (magic < 0 || (magic >> 16) != OBJMAGIC_ITYPE) {
    warning(KQMSG_ITYPE_BAD_MAGIC);
    return nullptr;
  }
  const unsigned version = static_cast<unsigned>(magic & 0xFFFF);
  if (version < OBJ_MIN_VERSION) {
    warn_version(version);
    return nullptr;
  }
  const int64_t machine = field_value(record, len, kMagicField, 2);
  STR converted{0, nullptr};
  if (machine != OBJ_NATIVE_MACHINE) {
    // Cleared so that an EDOM left by an earlier call is not reported below as a range error.
    errno = 0;
    // The low two bits of the machine type plus 1 give the byte order: machine 17 gives (17 & 3) +
    // 1 = 2, while its bit 16 selects 8-byte doubles.
    converted = Convertitype(length, record, static_cast<int>((machine & 3) + 1), KQ_ORDER_NATIVE,
                             static_cast<int>(machine), OBJ_NATIVE_MACHINE);
    if (converted.data == nullptr) {
      printmsg(errno == EDOM ? KQMSG_OBJECT_CONVERT_RANGE : KQMSG_OBJECT_CONVERT_FAILED, kCompiledItem);
      return nullptr;
    }
    record = converted.data;
    len = static_cast<size_t>(converted.length);
  }
  // Keeps the converted buffer alive while record points into it and frees it on every return. For
  // a native record the pointer is null and nothing is freed.
  std::unique_ptr<unsigned char, void (*)(void *)> owned(converted.data, KQfree);
  ItypeSizes z;
  const int64_t start = area_start(record, len);
  auto refuse = [] {
    printmsg(KQMSG_ITYPE_DAMAGED);
    return nullptr;
  };
  if (start < 0 || !read_sizes(record, len, z) || z.areasize > len - static_cast<size_t>(start) ||
      uint64_t{z.codesize} + z.poolsize > z.areasize || z.nrecords > 0xFFFF)
    return refuse();
  const unsigned char *area = record + start;
  // Slot 0, the temporaries and at most one slot per record. The total must fit the header's
  // 16-bit counts; this check is what makes the narrowing casts at the end lossless.
  const uint64_t table = 1ull + z.temps + z.nrecords;
  if (table > 0xFFFF) return refuse();
  // Walk the records once to check them before anything is made.
  size_t at = align_up(z.codesize + z.poolsize, 2);
  // entries counts the records that get a table slot, locals those that also need a descriptor of
  // their own. An @variable record gets only a slot, as it points into ATvar.
  uint32_t entries = 0, locals = 0;
  for (uint32_t i = 0; i < z.nrecords; ++i) {
    if (at + 2 > z.areasize) return refuse();
    const unsigned type = load_le16(area + at);
    at = align_up(at + 2, value_align(type, OBJ_NATIVE_MACHINE));
    const int size = record_value_size(type);
    if (size < 0) {
      printmsg(KQMSG_OBJECT_FILE_RECORD, static_cast<int>(type));
      at += 4;
      continue; // no entry
    }
    if (at + static_cast<size_t>(size) > z.areasize) return refuse();
    // A string record holds its length, then its pool offset. The sum is taken in 64 bits because
    // offset 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits and pass.
    if ((type == VARREC_STRING || type == VARREC_STRING_ALT) &&
        uint64_t{load_le32(area + at + 4)} + load_le32(area + at) > z.poolsize)
      return refuse();
    if (type == VARREC_ATVAR && load_le32(area + at) >= AT_COUNT) return refuse();
    if (type != VARREC_ATVAR) ++locals;
    ++entries;
    at += static_cast<size_t>(size);
  }
  // Counted from entries, not nrecords, since skipped records take no slot; the code is checked
  // against the table it will really run on.
  const uint32_t nvartab = 1 + z.temps + entries;
  if (!verify_code({area, z.codesize}, nvartab).empty()) return refuse();

  progdesc *p = nullptr;
  // The descriptor is obtained only after the last refusal, so a damaged record leaves no
  // half-built program behind.
  findprog(nullptr, &p);
  std::snprintf(p->name, sizeof p->name, ".ITYPE.");
  p->level = EXElevel;
  p->kind = PROGKIND_FILE;
  // The spare words leave room for the end word stored after the code. With 4-byte words, 10 bytes
  // of code get 10 / 4 + 2 = 4 words, and the end word takes bytes 10 and 11.
  p->code_words.assign(z.codesize / 4 + 2, 0);
  p->code = reinterpret_cast<unsigned char *>(p->code_words.data());
  std::memcpy(p->code, area, z.codesize);
  store_le16(p->code + z.codesize, kEndOfCodeWord);
  // String descriptors will point into this copy, so the pool must not be resized once they are
  // set.
  p->pool.assign(area + z.codesize, area + z.codesize + z.poolsize);
  p->pool_data = p->pool.data();
  // The table: a descriptor for the element register, the temporaries
  // (integer 0), then one entry per record.
  p->locals = std::make_unique<vdesc[]>(1 + z.temps + locals);
  uint32_t next = 0;
  p->loader.reserve(nvartab);
  p->loader.push_back(&p->locals[next++]);
  for (uint32_t i = 0; i < z.temps; ++i) {
    vdesc *t = &p->locals[next++];
    t->type = VD_INTEGER;
    t->w0.ival = 0;
    t->imark = 1;
    p->loader.push_back(t);
  }
  // This second walk must step exactly as the checking walk did, including the 4 bytes for an
  // unknown type; its reads have no bounds checks of their own, and locals was sized from the
  // first count.
  at = align_up(z.codesize + z.poolsize, 2);
  for (uint32_t i = 0; i < z.nrecords; ++i) {
    const unsigned type = load_le16(area + at);
    at = align_up(at + 2, value_align(type, OBJ_NATIVE_MACHINE));
    const int size = record_value_size(type);
    const unsigned char *v = area + at;
    at += static_cast<size_t>(size < 0 ? 4 : size);
    if (size < 0) continue;
    if (type == VARREC_ATVAR) {
      // The slot refers to the live @variable itself, so the program sees its value at run time,
      // not at load time.
      p->loader.push_back(&ATvar[load_le32(v)]);
      continue;
    }
    vdesc *d = &p->locals[next++];
    switch (type) {
    case VARREC_STRING:
    case VARREC_STRING_ALT:
      d->type = VD_STRING;
      d->w0.len = static_cast<int32_t>(load_le32(v));
      d->w1.data = p->pool.data() + load_le32(v + 4);
      // The bytes belong to the program's pool, not to the descriptor.
      d->owns = 0;
      break;
    case VARREC_DOUBLE: {
      const uint64_t bits = load_le64(v);
      std::memcpy(&d->w0.dval, &bits, 8);
      d->type = VD_DOUBLE;
      break;
    }
    case VARREC_INTEGER:
      d->type = VD_INTEGER;
      d->w0.ival = static_cast<int32_t>(load_le32(v));
      break;
    default:
      break;
    }
    d->imark = d->type != VD_UNASSIGNED ? 1 : 0;
    p->loader.push_back(d);
  }
  objhdr &h = p->header;
  h.magic = OBJMAGIC_MAIN;
  h.version = static_cast<uint16_t>(version);
  h.level = OBJ_FORMAT_LEVEL;
  h.machine = OBJ_NATIVE_MACHINE;
  h.ntemps = static_cast<uint16_t>(z.temps);
  h.nargs = 0;
  h.nlocals = static_cast<uint16_t>(1 + z.temps + locals);
  h.nloader = h.nvartab = static_cast<uint16_t>(nvartab);
  h.nrecords = static_cast<uint16_t>(z.nrecords);
  h.codesize = z.codesize;
  h.poolsize = z.poolsize;
  // With HDRF_ITYPE, startprog uses the loader table directly as the variable table and the end of
  // the level does not free it. The temporaries are therefore set up here once and not rebuilt for
  // each run.
  h.flags = HDRF_ITYPE | HDRF_NO_DEBUG;
  if (out_value) *out_value = static_cast<int>(z.handed_back);
  return p;
}

} // extern "C"
