// Shared pieces of the SQL table descriptor tests: an owned record, the
// edit table (every kind of entry, added in the order a data-definition
// program would add them, with the calls that take each one out again),
// byte helpers, and an engine attached in a child process for the tests
// that store records in files.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "sica_table.h"
#include "test_home.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/filecreate.h"
#include "velmora/kqstr.h"
#include "velmora/le_coding.h"
#include "velmora/sica.h"

namespace velmora::test {

using Bytes = std::vector<unsigned char>;

inline std::int32_t i32(const unsigned char *p, int at) {
  return static_cast<std::int32_t>(load_le32(p + at));
}

// A record owned by the test; each edit replaces it.
class Sica {
public:
  Sica() = default;
  explicit Sica(SICA *r) : p_(r) {}
  ~Sica() { reset(nullptr); }
  Sica(const Sica &) = delete;
  Sica &operator=(const Sica &) = delete;
  Sica(Sica &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }

  SICA *get() const { return p_; }
  std::int32_t size() const { return i32(p_, 120); }
  Bytes bytes() const { return Bytes(p_, p_ + size()); }
  // Takes an edit's result, which must be a new record, in place of the old.
  void apply(SICA *next, const char *what = "") {
    ASSERT_EQ(SICA_RC(next), 1) << what << " gave " << SICA_RC(next);
    reset(next);
  }
  void reset(SICA *r) {
    if (p_ != nullptr && SICA_RC(p_) == 1 && p_ != r) KQfree(p_);
    p_ = r;
  }
  // A copy in a new block (for routines that consume their input).
  SICA *copy() const {
    auto *c = static_cast<SICA *>(KQmalloc(static_cast<std::size_t>(size())));
    std::memcpy(c, p_, static_cast<std::size_t>(size()));
    return c;
  }
  // Sets the checksum field, as a caller does before storing.
  void seal() { store_le32(p_ + 116, static_cast<std::uint32_t>(DBcsumSICA(p_, size()))); }

private:
  SICA *p_ = nullptr;
};

inline Bytes from_string(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

// The edit table. Base parts first (what the interface cannot take out
// again: the columns and a unique constraint made from a column number),
// then one step per other kind of entry with its removal.
struct EditStep {
  const char *what;
  std::function<SICA *(SICA *)> add;
  std::function<SICA *(SICA *)> remove;
};

// The table ORDER_LINES of schema S1: key part ID, data columns NAME, QTY
// and PRICE (the last two multivalued, in association LINES).
inline void add_base(Sica &rec) {
  sicacol id = column("ID", SICA_COL_KEY | SICA_COL_NOTNULL, 2, 10, "", "10L");
  rec.apply(DBadd_sica_column(rec.get(), &id), "key part");
  sicacol name = column("NAME", SICA_COL_NOTNULL, 6, 30, "", "30T", nullptr, nullptr, "NN_NAME");
  rec.apply(DBadd_sica_column(rec.get(), &name), "NAME");
  sicacol qty =
      column("QTY", SICA_COL_MULTI | (3u << SICA_COL_DEFAULT_SHIFT), 0, 0, "MD0", "5R", "LINES", "0");
  rec.apply(DBadd_sica_column(rec.get(), &qty), "QTY");
  sicacol price = column("PRICE", SICA_COL_MULTI, 7, 9, "MD2", "9R", "LINES");
  rec.apply(DBadd_sica_column(rec.get(), &price), "PRICE");
  rec.apply(DBadd_sica_uniquec(rec.get(), nullptr, 7), "unique by column 7");
}

inline const std::vector<EditStep> &edit_steps() {
  static const std::vector<EditStep> steps = {
      {"CHECK constraint",
       [](SICA *r) {
         static unsigned char code[] = {0xAC, 0xE1, 0x00, 0x07, 0x01, 0x02};
         sicacons c{const_cast<char *>("CK_QTY"), const_cast<char *>("3"), const_cast<char *>("QTY >= 0"),
                    code, 6};
         return DBadd_sica_constraint(r, &c);
       },
       [](SICA *r) { return DBdelete_sica_constraint(r, "CK_QTY"); }},
      {"incoming reference, ON DELETE SET NULL",
       [](SICA *r) {
         sicarefer f{const_cast<char *>("FK_ORDER"),
                     const_cast<char *>("ORDERS"),
                     const_cast<char *>("S1"),
                     const_cast<char *>("2"),
                     const_cast<char *>("0 1"),
                     nullptr,
                     SICA_REF_INCOMING | (2u << SICA_REF_DELETE_SHIFT)};
         return DBadd_sica_refer(r, &f);
       },
       [](SICA *r) { return DBdelete_sica_refer(r, "FK_ORDER"); }},
      {"named unique constraint",
       [](SICA *r) {
         sicauniq u{const_cast<char *>("UQ_NAME"), const_cast<char *>("1"), const_cast<char *>("")};
         return DBadd_sica_uniquec(r, &u, 0);
       },
       [](SICA *r) { return DBdelete_sica_uniquec(r, "UQ_NAME"); }},
      {"association",
       [](SICA *r) {
         sicaassoc a{const_cast<char *>("LINES"), const_cast<char *>("2 3"), const_cast<char *>("10"),
                     0x2u | 0x40u | 0x10u, 2};
         return DBadd_sica_assoc(r, &a);
       },
       [](SICA *r) { return DBdelete_sica_assoc(r, "LINES"); }},
      {"permission of PUBLIC",
       [](SICA *r) {
         sicaperm p{0, 0x1u, {nullptr, nullptr, nullptr, nullptr}};
         return DBadd_sica_permission(r, &p, -1);
       },
       [](SICA *r) { return DBdelete_sica_permission(r, -1); }},
      {"permission of a user",
       [](SICA *r) {
         static std::int16_t update[] = {2, 30001, 2};
         sicaperm p{0, 0x1u | 0x8u | 0x200u, {update, nullptr, update, nullptr}};
         return DBadd_sica_permission(r, &p, 1001);
       },
       [](SICA *r) { return DBdelete_sica_permission(r, 1001); }},
      {"BEFORE INSERT trigger",
       [](SICA *r) {
         sicatrig t{const_cast<char *>("TR_INS"),
                    const_cast<char *>("dba"),
                    const_cast<char *>("*TRIG.INS"),
                    {},
                    0x1u,
                    0x12345678u};
         return DBadd_sica_trigger(r, &t);
       },
       [](SICA *r) { return DBdelete_sica_trigger(r, "TR_INS"); }},
      {"AFTER DELETE trigger",
       [](SICA *r) {
         sicatrig t{const_cast<char *>("TR_DEL"),
                    const_cast<char *>("dba"),
                    const_cast<char *>("*TRIG.DEL"),
                    {},
                    0x20u,
                    7u};
         return DBadd_sica_trigger(r, &t);
       },
       [](SICA *r) { return DBdelete_sica_trigger(r, "TR_DEL"); }},
  };
  return steps;
}

// The record of the edit table: create, base parts, every step.
inline Sica edited_record() {
  Sica rec(DBcreate_sica(5, "S1", "ORDER_LINES"));
  add_base(rec);
  for (const EditStep &s : edit_steps())
    rec.apply(s.add(rec.get()), s.what);
  return rec;
}


// A hashed file at path holding the record as its table descriptor
// (sealed, encoded and stored as a data-definition program stores it).
inline void make_table(const std::string &path, const Sica &rec) {
  make_sica_table(path, rec.get());
}

// Runs body in a child process attached to an engine of its own (the
// header latches need the lock tables); warnings only record their number.
template <class F> void in_engine(F body, const std::string &kqconfig = "") {
  const int rc = run_in_child([&] {
    AttachedEngine eng(kqconfig);
    if (!eng.ok()) return 2;
    Warnmode = 1;
    body(eng);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

} // namespace velmora::test
