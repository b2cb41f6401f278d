// Printers of the Windows set: AdmListPrinters and the exported
// kq_EnumPrintersW. The local printers are the CUPS scheduler's queues, as
// print jobs reach them (cupsServer); the user's printer connections are
// the subkeys of the registry store's key "Printers\Connections", one
// subkey per connection, named with commas where the network name has
// backslashes (",,server,printer").
//
// A buffer of kq_EnumPrintersW holds one 24-byte entry per printer
// {name pointer, server name pointer (0), attributes (0)} and then the
// names as NUL-terminated UTF-16 texts; the size it needs is 24 times the
// count plus the names' bytes.
#include <cups/cups.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gci_set_frame.h"
#include "nt_functions.h"
#include "velmora/errors.h"
#include "velmora/kqos.h"

namespace velmora::admin {
namespace {

constexpr int kLocalPrinters = 2;
constexpr int kConnections = 4;
constexpr int kMaxConnections = 32;
constexpr size_t kMaxConnectionName = 1024;
constexpr int32_t kInsufficientBuffer = 122;
constexpr int32_t kFirstBuffer = 24;
constexpr const char *kConnectionsKey = "Printers\\Connections";

struct PrinterEntry {
  char16_t *name;
  char16_t *server;
  uint32_t attributes;
};
static_assert(sizeof(PrinterEntry) == 24, "printer entries are 24 bytes");

std::u16string utf16(const std::string &s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = (c & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string narrow(const char16_t *w) {
  std::string out;
  for (; *w; ++w) {
    uint32_t cp = *w;
    if (cp >= 0xD800 && cp < 0xDC00 && w[1] >= 0xDC00 && w[1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[1] - 0xDC00);
      ++w;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Fills the caller's buffer with the names: 1 done, 0 too small.
int32_t fill(const std::vector<std::string> &names, unsigned char *buffer, int32_t size, int32_t *needed,
             int32_t *returned) {
  std::vector<std::u16string> wide;
  size_t bytes = names.size() * sizeof(PrinterEntry);
  for (const auto &n : names) {
    wide.push_back(utf16(n));
    bytes += (wide.back().size() + 1) * sizeof(char16_t);
  }
  *needed = static_cast<int32_t>(bytes);
  *returned = 0;
  if (!buffer || size < 0 || static_cast<size_t>(size) < bytes) {
    errno = kInsufficientBuffer;
    return 0;
  }
  auto *entries = reinterpret_cast<PrinterEntry *>(buffer);
  auto *text = reinterpret_cast<char16_t *>(buffer + names.size() * sizeof(PrinterEntry));
  for (size_t i = 0; i < wide.size(); ++i) {
    entries[i] = PrinterEntry{text, nullptr, 0};
    std::memcpy(text, wide[i].c_str(), (wide[i].size() + 1) * sizeof(char16_t));
    text += wide[i].size() + 1;
  }
  *returned = static_cast<int32_t>(names.size());
  return 1;
}

// The scheduler's queues (instances left out); false when it cannot be
// asked.
bool local_printers(std::vector<std::string> *names) {
  std::unique_ptr<http_t, void (*)(http_t *)> http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr), httpClose);
  if (!http) return false;
  cups_dest_t *dests = nullptr;
  const int n = cupsGetDests2(http.get(), &dests);
  if (n == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
    cupsFreeDests(n, dests);
    return false;
  }
  for (int i = 0; i < n; ++i)
    if (!dests[i].instance) names->push_back(dests[i].name);
  cupsFreeDests(n, dests);
  return true;
}

// The subkeys of the connections key in the registry store: the key's
// sections "Printers\Connections\<name>", at most 32, commas made
// backslashes.
std::vector<std::string> connections() {
  std::vector<std::string> out;
  std::ifstream in(os::registry_path());
  const std::string prefix = std::string(kConnectionsKey) + "\\";
  std::string line;
  while (std::getline(in, line) && static_cast<int>(out.size()) < kMaxConnections) {
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') continue;
    const std::string key = line.substr(1, line.size() - 2);
    if (key.size() <= prefix.size() || strncasecmp(key.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
    std::string name = key.substr(prefix.size(), kMaxConnectionName);
    if (name.find('\\') != std::string::npos) continue;
    for (char &c : name)
      if (c == ',') c = '\\';
    out.push_back(name);
  }
  return out;
}

// Both steps of the two-step buffer sizing: the names of one kind.
bool enumerate(int flags, std::vector<std::string> *names) {
  std::vector<unsigned char> buffer(kFirstBuffer);
  int32_t needed = 0, returned = 0;
  int32_t r = kq_EnumPrintersW(flags, nullptr, 4, buffer.data(), kFirstBuffer, &needed, &returned);
  if (r == 0 && needed > kFirstBuffer) {
    buffer.resize(static_cast<size_t>(needed));
    r = kq_EnumPrintersW(flags, nullptr, 4, buffer.data(), needed, &needed, &returned);
  }
  if (r != 1) return false;
  const auto *entries = reinterpret_cast<const PrinterEntry *>(buffer.data());
  for (int32_t i = 0; i < returned; ++i)
    names->push_back(narrow(entries[i].name));
  return true;
}

} // namespace

// AdmListPrinters(↑printer list): the local printers, then the user's
// connections; -1 when either cannot be listed.
void adm_list_printers(vdesc **a) {
  std::vector<std::string> names;
  if (!enumerate(kLocalPrinters, &names) || !enumerate(kConnections, &names)) {
    put_text(a[0], "");
    return put_int(a[1], -1);
  }
  std::string list;
  for (const auto &n : names)
    list = join_fields(list, n);
  put_text(a[0], list);
  put_int(a[1], static_cast<int32_t>(names.size()));
}

} // namespace velmora::admin

extern "C" KQ_EXPORT int32_t kq_EnumPrintersW(int32_t flags, const char16_t *, int32_t, unsigned char *buffer,
                                              int32_t size, int32_t *needed, int32_t *returned) {
  std::vector<std::string> names;
  if (flags == velmora::admin::kLocalPrinters) {
    if (!velmora::admin::local_printers(&names)) {
      *needed = 0;
      *returned = 0;
      return 0;
    }
  } else {
    names = velmora::admin::connections();
  }
  return velmora::admin::fill(names, buffer, size, needed, returned);
}
