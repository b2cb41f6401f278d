// Versions of the SQL table descriptor and the steps between them.
//
// Up: version 0 (no magic, counts only) to version 1 in the wide layout;
// versions 1 and 2 in the short layout to the version 3 header (mkv3f2);
// version 3 to version 4 (mkv4f3). mkv1 chooses the steps. Down, for tools
// that prepare files for older releases: 4 to 3 (mkv3f4), 3 to 2 (mkv2),
// 1 or 2 in the short layout to 0 (mkv0).
//
// A step makes a new block and frees the old one. A record whose sections
// do not hold the entries their counts name is refused (-1) rather than
// copied past its end.
#include <cstring>
#include <vector>

#include "sica_layout.h"
#include "velmora/kqstr.h"

namespace velmora::sqlcatalog {
namespace {

// A refusal comes back as the pointer value SICA_FAIL makes from -1, not as null. Callers have to
// test for both before they use a result.
SICA *failed() {
  return SICA_FAIL(SICA, -1);
}

// A zeroed block of n bytes.
unsigned char *zeroed(std::int64_t n) {
  auto *p = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(n)));
  std::memset(p, 0, static_cast<std::size_t>(n));
  return p;
}

// A name of at most max characters from a field into another.
void copy_name(unsigned char *out, int out_at, const unsigned char *rec, int at, int width, int max) {
  // Bytes of the output field past the copied name are not touched, so its terminator comes from
  // the zeroed block. With max one less than the field's width the last byte stays zero; a longer
  // name is cut.
  const std::string n = name_field(rec, at, width);
  std::memcpy(out + out_at, n.data(),
              n.size() < static_cast<std::size_t>(max) ? n.size() : static_cast<std::size_t>(max));
}

// Every entry of a section fits it.
bool section_whole(const unsigned char *rec, const HeaderMap &m, int k) {
  return walk_section(rec, m, k, [](const EntryRef &) { return true; });
}

// Version 0: the run of entries of a shape from at, count of them, ending
// at or before limit; the end, or -1.
std::int64_t v0_run_end(const unsigned char *rec, const EntryShape *shape, std::int64_t at,
                        std::int32_t count, std::int64_t limit) {
  for (std::int32_t i = 0; i < count; ++i) {
    // Each entry's own size gives the start of the next, measured against the bytes left before
    // limit. A size of 0 or less refuses the run; a count of 0 returns at unchanged, which is a
    // valid empty section.
    const std::int32_t size = shape != nullptr ? entry_size(*shape, rec + at, limit - at) : -1;
    if (size <= 0) return -1;
    at += size;
  }
  return at;
}

