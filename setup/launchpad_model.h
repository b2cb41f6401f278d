// The installation launchpad as a model free of platform calls: the menu
// item table, the processor check and the enable rule, the keyboard and
// pointer state machine, and the plan of what activating an item does.
// The terminal front end (launchpad_terminal.cpp) draws the model, feeds it
// keys and pointer reports and carries out the plans it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::setup {

// What an item does when activated.
enum class ItemKind : uint16_t { Leave = 0, Editor = 1, RunSetup = 2, Open = 3 };

// Item flags.
constexpr uint16_t kFlagVariantFolder = 1; // the setup folder gets the variant's sub-folder
constexpr uint16_t kFlagFullPath = 2;      // an editor item's target is a full path

// Platform codes, also the bits of an item's platform mask.
constexpr uint16_t kPlatform16Bit = 1; // a 16-bit variant exists (runs everywhere)
constexpr uint16_t kPlatformWin95 = 2;
constexpr uint16_t kPlatformI386 = 4;
constexpr uint16_t kPlatformMips = 8;
constexpr uint16_t kPlatformAlpha = 16;
constexpr uint16_t kPlatformPpc = 32;

// The messages the launchpad shows in its "Setup" boxes.
enum class SetupMessage : int {
  None = 0,
  UnsupportedSystem = 2001,
  UnknownArchitecture = 2002,
  ScreenTooSmall = 2003,
  AlreadyRunning = 2004,
  CannotRun = 2005,
  NotPresent = 2006,
};
const char *setup_message_text(SetupMessage m);

// The launchpad's string table beyond its messages: the names of the
// running-instance check (base + 100 a class, base + 200 a title).
std::optional<std::string_view> setup_string(uint32_t number);

struct MenuItem {
  uint32_t string_base;
  int32_t left, top;     // the label's place, in the layout's pixels
  int32_t width, height; // set when the labels are measured
  std::string_view label;
  std::string_view description;
  std::string_view target;
  bool enabled;
  bool disk; // the setup program lies in a "DISK1" sub-folder
  uint16_t flags;
  ItemKind kind;
  uint16_t mask;
};

// The item table as shipped; items are numbered from 1.
constexpr int kItemCount = 3;
std::vector<MenuItem> default_items();

// The layout of the screen the launchpad draws, in pixels.
constexpr int kRowHeight = 19;
constexpr int kFirstRowTop = 140;
constexpr int kDescriptionLeft = 297;
constexpr int kMarkerLeft = 5;
constexpr int kBackgroundWidth = 640;
constexpr int kBackgroundHeight = 440;

enum class SystemFamily { Win95, NT };

// The processor dialog's and the variant dialog's choices.
constexpr std::string_view kProcessorChoices[] = {"I386", "MIPS", "ALPHA", "PPC"};
constexpr std::string_view kVariantChoices[] = {"32 Bit", "16 Bit"};

// Asks the user to pick one of choices (the first selected); nullopt is
// Cancel.
using ChoiceDialog = std::function<std::optional<std::string>(std::span<const std::string_view> choices)>;

struct PlatformQuery {
  SystemFamily family = SystemFamily::NT;
  int major_version = 4;
  std::optional<std::string> processor_architecture; // the environment's PROCESSOR_ARCHITECTURE
  std::string machine;                                // the kernel's machine name (uname -m), may be empty
  ChoiceDialog choose_processor;                      // the processor dialog
};

struct Platform {
  std::string processor; // "I386", "MIPS", "ALPHA", "PPC" (empty on failure)
  uint16_t code = 0;     // one of the platform codes
  SetupMessage error = SetupMessage::None;
};

// Settles the processor and the platform code once at start-up.
Platform detect_platform(const PlatformQuery &q);

// The processor a kernel machine name stands for (empty when none).
std::string processor_from_machine(std::string_view machine);

// Keys the launchpad answers.
enum class Key { Tab, BackTab, Enter, Space, Escape };

// What the front end is to do after an event.
enum class Response { Nothing, Redraw, Activate, Close };

class Launchpad {
public:
  explicit Launchpad(uint16_t platform_code, std::vector<MenuItem> items = default_items());

  std::span<const MenuItem> items() const { return items_; }
  const MenuItem &item(int n) const { return items_.at(static_cast<size_t>(n - 1)); }
  // Sets an item's label extent (the front end measures in its own font).
  void set_extent(int n, int32_t width, int32_t height);
  // The highlighted item, 0 for none.
  int highlighted() const { return highlighted_; }

  // A key; Activate means the highlighted item is to be activated.
  Response key(Key k);
  // The pointer moved to (x, y) in the layout's pixels.
  Response pointer_moved(int32_t x, int32_t y);
  // The left button came up: Activate when an item is highlighted.
  Response button_released() const;

  // The description's and the marker's places for item n.
  static int32_t row_top(int n) { return kFirstRowTop + kRowHeight * (n - 1); }
  static int32_t marker_top(int n) { return kFirstRowTop + 3 + kRowHeight * (n - 1); }

private:
  bool inside(int n, int32_t x, int32_t y) const;
  int step(int from, int direction) const;

  std::vector<MenuItem> items_;
  int highlighted_ = 0;
};

// The plan of an activation, for the front end to carry out.
struct Activation {
  enum class Action { Nothing, Close, Edit, RunSetup, Open, Message };
  Action action = Action::Nothing;
  std::string path;        // Edit, Open: the document; RunSetup: the program
  std::string folder;      // RunSetup: the setup folder (made current); Open: the working folder
  std::string lock_name;   // RunSetup: the running-instance lock (empty: no check)
  SetupMessage message = SetupMessage::None;
};

// The longest path (with its terminator) a setup folder may have.
constexpr size_t kMaxPath = 260;

struct ActivationContext {
  std::string launchpad_folder; // the launchpad's own folder, ending in "/"
  std::string processor;
  uint16_t platform_code = 0;
  ChoiceDialog choose_variant; // the variant dialog
};

// Plans the activation of item n.
Activation plan_activation(const MenuItem &item, const ActivationContext &ctx);

// The variant folder of a kind 2 item: the processor, "WIN16", or nullopt
// when the user cancelled the variant dialog.
std::optional<std::string> variant_name(const MenuItem &item, const ActivationContext &ctx);

// The message a failed program start gives: a missing file or folder 2006,
// anything else 2005.
SetupMessage start_failure_message(int error_number);

// The running-instance lock's name for an item with string base base (the
// front end places it and adds the user), or empty when the string table
// holds no names for it.
std::string instance_lock_name(uint32_t base);

} // namespace velmora::setup
