// Feeds damaged BASIC objects to the run machine: the input is an object
// file (either byte order) that loadobj reads, converts and checks; an
// accepted object is checked again here (so the loader cannot accept what
// its own check refuses) and run with fresh arguments. The first input byte
// chooses the way in: bit 0 through the catalogued-program segment image,
// with one byte of the image damaged; bit 1 as a dictionary record holding
// a compiled I-descriptor (loaditype, converting other byte orders). Checks: no
// crash or sanitizer report, nothing left on the program list or the error
// layer chain, and the cached total back at 0. Each run has a budget of
// instructions, since a sound program may loop for ever.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine_internal.h"
#include "velmora/errlayer.h"
#include "temp_dir.h"

using namespace velmora::basic;
using velmora::load_le16;
using velmora::load_le32;

namespace {

std::string object_path() {
  static std::string path = [] {
    static const velmora::test::TempDir dir("velmora-basic-fuzz");
    std::string file = (dir.path() / "OBJECT").string();
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    close(fd);
    return file;
  }();
  return path;
}

void write_object(const uint8_t *data, size_t size) {
  const int fd = open(object_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
}

// A program the loader accepted must pass the check as it stands in memory.
void recheck(const progdesc *p) {
  const objhdr &h = p->header;
  if (!verify_code({p->code, h.codesize}, h.nvartab).empty()) __builtin_trap();
  if (load_le16(p->code + h.codesize) != kEndOfCodeWord) __builtin_trap();
  if (p->loader.size() != h.nloader) __builtin_trap();
  for (vdesc *v : p->loader)
    if (v == nullptr) __builtin_trap();
}

// Programs may loop: every instruction passes through a counter that ends
// the level (a fatal error) after a budget of instructions.
constexpr long kInstructionBudget = 100000;
long g_steps = 0;
Handler g_original[kDispatchWords + 1];

void counted() {
  if (++g_steps > kInstructionBudget) fatal(KQMSG_WRITE_FAILED);
  g_original[R.opword]();
}

void install_budget() {
  static const bool done = [] {
    for (int i = 0; i <= kDispatchWords; ++i) {
      g_original[i] = dispatch[i];
      dispatch[i] = counted;
    }
    return true;
  }();
  (void)done;
  g_steps = 0;
}

void run(progdesc *p) {
  install_budget();
  if (!(p->header.flags & HDRF_ITYPE))
    recheck(p);
  else if (!verify_code({p->code, p->header.codesize}, p->header.nvartab).empty())
    __builtin_trap();
  std::vector<vdesc> values(p->header.nargs);
  std::vector<vdesc *> args;
  for (vdesc &v : values)
    args.push_back(&v);
  velmora::catch_fatal(LAYER_COMMAND, [&] { velmora::execute(p, 0, nullptr, args.data(), 0); });
  for (vdesc &v : values)
    rel_var(&v);
}

void clear_machine() {
  while (Proghead) {
    Proghead->use_count = 0;
    unloadprog(Proghead);
  }
  clearcommon_verb();
  if (progcache_total != 0 || layer_head() != nullptr || Stack != nullptr) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Warnmode = 1;
  const bool segment = data[0] & 1;
  const bool itype = (data[0] & 3) == 2;
  const size_t damage_at = data[0] >> 1;
  ++data;
  --size;
  if (itype) {
    std::vector<unsigned char> rec(data, data + size);
    velmora::catch_fatal(LAYER_COMMAND, [&] {
      int handed = 0;
      progdesc *p = loaditype(static_cast<int>(rec.size()), rec.data(), &handed);
      if (p) {
        if (p->loader.size() != p->header.nvartab) __builtin_trap();
        run(p);
      }
    });
    clear_machine();
    return 0;
  }
  if (segment) {
    std::string why;
    std::vector<unsigned char> image =
        build_catalogue_segment({{object_path(), std::vector<unsigned char>(data, data + size)}}, &why);
    if (image.empty()) return 0;
    // Damage one byte of the first 128 of the program image.
    const uint32_t dir = load_le32(image.data() + 8);
    const uint32_t img = load_le32(image.data() + dir + 8);
    if (img + damage_at < image.size()) image[img + damage_at] ^= 0x5A;
    Cshmseg = image.data();
    velmora::catch_fatal(LAYER_COMMAND, [&] {
      progdesc *p = nullptr;
      findprog(nullptr, &p);
      const intptr_t found = findshmprog(object_path().c_str());
      if (found != -1 && loadobj(p, object_path().c_str(), "", "FUZZ", 40, PROGKIND_SEGMENT,
                                 reinterpret_cast<const unsigned char *>(found)) == 0)
        run(p);
    });
    clear_machine();
    Cshmseg = nullptr;
    return 0;
  }
  write_object(data, size);
  velmora::catch_fatal(LAYER_COMMAND, [&] {
    progdesc *p = nullptr;
    findprog(nullptr, &p);
    if (loadobj(p, object_path().c_str(), "", "FUZZ", 0, PROGKIND_FILE, nullptr) == 0) run(p);
  });
  clear_machine();
  return 0;
}
