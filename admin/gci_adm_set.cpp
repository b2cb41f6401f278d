// The NLS, replication, debugger, performance and security set of GCI
// functions (the first built-in entry of the GCI table, after the user
// libraries). Most functions hand their arguments to another layer's
// service and store what it returns; BYTEreplace, the debugger front-end
// settings, KQPerfmonData, KQGetDiskSpaceInfo and GetVersion are carried
// out here. The dispatcher checks the function number (fatal 46019) and
// the argument count (fatal 46018);
// texts move in and out without the session's GCI maps. Writing NLS maps,
// locale files and file map records, saving security contexts and updating
// the security configuration are the administrator's rights.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "../basic/string_frame.h"
#include "gci_set_frame.h"
#include "volumes.h"
#include "velmora/administrator.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/le_coding.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/replication.h"
#include "velmora/sctx.h"
#include "velmora/service.h"
#include "velmora/strtext.h"

namespace velmora::admin {

int32_t build_index_raw_call(vdesc **a);
std::string perfmon_record();

namespace {

using basic::error_deferred;
using basic::StringOperand;

// The status an NLS writer gives a user who is not the administrator.
constexpr int32_t kNlsRefused = -1;
// SaveCtx's and UpdSecuConfig's status for a refused user (the services'
// "failed" code), with a message.
constexpr int32_t kSecurityRefused = 3;
constexpr const char *kRefusedText = "Only the administrator may change the security configuration";
constexpr size_t kMessageSize = 1024;
constexpr size_t kSerialSize = 65536;
// A map table: its head, then two bytes per trie word (the first word).
constexpr size_t kMapHeadBytes = 112;
constexpr size_t kPatchLineMax = 15;

// ---- loads and stores ------------------------------------------------------

// A text argument as a counted string (a string as it stands, a number as
// its text); fatal 40022 for another type.
std::string str_arg(vdesc *v) {
  if (v->type == VD_STRING)
    return std::string(reinterpret_cast<const char *>(v->w1.data), v->w0.len > 0 ? static_cast<size_t>(v->w0.len) : 0);
  if (v->type == VD_INTEGER || v->type == VD_DOUBLE) {
    STR s = str_load(v);
    std::string out(reinterpret_cast<const char *>(s.data), s.data ? static_cast<size_t>(s.length) : 0);
    KQfree(s.data);
    return out;
  }
  fatal(KQMSG_BAD_TYPE);
  return "";
}

std::string view_of(STR s) {
  return s.data && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                                : std::string();
}

// Stores a service's new string and frees it.
void put_str(vdesc *v, STR s) {
  put_raw(v, view_of(s));
  KQfree(s.data);
}

int32_t len(const std::string &s) {
  return static_cast<int32_t>(s.size());
}

// ---- NLS ----------------------------------------------------------------------

// NLSaddmap(map value, name, text, number, number): the value's string is
// the table the builder grows.
void nls_add_map(vdesc **a) {
  vdesc *map = a[0];
  if (map->type != VD_STRING) return fatal(KQMSG_BAD_TYPE);
  const std::string in = str_arg(a[1]), out = str_arg(a[2]);
  const int32_t width = int_arg(a[3]), kind = int_arg(a[4]);
  if (load_failed()) return;
  NLSmapbuf buf{static_cast<uint32_t>(map->w0.len), nullptr};
  buf.table = static_cast<unsigned char *>(KQmalloc(buf.size ? buf.size : 1));
  if (buf.size) std::memcpy(buf.table, map->w1.data, buf.size);
  const int32_t status = NLSbuildmap(&buf, len(in), in.c_str(), len(out), out.c_str(), width, kind);
  rel_var(map);
  tSTR_store(static_cast<int32_t>(buf.size), buf.table, map);
  put_int(a[5], status);
}

// NLSsavemap(input table, output table, path, name).
void nls_save_map(vdesc **a) {
  const std::string in = str_arg(a[0]), out = str_arg(a[1]), path = str_arg(a[2]), name = str_arg(a[3]);
  if (load_failed()) return;
  if (!is_administrator()) return put_int(a[4], kNlsRefused);
  put_int(a[4], NLSwritemap(in.data(), out.data(), len(path), path.c_str(), len(name), name.c_str()));
}

void nls_dump_map(vdesc **a) {
  const std::string name = str_arg(a[0]);
  STR info{0, nullptr};
  const int32_t status = NLSmapinfo(len(name), name.c_str(), int_arg(a[1]), &info);
  if (status == 0) put_str(a[2], info);
  else KQfree(info.data);
  put_int(a[3], status);
}

void nls_list_maps(vdesc **a) {
  STR list{0, nullptr};
  const int32_t status = NLSlistmaps(&list);
  if (status == 0) put_str(a[0], list);
  else KQfree(list.data);
  put_int(a[1], status);
}

void nls_file_map(vdesc **a) {
  const std::string file = str_arg(a[0]), map = str_arg(a[1]);
  if (load_failed()) return;
  if (!is_administrator()) return put_int(a[2], kNlsRefused);
  put_int(a[2], NLSfilemap(len(file), file.c_str(), len(map), map.c_str()));
}

// A copy of a map table: its head and two bytes per trie word.
std::string table_copy(const void *table) {
  if (!table) return "";
  const auto *t = static_cast<const unsigned char *>(table);
  return std::string(reinterpret_cast<const char *>(t), kMapHeadBytes + 2 * size_t{load_le32(t)});
}

// NLSfindmap(map name, ↑input table, ↑output table): copies of the tables.
void nls_find_map(vdesc **a) {
  const std::string name = str_arg(a[0]);
  void *in = nullptr, *out = nullptr;
  uint32_t id = 0;
  const int32_t status = NLSfindmap(len(name), name.c_str(), &in, &out, &id);
  if (status == 0) {
    put_raw(a[1], table_copy(in));
    put_raw(a[2], table_copy(out));
  }
  put_int(a[3], status);
}

void nls_set_seq_map(vdesc **a) {
  const std::string name = str_arg(a[0]);
  put_int(a[1], NLSsetseqmap(len(name), name.c_str()));
}

void nls_set_gci_map(vdesc **a) {
  const std::string name = str_arg(a[0]);
  put_int(a[1], NLSsetgcimap(len(name), name.c_str()) ? 1 : 0);
}

// NLSsetsrvmap(map name, ↑number).
void nls_set_srv_map(vdesc **a) {
  std::string name = str_arg(a[0]);
  auto *given = reinterpret_cast<unsigned char *>(name.data());
  STR n{len(name), given};
  int used = 0;
  // On success the service hands back the map's name as a new string.
  const int32_t status = NLSsetsrvmap(&n, nullptr, &used);
  if (n.data != given) KQfree(n.data);
  put_int(a[1], used);
  put_int(a[2], status);
}

// The locale-building command that writes a category file.
constexpr int32_t kWriteCategory = 7;

// NLSLCBuildLocale(↕slot, command, ↕definition).
void nls_build_locale(vdesc **a) {
  int slot = int_arg(a[0]);
  const int32_t command = int_arg(a[1]);
  const std::string text = str_arg(a[2]);
  if (load_failed()) return;
  if (command == kWriteCategory && !is_administrator()) return put_int(a[3], kNlsRefused);
  STR result{0, nullptr};
  const int32_t status = NLSLCBuildLocDesc(&slot, command, len(text), text.c_str(), &result);
  if (status == 0) {
    put_int(a[0], slot);
    put_str(a[2], result);
  } else {
    KQfree(result.data);
  }
  put_int(a[3], status);
}

// NLSLCBinInfo(directory, file name): the contents, or the failure code.
void nls_bin_info(vdesc **a) {
  const std::string dir = str_arg(a[0]), name = str_arg(a[1]);
  STR result{0, nullptr};
  const int32_t status = NLSloadfile(len(dir), dir.c_str(), len(name), name.c_str(), &result);
  if (status == 0) return put_str(a[2], result);
  KQfree(result.data);
  put_int(a[2], status);
}

void nls_list_locales(vdesc **a) {
  STR result{0, nullptr};
  const int32_t status = NLSLCListLocales(&result);
  if (status == 0) return put_str(a[0], result);
  KQfree(result.data);
  put_int(a[0], status);
}

// ---- replication --------------------------------------------------------------

void qdr_get_header(vdesc **a) {
  const std::string path = str_arg(a[0]);
  int flags = 0, number = 0;
  const int32_t status = QDRget_header_info(path.c_str(), &flags, &number);
  put_int(a[1], flags);
  put_int(a[2], number);
  put_int(a[3], status);
}

void qdr_set_header(vdesc **a) {
  const std::string path = str_arg(a[0]);
  if (load_failed()) return;
  put_int(a[3], QDRset_header_info(path.c_str(), int_arg(a[1]), int_arg(a[2])));
}

void qdr_set_message(vdesc **a) {
  put_int(a[5], QDRset_shm_message(int_arg(a[0]), int_arg(a[1]), int_arg(a[2]), int_arg(a[3]), int_arg(a[4])));
}

// ---- BYTEreplace ---------------------------------------------------------------

// BYTEreplace(string, start, count, replacement): overwrites count bytes
// from start (from 1) with the replacement's first bytes; the length never
// changes. A start below 1 or a count below 0 replaces nothing.
void byte_replace(vdesc **a) {
  std::string s = str_arg(a[0]);
  const int32_t start = int_arg(a[1]);
  int64_t n = int_arg(a[2]);
  const std::string r = str_arg(a[3]);
  if (start >= 1 && start <= len(s) && n > 0) {
    n = std::min<int64_t>({n, len(r), len(s) - start + 1});
    s.replace(static_cast<size_t>(start - 1), static_cast<size_t>(n), r, 0, static_cast<size_t>(n));
  }
  put_raw(a[4], s);
}

// ---- debugger front-end settings ---------------------------------------------

// The four texts: start and stop frame the debugger's messages (the
// formatter's highlight strings), the end text closes a debugging run and
// the input text precedes a command line (the debugger's front-end texts).
// The published pointers name the copies kept here.
struct FrontEnd {
  std::string start = "\x1b[=1D", stop = "\x1b[=2D", end = "\x1b[=3D", input = "\x1b[=4D";
};
FrontEnd &front_end() {
  static FrontEnd f;
  return f;
}

void raid_set_mode(vdesc **a) {
  int32_t mode = 0;
  if (!basic::int_operand(a[0], &mode)) return;
  raid_highlight = mode;
  put_int(a[1], 0);
}

void raid_get_mode(vdesc **a) {
  put_int(a[0], raid_highlight);
}

// Sets one text; an SQL null changes nothing and stores no result.
void set_text(vdesc **a, std::string &setting, const char **published) {
  StringOperand t;
  if (!t.load(a[0]) || t.null()) return;
  setting.assign(t.view());
  if (published) *published = setting.c_str();
  put_int(a[1], 0);
}

void raid_set_start(vdesc **a) {
  set_text(a, front_end().start, &raid_highlight_on);
}
void raid_get_start(vdesc **a) {
  put_raw(a[0], front_end().start);
}
void raid_set_end(vdesc **a) {
  set_text(a, front_end().end, &raid_frontend_end);
}
void raid_get_end(vdesc **a) {
  put_raw(a[0], front_end().end);
}
void raid_set_stop(vdesc **a) {
  set_text(a, front_end().stop, &raid_highlight_off);
}
void raid_get_stop(vdesc **a) {
  put_raw(a[0], front_end().stop);
}
void raid_set_input(vdesc **a) {
  set_text(a, front_end().input, &raid_frontend_input);
}
void raid_get_input(vdesc **a) {
  put_raw(a[0], front_end().input);
}

// ---- performance, disk space, patch level ------------------------------------

void perfmon_data(vdesc **a) {
  put_raw(a[0], perfmon_record());
}

void disk_space(vdesc **a) {
  std::string list;
  const int32_t r = disk_space_info(&list);
  put_raw(a[0], list);
  put_int(a[1], r);
}

// GetVersion(): the first line of INCLUDE/KQPATCH.INC under the home, at
// most 15 characters with its line end when that fits.
void get_version(vdesc **a) {
  const char *home = getkqhome(1);
  std::string line;
  if (home) {
    const std::string path = std::string(home) + "/INCLUDE/KQPATCH.INC";
    if (FILE *f = std::fopen(path.c_str(), "r")) {
      char buf[kPatchLineMax + 1] = "";
      if (std::fgets(buf, sizeof buf, f)) line = buf;
      std::fclose(f);
    }
  }
  put_raw(a[0], line);
}

// ---- security --------------------------------------------------------------------

// The text of a value: an SQL null gives none (an empty text here).
std::string text_of(vdesc *v) {
  StringOperand t;
  if (!t.load(v) || t.null()) return "";
  return std::string(t.view());
}

Sctx *held_context(vdesc *v) {
  if (v->type == VD_SCTX) return static_cast<Sctx *>(v->w0.obj);
  fatal(KQMSG_BAD_TYPE);
  return nullptr;
}

void put_context(vdesc *v, Sctx *c) {
  rel_var(v);
  *v = vdesc{};
  v->type = VD_SCTX;
  v->w0.obj = c;
  v->imark = 1;
}

using LoadFn = int (*)(Sctx **, int, const char *, int, const char *, int, const char *, char *, int);

// LoadCtx and LoadCtxAndClear(↑context, name, pass phrase, account
// directory, ↑message).
void load_context(vdesc **a, LoadFn load) {
  const std::string name = text_of(a[1]), pass = text_of(a[2]), dir = text_of(a[3]);
  if (error_deferred()) return;
  char message[kMessageSize] = "";
  Sctx *c = nullptr;
  const int32_t status = load(&c, len(name), name.c_str(), len(pass), pass.c_str(), len(dir), dir.c_str(), message,
                              static_cast<int>(sizeof message));
  if (status == 0 && c) put_context(a[0], c);
  else put_raw(a[4], message);
  put_int(a[5], status);
}

void load_ctx(vdesc **a) {
  load_context(a, LoadCtx);
}
void load_ctx_and_clear(vdesc **a) {
  load_context(a, LoadCtxAndClear);
}

// SaveCtx(context, name, pass phrase, account directory, ↑message).
void save_ctx(vdesc **a) {
  Sctx *c = held_context(a[0]);
  const std::string name = text_of(a[1]), pass = text_of(a[2]), dir = text_of(a[3]);
  if (error_deferred()) return;
  if (!is_administrator()) {
    put_raw(a[4], kRefusedText);
    return put_int(a[5], kSecurityRefused);
  }
  char message[kMessageSize] = "";
  const int32_t status = SaveCtx(c, len(name), name.c_str(), len(pass), pass.c_str(), len(dir), dir.c_str(), message,
                                 static_cast<int>(sizeof message));
  if (status != 0) put_raw(a[4], message);
  put_int(a[5], status);
}

void serialize_ctx(vdesc **a) {
  Sctx *c = held_context(a[0]);
  if (error_deferred()) return;
  std::unique_ptr<char[]> out(new char[kSerialSize]());
  const int32_t status = SerializeCtx(c, out.get(), static_cast<int>(kSerialSize));
  put_raw(a[1], out.get());
  put_int(a[2], status);
}

void load_secu_config(vdesc **a) {
  const std::string service = text_of(a[0]);
  char message[kMessageSize] = "";
  const int32_t status = LoadSecuConfig(len(service), service.c_str(), message, static_cast<int>(sizeof message));
  put_raw(a[1], message);
  put_int(a[2], status);
}

void upd_secu_config(vdesc **a) {
  const std::string entry = text_of(a[0]);
  if (load_failed()) return;
  if (!is_administrator()) {
    put_raw(a[1], kRefusedText);
    return put_int(a[2], kSecurityRefused);
  }
  char message[kMessageSize] = "";
  const int32_t status = UpdSecuConfig(len(entry), entry.c_str(), message, static_cast<int>(sizeof message));
  put_raw(a[1], message);
  put_int(a[2], status);
}

// The name lists: the names on status 0, else the message.
void name_list(vdesc **a, int (*list)(char **, char *, int)) {
  char message[kMessageSize] = "";
  char *names = nullptr;
  const int32_t status = list(&names, message, static_cast<int>(sizeof message));
  put_raw(a[0], status == 0 && names ? names : message);
  KQfree(names);
  put_int(a[1], status);
}

void load_secu_config_names(vdesc **a) {
  name_list(a, LoadSecuConfigNames);
}
void get_rpc_svc_names(vdesc **a) {
  name_list(a, GetRPCSvcNames);
}

void set_sctx_version(vdesc **a) {
  Sctx *c = held_context(a[0]);
  const std::string version = text_of(a[1]);
  if (error_deferred()) return;
  put_int(a[2], SetSctxVersion(c, len(version), version.c_str()));
}

void build_index_raw_fn(vdesc **a) {
  put_int(a[5], build_index_raw_call(a));
}

// The set by function number (from 1); 29 to 31 carry no function.
const GciFunction kFunctions[] = {
    {"NLSaddmap", 5, nls_add_map},
    {"NLSsavemap", 4, nls_save_map},
    {"NLSdumpmap", 3, nls_dump_map},
    {"NLSlistmaps", 1, nls_list_maps},
    {"NLSfilemap", 2, nls_file_map},
    {"NLSfindmap", 3, nls_find_map},
    {"NLSsetseqmap", 1, nls_set_seq_map},
    {"NLSsetgcimap", 1, nls_set_gci_map},
    {"BYTEreplace", 4, byte_replace},
    {"NLSsetsrvmap", 2, nls_set_srv_map},
    {"NLSLCBuildLocale", 3, nls_build_locale},
    {"NLSLCBinInfo", 2, nls_bin_info},
    {"NLSLCListLocales", 0, nls_list_locales},
    {"QDRgetheaderinfo", 3, qdr_get_header},
    {"QDRsetheaderinfo", 3, qdr_set_header},
    {"QDRsetshmmessage", 5, qdr_set_message},
    {"BuildIndexRaw", 5, build_index_raw_fn},
    {"RaidGuiSetMode", 1, raid_set_mode},
    {"RaidGuiGetMode", 0, raid_get_mode},
    {"RaidGuiSetStart", 1, raid_set_start},
    {"RaidGuiGetStart", 0, raid_get_start},
    {"RaidGuiSetEnd", 1, raid_set_end},
    {"RaidGuiGetEnd", 0, raid_get_end},
    {"RaidGuiSetStop", 1, raid_set_stop},
    {"RaidGuiGetStop", 0, raid_get_stop},
    {"RaidGuiSetInput", 1, raid_set_input},
    {"RaidGuiGetInput", 0, raid_get_input},
    {"KQPerfmonData", 0, perfmon_data},
    {"", 0, nullptr},
    {"", 0, nullptr},
    {"", 0, nullptr},
    {"KQGetDiskSpaceInfo", 1, disk_space},
    {"GetVersion", 0, get_version},
    {"LoadCtx", 5, load_ctx},
    {"SaveCtx", 5, save_ctx},
    {"SerializeCtx", 2, serialize_ctx},
    {"LoadSecuConfig", 2, load_secu_config},
    {"UpdSecuConfig", 2, upd_secu_config},
    {"LoadSecuConfigNames", 1, load_secu_config_names},
    {"GetRPCSvcNames", 1, get_rpc_svc_names},
    {"LoadCtxAndClear", 5, load_ctx_and_clear},
    {"SetSctxVersion", 2, set_sctx_version},
};
constexpr int32_t kCount = static_cast<int32_t>(std::size(kFunctions));
static_assert(kCount == 42, "the set numbers its functions 1 to 42");

STR *adm_names() {
  static STR names[kCount];
  gci_set_names(kFunctions, names);
  return names;
}

} // namespace

gci_builtin adm_builtin_set() {
  static STR *names = adm_names();
  return gci_builtin{kCount, names, callgci_adm};
}

} // namespace velmora::admin

extern "C" void callgci_adm(int32_t function, int32_t, vdesc **args, int32_t count) {
  velmora::admin::gci_set_call(velmora::admin::kFunctions, function, args, count);
}
