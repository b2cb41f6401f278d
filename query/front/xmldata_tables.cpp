// XML data as a table: LIST XMLDATA document map ... and SQL's FROM
// XMLDATA 'document' 'map' read the records that a prepared document gives
// through a mapping document, as the file layer's "XMLDATA:document,map"
// files deliver them. The table's dictionary is the one USING DICT names,
// else the dictionary of the map's table.
#include <string>

#include "column_text.h"
#include "parser_actions.h"
#include "query_internal.h"
#include "sql_option_actions.h"
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/query_catalog.h"
#include "velmora/query_parser.h"
#include "velmora/table_refs.h"
#include "velmora/vdesc.h"

namespace velmora::query {
namespace {

using namespace cols;

constexpr char kXmlDataPrefix[] = "XMLDATA:";
constexpr char kDictQualifier[] = "DICT";

// "XMLDATA:document,map", the name and path of the table.
std::string table_name() {
  const WorkRegisters &w = work_registers();
  return kXmlDataPrefix + w.saved_word + "," + w.saved_literal;
}

// The file reference of the table: its data path is the table's name.
fileref *file_reference(CompileContext &cx, const std::string &name) {
  fileref *fr = FindOrAddFileRef(cx.stmt, view(name), 0, STR{0, nullptr});
  if (fr != nullptr && fr->data_path.length <= 0) {
    release(fr->data_path);
    fr->data_path = owned(name);
  }
  return fr;
}

// The VOC path of the dictionary of that name; empty when the VOC has
// none.
std::string voc_dictionary(const std::string &name) {
  int keyword = 0;
  char *p = DBkeyfile(&VOC, static_cast<int>(sizeof kDictQualifier - 1), kDictQualifier,
                      static_cast<int>(name.size()), name.c_str(), &keyword);
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) return {};
  std::string path = p;
  KQfree(p);
  return path;
}

void set_file_name(CompileContext &cx, const std::string &name) {
  cx.lex.LexFileName = name;
  rel_var(&ATvar[AT_FILENAME]);
  str_store(owned(name), &ATvar[AT_FILENAME], 1);
}

} // namespace

int sentence_xmldata_open(CompileContext &cx) {
  const std::string name = table_name();
  fileref *fr = file_reference(cx, name);
  tableref *t = fr != nullptr ? NewTableRef(fr, nullptr, 0, nullptr, 0, 0, STR{0, nullptr}, nullptr,
                                            STR{0, nullptr})
                              : nullptr;
  if (t == nullptr) return 1;
  set_file_name(cx, name);
  t->fd = open_file(name);
  if (t->fd == nullptr) {
    warning(KQMSG_CANNOT_OPEN_FILE, name.c_str());
    return 1;
  }
  // The map's dictionary now, so that the words after the table are read
  // as its fields; whether it is the one to use is settled after USING.
  const char *dict = t->fd->fd_xmldict;
  if (dict != nullptr && *dict != '\0' && fr->dict_fd == nullptr) {
    const std::string path = voc_dictionary(dict);
    if (fr->dict_path.length <= 0) {
      release(fr->dict_path);
      fr->dict_path = owned(path);
    }
    fr->dict_fd = open_file(path);
  }
  t->dict = fr->dict_fd;
  return 0;
}

int sentence_xmldata_dictionary(CompileContext &cx, intptr_t using_dict) {
  tableref *t = cx.block->tables;
  fileref *fr = t->file;
  if (using_dict != 0) {
    // The dictionary USING DICT names replaces the map's.
    char *path = take_using_dict_path();
    const std::string given = path != nullptr ? path : "";
    KQfree(path);
    if (fr->dict_fd != nullptr) {
      if (fr->dict_fd->fd_isopen) DBclose(fr->dict_fd);
      if (fr->dict_fd->fd_opencount <= 0) KQfree(fr->dict_fd);
      fr->dict_fd = nullptr;
    }
    t->using_dict = open_file(given);
    if (t->using_dict == nullptr) {
      warning(KQMSG_CANNOT_OPEN_FILE, using_dict_name().c_str());
      return 1;
    }
    t->dict = t->using_dict;
  } else {
    const char *dict = t->fd->fd_xmldict;
    if (dict == nullptr || *dict == '\0') {
      printmsg(KQMSG_XMLDATA_NO_DICTIONARY);
      return 1;
    }
    if (t->dict == nullptr) {
      const std::string name = dict;
      STR shown = view(name);
      printmsg(KQMSG_XMLDATA_DICT_UNUSABLE, &shown);
      return 1;
    }
  }
  const int k = cx.stmt->header->kind;
  if (k == STMT_SUM_STAT || k > STMT_SELECT) DefaultKeyColumns(1);
  cx.lex.LexUsingState = 2;
  return 0;
}

int sql_xmldata_table(CompileContext &cx, intptr_t using_dict) {
  const std::string name = table_name();
  char *dict_path = using_dict != 0 ? take_using_dict_path() : nullptr;
  fileref *fr = file_reference(cx, name);
  if (fr == nullptr) {
    KQfree(dict_path);
    return 1;
  }
  const STR dict_name = dict_path != nullptr ? view(using_dict_name()) : STR{0, nullptr};
  tableref *t = NewTableRef(fr, dict_path, 0, nullptr, 0, -1, STR{0, nullptr}, nullptr, dict_name);
  if (t == nullptr) return 1;
  if (OpenSqlTable(cx.block, t, DBO_ALLOW_T41) != 0) return 1;
  if (t->dict_path.length <= 0) {
    const char *dict = t->fd->fd_xmldict;
    if (dict == nullptr || *dict == '\0') {
      printmsg(KQMSG_XMLDATA_NO_DICTIONARY);
      return 1;
    }
    const std::string map_dict = dict, path = voc_dictionary(map_dict);
    if (path.empty()) {
      STR shown = view(map_dict);
      printmsg(KQMSG_XMLDATA_DICT_UNKNOWN, &shown);
      return 1;
    }
    t->dict_path = owned(path);
    release(t->dict_name);
    t->dict_name = owned(map_dict);
  }
  if (BindTableRef(t) != 0) return 1;
  if (cx.block == cx.stmt) set_file_name(cx, name);
  return 0;
}

} // namespace velmora::query
