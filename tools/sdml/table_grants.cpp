// GRANT and REVOKE: the permission entries of a table's descriptor, one
// per user (PUBLIC is user -1), each with the bits of the six privileges,
// their grant options, and the columns UPDATE and REFERENCES are limited
// to (an empty list limits nothing).
//
// The table's owner and an SQL administrator may grant and revoke every
// privilege; another user only those it holds WITH GRANT OPTION, and a
// column-limited grant option only on its columns.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "sql_tables.h"
#include "table_files.h"
#include "velmora/kqusers.h"
#include "velmora/sqlinfo.h"

namespace velmora::sdml {
namespace {

constexpr int kGrantShift = 6; // a privilege's grant option is its bit shifted by this
constexpr int32_t kPublic = -1;
constexpr int kKeyColumnBase = 30000; // column number of key part k: this + k
constexpr uint32_t kOwnBits = SQLP_SELECT | SQLP_INSERT | SQLP_DELETE | SQLP_UPDATE | SQLP_ALTER | SQLP_REFERENCES;

// A permission entry as lists of column numbers (empty: no limit).
struct Permission {
  uint32_t bits = 0;
  std::array<std::vector<int16_t>, 4> lists;
};

// The list and the privilege bit of each list of an entry.
constexpr struct {
  int list;
  uint32_t bit;
} kLists[] = {{SQLP_LIST_UPDATE, SQLP_UPDATE},
              {SQLP_LIST_REFERENCES, SQLP_REFERENCES},
              {SQLP_LIST_GRANT_UPDATE, SQLP_UPDATE << kGrantShift},
              {SQLP_LIST_GRANT_REFERENCES, SQLP_REFERENCES << kGrantShift}};

std::vector<int16_t> list_of(const int16_t *l) {
  if (l == nullptr || l[0] <= 0) return {};
  return std::vector<int16_t>(l + 1, l + 1 + l[0]);
}

// The entry of a user; found false when there is none.
Permission permission_of(const SICA *rec, int32_t user, bool *found) {
  Permission p;
  sicaperm *s = DBget_sica_permission(rec, user);
  *found = SICA_RC(s) == 1;
  if (!*found) return p;
  p.bits = s->privs & SQLP_ALL;
  for (int i = 0; i < 4; ++i)
    p.lists[static_cast<size_t>(i)] = list_of(s->lists[i]);
  DBfree_kqsica(s);
  return p;
}

// The entry stored again (added, replaced, or taken out when it grants
// nothing).
void store_permission(SicaHolder &h, int32_t user, const Permission &p, bool existed) {
  if (p.bits == 0) {
    if (existed) edited(h.rec, DBdelete_sica_permission(h.rec, user), "the permission entry");
    return;
  }
  std::array<std::vector<int16_t>, 4> counted;
  sicaperm s{};
  s.privs = p.bits;
  for (size_t i = 0; i < 4; ++i) {
    if (p.lists[i].empty()) continue;
    counted[i].push_back(static_cast<int16_t>(p.lists[i].size()));
    counted[i].insert(counted[i].end(), p.lists[i].begin(), p.lists[i].end());
    s.lists[i] = counted[i].data();
  }
  edited(h.rec, existed ? DBput_sica_permission(h.rec, &s, user) : DBadd_sica_permission(h.rec, &s, user),
         "the permission entry");
}

std::vector<int16_t> column_numbers(const SICA *rec, const std::vector<std::string> &names, const std::string &table) {
  std::vector<int16_t> out;
  for (const std::string &n : names) {
    sicacol *c = DBget_sica_column(rec, 0, 0, n.c_str());
    if (SICA_RC(c) != 1) throw Refused(n + " is not a column of " + table);
    const int number = c->keypart > 0 ? kKeyColumnBase + c->keypart : c->fieldpos;
    DBfree_sica_column(c);
    if (std::find(out.begin(), out.end(), number) == out.end()) out.push_back(static_cast<int16_t>(number));
  }
  return out;
}

std::vector<int32_t> grantees(const Privileges &p) {
  std::vector<int32_t> out;
  for (const std::string &g : p.grantees) {
    if (g == "PUBLIC") {
      out.push_back(kPublic);
      continue;
    }
    const kq_passwd *pw = velmora::getpwnam(g.c_str());
    if (pw == nullptr) throw Refused("there is no user named " + g);
    out.push_back(static_cast<int32_t>(pw->pw_uid));
  }
  return out;
}

std::string privilege_names(uint32_t bits) {
  static const char *const kNames[] = {"SELECT", "INSERT", "DELETE", "UPDATE", "ALTER", "REFERENCES"};
  std::vector<std::string> out;
  for (int i = 0; i < 6; ++i)
    if ((bits & (1u << i)) != 0) out.push_back(kNames[i]);
  return join(out, ',');
}

// The session may hand on (or take back) the privileges asked: as owner or
// administrator every one; otherwise those it holds with grant option, and
// a column-limited grant option only on its own columns.
void may_grant(const SqlTable &t, const Privileges &asked, const std::vector<int16_t> &update,
               const std::vector<int16_t> &references) {
  sicaperm *p = DBeffective_privs(t.descriptor.rec());
  if (SICA_RC(p) != 1) throw Refused("the privileges on " + t.name + " cannot be read");
  const bool owner = p->owner != 0;
  const uint32_t grantable = (p->privs >> kGrantShift) & kOwnBits;
  const std::vector<int16_t> limited_update = list_of(p->lists[SQLP_LIST_GRANT_UPDATE]);
  const std::vector<int16_t> limited_refs = list_of(p->lists[SQLP_LIST_GRANT_REFERENCES]);
  DBfree_kqsica(p);
  if (owner || is_sql_administrator()) return;
  const uint32_t missing = asked.bits & ~grantable;
  if (missing != 0) throw Refused("you may not grant " + privilege_names(missing) + " on " + t.name);
  auto within = [](const std::vector<int16_t> &limit, const std::vector<int16_t> &cols) {
    if (limit.empty()) return true;
    if (cols.empty()) return false;
    return std::all_of(cols.begin(), cols.end(),
                       [&](int16_t c) { return std::find(limit.begin(), limit.end(), c) != limit.end(); });
  };
  if (((asked.bits & SQLP_UPDATE) != 0 && !within(limited_update, update)) ||
      ((asked.bits & SQLP_REFERENCES) != 0 && !within(limited_refs, references)))
    throw Refused("you may grant UPDATE and REFERENCES on " + t.name + " only on the columns of your grant option");
}

// A grant of a column-limited privilege: a list given adds its columns
// unless the privilege was held on every column already; no list lifts
// the limit.
void grant_columns(bool held, std::vector<int16_t> &list, const std::vector<int16_t> &cols) {
  if (cols.empty()) {
    list.clear();
    return;
  }
  if (held && list.empty()) return;
  for (int16_t c : cols)
    if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
}

// A revoke of some columns of a column-limited privilege: they leave the
// list, and the privilege goes when none is left.
void revoke_columns(Permission &p, uint32_t bit, int list, const std::vector<int16_t> &cols,
                    const std::string &table) {
  if ((p.bits & bit) == 0) return;
  std::vector<int16_t> &l = p.lists[static_cast<size_t>(list)];
  if (l.empty())
    throw Refused(privilege_names((bit | bit >> kGrantShift) & kOwnBits) + " on " + table +
                  " is held on every column: revoke it whole");
  for (int16_t c : cols)
    l.erase(std::remove(l.begin(), l.end(), c), l.end());
  if (l.empty()) p.bits &= ~bit;
}

} // namespace

void grant_privileges(const Statement &st) {
  SqlTable t = open_sql_table(st.name, DBO_ALLOW_T41);
  const Privileges &asked = st.privileges;
  const std::vector<int16_t> update = column_numbers(t.descriptor.rec(), asked.update_columns, t.name);
  const std::vector<int16_t> refs = column_numbers(t.descriptor.rec(), asked.reference_columns, t.name);
  may_grant(t, asked, update, refs);
  const std::vector<int32_t> users = grantees(asked);
  SicaHolder h(t.descriptor);
  const uint32_t bits = asked.bits | (asked.grant_option ? asked.bits << kGrantShift : 0);
  for (int32_t user : users) {
    bool existed = false;
    Permission p = permission_of(h.rec, user, &existed);
    for (const auto &l : kLists)
      if ((bits & l.bit) != 0)
        grant_columns((p.bits & l.bit) != 0, p.lists[static_cast<size_t>(l.list)],
                      (l.bit & (SQLP_UPDATE | SQLP_UPDATE << kGrantShift)) != 0 ? update : refs);
    p.bits |= bits;
    store_permission(h, user, p, existed);
  }
  store_descriptor(t.file->fd(), h.rec, true);
}

void revoke_privileges(const Statement &st) {
  SqlTable t = open_sql_table(st.name, DBO_ALLOW_T41);
  const Privileges &asked = st.privileges;
  const std::vector<int16_t> update = column_numbers(t.descriptor.rec(), asked.update_columns, t.name);
  const std::vector<int16_t> refs = column_numbers(t.descriptor.rec(), asked.reference_columns, t.name);
  may_grant(t, asked, update, refs);
  const std::vector<int32_t> users = grantees(asked);
  SicaHolder h(t.descriptor);
  // Revoking a privilege takes its grant option with it; GRANT OPTION FOR
  // takes the grant option alone.
  const uint32_t bits = (asked.grant_option ? 0 : asked.bits) | asked.bits << kGrantShift;
  for (size_t i = 0; i < users.size(); ++i) {
    bool existed = false;
    Permission p = permission_of(h.rec, users[i], &existed);
    if (!existed) throw Refused(asked.grantees[i] + " holds no privileges on " + t.name);
    uint32_t by_column = 0;
    for (const auto &l : kLists) {
      const std::vector<int16_t> &cols = (l.bit & (SQLP_UPDATE | SQLP_UPDATE << kGrantShift)) != 0 ? update : refs;
      if ((bits & l.bit) == 0 || cols.empty()) continue;
      revoke_columns(p, l.bit, l.list, cols, t.name);
      by_column |= l.bit;
    }
    p.bits &= ~(bits & ~by_column);
    for (const auto &l : kLists)
      if ((p.bits & l.bit) == 0) p.lists[static_cast<size_t>(l.list)].clear();
    store_permission(h, users[i], p, existed);
  }
  store_descriptor(t.file->fd(), h.rec, true);
}

} // namespace velmora::sdml
