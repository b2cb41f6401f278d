// SYMload: the symbol and line tables of a compiled program, for the
// interactive debugger.
//
// An object in the engine's byte order is read part by part from its file;
// one in the other order is read whole into memory and converted first.
// Every offset and count is checked against the object's size (the file's
// end), every name and string offset against its pool, before it is used;
// a damaged object gives -1 and stores nothing. The names and the constants'
// texts are copied into the same block as the entries, so the table owns
// everything it points at and one KQfree releases it.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/atvar.h"
#include "velmora/kqstr.h"
#include "velmora/runtime_hooks.h"
#include "velmora/le_coding.h"
#include "velmora/object_code.h"

namespace {

constexpr size_t kLongEntry = 40;
constexpr size_t kShortEntry = 12;
constexpr size_t kNameField = 32;
constexpr uint16_t kMagicSwapped0 = 0xE0AC;
constexpr uint16_t kMagicSwapped1 = 0xE1AC;

using Bytes = std::vector<unsigned char>;

// The object's bytes, from memory or from its file, bounded by its size.
class ObjectReader {
public:
  // From a stream: the object runs from offset to the end of the file.
  ObjectReader(FILE *stream, int64_t offset) : stream_(stream), offset_(offset) {
    const auto &streams = velmora::hooks::object_streams();
    if (streams.seek(stream, 0, SEEK_END) != 0) return;
    int64_t end = streams.tell(stream);
    if (end < offset) return;
    size_ = static_cast<uint64_t>(end - offset);
    ok_ = true;
  }
  explicit ObjectReader(const Bytes &buffer) : buffer_(&buffer), size_(buffer.size()), ok_(true) {}