// Version 0 to version 1 in the wide layout.
SICA *from_v0(SICA *rec, std::int64_t length) {
  const std::int32_t size = get32(rec, v0::kSize);
  // A negative length means the caller does not know how long the block is, as with mkv1. The
  // record's own size is then the only bound, and the test against limit cannot fail.
  const std::int64_t limit = length >= 0 ? length : size;
  // The size bounds come first because checksum_of is handed that size: the || stops before a sum
  // is taken over a size out of range.
  if (size < v0::kHeader + kTrailer || size > v0::kMaxSize || size > limit ||
      get32(rec, v0::kChecksum) != checksum_of(rec, size, v0::kChecksum)) {
    KQfree(rec);
    return failed();
  }
  const std::int32_t ndata = get32(rec, v0::kDataCount), nkey = get32(rec, v0::kKeyCount);
  const std::int32_t ncons = get32(rec, v0::kConsCount), nperm = get32(rec, v0::kPermCount),
                     ngrant = get32(rec, v0::kGrantCount);
  const std::int64_t end = size - kTrailer;
  const std::int64_t cols = v0::kHeader;
  // Version 0 keeps no section offsets, so each section starts where the one before it ends. Data
  // and key columns form a single run of ndata + nkey entries. A -1 passes down the chain, so the
  // one test of grants_end covers all four runs.
  const std::int64_t cons = ndata + nkey >= 0 ? v0_run_end(rec, &kV0Column, cols, ndata + nkey, end) : -1;
  const std::int64_t perms = cons >= 0 && ncons >= 0 ? v0_run_end(rec, &kV0Constraint, cons, ncons, end) : -1;
  const std::int64_t grants =
      perms >= 0 && nperm >= 0 ? v0_run_end(rec, &entry_shape(kPermissions), perms, nperm, end) : -1;
  const std::int64_t grants_end =
      grants >= 0 && ngrant >= 0 ? v0_run_end(rec, &entry_shape(kGrants), grants, ngrant, end) : -1;
  if (grants_end < 0) {
    KQfree(rec);
    return failed();
  }
  // The widened entries.
  std::vector<unsigned char> body;
  auto append = [&](const std::vector<unsigned char> &e) { body.insert(body.end(), e.begin(), e.end()); };
  std::int64_t at = cols;
  for (std::int32_t i = 0; i < ndata + nkey; ++i) {
    const unsigned char *p = rec + at;
    NewEntry e = make_entry(entry_shape(kColumns), {entry_text(kV0Column, p, 0),
                                                    entry_text(kV0Column, p, 1),
                                                    entry_text(kV0Column, p, 2),
                                                    entry_text(kV0Column, p, 3),
                                                    entry_text(kV0Column, p, 4),
                                                    {},
                                                    {}});
    std::memcpy(e.bytes.data(), p, 8); // flags, field position, key-part number
    put16(e.bytes.data(), 22, get16(p, 18));
    put16(e.bytes.data(), 24, get16(p, 20));
    append(e.bytes);
    at += entry_size(kV0Column, p, end - at);
  }
  // The body follows the header directly, so the header size plus the bytes gathered so far is the
  // offset of the next section. It has to be taken here, before the constraints are appended.
  const std::int64_t new_cons = kV4Map.header + static_cast<std::int64_t>(body.size());
  for (std::int32_t i = 0; i < ncons; ++i) {
    const unsigned char *p = rec + at;
    NewEntry e = make_entry(entry_shape(kConstraints), {entry_text(kV0Constraint, p, 0),
                                                        {},
                                                        entry_text(kV0Constraint, p, 1),
                                                        entry_text(kV0Constraint, p, 2)});
    append(e.bytes);
    at += entry_size(kV0Constraint, p, end - at);
  }
  const std::int64_t new_perms = kV4Map.header + static_cast<std::int64_t>(body.size());
  body.insert(body.end(), rec + perms, rec + grants);
  const std::int64_t new_grants = kV4Map.header + static_cast<std::int64_t>(body.size());
  body.insert(body.end(), rec + grants, rec + grants_end);
  const std::int64_t new_end = kV4Map.header + static_cast<std::int64_t>(body.size());
  const std::int64_t new_size = new_end + kTrailer;

  unsigned char *out = zeroed(new_size);
  const HeaderMap &m = kV4Map;
  put32(out, 0, static_cast<std::int32_t>(kMagicV1));
  copy_name(out, m.schema, rec, v0::kSchema, kShortName, kShortNameMax);
  copy_name(out, m.table, rec, v0::kTable, kShortName, kShortNameMax);
  put32(out, m.size, static_cast<std::int32_t>(new_size));
  put32(out, m.owner, get32(rec, v0::kOwner));
  put32(out, m.lastfield, get32(rec, v0::kLastField));
  put32(out, m.count[1], ndata);
  put32(out, m.keycount, nkey);
  put32(out, m.count[kConstraints], ncons);
  put32(out, m.count[kPermissions], nperm);
  put32(out, m.count[kGrants], ngrant);
  put32(out, m.off[kColumns], m.header);
  put32(out, m.off[kConstraints], static_cast<std::int32_t>(new_cons));
  // A version 0 record brings no referential, unique or association entries. Those three sections
  // get the offset where permissions start, which makes them empty, and their counts stay zero
  // from zeroed.
  for (int k : {kReferential, kUnique, kAssociations, kPermissions})
    put32(out, m.off[static_cast<std::size_t>(k)], static_cast<std::int32_t>(new_perms));
  put32(out, m.off[kGrants], static_cast<std::int32_t>(new_grants));
  for (int k : {int{kTableOptions}, int{kTriggers}, kReserved})
    put32(out, m.off[static_cast<std::size_t>(k)], static_cast<std::int32_t>(new_end));
  std::memcpy(out + m.header, body.data(), body.size());
  std::memcpy(out + new_end, rec + size - kTrailer, kTrailer);
  set_checksum(out);
  KQfree(rec);
  return out;
}

