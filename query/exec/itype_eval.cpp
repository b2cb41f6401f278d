// I-descriptors: the compiled code of a dictionary item, compiled through
// the dictionary compiler (<home>/bin/cdict) when the item holds no code or
// code of an old format, loaded onto the run machine, and run for one row
// with @RECORD and @ID set to the row's record and key; @ANS is the value.
// In SQL mode, and for the file layer (itype_file_hooks.cpp), the loaded
// code is taken off the session's program list: its holder owns it.
#include <algorithm>
#include <string>

#include "column_text.h"
#include "query_internal.h"
#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/netfile.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"
#include "velmora/service.h"
#include "velmora/sortcmp.h"
#include "velmora/strtext.h"
#include "velmora/vdesc.h"

namespace {

using namespace velmora::query::cols;

// The marks of a compiled item: field 19 value 1 holds the format mark in
// its upper 16 bits and the object-format version in the lower; value 2
// the machine type.
constexpr int kFieldsAtLeast = 16;
constexpr int kMagicField = 19;
constexpr int kFlagsField = 16;
constexpr long long kFormatMark = 0xACE2;
constexpr long long kLeastVersion = 0x051A;
constexpr long long kNativeMachine = 17;
// "\DATA.30": the data-file part of a dynamic file's path.
constexpr size_t kDynamicDataPart = 8;
constexpr int kDynamicFileType = 30;

long long number(const std::string &s) {
  if (s.empty() || s.size() > 18) return -1;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string value_of(const std::string &field, int n) {
  const std::vector<std::string> v = split(field, VM);
  return n <= static_cast<int>(v.size()) ? v[static_cast<size_t>(n - 1)] : "";
}

int field_count(const std::string &rec) {
  int n = 1;
  for (char c : rec)
    if (static_cast<unsigned char>(c) == AM) ++n;
  return n;
}

bool is_compiled(const std::string &item) {
  if (field_count(item) < kFieldsAtLeast) return false;
  const std::string magic = field(item, kMagicField);
  const long long word = number(value_of(magic, 1));
  if (word < 0 || (word >> 16) != kFormatMark || (word & 0xFFFF) < kLeastVersion) return false;
  return number(value_of(magic, 2)) == kNativeMachine;
}

// The four digits of a too-old version for message 20202.
void old_version(long long v) {
  const unsigned u = static_cast<unsigned>(v & 0xFFFF);
  if ((u >> 12) == 0)
    fatal(KQMSG_ITYPE_OLD_VERSION, static_cast<int>((u >> 8) & 15), static_cast<int>((u >> 4) & 15),
          static_cast<int>(u & 15), 1);
  fatal(KQMSG_ITYPE_OLD_VERSION, static_cast<int>(u >> 12), static_cast<int>((u >> 8) & 15),
        static_cast<int>((u >> 4) & 15), static_cast<int>(u & 15));
}

// The item read back after its compilation, checked.
std::string compiled_item(fdesc *dict, const std::string &name) {
  int status = 0;
  STR r = DBread(dict, view(name), &status);
  if (status & 1) {
    if (r.data != nullptr) KQfree(r.data);
    fatal(KQMSG_ITYPE_ITEM_MISSING, name.c_str());
  }
  const std::string item = text(r);
  if (r.data != nullptr) KQfree(r.data);
  if (field_count(item) < kFieldsAtLeast) fatal(KQMSG_EVAL_ITEM_MISSING, name.c_str());
  const std::string magic = field(item, kMagicField);
  const long long word = number(value_of(magic, 1));
  if (word < 0 || (word >> 16) != kFormatMark) fatal(KQMSG_ITYPE_BAD_MAGIC);
  if (number(value_of(magic, 2)) != kNativeMachine) fatal(KQMSG_ITYPE_BAD_MACHINE);
  if ((word & 0xFFFF) < kLeastVersion) old_version(word);
  return item;
}

// The dictionary to compile in and the path handed to the compiler.
struct Target {
  fdesc *dict = nullptr;
  std::string path;
};

Target compile_target(velmora::query::CompileContext &cx, const colref *ref, const std::string &name) {
  Target t;
  if (!cx.sql_mode) {
    const tableref *first = cx.stmt != nullptr ? cx.stmt->tables : nullptr;
    if (first == nullptr || first->file == nullptr || empty(first->file->dict_path))
      fatal(KQMSG_ITYPE_NOT_COMPILED, name.c_str());
    t.dict = first->dict;
    t.path = text(first->file->dict_path);
  } else {
    const tableref *table = ref->table;
    if (table == nullptr || table->file == nullptr) fatal(KQMSG_ITYPE_NOT_COMPILED, name.c_str());
    if (table->using_dict == nullptr) {
      t.dict = table->dict;
      // Our dictionary compiler opens the dictionary it is named; the
      // data file's path stands in only where the table has no dictionary
      // path of its own.
      t.path = text(table->file->dict_path);
      if (t.path.empty()) {
        t.path = text(table->file->data_path);
        if (table->fd != nullptr && table->fd->fd_type == kDynamicFileType && t.path.size() > kDynamicDataPart)
          t.path.resize(t.path.size() - kDynamicDataPart);
      }
    } else {
      t.dict = table->using_dict;
      t.path = text(table->dict_name);
    }
  }
  if (t.dict == nullptr || t.path.empty()) fatal(KQMSG_ITYPE_NOT_COMPILED, name.c_str());
  if (_NETflag && t.path.find('!') != std::string::npos) fatal(KQMSG_ITYPE_REMOTE_DICT, name.c_str());
  return t;
}

// Saves a variable whole and puts it back on the way out.
class SavedVar {
public:
  explicit SavedVar(vdesc *v) : v_(v), saved_(*v) { *v = vdesc{}; }
  SavedVar(const SavedVar &) = delete;
  SavedVar &operator=(const SavedVar &) = delete;
  ~SavedVar() {
    rel_var(v_);
    *v_ = saved_;
  }

private:
  vdesc *v_;
  vdesc saved_;
};

class SavedCount {
public:
  SavedCount() : saved_(StmtRecordCount) { StmtRecordCount = 0; }
  SavedCount(const SavedCount &) = delete;
  SavedCount &operator=(const SavedCount &) = delete;
  ~SavedCount() { StmtRecordCount = saved_; }

private:
  int32_t saved_;
};

} // namespace

namespace velmora::query {

void TakeOffProgramList(progdesc *p) {
  if (Proghead == p) {
    Proghead = p->next;
    if (Proghead != nullptr) Proghead->prev = nullptr;
  } else {
    if (p->prev != nullptr) p->prev->next = p->next;
    if (p->next != nullptr) p->next->prev = p->prev;
  }
  p->next = p->prev = nullptr;
}

} // namespace velmora::query

extern "C" {

KQ_EXPORT struct progdesc *GetIcode(colref *ref, int32_t *flags) {
  auto &cx = velmora::query::compile_context();
  const std::string name = text(ref->name);
  std::string item = text(ref->item);
  bool compiled_now = false;
  if (!is_compiled(item)) {
    if (ref->caller != 0) fatal(KQMSG_ITYPE_NOT_COMPILED, name.c_str());
    const Target t = compile_target(cx, ref, name);
    const std::string program = std::string(getkqhome(1)) + "/bin/cdict";
    callunix(program.c_str(), "cdict", t.path.c_str(), name.c_str(), static_cast<char *>(nullptr));
    item = compiled_item(t.dict, name);
    compiled_now = true;
  }
  int handed = 0;
  progdesc *code = loaditype(static_cast<int>(item.size()), reinterpret_cast<unsigned char *>(item.data()), &handed);
  if (code == nullptr) fatal(KQMSG_ITYPE_NOT_COMPILED, name.c_str());
  // An SQL column owns its code: no clean-up of the session's idle
  // programs may unload it.
  if (cx.sql_mode) velmora::query::TakeOffProgramList(code);
  const long long flag_word = number(value_of(field(item, kFlagsField), 2));
  *flags = static_cast<int32_t>(flag_word < 0 ? 0 : flag_word);
  if (compiled_now) {
    release(ref->item);
    ref->item = owned(item);
  }
  return code;
}

KQ_EXPORT STR EvalItype(struct progdesc *code, STR key, STR record, int position, int *owned_result) {
  SavedCount count;
  if (code == nullptr) fatal(KQMSG_ITYPE_NO_CODE);
  int result = 0;
  {
    SavedVar saved_record(&ATvar[AT_RECORD]), saved_id(&ATvar[AT_ID]);
    str_store(record, &ATvar[AT_RECORD], 0);
    str_store(key, &ATvar[AT_ID], 0);
    result = velmora::execute(code, position, nullptr, nullptr, 0);
  }
  if (result != 0) fatal(KQMSG_ITYPE_RUN_FAILED);
  vdesc *ans = &ATvar[AT_ANS];
  *owned_result = 1;
  if (ans->type == VD_SQLNULL) return owned(Sqlnulstr);
  const STR v = str_load(ans);
  return sl_tem ? v : owned(v);
}

} // extern "C"

// ---- The file layer's way to I-descriptor code ----
// The routines the session's start (kq_init_global_function_pointers)
// installs as the file layer's hooks. The file layer hands record ids,
// records and dictionary texts as lengths and bytes; these routines turn
// them into the counted strings of the evaluation above and of the
// correlative processor (expr_eval.cpp). A result is a new counted string
// the caller frees with KQfree; code loaded here belongs to the file
// layer's descriptor that asked for it (it is taken off the session's
// program list, so that no clean-up of idle programs can unload it under
// the descriptor) and goes back through UnloadItypeForFiles. They live in
// this file so that every program that evaluates I-descriptors has them.

namespace {

STR bytes(int length, const unsigned char *p) {
  return STR{length > 0 ? length : 0, const_cast<unsigned char *>(p)};
}

} // namespace

extern "C" {

// The program loader for the file layer (DFload, AKload): the compiled
// dictionary record's code, owned by the caller. Null, with *status -1,
// when the record holds no loadable code.
KQ_EXPORT void *LoadItypeForFiles(int length, const char *code, int *status) {
  // loaditype may read a converted copy; the caller's text stays as it is.
  std::string record(code != nullptr && length > 0 ? code : "", length > 0 ? static_cast<size_t>(length) : 0);
  int handed = 0;
  progdesc *p = loaditype(static_cast<int>(record.size()), reinterpret_cast<unsigned char *>(record.data()), &handed);
  if (status != nullptr) *status = p != nullptr ? 0 : -1;
  if (p != nullptr) velmora::query::TakeOffProgramList(p);
  return p;
}

// Gives back code LoadItypeForFiles loaded (DFunload, AKunload).
KQ_EXPORT void UnloadItypeForFiles(void *code) {
  if (code != nullptr) unloadprog(static_cast<progdesc *>(code));
}

// An I-descriptor index key or trigger value (AKeval): the code run for
// the record id and record.
KQ_EXPORT STR EvalItypeForFiles(void *code, int idlen, const unsigned char *id, int reclen, const unsigned char *rec,
                                int /*flags*/, int *mustfree) {
  int owned = 0;
  STR r = EvalItype(static_cast<progdesc *>(code), bytes(idlen, id), bytes(reclen, rec), 0, &owned);
  if (!owned) {
    // The file layer frees every result.
    STR copy{r.length, nullptr};
    if (r.length > 0) {
      copy.data = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(r.length)));
      std::copy(r.data, r.data + r.length, copy.data);
    }
    r = copy;
  }
  if (mustfree != nullptr) *mustfree = 1;
  return r;
}

// A partitioning algorithm's result for a record id (DFeval); the two out
// words carry nothing back.
KQ_EXPORT STR EvalPartitionAlgorithm(void *code, int idlen, const unsigned char *id, int reclen,
                                     const unsigned char *rec, int *out1, int *out2) {
  if (out1 != nullptr) *out1 = 0;
  if (out2 != nullptr) *out2 = 0;
  int mustfree = 0;
  return EvalItypeForFiles(code, idlen, id, reclen, rec, 0, &mustfree);
}

// A correlative index's key (AKconv): the conversion chain of an A or S
// dictionary item applied to the value, with @RECORD and @ID the record's.
KQ_EXPORT STR ApplyIndexCorrelative(int idlen, const unsigned char *id, int reclen, const unsigned char *rec,
                                    int vallen, const unsigned char *value, int convlen,
                                    const unsigned char *conversions) {
  return ApplyCorrelative(bytes(idlen, id), bytes(reclen, rec), bytes(vallen, value), bytes(convlen, conversions));
}

} // extern "C"
