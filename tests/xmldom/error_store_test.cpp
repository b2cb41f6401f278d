// The error store: texts and prefixes of the message table, the two
// exception ranges, accumulation and the cut at the buffer's end.
#include "xmldom_fixture.h"

#include <functional>

namespace velmora::test {
namespace {

using ErrorStore = XmlDomTest;

TEST_F(ErrorStore, CodesGiveTheirTextsAndPrefixes) {
  // The codes take different numbers and types of arguments, so each row carries its own call
  // instead of an argument list.
  struct Case {
    int code;
    std::function<void()> put;
    const char *text;
  };
  // A DOM exception is recorded as 1000 plus its code: 1003 reports code 3 with an explanation,
  // 1017 reports code 17 without one. A code with no text of its own, such as 5000, gets the
  // "unknown error" line.
  const Case cases[] = {
      {1017, [] { U_XMLPutErrMsgVar(1017, "XDOMAppend", 17); },
       "A DOM exception occured in function XDOMAppend, DOM Exception code: 17\n"},
      {1003, [] { U_XMLPutErrMsgVar(1003, "XDOMAppend", 3); },
       "A DOM exception occured in function XDOMAppend, DOM Exception code: 3 (Any node is inserted somewhere "
       "it doesn't belong)\n"},
      {2043, [] { U_XMLPutErrMsgVar(2043, "boom"); }, "An XML exception occured. Message: boom\n"},
      {3001, [] { U_XMLPutErrMsgVar(3001, "name", "Column"); },
       "Q7XMAP/Q7XML_extraction: Missing attribute name in Column.\n"},
      {3013, [] { U_XMLPutErrMsgVar(3013, "ORDERS"); },
       "Q7XMAP/Q7XML_extraction: Cannot find the table or map named as ORDERS.\n"},
      {4001, [] { U_XMLPutErrMsgVar(4001, "a", "b"); }, "Element a has a duplicate attribute b.\n"},
      {5000, [] { U_XMLPutErrMsgVar(5000); }, "unknown error: error code 5000.\n"},
      {43, [] { U_XMLPutErrMsgVar(43, "x", 7, "/h/xmlconfig"); },
       "Invalid XML config format 'x' at line 7 in xmlconfig file(/h/xmlconfig).\n"},
  };
  for (const Case &c : cases) {
    // Texts accumulate, so without this the second row would also read the text of the first.
    U_XMLResetErrMsg();
    c.put();
    EXPECT_EQ(messages(), c.text) << c.code;
    EXPECT_EQ(U_XMLGetErrCode(), c.code);
  }
}

TEST_F(ErrorStore, ErrorsAccumulateUntilReset) {
  U_XMLPutErrMsgVar(12);
  U_XMLPutErrMsgVar(27, "id");
  EXPECT_EQ(messages(), "No such node was found.\nThe attribute by name 'id' didn't exist.\n");
  // The texts add up, but the code is that of the latest error.
  EXPECT_EQ(U_XMLGetErrCode(), 27);

  // A routine's failure leaves its DOM status; a reset does not touch it.
  Handle doc = open_text("<r/>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(Q7_XDOMLocateNode(doc.get(), 9, 0, 0), nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 12);
  U_XMLResetErrMsg();
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(U_XMLGetErrCode(), 0);
  EXPECT_EQ(U_XMLGetDOMStatus(), 12);
}

TEST_F(ErrorStore, AFullBufferCutsTheLastTextAndTakesNoMore) {
  // Each text comes to 1,065 characters, 1,000 of them from here. Three take 3,195, and the fourth
  // would end at 4,260, past the 4,095 the buffer can give.
  const std::string long_text(1000, 'x');
  for (int i = 0; i < 5; ++i)
    U_XMLPutErrMsgVar(3013, long_text.c_str());
  const std::string full = messages();
  EXPECT_LE(full.size(), 4095u);
  EXPECT_GE(full.size(), 4085u);
  EXPECT_EQ(full.rfind("Q7XMAP/Q7XML_extraction: Cannot find", 0), 0u);
  U_XMLPutErrMsgVar(12);
  EXPECT_EQ(messages(), full);
  // The code still moves on when the text no longer fits, so a full buffer does not hide which
  // error came last.
  EXPECT_EQ(U_XMLGetErrCode(), 12);
}

TEST_F(ErrorStore, EachThreadHasItsOwnStore) {
  U_XMLPutErrMsgVar(12);
  std::string other;
  std::thread t([&] {
    U_XMLPutErrMsgVar(28);
    // The text must be copied inside the thread, as a call after the join would read the main
    // thread's store. With one shared store, both texts would appear in it.
    other = U_XMLGetErrMsg();
  });
  t.join();
  EXPECT_EQ(other, "No requested data was available.\n");
  EXPECT_EQ(messages(), "No such node was found.\n");
}

} // namespace
} // namespace velmora::test
