// Saved lists between BASIC programs and the shell: a program's WRITELIST
// "A" FM "B" ON "L1" leaves the file "A\nB\n", which GET.LIST L1 reads as
// two ids; SAVE.LIST L2 writes them back, a program reads L2 with READLIST
// and writes it again as L3.
#include "object_assembler.h"
#include "transcript.h"

#include <filesystem>
#include <string>

using velmora::test::expect_transcript;
using velmora::test::ObjectAssembler;
using velmora::test::TestHome;
using A = ObjectAssembler;

namespace {


void write_programs(const std::string &objects) {
  std::filesystem::create_directories(objects);
  {
    // WL: WRITELIST "A" FM "B" ON "L1".
    A a;
    a.op(OP_WRITELIST, {A::in(a.const_string("A\xFE"
                                           "B")),
                      A::in(a.const_string("L1"))});
    velmora::test::write_file(objects + "/WL", a.build());
  }
  {
    // RL: READLIST X FROM "L2" THEN WRITELIST X ON "L3".
    A a;
    const auto x = a.temp();
    a.op(OP_READLIST, {A::in(a.const_string("L2")), A::in(x)});
    a.op(OP_WRITELIST, {A::in(x), A::in(a.const_string("L3"))});
    velmora::test::write_file(objects + "/RL", a.build());
  }
}

} // namespace

TEST(SavedListSession, TranscriptMatches) {
  expect_transcript("saved_list_session",
                    [](TestHome &, const std::string &account) { write_programs(account + "/BP.O"); });
}
