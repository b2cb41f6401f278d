// Fuzz target of the date and time conversions: random values and codes go
// through oconv and iconv. Nothing may crash or read outside a buffer, the
// status is always 0 to 3, and a result of positive length has bytes.
// Chains (codes separated by value marks) run the same way, so a code of
// another family may follow the first.
//
// Input: byte 0 chooses the direction (bit 0: iconv), the family (bits 1
// and 2: "D", "MT", "D" with the European date convention, or the code as
// given) and whether the value's output goes back in (bit 3: the result of
// the first call is converted the other way); byte 1 gives the length of
// the rest of the code (low five bits); then the code bytes, then the value.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/conv.h"
#include "velmora/kqstr.h"

namespace {

STR str_of(std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(s.data())};
}

std::string text_of(STR r) {
  if (r.length < 0) {
    std::fprintf(stderr, "date_time_conv_fuzz: negative result length %d\n", r.length);
    std::abort();
  }
  if (r.length > 0 && r.data == nullptr) {
    std::fprintf(stderr, "date_time_conv_fuzz: result of length %d without bytes\n", r.length);
    std::abort();
  }
  return r.length > 0 ? std::string(reinterpret_cast<const char *>(r.data), static_cast<std::size_t>(r.length))
                      : std::string();
}

std::string convert(bool in, std::string value, std::string code) {
  int32_t status = -99;
  STR r = in ? kq_iconv(str_of(value), str_of(code), &status) : oconv(str_of(value), str_of(code), &status);
  if (status < CONV_OK || status > CONV_DOUBT) {
    std::fprintf(stderr, "date_time_conv_fuzz: %s gave status %d\n", in ? "iconv" : "oconv", status);
    std::abort();
  }
  return text_of(r); // copied before the next call recycles the scratch buffer
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0];
  const std::size_t code_len = std::min<std::size_t>(data[1] & 0x1F, size - 2);
  static const char *const kPrefix[] = {"D", "MT", "DE", ""};
  std::string code = kPrefix[(mode >> 1) & 3];
  code.append(reinterpret_cast<const char *>(data + 2), code_len);
  std::string value(reinterpret_cast<const char *>(data + 2 + code_len), size - 2 - code_len);

  const bool in = (mode & 1) != 0;
  const std::string first = convert(in, value, code);
  if (mode & 8) (void)convert(!in, first, code);
  return 0;
}
