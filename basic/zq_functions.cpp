// The BASIC message-queue functions ZQCLOSE, ZQCONN, ZQDISC, ZQGET, ZQOPEN
// and ZQPUT: operands turned into the message-queue client's arguments
// (descriptors from dynamic arrays, one attribute per field), the client
// called, the results stored back and left in STATUS().
//
// A descriptor's attribute is read by its field's kind: an integer, a
// fixed run of characters, base64 for byte fields (which may hold mark
// characters), or one byte given by its character code. A returned
// descriptor is the fields in attribute order, each followed by a field
// mark.
//
// Operand words follow the opcode table's counts: an operand that is both
// read and stored takes two words in its place, the input then the output
// (the compiler gives both the same variable).
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ext_frame.h"
#include "ext_handlers.h"
#include "velmora/messaging.h"
#include "velmora/numbers.h"

namespace velmora::basic::ext {

namespace {

// Eight opcode handlers share one path: read the inputs, return at once if one cannot be
// converted, call the client, copy its return code to STATUS, log it, store the outputs and finish
// with the code. Descriptors pass through tables of field kinds and offsets; from_array and
// to_array walk the same table, so one table fixes both the attribute order and the bytes touched.
// The ZQINQ handler works from a list of selectors instead, checks it before the call, and leaves
// the client uncalled when a selector is refused.
constexpr int kTraceLevel = 5;

// Skipped keeps a place in the attribute order for a field that programs can neither set nor read:
// input for it is ignored and it comes back as an empty attribute.
enum class Kind { Int, Chars, Base64, CharCode, Skipped };

// Offset and size are in bytes from the start of the client's structure. They must match its real
// layout, since the copies are made through raw byte pointers with no check by the compiler.
struct Field {
  Kind kind;
  size_t offset;
  size_t size;
};

constexpr Field fi(size_t off) {
  return {Kind::Int, off, 4};
}
constexpr Field fc(size_t off, size_t n) {
  return {Kind::Chars, off, n};
}
constexpr Field fb(size_t off, size_t n) {
  return {Kind::Base64, off, n};
}
constexpr Field fk(size_t off) {
  return {Kind::CharCode, off, 1};
}
constexpr Field fs(size_t off) {
  return {Kind::Skipped, off, 4};
}

// Position in the table is the attribute number, so inserting or reordering an entry renumbers the
// attributes programs use. Offsets run on without gaps: the 24 bytes at 48 end where the field at
// 72 starts, and the last integer at 360 ends the described area at 364.
const Field kMsgDesc[] = {fc(0, 4),    fi(4),        fi(8),       fi(12),      fi(16),      fi(20),
                          fi(24),      fi(28),       fc(32, 8),   fi(40),      fi(44),      fb(48, 24),
                          fb(72, 24),  fi(96),       fc(100, 48), fc(148, 48), fc(196, 12), fb(208, 32),
                          fc(240, 32), fi(272),      fc(276, 28), fc(304, 8),  fc(312, 8),  fc(320, 4),
                          fb(324, 24), fi(348),      fi(352),     fi(356),     fi(360)};
// The four character-code fields are single neighbouring bytes, 76 to 79, yet each takes a whole
// attribute, the 9th to the 12th.
const Field kGetMsgOpts[] = {fc(0, 4), fi(4),  fi(8),  fi(12), fi(16),     fi(20),     fc(24, 48),
                             fi(72),   fk(76), fk(77), fk(78), fk(79),     fb(80, 16), fi(96)};
// The 14th and 15th attributes are the skipped ones. They must stay in the table, or the base64
// field at 200 would move from attribute 16 to 14.
const Field kObjDesc[] = {fc(0, 4),    fi(4),       fi(8),       fc(12, 48),  fc(60, 48), fc(108, 48),
                          fc(156, 12), fi(168),     fi(172),     fi(176),     fi(180),    fi(184),
                          fi(188),     fs(192),     fs(196),     fb(200, 40), fc(240, 48), fc(288, 48)};
const Field kPutMsgOpts[] = {fc(0, 4),  fi(4),       fi(8),   fi(12),  fi(16),  fi(20),  fi(24),  fi(28),
                             fc(32, 48), fc(80, 48), fi(128), fi(132), fi(136), fi(140), fs(144), fs(148)};


// The attributes of a dynamic array (a missing one reads as empty).
std::vector<std::string_view> attributes(const std::string &text) {
  // The views point into text, so the string must outlive the vector and stay unchanged while it
  // is used.
  std::vector<std::string_view> out;
  size_t start = 0;
  // The test is <= so that an empty last attribute is kept: "A" followed by a mark gives "A" and
  // "", and an empty string gives one empty attribute, not none.
  while (start <= text.size()) {
    size_t mark = text.find(static_cast<char>(kFieldMark), start);
    if (mark == std::string::npos) mark = text.size();
    out.emplace_back(text.data() + start, mark - start);
    start = mark + 1;
  }
  return out;
}

int32_t attribute_int(std::string_view a) {
  // A view has no terminating zero, so the length goes along with the pointer. The const_cast is
  // there because STR holds a non-const pointer.
  return STRtoi(STR{static_cast<int32_t>(a.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(a.data()))});
}

// Fills a descriptor from the dynamic array's attributes.
template <size_t N> void from_array(const std::string &text, const Field (&table)[N], void *descriptor, size_t size) {
  auto *d = static_cast<unsigned char *>(descriptor);
  // Callers pass uninitialised structures. Clearing them first gives skipped fields, unused tails
  // of character fields and undecodable base64 fields a defined value of zero.
  std::memset(d, 0, size);
  const auto attrs = attributes(text);
  for (size_t i = 0; i < N; ++i) {
    const Field &f = table[i];
    // Attributes beyond the table's N entries are ignored, and a short array reads as if it were
    // filled up with empty attributes.
    const std::string_view a = i < attrs.size() ? attrs[i] : std::string_view{};
    switch (f.kind) {
    case Kind::Int: {
      const int32_t n = attribute_int(a);
      std::memcpy(d + f.offset, &n, 4);
      break;
    }
    case Kind::Chars:
      // In a 48-byte field a 5-character value is followed by 43 zero bytes, and a 60-character
      // value is cut to its first 48 with no terminator. The empty test keeps a null view pointer
      // away from memcpy.
      if (!a.empty()) std::memcpy(d + f.offset, a.data(), std::min(a.size(), f.size));
      break;
    case Kind::Base64: {
      // Decoded into a zero-filled area of twice the field; text that is no
      // base64 or too long leaves the field zero.
      std::vector<unsigned char> area(2 * f.size, 0);
      unsigned char *out = area.data();
      // The copy takes the whole field width whatever length was decoded. A shorter value is thus
      // completed with the area's zeros, and bytes decoded past the field are dropped.
      if (!a.empty() && U_base64_decode_n(a.data(), static_cast<int>(a.size()), &out, static_cast<int>(area.size())) > 0)
        std::memcpy(d + f.offset, area.data(), f.size);
      break;
    }
    case Kind::CharCode:
      // Only the low eight bits of the number are kept, so 65 stores the byte 'A' and 256 would
      // store zero.
      d[f.offset] = static_cast<unsigned char>(attribute_int(a));
      break;
    case Kind::Skipped:
      break;
    }
  }
}

// The dynamic array of a descriptor: every field, each ended by a mark.
template <size_t N> std::string to_array(const Field (&table)[N], const void *descriptor) {
  const auto *d = static_cast<const unsigned char *>(descriptor);
  std::string out;
  for (const Field &f : table) {
    switch (f.kind) {
    case Kind::Int: {
      int32_t n = 0;
      std::memcpy(&n, d + f.offset, 4);
      out += std::to_string(n);
      break;
    }
    case Kind::Chars:
    case Kind::CharCode:
      // The full width is written, zero padding included, so a 48-byte name comes back as 48
      // characters however short its value is.
      out.append(reinterpret_cast<const char *>(d + f.offset), f.size);
      break;
    case Kind::Base64: {
      // Base64 makes four characters from each started group of three bytes, and one more is kept
      // for a terminator: 24 bytes need 32 + 1, 40 bytes need 56 + 1.
      std::vector<char> text(4 * ((f.size + 2) / 3) + 1, '\0');
      const int n = U_base64_encode(d + f.offset, static_cast<int>(f.size), text.data());
      // A negative count would turn into a huge size_t, so it is raised to 0 and the attribute
      // stays empty.
      out.append(text.data(), static_cast<size_t>(std::max(n, 0)));
      break;
    }
    case Kind::Skipped:
      break;
    }
    // Added for skipped fields too, which keeps later fields at the attribute numbers from_array
    // expects.
    out += static_cast<char>(kFieldMark);
  }
  return out;
}

// A handle operand: the integer the variable holds; any other value is
// read as a number.
bool handle(vdesc *v, int32_t &out) {
  if (v->type == VD_INTEGER) {
    out = v->w0.ival;
    return true;
  }
  return integer(v, out);
}

// The warning or error line of a result.
void report(const char *name, int result, int32_t reason) {
  // Result 1 logs the reason code, any other non-zero result logs the result itself, and 0 logs
  // nothing.
  if (result == 1)
    U_logmsg(1, kTraceLevel, "Warning in %s (Reason Code: %d)", name, reason);
  else if (result != 0)
    U_logmsg(1, kTraceLevel, "Error in %s: Error Code: %d", name, result);
}

} // namespace

void op_zqclose() {
  auto v = operands<7>();
  int32_t hconn = 0, hobj = 0, options = 0;
  // Inputs are words 0, 1 and 3; word 2 is the output half of the object handle. A failed
  // conversion leaves before the client is called, so nothing is closed.
  if (!handle(v[0], hconn) || !handle(v[1], hobj) || !integer(v[3], options)) return;
  U_logmsg(1, kTraceLevel, "Entered Q7 ZQCLOSE");
  int32_t comp = 0, reason = 0;
  const int rc = Q7_ZQCLOSE(hconn, &hobj, options, &comp, &reason);
  STATUS = rc;
  U_logmsg(1, kTraceLevel, "Returned from Q7_ZQCLOSE. session = %d", hconn);
  report("ZQCLOSE", rc, reason);
  // The client got the handle by address, so the variable receives whatever value the call left
  // there, after a failure as well.
  put_int(v[2], hobj);
  put_int(v[4], comp);
  put_int(v[5], reason);
  finish(v[6], rc);
}

void op_zqconn() {
  auto v = operands<5>();
  U_logmsg(1, kTraceLevel, "Entered BASIC ZQCONN");
  std::string name;
  if (!text(v[0], name)) return;
  U_logmsg(1, kTraceLevel, "ZQCONN ... QMName=%.*s", length(name), name.data());
  int32_t hconn = 0, comp = 0, reason = 0;
  // The three outputs start at 0, so a value the client does not write is stored as 0.
  const int rc = Q7_ZQCONN(name.data(), length(name), &hconn, &comp, &reason);
  STATUS = rc;
  U_logmsg(1, kTraceLevel, "Returned from Q7_ZQCONN. session = %d", hconn);
  // This code has its own log line in place of the general one, but is still stored and returned
  // like any other result.
  if (rc == HELPER_CONNECTED)
    U_logmsg(1, kTraceLevel, "Error creating new session in ZQCONN: An existing session is currently active.");
  else
    report("ZQCONN", rc, reason);
  put_int(v[1], hconn);
  put_int(v[2], comp);
  put_int(v[3], reason);
  finish(v[4], rc);
}

void op_zqdisc() {
  auto v = operands<5>();
  U_logmsg(1, kTraceLevel, "Entered Q7 ZQDISC");
  int32_t hconn = 0;
  if (!handle(v[0], hconn)) return;
  int32_t comp = 0, reason = 0;
  // Unlike ZQCLOSE, the connection handle itself goes by address; the log line and word 1 show its
  // value after the call.
  const int rc = Q7_ZQDISC(&hconn, &comp, &reason);
  STATUS = rc;
  U_logmsg(1, kTraceLevel, "Returned from Q7_ZQDISC. session = %d", hconn);
  report("ZQDISC", rc, reason);
  put_int(v[1], hconn);
  put_int(v[2], comp);
  put_int(v[3], reason);
  finish(v[4], rc);
}

void op_zqget() {
  auto v = operands<12>();
  U_logmsg(1, kTraceLevel, "Entered Q7 ZQGET");
  int32_t hconn = 0, hobj = 0, buffer_length = 0;
  std::string md_text, gmo_text;
  if (!handle(v[0], hconn) || !handle(v[1], hobj) || !text(v[2], md_text) || !text(v[4], gmo_text) ||
      !integer(v[6], buffer_length))
    return;
  MsgDesc md;
  GetMsgOpts gmo;
  from_array(md_text, kMsgDesc, &md, sizeof md);
  from_array(gmo_text, kGetMsgOpts, &gmo, sizeof gmo);
  char *message = nullptr;
  int32_t message_length = 0, data_length = 0, comp = 0, reason = 0;
  const int rc = Q7_ZQGET(hconn, hobj, &md, &gmo, buffer_length, &message, &message_length, &data_length, &comp,
                          &reason);
  STATUS = rc;
  U_logmsg(1, kTraceLevel, "Returned from Q7_ZQGET");
  report("ZQGET", rc, reason);
  // A warning (1) still returns the descriptors. With any other result they are stored as empty
  // strings, and since input and output words share a variable, the program's own descriptor is
  // replaced by the empty one.
  const bool good = rc == 0 || rc == 1;
  put_text(v[3], good ? to_array(kMsgDesc, &md) : std::string());
  put_text(v[5], good ? to_array(kGetMsgOpts, &gmo) : std::string());
  // This depends on the pointer, not on the result code: with no message the variable is not
  // stored to. The text's length is message_length, whereas word 8 receives data_length, a
  // separate output of the call.
  if (message != nullptr) adopt_text(v[7], STR{message_length, reinterpret_cast<unsigned char *>(message)});
  put_int(v[8], data_length);
  put_int(v[9], comp);
  put_int(v[10], reason);
  finish(v[11], rc);
}

void op_zqopen() {
  auto v = operands<8>();
  U_logmsg(1, kTraceLevel, "Entered Q7 ZQOPEN");
  int32_t hconn = 0, options = 0;
  std::string od_text;
  if (!handle(v[0], hconn) || !text(v[1], od_text) || !integer(v[3], options)) return;
  ObjDesc od;
  from_array(od_text, kObjDesc, &od, sizeof od);
  int32_t hobj = 0, comp = 0, reason = 0;
  const int rc = Q7_ZQOPEN(hconn, &od, options, &hobj, &comp, &reason);
  STATUS = rc;
  U_logmsg(1, kTraceLevel, "Returned from Q7_ZQOPEN. object handle = %d", hobj);
  report("ZQOPEN", rc, reason);
  // The descriptor goes back to the program because the client received it by address and may have
  // changed it; the test is the same 0 or 1 as in op_zqget.
  put_text(v[2], rc == 0 || rc == 1 ? to_array(kObjDesc, &od) : std::string());
  put_int(v[4], hobj);
  put_int(v[5], comp);
  put_int(v[6], reason);
  finish(v[7], rc);
}

void op_zqput() {
  auto v = operands<10>();
  U_logmsg(1, kTraceLevel, "Entered Q7 ZQPUT");
  int32_t hconn = 0, hobj = 0;
  std::string md_text, pmo_text, message;
  if (!handle(v[0], hconn) || !handle(v[1], hobj) || !text(v[2], md_text) || !text(v[4], pmo_text) ||
      !text(v[6], message))
    return;
  MsgDesc md;
  PutMsgOpts pmo;
  from_array(md_text, kMsgDesc, &md, sizeof md);
  from_array(pmo_text, kPutMsgOpts, &pmo, sizeof pmo);
  int32_t comp = 0, reason = 0;
  // The message goes with its explicit length, so zero bytes inside it do not end it.
  const int rc = Q7_ZQPUT(hconn, hobj, &md, &pmo, length(message), message.data(), &comp, &reason);
  STATUS = rc;
  U_logmsg(1, kTraceLevel, "Returned from Q7_ZQPUT");
  report("ZQPUT", rc, reason);
  const bool good = rc == 0 || rc == 1;
  put_text(v[3], good ? to_array(kMsgDesc, &md) : std::string());
  put_text(v[5], good ? to_array(kPutMsgOpts, &pmo) : std::string());
  put_int(v[7], comp);
  put_int(v[8], reason);
  finish(v[9], rc);
}

} // namespace velmora::basic::ext

