// Giving the SQL catalog of a new installation to the installing user
// (port_sqlbe): the owner in the table descriptor (SICA) of each catalog
// table, the "CATALOG" schema record, the catalog owner among the SQL users
// and the eight "KQ_TABLES" records of the catalog's own tables.
//
// The catalog lies under the home directory in "sql/catalog/". Every line
// this prints goes to standard output as it stands; each failure returns at
// once with its code, and the table being worked on is closed on every
// path, a failed descriptor write included.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../sqlcatalog/sica_layout.h"
#include "record_text.h"
#include "velmora/admin_utilities.h"
#include "velmora/fdesc.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/kqpaths.h"
#include "velmora/service.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

namespace velmora::admin {
namespace {

constexpr char kCatalogDir[] = "sql/catalog";
constexpr char kSchemaRecord[] = "CATALOG";
constexpr char kProblem[] = "A Problem has occured during the SQL Catalog installation.\n";
constexpr char kOwnerRule[] = "Owner must be root, kqsql or zazer.\n";
// The effective privileges a catalog table is opened with here: read,
// write and delete.
constexpr uint32_t kAllRights = SQLA_WRITE | SQLA_READ | SQLA_DELETE;
// The fields of a "KQ_USERS" record and of a "KQ_TABLES" record.
constexpr int kAdminField = 1, kPrivField = 2, kLoginField = 3, kSchemasField = 4, kTablesField = 5;
constexpr int kOwnerField = 1, kDataPathField = 6, kDictPathField = 7;

// The three users that can own the catalog: the root user (the system
// account on the original platform), "kqsql" and "zazer"; the record of
// the last one is the model for any other login name.
constexpr const char *kOwners[] = {"root", "kqsql", "zazer"};
constexpr int kModelOwner = 2;
constexpr const char *kOwnerWriteFailure[] = {"Cannot write root owner record to KQ_USERS file!\n",
                                              "Cannot write kqsql owner record to KQ_USERS file!\n",
                                              "Cannot write zazer owner record to KQ_USERS file!\n"};
constexpr const char *kOtherWriteFailure[] = {"Cannot write root record to KQ_USERS file!\n",
                                              "Cannot write kqsql record to KQ_USERS file!\n",
                                              "Cannot write zazer record to KQ_USERS file!\n"};
// The catalog tables the catalog owner holds, in the order they are added.
constexpr const char *kOwnedTables[] = {"KQ_TABLES", "KQ_COLUMNS", "KQ_SCHEMA",
                                        "KQ_VIEWS",  "KQ_ASSOC",   "KQ_USERS"};

// Codes of one descriptor stamp: the open, no or an unreadable descriptor,
// the write.
struct StampCodes {
  const char *table;
  int open, read, write;
};
constexpr StampCodes kFirstStamps[] = {
    {"KQ_ASSOC", 1, 2, 3}, {"KQ_COLUMNS", 4, 5, 6}, {"KQ_VIEWS", 7, 8, 9}, {"KQ_SCHEMA", 10, 11, 12}};
constexpr StampCodes kUsersStamp{"KQ_USERS", 17, 18, 19};
constexpr StampCodes kTablesStamp{"KQ_TABLES", 25, 26, 27};
constexpr int kSchemaOpen = 13, kSchemaMissing = 14, kSchemaWrite = 15, kSchemaLocked = 16;
constexpr int kUsersOpen = 20, kNoOwners = 21, kUsersWrite = 23, kNoCatalogOwner = 24;
constexpr int kTablesOpen = 28, kTablesWrite = 29, kTablesRead = 30;

void say(const char *text, const std::string &arg = {}) {
  std::printf(text, arg.c_str());
  std::fflush(stdout);
}

std::string home_prefix() {
  std::string home = DBshmseg != nullptr ? ms_home(DBshmseg) : nt_kqrptr();
  if (!home.empty() && home.back() != '/') home += '/';
  return home;
}

std::string catalog_path(const std::string &table) {
  return home_prefix() + kCatalogDir + "/" + table;
}

// Opens a catalog table writable with every right (the table itself, not
// through its SQL table information: the catalog is being moved).
bool open_table(OpenedFile &file, const std::string &path) {
  if (!file.open(path, DBO_KEEP_MANAGED | DBO_SQL_ANYWAY)) {
    say("Could not open %s.\n", path);
    return false;
  }
  DBset_write(file.fd());
  if (file.fd()->fd_sqlinfo != nullptr) file.fd()->fd_sqlinfo->si_access = kAllRights;
  return true;
}

// Sets the owner of a decoded descriptor and its checksum; its size.
int32_t set_owner(SICA *rec, int32_t length, int32_t uid) {
  const velmora::sqlcatalog::HeaderMap *m = length > 23 ? velmora::sqlcatalog::header_map(rec) : nullptr;
  const int owner_at = m != nullptr ? m->owner : velmora::sqlcatalog::v0::kOwner;
  const int size_at = m != nullptr ? m->size : velmora::sqlcatalog::v0::kSize;
  const int sum_at = m != nullptr ? m->checksum : velmora::sqlcatalog::v0::kChecksum;
  int32_t size = static_cast<int32_t>(load_le32(rec + size_at));
  if (size <= 0 || size > length) size = length;
  store_le32(rec + owner_at, static_cast<uint32_t>(uid));
  store_le32(rec + sum_at, 0);
  store_le32(rec + sum_at, static_cast<uint32_t>(DBcsumSICA(rec, size)));
  return size;
}

// Stamps the owner into a table's descriptor: 0 or the failure's code.
int stamp_owner(const StampCodes &codes, int32_t uid) {
  const std::string path = catalog_path(codes.table);
  OpenedFile file;
  if (!open_table(file, path)) return codes.open;
  int32_t length = 0;
  unsigned char *stored = DBreadSICA(file.fd(), &length);
  if (stored == nullptr) {
    say("This file is NOT an sql file.\n");
    return codes.read;
  }
  if (stored == reinterpret_cast<unsigned char *>(-1) || length <= 0) {
    say("Warning:  SICA information could not be read properly!!\n");
    return codes.read;
  }
  SICA *rec = DBdecodeSICA(stored, length);
  if (rec == nullptr || SICA_RC(rec) != 1) {
    say("Warning:  SICA information could not be read properly!!\n");
    return codes.read;
  }
  const int32_t size = set_owner(rec, length, uid);
  unsigned char *encoded = DBencodeSICA(rec, size);
  if (SICA_RC(encoded) != 1 || DBupdateSICA(file.fd(), encoded, size, 1) != 0) {
    if (SICA_RC(encoded) == 1) KQfree(encoded);
    say("cannot write the sica into %s.\n", path);
    return codes.write;
  }
  KQfree(encoded);
  return 0;
}

int port_schema(int32_t uid) {
  const std::string path = catalog_path("KQ_SCHEMA");
  OpenedFile file;
  if (!open_table(file, path)) return kSchemaOpen;
  int status = 0;
  std::string rec = file.read(kSchemaRecord, &status);
  if (status == 1) {
    say("Unable read CATALOG from KQ_SCHEMA.\n");
    say(kProblem);
    return kSchemaMissing;
  }
  if (status != 0) {
    say("Record CATALOG is locked. Please try again.\n");
    return kSchemaLocked;
  }
  set_field(rec, 1, std::to_string(uid));
  set_field(rec, 2, home_prefix() + kCatalogDir);
  if (!file.write(kSchemaRecord, rec)) {
    say("Cannot write to %s.\n", path);
    return kSchemaWrite;
  }
  return 0;
}

// Takes every value "CATALOG" out of field 4 with the value at the same
// place of field 5, from the last to the first; whether one was there.
bool drop_catalog_pairs(std::string &rec) {
  std::vector<std::string> schemas, tables;
  const std::string f4 = field(rec, kSchemasField), f5 = field(rec, kTablesField);
  const int n = f4.empty() ? 0 : static_cast<int>(std::count(f4.begin(), f4.end(), static_cast<char>(VM))) + 1;
  const int m = f5.empty() ? 0 : static_cast<int>(std::count(f5.begin(), f5.end(), static_cast<char>(VM))) + 1;
  for (int v = 1; v <= n; ++v)
    schemas.push_back(piece(f4, static_cast<char>(VM), v));
  for (int v = 1; v <= m; ++v)
    tables.push_back(piece(f5, static_cast<char>(VM), v));
  bool found = false;
  for (size_t v = schemas.size(); v-- > 0;) {
    if (schemas[v] != kSchemaRecord) continue;
    found = true;
    schemas.erase(schemas.begin() + static_cast<std::ptrdiff_t>(v));
    if (v < tables.size()) tables.erase(tables.begin() + static_cast<std::ptrdiff_t>(v));
  }
  const auto join = [](const std::vector<std::string> &values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i)
      out += (i > 0 ? std::string(1, static_cast<char>(VM)) : std::string()) + values[i];
    return out;
  };
  if (found) {
    set_field(rec, kSchemasField, join(schemas));
    set_field(rec, kTablesField, join(tables));
  }
  return found;
}

void append_value(std::string &rec, int f, const std::string &v) {
  std::string now = field(rec, f);
  if (!now.empty()) now += static_cast<char>(VM);
  set_field(rec, f, now + v);
}

int port_users(const std::string &login) {
  OpenedFile file;
  if (!open_table(file, catalog_path("KQ_USERS"))) return kUsersOpen;
  std::string recs[3];
  bool exists[3] = {};
  for (int i = 0; i < 3; ++i) {
    int status = 0;
    recs[i] = file.read(kOwners[i], &status);
    exists[i] = status == 0;
  }
  if (!exists[0] && !exists[1] && !exists[2]) {
    say(kProblem);
    say("Unable to read owner records from KQ_USERS file.\n");
    say(kOwnerRule);
    return kNoOwners;
  }
  bool any = false;
  for (int i = 0; i < 3; ++i)
    if (exists[i] && drop_catalog_pairs(recs[i])) any = true;
  if (!any) {
    say(kProblem);
    say("Unable to locate catalog owner in KQ_USERS file.\n");
    say(kOwnerRule);
    return kNoCatalogOwner;
  }
  int owner = kModelOwner;
  for (int i = 0; i < kModelOwner; ++i)
    if (login == kOwners[i]) owner = i;
  std::string &rec = recs[owner];
  set_field(rec, kAdminField, "YES");
  set_field(rec, kPrivField, "YES");
  set_field(rec, kLoginField, login);
  for (const char *table : kOwnedTables) {
    append_value(rec, kSchemasField, kSchemaRecord);
    append_value(rec, kTablesField, table);
  }
  if (!file.write(login, rec)) {
    say(kProblem);
    say(kOwnerWriteFailure[owner]);
    return kUsersWrite;
  }
  for (int i = 0; i < 3; ++i) {
    if (i == owner || !exists[i]) continue;
    set_field(recs[i], kAdminField, "NO");
    set_field(recs[i], kLoginField, login);
    if (!file.write(kOwners[i], recs[i])) {
      say(kProblem);
      say(kOtherWriteFailure[i]);
      return kUsersWrite;
    }
  }
  return 0;
}

int port_tables(int32_t uid) {
  OpenedFile file;
  if (!open_table(file, catalog_path("KQ_TABLES"))) return kTablesOpen;
  struct Entry {
    const char *name, *data;
  };
  const Entry entries[] = {{"KQ_TABLES", "KQ_TABLES"},
                           {"KQ_COLUMNS", "KQ_COLUMNS"},
                           {"KQ_SCHEMA", "KQ_SCHEMA"},
                           {"KQ_VIEWS", "KQ_VIEWS"},
                           {"KQ_ASSOC", "KQ_ASSOC"},
                           {"KQ_USERS", "KQ_USERS"},
                           {"KQ_USERS_TABLE_LIST", "KQ_USERS"},
                           {"KQ_USERS_PERM_LIST", "KQ_USERS"}};
  for (const Entry &e : entries) {
    const std::string key = std::string(kSchemaRecord) + static_cast<char>(TM) + e.name;
    int status = 0;
    std::string rec = file.read(key, &status);
    if (status != 0) {
      say("Unable read record from KQ_TABLES.\n");
      return kTablesRead;
    }
    set_field(rec, kOwnerField, std::to_string(uid));
    set_field(rec, kDataPathField, catalog_path(e.data));
    set_field(rec, kDictPathField, catalog_path(std::string("D_") + e.data));
    if (!file.write(key, rec)) {
      say("Cannot write to KQ_TABLES.\n");
      return kTablesWrite;
    }
  }
  return 0;
}

} // namespace
} // namespace velmora::admin

using namespace velmora::admin;

extern "C" KQ_EXPORT int port_sqlbe(int records_only, const char *login, int uid) {
  const std::string name = login != nullptr ? login : "";
  if (records_only == 0)
    for (const StampCodes &c : kFirstStamps)
      if (const int code = stamp_owner(c, uid); code != 0) return code;
  if (const int code = port_schema(uid); code != 0) return code;
  if (records_only == 0) {
    if (const int code = stamp_owner(kUsersStamp, uid); code != 0) return code;
    if (const int code = port_users(name); code != 0) return code;
    if (const int code = stamp_owner(kTablesStamp, uid); code != 0) return code;
  }
  return port_tables(uid);
}
