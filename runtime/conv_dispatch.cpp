// The conversion dispatch: oconv and iconv.
//
// A code chain holds codes separated by value marks; a mark inside
// parentheses or quotes does not split. Each code is handed, in place
// (start and length within the chain), to the routine its leading letters
// choose, and each code converts the result of the one before. A status
// other than 0 and 3 ends the chain: oconv then returns the value the
// failing code received, iconv the empty string.
//
// Calls made on behalf of BASIC are first offered to the NLS hook when NLS
// and the locale mode are on and the hook is installed.
//
// Every family of the table has its routine. A code whose leading letters
// name no family (H, J, K, O, V to Z, an X not followed by D, M or T), or
// one its family does not know, answers status 2.
#include "conv_internal.h"
#include "velmora/errors.h"
#include "velmora/nlsmap.h"
#include "velmora/print.h"
#include "velmora/print_context.h"

// The BASIC run machine's user conversion (a code that begins with U).
extern "C" STR user_conv(int vlen, const unsigned char *value, int clen, const unsigned char *code, int *status,
                         int direction);

namespace velmora::conv {
namespace {

enum class Dir { Out, In };

using Routine = STR (*)(STR value, STR code, int32_t *status);

// MO: decimal to octal on output, octal to decimal on input.
STR mo_oc(STR value, STR, int32_t *status) {
  return dto(value, status);
}
STR mo_ic(STR value, STR, int32_t *status) {
  return otd(value, status);
}

// A U code runs its conversion subroutine (the BASIC run machine's).
STR user_oc(STR value, STR code, int32_t *status) {
  return user_conv(value.length, value.data, code.length, code.data, status, 0);
}
STR user_ic(STR value, STR code, int32_t *status) {
  return user_conv(value.length, value.data, code.length, code.data, status, 1);
}

STR bad_code(STR value, STR, int32_t *status) {
  *status = CONV_BADCODE;
  return value;
}

// "ECS": swaps the delimiter bytes with control bytes, both ways.
STR ecs(STR value, STR, int32_t *) {
  if (value.length <= 0) return STR{0, nullptr};
  unsigned char *b = scratch(value.length);
  for (int32_t i = 0; i < value.length; ++i) {
    unsigned char c = value.data[i];
    if (c == 0xFB)
      c = 0x1A;
    else if (c == 0x1A)
      c = 0xFB;
    else if (c >= 0xFC)
      c = static_cast<unsigned char>(c - 0xFC + 0x1C);
    else if (c >= 0x1C && c <= 0x1F)
      c = static_cast<unsigned char>(c - 0x1C + 0xFC);
    b[i] = c;
  }
  return STR{value.length, b};
}

// "N" and the N codes that are not NL, NR or an NLS map code.
STR keep_value(STR value, STR, int32_t *) {
  return value;
}

bool starts_ci(const unsigned char *p, int32_t n, const char *word);

// "NLS" and a map name: the value mapped through the map's output table
// (OCONV) or input table (ICONV). The device names "CRT", "AUX", "OS" and
// "LPTR" stand for the maps in use for them. For output, "_FILE" before the
// name asks for the file mode, which keeps the marks as they are. A map
// that is not found gives status 2 and the value; a map without a table
// for the direction leaves the value as it is.
STR nls_map(STR value, STR code, int32_t *status, Dir dir) {
  constexpr int32_t kPrefix = 3, kFileForm = 5, kFileFormMin = 8;
  const unsigned char *name = code.data + kPrefix;
  int32_t n = code.length - kPrefix;
  int mode = NLS_MAP_ALL;
  if (dir == Dir::Out && n >= kFileFormMin && name[0] == '_' && starts_ci(name + 1, n - 1, "FILE")) {
    name += kFileForm;
    n -= kFileForm;
    mode = NLS_MAP_KEEP_MARKS;
  }
  STR resolved = NLSget_devmap(STR{n, const_cast<unsigned char *>(name)}, Printer);
  void *in = nullptr, *out = nullptr;
  const int found = NLSfindmap(resolved.length, reinterpret_cast<const char *>(resolved.data), &in, &out, nullptr);
  KQfree(resolved.data);
  if (found != 0) {
    *status = CONV_BADCODE;
    return value;
  }
  void *table = dir == Dir::Out ? out : in;
  if (table == nullptr) return value;
  int error = 0;
  STR mapped = NLSSTRmap(value.length, value.data, table, &error, mode);
  STR r = to_scratch(mapped.data, static_cast<size_t>(std::max(mapped.length, 0)));
  KQfree(mapped.data);
  *status = error != 0 ? CONV_DOUBT : CONV_OK;
  return r;
}
STR nls_map_oc(STR value, STR code, int32_t *status) {
  return nls_map(value, code, status, Dir::Out);
}
STR nls_map_ic(STR value, STR code, int32_t *status) {
  return nls_map(value, code, status, Dir::In);
}

bool exact_ci(const unsigned char *p, int32_t n, const char *word) {
  size_t len = std::strlen(word);
  if (static_cast<size_t>(n) != len) return false;
  for (size_t i = 0; i < len; ++i)
    if (upper(p[i]) != static_cast<unsigned char>(word[i])) return false;
  return true;
}

bool starts_ci(const unsigned char *p, int32_t n, const char *word) {
  size_t len = std::strlen(word);
  if (static_cast<size_t>(n) < len) return false;
  for (size_t i = 0; i < len; ++i)
    if (upper(p[i]) != static_cast<unsigned char>(word[i])) return false;
  return true;
}

// Chooses the routine for one code.
Routine choose(const unsigned char *c, int32_t n, Dir dir) {
  if (n <= 0) return bad_code;
  unsigned char first = upper(c[0]);
  const unsigned char *key = c;
  int32_t kn = n;
  if (first == 'X') {
    if (n < 2) return bad_code;
    unsigned char second = upper(c[1]);
    if (second != 'D' && second != 'M' && second != 'T') return bad_code;
    first = second;
    key = c + 1;
    kn = n - 1;
  }
  if (first < 'A' || first > 'U' || first == 'H' || first == 'J' || first == 'K' || first == 'O')
    return bad_code;
  switch (first) {
  case 'D':
    return dir == Dir::Out ? date_oc : date_ic;
  case 'E':
    return exact_ci(key, kn, "ECS") ? ecs : bad_code;
  case 'M': {
    if (kn >= 2 && upper(key[1]) == 'T') return dir == Dir::Out ? time_oc : time_ic;
    if (kn >= 2 && upper(key[1]) == 'D') return dir == Dir::Out ? md_oc : md_ic;
    if (kn >= 2 && upper(key[1]) == 'M') return dir == Dir::Out ? mm_oc : mm_ic;
    if (key != c || kn < 2) return bad_code;
    const unsigned char second = upper(key[1]);
    if (second == 'R' || second == 'L') return dir == Dir::Out ? fmt_oc : fmt_ic;
    if (second == 'C' && kn >= 3) return dir == Dir::Out ? mc_oc : mc_ic;
    if (exact_ci(key, kn, "MO")) return dir == Dir::Out ? mo_oc : mo_ic; // decimal to octal
    if (second == 'B' || second == 'O' || second == 'P' || second == 'U' || second == 'X' || second == 'Y')
      return dir == Dir::Out ? other_oc : other_ic;
    return bad_code;
  }
  case 'N':
    if (exact_ci(key, kn, "NL") || starts_ci(key, kn, "NR")) return dir == Dir::Out ? other_oc : other_ic;
    if (kn > 3 && starts_ci(key, kn, "NLS")) return dir == Dir::Out ? nls_map_oc : nls_map_ic;
    return keep_value;
  case 'P':
    if (starts_ci(key, kn, "PW")) return dir == Dir::Out ? other_oc : other_ic;
    return pattern_code;
  case 'Q':
    return dir == Dir::Out ? fmt_oc : fmt_ic;
  case 'S':
    if (kn == 1) return soundex_code;
    return dir == Dir::Out ? other_oc : other_ic;
  case 'I':
    if (kn < 2 || !is_alpha(key[1])) return bad_code;
    return dir == Dir::Out ? other_oc : other_ic;
  case 'B':
  case 'C':
  case 'G':
  case 'L':
  case 'R':
    return dir == Dir::Out ? other_oc : other_ic;
  case 'T':
    if (exact_ci(key, kn, "TI")) return dir == Dir::Out ? time_oc : time_ic;
    return dir == Dir::Out ? t_oc : t_ic;
  case 'A':
  case 'F':
    return dir == Dir::Out ? correlative_oc : correlative_ic;
  default:
    // U codes.
    return dir == Dir::Out ? user_oc : user_ic;
  }
}

// End of the code that starts at i: the next value mark outside
// parentheses and quotes, or the end of the chain.
int32_t code_end(const unsigned char *p, int32_t i, int32_t n) {
  int depth = 0;
  unsigned char quote = 0;
  for (; i < n; ++i) {
    unsigned char c = p[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '(') {
      ++depth;
    } else if (c == '"' || c == '\'' || c == '\\') {
      quote = c;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == VM && depth == 0) {
      return i;
    }
  }
  return n;
}

STR run(STR value, STR code, int32_t *status, Dir dir) {
  if (code.length <= 0 || code.data == nullptr) {
    *status = CONV_BADCODE;
    return dir == Dir::Out ? to_scratch(value.data, value.length > 0 ? value.length : 0) : empty_result();
  }
  *status = CONV_OK;
  unsigned char *hook_buffer = nullptr;
  const uint32_t slot_bit = dir == Dir::Out ? 0x40u : 0x10u;
  const int shift = dir == Dir::Out ? 16 : 14;
  if (NLSon && NLSlcmode && (NLSHKflags & slot_bit) && ((KQstatusflags >> shift) & 3u) == 1u) {
    KQstatusflags = (KQstatusflags & ~(1u << shift)) | (1u << (shift + 1));
    int rc = 0;
    STR r = dir == Dir::Out ? NLSHKoconv(value, code, &rc) : NLSHKiconv(value, code, &rc);
    switch (rc) {
    case -1:
      break;
    case 0:
      if (r.data != nullptr && r.data != value.data) scratch_keep(r.data, r.length);
      return r;
    case 1:
      hook_buffer = r.data != value.data ? r.data : nullptr;
      value = r;
      break;
    case 2:
    case 3:
    case 4:
      *status = rc - 1;
      return empty_result();
    default:
      warning(dir == Dir::Out ? KQMSG_CONV_HOOK_OUT : KQMSG_CONV_HOOK_IN);
      *status = CONV_BADVALUE;
      return empty_result();
    }
  }
  STR current = value;
  int32_t last = CONV_OK;
  for (int32_t i = 0;;) {
    int32_t e = code_end(code.data, i, code.length);
    STR one{e - i, code.data + i};
    Routine r = choose(one.data, one.length, dir);
    int32_t st = last;
    STR out = r(current, one, &st);
    if (st != CONV_OK && st != CONV_DOUBT) {
      *status = st;
      STR result = dir == Dir::Out ? to_scratch(current.data, current.length > 0 ? current.length : 0)
                                   : empty_result();
      KQfree(hook_buffer);
      return result;
    }
    last = st;
    current = out;
    if (e >= code.length) break;
    i = e + 1;
  }
  *status = last;
  if (hook_buffer != nullptr) {
    // The hook's buffer is freed on return: a result that still lies in it
    // is copied out first.
    if (current.data == hook_buffer)
      current = to_scratch(current.data, current.length > 0 ? current.length : 0);
    KQfree(hook_buffer);
  }
  return current;
}

} // namespace
} // namespace velmora::conv

extern "C" {

KQ_EXPORT STR oconv(STR value, STR code, int32_t *status) {
  return velmora::conv::run(value, code, status, velmora::conv::Dir::Out);
}

KQ_EXPORT STR kq_iconv(STR value, STR code, int32_t *status) {
  return velmora::conv::run(value, code, status, velmora::conv::Dir::In);
}
}
