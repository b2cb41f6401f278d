// The local server calls of a session rather than a cursor: the
// transaction calls (TXBegin, Commit, Rollback), the connection options
// (the session flag, the client's NLS map and locales, its euro character)
// and the information the client asks at connection (map and locale names,
// the server's marks, the account's ".hs_fileinfo").
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "local_frame.h"
#include "sq_internal.h"
#include "velmora/kqlock.h"
#include "velmora/message_numbers.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/tx.h"

namespace velmora::sqlclient {
namespace {

// Options of ConnectOpts.
constexpr int32_t kOptSessionFlag = 1003;
constexpr int32_t kOptMap = 1005;
// The category handed to the NLS routine is the option less the first plus one, so 1007 is
// category 1 and 1011 is category 5. Category 0, all of them at once, is reached through 1012.
constexpr int32_t kOptLocaleFirst = 1007, kOptLocaleLast = 1011;
constexpr int32_t kOptLocaleAll = 1012;
constexpr int32_t kOptEuro = 1022;
// ConnectOpts results.
constexpr int kOptionOk = 0, kOptionWarning = 1, kOptionFailed = -1;
// Answers of the NLS settings.
constexpr int kMapRefused = -2, kLocaleRefused = -3, kSettingFailed = -1;
// Information types of GetInfo.
constexpr int32_t kInfoMap = 1005;
constexpr int32_t kInfoLocaleFirst = 1007, kInfoLocaleLast = 1011, kInfoLocaleAll = 1012;
// Six types for six marks: the first gives the SQL null byte and the other five index kMarks one
// lower, so 1016 gives i = 3 and kMarks[2], which is 253.
constexpr int32_t kInfoMarksFirst = 1013, kInfoMarksLast = 1018;
constexpr int32_t kInfoFileInfo = 1024;
constexpr std::size_t kInfoTextMax = 126;
constexpr const char *kFileInfoName = "/.hs_fileinfo";
// The marks the engine gives out after the SQL null: text, subvalue, value,
// field and segment marks.
constexpr unsigned char kMarks[] = {251, 252, 253, 254, 255};

struct SessionOptions {
  int32_t session_flag = 0;
};

// One record for the whole process, made on first use, so an option set through one connection
// word is seen under every other.
SessionOptions &options() {
  static SessionOptions o;
  return o;
}

// Takes over the string: the bytes are copied out and the engine's block is released, even when
// the length is 0. The caller must not use or free s.data afterwards.
std::string take(STR s) {
  std::string out = s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                                      : std::string();
  KQfree(s.data);
  return out;
}

// The text of an information type: 0 or an error (-1 unknown type, else
// the NLS routine's answer).
int32_t info_text(int32_t type, std::string *out) {
  if (type == kInfoMap) {
    STR name{0, nullptr};
    const int r = NLSgetsrvmap(&name, nullptr);
    *out = take(name);
    return r;
  }
  if (type >= kInfoLocaleFirst && type <= kInfoLocaleAll) {
    STR names{0, nullptr};
    const int r = NLSgetsrvlc(type == kInfoLocaleAll ? 0 : type - kInfoLocaleFirst + 1, &names);
    *out = take(names);
    // The engine separates the names with field marks while the client sees slashes; set_locale
    // makes the opposite change, so a list read here can be sent back unchanged.
    if (type == kInfoLocaleAll) std::replace(out->begin(), out->end(), static_cast<char>(AM), '/');
    return r;
  }
  if (type >= kInfoMarksFirst && type <= kInfoMarksLast) {
    const int i = type - kInfoMarksFirst;
    if (NLSon) {
      STR marks[6] = {};
      STR name{0, nullptr};
      const int r = NLSgetsrvmap(&name, marks);
      KQfree(name.data);
      // All six marks are released or taken before r is tested, so a failing answer leaks none of
      // them.
      for (int k = 0; k < 6; ++k) {
        if (k == i) *out = take(marks[k]);
        else KQfree(marks[k].data);
      }
      if (r != 0) return r;
      // An empty mark from the map is not an answer; the single-byte mark below is given instead,
      // as it is with NLS off.
      if (!out->empty()) return 0;
    }
    *out = std::string(1, static_cast<char>(i == 0 ? getSQLNUL() : kMarks[i - 1]));
    return 0;
  }
  return -1;
}

int32_t set_locale(int category, const char *text, int *flagged) {
  std::string names = text != nullptr ? text : "";
  if (names.empty()) return KQMSG_SQ_NLS_EMPTY_TEXT;
  // Only the list form for all categories is split at slashes; in a single category's name a slash
  // is kept as it is.
  if (category == 0) std::replace(names.begin(), names.end(), '/', static_cast<char>(AM));
  const int r = NLSsetsrvlc(category, static_cast<int32_t>(names.size()),
                            reinterpret_cast<const unsigned char *>(names.data()), flagged);
  if (r == kLocaleRefused) return KQMSG_ODB_NLS_LOCALE_REFUSED;
  if (r == kSettingFailed) return KQMSG_ODB_NLS_MAP_FAILED;
  return 0;
}

int32_t set_map(const char *text, int *flagged) {
  std::string name = text != nullptr ? text : "";
  if (name.empty()) return KQMSG_SQ_NLS_EMPTY_TEXT;
  STR n{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(name.data())};
  const int r = NLSsetsrvmap(&n, nullptr, flagged);
  // The routine may have put a block of its own in n. Only then is there something to free, since
  // the original bytes belong to name.
  if (n.data != reinterpret_cast<unsigned char *>(name.data())) KQfree(n.data);
  if (r == kMapRefused) return KQMSG_ODB_NLS_MAP_REFUSED;
  if (r == kSettingFailed) return KQMSG_ODB_NLS_MAP_FAILED;
  return 0;
}

} // namespace

int32_t session_flag_option() { return options().session_flag; }

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT int LS_SQTXBegin(int connection, int16_t, uint16_t isolation, int16_t *level, int32_t *error) {
  // No cursor is wanted, so the frame does not refuse the call for cursor 0, and a failure's
  // messages go to the session record's queue.
  CallFrame frame(connection, 0, false);
  *error = frame.run([&]() -> int32_t {
    if (connection != 0 && TXbegin(TXM_USER, static_cast<int16_t>(isolation)) != 0) return KQMSG_SQ_BEGIN_FAILED;
    return 0;
  });
  *level = static_cast<int16_t>(current_level());
  return 0;
}

namespace {
int end_transaction(int connection, bool rollback, int16_t *level, int32_t *error) {
  CallFrame frame(connection, 0, false);
  *error = frame.run([&]() -> int32_t {
    // Tested before the connection word, so connection 0 also gets this error outside a
    // transaction; inside one it ends nothing and only has the level reported.
    if (TX_active == nullptr) return KQMSG_SQ_NO_TRANSACTION;
    if (connection == 0) return 0;
    if (rollback) return TXrollback(TX_active) != 0 ? KQMSG_SQ_ROLLBACK_FAILED : 0;
    return TXcommit(TX_active) != 0 ? KQMSG_SQ_COMMIT_FAILED : 0;
  });
  *level = static_cast<int16_t>(current_level());
  return 0;
}
} // namespace

KQ_EXPORT int LS_SQCommit(int connection, int16_t, int16_t *level, int32_t *error) {
  return end_transaction(connection, false, level, error);
}

KQ_EXPORT int LS_SQRollback(int connection, int16_t, int16_t *level, int32_t *error) {
  return end_transaction(connection, true, level, error);
}

// The return value gives the outcome (0, 1 or -1) and error the message number, which is also set
// for a warning. An option not listed here is accepted without effect.
KQ_EXPORT int LS_SQConnectOpts(int connection, int32_t option, int32_t value, const char *text, int32_t *error) {
  *error = 0;
  int flagged = 0;
  CallFrame frame(connection, 0, false);
  *error = frame.run([&]() -> int32_t {
    if (option == kOptSessionFlag) {
      // Only the lowest bit counts: 3 stores 1 and 2 stores 0.
      options().session_flag = value & 1;
      return 0;
    }
    if (option == kOptMap) return set_map(text, &flagged);
    if (option >= kOptLocaleFirst && option <= kOptLocaleLast) return set_locale(option - kOptLocaleFirst + 1, text, &flagged);
    if (option == kOptLocaleAll) return set_locale(0, text, &flagged);
    if (option == kOptEuro) {
      const auto euro = static_cast<unsigned char>(value & 0xFF);
      // The euro character may not share its byte with the SQL null, or the two could not be told
      // apart in data.
      if (euro == getSQLNUL()) return KQMSG_SQ_EURO_IS_NULL;
      clientEuro = euro;
      clientEuroOn = euro != systemEuro ? 1 : 0;
    }
    return 0;
  });
  if (*error != 0) return kOptionFailed;
  // Looked at only after the error test, so a setting that failed is never reported as a mere
  // warning.
  if (flagged) {
    *error = KQMSG_SQ_NLS_SETTING_FLAGGED;
    return kOptionWarning;
  }
  return kOptionOk;
}

KQ_EXPORT int LS_SQGetInfo(int connection, int32_t type, void *text, int32_t size, int32_t *length, int32_t *error) {
  if (length != nullptr) *length = 0;
  std::string value;
  // The type's own answer (-1 an unknown type or a missing file, else the
  // NLS routine's), kept apart from an engine error of the call.
  int32_t answer = 0;
  CallFrame frame(connection, 0, false);
  *error = frame.run([&]() -> int32_t {
    // The file is sought under the path LS_SQLogon stores once a serving connection has entered
    // its account, so that call has to come first.
    if (type == kInfoFileInfo) {
      std::ifstream in(session_account_path() + kFileInfoName, std::ios::binary);
      if (!in) {
        value.assign(1, '\0');
        answer = -1;
        return 0;
      }
      value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return 0;
    }
    answer = info_text(type, &value);
    // The limit holds for map names, locale names and marks; the file's contents returned above
    // are not cut by it.
    if (value.size() > kInfoTextMax) value.resize(kInfoTextMax);
    return 0;
  });
  if (*error == 0) *error = answer;
  // The file type is left out so that its one zero byte for a missing file still reaches the
  // client beside the error -1.
  if (*error != 0 && type != kInfoFileInfo) value.clear();
  if (text == nullptr) return 0;
  if (size > 0) {
    // The caller's buffer: the text cut to its size, always terminated.
    const std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
    // With size 10 and a value of 12 bytes, n is 9: nine bytes are copied, the terminator goes to
    // text[9] and length is 9.
    std::memcpy(text, value.data(), n);
    static_cast<char *>(text)[n] = '\0';
    if (length != nullptr) *length = static_cast<int32_t>(n);
    return 0;
  }
  // With size 0 or less, text is the address of a char pointer that receives an allocated copy,
  // which then belongs to the caller. If the allocation fails, the pointer is null and length
  // stays 0.
  auto *copy = static_cast<char *>(KQmalloc(value.size() + 1));
  if (copy != nullptr) {
    std::memcpy(copy, value.data(), value.size());
    copy[value.size()] = '\0';
    if (length != nullptr) *length = static_cast<int32_t>(value.size());
  }
  *static_cast<char **>(text) = copy;
  return 0;
}

} // extern "C"
