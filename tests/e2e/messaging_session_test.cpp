// Messages between two kqsh sessions through the messaging helpers and the
// stand-in libraries: the first session puts a message with ZQPUT1 (its
// message and correlation ids given) and sends a 100 KB message with
// ymSendMsg; the second gets the first with ZQCONN, ZQOPEN and ZQGET and
// shows the same ids, is refused ZQINQ with selector 2020 (2, 2067), and
// receives the second whole with a nine-argument ymReceiveMsg of buffer
// length -1; ten arguments with options 4 give 119.
#include "object_assembler.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using A = velmora::test::ObjectAssembler;

namespace {

// The field mark, byte 254, stands between the fields of each array literal below. FM is defined
// before kObject because constants at namespace scope are initialised in the order they are
// written.
const std::string FM(1, '\xFE');
// Four fields, with the queue name in the fourth. Both programs use this one constant, so the put
// and the get name the same queue.
const std::string kObject = "OD  " + FM + "1" + FM + "1" + FM + "INBOX";

// Shows label and value with DISPLAY.
struct Shower {
  A &a;
  // Scratch slot that each call overwrites with its new sentence, so one temp serves the whole
  // program.
  A::Slot sentence;
  void operator()(const std::string &label, A::Slot value) {
    // The joining is done when the program runs, as the value is not known while it is being
    // assembled. With "ZQPUT1 " and a result of 0 the sentence is "DISPLAY ZQPUT1 0"; the label
    // brings its own trailing space.
    a.op(OP_VEC_CAT, {A::in(a.const_string("DISPLAY " + label)), A::in(value), A::in(sentence)});
    a.op(OP_PERFORM, {A::in(sentence)});
  }
};

// Emits an extraction of the whole field n (value and subvalue 0) into a new temp. It reads the
// array as it stands at that point of the program, so it has to be emitted after the call that
// fills the array.
A::Slot field(A &a, A::Slot array, int n) {
  auto out = a.temp(), zero = a.const_int(0);
  a.op(OP_DYN_EXTRACT, {A::in(array), A::in(a.const_int(n)), A::in(zero), A::in(zero), A::in(out)});
  return out;
}

// Assembles the program PUTONE for the first session. Nothing runs here: the order of the C++
// calls becomes the order of the instructions.
void write_put(const std::string &objects) {
  std::filesystem::create_directories(objects);
  A a;
  Shower show{a, a.temp()};
  auto hconn = a.temp(), cc = a.temp(), rc = a.temp(), r = a.temp();
  auto od = a.temp(), md = a.temp(), pmo = a.temp(), session = a.temp(), data = a.temp();
  a.line();
  a.function(OP_ZQCONN, {a.const_string("QM1"), hconn, cc, rc, r});
  show("ZQCONN ", r);
  a.op(OP_MOVE, {A::in(a.const_string(kObject)), A::in(od)});
  // The "8" is field 4 and eight field marks follow it, so the message id lands in field 12 and
  // the correlation id in field 13, the numbers field() is given in both programs.
  a.op(OP_MOVE, {A::in(a.const_string("MD  " + FM + "2" + FM + FM + "8" + FM + FM + FM + FM + FM + FM + FM + FM +
                                      "TUVTU0FHRS1JRC0wMTIzNDU2Nzg5QUJD" + FM + "Q09SUkVMLUlELTAxMjM0NTY3ODlBQkNE")),
                 A::in(md)});
  a.op(OP_MOVE, {A::in(a.const_string("PMO " + FM + "2")), A::in(pmo)});
  a.line();
  // ZQPUT1 needs only the connection, so this program has no ZQOPEN or ZQCLOSE.
  a.function(OP_ZQPUT1, {hconn, od, od, md, md, pmo, pmo, a.const_string("hello from one"), cc, rc, r});
  show("ZQPUT1 ", r);
  show("put id ", field(a, md, 12));
  a.function(OP_ZQDISC, {hconn, hconn, cc, rc, r});
  show("ZQDISC ", r);
  a.line();
  a.function(OP_YMINITIALIZE, {session, a.const_string("APP"), a.const_string(""), rc, r});
  show("ymInitialize ", r);
  // 100 * 1024 makes 102400 spaces, the length the second session should count.
  a.op(OP_SPACE, {A::in(a.const_int(100 * 1024)), A::in(data)});
  a.function(OP_YMSENDMSG, {session, a.const_string(""), a.const_string(""), data, a.const_string(""), rc, r});
  show("ymSendMsg ", r);
  a.function(OP_YMTERMINATE, {session, session, a.const_string(""), rc, r});
  show("ymTerminate ", r);
  a.op(OP_RETURN);
  velmora::test::write_file(objects + "/PUTONE", a.build());
}

// Assembles GETONE, the second session's program, which takes the two messages in the order in
// which PUTONE sent them.
void write_get(const std::string &objects) {
  std::filesystem::create_directories(objects);
  A a;
  Shower show{a, a.temp()};
  auto hconn = a.temp(), hobj = a.temp(), cc = a.temp(), rc = a.temp(), r = a.temp(), od = a.temp();
  auto md = a.temp(), gmo = a.temp(), msg = a.temp(), length = a.temp(), attrs = a.temp();
  auto session = a.temp(), data = a.temp(), n = a.temp(), empty = a.const_string("");
  a.line();
  a.function(OP_ZQCONN, {a.const_string("QM1"), hconn, cc, rc, r});
  a.op(OP_MOVE, {A::in(a.const_string(kObject)), A::in(od)});
  a.function(OP_ZQOPEN, {hconn, od, od, a.const_int(0), hobj, cc, rc, r});
  show("ZQOPEN ", r);
  // The descriptor starts empty, so the ids shown from fields 12 and 13 can only have come from
  // ZQGET.
  a.op(OP_MOVE, {A::in(empty), A::in(md)});
  a.op(OP_MOVE, {A::in(a.const_string("GMO " + FM + "2")), A::in(gmo)});
  a.line();
  a.function(OP_ZQGET, {hconn, hobj, md, md, gmo, gmo, a.const_int(100), msg, length, cc, rc, r});
  show("ZQGET ", r);
  show("message ", msg);
  show("id ", field(a, md, 12));
  show("correl ", field(a, md, 13));
  a.line();
  a.function(OP_ZQINQ, {hconn, hobj, a.const_string("2020"), attrs, cc, rc, r});
  show("ZQINQ ", r);
  // The codes must be shown before ZQCLOSE, which writes to the same cc and rc slots.
  show("CompCode ", cc);
  show("Reason ", rc);
  a.function(OP_ZQCLOSE, {hconn, hobj, hobj, a.const_int(0), cc, rc, r});
  a.function(OP_ZQDISC, {hconn, hconn, cc, rc, r});
  show("ZQDISC ", r);
  a.line();
  a.function(OP_YMINITIALIZE, {session, a.const_string("APP"), empty, rc, r});
  // The leading word counts the arguments without the result: nine from session to rc, then r.
  a.op_with(OP_YMRECEIVEMSG, {A::word(9), A::in(session), A::in(empty), A::in(empty), A::in(empty),
                              A::in(a.const_int(-1)), A::in(length), A::in(data), A::in(empty), A::in(rc),
                              A::in(r)});
  show("ymReceiveMsg ", r);
  show("data length ", length);
  // The length is measured a second time on the data itself, so a wrong reported length and a cut
  // message both show up.
  a.op(OP_LEN, {A::in(data), A::in(n)});
  show("received ", n);
  // The options are the tenth argument, after rc and before the result slot.
  a.op_with(OP_YMRECEIVEMSG, {A::word(10), A::in(session), A::in(empty), A::in(empty), A::in(empty),
                              A::in(a.const_int(10)), A::in(length), A::in(data), A::in(empty), A::in(rc),
                              A::in(a.const_int(4)), A::in(r)});
  show("options 4 ", r);
  a.function(OP_YMTERMINATE, {session, session, empty, rc, r});
  show("ymTerminate ", r);
  a.op(OP_RETURN);
  velmora::test::write_file(objects + "/GETONE", a.build());
}

// Links the helper programs from the build into the home's bin folder. create_symlink throws if
// the link already exists, so call this once for each home.
void link_helpers(velmora::test::TestHome &home) {
  std::filesystem::create_directories(home.home() + "/bin");
  for (const char *helper : {"q7zqi", "q7ymxproxy"})
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/helpers/" + helper,
                                    home.home() + "/bin/" + helper);
}

} // namespace

// The queue folder belongs to the test and outlives both sessions; it carries the messages from
// one to the other, so the put has to come first.
TEST(MessagingSession, TwoSessionsExchangeMessages) {
  velmora::test::TempDir queues;
  setenv("VELMORA_QUEUE_DIR", queues.str().c_str(), 1);
  velmora::test::expect_transcript("messaging_put_session",
                                   [](velmora::test::TestHome &home, const std::string &account) {
                                     link_helpers(home);
                                     write_put(account + "/BP.O");
                                   });
  velmora::test::expect_transcript("messaging_get_session",
                                   [](velmora::test::TestHome &home, const std::string &account) {
                                     link_helpers(home);
                                     write_get(account + "/BP.O");
                                   });
  // Removed so that later tests in this process do not pass on a folder that is about to be
  // deleted.
  unsetenv("VELMORA_QUEUE_DIR");
}