// Versions 1 and 2 in the short layout to the version 3 header; the magic
// stays. The referenced columns of every incoming referential entry are
// classified (bit 9: at least one is not of a character type).
SICA *mkv3f2(SICA *rec) {
  const HeaderMap &m = kShortMap;
  const std::int32_t size = get32(rec, m.size);
  // Both sections are checked before anything is allocated. Null here leaves rec with the caller:
  // upgrade frees it and turns the null into a refusal.
  if (!section_whole(rec, m, kColumns) || !section_whole(rec, m, kReferential)) return nullptr;
  std::vector<bool> character;
  walk_section(rec, m, kColumns, [&](const EntryRef &e) {
    const int type = get16(e.p, 22);
    character.push_back(type == 2 || type == 6);
    return true;
  });
  const std::int32_t keys = get32(rec, m.keycount);
  const std::int64_t new_size = static_cast<std::int64_t>(size) + kShortShift;
  unsigned char *out = zeroed(new_size);
  // The short header is the beginning of the version 3 header, so it is copied whole and its
  // fields keep their places. The section offsets then grow by kShortShift, because the body moves
  // up behind the longer header.
  std::memcpy(out, rec, static_cast<std::size_t>(m.header));
  for (int k = kColumns; k <= kTableOptions; ++k)
    put32(out, m.off[static_cast<std::size_t>(k)],
          get32(rec, m.off[static_cast<std::size_t>(k)]) + kShortShift);
  const HeaderMap &v3 = kV3Map;
  put32(out, v3.toptlen, size - get32(rec, m.off[kTableOptions]) - kTrailer);
  put32(out, v3.tflags, 0);
  put32(out, v3.off[kTriggers], static_cast<std::int32_t>(new_size - kTrailer));
  put32(out, v3.count[kTriggers], 0);
  put32(out, v3.off[kReserved], static_cast<std::int32_t>(new_size - kTrailer));
  std::memcpy(out + v3.header, rec + m.header, static_cast<std::size_t>(size - m.header));
  put32(out, v3.size, static_cast<std::int32_t>(new_size));
  // This walk goes over the new block, so it needs the shifted offsets and the body written above.
  // It must come before the checksum because it changes flags.
  walk_section(out, v3, kReferential, [&](const EntryRef &e) {
    unsigned char *p = out + e.at;
    std::uint32_t flags = load_le32(p) & ~SICA_REF_NUMERIC;
    if (flags & SICA_REF_INCOMING) {
      for (const ColumnRef &c : parse_column_refs(entry_text(entry_shape(kReferential), p, 4))) {
        // Key columns come first in the column section, and character holds one element per entry
        // in that order. With 2 keys, key column 1 is entry 1 and data column 3 is entry 5, which
        // is character[4]. Numbers that name no entry are passed over.
        const std::int64_t entry = c.key ? c.number : keys + c.number;
        if (entry < 1 || entry > static_cast<std::int64_t>(character.size())) continue;
        if (!character[static_cast<std::size_t>(entry - 1)]) {
          flags |= SICA_REF_NUMERIC;
          break;
        }
      }
    }
    store_le32(p, flags & 0x3FFu);
    return true;
  });
  put32(out, v3.checksum, checksum_of(out, static_cast<std::int32_t>(new_size), v3.checksum));
  KQfree(rec);
  return out;
}

// A record with the version 3 header to version 4 (a version 1 record keeps
// its magic and ends in the wide layout).
SICA *mkv4f3(SICA *rec) {
  const HeaderMap &m = kV3Map, &w = kV4Map;
  const std::int32_t size = get32(rec, m.size);
  const std::int64_t new_size = static_cast<std::int64_t>(size) + kV3Shift;
  unsigned char *out = zeroed(new_size);
  // A magic other than version 1 becomes version 4, which includes version 2 records that come
  // here through mkv3f2.
  put32(out, 0, static_cast<std::int32_t>(load_le32(rec) == kMagicV1 ? kMagicV1 : kMagicV4));
  std::memcpy(out + w.schema, rec + m.schema, kShortName);
  std::memcpy(out + w.table, rec + m.table, kShortName);
  // From the checksum field to the end both layouts have the same order, so one copy carries the
  // rest of the header, the sections and the trailer. Only the offsets in it need correcting
  // afterwards, by kV3Shift.
  std::memcpy(out + w.checksum, rec + m.checksum, static_cast<std::size_t>(size - m.checksum));
  for (int k = kColumns; k <= kReserved; ++k)
    put32(out, w.off[static_cast<std::size_t>(k)], get32(out, w.off[static_cast<std::size_t>(k)]) + kV3Shift);
  put32(out, w.size, static_cast<std::int32_t>(new_size));
  put32(out, w.checksum, checksum_of(out, static_cast<std::int32_t>(new_size), w.checksum));
  KQfree(rec);
  return out;
}

} // namespace

