// The data-source configuration file as the library's files share it.
#ifndef VELMORA_QCI_CONFIG_FILE_H
#define VELMORA_QCI_CONFIG_FILE_H

#include <string>
#include <string_view>

#include "qci_internal.h"

namespace velmora::qci {

constexpr const char *kFirstConfigName = "kqodbc.config";
constexpr const char *kSecondConfigName = "kq.odbc.config";
constexpr std::string_view kDataSourcesSection = "[ODBC DATA SOURCES]";

enum class LineKind { Section, Entry, Key, End };

LineKind line_kind(std::string_view line);
// The name of a section or entry line, without its brackets.
std::string line_name(std::string_view line);
// Splits a key line for a connect: the key is the text before the
// character ahead of the first "=", in upper case; the value starts at the
// second character after it. False without "=".
bool split_key_line(std::string_view line, std::string &key, std::string &value);

// The product home (registry value KqHome), "" when unknown.
std::string home_directory();
// The administrator's chosen file (registry value QciCfgFile).
bool chosen_config_from_registry(std::string &path);
// True when the file opens for reading and no other user may write it.
bool config_file_opens(const std::string &path);

// Stores one key of an entry on the connection; -1 with IM997 for an
// unknown key, IM987 for a bad MAPERROR value, IM999 for a bad NETWORK.
int apply_dbopt(DiagQueue &errors, std::string_view value, SqlConnHandle &conn, std::string_view key);
// Finds a data source and applies its profile and keys to the connection.
int load_dsn(SqlConnHandle &conn, const std::string &name);
// The refusals of a connect after the look-up: the connection's kind and
// its logon credentials.
int check_connect(SqlConnHandle &conn, std::string_view account);

}  // namespace velmora::qci

// The work behind SQLUseCfgFile and SQLDataSources, once the export has
// checked its handle and its option or direction.
int KQSQLUseCfgFile(velmora::qci::SqlEnvHandle *env, int option, const char *location);
int KQSQLDataSources(velmora::qci::SqlEnvHandle *env, int direction, unsigned char *name, int32_t name_size,
                     int16_t *name_length, unsigned char *description, int32_t description_size,
                     int16_t *description_length, int16_t *dbms_kind);

#endif
