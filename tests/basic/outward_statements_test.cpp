// The locale statements against the locale services they call, and the
// encryption-key statements against a key store of the test's own that
// records what it was handed: the texts, the caller flag, STATUS() and the
// ON ERROR clause.
#include "machine_fixture.h"

#include "velmora/nlslocale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora::test;
using A = ObjectAssembler;

extern "C" {
extern int32_t STATUS;
extern int ENCbasic_caller;
}

namespace {

struct KeyCall {
  std::string routine, a, b, c;
  int caller_flag;
};
std::vector<KeyCall> g_calls;
int g_answer = 0;       // what the key routines answer
int g_left_status = 0;  // the STATUS() a failing routine leaves

int answer(const std::string &routine, const char *a, const char *b, const char *c) {
  g_calls.push_back(KeyCall{routine, a ? a : "<none>", b ? b : "<none>", c ? c : "<none>", ENCbasic_caller});
  if (g_answer != 0 && g_left_status != 0) STATUS = g_left_status;
  return g_answer;
}

} // namespace

extern "C" {
int ENC_activate_key(const char *key, const char *password) {
  return answer("activate", key, password, nullptr);
}
int ENC_deactivate_key(const char *key, const char *password) {
  return answer("deactivate", key, password, nullptr);
}
int netDBactivatekey(const char *key, const char *password, const char *host, int activate) {
  return answer(activate ? "remote activate" : "remote deactivate", key, password, host);
}
int disable_dec_field(const char *file, const char *fields, int) {
  return answer("disable", file, fields, nullptr) == 0 ? 0 : -1;
}
int enable_dec_field(const char *file, const char *fields, int) {
  return answer("enable", file, fields, nullptr) == 0 ? 0 : -1;
}
}

namespace {

vdesc text_value(const std::string &s) {
  vdesc v{};
  str_store(STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))},
            &v, 0);
  return v;
}

// ONERROR; the statement (a, b, c); BRLNERR past the clause; clause: OUT = 7.
A key_program(uint16_t opcode) {
  A a;
  auto x = a.arg(), y = a.arg(), z = a.arg(), out = a.arg();
  const uint32_t past = a.label();
  a.op(OP_ONERROR);
  a.op(opcode, {A::in(x), A::in(y), A::in(z)});
  a.op(OP_BRLNERR, {A::target(past)});
  a.op(OP_MOVE, {A::in(a.const_int(7)), A::in(out)});
  a.place(past);
  a.op(OP_RETURN);
  return a;
}

} // namespace

TEST_F(MachineTest, KeyStatementsCallTheKeyStoreAndReportThroughStatus) {
  vdesc null{};
  null.type = VD_SQLNULL;
  const struct {
    const char *what;
    uint16_t opcode;
    std::string a, b;
    vdesc c;
    int answer, left_status;
    KeyCall call;
    int status, clause;
  } rows[] = {
      {"activate", OP_ACTIVATEKEY, "k1", "secret", text_value(""), 0, 0, {"activate", "k1", "secret", "<none>", 1}, 0, 0},
      {"already active", OP_ACTIVATEKEY, "k1", "secret", null, 22, 22, {"activate", "k1", "secret", "<none>", 1}, 1, 0},
      {"already inactive", OP_DEACTIVATEKEY, "k1", "pw", text_value(""), 23, 23, {"deactivate", "k1", "pw", "<none>", 1}, 1, 0},
      {"refused", OP_ACTIVATEKEY, "k2", "bad", text_value(""), 5, 5, {"activate", "k2", "bad", "<none>", 1}, 5, 7},
      {"remote", OP_ACTIVATEKEY, "k1", "pw", text_value("host1"), 0, 0, {"remote activate", "k1", "pw", "host1", 1}, 0, 0},
      {"qualified file", OP_DISABLEDEC, "A", "F", text_value(""), 0, 0, {"disable", "A,F", "", "<none>", 0}, 0, 0},
      {"plain file", OP_DISABLEDEC, "", "F", text_value("3"), 0, 0, {"disable", "F", "3", "<none>", 0}, 0, 0},
      {"every field", OP_ENABLEDEC, "", "F", text_value(""), 0, 0, {"enable", "F", "<none>", "<none>", 0}, 0, 0},
      {"switch fails", OP_ENABLEDEC, "", "F", text_value("2"), 1, 30, {"enable", "F", "2", "<none>", 0}, 30, 7},
  };
  for (const auto &r : rows) {
    g_calls.clear();
    g_answer = r.answer;
    g_left_status = r.left_status;
    vdesc a = text_value(r.a), b = text_value(r.b), c = r.c, out{};
    STATUS = -5;
    EXPECT_EQ(run_program("KEY", key_program(r.opcode), {&a, &b, &c, &out}), 0) << r.what;
    ASSERT_EQ(g_calls.size(), 1u) << r.what;
    const KeyCall &k = g_calls[0];
    EXPECT_EQ(k.routine, r.call.routine) << r.what;
    EXPECT_EQ(k.a, r.call.a) << r.what;
    EXPECT_EQ(k.b, r.call.b) << r.what;
    EXPECT_EQ(k.c, r.call.c) << r.what;
    EXPECT_EQ(k.caller_flag, r.call.caller_flag) << r.what;
    EXPECT_EQ(ENCbasic_caller, 0) << r.what;
    EXPECT_EQ(STATUS, r.status) << r.what;
    EXPECT_EQ(out.type == VD_INTEGER ? out.w0.ival : 0, r.clause) << r.what;
    for (vdesc *v : {&a, &b, &c})
      rel_var(v);
    reset_machine();
  }
}

TEST_F(MachineTest, LocaleStatementsStoreTheServicesAnswer) {
  // GETLOCALE / LOCALEINFO (category; target), SETLOCALE (category, name; target).
  for (int32_t category : {-1, 99}) {
    vdesc cat{}, name = text_value("NO-SUCH-LOCALE"), got{}, info{}, set{};
    cat.type = VD_INTEGER;
    cat.w0.ival = category;
    A a;
    auto c = a.arg(), n = a.arg(), g = a.arg(), i = a.arg(), s = a.arg();
    a.op(OP_NLSLCGETLOCALE, {A::in(c), A::in(g)});
    a.op(OP_NLSLCLOCALEINFO, {A::in(c), A::in(i)});
    a.op(OP_NLSLCSETLOCALE, {A::in(c), A::in(n), A::in(s)});
    a.op(OP_RETURN);
    EXPECT_EQ(run_program("LOCALE", a, {&cat, &name, &got, &info, &set}), 0);
    if (category == 99) {
      EXPECT_EQ(got.type, VD_INTEGER) << "a bad category gives the service's code";
    }
    STR direct{0, nullptr};
    const int get_code = NLSLCGetLocale(category, &direct);
    if (get_code == 0) {
      EXPECT_EQ(got.type, VD_STRING) << category;
      KQfree(direct.data);
    } else {
      EXPECT_EQ(got.type, VD_INTEGER) << category;
      EXPECT_EQ(got.w0.ival, get_code) << category;
    }
    const int info_code = NLSLCLocaleInfo(category, &direct);
    if (info_code == 0) KQfree(direct.data);
    EXPECT_EQ(info.type, info_code == 0 ? VD_STRING : VD_INTEGER) << category;
    EXPECT_EQ(set.type, VD_INTEGER) << category;
    EXPECT_EQ(set.w0.ival, NLSLCSetLocale(category, 14, reinterpret_cast<const unsigned char *>("NO-SUCH-LOCALE")))
        << category;
    for (vdesc *v : {&name, &got, &info, &set})
      rel_var(v);
  }
}
