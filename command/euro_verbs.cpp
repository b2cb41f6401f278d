// The verbs that show and change the euro settings and show the SQL null
// byte: GET.TERM.EURO, GET.SYSTEM.EURO, SET.TERM.EURO, SET.SYSTEM.EURO,
// GET.CONVERT.TERM.EURO, SET.CONVERT.TERM.EURO and GET.SQLNULL. Each
// returns 0, or 1 when it refused; the dispatch has given the SET verbs
// their one word (verbs.tsv).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/kqmsg.h"
#include "velmora/nlslocale.h"
#include "verb_handlers.h"

namespace velmora::command {
namespace {

void show(const char *what, unsigned char byte) {
  printmsg(KQMSG_EURO_SHOW, what, static_cast<int>(byte), static_cast<int>(byte));
}

// "X" or "x" and hexadecimal digits, or a decimal number; false when the
// value is neither.
bool parse_value(const char *text, long &value) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  if (text[0] == 'X' || text[0] == 'x') {
    if (!std::isxdigit(static_cast<unsigned char>(text[1]))) return false;
    value = std::strtol(text + 1, &end, 16);
  } else {
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    value = std::strtol(text, &end, 10);
  }
  return end != nullptr && *end == '\0';
}

int get_euro(bool system) {
  if (!euroOn) return printmsg(KQMSG_NO_EURO), 1;
  if (!termEuroOn) return printmsg(KQMSG_NO_TERM_EURO), 1;
  if (system)
    show("SYSTEM_EURO", systemEuro);
  else
    show("TERM_EURO", terminalEuro);
  return 0;
}

int set_euro(bool system, char **argv) {
  if (!euroOn) return printmsg(KQMSG_NO_EURO), 1;
  if (!system && !termEuroOn) return printmsg(KQMSG_NO_TERM_EURO), 1;
  long value = 0;
  if (!parse_value(argv[1], value)) return printmsg(KQMSG_EURO_BAD_VALUE), 1;
  const auto byte = static_cast<unsigned char>(value & 0xFF);
  if (byte == getSQLNUL()) return printmsg(KQMSG_IS_SQL_NULL, system ? "System" : "Terminal"), 1;
  if (system) {
    systemEuro = byte;
    show("SYSTEM_EURO", byte);
  } else {
    terminalEuro = byte;
    show("TERM_EURO", byte);
  }
  return 0;
}

} // namespace

int verb_get_term_euro(int, char **) {
  return get_euro(false);
}
int verb_get_system_euro(int, char **) {
  return get_euro(true);
}
int verb_set_term_euro(int, char **argv) {
  return set_euro(false, argv);
}
int verb_set_system_euro(int, char **argv) {
  return set_euro(true, argv);
}

int verb_get_convert_term_euro(SentenceWords &) {
  printmsg(KQMSG_EURO_CONVERSION, termEuroOn ? "ON" : "OFF");
  return 0;
}

int verb_set_convert_term_euro(int, char **argv) {
  if (!euroOn) return printmsg(KQMSG_NO_EURO), 1;
  std::string word = argv[1];
  for (char &c : word)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (word == "ON") termEuroOn = 1;
  if (word == "OFF") termEuroOn = 0;
  printmsg(KQMSG_EURO_CONVERSION, word.c_str());
  return 0;
}

// Shows the SQL null byte; this succeeds, so it returns 0.
int verb_get_sqlnull(SentenceWords &) {
  show("SQLNULL", getSQLNUL());
  return 0;
}

} // namespace velmora::command
