// Reading one object into a program descriptor (loadobj) and loading a main
// program (load_main_prog). The header is read, then each section by the
// size the header gives (an object written in another byte order is read
// from its start to the end of its file and converted to this machine's
// order); the sections are checked one by one and instruction by
// instruction before anything of the object is bound or run, and a refused
// object leaves no COMMON block behind.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "machine_internal.h"
#include "velmora/atvar.h"
#include "velmora/kqmsg.h"
#include "velmora/mf.h"
#include "velmora/ppseg.h"
#include "velmora/print_context.h"

using namespace velmora::basic;
using velmora::load_le16;
using velmora::load_le32;
using velmora::load_le64;
using velmora::store_le16;
using velmora::store_le32;

namespace velmora::basic {

objhdr decode_header(const unsigned char *b) {
  objhdr h{};
  uint16_t *h16[] = {&h.magic,    &h.version,  &h.level,    &h.machine, &h.ntemps,  &h.nargs,
                     &h.nunnamed, &h.nnamed,   &h.nlocals,  &h.nloader, &h.nvartab, &h.nsymslots,
                     &h.nsyms,    &h.nrecords, &h.nprivate, &h.spare16};
  for (int i = 0; i < 16; ++i)
    *h16[i] = load_le16(b + 2 * i);
  uint32_t *h32[] = {&h.codesize, &h.srclines, &h.nlines,     &h.poolsize, &h.spare48, &h.spare52, &h.pooloff,
                     &h.symoff,   &h.lineoff,  &h.srcpathoff, &h.spare72,  &h.spare76, &h.flags};
  for (int i = 0; i < 13; ++i)
    *h32[i] = load_le32(b + 32 + 4 * i);
  return h;
}

void encode_header(const objhdr &h, unsigned char *b) {
  const uint16_t h16[] = {h.magic,    h.version,  h.level,    h.machine, h.ntemps,  h.nargs,
                          h.nunnamed, h.nnamed,   h.nlocals,  h.nloader, h.nvartab, h.nsymslots,
                          h.nsyms,    h.nrecords, h.nprivate, h.spare16};
  for (int i = 0; i < 16; ++i)
    store_le16(b + 2 * i, h16[i]);
  const uint32_t h32[] = {h.codesize, h.srclines, h.nlines,     h.poolsize, h.spare48, h.spare52, h.pooloff,
                          h.symoff,   h.lineoff,  h.srcpathoff, h.spare72,  h.spare76, h.flags};
  for (int i = 0; i < 13; ++i)
    store_le32(b + 32 + 4 * i, h32[i]);
}

// The four numbers by which a refused version is shown.
void version_numbers(uint16_t v, int out[4]) {
  if (v >> 12) {
    out[0] = v >> 12;
    out[1] = (v >> 8) & 15;
    out[2] = (v >> 4) & 15;
    out[3] = v & 15;
  } else {
    out[0] = (v >> 8) & 15;
    out[1] = (v >> 4) & 15;
    out[2] = v & 15;
    out[3] = 1;
  }
}

int record_value_size(unsigned type) {
  switch (type) {
  case VARREC_STRING:
  case VARREC_STRING_ALT:
  case VARREC_DOUBLE:
    return 8;
  case VARREC_INTEGER:
  case VARREC_LOCAL:
  case VARREC_ATVAR:
    return 4;
  default:
    return -1;
  }
}

namespace {

// Whether bytes [off, off+len) lie inside a section of size n.
bool inside(uint64_t off, uint64_t len, uint64_t n) {
  return off <= n && len <= n - off;
}

// A NUL-terminated text starting at off inside the pool.
const unsigned char *pool_text(const unsigned char *pool, uint32_t poolsize, uint32_t off) {
  if (off >= poolsize) return nullptr;
  return std::memchr(pool + off, 0, poolsize - off) ? pool + off : nullptr;
}

bool sql_command_flags_silence() {
  const uint32_t f = velmora::pp_word(PPS_PROCESS_FLAGS) & 0x180u;
  return f == 0x80u || f == 0x100u;
}

void copy_text(char *dst, size_t size, const char *src) {
  if (!src) src = "";
  std::snprintf(dst, size, "%s", src);
}

} // namespace

// Splits the object into its sections and checks that every count, offset
// and record stays inside what was read. Empty when sound.
std::string parse_sections(std::span<const unsigned char> obj, Sections &s, bool report) {
  const objhdr &h = s.h;
  if (h.nvartab != 1u + h.ntemps + h.nargs + h.nloader) return "variable table size";
  uint64_t at = OBJ_HEADER_SIZE;
  if (!inside(at, h.codesize, obj.size())) return "code";
  s.code = obj.subspan(at, h.codesize);
  at += h.codesize;
  const uint64_t named_size = uint64_t{h.nnamed} * ((h.flags & HDRF_COMPACT) ? 8 : 36);
  if (!inside(at, named_size, obj.size())) return "named COMMON";
  s.named = obj.subspan(at, named_size);
  at += named_size;
  if (!inside(at, h.poolsize, obj.size())) return "string pool";
  s.pool = obj.subspan(at, h.poolsize);
  at += h.poolsize;
  const uint64_t records_start = at;
  uint32_t made = 0, locals = 0;
  for (uint32_t i = 0; i < h.nrecords; ++i) {
    if (at >= obj.size()) return "variable records";
    const unsigned type = obj[at];
    const int size = record_value_size(type);
    if (size < 0) {
      if (report) printmsg(KQMSG_OBJECT_FILE_RECORD, static_cast<int>(type));
      return "record type";
    }
    if (!inside(at + 1, static_cast<uint64_t>(size), obj.size())) return "variable records";
    const unsigned char *v = obj.data() + at + 1;
    if (type == VARREC_STRING || type == VARREC_STRING_ALT) {
      if (!inside(load_le32(v + 4), load_le32(v), h.poolsize)) return "string constant";
    }
    if (type == VARREC_ATVAR && load_le32(v) >= AT_COUNT) return "@-variable index";
    if (type != VARREC_ATVAR) ++locals;
    ++made;
    at += 1 + static_cast<uint64_t>(size);
  }
  s.records = obj.subspan(records_start, at - records_start);
  if (locals > h.nlocals) return "local count";
  // The loader table must be filled exactly: COMMON mapped through the
  // masks, then one entry per record.
  uint64_t mapped = made;
  const unsigned char *mask0 = (h.flags & HDRF_COMPACT) && h.poolsize ? s.pool.data() : nullptr;
  if (mask0 && !pool_text(s.pool.data(), h.poolsize, 0)) return "COMMON mask";
  if (h.nunnamed) mapped += mapped_count(h.nunnamed, mask0);
  for (uint32_t i = 0; i < h.nnamed; ++i) {
    if (h.flags & HDRF_COMPACT) {
      const unsigned char *d = s.named.data() + 8 * i;
      const unsigned char *name = pool_text(s.pool.data(), h.poolsize, load_le32(d));
      if (!name) return "COMMON name";
      const uint32_t mask_off =
          load_le32(d) + static_cast<uint32_t>(std::strlen(reinterpret_cast<const char *>(name))) + 1;
      const unsigned char *mask = pool_text(s.pool.data(), h.poolsize, mask_off);
      mapped += mapped_count(load_le32(d + 4), mask);
    } else {
      const unsigned char *d = s.named.data() + 36 * i;
      if (!std::memchr(d, 0, 32)) return "COMMON name";
      mapped += load_le32(d + 32);
    }
  }
  if (mapped != h.nloader) return "loader table size";
  return verify_code(s.code, h.nvartab);
}

static int fail(std::string *reason, const char *why) {
  if (reason && reason->empty()) *reason = why;
  return 1;
}

// Takes an object read whole: converts it to this machine's order when it
// was written in another, checks the version and every section. 0 when it
// may be loaded; else 1 (with its message when report is set, and the
// reason in *reason when asked).
int prepare_object(std::vector<unsigned char> &obj, const char *path, Sections &s, bool report,
                   std::string *reason) {
  if (obj.size() < OBJ_HEADER_SIZE) {
    if (report) printmsg(KQMSG_OBJECT_BAD_HEADER, path);
    return fail(reason, "object shorter than its header");
  }
  // Byte order: the magic tells the writer's order, the machine word its type.
  const uint16_t magic = load_le16(obj.data());
  int from_order = 0;
  if (magic == OBJMAGIC_MAIN || magic == OBJMAGIC_ALT) {
    if (load_le16(obj.data() + 6) != OBJ_NATIVE_MACHINE) from_order = 2;
  } else if (magic == 0xE0ACu || magic == 0xE1ACu) {
    from_order = 1;
  } else {
    if (report) printmsg(KQMSG_OBJECT_BAD_HEADER, path);
    return fail(reason, "bad magic number");
  }
  bool converted = false;
  if (from_order != 0) {
    const uint16_t raw_machine = load_le16(obj.data() + 6);
    const unsigned machine =
        from_order == 1 ? static_cast<uint16_t>(raw_machine >> 8 | raw_machine << 8) : raw_machine;
    const uint16_t raw_version = load_le16(obj.data() + 2);
    const unsigned version =
        from_order == 1 ? static_cast<uint16_t>(raw_version >> 8 | raw_version << 8) : raw_version;
    errno = 0;
    if (convert_to_native(obj, from_order, machine, version) != 0) {
      if (report) printmsg(errno == EDOM ? KQMSG_OBJECT_CONVERT_RANGE : KQMSG_OBJECT_CONVERT_FAILED, path);
      return fail(reason, "byte-order conversion failed");
    }
    converted = true;
  }
  s.h = decode_header(obj.data());
  if (converted) s.h.flags |= HDRF_CONVERTED;
  if (s.h.magic != OBJMAGIC_MAIN && s.h.magic != OBJMAGIC_ALT) {
    if (report) printmsg(KQMSG_OBJECT_BAD_HEADER, path);
    return fail(reason, "bad magic number");
  }
  if (s.h.version < OBJ_MIN_VERSION || s.h.level != OBJ_FORMAT_LEVEL) {
    int v[4];
    version_numbers(s.h.version, v);
    if (report) warning(KQMSG_OLD_VERSION, path, v[0], v[1], v[2], v[3]);
    return fail(reason, "version or format level");
  }
  // The I-type form (the loader table run as the variable table) is made
  // only by the I-type loader; an object that claims it would run on a
  // table shorter than its slots.
  if (s.h.flags & HDRF_ITYPE) {
    if (report) printmsg(KQMSG_OBJECT_BAD_HEADER, path);
    return fail(reason, "I-type flag in an object");
  }
  // Header flag 16 asks the object load hook, which always answers 0: the
  // read goes on.
  if (std::string why = parse_sections(obj, s, report); !why.empty()) {
    if (report) printmsg(KQMSG_OBJECT_BAD_HEADER, path);
    if (reason) *reason = why;
    return fail(reason, "header");
  }
  return 0;
}

std::string check_object(std::vector<unsigned char> &obj) {
  Sections s;
  std::string why;
  if (prepare_object(obj, "", s, false, &why) != 0) return why.empty() ? "refused" : why;
  return {};
}

namespace {

// Bytes of an object from its start, never past the end of its file (or of
// the bytes held in memory).
class ObjectFile {
public:
  ObjectFile(FILE *f, uint64_t offset) : f_(f), offset_(offset) {
    struct stat st {};
    if (::fstat(fileno(f), &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) >= offset)
      size_ = static_cast<uint64_t>(st.st_size) - offset;
  }
  explicit ObjectFile(std::span<const unsigned char> held) : held_(held), size_(held.size()) {}
  uint64_t size() const { return size_; }
  // Appends bytes [at, at + n) of the object, cut at its end; false when
  // fewer could be read.
  bool append(uint64_t at, uint64_t n, std::vector<unsigned char> &out) const {
    if (at >= size_) return n == 0;
    const uint64_t take = std::min(n, size_ - at);
    const size_t old = out.size();
    if (f_ == nullptr) {
      out.insert(out.end(), held_.begin() + static_cast<std::ptrdiff_t>(at),
                 held_.begin() + static_cast<std::ptrdiff_t>(at + take));
      return take == n;
    }
    out.resize(old + static_cast<size_t>(take));
    if (take > 0 && (::fseeko(f_, static_cast<off_t>(offset_ + at), SEEK_SET) != 0 ||
                     std::fread(out.data() + old, 1, static_cast<size_t>(take), f_) != take)) {
      out.resize(old);
      return false;
    }
    return take == n;
  }

private:
  FILE *f_ = nullptr;
  uint64_t offset_ = 0;
  std::span<const unsigned char> held_;
  uint64_t size_ = 0;
};

// Where the debugger's sections (symbol table and its names, line table,
// source path) of an object in this machine's order end: a section that
// does not lie inside the object counts as none, as its readers take it.
uint64_t debug_sections_end(const objhdr &h, uint64_t records_end, const ObjectFile &file) {
  constexpr uint64_t kLongSymbol = 40, kShortSymbol = 12, kSourcePathMax = 1024;
  uint64_t end = records_end;
  auto reach = [&](uint64_t at, uint64_t n) {
    if (at <= file.size() && n <= file.size() - at) end = std::max(end, at + n);
  };
  if (h.symoff != 0) {
    reach(h.symoff, uint64_t{h.nsyms} * ((h.flags & HDRF_COMPACT) ? kShortSymbol : kLongSymbol));
    reach(h.lineoff, uint64_t{h.nlines} * 2);
  }
  if (h.srcpathoff != 0) {
    std::vector<unsigned char> path;
    file.append(h.srcpathoff, kSourcePathMax, path);
    if (const void *nul = std::memchr(path.data(), 0, path.size()))
      reach(h.srcpathoff, static_cast<uint64_t>(static_cast<const unsigned char *>(nul) - path.data()) + 1);
  }
  return end;
}

} // namespace

namespace {

// native: the object is known to be in this machine's order (converted).
bool read_sections(const ObjectFile &file, bool debug_sections, std::vector<unsigned char> &obj, bool native = false) {
  obj.clear();
  if (!file.append(0, OBJ_HEADER_SIZE, obj)) return obj.size() == file.size();
  const uint16_t magic = load_le16(obj.data());
  native = native ||
           ((magic == OBJMAGIC_MAIN || magic == OBJMAGIC_ALT) && load_le16(obj.data() + 6) == OBJ_NATIVE_MACHINE);
  // Another byte order: the sections are found only once converted.
  if (!native) return file.append(OBJ_HEADER_SIZE, file.size() - OBJ_HEADER_SIZE, obj);
  const objhdr h = decode_header(obj.data());
  const uint64_t named_size = uint64_t{h.nnamed} * ((h.flags & HDRF_COMPACT) ? 8 : 36);
  // Code, named COMMON and pool; the check refuses what the file cuts short.
  if (!file.append(OBJ_HEADER_SIZE, uint64_t{h.codesize} + named_size + h.poolsize, obj)) return true;
  for (uint32_t i = 0; i < h.nrecords; ++i) {
    if (!file.append(obj.size(), 1, obj)) return true;
    const int size = record_value_size(obj.back());
    if (size < 0 || !file.append(obj.size(), static_cast<uint64_t>(size), obj)) return true;
  }
  if (debug_sections) {
    const uint64_t records_end = obj.size();
    return file.append(records_end, debug_sections_end(h, records_end, file) - records_end, obj);
  }
  return true;
}

} // namespace

bool read_object_sections(FILE *f, uint64_t offset, bool debug_sections, std::vector<unsigned char> &obj) {
  return read_sections(ObjectFile(f, offset), debug_sections, obj);
}

void keep_sections_only(std::vector<unsigned char> &obj) {
  std::vector<unsigned char> sections;
  read_sections(ObjectFile(obj), true, sections, true);
  obj = std::move(sections);
}

std::string read_object_file(const std::string &path, uint64_t offset, std::vector<unsigned char> &obj) {
  FILE *f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return path + ": " + std::strerror(errno);
  std::unique_ptr<FILE, int (*)(FILE *)> closer(f, std::fclose);
  if (!read_object_sections(f, offset, true, obj)) return path + ": " + std::strerror(errno ? errno : EIO);
  return {};
}

} // namespace velmora::basic