namespace velmora::basic::ext {

namespace {

// The width of a character attribute's value in the character-attribute
// buffer, by its selector; 0 for a selector without one.
int32_t char_attr_width(int32_t selector) {
  // op_zqinq uses these widths twice, to size the reply buffer and to cut it up again, so a wrong
  // width shifts every later character value. Numbers inside the range may still have none: 2020
  // and 2031 give 0 and are refused.
  switch (selector) {
  case 2001:
    return 256;
  case 2007: case 2011: case 2021: case 2026: case 2033:
    return 128;
  case 2009: case 2013: case 2014: case 2023:
    return 64;
  case 2002: case 2003: case 2006: case 2008: case 2010: case 2012: case 2015: case 2016: case 2017:
  case 2018: case 2019: case 2024: case 2025: case 2029: case 2030: case 2032: case 2035: case 2036:
    return 48;
  case 2034:
    return 32;
  case 2004: case 2027: case 2037: case 2039: case 2041:
    return 12;
  case 2005: case 2022: case 2028: case 2038:
    return 8;
  case 2040:
    return 4;
  default:
    return 0;
  }
}

// The two ranges meet without overlapping, which lets the reply loop tell the kinds apart by
// comparing with kLastIntSelector alone.
constexpr int32_t kFirstIntSelector = 1, kLastIntSelector = 2000;
constexpr int32_t kFirstCharSelector = 2001, kLastCharSelector = 4000;
constexpr int32_t kSelectorError = 2067;
constexpr size_t kSelectorText = 12; // characters of a selector field read

// A selector field: leading blanks, an optional sign, the digits.
int32_t selector_value(std::string_view field) {
  field = field.substr(0, std::min(field.size(), kSelectorText));
  size_t i = 0;
  while (i < field.size() && field[i] == ' ')
    ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '-' || field[i] == '+')) negative = field[i++] == '-';
  int64_t n = 0;
  // Reading stops at the first non-digit, so "2001X" gives 2001, while empty or wordy text gives
  // 0, which lies in neither range. Capping n at each digit keeps the 64-bit product small and the
  // final cast in range: "99999999999" gives 2147483647.
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
    n = std::min<int64_t>(n * 10 + (field[i] - '0'), INT32_MAX);
  return static_cast<int32_t>(negative ? -n : n);
}

} // namespace

