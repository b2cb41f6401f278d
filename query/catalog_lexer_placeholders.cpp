// The least forms of the SQL catalog's services to the lexer, until the
// catalog's own are linked (docs/placeholders.md): the rewriter keeps the
// statement's word order, no word is a column, and no name resolves
// through the catalog. The caseless read is whole.
#include <cctype>
#include <cstring>
#include <string>

#include "query_internal.h"
#include "velmora/dbread.h"
#include "velmora/query_parser.h"
#include "velmora/sql_lexer.h"

namespace {

constexpr int kUseErr = 295;

STR empty() {
  return STR{0, nullptr};
}

bool ends_statement(STR text) {
  int32_t n = text.length;
  while (n > 0 && (text.data[n - 1] == ' ' || text.data[n - 1] == '\t'))
    --n;
  return n > 0 && (text.data[n - 1] == ';' || text.data[n - 1] == '?');
}

} // namespace

extern "C" {

KQ_EXPORT __attribute__((weak)) int ExpandPhrase(STR text, int, int) {
  using velmora::query::lexer;
  if (!ends_statement(text)) return kUseErr;
  // The statement's own copy becomes its text; a copy made by an earlier
  // rewrite is freed (the caller's text never is).
  stmthdr *h = Curstmt->header;
  auto &lx = lexer();
  STR copy{text.length, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(text.length)))};
  std::memcpy(copy.data, text.data, static_cast<size_t>(text.length));
  if (lx.LexRewritten && h->text.data != nullptr && h->text.data != h->kept_text.data && h->text.length > 0)
    KQfree(h->text.data);
  h->text = copy;
  lx.LexRewritten = 1;
  lx.LexInput = copy;
  SQLmode = 1;
  return 0;
}

KQ_EXPORT __attribute__((weak)) int LexColumnName(STR *item) {
  *item = empty();
  return 0;
}

KQ_EXPORT __attribute__((weak)) STR ReadDictCaseless(fdesc *fd, STR name, int *status) {
  STR rec = DBread(fd, name, status);
  if (*status == 0 || !SQLmode) return rec;
  if (rec.data != nullptr) KQfree(rec.data);
  std::string upper(reinterpret_cast<const char *>(name.data), static_cast<size_t>(name.length));
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (std::memcmp(upper.data(), name.data, upper.size()) == 0) {
    *status = 1;
    return empty();
  }
  STR key{static_cast<int32_t>(upper.size()), reinterpret_cast<unsigned char *>(upper.data())};
  rec = DBread(fd, key, status);
  const char type = rec.length > 0 ? static_cast<char>(std::toupper(rec.data[0])) : '\0';
  if (*status == 0 && (type == 'K' || type == 'V')) return rec;
  if (rec.data != nullptr) KQfree(rec.data);
  *status = 1;
  return empty();
}

KQ_EXPORT __attribute__((weak)) STR ResolveFileName(STR) {
  return empty();
}

KQ_EXPORT __attribute__((weak)) STR MakeRemoteFilePointer(STR, STR, STR, int) {
  return empty();
}

KQ_EXPORT __attribute__((weak)) STR MakeDictDictPointer(STR) {
  return empty();
}

KQ_EXPORT __attribute__((weak)) STR MakeRemoteDictPointer(STR, STR, STR) {
  return empty();
}

KQ_EXPORT __attribute__((weak)) STR GetAccountSchema(void) {
  return empty();
}

KQ_EXPORT __attribute__((weak)) int CheckSetFunctionMix(queryblock *) {
  return 1;
}

} // extern "C"