// Takes ownership of rec in every outcome: it is freed on refusal, replaced by a new block when a
// step runs, or handed back as the same pointer when it already has the wide layout. A caller must
// go on with the returned pointer only.
SICA *upgrade(SICA *rec, std::int64_t length) {
  if (rec == nullptr) return nullptr;
  // No layout has a shorter header.
  if (length >= 0 && length < v0::kHeader) {
    KQfree(rec);
    return failed();
  }
  const std::uint32_t magic = load_le32(rec);
  // Version 0 has no magic, so a first word outside the range of known magics sends the record to
  // from_v0, whose size and checksum tests then decide.
  if (magic < kMagicV1 || magic > kMagicV4) {
    decode_note().from_v0 = true;
    return from_v0(rec, length);
  }
  decode_note().from_v0 = false;
  const HeaderMap *m = header_map(rec);
  if (!checksum_ok(rec, length) || get32(rec, m->size) < m->header + kTrailer) {
    KQfree(rec);
    return failed();
  }
  // The layout is told by comparing map addresses, not contents. A short record passes through the
  // version 3 header to the wide layout, and each step frees its input on success.
  if (m == &kShortMap) {
    SICA *v3 = mkv3f2(rec);
    if (v3 == nullptr) {
      KQfree(rec);
      return failed();
    }
    return mkv4f3(v3);
  }
  if (m == &kV3Map) return mkv4f3(rec);
  return rec;
}

} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

