// The process's current locale (NLSLCGlobal): finding a stored locale,
// making it current for one or all categories, SETLOCALE and GETLOCALE,
// the saved copy, the list of locales, and the categories in force that
// the conversions and string routines ask about.
#include <cstring>
#include <string>
#include <vector>

#include "nls_locale_internal.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/nlstext.h"

extern "C" {
// The zeroed state has a meaning: a null area[0] says that the stored blocks are not attached yet,
// and a record type of 0 that the category is not set.
KQ_EXPORT NLSLCGlobal_t NLSLCGlobal = {};
}

namespace velmora {
namespace nlslc {
namespace {

// The blocks the current locale reads; attached on first use.
bool attached(Blocks &v) {
  // Later calls reuse the pointers copied here. When the stored blocks are not ready nothing is
  // kept, so the next call tries again.
  if (NLSLCGlobal.area[0] == nullptr) {
    const Blocks &s = stored_blocks();
    if (!s.ok()) return false;
    for (int b = 0; b < kBlocks; ++b)
      NLSLCGlobal.area[b] = s.b[b];
  }
  for (int b = 0; b < kBlocks; ++b)
    v.b[b] = NLSLCGlobal.area[b];
  return true;
}

// A length of -1 reports a failed allocation; a null pointer with length 0 is a valid empty
// string.
STR new_str(std::string_view s) {
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size()));
  if (p == nullptr && !s.empty()) return {-1, nullptr};
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return {static_cast<int32_t>(s.size()), p};
}

// Splits names at field marks.
std::vector<std::string_view> split_names(int32_t length, const unsigned char *names) {
  std::vector<std::string_view> out;
  const char *p = reinterpret_cast<const char *>(names);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= static_cast<std::size_t>(length); ++i)
    if (i == static_cast<std::size_t>(length) || names[i] == AM) {
      out.emplace_back(p + start, i - start);
      start = i + 1;
    }
  return out;
}

// Installs the hooks the locale record of the current locale names.
int install_hooks() {
  Blocks v;
  if (!NLSlcmode || !attached(v)) return 0;
  const CatRecord r = CatRecord::read(NLSLCGlobal.current[NLSLC_RECORD]);
  if (r.type != NLSLC_TYPE_STRINGS || r.shared) return 0;
  std::string_view set, map;
  // Items count from 2, so 8 and 9 are the seventh and eighth strings of the record. An empty set
  // name means no hooks and is a success, but a set without a map string gives -14.
  if (!v.item(r, 8, set) || set.empty()) return 0;
  if (!v.item(r, 9, map)) return -14;
  const std::string hs(set), hm(map);
  int e = NLSHKinstall(hs.c_str(), hm.c_str());
  // Keeps the low 14 status bits and drops those above, whether or not the install succeeded.
  KQstatusflags &= 0x3FFFu;
  // -16 says that the process has no function finder; the locale then stays current without hooks.
  return e == -16 ? 0 : e;
}

// After the TIME category changed: the default date code is checked under
// the new conventions and the calendar reform computed again.
void time_reloaded() {
  // A default date code that does not parse gives a warning and does not stop the change of
  // locale.
  if (const std::string &code = date_format_text(); !code.empty()) {
    DATECODE dc;
    STR text{static_cast<int32_t>(code.size()),
             reinterpret_cast<unsigned char *>(const_cast<char *>(code.data()))};
    if (date_code_parse(text, &dc) != 0) warning(KQMSG_BAD_KEYWORD, code.c_str());
  }
  calendar_init();
}

} // namespace

const CatRecord current_record(int c) {
  return CatRecord::read(NLSLCGlobal.current[c]);
}

bool current_blocks(Blocks &v) {
  return attached(v);
}

} // namespace nlslc

bool nls_category_in_force(LocaleCategory category) {
  const int c = static_cast<int>(category);
  // The question does not attach the blocks itself: until another call has done so, the answer is
  // false.
  if (!NLSon || !NLSlcmode || NLSLCGlobal.area[0] == nullptr) return false;
  const uint8_t type = NLSLCGlobal.current[c][nlslc::kRecType];
  return type != 0 && type == NLSLCCategoryType(c);
}

} // namespace velmora

using namespace velmora;
using namespace velmora::nlslc;

