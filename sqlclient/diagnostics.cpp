// The diagnostics a BASIC procedure run as an SQL procedure call sets,
// reads, tests and clears on its statement (the user diagnostics of a
// handle, which reach the calling client as if the server had raised
// them), the hand-over of diagnostics between statements that the SQL
// statement layer uses, and small routines of the client core: blank
// squeezing of configuration lines, the process's code page and locale
// names, the release of a value array the call-interface library built and
// the catalogue text of a message identifier.
//
// None of these routines queues a diagnostic about itself: they answer
// through their results only.
#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_records.h"
#include "server_calls.h"
#include "velmora/kqmsg.h"
#include "velmora/qci.h"
#include "velmora/sq_calls.h"

namespace velmora::sqlclient {
namespace {

// The user messages of one statement share 2048 bytes, each counted as its text plus 10. A first
// message can therefore be 2038 bytes long.
constexpr std::size_t kUserDiagLimit = 2048;
constexpr std::size_t kUserDiagOverhead = 10;
constexpr int kDiagTextSize = 2048;
constexpr const char *kUserState = "S1000";
constexpr unsigned char kFieldMark = 254, kValueMark = 253;
constexpr int kIdPrefix = 3; // "ODB"
// Program types whose values point at buffers of their own.
constexpr int16_t kBinaryType = -2, kCharType = 1, kHandleType = 13;
// The locale identifier of a name (the language and territory of LANG).
struct LocaleId {
  const char *prefix;
  unsigned id;
};
// The first matching prefix wins, so the bare "en" has to stay behind en_US and en_GB. Ahead of
// them it would catch en_GB and give 0409 instead of 0809.
constexpr LocaleId kLocaleIds[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"de_DE", 0x0407}, {"fr_FR", 0x040C}, {"es_ES", 0x0C0A},
    {"it_IT", 0x0410}, {"nl_NL", 0x0413}, {"nb_NO", 0x0414}, {"sv_SE", 0x041D}, {"da_DK", 0x0406},
    {"fi_FI", 0x040B}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"ja_JP", 0x0411}, {"zh_CN", 0x0804},
    {"ko_KR", 0x0412}, {"ru_RU", 0x0419}, {"pl_PL", 0x0415}, {"en", 0x0409},
};
constexpr unsigned kNeutralLocale = 0x0409;
// Code-set names and their code-page numbers.
struct CodePage {
  const char *codeset;
  unsigned page;
};
constexpr CodePage kCodePages[] = {
    {"UTF-8", 65001},      {"ANSI_X3.4-1968", 20127}, {"ISO-8859-1", 28591}, {"ISO-8859-2", 28592},
    {"ISO-8859-15", 28605}, {"CP1252", 1252},         {"EUC-JP", 20932},     {"GB2312", 936},
};
constexpr unsigned kDefaultCodePage = 1252;

SqlHandleHead *handle_of(const vdesc *v) {
  if (v == nullptr || v->type != VD_SQLHANDLE) return nullptr;
  return valid_handle(v->w0.obj);
}

// The tag decides the cast, and whatever is neither environment nor connection is taken for a
// statement. A new kind of handle needs its own case here and in clear_queues.
bool empty_queues(const SqlHandleHead *h) {
  switch (h->tag) {
  case kTagEnv: {
    auto *e = static_cast<const SqlEnvHandle *>(h);
    return e->call_diags.records.empty() && e->user_diags.records.empty();
  }
  case kTagConn: {
    auto *c = static_cast<const SqlConnHandle *>(h);
    return c->call_diags.records.empty() && c->user_diags.records.empty();
  }
  default: {
    auto *s = static_cast<const SqlStmtHandle *>(h);
    return s->call_diags.records.empty() && s->user_diags.records.empty();
  }
  }
}

void clear_queues(SqlHandleHead *h) {
  switch (h->tag) {
  case kTagEnv:
    KQSQLFreeDiags(static_cast<SqlEnvHandle *>(h)->call_diags);
    KQSQLFreeDiags(static_cast<SqlEnvHandle *>(h)->user_diags);
    break;
  case kTagConn:
    KQSQLFreeDiags(static_cast<SqlConnHandle *>(h)->call_diags);
    KQSQLFreeDiags(static_cast<SqlConnHandle *>(h)->user_diags);
    break;
  default:
    KQSQLFreeDiags(static_cast<SqlStmtHandle *>(h)->call_diags);
    KQSQLFreeDiags(static_cast<SqlStmtHandle *>(h)->user_diags);
    break;
  }
}

