// The row checks' parsed SICA entries (row_check_entries.h).
#include "row_check_entries.h"

#include "sica_layout.h"

namespace velmora::sqlcatalog {
namespace {

using namespace row;

constexpr int kUniqueName = 0, kUniqueCols = 1;
constexpr int kReferTexts = 6, kOwnCols = 4;

std::uint32_t checksum_of(const sqlfinfo *info) {
  const int at = kV4Map.checksum;
  return info->si_sica != nullptr && info->si_sicasize >= at + 4 ? load_le32(info->si_sica + at) : 0;
}

bool current(const row_check_cache *c, const sqlfinfo *info) {
  return c->sica == info->si_sica && c->size == info->si_sicasize && c->checksum == checksum_of(info);
}

void read_columns(const SICA *sica, row_check_cache *c) {
  const EntryShape &shape = entry_shape(kColumns);
  walk(sica, kColumns, [&](const EntryRef &e) {
    // Data columns only (a key part has a part number); the first entry of
    // a field position names it.
    if (load_le16(e.p + 6) != 0) return true;
    const int pos = load_le16(e.p + 4);
    if (pos <= 0) return true;
    if (c->columns.size() < static_cast<std::size_t>(pos)) c->columns.resize(static_cast<std::size_t>(pos));
    CheckedColumn &col = c->columns[static_cast<std::size_t>(pos - 1)];
    if (col.present) return true;
    col.present = true;
    col.name = std::string(entry_text(shape, e.p, 0));
    col.type = static_cast<std::int16_t>(load_le16(e.p + 22));
    return true;
  });
}

void read_uniques(const SICA *sica, row_check_cache *c) {
  const EntryShape &shape = entry_shape(kUnique);
  walk(sica, kUnique, [&](const EntryRef &e) {
    c->uniques.push_back(
        CheckedUnique{std::string(entry_text(shape, e.p, kUniqueName)), std::string(entry_text(shape, e.p, kUniqueCols))});
    return true;
  });
}

void read_refers(const sqlfinfo *info, row_check_cache *c) {
  const EntryShape &shape = entry_shape(kReferential);
  // Texts 1, 3 and 4 are never null (an empty text is ""); the others are
  // null when empty, as the copied record has them.
  constexpr bool kAlways[kReferTexts] = {false, true, false, true, true, false};
  walk(info->si_sica, kReferential, [&](const EntryRef &e) {
    if (e.number > info->si_nrefer) return false;
    auto r = std::make_unique<CheckedRefer>();
    r->number = e.number;
    char **slots[kReferTexts] = {&r->ref.name,       &r->ref.table,    &r->ref.schema,
                                 &r->ref.other_cols, &r->ref.own_cols, &r->ref.unique};
    for (int i = 0; i < kReferTexts; ++i) {
      r->texts[i] = std::string(entry_text(shape, e.p, i));
      *slots[i] = r->texts[i].empty() && !kAlways[i] ? nullptr : r->texts[i].data();
    }
    r->ref.flags = load_le32(e.p) & 0x3FFu;
    r->related = r->texts[2].empty() ? r->texts[1] : r->texts[2] + "." + r->texts[1];
    r->own = column_list(r->texts[kOwnCols]);
    c->refers.push_back(std::move(r));
    return true;
  });
}

// Reads the entries anew into the table information; kept out of line so
// that the look-up of a current record stays a few instructions.
[[gnu::noinline]] const row_check_cache &make_entries(sqlfinfo *info) {
  free_check_entries(info->si_checkcache);
  info->si_checkcache = nullptr;
  auto made = std::make_unique<row_check_cache>();
  made->sica = info->si_sica;
  made->size = info->si_sicasize;
  made->checksum = checksum_of(info);
  made->sep = key_separator(info);
  if (info->si_sica != nullptr) {
    read_columns(info->si_sica, made.get());
    if (info->si_nunique > 0) read_uniques(info->si_sica, made.get());
    if (info->si_nrefer > 0) read_refers(info, made.get());
  }
  info->si_checkcache = made.release();
  return *info->si_checkcache;
}

} // namespace

const row_check_cache &check_entries(sqlfinfo *info) {
  const row_check_cache *c = info->si_checkcache;
  return c != nullptr && current(c, info) ? *c : make_entries(info);
}

void free_check_entries(row_check_cache *cache) {
  std::unique_ptr<row_check_cache> owned(cache);
}

} // namespace velmora::sqlcatalog
