// The word counts of the internal verbs, checked once by the dispatch before
// a handler runs: a sentence with too few or too many words gives the
// verb's own refusal (its message, its argument, its return code), and the
// handler is not called; a leading option word is not counted.
#include "../../command/command_internal.h"
#include "../../command/verb_handlers.h"
#include "velmora/errlayer.h"
#include "velmora/message_numbers.h"

#include "../storage/open_read_support.h"
#include "verb_test_support.h"

#include <unistd.h>

#include <cstring>
#include <string>

using namespace velmora::test;
using velmora::command::verbent;
using velmora::test::verbs::rec;
using velmora::test::verbs::return_code;
using velmora::test::verbs::shown_by;

namespace {

struct Account {
  TempDir dir;
  Account() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    for (int i = 0; i < velmora::command::verb_count; ++i) {
      const verbent &v = velmora::command::verb_table[i];
      const std::string name(v.name, static_cast<size_t>(v.name_length));
      voc.add(name, rec({"V", name, "I"}));
    }
    voc.write();
  }
};

TEST(VerbArity, WrongCountsGiveTheVerbsOwnRefusal) {
  Account acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    velmora::test::verbs::ship_messages();
    // A message refusal is checked by what it shows, a warning by its
    // number (its text carries the session's warning prefix).
    const char *const kRemoveKeyUsage = "Usage: WALLET.REMOVE.KEY [FORCE] wallet wallet-password key key-password\n";
    const struct {
      const char *sentence;
      int rc;
      const char *shown; // a message refusal as the user reads it
      int warning;       // a warning refusal's number
    } cases[] = {
        // At most one word.
        {"CASE ON OFF", 1, "Too many arguments\n", 0},
        {"WARNINGS OFF NOW", 1, "Too many arguments\n", 0},
        // Exactly one word.
        {"SET.TERM.EURO", 1, "Wrong number of arguments\n", 0},
        {"SET.SYSTEM.EURO 128 129", 1, "Wrong number of arguments\n", 0},
        {"SET.CONVERT.TERM.EURO", 1, "Wrong number of arguments\n", 0},
        {"RELEASE.XML", -1, "Usage: RELEASE.XML name\n", 0},
        {"RELEASE.XML A B", -1, "Usage: RELEASE.XML name\n", 0},
        {"PREPARE.XML orders.xml", -1, nullptr, 100012},
        {"PREPARE.XML orders.xml ORD X", -1, nullptr, 100012},
        // A word that must be there; further words are the verb's own.
        {"LOCK", -1, nullptr, 20062},
        {"GET.STACK", 0, nullptr, 36024},
        {"MERGE.LIST", 0, nullptr, 1744},
        {"SET.TELNET", 1, nullptr, 1321},
        {"SET.REMOTE.ID u p ON", -1, nullptr, 80024},
        // The encryption verbs' usages, a leading FORCE not counted.
        {"CREATE.ENCRYPTION.KEY", -1, "Usage: CREATE.ENCRYPTION.KEY key [password]\n", 0},
        {"CREATE.ENCRYPTION.KEY k p extra", -1, "Usage: CREATE.ENCRYPTION.KEY key [password]\n", 0},
        {"DELETE.ENCRYPTION.KEY FORCE", -1, "Usage: DELETE.ENCRYPTION.KEY [FORCE] key [password]\n", 0},
        {"DELETE.ENCRYPTION.KEY k p extra", -1, "Usage: DELETE.ENCRYPTION.KEY [FORCE] key [password]\n", 0},
        {"DELETE.ENCRYPTION.KEY FORCE k p extra", -1, "Usage: DELETE.ENCRYPTION.KEY [FORCE] key [password]\n", 0},
        {"LIST.ENCRYPTION.FILE", -1, "Usage: LIST.ENCRYPTION.FILE file\n", 0},
        {"LIST.ENCRYPTION.FILE F G", -1, "Usage: LIST.ENCRYPTION.FILE file\n", 0},
        {"ACTIVATE.ENCRYPTION.KEY k", -1, "Usage: ACTIVATE.ENCRYPTION.KEY key password [ON host]\n", 0},
        {"DEACTIVATE.ENCRYPTION.KEY k p ON h x", -1, "Usage: DEACTIVATE.ENCRYPTION.KEY key password [ON host]\n", 0},
        {"DISABLE.DECRYPTION F", -1, "Usage: DISABLE.DECRYPTION file field[,field...]|ALL\n", 0},
        {"ENABLE.DECRYPTION F A B", -1, "Usage: ENABLE.DECRYPTION file field[,field...]|ALL\n", 0},
        {"GRANT.ENCRYPTION.KEY k", -1, "Usage: GRANT.ENCRYPTION.KEY key [password] grantee[,grantee...]\n", 0},
        {"REVOKE.ENCRYPTION.KEY k p g extra", -1, "Usage: REVOKE.ENCRYPTION.KEY key [password] grantee[,grantee...]\n",
         0},
        {"CREATE.ENCRYPTION.WALLET w", -1, "Usage: CREATE.ENCRYPTION.WALLET wallet password\n", 0},
        {"DELETE.ENCRYPTION.WALLET FORCE", -1, "Usage: DELETE.ENCRYPTION.WALLET [FORCE] wallet password\n", 0},
        {"DELETE.ENCRYPTION.WALLET w p extra", -1, "Usage: DELETE.ENCRYPTION.WALLET [FORCE] wallet password\n", 0},
        {"WALLET.ADD.KEY w wp k", -1, "Usage: WALLET.ADD.KEY [FORCE] wallet wallet-password key key-password\n", 0},
        {"WALLET.REMOVE.KEY FORCE w wp", -1, kRemoveKeyUsage, 0},
        {"WALLET.REMOVE.KEY w wp k kp extra", -1, kRemoveKeyUsage, 0},
    };
    for (const auto &c : cases) {
      velmora::command::set_at_number(AT_SYSTEM_RETURN_CODE, -999);
      const std::string shown = shown_by(c.sentence);
      EXPECT_EQ(return_code(), c.rc) << c.sentence;
      if (c.shown != nullptr) {
        EXPECT_EQ(shown, c.shown) << c.sentence;
      } else {
        EXPECT_EQ(last_msgno(), c.warning) << c.sentence;
      }
    }
    // Counts in bounds reach the handler, which gives its own answers.
    EXPECT_EQ(shown_by("CASE"), "CASE ON\n");
    EXPECT_EQ(return_code(), 1);
    EXPECT_EQ(shown_by("LOCK 64 NOWAIT"), "");
    EXPECT_EQ(last_msgno(), 20064) << "the number is the handler's to judge";
    EXPECT_EQ(shown_by("ACTIVATE.ENCRYPTION.KEY k p ON"), "Usage: ACTIVATE.ENCRYPTION.KEY key password [ON host]\n")
        << "a remote form without its host is the handler's refusal";
    EXPECT_EQ(return_code(), -1);
  });
}