// The next queued message of the server cursor, taken off its queue.
bool cursor_message(SqlStmtHandle *s, int32_t code, std::string &text) {
  const ServerCalls &calls = calls_of(s->conn);
  if (calls.error_message == nullptr) return false;
  std::string buffer(kServerTextSize, '\0');
  int32_t number = 0, next = 0;
  if (calls.error_message(connection_word(s->conn), s->server_cursor, code, buffer.data(),
                          static_cast<int32_t>(buffer.size()), &number, &next) != 0 ||
      number == SQ_NO_MESSAGE)
    return false;
  // The text is read up to its first zero byte, so the last byte is forced to zero in case the
  // call filled the whole buffer.
  buffer.back() = '\0';
  text.assign(buffer.c_str());
  return true;
}

} // namespace
} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT STR KQSQLMessageText(const char *message_id) {
  // At least one character must follow the three-character prefix. "ODB00123", for instance, is
  // looked up as message 123.
  if (message_id == nullptr || std::strlen(message_id) <= static_cast<std::size_t>(kIdPrefix)) return STR{0, nullptr};
  return readmsg(std::atoi(message_id + kIdPrefix));
}

// Gives 0 when the message is queued, 1 for an empty text or one holding character 254 or 253, 2
// when the statement's share is used up and 3 when the descriptor is not a statement handle.
KQ_EXPORT int KQSQLSetDiag(vdesc *handle, int32_t native, STR text) {
  SqlHandleHead *h = handle_of(handle);
  if (h == nullptr || h->tag != kTagStmt) return 3;
  auto *s = static_cast<SqlStmtHandle *>(h);
  const std::string t(text.data != nullptr && text.length > 0 ? reinterpret_cast<const char *>(text.data) : "",
                      text.data != nullptr && text.length > 0 ? static_cast<std::size_t>(text.length) : 0);
  if (t.empty() || t.find(static_cast<char>(kFieldMark)) != std::string::npos ||
      t.find(static_cast<char>(kValueMark)) != std::string::npos)
    return 1;
  // With one message of 100 bytes queued, used is 110 and a new text may have up to 1928 bytes. A
  // record without text still counts its 10.
  std::size_t used = 0;
  for (const SqlDiagRecord &r : s->user_diags.records)
    used += (r.text ? r.text->size() : 0) + kUserDiagOverhead;
  if (used + t.size() + kUserDiagOverhead > kUserDiagLimit) return 2;
  KQSQLPushDiagText(s->user_diags, kUserState, nullptr, 0, native, t);
  return 0;
}

KQ_EXPORT STR KQSQLGetDiag(vdesc *handle, int32_t flags) {
  STR out{0, nullptr};
  SqlHandleHead *h = handle_of(handle);
  if (h == nullptr) return out;
  // One position gets the real handle, by its tag. The other two get a pointer with all bits set,
  // which must not be dereferenced.
  auto *unused = reinterpret_cast<void *>(~uintptr_t{0});
  auto *e = h->tag == kTagEnv ? static_cast<SqlEnvHandle *>(h) : static_cast<SqlEnvHandle *>(unused);
  auto *c = h->tag == kTagConn ? static_cast<SqlConnHandle *>(h) : static_cast<SqlConnHandle *>(unused);
  auto *s = h->tag == kTagStmt ? static_cast<SqlStmtHandle *>(h) : static_cast<SqlStmtHandle *>(unused);
  char state[6] = {};
  int32_t native = 0;
  std::string text(kDiagTextSize, '\0');
  int length = 0;
  const int rc = KQSQLError(e, c, s, state, &native, text.data(), kDiagTextSize, &length, KQSQLMessageText,
                            flags | SQLCLIENT_ERR_USER);
  if (rc != kOk && rc != kOkInfo) return out;
  out.length = length;
  // The extra byte holds a closing zero that the length does not count. The block passes to the
  // caller with the result.
  out.data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(length) + 1));
  std::memcpy(out.data, text.data(), static_cast<std::size_t>(length));
  out.data[length] = 0;
  return out;
}

KQ_EXPORT int KQSQLClrDiag(vdesc *handle) {
  SqlHandleHead *h = handle_of(handle);
  if (h == nullptr) return -1;
  // Taken before the queues are emptied, because it is the result: 1 when there was nothing to
  // clear, 0 when there was.
  const bool was_empty = empty_queues(h);
  clear_queues(h);
  return was_empty ? 1 : 0;
}

