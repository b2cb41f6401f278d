// The launchpad model: item table, platform check, state machine and
// activation plans. Nothing here calls the platform.
#include "launchpad_model.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace velmora::setup {
namespace {

// Decides what the launchpad offers and what each choice leads to, leaving drawing, input and
// process starts to the caller. Platform detection gives a processor name and a platform code. The
// code fixes which menu items are enabled when a Launchpad is built. Key and pointer events then
// move one shared highlight and answer with a Response. On Activate, the caller passes the
// highlighted item to plan_activation, which only describes the step to take. Item numbers start
// at 1, and a highlight of 0 means no item.
struct StringEntry {
  uint32_t number;
  std::string_view text;
};
// The running-instance names of the setup program item 2 starts.
constexpr StringEntry kStrings[] = {
    {1100, "VelmoraSetup"},
    {1200, "Velmora Setup"},
};

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A table target uses backslashes between its folders.
std::string local_path(std::string_view target) {
  std::string out(target);
  for (char &c : out)
    if (c == '\\') c = '/';
  return out;
}

// Counts one character beyond the path and the suffix, so a path of exactly kMaxPath characters is
// already too long.
bool fits(const std::string &path, size_t more) { return path.size() + more + 1 <= kMaxPath; }

// Returns 0 for a name it doesn't know, including the empty one; detect_platform takes 0 as
// failure.
uint16_t code_of(std::string_view processor) {
  if (processor == "I386") return kPlatformI386;
  if (processor == "MIPS") return kPlatformMips;
  if (processor == "ALPHA") return kPlatformAlpha;
  if (processor == "PPC") return kPlatformPpc;
  return 0;
}

} // namespace

const char *setup_message_text(SetupMessage m) {
  switch (m) {
  case SetupMessage::None: return "";
  case SetupMessage::UnsupportedSystem: return "Operating system must be either Windows 3.1/WFWG, Windows 95, or NT!";
  case SetupMessage::UnknownArchitecture: return "Unable to determine machine architecture!";
  case SetupMessage::ScreenTooSmall: return "Your screen resolution is insufficient for this program to run!";
  case SetupMessage::AlreadyRunning:
    return "There is a version of this install program already running./n/nPlease close it down before running "
           "another.";
  case SetupMessage::CannotRun: return "Setup is unable to run this install program!";
  case SetupMessage::NotPresent: return "This product is not present on the CD!";
  }
  return "";
}

std::optional<std::string_view> setup_string(uint32_t number) {
  for (const auto &e : kStrings)
    if (e.number == number) return e.text;
  return std::nullopt;
}

// Table order gives the item numbers and the Tab order. Tops lie 19 pixels apart (140, 159, 178),
// one text row each.
std::vector<MenuItem> default_items() {
  return {
      {1008, 30, 140, 0, 0, "Velmora Readme", "Access Read Me File", "Velmora\\I386\\readme103.chm", false, false, 0,
       ItemKind::Open, 0x00FF},
      {1000, 30, 159, 0, 0, "Velmora RDBMS", "Install or upgrade the Velmora RDBMS", "velmora", false, false,
       kFlagVariantFolder, ItemKind::RunSetup, 0x0014},
      {1010, 30, 178, 0, 0, "Exit", "Terminate Velmora Master Setup", "", false, false, 0, ItemKind::Leave, 0x00FF},
  };
}

// Intel names must match whole, the others by prefix: "mips64" gives MIPS and "ppc64le" gives PPC.
// "aarch64" gives an empty string, which makes detect_platform ask the user.
std::string processor_from_machine(std::string_view machine) {
  const std::string m = upper(machine);
  if (m == "X86" || m == "X86_64" || m == "AMD64" || m == "I386" || m == "I486" || m == "I586" || m == "I686")
    return "I386";
  if (m.rfind("MIPS", 0) == 0) return "MIPS";
  if (m.rfind("ALPHA", 0) == 0) return "ALPHA";
  if (m.rfind("PPC", 0) == 0 || m.rfind("POWERPC", 0) == 0) return "PPC";
  return "";
}