extern "C" {

KQ_EXPORT int loadobj(progdesc *p, const char *path, const char *directory, const char *name, uint32_t offset,
                      int kind, const unsigned char *image) {
  // An object of the catalogued-program segment is used in place.
  if (!image && Cshmseg) {
    const intptr_t found = findshmprog(path);
    if (found != -1) image = reinterpret_cast<const unsigned char *>(found);
  }
  if (image || kind == PROGKIND_SEGMENT) {
    copy_text(p->path, sizeof p->path, path);
    copy_text(p->directory, sizeof p->directory, directory);
    return load_segment_image(p, image, name);
  }
  std::vector<unsigned char> obj;
  {
    FILE *f = Mfopen(path, "rb");
    if (!f) {
      const int e = errno;
      rel_var(&ATvar[AT_SYSTEM_RETURN_CODE]);
      ATvar[AT_SYSTEM_RETURN_CODE].type = VD_INTEGER;
      ATvar[AT_SYSTEM_RETURN_CODE].w0.ival = -1;
      ATvar[AT_SYSTEM_RETURN_CODE].imark = 1;
      errno = e;
      if (!sql_command_flags_silence()) mwarning(KQMSG_OPEN_FAILED, path);
      return 1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> closer(f, std::fclose);
    // The header, then each section by its size: what follows the last
    // section is never read.
    if (!read_object_sections(f, offset, false, obj)) {
      printmsg(KQMSG_OBJECT_BAD_HEADER, path);
      return 1;
    }
  }
  Sections s;
  if (prepare_object(obj, path, s, true) != 0) return 1;
  p->header = s.h;
  const objhdr &h = s.h;
  copy_text(p->name, sizeof p->name, name);
  copy_text(p->path, sizeof p->path, path);
  copy_text(p->directory, sizeof p->directory, directory);
  p->offset = offset;
  p->use_count = 0;
  p->level = EXElevel;
  p->base = nullptr;
  p->kind = PROGKIND_FILE;
  // The code, 4-byte aligned, followed by the end-of-code word.
  if (progcache_limit > 0 && progcache_total + static_cast<int64_t>(h.codesize) > progcache_limit)
    trimcache(static_cast<int32_t>(h.codesize));
  p->code_words.assign(h.codesize / 4 + 2, 0);
  p->code = reinterpret_cast<unsigned char *>(p->code_words.data());
  std::memcpy(p->code, s.code.data(), h.codesize);
  store_le16(p->code + h.codesize, kEndOfCodeWord);
  progcache_total += static_cast<int32_t>(h.codesize);
  p->accounted += static_cast<int32_t>(h.codesize);
  p->pool.assign(s.pool.begin(), s.pool.end());
  p->pool_data = p->pool.data();
  p->named.clear();
  for (uint32_t i = 0; i < h.nnamed; ++i) {
    named_decl d;
    if (h.flags & HDRF_COMPACT) {
      const unsigned char *e = s.named.data() + 8 * i;
      const uint32_t off = load_le32(e);
      d.name = reinterpret_cast<const char *>(p->pool_data + off);
      d.count = load_le32(e + 4);
      const uint32_t mask_off = off + static_cast<uint32_t>(d.name.size()) + 1;
      d.mask = mask_off < h.poolsize && std::memchr(p->pool_data + mask_off, 0, h.poolsize - mask_off)
                   ? p->pool_data + mask_off
                   : nullptr;
    } else {
      const unsigned char *e = s.named.data() + 36 * i;
      d.name = reinterpret_cast<const char *>(e);
      d.count = load_le32(e + 32);
    }
    p->named.push_back(std::move(d));
  }
  // The loader table: unnamed COMMON, named COMMON, then the records.
  p->loader.assign(h.nloader, nullptr);
  vdesc **cursor = p->loader.data();
  if (h.flags & HDRF_NEW_UNNAMED) Unnamed = nullptr;
  if (h.nunnamed) {
    const unsigned char *mask = (h.flags & HDRF_COMPACT) && h.poolsize ? p->pool_data : nullptr;
    if (!bindunnamed(h.nunnamed, &cursor, p->name, mask)) return 1;
  }
  if (!bind_named_commons(p, &cursor)) return 1;
  p->locals = std::make_unique<vdesc[]>(h.nlocals ? h.nlocals : 1);
  uint32_t next_local = 0;
  const unsigned char *r = s.records.data();
  for (uint32_t i = 0; i < h.nrecords; ++i) {
    const unsigned type = *r++;
    const unsigned char *v = r;
    r += record_value_size(type);
    if (type == VARREC_ATVAR) {
      *cursor++ = &ATvar[load_le32(v)];
      continue;
    }
    vdesc *d = &p->locals[next_local++];
    switch (type) {
    case VARREC_STRING:
    case VARREC_STRING_ALT:
      d->type = VD_STRING;
      d->w0.len = static_cast<int32_t>(load_le32(v));
      d->w1.data = const_cast<unsigned char *>(p->pool_data) + load_le32(v + 4);
      d->owns = 0;
      break;
    case VARREC_DOUBLE: {
      uint64_t bits = load_le64(v);
      double x;
      std::memcpy(&x, &bits, sizeof x);
      d->type = VD_DOUBLE;
      d->w0.dval = x;
      break;
    }
    case VARREC_INTEGER:
      d->type = VD_INTEGER;
      d->w0.ival = static_cast<int32_t>(load_le32(v));
      break;
    default: // a local variable: unassigned
      break;
    }
    d->imark = d->type != VD_UNASSIGNED ? 1 : 0;
    *cursor++ = d;
  }
  p->symbols = nullptr;
  return 0;
}

KQ_EXPORT progdesc *load_main_prog(const char *path, const char *directory, const char *name, uint32_t offset,
                                   int kind, const unsigned char *image) {
  progdesc *p = nullptr;
  findprog(nullptr, &p);
  if (loadobj(p, path, directory, name, offset, kind, image) != 0) {
    unloadprog(p);
    return nullptr;
  }
  if (p->header.nargs != 0) {
    unloadprog(p);
    const uint32_t f = velmora::pp_word(PPS_PROCESS_FLAGS) & 0x180u;
    warning(f == 0x80u ? KQMSG_NOT_MAIN_SQL : KQMSG_NOT_MAIN, path);
    return nullptr;
  }
  return p;
}

} // extern "C"
