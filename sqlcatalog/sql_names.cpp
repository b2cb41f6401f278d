// SQL names made file pointers: tables of other schemas, the unnesting
// virtual tables (table, "_", a multivalued column, a phrase or a
// controlling attribute), the dictionary of dictionaries for "@TMP" and the
// trigger rows' tables; the account's schema name; the VOC pointers SQL
// writes for tables of other schemas.
#include <cstring>
#include <string>

#include "catalog_file.h"
#include "query_text.h"
#include "sica_layout.h"
#include "velmora/account.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/query_catalog.h"

namespace velmora::qcat {

namespace {

// A catalog table of the session: opened on first need, a failed open
// remembered; kept open for the session.
struct SessionFile {
  const char *relative;
  fdesc fd{};
  int state = 0; // 0 not tried, 1 open, -1 the open failed
};
SessionFile g_tables{"sql/catalog/KQ_TABLES"};
SessionFile g_schema{"sql/catalog/KQ_SCHEMA"};

fdesc *session_file(SessionFile &f) {
  if (f.state == 1 && !f.fd.fd_isopen) f = SessionFile{f.relative}; // closed with the session's files
  if (f.state == 0) {
    char *path = velmora::sqlcatalog::copy_text(velmora::sqlcatalog::home_path(f.relative));
    int status = 0;
    f.state = DBopen(&f.fd, path, &status, 0) == 1 ? 1 : -1;
    if (f.state != 1) KQfree(path);
  }
  return f.state == 1 ? &f.fd : nullptr;
}

} // namespace

fdesc *kq_tables() {
  return session_file(g_tables);
}
fdesc *kq_schema() {
  return session_file(g_schema);
}

bool read_record(fdesc *fd, const std::string &id, std::string *out) {
  if (fd == nullptr) return false;
  int status = 0;
  STR rec = DBread(fd, view(id), &status);
  if (status == 0) *out = text(rec);
  if (rec.data != nullptr && rec.length > 0) KQfree(rec.data);
  return status == 0;
}

std::string voc_file_path(const std::string &name, bool dict) {
  if (!VOC.fd_isopen || name.empty()) return {};
  int keyword = 0;
  char *p = DBkeyfile(&VOC, dict ? 4 : 0, dict ? "DICT" : "", static_cast<int>(name.size()), name.c_str(), &keyword);
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) return {};
  std::string out(p);
  KQfree(p);
  return out;
}

} // namespace velmora::qcat

namespace {

using namespace velmora::qcat;

bool same_caseless(const std::string &a, const char *b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != b[i]) return false;
  return true;
}

// Whether a dictionary item may be unnested: multivalued and outside an
// association, or a phrase.
bool unnestable(const std::string &item) {
  const std::string type = field(item, 1);
  if (type.size() >= 2 && upper(type[0]) == 'P' && upper(type[1]) == 'H') return true;
  const char t = type.empty() ? '\0' : upper(type[0]);
  if (t == 'D' || t == 'I') {
    const std::string f6 = field(item, 6);
    return !f6.empty() && upper(f6[0]) == 'M' && field(item, 7).empty();
  }
  if (same_caseless(type, "A") || same_caseless(type, "S")) {
    const std::string f4 = field(item, 4);
    if (starts_with(f4, "D;")) return false;
    const std::string f2 = field(item, 2);
    if ((f2.empty() || f2 == "0") && field(item, 8).empty()) return false;
    const std::string f5 = field(item, 5);
    if (f5 == "S") return false;
    if (f5 == "M") return true;
    return f4.size() >= 3 && starts_with(f4, "C;");
  }
  return false;
}

// The item read from the dictionary at path, or through the VOC's
// dictionary of the table: false when the dictionary cannot be opened or
// holds no such item.
bool read_dict_item(const std::string &dict_path, const std::string &voc_table, const std::string &id,
                    std::string *out) {
  fdesc fd{};
  int opened = 0;
  if (!voc_table.empty()) {
    opened = DBopenfile(&fd, 4, "DICT", static_cast<int>(voc_table.size()), voc_table.c_str()) == 0;
  } else {
    char *p = velmora::sqlcatalog::copy_text(dict_path);
    int status = 0;
    opened = DBopen(&fd, p, &status, 0) == 1;
    if (!opened) KQfree(p);
  }
  if (!opened) return false;
  const bool found = read_record(&fd, id, out);
  DBclose(&fd);
  return found;
}

