// SQLUseCfgFile (the environment's choice of configuration file) and
// SQLDataSources (the enumeration of the file's data sources).
#include <algorithm>
#include <cstring>

#include "config_file.h"

using namespace velmora::qci;

namespace {

// Keeps an environment's choice of configuration file and reads that configuration's data sources
// one per call. The exported functions check the handle and the option or direction, then hand
// over to the KQ functions. The environment holds the state between calls: the chosen path, the
// loaded line table and the position in it. Direction 0 loads the table afresh; direction 1 goes
// on from the stored position, or loads when no table is held. The end of the list, a bad line or
// a cut text drops the table, so the next call starts again.
constexpr int16_t kNoKind = 999;
constexpr size_t kMaxKeyLine = 255;
constexpr const char *kHiddenValue = "<notshown>";

// Copies a text into a caller's buffer, terminated; false when it was cut.
bool copy_out(const std::string &text, unsigned char *buffer, int32_t size, int16_t *length) {
  *length = static_cast<int16_t>(std::min<size_t>(text.size(), INT16_MAX));
  // With no room nothing is written, not even a terminator. The length set above is that of the
  // full text, capped at INT16_MAX, so "VELMORA" with size 5 stores "VELM", reports 7 and returns
  // false.
  if (size <= 0)
    return text.empty();
  size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return n == text.size();
}

// A key whose value is a secret is described without it.
bool secret_key(const std::string &key) { return key.find("PASS") != std::string::npos; }

// One key line of the enumeration: "KEY = value".
bool describe_key(const std::string &line, std::string &description) {
  size_t eq = line.find('=');
  // The equals sign needs a space on both sides and at least one character of key before them; eq
  // < 2 is tested ahead of line[eq - 1] to keep the index in range. "UID = x" has eq 4, giving the
  // key "UID" and the value "x".
  if (line.size() > kMaxKeyLine || eq == std::string::npos || eq < 2 || line[eq - 1] != ' ' ||
      eq + 1 >= line.size() || line[eq + 1] != ' ')
    return false;
  std::string key = line.substr(0, eq - 1);
  // Upper case comes before the secret test, which looks for "PASS" in capitals, so a key written
  // "Password" is hidden too.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string value = secret_key(key) ? kHiddenValue : line.substr(eq + 2);
  description += key + " = ";
  // A semicolon ends a key, so one inside a value is doubled to tell them apart: "a;b" becomes
  // "a;;b;".
  for (char c : value) {
    description += c;
    if (c == ';')
      description += ';';
  }
  description += ';';
  return true;
}

void drop_enumeration(SqlEnvHandle *env) {
  env->enumeration.reset();
  env->enumeration_pos = 0;
}

}  // namespace

int KQSQLUseCfgFile(SqlEnvHandle *env, int option, const char *location) {
  std::string path;
  if (option == 0) {
    if (!chosen_config_from_registry(path)) {
      set_error(env->diags, Odb::NoCfgRegistry);
      return -1;
    }
  } else {
    if (!location) {
      env->chosen_config.reset();
      return 0;
    }
    path = location;
  }
  // The file is tried before it is stored, so a failure leaves the earlier choice in force.
  if (!config_file_opens(path)) {
    set_error(env->diags, Odb::CfgOpen);
    return -1;
  }
  env->chosen_config = path;
  return 0;
}

extern "C" KQ_EXPORT QCI_RETURN SQLUseCfgFile(QCI_HENV henv, int16_t option, const char *location) {
  SqlEnvHandle *env = as_env(henv);
  if (!env)
    return -2;
  if (tracing())
    trace_line("calling SQLUseCfgFile on henv %s option %d\n", trace_ptr(henv).c_str(), option);
  env->diags.clear();
  if (option < 0 || option >= 2) {
    set_error(env->diags, Odb::BadOption);
    return -1;
  }
  return static_cast<QCI_RETURN>(KQSQLUseCfgFile(env, option, location));
}

