// The NLS hooks: installing a locale's hook set through the GCI hooks, and
// the wrappers that map strings out to the hook's encoding, call the hook
// with the in-hook flag set and map its results back in. The hook
// functions' calling convention is in docs/nls_locales.md.
#include <cstring>
#include <string>

#include "velmora/conv.h"
#include "velmora/gci.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/strtext.h"

extern "C" {
using kq_hook = void (*)(void);
// Both are held as plain void functions and cast to their real signatures in NLSHKinstall. A null
// findgcip fails the install with -16, while a null callgcip merely skips the hook set's
// initialisation call.
extern kq_hook findgcip, callgcip;
}

namespace velmora {
namespace {

// NLSHKinstall sets the pair together and clears both when it fails, so the maps of an earlier set
// do not outlive a failed install.
void *g_hook_in = nullptr;  // hook encoding to internal
void *g_hook_out = nullptr; // internal to hook encoding

// A string mapped out to the hook's encoding; the flag says whether the
// mapping met characters it could not convert.
struct Out {
  STR s{0, nullptr};
  int unmapped = 0;
  explicit Out(STR in) {
    int err = 0;
    s = NLSSTRmap(in.length, in.data, g_hook_out, &err, NLS_MAP_ALL);
    unmapped = err != 0 ? 1 : 0;
  }
  ~Out() {
    if (s.data != nullptr) KQfree(s.data);
  }
  // Copying is barred because two owners would free the same mapped buffer.
  Out(const Out &) = delete;
  Out &operator=(const Out &) = delete;
};

// Sets the in-hook flag for the life of the call.
struct InHook {
  InHook() { KQstatusflags |= KQ_IN_NLS_HOOK; }
  // The bit is cleared, not put back to its earlier state, so these scopes must not be nested: the
  // end of the inner one would drop the flag for the outer call.
  ~InHook() { KQstatusflags &= ~KQ_IN_NLS_HOOK; }
  InHook(const InHook &) = delete;
  InHook &operator=(const InHook &) = delete;
};

// The hook's output mapped back in (its buffer freed), for codes 0 and 1;
// any other code gives the original.
STR back_in(STR original, STR hook_out, int code) {
  // The result is either the caller's own string or a newly mapped one, so a caller that frees it
  // has to tell the two apart, for instance by the data pointer.
  if (code != 0 && code != 1) {
    if (hook_out.data != nullptr) KQfree(hook_out.data);
    return original;
  }
  int err = 0;
  STR r = NLSSTRmap(hook_out.length, hook_out.data, g_hook_in, &err, NLS_MAP_ALL);
  if (hook_out.data != nullptr) KQfree(hook_out.data);
  return r;
}

template <typename Fn> Fn slot(int n) {
  // Nothing checks the cast, so the signature a wrapper names must match the function in that slot
  // exactly. An empty slot comes back as null.
  return reinterpret_cast<Fn>(NLSHKHookTable[n]);
}

// The process's number output precision (4 before the print layer's
// set-up).
int32_t output_precision() {
  return ppseg_base() != nullptr ? pp_int(PPS_PRECISION) : 4;
}

} // namespace
} // namespace velmora

using namespace velmora;

extern "C" {

// The set's initialisation function is found by the prefix ih_init_ and the set's name, so ABC
// gives ih_init_ABC, and is run before the table is read. Returns 0, or -16 without a finder, -13
// when the function is not found and -15 when the character map is not.
KQ_EXPORT int NLSHKinstall(const char *hookset, const char *hookmap) {
  NLSHKflags = 0;
  g_hook_in = g_hook_out = nullptr;
  if (findgcip == nullptr) return -16;
  const std::string name = std::string("ih_init_") + (hookset ? hookset : "");
  auto find = reinterpret_cast<int32_t (*)(STR)>(findgcip);
  const int32_t index =
      find(STR{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))});
  if (index == 0) return -13;
  if (callgcip != nullptr) reinterpret_cast<gci_call_fn>(callgcip)(index, GCI_MODE_CALL, nullptr, 0);
  // The scan follows the initialisation call so that slots filled by it are counted. With slots 0
  // and 3 filled the flags become 1 + 8 = 9.
  for (int n = 0; n < 10; ++n)
    if (NLSHKHookTable[n] != nullptr) NLSHKflags |= 1u << n;
  const char *m = hookmap ? hookmap : "";
  if (NLSfindmap(static_cast<int>(std::strlen(m)), m, &g_hook_in, &g_hook_out, nullptr) != 0) {
    NLSHKflags = 0;
    g_hook_in = g_hook_out = nullptr;
    return -15;
  }
  return 0;
}

KQ_EXPORT STR NLSHKcase(STR text, int mode, int *code) {
  auto fn = slot<int (*)(STR, int, int, STR *)>(NLSHK_CASE);
  if (fn == nullptr) return *code = -1, text;
  Out a(text);
  STR out{0, nullptr};
  {
    // The inner scope ends before back_in, so the flag is up while the hook runs and down again
    // when its output is mapped.
    InHook h;
    *code = fn(a.s, a.unmapped, mode, &out);
  }
  return back_in(text, out, *code);
}