extern "C" {

// The first entry with exactly this name wins. Returns -1 when the locale mode is off or the
// blocks cannot be attached, and -2 for an unknown name. entry may be null when the caller merely
// tests for the name.
KQ_EXPORT int NLSLCFindLocale(int32_t length, const char *name, int32_t *entry) {
  Blocks v;
  if (!NLSlcmode || !attached(v)) return -1;
  if (length < 0 || (length > 0 && name == nullptr)) return -2;
  const std::string_view want(name ? name : "", static_cast<std::size_t>(length));
  for (uint32_t i = 0, n = v.locales(); i < n; ++i)
    if (v.locale_name(i) == want) {
      if (entry) *entry = static_cast<int32_t>(i);
      return 0;
    }
  return -2;
}

// The records are copied first, and what depends on them is rebuilt afterwards: collation, then
// dates, then hooks. Hooks belong to a whole locale, so they are installed just for category -1.
// An error from the collation build is returned with the new records already current, and the
// later steps are not run.
KQ_EXPORT int NLSLCSetCurrentLocale(int32_t entry, int category) {
  Blocks v;
  if (!attached(v)) return -1;
  if (entry < 0 || static_cast<uint32_t>(entry) >= v.locales()) return -2;
  if (category < -1 || category >= NLSLC_CATEGORIES) return -3;
  const int from = category == -1 ? 0 : category, to = category == -1 ? NLSLC_CATEGORIES - 1 : category;
  const int32_t name = static_cast<int32_t>(load_le32(v.entry(static_cast<uint32_t>(entry)) + 4));
  for (int c = from; c <= to; ++c) {
    std::memcpy(NLSLCGlobal.current[c], v.record(static_cast<uint32_t>(entry), c), kRecord);
    NLSLCGlobal.name_pos[c] = name;
  }
  // A locale's collation is its COLLATE rules with its weights: making
  // COLLATE current brings the weights of the same locale along.
  if (category == NLSLC_COLLATE) {
    std::memcpy(NLSLCGlobal.current[NLSLC_WEIGHTS], v.record(static_cast<uint32_t>(entry), NLSLC_WEIGHTS),
                kRecord);
    NLSLCGlobal.name_pos[NLSLC_WEIGHTS] = name;
  }
  int e = 0;
  if (from <= NLSLC_COLLATE && NLSLC_COLLATE <= to) e = collate_state_build();
  if (e != 0) return e;
  if (from <= NLSLC_TIME && NLSLC_TIME <= to) time_reloaded();
  if (category == -1) return install_hooks();
  return 0;
}

KQ_EXPORT int NLSLCSavedLocale(int operation) {
  Blocks v;
  if (!NLSlcmode || !attached(v)) return -1;
  NLSLCGlobal_t &g = NLSLCGlobal;
  if (operation == -3) {
    std::memcpy(g.saved, g.current, sizeof g.current);
    std::memcpy(g.saved_name_pos, g.name_pos, sizeof g.name_pos);
    // The saved collation state is the one the saved COLLATE rebuilds.
    return 0;
  }
  // The saved copy holds records and name positions, not what is derived from them, so collation,
  // dates and hooks are set up again from the restored records.
  if (operation == -2) {
    std::memcpy(g.current, g.saved, sizeof g.current);
    std::memcpy(g.name_pos, g.saved_name_pos, sizeof g.name_pos);
    if (int e = collate_state_build()) return e;
    time_reloaded();
    return install_hooks();
  }
  return -1;
}

KQ_EXPORT int NLSLCSetLocale(int category, int32_t length, const unsigned char *names) {
  if (category == -3 || category == -2) return NLSLCSavedLocale(category);
  if (length < 0 || (length > 0 && names == nullptr)) return -12;
  if (category == -1) {
    const std::vector<std::string_view> list = split_names(length, names);
    // One name sets the whole locale, and five set categories 1 to 5 in order. Three names give -7
    // and six give -5; an empty text counts as one empty name.
    if (list.size() > 5) return -5;
    if (list.size() != 1 && list.size() != 5) return -7;
    // The names are all looked up before the first is set, so an unknown one leaves the current
    // locale as it was.
    int32_t found[5] = {};
    for (std::size_t i = 0; i < list.size(); ++i)
      if (int e = NLSLCFindLocale(static_cast<int32_t>(list[i].size()), list[i].data(), &found[i])) return e;
    if (list.size() == 1) return NLSLCSetCurrentLocale(found[0], -1);
    // These calls pass a single category, so the hooks are not installed again.
    for (int c = 1; c <= 5; ++c)
      if (int e = NLSLCSetCurrentLocale(found[c - 1], c)) return e;
    return 0;
  }
  if (category < 1 || category > 5) return -4;
  int32_t entry = 0;
  if (int e = NLSLCFindLocale(length, reinterpret_cast<const char *>(names), &entry)) return e;
  return NLSLCSetCurrentLocale(entry, category);
}

KQ_EXPORT int NLSLCGetLocale(int category, STR *out) {
  Blocks v;
  if (!NLSlcmode || !attached(v)) return -1;
  const int32_t *pos = category == -2 ? NLSLCGlobal.saved_name_pos : NLSLCGlobal.name_pos;
  std::string text;
  // The five names joined by field marks have the form NLSLCSetLocale takes for category -1, so
  // the result can be handed back to it. -2 gives the same form from the saved copy.
  if (category == -1 || category == -2) {
    for (int c = 1; c <= 5; ++c) {
      if (c > 1) text.push_back(static_cast<char>(AM));
      text += v.string_at(static_cast<uint32_t>(pos[c]));
    }
  } else if (category >= 0 && category <= 5) {
    text = v.string_at(static_cast<uint32_t>(pos[category]));
  } else {
    return -3;
  }
  // The buffer passes to the caller, who frees it with KQfree as nls_collation_name does. *out is
  // not touched on failure.
  STR s = new_str(text);
  if (s.length < 0) return -6;
  *out = s;
  return 0;
}

KQ_EXPORT int NLSLCListLocales(STR *result) {
  Blocks v;
  if (!NLSlcmode || !attached(v)) return -1;
  std::string text;
  for (uint32_t i = 0, n = v.locales(); i < n; ++i) {
    const std::string_view name = v.locale_name(i);
    if (name == "OFF" || name == "DEFAULT") continue;
    // The number after a name is the sum of its categories' data sizes: 2048 and 100 would be
    // listed as 2148.
    uint32_t sum = 0;
    for (int c = 0; c < NLSLC_CATEGORIES; ++c)
      sum += CatRecord::read(v.record(i, c)).size;
    if (!text.empty()) text.push_back(static_cast<char>(AM));
    text += name;
    text.push_back(static_cast<char>(VM));
    text += std::to_string(sum);
  }
  STR s = new_str(text);
  if (s.length < 0) return -6;
  *result = s;
  return 0;
}

KQ_EXPORT int NLSLCLocaleInfo(int category, STR *result) {
  Blocks v;
  if (!NLSlcmode || !attached(v)) return -1;
  if (category < 0 || category > NLSLC_WEIGHTS) return -3;
  const CatRecord r = CatRecord::read(NLSLCGlobal.current[category]);
  std::string out(r.type != 0 ? v.string_at(r.name) : std::string_view());
  // Opens a new field and puts value marks between its numbers: {97, 4} adds a field mark, 97, a
  // value mark and 4.
  auto line = [&](std::initializer_list<long long> values) {
    out.push_back(static_cast<char>(AM));
    bool first = true;
    for (long long x : values) {
      if (!first) out.push_back(static_cast<char>(VM));
      out += std::to_string(x);
      first = false;
    }
  };
  if (r.type == NLSLC_TYPE_STRINGS) {
    for (uint32_t k = 0; k < r.count; ++k) {
      std::string_view s;
      v.item(r, static_cast<int>(k) + 2, s);
      out.push_back(static_cast<char>(AM));
      out += s;
    }
  } else if (r.type == NLSLC_TYPE_CHARS) {
    // The entries that differ from the "DEFAULT" locale's.
    const CatRecord def = v.locales() > 1 ? CatRecord::read(v.record(1, NLSLC_CTYPE)) : CatRecord{};
    for (uint32_t cp = 0; cp < r.count; ++cp) {
      const unsigned char *e = v.char_entry(r, cp), *d = v.char_entry(def, cp);
      // A code point for which the default locale has no entry cannot be compared, so it is
      // listed.
      if (e == nullptr || (d != nullptr && std::memcmp(e, d, 8) == 0)) continue;
      // Case values equal to the code point are left out. With flags 4, code point 48 mapping to
      // itself gives 48 and 4, while 97 with upper case 65 gives 97, 4, 65 and 97.
      const uint32_t flags = load_le32(e), up = load_le16(e + 4), low = load_le16(e + 6);
      if (up == cp && low == cp)
        line({cp, flags});
      else
        line({cp, flags, up, low});
    }
  } else if (r.type == NLSLC_TYPE_WORDS) {
    for (uint32_t cp = 0; cp < r.count; ++cp) {
      const unsigned char *e = v.word_entry(r, cp);
      // The top bit is the flag that add_group stores: 0x80000005 is listed as 5 and 1, and
      // 0x00000005 as 5. The code point is not written, since the field's position gives it.
      const uint32_t w = e ? load_le32(e) : 0;
      if (w & 0x80000000u)
        line({w & 0x7FFFFFFF, 1});
      else
        line({w});
    }
  }
  STR s = new_str(out);
  if (s.length < 0) return -6;
  *result = s;
  return 0;
}

} // extern "C"
