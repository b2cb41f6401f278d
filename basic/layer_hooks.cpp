// The run machine's hooks of a session (include/velmora/layer_hooks.h): the
// session's return code, its @SYSTEM.RETURN.CODE as a number, and the code
// -1 a fault leaves in it; the PRINTER ON switch off at the session's set-up;
// the debugger environments a sentence left, popped when it ends.
#include "velmora/layer_hooks.h"
#include "velmora/runtime_hooks.h"

#include <cstdio>

#include "machine_internal.h"
#include "velmora/errlayer.h"
#include "velmora/atvar.h"
#include "velmora/numbers.h"
#include "velmora/print_context.h"
#include "velmora/raid.h"
#include "velmora/seqfile.h"
#include "velmora/vdesc.h"
#include "velmora/output_buffer.h"

namespace velmora {
vdesc **progdesc_subref_head(progdesc *program);
}

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_basic = 0;
}

namespace {

using velmora::hooks::Step;

// The return code as a whole number: the number the variable holds, 0 when
// it holds none.
int return_code(const kqconfig_rec *) {
  const vdesc &v = ATvar[AT_SYSTEM_RETURN_CODE];
  int32_t ival = 0;
  double dval = 0;
  switch (v.type) {
  case VD_INTEGER:
    return v.w0.ival;
  case VD_DOUBLE:
    dval = v.w0.dval;
    break;
  case VD_STRING: {
    unsigned char *stop = nullptr;
    if (v.w0.len <= 0) return 0;
    const int kind = stfori(STR{v.w0.len, v.w1.data}, &ival, &dval, &stop);
    if (stop != nullptr) return 0;
    if (kind == 1) return ival;
    break;
  }
  default:
    return 0;
  }
  if (!(dval > -2147483648.0 && dval < 2147483648.0)) return 0;
  return static_cast<int32_t>(dval);
}

// The running program and the code address of the instruction that faulted.
int basic_fault(const kqconfig_rec *) {
  using velmora::basic::R;
  if (!R.current || !R.code_base || !R.instr_start) return 0;
  std::fprintf(velmora::error_output(), fatal_text(6), R.current->path, static_cast<unsigned>(R.instr_start - R.code_base));
  return 0;
}

int return_code_failed(const kqconfig_rec *) {
  rel_var(&ATvar[AT_SYSTEM_RETURN_CODE]);
  num_store(-1, &ATvar[AT_SYSTEM_RETURN_CODE]);
  return 0;
}

[[maybe_unused]] const bool g_installed = [] {
  using velmora::hooks::install;
  install(Step::ReturnCode, return_code);
  install(Step::ReturnCodeFailed, return_code_failed);
  install(Step::PrinterOff, [](const kqconfig_rec *) { return Printer = 0, 0; });
  install(Step::BasicFault, basic_fault);
  install(Step::DebuggerEnd, [](const kqconfig_rec *) {
    while (RAIDenv)
      RAIDpop_env();
    return 0;
  });
  // A sequential file shared by copies of the value is closed by the last
  // one; a subroutine reference leaves its program's list of them.
  velmora::hooks::install_value_release(VD_SEQFILE, [](vdesc *v) {
    auto *rec = static_cast<seqdesc *>(v->w0.obj);
    if (rec != nullptr && rec->sharers > 0) {
      --rec->sharers;
    } else {
      if (rec) SEQclose(rec);
      KQfree(rec);
    }
    v->w0.obj = nullptr;
  });
  velmora::hooks::install_value_release(VD_SUBREF, [](vdesc *v) {
    vdesc *next = v->w1.next, *prev = v->w2.prev;
    if (prev != nullptr) {
      prev->w1.next = next;
    } else if (vdesc **head = velmora::progdesc_subref_head(static_cast<progdesc *>(v->w0.obj))) {
      *head = next;
    }
    if (next != nullptr) next->w2.prev = prev;
  });
  return true;
}();

} // namespace