void op_zqput1() {
  auto v = operands<11>();
  U_logmsg(2, kTraceLevel, "Entered Q7 ZQPUT1");
  int32_t hconn = 0;
  std::string od_text, md_text, pmo_text, message;
  if (!handle(v[0], hconn) || !text(v[1], od_text) || !text(v[3], md_text) || !text(v[5], pmo_text) ||
      !text(v[7], message))
    return;
  ObjDesc od;
  MsgDesc md;
  PutMsgOpts pmo;
  from_array(od_text, kObjDesc, &od, sizeof od);
  from_array(md_text, kMsgDesc, &md, sizeof md);
  from_array(pmo_text, kPutMsgOpts, &pmo, sizeof pmo);
  int32_t comp = 0, reason = 0;
  const int rc = Q7_ZQPUT1(hconn, &od, &md, &pmo, length(message), message.data(), &comp, &reason);
  STATUS = rc;
  U_logmsg(2, kTraceLevel, "Returned from Q7_ZQPUT1");
  report("ZQPUT1", rc, reason);
  const bool good = rc == 0 || rc == 1;
  // Outputs are stored from the last word to the first. If a program names one variable for
  // several of them, the lowest-numbered word is the one that remains.
  put_int(v[9], reason);
  put_int(v[8], comp);
  put_text(v[6], good ? to_array(kPutMsgOpts, &pmo) : std::string());
  put_text(v[4], good ? to_array(kMsgDesc, &md) : std::string());
  put_text(v[2], good ? to_array(kObjDesc, &od) : std::string());
  finish(v[10], rc);
}