// The sense is the reverse of KQSQLClrDiag: 1 means that at least one of the two queues holds a
// diagnostic, 0 that both are empty, -1 that the descriptor is no handle.
KQ_EXPORT int KQSQLTstDiag(vdesc *handle) {
  SqlHandleHead *h = handle_of(handle);
  if (h == nullptr) return -1;
  return empty_queues(h) ? 0 : 1;
}

KQ_EXPORT int KQSQLMoveDiags(SqlStmtHandle *target, SqlStmtHandle *source) {
  SqlStmtHandle *t = valid_stmt(target);
  SqlStmtHandle *s = valid_stmt(source);
  if (t == nullptr || s == nullptr) return 0;
  if (s->call_diags.records.empty() && s->user_diags.records.empty()) return 0;
  // Within one statement the call diagnostics are already in the right queue, and appending to the
  // list being walked would change it under the loop. The user diagnostics still move.
  if (t != s) {
    for (SqlDiagRecord &r : s->call_diags.records) {
      std::string text;
      // A record without text may have its message waiting on the source's server cursor. It is
      // fetched before the record goes to the target, while the source is still at hand.
      if (!r.text && cursor_message(s, r.native, text)) r.text = std::move(text);
      t->call_diags.records.push_back(std::move(r));
    }
    s->call_diags.records.clear();
  }
  // User diagnostics join the target's call queue, behind the call diagnostics, and so stop
  // counting against the limit in KQSQLSetDiag.
  for (SqlDiagRecord &r : s->user_diags.records)
    t->call_diags.records.push_back(std::move(r));
  s->user_diags.records.clear();
  return 1;
}

KQ_EXPORT void KQSQLSqueezeBlanks(char *text) {
  if (text == nullptr) return;
  std::size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
    text[--n] = '\0';
  std::size_t out = 0;
  bool blank = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char ch = text[i];
    if (ch == ' ' || ch == '\t') {
      // A run of blanks is held back until another character follows, which drops leading and
      // trailing runs. The write position never passes the read position, so the text can be
      // rewritten in place.
      blank = out > 0;
      continue;
    }
    if (blank) text[out++] = ' ';
    blank = false;
    text[out++] = ch;
  }
  text[out] = '\0';
}

KQ_EXPORT const char *KQSQLCodePageName(void) {
  // The result lies in a static buffer that the next call overwrites.
  static char name[16];
  const char *codeset = nl_langinfo(CODESET);
  unsigned page = kDefaultCodePage;
  for (const CodePage &p : kCodePages)
    if (codeset != nullptr && std::strcmp(codeset, p.codeset) == 0) page = p.page;
  std::snprintf(name, sizeof name, "%u", page);
  return name;
}

KQ_EXPORT void KQSQLLocaleName(char *buffer) {
  if (buffer == nullptr) return;
  const char *lang = setlocale(LC_CTYPE, nullptr);
  // A process that has not chosen a locale reports C or POSIX here, so the environment decides
  // instead.
  if (lang == nullptr || std::strcmp(lang, "C") == 0 || std::strcmp(lang, "POSIX") == 0) lang = std::getenv("LANG");
  unsigned id = kNeutralLocale;
  for (const LocaleId &l : kLocaleIds) {
    if (lang != nullptr && std::strncmp(lang, l.prefix, std::strlen(l.prefix)) == 0) {
      id = l.id;
      break;
    }
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", id);
  // The buffer must hold nine bytes: en_GB gives "WIN:0809", eight characters and the closing
  // zero.
  std::sprintf(buffer, "%s:%s", "WIN", hex);
}

KQ_EXPORT void KQSQLFreeValueArray(void *array) {
  if (array == nullptr) return;
  // Describes the eight bytes in front of the cells. The first cell is found at h + 1, so the
  // sizes and order of these fields must stay.
  struct Header {
    int16_t count;
    int16_t program_type;
    int32_t reserved;
  };
  auto *h = static_cast<Header *>(array);
  auto *cells = reinterpret_cast<qci_cell *>(h + 1);
  // For these types each cell points at a buffer of its own, which has to be freed before the
  // block holding the pointers. For other types the cell is not treated as a pointer.
  const bool owned = h->program_type == kBinaryType || h->program_type == kCharType || h->program_type == kHandleType;
  for (int16_t i = 0; owned && i < h->count; ++i)
    std::free(cells[i].value.text.bytes);
  std::free(array);
}
}
