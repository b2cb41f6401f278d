// A stand-in for the messaging helpers, linked into a test home's bin/ as
// q7zqi or q7ymxproxy. It follows <home>/<name>.script line by line,
// appends every byte it reads to <home>/<name>.received and writes its pid
// to <home>/<name>.pid. Script lines:
//   status N [text]      a helper_status (with the text and its NUL when N is not 0)
//   read N               read N bytes
//   reply N [off=v ...]  read N bytes, set the int32 at each offset, write them back
//                        (a word +K reads K more bytes first: data after a block)
//   split N [off=v ...]  as reply, written in two pieces 50 ms apart
//   cut N K              read N bytes, write back the first K, end
//   bytes TEXT           write TEXT (the rest of the line)
//   int V                write one int32
//   hang                 wait 30 s, then end
//   exit                 end now
// At the end of the script it reads to the end of its input and ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string g_received;

void put(const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w <= 0) std::exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::vector<char> take(size_t n) {
  std::vector<char> buf(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(0, buf.data() + got, n - got);
    if (r <= 0) std::exit(4);
    got += static_cast<size_t>(r);
  }
  std::ofstream(g_received, std::ios::app | std::ios::binary).write(buf.data(), static_cast<std::streamsize>(n));
  return buf;
}

void patch(std::vector<char> &buf, std::istringstream &in) {
  std::string item;
  while (in >> item) {
    if (item[0] == '+') {
      take(std::stoul(item.substr(1)));
      continue;
    }
    auto eq = item.find('=');
    size_t off = std::stoul(item.substr(0, eq));
    int32_t v = static_cast<int32_t>(std::stol(item.substr(eq + 1)));
    if (off + 4 <= buf.size()) std::memcpy(buf.data() + off, &v, 4);
  }
}

} // namespace

int main(int, char **argv) {
  std::string self = argv[0];
  std::string name = self.substr(self.rfind('/') + 1);
  std::string bin = self.substr(0, self.rfind('/'));
  std::string home = bin.substr(0, bin.rfind('/'));
  g_received = home + "/" + name + ".received";
  std::ofstream(home + "/" + name + ".pid") << getpid() << "\n";
  std::ifstream script(home + "/" + name + ".script");
  std::string line;
  while (std::getline(script, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "status") {
      int32_t st[2] = {0, 0};
      in >> st[0];
      std::string text;
      std::getline(in >> std::ws, text);
      if (st[0] != 0) st[1] = static_cast<int32_t>(text.size());
      put(st, sizeof st);
      if (st[0] != 0) put(text.c_str(), text.size() + 1);
    } else if (op == "read") {
      size_t n;
      in >> n;
      take(n);
    } else if (op == "reply" || op == "split") {
      size_t n;
      in >> n;
      auto buf = take(n);
      patch(buf, in);
      if (op == "split") {
        put(buf.data(), n / 2);
        usleep(50000);
        put(buf.data() + n / 2, n - n / 2);
      } else {
        put(buf.data(), n);
      }
    } else if (op == "cut") {
      size_t n, k;
      in >> n >> k;
      auto buf = take(n);
      put(buf.data(), k);
      return 0;
    } else if (op == "bytes") {
      std::string text;
      std::getline(in >> std::ws, text);
      put(text.data(), text.size());
    } else if (op == "int") {
      int32_t v;
      in >> v;
      put(&v, 4);
    } else if (op == "hang") {
      sleep(30);
      return 0;
    } else if (op == "exit") {
      return 0;
    }
  }
  char c;
  while (::read(0, &c, 1) > 0) {
    std::ofstream(g_received, std::ios::app | std::ios::binary).put(c);
  }
  return 0;
}