void op_zqinq() {
  auto v = operands<7>();
  U_logmsg(2, kTraceLevel, "Entered Q7 ZQINQ");
  int32_t hconn = 0, hobj = 0;
  std::string list;
  if (!handle(v[0], hconn) || !handle(v[1], hobj) || !text(v[2], list)) return;
  std::vector<int32_t> selectors;
  int32_t int_count = 0, char_length = 0;
  int32_t comp = 0, reason = 0;
  int rc = 0;
  bool rejected = false;
  // An empty list must bypass the loop: attributes would give one empty field, read as selector 0
  // and refused. The client is called with zero counts instead.
  if (!list.empty()) {
    for (std::string_view field : attributes(list)) {
      const int32_t s = selector_value(field);
      selectors.push_back(s);
      if (s >= kFirstIntSelector && s <= kLastIntSelector) {
        ++int_count;
      } else if (s >= kFirstCharSelector && s <= kLastCharSelector && char_attr_width(s) > 0) {
        // For selectors 1, 2016 and 2005 the totals are one integer and 48 + 8 = 56 characters.
        char_length += char_attr_width(s);
      } else {
        U_logmsg(2, kTraceLevel, "Invalid selector in ZQINQ: %.*s", static_cast<int>(field.size()), field.data());
        rejected = true;
        break;
      }
    }
  }
  std::string attributes_out;
  // On a refused selector the client is not called: rc stays 0, STATUS keeps its earlier value,
  // and the refusal shows in completion code 2 and the reason code, with an empty attribute text.
  if (rejected) {
    comp = 2;
    reason = kSelectorError;
  } else {
    std::vector<int32_t> ints(static_cast<size_t>(int_count), 0);
    std::vector<char> chars(static_cast<size_t>(char_length), '\0');
    // Empty vectors are passed as null because data() of an empty vector need not be a usable
    // address.
    rc = Q7_ZQINQ(hconn, hobj, static_cast<int32_t>(selectors.size()), selectors.empty() ? nullptr : selectors.data(),
                  int_count, ints.empty() ? nullptr : ints.data(), char_length, chars.empty() ? nullptr : chars.data(),
                  &comp, &reason);
    STATUS = rc;
    U_logmsg(2, kTraceLevel, "Returned from Q7_ZQINQ");
    report("ZQINQ", rc, reason);
    if (rc == 0 || rc == 1) {
      // Integers and characters come back in two separate buffers, each in selector order, so each
      // has its own cursor. For 1, 2016, 2005 the output is ints[0], then characters 0 to 47, then
      // 48 to 55.
      size_t next_int = 0, next_char = 0;
      for (size_t i = 0; i < selectors.size(); ++i) {
        // Marks go between values here, so the text has no trailing mark, unlike the arrays made
        // by to_array.
        if (i > 0) attributes_out += static_cast<char>(kFieldMark);
        if (selectors[i] <= kLastIntSelector) {
          attributes_out += std::to_string(ints[next_int++]);
        } else {
          const auto w = static_cast<size_t>(char_attr_width(selectors[i]));
          attributes_out.append(chars.data() + next_char, w);
          next_char += w;
        }
      }
    }
  }
  put_int(v[5], reason);
  put_int(v[4], comp);
  put_text(v[3], attributes_out);
  finish(v[6], rc);
}

} // namespace velmora::basic::ext