extern "C" {

// Without a length the record is bounded only by its own size field, so the caller must pass a
// block at least that long.
KQ_EXPORT SICA *mkv1(SICA *rec) {
  return upgrade(rec, -1);
}

// Reverses mkv4f3, for version 4 records only. On refusal rec is not freed and still belongs to
// the caller, unlike in upgrade; on success it is freed. The same holds for mkv2 and mkv0.
KQ_EXPORT SICA *mkv3f4(SICA *rec) {
  if (rec == nullptr || load_le32(rec) != kMagicV4) return failed();
  const HeaderMap &w = kV4Map, &m = kV3Map;
  const std::int32_t size = get32(rec, w.size);
  if (size < w.header + kTrailer) return failed();
  const std::int64_t new_size = static_cast<std::int64_t>(size) - kV3Shift;
  unsigned char *out = zeroed(new_size);
  put32(out, 0, static_cast<std::int32_t>(kMagicV3));
  // The schema keeps its terminator inside its 19 bytes; the table name may
  // fill its field, the zero byte after it ending it.
  copy_name(out, m.schema, rec, w.schema, kNameWidth, kShortNameMax);
  copy_name(out, m.table, rec, w.table, kNameWidth, kShortName);
  // The offsets arrive with this copy and still count from the wide header, so the loop after it
  // must lower them.
  std::memcpy(out + m.checksum, rec + w.checksum, static_cast<std::size_t>(size - w.checksum));
  for (int k = kColumns; k <= kReserved; ++k)
    put32(out, m.off[static_cast<std::size_t>(k)], get32(out, m.off[static_cast<std::size_t>(k)]) - kV3Shift);
  put32(out, m.size, static_cast<std::int32_t>(new_size));
  put32(out, m.checksum, checksum_of(out, static_cast<std::int32_t>(new_size), m.checksum));
  KQfree(rec);
  return out;
}

KQ_EXPORT SICA *mkv2(SICA *rec) {
  if (rec == nullptr || load_le32(rec) != kMagicV3) return failed();
  const HeaderMap &v3 = kV3Map, &m = kShortMap;
  const std::int32_t size = get32(rec, v3.size);
  if (size < v3.header + kTrailer) return failed();
  const std::int64_t new_size = static_cast<std::int64_t>(size) - kShortShift;
  unsigned char *out = zeroed(new_size);
  // Only the leading part shared with the short layout is kept; the header fields version 3 added
  // behind it are dropped, and the body closes up behind the shorter header.
  std::memcpy(out, rec, static_cast<std::size_t>(m.header));
  put32(out, 0, static_cast<std::int32_t>(kMagicV2));
  for (int k = kColumns; k <= kTableOptions; ++k)
    put32(out, m.off[static_cast<std::size_t>(k)],
          get32(out, m.off[static_cast<std::size_t>(k)]) - kShortShift);
  std::memcpy(out + m.header, rec + v3.header, static_cast<std::size_t>(size - v3.header));
  put32(out, m.size, static_cast<std::int32_t>(new_size));
  put32(out, m.checksum, checksum_of(out, static_cast<std::int32_t>(new_size), m.checksum));
  KQfree(rec);
  return out;
}

KQ_EXPORT SICA *mkv0(SICA *rec) {
  if (rec == nullptr || header_map(rec) != &kShortMap) return failed();
  const HeaderMap &m = kShortMap;
  // With these sections checked here, the walks further down can ignore their results, and a
  // refusal comes before any work is done.
  for (int k : {kColumns, kConstraints, kReferential, kUnique, kAssociations, kPermissions, kGrants})
    if (!section_whole(rec, m, k)) return failed();
  const std::int32_t size = get32(rec, m.size);
  std::vector<unsigned char> body;
  std::int64_t removed = 0;
  walk_section(rec, m, kColumns, [&](const EntryRef &e) {
    const EntryShape &s = entry_shape(kColumns);
    // Only the first five texts have a place in the version 0 column; the last two are lost.
    NewEntry n = make_entry(kV0Column, {entry_text(s, e.p, 0), entry_text(s, e.p, 1), entry_text(s, e.p, 2),
                                        entry_text(s, e.p, 3), entry_text(s, e.p, 4)});
    std::memcpy(n.bytes.data(), e.p, 8);
    put16(n.bytes.data(), 18, get16(e.p, 22));
    put16(n.bytes.data(), 20, get16(e.p, 24));
    removed += e.size - static_cast<std::int64_t>(n.bytes.size());
    body.insert(body.end(), n.bytes.begin(), n.bytes.end());
    return true;
  });
  walk_section(rec, m, kConstraints, [&](const EntryRef &e) {
    const EntryShape &s = entry_shape(kConstraints);
    NewEntry n =
        make_entry(kV0Constraint, {entry_text(s, e.p, 0), entry_text(s, e.p, 2), entry_text(s, e.p, 3)});
    removed += e.size - static_cast<std::int64_t>(n.bytes.size());
    body.insert(body.end(), n.bytes.begin(), n.bytes.end());
    return true;
  });
  for (int k : {kPermissions, kGrants}) {
    const Span s = section_span(rec, m, k);
    body.insert(body.end(), rec + s.start, rec + s.end);
  }
  std::int64_t dropped = 0;
  for (int k : {kReferential, kUnique, kAssociations}) {
    const Span s = section_span(rec, m, k);
    dropped += s.end - s.start;
  }
  // The size is worked down from the old one rather than up from body. With a size of 1000,
  // headers 40 bytes apart, 12 bytes removed from entries and 100 in dropped sections, it is 848.
  const std::int64_t new_size =
      static_cast<std::int64_t>(size) - (m.header - v0::kHeader) - removed - dropped;
  // Header and body must fit the computed size, or the copy of body below would run past the new
  // block. Bytes left after the body stay zero.
  if (new_size < v0::kHeader + static_cast<std::int64_t>(body.size())) return failed();
  unsigned char *out = zeroed(new_size);
  copy_name(out, v0::kSchema, rec, m.schema, kShortName, kShortNameMax);
  copy_name(out, v0::kTable, rec, m.table, kShortName, kShortNameMax);
  put32(out, v0::kSize, static_cast<std::int32_t>(new_size));
  put32(out, v0::kOwner, get32(rec, m.owner));
  put32(out, v0::kLastField, get32(rec, m.lastfield));
  put32(out, v0::kDataCount, get32(rec, m.count[1]));
  put32(out, v0::kKeyCount, get32(rec, m.keycount));
  put32(out, v0::kConsCount, get32(rec, m.count[kConstraints]));
  put32(out, v0::kPermCount, get32(rec, m.count[kPermissions]));
  put32(out, v0::kGrantCount, get32(rec, m.count[kGrants]));
  std::memcpy(out + v0::kHeader, body.data(), body.size());
  put32(out, v0::kChecksum, checksum_of(out, static_cast<std::int32_t>(new_size), v0::kChecksum));
  KQfree(rec);
  return out;
}

} // extern "C"
