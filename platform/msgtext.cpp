// The start-up catalogue "msg.text" in the home directory: loading the
// messages of one prefix into a caller's table (initmsg, or initmsg_file
// from a catalogue named by its path), and the tables of
// the platform layer's own prefixes, printed as printf formats with a
// missing text printed as "Message[<prefix>%04d]\n".
//
// Line form: columns 1-3 the prefix, column 4 skipped, the number from
// column 5 (leading blanks skipped, up to the first non-digit, 1 to 999),
// lines read 511 bytes at a time,
// the text from column 8 after blanks and tabs, with backslash escapes.
// All lines of a prefix stand together: reading stops at the first line of
// another prefix after the first matching one.
#include "msgtext.h"

#include "velmora/kqmsg.h"
#include "velmora/service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_escapes(const char *s) {
  std::string out;
  while (*s) {
    if (*s != '\\' || s[1] == '\0') {
      out += *s++;
      continue;
    }
    ++s;
    char c = *s++;
    switch (c) {
    case 'a':
      out += '\a';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'v':
      out += '\v';
      break;
    case 'x': {
      if (hex_digit(static_cast<unsigned char>(*s)) < 0) {
        out += 'x';
        break;
      }
      int v = 0;
      for (int i = 0; i < 3 && hex_digit(static_cast<unsigned char>(*s)) >= 0; ++i)
        v = v * 16 + hex_digit(static_cast<unsigned char>(*s++));
      out += static_cast<char>(v & 0xFF);
      break;
    }
    default:
      if (c >= '0' && c <= '7') {
        int v = c - '0';
        for (int i = 1; i < 3 && *s >= '0' && *s <= '7'; ++i)
          v = v * 8 + (*s++ - '0');
        out += static_cast<char>(v & 0xFF);
      } else {
        out += c;
      }
    }
  }
  return out;
}

} // namespace

extern "C" KQ_EXPORT int initmsg(const char *prefix, char ***table, int *count) {
  const char *home = getkqhome(1);
  if (!home || !*home) return 0;
  return velmora::initmsg_file((std::string(home) + "/msg.text").c_str(), prefix, table, count);
}

namespace velmora {

int initmsg_file(const char *path, const char *prefix, char ***table, int *count) {
  FILE *f = std::fopen(path, "re");
  if (!f) return 0;
  std::vector<std::string> texts;
  std::vector<bool> present;
  char line[512];
  bool seen = false;
  while (std::fgets(line, sizeof line, f)) {
    size_t len = std::strlen(line);
    if (len < 3 || std::strncmp(line, prefix, 3) != 0) {
      if (seen) break; // all lines of a prefix stand together
      continue;
    }
    seen = true;
    if (len && line[len - 1] == '\n') line[--len] = '\0';
    if (len < 7) continue;
    const char *p = line + 4;
    while (*p == ' ')
      ++p;
    int n = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9' && n <= 999) {
      n = n * 10 + (*p++ - '0');
      digits = true;
    }
    if (!digits || n < 1 || n > 999) continue;
    const char *t = line + 7;
    while (*t == ' ' || *t == '\t')
      ++t;
    if (static_cast<size_t>(n) > texts.size()) {
      texts.resize(n);
      present.resize(n);
    }
    texts[n - 1] = decode_escapes(t);
    present[n - 1] = true;
  }
  std::fclose(f);
  auto **out = static_cast<char **>(std::calloc(texts.size() ? texts.size() : 1, sizeof(char *)));
  if (!out) return 0;
  for (size_t i = 0; i < texts.size(); ++i)
    out[i] = present[i] ? strdup(texts[i].c_str()) : nullptr;
  if (*table)
    for (int i = 0; i < *count; ++i)
      std::free((*table)[i]);
  std::free(*table);
  *table = out;
  *count = static_cast<int>(texts.size());
  return 0;
}

MsgTable &dbs_messages() {
  static MsgTable t{"DBS"};
  return t;
}
MsgTable &rcf_messages() {
  static MsgTable t{"RCF"};
  return t;
}
MsgTable &lkm_messages() {
  static MsgTable t{"LKM"};
  return t;
}
MsgTable &dly_messages() {
  static MsgTable t{"DLY"};
  return t;
}

const char *msg_text(MsgTable &table, int n) {
  if (!table.loaded) {
    initmsg(table.prefix, &table.texts, &table.count);
    // A table found empty (no home yet) is tried again on the next use.
    table.loaded = table.count > 0;
  }
  if (n < 1 || n > table.count) return nullptr;
  return table.texts[n - 1];
}

std::string msg_vformat(MsgTable &table, int n, va_list ap) {
  const char *fmt = msg_text(table, n);
  if (!fmt) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Message[%s%04d]\n", table.prefix, n);
    return buf;
  }
  va_list copy;
  va_copy(copy, ap);
  std::vector<char> buf(512);
  int len = std::vsnprintf(buf.data(), buf.size(), fmt, ap);
  if (len >= static_cast<int>(buf.size())) {
    buf.resize(len + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, copy);
  }
  va_end(copy);
  return len < 0 ? std::string() : std::string(buf.data());
}

std::string msg_format(MsgTable &table, int n, ...) {
  va_list ap;
  va_start(ap, n);
  std::string s = msg_vformat(table, n, ap);
  va_end(ap);
  return s;
}

} // namespace velmora
