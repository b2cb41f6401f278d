// The view part of a SICA as the view files read it: the table-options
// section's option word and the three NUL-terminated texts that follow it
// in a view's section, the key and data column counts, the key separator.
#include <cstring>
#include <string>

#include "sica_layout.h"
#include "velmora/fdesc.h"
#include "velmora/sqlinfo.h"
#include "velmora/sql_views.h"
#include "view_internal.h"

namespace velmora::views {

namespace {
using sqlcatalog::get32;
using sqlcatalog::kTableOptions;
using sqlcatalog::kV4Map;
using sqlcatalog::section_span;

// Size in bytes of the option word. A view's texts start right after it.
constexpr int kOptionWord = 4;
// A section of this length or more is read as a view's. One of 5 to 12 bytes holds a key separator
// at offset 4 instead, where a view's query text would begin.
constexpr int kViewSection = 13;
constexpr int kSeparatorAt = 4;
} // namespace

std::uint32_t sica_view_options(const SICA *rec) {
  if (rec == nullptr) return 0;
  const sqlcatalog::Span s = section_span(rec, kV4Map, kTableOptions);
  if (s.end - s.start < kOptionWord) return 0;
  return static_cast<std::uint32_t>(get32(rec, s.start));
}

// Without a record, or with a section under 13 bytes, the result keeps its defaults: present is
// false and the texts are empty.
ViewPart sica_view_part(const SICA *rec) {
  ViewPart v;
  if (rec == nullptr) return v;
  const sqlcatalog::Span s = section_span(rec, kV4Map, kTableOptions);
  if (s.end - s.start < kViewSection) return v;
  v.present = true;
  v.options = static_cast<std::uint32_t>(get32(rec, s.start));
  const char *p = reinterpret_cast<const char *>(rec + s.start + kOptionWord);
  const char *end = reinterpret_cast<const char *>(rec + s.end);
  std::string *texts[] = {&v.query, &v.tables, &v.map};
  // The texts are taken in stored order: query, tables, map. One without a closing NUL runs to the
  // end of the section, and those after it stay empty because p is then past end.
  for (std::string *t : texts) {
    if (p >= end) break;
    const void *nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    const char *stop = nul != nullptr ? static_cast<const char *>(nul) : end;
    t->assign(p, stop);
    p = stop + 1;
  }
  return v;
}

std::int32_t sica_key_count(const SICA *rec) {
  return rec != nullptr ? get32(rec, kV4Map.keycount) : 0;
}
std::int32_t sica_data_count(const SICA *rec) {
  return rec != nullptr ? get32(rec, kV4Map.count[1]) : 0;
}

unsigned char sica_key_separator(const SICA *rec) {
  if (rec == nullptr) return TM;
  const sqlcatalog::Span s = section_span(rec, kV4Map, kTableOptions);
  if (s.end - s.start > kSeparatorAt && s.end - s.start < kViewSection) return rec[s.start + kSeparatorAt];
  return TM;
}

std::vector<std::string> split_words(const std::string &text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of blanks count as one gap and blanks at either end add no word, so "  a  b " gives a
    // and b.
    while (i < text.size() && text[i] == ' ')
      ++i;
    const std::size_t j = text.find(' ', i);
    const std::size_t stop = j == std::string::npos ? text.size() : j;
    if (stop > i) out.emplace_back(text.substr(i, stop - i));
    i = stop;
  }
  return out;
}

} // namespace velmora::views

// The query layer's routines the view operations call (sql_views.h).
namespace velmora::views {
namespace {
// The pointers are null until install_view_engine copies a set in, which is why the row operations
// test a routine before calling it.
ViewEngineRoutines g_view_engine{};
}
void install_view_engine(const ViewEngineRoutines &routines) {
  g_view_engine = routines;
}
const ViewEngineRoutines &view_engine() {
  return g_view_engine;
}
} // namespace velmora::views

extern "C" KQ_EXPORT STR ViewQueryText(const fdesc *fd) {
  const sqlfinfo *info = fd == nullptr ? nullptr : fd->fd_sqlinfo != nullptr ? fd->fd_sqlinfo : fd->fd_sqlview;
  const velmora::views::ViewPart part =
      velmora::views::sica_view_part(info != nullptr ? info->si_sica : nullptr);
  // Field 1 of the stored text.
  std::string query = part.query.substr(0, part.query.find(static_cast<char>(AM)));
  if (!query.empty() && query.back() != ';') query += ';';
  if (query.empty()) return STR{0, nullptr};
  // The buffer goes to the caller. It is one byte larger than the length says and that byte is not
  // set here, so the text must be read by its length.
  STR out{static_cast<int32_t>(query.size()), static_cast<unsigned char *>(KQmalloc(query.size() + 1))};
  std::memcpy(out.data, query.data(), query.size());
  return out;
}

extern "C" KQ_EXPORT int ViewBaseTableCount(const fdesc *fd) {
  const sqlfinfo *info = fd == nullptr ? nullptr : fd->fd_sqlinfo != nullptr ? fd->fd_sqlinfo : fd->fd_sqlview;
  const velmora::views::ViewPart part =
      velmora::views::sica_view_part(info != nullptr ? info->si_sica : nullptr);
  // The marks stand between names, so two marks mean three tables. The empty list has to be caught
  // first, or it would count as one table.
  if (part.tables.empty()) return 0;
  int n = 1;
  for (const char c : part.tables)
    if (static_cast<unsigned char>(c) == VM) ++n;
  return n;
}

// This also answers for a section of 4 to 12 bytes, which ViewQueryText and ViewBaseTableCount
// treat as having no view part.
extern "C" KQ_EXPORT uint32_t ViewOptionWord(const fdesc *fd) {
  const sqlfinfo *info = fd == nullptr ? nullptr : fd->fd_sqlinfo != nullptr ? fd->fd_sqlinfo : fd->fd_sqlview;
  return velmora::views::sica_view_options(info != nullptr ? info->si_sica : nullptr);
}