KQ_EXPORT int NLSHKcompare(STR a, STR b, int arg1, int arg2, int *code) {
  auto fn = slot<int (*)(STR, int, STR, int, int, int, int *)>(NLSHK_COMPARE);
  if (fn == nullptr) return *code = -1, 0;
  Out x(a), y(b);
  int result = 0;
  // No text has to be mapped back, so the flag can stay up until the return. h is destroyed before
  // y and x, so their buffers are freed with the flag down.
  InHook h;
  *code = fn(x.s, x.unmapped, y.s, y.unmapped, arg1, arg2, &result);
  return result;
}

KQ_EXPORT int NLSHKrelation(STR a, STR b, int relation, int precision, int *order) {
  int code = 0;
  *order = NLSHKcompare(a, b, relation, precision, &code);
  if (code == 0) return NLSREL_ANSWERED;
  // A hook answering 1 is treated like an empty slot. *order is written in these cases too, so it
  // counts only with NLSREL_ANSWERED.
  if (code == 1 || code == -1) return NLSREL_DECLINED;
  return NLSREL_FAILED;
}

KQ_EXPORT int NLSHKalpha(STR text, int *code) {
  auto fn = slot<int (*)(STR, int, int *)>(NLSHK_ALPHA);
  if (fn == nullptr) return *code = -1, 0;
  Out x(text);
  int result = 0;
  InHook h;
  *code = fn(x.s, x.unmapped, &result);
  return result;
}

KQ_EXPORT STR NLSHKfmt(STR text, STR mask, int *code) {
  auto fn = slot<int (*)(STR, int, STR, int32_t, STR *)>(NLSHK_FMT);
  if (fn == nullptr) return *code = -1, text;
  Out x(text);
  STR out{0, nullptr};
  {
    InHook h;
    *code = fn(x.s, x.unmapped, mask, output_precision(), &out);
  }
  return back_in(text, out, *code);
}

static STR conv_hook(int n, STR text, STR conv, int *code) {
  auto fn = slot<int (*)(STR, int, STR, int, STR *)>(n);
  if (fn == nullptr) return *code = -1, text;
  Out x(text);
  STR out{0, nullptr};
  {
    InHook h;
    *code = fn(x.s, x.unmapped, conv, Flavor, &out);
  }
  return back_in(text, out, *code);
}

KQ_EXPORT STR NLSHKiconv(STR text, STR conv, int *code) {
  return conv_hook(NLSHK_ICONV, text, conv, code);
}

KQ_EXPORT STR NLSHKoconv(STR text, STR conv, int *code) {
  return conv_hook(NLSHK_OCONV, text, conv, code);
}

KQ_EXPORT int NLSHKdislen(STR text, int *code) {
  auto fn = slot<int (*)(STR, int, int *)>(NLSHK_DISLEN);
  if (fn == nullptr) return *code = -1, 0;
  Out x(text);
  int result = 0;
  InHook h;
  *code = fn(x.s, x.unmapped, &result);
  return result;
}

// The weak definition gives way to a strong one of the same name at link time.
__attribute__((weak)) KQ_EXPORT STR NLSHKsoundex(STR text, int *code) {
  auto fn = slot<int (*)(STR, int, STR *)>(NLSHK_SOUNDEX);
  if (fn == nullptr) return *code = -1, text;
  Out x(text);
  STR out{0, nullptr};
  {
    InHook h;
    *code = fn(x.s, x.unmapped, &out);
  }
  return back_in(text, out, *code);
}

__attribute__((weak)) KQ_EXPORT STR NLSHKtrim(STR text, int which, int *code) {
  auto fn = slot<int (*)(STR, int, int, STR *)>(NLSHK_TRIM);
  if (fn == nullptr) return *code = -1, text;
  Out x(text);
  STR out{0, nullptr};
  {
    InHook h;
    *code = fn(x.s, x.unmapped, which, &out);
  }
  return back_in(text, out, *code);
}

__attribute__((weak)) KQ_EXPORT STR NLSHKmatch(STR text, STR pattern, int32_t element, int *matched,
                                               STR *pattern_out, int *code) {
  auto fn = slot<int (*)(STR, int, STR, int, int32_t, int *, STR *, STR *)>(NLSHK_MATCH);
  *pattern_out = pattern;
  *matched = 0;
  if (fn == nullptr) return *code = -1, text;
  Out x(text), p(pattern);
  STR out{0, nullptr}, pout{0, nullptr};
  {
    InHook h;
    *code = fn(x.s, x.unmapped, p.s, p.unmapped, element, matched, &out, &pout);
  }
  const bool take = *code == 1 || *code == 0;
  // The 1 passed here merely selects back_in's mapping branch. When the hook gives no pattern
  // buffer, *pattern_out keeps the caller's pattern.
  if (take && pout.data != nullptr)
    *pattern_out = back_in(pattern, pout, 1);
  else if (pout.data != nullptr)
    KQfree(pout.data);
  return back_in(text, out, take ? 1 : 2);
}

} // extern "C"
