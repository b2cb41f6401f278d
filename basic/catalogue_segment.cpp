// The catalogued-program segment: building its image from checked objects
// (for the segment loader) and using a program in place from it (loadobj,
// kind 1). The image holds offsets from the segment start only, so it
// reads the same wherever it is mapped, and sessions map it read-only:
// constants get descriptors of the session's own that point at their texts
// in the segment. docs/basic_object.md gives the layout.
#include <cstring>

#include "machine_internal.h"
#include "velmora/atvar.h"
#include "velmora/kqmsg.h"
#include "velmora/print_context.h"

namespace velmora::basic {

namespace {

// The state word at offset 0. catseg_load zeroes it in its image before copying, then stores 4
// with release order, so whoever sees 4 also sees the rest of the segment.
constexpr uint32_t kSegmentReady = 4;
constexpr uint32_t kSegmentFormat = 1;
// Five 32-bit words: state at 0, number of programs at 4, directory offset at 8, format at 12,
// total size at 16.
constexpr uint32_t kSegmentHeader = 20;
// A directory entry holds the path offset at 0 and the image offset at 8; its other bytes stay
// zero.
constexpr uint32_t kDirEntry = 20;
// The 84-byte object header and the five offset words that follow it: 84 + 5 * 4 = 104.
constexpr uint32_t kImageSize = 104;
// Name offset at 0, count at 4, mask offset at 8, where a mask offset of 0 means that there is no
// mask.
constexpr uint32_t kNamedEntry = 12;
// The type in the first byte and a 32-bit value at 4, so that records can be indexed although the
// object file packs them at varying lengths.
constexpr uint32_t kRecordEntry = 8;
// Image fields after the 84-byte header.
constexpr uint32_t kImgCode = 84, kImgPool = 88, kImgNamed = 92, kImgRecords = 96, kImgUnnamedMask = 100;

// The growing image. Places in it are kept as offsets and turned into addresses only at the moment
// of use, because any append may move the buffer.
struct Out {
  std::vector<unsigned char> b;
  uint32_t at() const { return static_cast<uint32_t>(b.size()); }
  // Pads with zeros up to the alignment, then appends: with 21 bytes present and an alignment of 4
  // the data goes to offset 24, which is returned. Alignment counts from the start of the segment.
  uint32_t put(const void *p, size_t n, uint32_t align = 1) {
    while (b.size() % align)
      b.push_back(0);
    const uint32_t off = at();
    const auto *c = static_cast<const unsigned char *>(p);
    b.insert(b.end(), c, c + n);
    return off;
  }
  // The terminating NUL goes in too, since seg_text refuses a text that has none.
  uint32_t put_text(const std::string &s) { return put(s.c_str(), s.size() + 1); }
  uint32_t reserve(size_t n, uint32_t align) {
    while (b.size() % align)
      b.push_back(0);
    const uint32_t off = at();
    b.resize(b.size() + n, 0);
    return off;
  }
  void set32(uint32_t off, uint32_t v) { store_le32(b.data() + off, v); }
};

// A NUL-terminated text at off inside the first size bytes of the segment.
const char *seg_text(const unsigned char *seg, uint32_t size, uint32_t off) {
  // Offset 0 lies in the segment header, so no text can be there and 0 is free to mean "none".
  if (off == 0 || off >= size) return nullptr;
  return std::memchr(seg + off, 0, size - off) ? reinterpret_cast<const char *>(seg + off) : nullptr;
}

// Compares by subtraction so that off + len cannot wrap. With n = 100, off = 90 and len = 20, the
// test is 20 <= 10, which fails.
bool inside(uint64_t off, uint64_t len, uint64_t n) {
  return off <= n && len <= n - off;
}

} // namespace

// Lays the objects out one after another, each as path, image, code, pool, commons and records,
// with the directory last. One object that prepare_object rejects ends the whole build: the result
// is empty and why names its path.
std::vector<unsigned char>
build_catalogue_segment(const std::vector<std::pair<std::string, std::vector<unsigned char>>> &objects,
                        std::string *why) {
  Out o;
  // The header's place is taken first, so that it sits at offset 0, and filled last, when the
  // count, directory offset and size are known.
  o.reserve(kSegmentHeader, 4);
  std::vector<std::pair<uint32_t, uint32_t>> entries; // path offset, image offset
  for (const auto &[path, bytes] : objects) {
    std::vector<unsigned char> obj = bytes;
    Sections s;
    std::string reason;
    if (prepare_object(obj, path.c_str(), s, false, &reason) != 0) {
      if (why) *why = path + ": " + reason;
      return {};
    }
    const objhdr &h = s.h;
    const uint32_t path_off = o.put_text(segment_path_key(path.c_str()));
    const uint32_t img = o.reserve(kImageSize, 8);
    std::memcpy(o.b.data() + img, obj.data(), OBJ_HEADER_SIZE);
    // The code and its end-of-code word, 4-byte aligned.
    std::vector<unsigned char> code(s.code.begin(), s.code.end());
    // The end word is stored low byte first and is not counted in codesize, which is why
    // load_segment_image asks for codesize + 2 bytes.
    code.push_back(static_cast<unsigned char>(kEndOfCodeWord));
    code.push_back(static_cast<unsigned char>(kEndOfCodeWord >> 8));
    const uint32_t code_off = o.put(code.data(), code.size(), 4);
    const uint32_t pool_off = o.put(s.pool.data(), s.pool.size(), 4);
    const unsigned char *pool = s.pool.data();
    uint32_t unnamed_mask = 0;
    // In a compact object the mask of the unnamed common is the text at the very start of the
    // pool.
    if ((h.flags & HDRF_COMPACT) && h.poolsize) unnamed_mask = pool_off;
    std::vector<unsigned char> named(size_t{h.nnamed} * kNamedEntry, 0);
    for (uint32_t i = 0; i < h.nnamed; ++i) {
      uint32_t name_off, count, mask_off = 0;
      if (h.flags & HDRF_COMPACT) {
        // A compact entry is 8 bytes, the name's pool offset and the count. The mask text, if
        // there is one, follows the name's NUL: a three-letter name at pool offset 10 puts it at
        // 10 + 3 + 1 = 14.
        const unsigned char *d = s.named.data() + 8 * i;
        name_off = pool_off + load_le32(d);
        count = load_le32(d + 4);
        const uint32_t m =
            load_le32(d) +
            static_cast<uint32_t>(std::strlen(reinterpret_cast<const char *>(pool + load_le32(d)))) + 1;
        // Only a text that ends inside the pool is taken as a mask; otherwise the offset stays 0.
        if (m < h.poolsize && std::memchr(pool + m, 0, h.poolsize - m)) mask_off = pool_off + m;
      } else {
        // The other form is 36 bytes, a name field of 32 and then the count. It has no mask, and
        // its name is copied out as a text of its own.
        const unsigned char *d = s.named.data() + 36 * i;
        name_off = o.put_text(std::string(reinterpret_cast<const char *>(d)));
        count = load_le32(d + 32);
      }
      store_le32(named.data() + kNamedEntry * i, name_off);
      store_le32(named.data() + kNamedEntry * i + 4, count);
      store_le32(named.data() + kNamedEntry * i + 8, mask_off);
    }
    const uint32_t named_off = o.put(named.data(), named.size(), 4);
    std::vector<unsigned char> recs(size_t{h.nrecords} * kRecordEntry, 0);
    const unsigned char *r = s.records.data();
    for (uint32_t i = 0; i < h.nrecords; ++i) {
      // The source records are a type byte and a value whose length depends on the type, so r can
      // only be moved on record by record.
      const unsigned type = *r++;
      uint32_t value = 0;
      if (type == VARREC_STRING || type == VARREC_STRING_ALT) {
        unsigned char len[4];
        store_le32(len, load_le32(r));
        // The value becomes the offset of a 4-byte length. The text is put next without alignment,
        // so it starts exactly 4 bytes further on, where the loader looks for it.
        value = o.put(len, 4, 4);
        o.put(pool + load_le32(r + 4), load_le32(r));
      } else if (type == VARREC_DOUBLE) {
        value = o.put(r, 8, 8);
      } else if (type != VARREC_LOCAL) {
        // Integers and @-variable numbers fit in the entry itself; a local has no value and keeps
        // 0.
        value = load_le32(r);
      }
      recs[kRecordEntry * i] = static_cast<unsigned char>(type);
      store_le32(recs.data() + kRecordEntry * i + 4, value);
      r += record_value_size(type);
    }
    const uint32_t rec_off = o.put(recs.data(), recs.size(), 8);
    o.set32(img + kImgCode, code_off);
    o.set32(img + kImgPool, pool_off);
    o.set32(img + kImgNamed, named_off);
    o.set32(img + kImgRecords, rec_off);
    o.set32(img + kImgUnnamedMask, unnamed_mask);
    entries.emplace_back(path_off, img);
  }
  const uint32_t dir = o.reserve(entries.size() * kDirEntry, 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    o.set32(dir + static_cast<uint32_t>(kDirEntry * i), entries[i].first);
    o.set32(dir + static_cast<uint32_t>(kDirEntry * i) + 8, entries[i].second);
  }
  o.set32(0, kSegmentReady);
  o.set32(4, static_cast<uint32_t>(entries.size()));
  o.set32(8, dir);
  o.set32(12, kSegmentFormat);
  // The total size is the bound against which load_segment_image checks the offsets it uses.
  o.set32(16, o.at());
  // A member of a local object is not moved implicitly on return; without the move the whole image
  // would be copied.
  return std::move(o.b);
}

// Fills a descriptor from a segment image, checked as a file object is.
int load_segment_image(progdesc *p, const unsigned char *image, const char *name) {
  // Works in two passes: the first checks the image and leaves p unfilled, the second fills p and
  // binds the variables. The result is 0, or 1 after a refusal or a failed bind; a failed bind
  // leaves p partly filled.
  const unsigned char *seg = Cshmseg;
  const uint32_t size = seg ? load_le32(seg + 16) : 0;
  auto refuse = [&] {
    printmsg(KQMSG_OBJECT_BAD_HEADER, p->path);
    return 1;
  };
  // The order matters: image < seg is ruled out before the subtraction, and the header is decoded
  // only once all 104 bytes are known to lie inside.
  if (!seg || image < seg || !inside(static_cast<uint64_t>(image - seg), kImageSize, size) ||
      load_le32(seg + 12) != kSegmentFormat)
    return refuse();
  const objhdr h = decode_header(image);
  // A segment object is used in place: one needing conversion is refused.
  if ((h.magic != OBJMAGIC_MAIN && h.magic != OBJMAGIC_ALT) || h.machine != OBJ_NATIVE_MACHINE)
    return refuse();
  if (h.version < OBJ_MIN_VERSION || h.level != OBJ_FORMAT_LEVEL) {
    int v[4];
    version_numbers(h.version, v);
    warning(KQMSG_OLD_VERSION, p->path, v[0], v[1], v[2], v[3]);
    return 1;
  }
  // The variable table is one entry plus the temporaries, arguments and loader entries: 2, 1 and 3
  // of them require nvartab to be 7.
  if (h.nvartab != 1u + h.ntemps + h.nargs + h.nloader || (h.flags & HDRF_ITYPE)) return refuse();
  const uint32_t code_off = load_le32(image + kImgCode), pool_off = load_le32(image + kImgPool),
                 named_off = load_le32(image + kImgNamed), rec_off = load_le32(image + kImgRecords),
                 unnamed_off = load_le32(image + kImgUnnamedMask);
  // Counts are widened to 64 bits before they are multiplied or added to, so a large count cannot
  // wrap to a small length and pass.
  if ((code_off & 3) || !inside(code_off, uint64_t{h.codesize} + 2, size) ||
      !inside(pool_off, h.poolsize, size) || !inside(named_off, uint64_t{h.nnamed} * kNamedEntry, size) ||
      !inside(rec_off, uint64_t{h.nrecords} * kRecordEntry, size))
    return refuse();
  if (load_le16(seg + code_off + h.codesize) != kEndOfCodeWord) return refuse();
  if (!verify_code({seg + code_off, h.codesize}, h.nvartab).empty()) return refuse();
  const unsigned char *unnamed_mask = nullptr;
  if (unnamed_off) {
    if (!seg_text(seg, size, unnamed_off)) return refuse();
    unnamed_mask = seg + unnamed_off;
  }
  std::vector<named_decl> named;
  // Counts the loader entries that the second pass will fill: unnamed common, named commons, then
  // records.
  uint64_t mapped = h.nunnamed ? mapped_count(h.nunnamed, unnamed_mask) : 0;
  for (uint32_t i = 0; i < h.nnamed; ++i) {
    const unsigned char *e = seg + named_off + kNamedEntry * i;
    const char *nm = seg_text(seg, size, load_le32(e));
    const uint32_t mask_off = load_le32(e + 8);
    if (!nm || (mask_off && !seg_text(seg, size, mask_off))) return refuse();
    named_decl d;
    d.name = nm;
    d.count = load_le32(e + 4);
    d.mask = mask_off ? seg + mask_off : nullptr;
    mapped += mapped_count(d.count, d.mask);
    named.push_back(std::move(d));
  }
  uint32_t locals = 0;
  for (uint32_t i = 0; i < h.nrecords; ++i) {
    const unsigned char *e = seg + rec_off + kRecordEntry * i;
    const uint32_t v = load_le32(e + 4);
    switch (e[0]) {
    case VARREC_STRING:
    case VARREC_STRING_ALT:
      // The length word must itself be inside before it is read to check the text behind it.
      if (!inside(v, 4, size) || !inside(uint64_t{v} + 4, load_le32(seg + v), size)) return refuse();
      break;
    case VARREC_DOUBLE:
      if (!inside(v, 8, size)) return refuse();
      break;
    case VARREC_INTEGER:
    case VARREC_LOCAL:
      break;
    case VARREC_ATVAR:
      // The value indexes ATvar directly in the second pass.
      if (v >= AT_COUNT) return refuse();
      break;
    default:
      printmsg(KQMSG_SEGMENT_RECORD, name, static_cast<int>(e[0]));
      return 1;
    }
    // An @-variable uses the shared ATvar entry; the other record types each need a descriptor of
    // the session's own.
    if (e[0] != VARREC_ATVAR) ++locals;
    ++mapped;
  }
  // The loader table gets exactly nloader entries and the record loop below writes through cursor
  // without a bound, so the total must match: 2 unnamed, 3 named and 4 records need nloader to be
  // 9.
  if (mapped != h.nloader || locals > h.nlocals) return refuse();

  // Sound: fill the descriptor.
  p->header = h;
  std::snprintf(p->name, sizeof p->name, "%s", name ? name : "");
  p->offset = OBJ_CATDIR_PREFIX;
  p->use_count = 0;
  p->level = EXElevel;
  p->kind = PROGKIND_SEGMENT;
  p->image = image;
  p->code = const_cast<unsigned char *>(seg + code_off);
  p->pool_data = seg + pool_off;
  p->named = std::move(named);
  p->loader.assign(h.nloader, nullptr);
  // One cursor runs through the whole table. The binders take its address and the record loop goes
  // on from where they leave it, so unnamed, named, records must stay in this order.
  vdesc **cursor = p->loader.data();
  // Must come before bindunnamed, so that it runs with no current unnamed common.
  if (h.flags & HDRF_NEW_UNNAMED) Unnamed = nullptr;
  if (h.nunnamed && !bindunnamed(h.nunnamed, &cursor, p->name, unnamed_mask)) return 1;
  if (!bind_named_commons(p, &cursor)) return 1;
  // The session's own descriptors: constants point at their texts in the
  // segment (never written through), locals start unassigned.
  p->own_locals = std::make_unique<vdesc[]>(locals ? locals : 1);
  p->header.nprivate = static_cast<uint16_t>(locals);
  uint32_t next = 0;
  for (uint32_t i = 0; i < h.nrecords; ++i) {
    const unsigned char *e = seg + rec_off + kRecordEntry * i;
    const uint32_t v = load_le32(e + 4);
    if (e[0] == VARREC_ATVAR) {
      *cursor++ = &ATvar[v];
      continue;
    }
    // next advances only here, so @-variables leave no gaps in own_locals.
    vdesc *d = &p->own_locals[next++];
    switch (e[0]) {
    case VARREC_STRING:
    case VARREC_STRING_ALT:
      d->type = VD_STRING;
      d->w0.len = static_cast<int32_t>(load_le32(seg + v));
      d->w1.data = const_cast<unsigned char *>(seg + v + 4);
      // The text belongs to the segment, not to this descriptor.
      d->owns = 0;
      break;
    case VARREC_DOUBLE: {
      // Read as little-endian bits and then copied, so the double does not depend on the machine's
      // byte order.
      const uint64_t bits = load_le64(seg + v);
      std::memcpy(&d->w0.dval, &bits, 8);
      d->type = VD_DOUBLE;
      break;
    }
    case VARREC_INTEGER:
      d->type = VD_INTEGER;
      d->w0.ival = static_cast<int32_t>(v);
      break;
    // A local's descriptor stays as it was created, so imark below is 0 for it and 1 for a
    // constant.
    default:
      break;
    }
    d->imark = d->type != VD_UNASSIGNED ? 1 : 0;
    *cursor++ = d;
  }
  return 0;
}

} // namespace velmora::basic
