// Record ids and the file names of directory-file records.
//
// eftoif escapes every byte that a file name cannot hold or that would
// change what the name means (control bytes, "/", "\", the characters
// other platforms reserve, and a leading ".", which would hide the record
// from directory scans or, as "." and "..", name the directory itself or
// its parent); iftoef reverses it exactly. Marks and
// bytes of multi-byte characters (0x80 and above) pass unchanged, so the
// mapping is the same on bytes and on characters of the internal form.
#include <cstring>
#include <string>

#include "velmora/kqpaths.h"
#include "velmora/nlstext.h"

namespace {

constexpr char kCtl[] = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ12345";

char *dup_out(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

const char *escape_of(unsigned char c) {
  switch (c) {
  case '"':
    return "%D";
  case '%':
    return "%%";
  case '*':
    return "%A";
  case '/':
    return "%S";
  case ':':
    return "%C";
  case '<':
    return "%L";
  case '>':
    return "%G";
  case '?':
    return "%Q";
  case '\\':
    return "%B";
  case '^':
    return "^^";
  case '|':
    return "%V";
  default:
    return nullptr;
  }
}

int unescape_of(char c) {
  switch (c) {
  case 'D':
    return '"';
  case '%':
    return '%';
  case 'A':
    return '*';
  case 'S':
    return '/';
  case 'C':
    return ':';
  case 'L':
    return '<';
  case 'G':
    return '>';
  case 'Q':
    return '?';
  case 'B':
    return '\\';
  case 'V':
    return '|';
  case '.':
    return '.';
  case '^':
    return NLSon ? '^' : -1;
  default:
    return -1;
  }
}

} // namespace

extern "C" {

char *eftoif(int length, const unsigned char *id) {
  if (length <= 0 || !id) return dup_out("%");
  if ((length == 1 && id[0] == '.') || (length == 2 && id[0] == '.' && id[1] == '.'))
    return dup_out(length == 1 ? "%." : "%.%.");
  std::string out;
  out.reserve(static_cast<size_t>(length) + 8);
  // A name beginning with "." is never a record to a directory scan, so a
  // leading dot is written "%." (iftoef reads it back as the dot).
  if (id[0] == '.') out += '%';
  for (int i = 0; i < length; ++i) {
    unsigned char c = id[i];
    if (c < 32) {
      out += '^';
      out += kCtl[c];
    } else if (const char *e = escape_of(c)) {
      out += e;
    } else {
      out += static_cast<char>(c);
    }
  }
  return dup_out(out);
}

char *iftoef(const char *name) {
  std::string out;
  size_t n = name ? std::strlen(name) : 0;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    if (c == '%') {
      if (i + 1 >= n) break;
      int u = unescape_of(name[++i]);
      if (u >= 0) out += static_cast<char>(u);
    } else if (c == '^' && i + 1 < n) {
      char d = name[i + 1];
      if (d >= '@' && d <= 'Z') {
        out += static_cast<char>(d - '@');
        ++i;
      } else if (d >= '1' && d <= '5') {
        out += static_cast<char>(27 + (d - '1'));
        ++i;
      } else if (d == '^') {
        out += '^';
        ++i;
      } else {
        out += '^';
        out += d;
        ++i;
      }
    } else {
      out += c;
    }
  }
  return dup_out(out);
}

} // extern "C"
