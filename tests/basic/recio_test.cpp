// RECIO run as programs: the function code taken from the last parameter
// given, the log directory read and set, whether the log daemon runs, an
// unknown code, and a user who is not the administrator refused a change.
#include "other_user.h"
#include "file_program_support.h"

#include <sys/stat.h>

#include <functional>

#include "../locking/log_config_support.h"
#include "velmora/atvar.h"
#include "velmora/kqusers.h"
#include "velmora/lglog.h"

using namespace filetest;

namespace {

struct Answer {
  std::string data;
  std::string rc;
};

std::string shown(const vdesc &v) {
  return v.type == VD_INTEGER ? std::to_string(v.w0.ival) : text_of(v);
}

// RECIO(data, x, y, z) in a program of its own: the data variable after it
// and @SYSTEM.RETURN.CODE.
Answer recio(const Account &acct, const std::string &name, const std::string &data, int x, int y, int z) {
  Program p;
  const auto d = p.a.arg(), rc = p.a.arg();
  p.a.op(OP_RECIO, {A::in(d), A::in(p.a.const_int(x)), A::in(p.a.const_int(y)), A::in(p.a.const_int(z))});
  p.a.op(OP_MOVE, {A::in(p.a.atvar(AT_SYSTEM_RETURN_CODE)), A::in(rc)});
  vdesc outcome{}, dv = text_value(data), rv{};
  EXPECT_EQ(run(acct.folder(), name, p, {&outcome, &dv, &rv}), 0) << name;
  Answer a{shown(dv), shown(rv)};
  for (vdesc *v : {&outcome, &dv, &rv})
    rel_var(v);
  return a;
}

} // namespace

TEST(Recio, QueriesChangesAndTheAdministrator) {
  in_engine([] {
    Account acct;
    // A user session below writes its programs into the folder too.
    ASSERT_EQ(chmod(acct.folder().c_str(), 0777), 0);
    const std::string logs = acct.path("logs"), moved = acct.path("moved");
    write_log_config(logs, 4);
    lg_control *cb = velmora::lg::control();
    ASSERT_NE(cb, nullptr);
    struct Case {
      const char *what;
      std::string data;
      int x, y, z;
      std::function<void()> before;
      Answer expected;
    } cases[] = {
        {"the log directory read (code 2 from Z)", "", 0, 0, 2, nullptr, {logs, "0"}},
        {"code 2 taken from X", "", 2, -1, -1, nullptr, {logs, "0"}},
        {"no log daemon", "", 1, 0, 10, nullptr, {"0", "0"}},
        {"a live log daemon", "", 1, 0, 10, [cb] { cb->daemon_pid = getpid(); }, {"1", "0"}},
        {"sub-code 2 is not a daemon", "", 2, 0, 10, nullptr, {"", "1"}},
        {"an unknown code", "", 5, 1, 99, nullptr, {"", "1"}},
        {"status query without Y", "", 13, -1, 1, nullptr, {"", "1"}},
    };
    int n = 0;
    for (const Case &c : cases) {
      if (c.before) c.before();
      const Answer a = recio(acct, "R" + std::to_string(++n), c.data, c.x, c.y, c.z);
      EXPECT_EQ(a.data, c.expected.data) << c.what;
      EXPECT_EQ(a.rc, c.expected.rc) << c.what;
    }
    cb->daemon_pid = 0;
    // A user who is not the administrator: the change is refused.
    {
      Pipe told;
      const pid_t pid = start_child([&] {
        return as_process([&] {
          velmora::test::OtherUser user(65534);
          if (!user.ok()) return 3;
          velmora::forget_user_id();
          told.send(recio(acct, "U1", moved, 0, 0, 2).rc == "1" ? 1 : 0);
          return 0;
        });
      });
      EXPECT_EQ(told.recv(), 1);
      EXPECT_EQ(wait_exit(pid), 0);
    }
    EXPECT_EQ(recio(acct, "G1", "", 0, 0, 2).data, logs) << "nothing changed";
    EXPECT_EQ(recio(acct, "S1", moved, 0, 0, 2).rc, "0");
    EXPECT_EQ(recio(acct, "G2", "", 0, 0, 2).data, moved) << "the administrator's change holds";
  });
}