Platform detect_platform(const PlatformQuery &q) {
  Platform p;
  if (q.family == SystemFamily::Win95) {
    if (q.major_version < 4) {
      p.error = SetupMessage::UnsupportedSystem;
      return p;
    }
    p.processor = "I386";
    p.code = kPlatformWin95;
    return p;
  }
  std::string name;
  // A value of 12 or more characters is ignored, as is an unknown one.
  if (q.processor_architecture && q.processor_architecture->size() < 12) {
    const std::string v = upper(*q.processor_architecture);
    if (v == "X86" || v == "I386")
      name = "I386";
    else if (v == "MIPS" || v == "ALPHA" || v == "PPC")
      name = v;
  }
  // The machine name counts only when no architecture was given at all. A given but unrecognised
  // value, such as "AMD64", goes straight to the question below.
  if (name.empty() && !q.processor_architecture) name = processor_from_machine(q.machine);
  if (name.empty() && q.choose_processor) {
    auto chosen = q.choose_processor(kProcessorChoices);
    if (chosen) name = *chosen;
  }
  // A cancelled choice leaves the name empty, so it ends here as UnknownArchitecture.
  p.code = code_of(name);
  if (p.code == 0) {
    p.error = SetupMessage::UnknownArchitecture;
    return p;
  }
  p.processor = name;
  return p;
}

Launchpad::Launchpad(uint16_t platform_code, std::vector<MenuItem> items) : items_(std::move(items)) {
  // An item with the 16-bit bit is enabled whatever the platform code, even 0.
  for (auto &it : items_) it.enabled = (it.mask & kPlatform16Bit) != 0 || (it.mask & platform_code) != 0;
}

void Launchpad::set_extent(int n, int32_t width, int32_t height) {
  // at() throws for a number outside the table; 0 wraps to a huge index and throws too.
  auto &it = items_.at(static_cast<size_t>(n - 1));
  it.width = width;
  it.height = height;
}

bool Launchpad::inside(int n, int32_t x, int32_t y) const {
  const MenuItem &it = item(n);
  // Right and bottom edges are excluded, so a 19-pixel row at 140 ends at 158 and the next begins
  // at 159 without overlap. An item of zero width or height contains no point.
  return x >= it.left && x < it.left + it.width && y >= it.top && y < it.top + it.height;
}

// The next (direction 1) or previous (-1) enabled item after from, round
// the table; from itself when no other is enabled.
int Launchpad::step(int from, int direction) const {
  const int n = static_cast<int>(items_.size());
  int k = from;
  for (int i = 0; i < n; ++i) {
    // Shifts to a zero-based index and back; adding n keeps the remainder from going negative.
    // With three items, 3 forwards gives (3-1+1+3)%3+1 = 1, and 1 backwards gives 3.
    k = (k - 1 + direction + n) % n + 1;
    if (item(k).enabled) return k;
  }
  return from;
}

Response Launchpad::key(Key k) {
  switch (k) {
  case Key::Escape: return Response::Close;
  case Key::Enter:
  case Key::Space: return highlighted_ != 0 ? Response::Activate : Response::Nothing;
  case Key::Tab:
  case Key::BackTab: {
    const int direction = k == Key::Tab ? 1 : -1;
    int next;
    if (highlighted_ == 0) {
      // From nothing: the first item forwards, the last backwards (the
      // nearest enabled one should that be off).
      const int start = k == Key::Tab ? 1 : static_cast<int>(items_.size());
      next = item(start).enabled ? start : step(start, direction);
      // step returns its starting point when nothing is enabled, so the result needs this second
      // check.
      if (!item(next).enabled) return Response::Nothing;
    } else {
      next = step(highlighted_, direction);
      if (next == highlighted_) return Response::Nothing;
    }
    highlighted_ = next;
    return Response::Redraw;
  }
  }
  return Response::Nothing;
}