  bool ok() const { return ok_; }
  uint64_t size() const { return size_; }
  // Bytes [off, off + n) of the object; false (errno set) when they lie
  // outside it or cannot be read.
  bool read(uint64_t off, uint64_t n, Bytes &out) const {
    if (off > size_ || n > size_ - off) {
      errno = EINVAL;
      return false;
    }
    out.resize(n);
    if (n == 0) return true;
    if (buffer_ != nullptr) {
      std::memcpy(out.data(), buffer_->data() + off, n);
      return true;
    }
    const auto &streams = velmora::hooks::object_streams();
    if (streams.seek(stream_, offset_ + static_cast<int64_t>(off), SEEK_SET) != 0) return false;
    errno = 0;
    if (streams.read(out.data(), 1, n, stream_) != n) {
      if (errno == 0) errno = EIO;
      return false;
    }
    return true;
  }

private:
  FILE *stream_ = nullptr;
  int64_t offset_ = 0;
  const Bytes *buffer_ = nullptr;
  uint64_t size_ = 0;
  bool ok_ = false;
};

struct Fields {
  uint16_t nsymslots, nsyms;
  uint32_t nlines, poolsize, pooloff, symoff, lineoff, flags;
};

Fields fields_of(const unsigned char *h) {
  Fields f{};
  f.nsymslots = velmora::load_le16(h + OBJHDR_NSYMSLOTS);
  f.nsyms = velmora::load_le16(h + OBJHDR_NSYMS);
  f.nlines = velmora::load_le32(h + OBJHDR_NLINES);
  f.poolsize = velmora::load_le32(h + OBJHDR_POOLSIZE);
  f.pooloff = velmora::load_le32(h + OBJHDR_POOLOFF);
  f.symoff = velmora::load_le32(h + OBJHDR_SYMOFF);
  f.lineoff = velmora::load_le32(h + OBJHDR_LINEOFF);
  f.flags = velmora::load_le32(h + OBJHDR_FLAGS);
  return f;
}

struct Symbol {
  std::string text;
  uint16_t slot, kind, dim1, dim2;
};

// A damaged object: errno EINVAL.
int damaged() {
  errno = EINVAL;
  return -1;
}
bool refused() {
  errno = EINVAL;
  return false;
}

// Reads a whole object of the other byte order and converts it: false when
// it cannot be read, is not an object or does not convert.
bool read_converted(FILE *stream, int64_t offset, Bytes &object) {
  ObjectReader file(stream, offset);
  if (!file.ok() || !file.read(0, file.size(), object)) return false;
  if (object.size() < OBJHDR_SIZE) return refused();
  uint16_t magic = Getshort(object.data() + OBJHDR_MAGIC, KQ_ORDER_NATIVE);
  int from;
  if (magic == OBJ_MAGIC_0 || magic == OBJ_MAGIC_1)
    from = KQ_ORDER_LSB_FIRST;
  else if (magic == kMagicSwapped0 || magic == kMagicSwapped1)
    from = KQ_ORDER_MSB_FIRST;
  else
    return refused();
  int machine = Getshort(object.data() + OBJHDR_MACHINE, from);
  // A double that lost precision leaves the object converted: its symbols
  // are still good.
  if (Convertobject(object.size(), object.data(), from, KQ_ORDER_NATIVE, machine, KQ_FLOAT_NATIVE) != 0 &&
      errno != EDOM)
    return false;
  return true;
}

// The variables of the symbol table.
bool read_variables(const ObjectReader &obj, const Fields &f, std::vector<Symbol> &out) {
  bool compact = f.flags & OBJF_COMPACT;
  size_t width = compact ? kShortEntry : kLongEntry;
  Bytes entries, names;
  if (!obj.read(f.symoff, uint64_t{f.nsyms} * width, entries)) return false;
  if (compact) {
    uint64_t pool = uint64_t{f.symoff} + uint64_t{f.nsyms} * width;
    if (f.lineoff < pool) return refused();
    if (!obj.read(pool, f.lineoff - pool, names)) return false;
  }
  for (size_t i = 0; i < f.nsyms; ++i) {
    const unsigned char *e = entries.data() + i * width;
    std::string name;
    if (compact) {
      uint32_t at = velmora::load_le32(e);
      if (at >= names.size()) return refused();
      const auto *p = reinterpret_cast<const char *>(names.data() + at);
      name.assign(p, strnlen(p, names.size() - at));
      e += 4;
    } else {
      const auto *p = reinterpret_cast<const char *>(e);
      name.assign(p, strnlen(p, kNameField));
      e += kNameField;
    }
    out.push_back({std::move(name), velmora::load_le16(e), velmora::load_le16(e + 2),
                   velmora::load_le16(e + 4), velmora::load_le16(e + 6)});
  }
  return true;
}

// The first slot after the last variable.
uint16_t next_slot(const std::vector<Symbol> &vars) {
  if (vars.empty()) return 0;
  const Symbol &v = vars.back();
  uint32_t span = v.kind == SYMK_ARRAY ? uint32_t{v.dim1} * v.dim2 : 1;
  return static_cast<uint16_t>(v.slot + span);
}

std::string double_text(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

// The constants: one description per constant after the constant pool.
bool read_constants(const ObjectReader &obj, const Fields &f, size_t count, std::vector<Symbol> &out) {
  Bytes pool, d;
  if (!obj.read(f.pooloff, f.poolsize, pool)) return false;
  uint64_t at = uint64_t{f.pooloff} + f.poolsize;
  uint16_t slot = next_slot(out);
  for (size_t i = 0; i < count; ++i, ++slot) {
    if (!obj.read(at, 1, d)) return false;
    unsigned char type = d[0];
    size_t len = (type == OBJREC_STRING || type == OBJREC_STRING2 || type == OBJREC_DOUBLE) ? 8 : 4;
    if (type < OBJREC_STRING || type > OBJREC_ATVAR) return refused();
    if (!obj.read(at + 1, len, d)) return false;
    at += 1 + len;
    Symbol s{{}, slot, 0, 0, 0};
    switch (type) {
    case OBJREC_STRING:
    case OBJREC_STRING2: {
      uint32_t n = velmora::load_le32(d.data()), off = velmora::load_le32(d.data() + 4);
      if (off > pool.size() || n > pool.size() - off) return refused();
      s.text = "\"" + std::string(reinterpret_cast<const char *>(pool.data() + off), n) + "\"";
      s.kind = type == OBJREC_STRING ? SYMK_STRING : SYMK_STRING2;
      break;
    }
    case OBJREC_DOUBLE: {
      double v;
      std::memcpy(&v, d.data(), 8);
      s.text = double_text(v);
      s.kind = SYMK_DOUBLE;
      break;
    }
    case OBJREC_INTEGER:
      s.text = std::to_string(static_cast<int32_t>(velmora::load_le32(d.data())));
      s.kind = SYMK_INTEGER;
      break;
    case OBJREC_LOCAL:
      s.text = "$R" + std::to_string(velmora::load_le32(d.data()));
      s.kind = SYMK_RESERVED;
      break;
    case OBJREC_ATVAR: {
      uint32_t index = velmora::load_le32(d.data());
      std::string_view name = velmora::atdef_name(index);
      s.text = name.empty() ? "@" + std::to_string(index) : std::string(name);
      s.kind = SYMK_ATVAR;
      break;
    }
    }
    out.push_back(std::move(s));
  }
  return true;
}

// One block: the entries, then every text NUL-terminated.
SYMentry *pack(const std::vector<Symbol> &symbols) {
  size_t entries = symbols.size() * sizeof(SYMentry), texts = 0;
  for (const Symbol &s : symbols)
    texts += s.text.size() + 1;
  auto *block = static_cast<unsigned char *>(KQmalloc(entries + texts));
  if (block == nullptr) return nullptr;
  auto *table = reinterpret_cast<SYMentry *>(block);
  char *text = reinterpret_cast<char *>(block + entries);
  for (size_t i = 0; i < symbols.size(); ++i) {
    const Symbol &s = symbols[i];
    std::memcpy(text, s.text.c_str(), s.text.size() + 1);
    table[i] = {text, s.slot, s.kind, s.dim1, s.dim2};
    text += s.text.size() + 1;
  }
  return table;
}

} // namespace

extern "C" {

KQ_EXPORT int SYMload(FILE *stream, int64_t offset, const void *header, SYMentry **symbols,
                      uint16_t **lines) {
  if (header == nullptr || stream == nullptr || symbols == nullptr || lines == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Fields f = fields_of(static_cast<const unsigned char *>(header));
  if (f.symoff == 0) return 1;

  Bytes converted;
  bool in_memory = f.flags & OBJF_CONVERTED;
  if (in_memory) {
    if (!read_converted(stream, offset, converted)) return -1;
    f = fields_of(converted.data());
  }
  ObjectReader obj = in_memory ? ObjectReader(converted) : ObjectReader(stream, offset);
  if (!obj.ok()) return -1;
  if (f.nsymslots < f.nsyms) return damaged();

  std::vector<Symbol> table;
  table.reserve(f.nsymslots);
  if (!read_variables(obj, f, table)) return -1;
  if (!read_constants(obj, f, f.nsymslots - f.nsyms, table)) return -1;
  Bytes line_bytes;
  if (!obj.read(f.lineoff, uint64_t{f.nlines} * 2, line_bytes)) return -1;

  SYMentry *packed = pack(table);
  auto *line_table = static_cast<uint16_t *>(KQmalloc(line_bytes.size()));
  if (packed == nullptr || line_table == nullptr) {
    KQfree(packed);
    KQfree(line_table);
    errno = ENOMEM;
    return -1;
  }
  for (uint32_t i = 0; i < f.nlines; ++i)
    line_table[i] = velmora::load_le16(line_bytes.data() + 2 * size_t{i});
  *symbols = packed;
  *lines = line_table;
  return 0;
}

} // extern "C"
