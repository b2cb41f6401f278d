// install: the installation launchpad on a terminal. It checks the
// processor, shows the menu of the items this machine can run, and opens
// the readme, starts the setup program of the right variant from its own
// folder, or leaves.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "launchpad_model.h"
#include "terminal_screen.h"
#include "velmora/kqos.h"

namespace velmora::setup {
namespace {

// The terminal layout: a cell is 8 by 19 of the model's pixels, so the
// 640 by 440 background is 80 columns by 23 rows.
constexpr int kCellWidth = 8;
constexpr int kCellHeight = kRowHeight;
constexpr int kTitleRow = 1;
constexpr int kBoxTop = 12;
constexpr int kBoxWidth = 60;
constexpr int kBoxLeft = (kBackgroundWidth / kCellWidth - kBoxWidth) / 2;

constexpr const char *kWindowTitle = "Velmora Setup Launchpad";
constexpr const char *kWindowClass = "CDSetup";

int column_of(int32_t x) { return (x + kCellWidth - 1) / kCellWidth; }
int row_of(int32_t y) { return y / kCellHeight; }

// Text broken at word ends into lines of at most width characters.
std::vector<std::string> wrap(const std::string &text, size_t width) {
  std::vector<std::string> lines;
  std::string line, word;
  auto flush_word = [&] {
    if (word.empty()) return;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ')
      flush_word();
    else
      word += c;
  }
  flush_word();
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Where per-user lock files live: the user's run-time folder, else the
// temporary folder (the names then carry the user id).
std::string lock_path(const std::string &name) {
  std::string dir;
  if (const char *d = std::getenv("XDG_RUNTIME_DIR"); d != nullptr && *d == '/') dir = d;
  if (dir.empty()) {
    const char *t = std::getenv("TMPDIR");
    dir = (t != nullptr && *t == '/') ? t : "/tmp";
  }
  return dir + "/" + name + "." + std::to_string(getuid()) + ".lock";
}

// A lock file held for as long as the object lives.
class LockFile {
public:
  explicit LockFile(const std::string &path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFile(const LockFile &) = delete;
  LockFile &operator=(const LockFile &) = delete;
  bool opened() const { return fd_ >= 0; }
  // True when this process now holds the lock; false when another does.
  bool take() { return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0; }

private:
  int fd_;
};

// True when another process holds the lock named name.
bool held_elsewhere(const std::string &name) {
  LockFile f(lock_path(name));
  if (!f.opened()) return false;
  if (f.take()) return false; // closing gives it back
  return errno == EWOULDBLOCK;
}

std::string own_folder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

class LaunchpadScreen {
public:
  LaunchpadScreen(TerminalScreen &term, Launchpad &pad) : term_(term), pad_(pad) { measure(); }

  // Each label's extent: its characters in cells.
  void measure() {
    for (int n = 1; n <= kItemCount; ++n)
      pad_.set_extent(n, static_cast<int32_t>(pad_.item(n).label.size()) * kCellWidth, kCellHeight);
  }

  void draw() {
    term_.clear();
    term_.move((kBackgroundWidth / kCellWidth - static_cast<int>(std::string_view(kWindowTitle).size())) / 2,
               kTitleRow);
    term_.text(kWindowTitle, true);
    draw_items();
  }

  // The labels, the description and the marker of the highlighted item.
  void draw_items() {
    for (int n = 1; n <= kItemCount; ++n) {
      const MenuItem &it = pad_.item(n);
      const int row = row_of(it.top);
      term_.move(0, row);
      term_.clear_to_end_of_line();
      if (!it.enabled) continue;
      const bool on = pad_.highlighted() == n;
      if (on) {
        term_.move(kMarkerLeft / kCellWidth, row_of(Launchpad::marker_top(n)));
        term_.text(">", true);
      }
      term_.move(column_of(it.left), row);
      term_.text(it.label, on);
      if (on) {
        term_.move(column_of(kDescriptionLeft), row);
        term_.text(it.description, true);
      }
    }
    term_.move(0, kBoxTop - 1);
    term_.flush();
  }

  // A "Setup" box with a message, until Enter, Space or Esc.
  void message_box(SetupMessage m) {
    auto lines = wrap(setup_message_text(m), kBoxWidth - 4);
    frame(static_cast<int>(lines.size()) + 2);
    int row = kBoxTop + 1;
    for (const auto &l : lines) {
      term_.move(kBoxLeft + 2, row++);
      term_.text(l);
    }
    term_.move(kBoxLeft + kBoxWidth / 2 - 3, row + 1);
    term_.text("[ OK ]", true);
    term_.flush();
    for (;;) {
      auto e = term_.next();
      using K = InputEvent::Kind;
      if (e.kind == K::Enter || e.kind == K::Space || e.kind == K::Escape || e.kind == K::End) break;
    }
    draw();
  }

  // A "Setup" list dialog: Up, Down and Tab move the choice, Enter takes
  // it, Esc cancels.
  std::optional<std::string> choose(const std::string &prompt, const std::string &label,
                                    std::span<const std::string_view> choices) {
    size_t selected = 0;
    auto lines = wrap(prompt, kBoxWidth - 4);
    const int height = static_cast<int>(lines.size()) + 4;
    std::optional<std::string> result;
    for (;;) {
      frame(height);
      int row = kBoxTop + 1;
      for (const auto &l : lines) {
        term_.move(kBoxLeft + 2, row++);
        term_.text(l);
      }
      term_.move(kBoxLeft + 2, ++row);
      term_.text(label + " ");
      term_.text("[ " + std::string(choices[selected]) + " ]", true);
      term_.move(kBoxLeft + 2, row + 2);
      term_.text("Enter: OK   Esc: Cancel");
      term_.flush();
      auto e = term_.next();
      using K = InputEvent::Kind;
      if (e.kind == K::Enter) {
        result = std::string(choices[selected]);
        break;
      }
      if (e.kind == K::Escape || e.kind == K::End) break;
      if (e.kind == K::Down || e.kind == K::Tab) selected = (selected + 1) % choices.size();
      if (e.kind == K::Up || e.kind == K::BackTab) selected = (selected + choices.size() - 1) % choices.size();
    }
    term_.clear();
    term_.flush();
    return result;
  }

private:
  void frame(int inner_rows) {
    const std::string edge = "+" + std::string(kBoxWidth - 2, '-') + "+";
    std::string top = edge;
    top.replace(kBoxWidth / 2 - 4, 7, " Setup ");
    term_.move(kBoxLeft, kBoxTop - 1);
    term_.text(top);
    for (int r = 0; r < inner_rows + 1; ++r) {
      term_.move(kBoxLeft, kBoxTop + r);
      term_.text("|" + std::string(kBoxWidth - 2, ' ') + "|");
    }
    term_.move(kBoxLeft, kBoxTop + inner_rows + 1);
    term_.text(edge);
  }

  TerminalScreen &term_;
  Launchpad &pad_;
};

// Starts a program and waits for it with the terminal handed over; the
// message to show when it could not start.
SetupMessage run_program(TerminalScreen &term, const std::vector<std::string> &argv, const std::string &cwd) {
  term.clear();
  term.flush();
  term.set_active(false);
  os::SpawnOptions opts;
  opts.cwd = cwd;
  opts.search_path = true;
  pid_t pid = os::spawn(argv, opts);
  const int err = errno;
  if (pid > 0) os::wait_child(pid);
  term.set_active(true);
  return pid > 0 ? SetupMessage::None : start_failure_message(err);
}

std::vector<std::string> editor_command(const std::string &path) {
  std::vector<std::string> argv;
  const char *e = std::getenv("EDITOR");
  std::string words = (e != nullptr && *e != '\0') ? e : "vi";
  size_t i = 0;
  while (i < words.size()) {
    size_t j = words.find(' ', i);
    if (j == std::string::npos) j = words.size();
    if (j > i) argv.push_back(words.substr(i, j - i));
    i = j + 1;
  }
  argv.push_back(path);
  return argv;
}

SetupMessage carry_out(const Activation &a, TerminalScreen &term, const std::string &launchpad_folder) {
  using A = Activation::Action;
  switch (a.action) {
  case A::Nothing:
  case A::Close: return SetupMessage::None;
  case A::Message: return a.message;
  case A::Edit: return run_program(term, editor_command(a.path), "");
  case A::Open: {
    struct stat st;
    if (::stat(a.path.c_str(), &st) != 0) return start_failure_message(errno);
    return run_program(term, {"xdg-open", a.path}, a.folder);
  }
  case A::RunSetup: {
    if (!a.lock_name.empty() && held_elsewhere(a.lock_name)) return SetupMessage::AlreadyRunning;
    // The setup folder is current while the program starts; the
    // launchpad's own folder is current again afterwards.
    SetupMessage m = SetupMessage::None;
    if (::chdir(a.folder.c_str()) != 0)
      m = start_failure_message(errno);
    else
      m = run_program(term, {a.path}, "");
    if (::chdir(launchpad_folder.c_str()) != 0) {
      // The kit's folder went away meanwhile; the next start reports it.
    }
    return m;
  }
  }
  return SetupMessage::None;
}

int run() {
  // One launchpad a user: a second one ends at once.
  LockFile instance(lock_path(std::string("velmora-") + kWindowClass));
  if (instance.opened() && !instance.take()) return 0;

  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "install: the launchpad needs a terminal\n");
    return 1;
  }
  const std::string folder = own_folder();
  TerminalScreen term(STDIN_FILENO, STDOUT_FILENO);
  Launchpad pad(0);
  LaunchpadScreen screen(term, pad);

  PlatformQuery q;
  q.family = SystemFamily::NT;
  if (const char *pa = std::getenv("PROCESSOR_ARCHITECTURE"); pa != nullptr) q.processor_architecture = pa;
  if (!q.processor_architecture) {
    utsname u{};
    if (uname(&u) == 0) q.machine = u.machine;
  }
  q.choose_processor = [&](std::span<const std::string_view> choices) {
    return screen.choose("Setup is unable to detect the processor type used in your machine, please select correct "
                         "type from the list below.",
                         "Processor is:", choices);
  };
  Platform platform = detect_platform(q);
  if (platform.error != SetupMessage::None) {
    screen.message_box(platform.error);
    return 0;
  }
  pad = Launchpad(platform.code);
  screen.measure();

  ActivationContext ctx;
  ctx.launchpad_folder = folder;
  ctx.processor = platform.processor;
  ctx.platform_code = platform.code;
  ctx.choose_variant = [&](std::span<const std::string_view> choices) {
    return screen.choose("The selected product can be installed in 16 or 32 bit variants on this platform. Please "
                         "select the version you prefer below.",
                         "Version :", choices);
  };

  screen.draw();
  for (;;) {
    InputEvent e = term.next();
    Response r = Response::Nothing;
    using K = InputEvent::Kind;
    switch (e.kind) {
    case K::End: return 0;
    case K::Tab: r = pad.key(Key::Tab); break;
    case K::BackTab: r = pad.key(Key::BackTab); break;
    case K::Enter: r = pad.key(Key::Enter); break;
    case K::Space: r = pad.key(Key::Space); break;
    case K::Escape: r = pad.key(Key::Escape); break;
    case K::Pointer:
      r = pad.pointer_moved(e.column * kCellWidth + kCellWidth / 2, e.row * kCellHeight + kCellHeight / 2);
      break;
    case K::ButtonUp:
      r = pad.pointer_moved(e.column * kCellWidth + kCellWidth / 2, e.row * kCellHeight + kCellHeight / 2);
      if (r == Response::Redraw) screen.draw_items();
      r = pad.button_released();
      break;
    default: break;
    }
    if (r == Response::Close) return 0;
    if (r == Response::Redraw) screen.draw_items();
    if (r == Response::Activate) {
      Activation a = plan_activation(pad.item(pad.highlighted()), ctx);
      if (a.action == Activation::Action::Close) return 0;
      SetupMessage m = carry_out(a, term, folder);
      screen.draw();
      if (m != SetupMessage::None) screen.message_box(m);
    }
  }
}

} // namespace
} // namespace velmora::setup

int main() { return velmora::setup::run(); }
