// The @-variable table: for each @-variable of the session its name, its
// other name, the kind of value it holds once the session is set up and
// whether EXECUTE, the light worker and PERFORM set it aside while their
// sentence runs. The order gives every @-variable its index in ATvar and
// in compiled programs.
#include <cctype>

#include "velmora/atvar.h"

extern "C" {
// Translates between the index and the name of an @-variable through one constant array, in which
// position is the only link between the two. atdef_name goes from index to name by direct lookup,
// and atdef_find goes back by scanning from 0 and comparing both spellings through same_name. A
// row must therefore never be moved or removed, since every later index would shift. Rows 63 and
// 65 have null names: they keep @CASCADE at 64 and @DF.IOTYPE at 66, and both lookups treat them
// as nameless. Names here must be in upper case, because same_name folds only the caller's text.
const atdef ATdef[AT_DEFINED] = {
    {"@WHO", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 0
    {"@LOGNAME", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 1
    {"@USERNO", "@USER.NO", AT_KIND_NUMBER, AT_SAVE_NONE}, // 2
    {"@COMMAND", nullptr, AT_KIND_TEXT, AT_SAVE_EXECUTE}, // 3
    {"@SENTENCE", nullptr, AT_KIND_TEXT, AT_SAVE_EXECUTE}, // 4
    {"@PARASENTENCE", nullptr, AT_KIND_TEXT, AT_SAVE_EXECUTE}, // 5
    {"@SYSTEM.RETURN.CODE", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 6
    {"@SYS.BELL", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 7
    {"@LEVEL", nullptr, AT_KIND_NUMBER, AT_SAVE_NONE}, // 8
    {"@TIME", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 9
    {"@DATE", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 10
    {"@DAY", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 11
    {"@MONTH", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 12
    {"@YEAR", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 13
    {"@FILENAME", nullptr, AT_KIND_TEXT, AT_SAVE_EXECUTE}, // 14
    {"@RECORD", nullptr, AT_KIND_TEXT, AT_SAVE_EXECUTE}, // 15
    {"@ID", nullptr, AT_KIND_TEXT, AT_SAVE_EXECUTE}, // 16
    {"@USER.RETURN.CODE", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 17
    {"@TERM.TYPE", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 18
    {"@NB", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 19
    {"@ND", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 20
    {"@NI", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 21
    {"@NV", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 22
    {"@NS", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 23
    {"@ANS", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 24
    {"@CONV", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 25
    {"@DICT", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 26
    {"@FORMAT", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 27
    {"@HEADER", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 28
    {"@STDFIL", nullptr, AT_KIND_NUMBER, AT_SAVE_ALWAYS}, // 29
    {"@OPTION", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 30
    {"@USER0", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 31
    {"@USER1", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 32
    {"@USER2", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 33
    {"@USER3", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 34
    {"@USER4", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 35
    {"@RECUR0", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 36
    {"@RECUR1", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 37
    {"@RECUR2", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 38
    {"@RECUR3", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 39
    {"@RECUR4", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 40
    {"@SELECTED", nullptr, AT_KIND_NUMBER, AT_SAVE_NONE}, // 41
    {"@TTY", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 42
    {"@PATH", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 43
    {"@NULL", nullptr, AT_KIND_SQLNULL, AT_SAVE_NONE}, // 44
    {"@NULL.STR", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 45
    {"@SQL.STATE", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 46
    {"@TRANSACTION", nullptr, AT_KIND_NUMBER, AT_SAVE_NONE}, // 47
    {"@TRANSACTION.ID", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 48
    {"@SCHEMA", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 49
    {"@TRANSACTION.LEVEL", nullptr, AT_KIND_NUMBER, AT_SAVE_NONE}, // 50
    {"@AUTHORIZATION", nullptr, AT_KIND_TEXT, AT_SAVE_ALWAYS}, // 51
    {"@ISOLATION", nullptr, AT_KIND_NUMBER, AT_SAVE_NONE}, // 52
    {"@ABORT.CODE", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 53
    {"@HENV", nullptr, AT_KIND_SQLHANDLE, AT_SAVE_NONE}, // 54
    {"@HDBC", nullptr, AT_KIND_SQLHANDLE, AT_SAVE_NONE}, // 55
    {"@HSTMT", nullptr, AT_KIND_SQLHANDLE, AT_SAVE_NONE}, // 56
    {"@SQLPROC.TX.LEVEL", nullptr, AT_KIND_NUMBER, AT_SAVE_NONE}, // 57
    {"@SQL.DATE", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 58
    {"@SQL.TIME", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 59
    {"@SQLPROC.NAME", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 60
    {"@YEAR4", nullptr, AT_KIND_NUMBER, AT_SAVE_EXECUTE}, // 61
    {"@IDX.EVALST", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 62
    {nullptr, nullptr, AT_KIND_NUMBER, AT_SAVE_NONE}, // 63
    {"@CASCADE", nullptr, AT_KIND_TEXT, AT_SAVE_NONE}, // 64
    {nullptr, nullptr, AT_KIND_NUMBER, AT_SAVE_NONE}, // 65
    {"@DF.IOTYPE", nullptr, AT_KIND_NUMBER, AT_SAVE_ALWAYS}, // 66
};
}

namespace velmora {

// Gives the main spelling only, so index 2 yields "@USERNO" even if the caller found it as
// "@USER.NO". The view points at a string literal and stays valid for the whole run.
std::string_view atdef_name(unsigned index) {
  // The range test must come first, as it guards the array read after it. The index is unsigned,
  // so a -1 from atdef_find arrives as a huge value and gives an empty view, as do the nameless
  // rows.
  if (index >= AT_DEFINED || ATdef[index].name == nullptr) return {};
  return ATdef[index].name;
}

namespace {
// Compares a counted name, which needs no terminating zero, with a table spelling, ignoring case
// in the first argument only.
bool same_name(std::string_view a, const char *b) {
  // Most rows have no other name, and a string_view cannot be built from a null pointer, so null
  // has to be ruled out before the next line.
  if (b == nullptr) return false;
  const std::string_view w(b);
  // Equal lengths rule out prefix matches, such as "@USER" against "@USER0", and keep w[k] in
  // range in the loop.
  if (a.size() != w.size()) return false;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which bytes above 127 become where char is signed.
  for (size_t k = 0; k < a.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(a[k])) != static_cast<unsigned char>(w[k])) return false;
  return true;
}
} // namespace

// Expects the leading @ as part of the name: "@user.no" gives 2, while "user.no" gives -1. An
// empty name also gives -1, as no row holds an empty spelling.
int atdef_find(std::string_view name) {
  // The lowest matching index wins, so a spelling repeated in a later row would never be reached.
  for (int i = 0; i < AT_DEFINED; ++i)
    if (same_name(name, ATdef[i].name) || same_name(name, ATdef[i].other_name)) return i;
  return -1;
}

} // namespace velmora