// A verb of each calling form with the entry's bounds: the handler runs
// only for a count in bounds; a lead word standing first is not counted,
// elsewhere it is.
int g_calls = 0;
int count_none(velmora::command::SentenceWords &) {
  return ++g_calls, 0;
}
int count_argv(int, char **) {
  return ++g_calls, 0;
}
int count_handback(velmora::command::SentenceWords &, STR *) {
  return ++g_calls, 0;
}

TEST(VerbArity, HandlerRunsOnlyForACountInBounds) {
  in_engine([&] {
    using namespace velmora::command;
    const verb_refusal refusal{RefusalKind::Warning, KQMSG_LOCK_NO_NUMBER, 7, RefusalArgument::None, nullptr};
    const verb_arity arity{1, 2, "FORCE", refusal};
    const verbent entries[] = {
        {1, "V", verb_handler{.none = count_none}, KQ_VERB_NONE, arity},
        {1, "V", verb_handler{.argv = count_argv}, KQ_VERB_ARGV, arity},
        {1, "V", verb_handler{.handback = count_handback}, KQ_VERB_HANDBACK, arity},
    };
    const struct {
      const char *sentence;
      bool runs;
    } cases[] = {
        {"V", false},          {"V a", true},        {"V a b", true},        {"V a b c", false},
        {"V FORCE", false},    {"V FORCE a", true},  {"V FORCE a b", true},  {"V FORCE a b c", false},
        {"V a FORCE", true},   {"V a b FORCE", false}, {"V  a\tb ", true},
    };
    for (const verbent &v : entries)
      for (const auto &c : cases) {
        const std::string text = c.sentence;
        STR sentence{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
        std::memcpy(sentence.data, text.data(), text.size());
        SentenceCall call;
        call.sentence = &sentence;
        call.word = "V";
        g_calls = 0;
        const int rc = call_internal_verb(call, v, false);
        EXPECT_EQ(g_calls, c.runs ? 1 : 0) << c.sentence << " form " << static_cast<char>(v.call_type);
        EXPECT_EQ(rc, c.runs ? 0 : 7) << c.sentence;
        if (!c.runs) {
          EXPECT_EQ(last_msgno(), KQMSG_LOCK_NO_NUMBER) << c.sentence;
        }
        if (sentence.data && sentence.length > 0) KQfree(sentence.data);
      }
    // An argument vector counts a quoted phrase as one word.
    const std::string quoted = "V \"a b c\"";
    STR sentence{static_cast<int32_t>(quoted.size()), static_cast<unsigned char *>(KQmalloc(quoted.size() + 1))};
    std::memcpy(sentence.data, quoted.data(), quoted.size());
    SentenceCall call;
    call.sentence = &sentence;
    g_calls = 0;
    EXPECT_EQ(call_internal_verb(call, entries[1], false), 0);
    EXPECT_EQ(g_calls, 1);
    KQfree(sentence.data);
  });
}

} // namespace