int KQSQLDataSources(SqlEnvHandle *env, int direction, unsigned char *name, int32_t name_size,
                     int16_t *name_length, unsigned char *description, int32_t description_size,
                     int16_t *description_length, int16_t *dbms_kind) {
  env->diags.clear();
  if (!name || !name_length || !description || !description_length || !dbms_kind) {
    set_error(env->diags, Odb::NullPointer);
    return -1;
  }
  *name_length = 0;
  *description_length = 0;
  *dbms_kind = kNoKind;
  if (direction == 0 || !env->enumeration) {
    // The old table goes first, so a failure to load leaves none behind and a later direction 1
    // loads again.
    drop_enumeration(env);
    auto table = std::make_unique<LineTable>();
    const char *chosen = env->chosen_config ? env->chosen_config->c_str() : nullptr;
    if (qci_open_config(kFirstConfigName, kSecondConfigName, chosen, *table) != 0) {
      set_error(env->diags, Odb::NoConfig);
      return -1;
    }
    auto section = std::find(table->lines.begin(), table->lines.end(), std::string(kDataSourcesSection));
    if (section == table->lines.end()) {
      set_error(env->diags, Odb::NoConfig);
      return -1;
    }
    // The position is that of the line after the section header; from the next line on the
    // environment owns the table.
    env->enumeration_pos = static_cast<size_t>(section - table->lines.begin()) + 1;
    env->enumeration = std::move(table);
  }
  const auto &lines = env->enumeration->lines;
  size_t pos = env->enumeration_pos;
  if (pos >= lines.size() || line_kind(lines[pos]) == LineKind::End) {
    drop_enumeration(env);
    return 100;
  }
  if (line_kind(lines[pos]) != LineKind::Entry) {
    drop_enumeration(env);
    set_error(env->diags, Odb::NoConfig);
    return -1;
  }
  std::string source = line_name(lines[pos]);
  std::string text;
  for (++pos; pos < lines.size() && line_kind(lines[pos]) == LineKind::Key; ++pos) {
    if (!describe_key(lines[pos], text)) {
      drop_enumeration(env);
      set_error(env->diags, Odb::NoConfig);
      return -1;
    }
    // The first DBMSTYPE key decides, since 1, 2 or 0 replaces kNoKind and this test then fails. A
    // source without the key keeps 999.
    if (*dbms_kind == kNoKind) {
      std::string key, value;
      split_key_line(lines[pos], key, value);
      if (key == "DBMSTYPE")
        *dbms_kind = value == "VELMORA" ? 1 : value == "TARNIS" ? 2 : 0;
    }
  }
  env->enumeration_pos = pos;
  if (!copy_out(source, name, name_size, name_length)) {
    *description_length = 0;
    drop_enumeration(env);
    set_error(env->diags, Odb::Truncated);
    return 1;
  }
  if (!copy_out(text, description, description_size, description_length)) {
    drop_enumeration(env);
    set_error(env->diags, Odb::Truncated);
    return 1;
  }
  return 0;
}

extern "C" KQ_EXPORT QCI_RETURN SQLDataSources(QCI_HENV henv, int16_t direction, unsigned char *name,
                                               int32_t name_size, int16_t *name_length, unsigned char *description,
                                               int32_t description_size, int16_t *description_length,
                                               int16_t *dbms_kind) {
  SqlEnvHandle *env = as_env(henv);
  if (!env)
    return -2;
  if (tracing())
    trace_line("calling SQLDataSources on henv %s direction %d\n", trace_ptr(henv).c_str(), direction);
  if (direction != 0 && direction != 1) {
    // KQSQLDataSources clears the records itself, but this path does not reach it.
    env->diags.clear();
    set_error(env->diags, Odb::BadDirection);
    return -1;
  }
  return static_cast<QCI_RETURN>(KQSQLDataSources(env, direction, name, name_size, name_length, description,
                                                  description_size, description_length, dbms_kind));
}