bool voc_entry_exists(const std::string &id) {
  std::string rec;
  return VOC.fd_isopen && read_record(&VOC, id, &rec);
}

} // namespace

extern "C" {

KQ_EXPORT void GetAccountSchema(void) {
  char *name = voc_schema_name();
  if (name == nullptr) return;
  release(SqlAccountSchema);
  SqlAccountSchema = owned(std::string_view(name));
  KQfree(name);
}

KQ_EXPORT STR MakeDictDictPointer(STR data_path) {
  return owned(file_pointer(text(data_path), velmora::sqlcatalog::home_path("DICT.DICT"), nullptr));
}

KQ_EXPORT STR MakeRemoteDictPointer(STR, STR schema, STR table) {
  std::string rec;
  std::string data, dict;
  const std::string key = text(schema) + static_cast<char>(TM) + text(table);
  if (read_record(kq_tables(), key, &rec)) {
    data = field(rec, 6);
    dict = field(rec, 7);
  } else {
    if (!voc_entry_exists(text(table))) return STR{0, nullptr};
    data = voc_file_path(text(table), false);
    dict = voc_file_path(text(table), true);
  }
  return owned(file_pointer(data, dict, nullptr));
}

KQ_EXPORT STR ResolveFileName(STR qualified) {
  const std::string name = text(qualified);
  if (name.find('_') == std::string::npos) return STR{0, nullptr};
  if (SqlAccountSchema.length == 0) GetAccountSchema();
  const std::string account = text(SqlAccountSchema);
  for (std::size_t split = name.find('_'); split != std::string::npos; split = name.find('_', split + 1)) {
    if (LexCatalog.qualified && LexCatalog.table_mark > 0 && split != static_cast<std::size_t>(LexCatalog.table_mark))
      continue;
    const std::string table_part = name.substr(0, split);
    const std::string item_name = name.substr(split + 1);
    const std::size_t tm = table_part.find(static_cast<char>(TM));
    if (tm == std::string::npos || item_name.empty()) continue;
    std::string tables_rec, item, data, dict;
    if (read_record(kq_tables(), table_part, &tables_rec)) {
      data = field(tables_rec, 6);
      dict = field(tables_rec, 7);
      if (!read_dict_item(dict, "", item_name, &item)) continue;
    } else {
      if (account.empty() || table_part.compare(0, tm, account) != 0 || tm != account.size())
        return STR{0, nullptr}; // a table of another schema that the catalog does not know
      const std::string table = table_part.substr(tm + 1);
      if (!voc_entry_exists(table)) continue;
      if (!read_dict_item("", table, item_name, &item)) continue;
      data = voc_file_path(table, false);
      dict = voc_file_path(table, true);
    }
    if (!unnestable(item)) continue;
    return owned(file_pointer(data, dict, &item_name));
  }
  return STR{0, nullptr};
}

KQ_EXPORT STR MakeRemoteFilePointer(STR id, STR tables_record, STR qualified, int force) {
  const std::string rec = text(tables_record);
  const std::string made = file_pointer(field(rec, 6), field(rec, 7), nullptr, false);
  if (starts_with(field(rec, 2), "A") && kq_tables() != nullptr) {
    // An association table: the item unnested follows the base table's
    // name and "_" in the qualified name. No VOC entry is made for it.
    const std::string q = text(qualified);
    const std::size_t tm = q.find(static_cast<char>(TM));
    const std::string after = tm == std::string::npos ? q : q.substr(tm + 1);
    const std::size_t skip = field(rec, 3).size() + 1;
    const std::string item = after.size() > skip ? after.substr(skip) : std::string();
    return owned(file_pointer(field(rec, 6), field(rec, 7), &item));
  }
  if (!VOC.fd_isopen) return STR{0, nullptr};
  int status = 0;
  STR stored = DBReadLock(&VOC, id, &status, LK_READ | LK_READU, LK_WAIT);
  const std::string old = text(stored);
  if (stored.data != nullptr && stored.length > 0) KQfree(stored.data);
  if (status == 0 && !force) {
    DBrelease(&VOC, id);
    if (old != made) {
      warning(KQMSG_NAME_EXISTS, text(id).c_str());
      return STR{0, nullptr};
    }
    return owned(old);
  }
  int wstatus = 0;
  if (DBwrite(&VOC, id, view(made), 0, &wstatus) != 0) {
    DBrelease(&VOC, id);
    warning(KQMSG_VOC_WRITE_FAILED, text(id).c_str());
    return STR{0, nullptr};
  }
  return owned(made);
}

} // extern "C"
