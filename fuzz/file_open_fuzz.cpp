// Fuzz target of the file open path: a sound hashed file whose 1024-byte
// header and first groups are damaged by the input is opened with DBopen,
// every record of the sound file is read with DBread, and the file is
// closed with DBclose. Nothing may crash or read outside a buffer, and:
//   - an input that leaves the file sound (the seeds "sound0" to "sound3")
//     opens it, and reads every record but the absent one: an engine that
//     refuses them (a layer's start-up hooks not linked, every latch
//     refused) would fuzz nothing but the refusal;
//   - a refused open gives a negative status and leaves the descriptor
//     closed;
//   - an open gives the file's type (the header's type word) as its status;
//   - every read gives one of the documented statuses, and the empty
//     string on any status but 0;
//   - afterwards no latch, critical section or file handle is left held
//     (a fatal error raised on the way is caught, and the descriptor it
//     left open is closed);
//   - nothing leaks (libFuzzer's leak check).
//
// Input: byte 0 chooses the sound file (layout 1, 3 or 5, with and without
// a record spread over overflow buffers); the rest is XORed over the file
// from its first byte, so that an input of zeros is the sound file and
// every flipped bit is a damaged header or group byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/mf.h"

namespace {

using namespace velmora::test;

struct Sound {
  std::vector<unsigned char> image;
  std::vector<std::string> keys;
};

struct Fixture {
  AttachedEngine engine;
  TempDir dir;
  std::string path;
  std::vector<Sound> files;

  Fixture() {
    if (!engine.ok()) std::abort();
    Warnmode = 1; // warnings record their number only; no terminal output
    path = dir.str() + "/F";
    struct Shape {
      std::uint32_t revision;
      int type;
      int separation;
      bool large;
    };
    const Shape shapes[] = {{0x10B, 2, 1, false}, {0x10C, 18, 2, true}, {0x20C, 2, 2, true}, {0x20C, 3, 1, false}};
    for (const Shape &s : shapes) {
      HashedFileSpec spec;
      spec.revision = s.revision;
      spec.type = s.type;
      spec.separation = s.separation;
      spec.modulus = 3;
      const std::string p = dir.str() + "/sound" + std::to_string(files.size());
      RecordFileWriter w(p, spec);
      Sound f;
      for (int k = 0; k < 8; ++k) {
        f.keys.push_back("K" + std::to_string(k));
        w.add(f.keys.back(), "record " + std::to_string(k) + "\xFE" + "field two\xFD" + "value");
      }
      if (s.large) {
        f.keys.push_back("LARGE");
        w.add_large("LARGE", std::string(2500, 'L'));
      }
      f.keys.push_back("ABSENT");
      w.write();
      std::ifstream in(p, std::ios::binary);
      f.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (f.image.size() < 1024) std::abort();
      files.push_back(std::move(f));
    }
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

[[noreturn]] void fail(const char *what, int value) {
  std::fprintf(stderr, "file_open_fuzz: %s (%d)\n", what, value);
  std::abort();
}

bool documented_read_status(int s) {
  switch (s) {
  case 0:
  case 1:
  case 3:
  case 7:
  case 21:
  case 37:
  case 65:
  case 128:
  case 256:
    return true;
  default:
    return false;
  }
}

STR key_of(const std::string &k) {
  return STR{static_cast<int32_t>(k.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(k.data()))};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Fixture &fx = fixture();
  if (size == 0) return 0;
  const Sound &sound = fx.files[data[0] % fx.files.size()];
  std::vector<unsigned char> image = sound.image;
  for (std::size_t i = 1; i < size && i - 1 < image.size(); ++i)
    image[i - 1] ^= data[i];
  const bool undamaged = image == sound.image;
  {
    const int h = ::open(fx.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (h < 0 || ::write(h, image.data(), image.size()) != static_cast<ssize_t>(image.size())) std::abort();
    ::close(h);
  }

  const int handles_before = MFcount;
  fdesc fd{};
  char *path = nullptr;
  bool opened = false;
  const int fatal_no = velmora::catch_fatal(LAYER_VERB, [&] {
    path = static_cast<char *>(KQmalloc(fx.path.size() + 1));
    std::memcpy(path, fx.path.c_str(), fx.path.size() + 1);
    int status = 0;
    opened = DBopen(&fd, path, &status, 0) == 1;
    if (!opened && undamaged) fail("the engine refused to open a sound file", status);
    if (!opened) {
      if (status >= 0) fail("a refused open gave no negative status", status);
      if (fd.fd_isopen != 0) fail("a refused open left the descriptor open", fd.fd_isopen);
      return;
    }
    if (status != fd.fd_type) fail("an open gave a status other than the file type", status);
    for (const std::string &k : sound.keys) {
      int st = -99;
      STR r = DBread(&fd, key_of(k), &st);
      if (!documented_read_status(st)) fail("a read gave an undocumented status", st);
      if (st != 0 && r.length != 0) fail("a failed read gave a record", r.length);
      if (undamaged && (k == "ABSENT" ? (st & 1) == 0 : st != 0))
        fail("a record of a sound file read wrongly", st);
      KQfree(r.data);
    }
    DBclose(&fd);
  });
  if (!opened) KQfree(path); // a refused open leaves the path with its caller
  if (fatal_no != 0 && fd.fd_isopen) DBclose(&fd);
  if (fd.fd_isopen != 0) fail("the descriptor is still open after the close", fd.fd_isopen);
  if (DBlatchcnt != 0) fail("a latch is still held", DBlatchcnt);
  if (Icritical != 0) fail("a critical section is still open", Icritical);
  if (MFcount != handles_before) fail("a file handle is still open", MFcount - handles_before);
  return 0;
}