Response Launchpad::pointer_moved(int32_t x, int32_t y) {
  bool changed = false;
  // Leaving the highlighted item clears it before the search, so moving straight onto another item
  // takes one call. A highlight set by keyboard is also lost once the pointer reports a place
  // outside it.
  if (highlighted_ != 0 && !inside(highlighted_, x, y)) {
    highlighted_ = 0;
    changed = true;
  }
  if (highlighted_ == 0) {
    for (int n = 1; n <= static_cast<int>(items_.size()); ++n)
      if (item(n).enabled && inside(n, x, y)) {
        highlighted_ = n;
        changed = true;
        break;
      }
  }
  return changed ? Response::Redraw : Response::Nothing;
}

// Takes no position: the caller must first pass the release point to pointer_moved, or an outdated
// highlight would be activated.
Response Launchpad::button_released() const { return highlighted_ != 0 ? Response::Activate : Response::Nothing; }

// Without the 16-bit bit the folder is the processor's name; with that bit but not this
// platform's, it is WIN16. Only when both are set is the user asked, and no answer gives nullopt.
std::optional<std::string> variant_name(const MenuItem &item, const ActivationContext &ctx) {
  if ((item.mask & kPlatform16Bit) == 0) return ctx.processor;
  if ((item.mask & ctx.platform_code) == 0) return std::string("WIN16");
  if (!ctx.choose_variant) return std::nullopt;
  auto chosen = ctx.choose_variant(kVariantChoices);
  if (!chosen) return std::nullopt;
  if (*chosen == "16 Bit") return std::string("WIN16");
  return ctx.processor;
}

// Base 1000 finds strings 1100 and 1200 and gives "velmora-VelmoraSetup-Velmora_Setup". If either
// string is absent the name is empty, and the caller then skips the check for a running instance.
std::string instance_lock_name(uint32_t base) {
  auto cls = setup_string(base + 100);
  auto title = setup_string(base + 200);
  if (!cls || !title) return "";
  std::string name = "velmora-";
  for (char c : std::string(*cls) + "-" + std::string(*title))
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  return name;
}

SetupMessage start_failure_message(int error_number) {
  // A missing file or folder on the path means the product is absent; other errors mean it could
  // not be run.
  return error_number == ENOENT || error_number == ENOTDIR ? SetupMessage::NotPresent : SetupMessage::CannotRun;
}

Activation plan_activation(const MenuItem &item, const ActivationContext &ctx) {
  Activation a;
  switch (item.kind) {
  case ItemKind::Leave: a.action = Activation::Action::Close; return a;
  case ItemKind::Editor:
    a.action = Activation::Action::Edit;
    a.path = (item.flags & kFlagFullPath) ? local_path(item.target) : ctx.launchpad_folder + local_path(item.target);
    return a;
  case ItemKind::Open:
    a.action = Activation::Action::Open;
    a.path = ctx.launchpad_folder + local_path(item.target);
    a.folder = ctx.launchpad_folder;
    return a;
  case ItemKind::RunSetup: {
    // No separator is added, so launchpad_folder must end with a slash.
    std::string folder = ctx.launchpad_folder + local_path(item.target);
    if (item.flags & kFlagVariantFolder) {
      auto variant = variant_name(item, ctx);
      if (!variant) {
        a.action = Activation::Action::Message;
        a.message = SetupMessage::CannotRun;
        return a;
      }
      folder += "/" + *variant;
    }
    if (!fits(folder, 0)) {
      a.action = Activation::Action::Message;
      a.message = SetupMessage::CannotRun;
      return a;
    }
    std::string program = folder;
    // "/DISK1" and "/setup" are both six characters long. If the first doesn't fit, the next check
    // fails as well, so setup is never started from the parent folder instead.
    if (item.disk && fits(program, 6)) program += "/DISK1";
    if (!fits(program, 6)) return a; // no room for the program's name: nothing starts
    a.action = Activation::Action::RunSetup;
    // The working folder stays the variant folder even when the program itself lies in DISK1.
    a.folder = folder;
    a.path = program + "/setup";
    a.lock_name = instance_lock_name(item.string_base);
    return a;
  }
  }
  return a;
}

} // namespace velmora::setup
