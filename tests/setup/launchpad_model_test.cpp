// The launchpad's model: the platform check and enable rule, the keyboard
// and pointer state machine, and activation plans.
#include <gtest/gtest.h>

#include <cerrno>

#include "launchpad_model.h"

using namespace velmora::setup;

namespace {

// Checks the launchpad's decisions without a terminal or a started program. detect_platform turns
// facts about the system, or the user's answer, into a processor name and code; the code decides
// which items of a Launchpad are enabled, and keys and pointer moves shift a highlight among
// those. plan_activation then turns an item and a context into an action with its folder and path.
// answer() plays the dialogs and can count the questions, and enabled() reduces the menu to flags
// that a table can hold.
std::vector<bool> enabled(const Launchpad &pad) {
  std::vector<bool> out;
  for (const auto &it : pad.items()) out.push_back(it.enabled);
  return out;
}

// An empty optional plays a cancelled dialog. The answer is copied into the dialog, but the
// counter is held by pointer and must live as long as the dialog is used.
ChoiceDialog answer(std::optional<std::string> a, int *asked = nullptr) {
  return [a, asked](std::span<const std::string_view> choices) {
    if (asked != nullptr) ++*asked;
    EXPECT_FALSE(choices.empty());
    return a;
  };
}

} // namespace

TEST(LaunchpadModel, PlatformAndEnabledItems) {
  struct Case {
    const char *what;
    SystemFamily family;
    int major;
    std::optional<std::string> arch;
    std::string machine;
    std::optional<std::string> dialog;
    std::string processor;
    uint16_t code;
    SetupMessage error;
    // In menu order. Rows that expect an error leave it empty, as no menu is built for them.
    std::vector<bool> items;
    int asked;
  };
  // The machine name counts only when the architecture is unset: x86_64 then gives I386, but
  // beside the unknown AMD64X the user is asked. The 95 family ignores the architecture, so "MIPS"
  // there still gives I386, with code 2 in place of 4.
  const std::vector<Case> cases = {
      {"x86", SystemFamily::NT, 4, "x86", "", {}, "I386", 4, SetupMessage::None, {true, true, true}, 0},
      {"i386 any case", SystemFamily::NT, 4, "i386", "", {}, "I386", 4, SetupMessage::None, {true, true, true}, 0},
      {"alpha", SystemFamily::NT, 4, "Alpha", "", {}, "ALPHA", 16, SetupMessage::None, {true, true, true}, 0},
      {"ppc", SystemFamily::NT, 4, "PPC", "", {}, "PPC", 32, SetupMessage::None, {true, false, true}, 0},
      {"unset, machine x86_64", SystemFamily::NT, 4, std::nullopt, "x86_64", {}, "I386", 4, SetupMessage::None,
       {true, true, true}, 0},
      {"unset, MIPS chosen", SystemFamily::NT, 4, std::nullopt, "", "MIPS", "MIPS", 8, SetupMessage::None,
       {true, false, true}, 1},
      {"unknown value asks", SystemFamily::NT, 4, "AMD64X", "x86_64", "ALPHA", "ALPHA", 16, SetupMessage::None,
       {true, true, true}, 1},
      {"twelve characters ask", SystemFamily::NT, 4, "x86x86x86x86", "", "I386", "I386", 4, SetupMessage::None,
       {true, true, true}, 1},
      {"cancelled", SystemFamily::NT, 4, std::nullopt, "riscv64", std::nullopt, "", 0,
       SetupMessage::UnknownArchitecture, {}, 1},
      {"95 family", SystemFamily::Win95, 4, "MIPS", "", {}, "I386", 2, SetupMessage::None, {true, false, true}, 0},
      {"old 95 family", SystemFamily::Win95, 3, {}, "", {}, "", 0, SetupMessage::UnsupportedSystem, {}, 0},
  };
  for (const auto &c : cases) {
    int asked = 0;
    PlatformQuery q;
    q.family = c.family;
    q.major_version = c.major;
    q.processor_architecture = c.arch;
    q.machine = c.machine;
    q.choose_processor = answer(c.dialog, &asked);
    Platform p = detect_platform(q);
    EXPECT_EQ(p.processor, c.processor) << c.what;
    EXPECT_EQ(p.code, c.code) << c.what;
    EXPECT_EQ(p.error, c.error) << c.what;
    // The count catches a question too many as well as one left out, which the resulting platform
    // alone would not show.
    EXPECT_EQ(asked, c.asked) << c.what;
    if (p.error == SetupMessage::None) {
      EXPECT_EQ(enabled(Launchpad(p.code)), c.items) << c.what;
    }
  }
}

TEST(LaunchpadModel, KeysMoveOverEnabledItems) {
  Launchpad nt(kPlatformI386);
  EXPECT_EQ(nt.key(Key::Enter), Response::Nothing); // nothing highlighted
  EXPECT_EQ(nt.key(Key::Tab), Response::Redraw);
  EXPECT_EQ(nt.highlighted(), 1);
  nt.key(Key::Tab);
  EXPECT_EQ(nt.highlighted(), 2);
  // From item 2 the first of these Tabs goes to item 3 and the second wraps round to item 1.
  nt.key(Key::Tab);
  nt.key(Key::Tab);
  EXPECT_EQ(nt.highlighted(), 1); // round to the first
  EXPECT_EQ(nt.key(Key::Space), Response::Activate);
  EXPECT_EQ(nt.key(Key::Escape), Response::Close);

  Launchpad back(kPlatformI386);
  // With nothing highlighted yet, moving backwards starts at the last item, as Tab starts at the
  // first.
  back.key(Key::BackTab);
  EXPECT_EQ(back.highlighted(), 3);
  back.key(Key::BackTab);
  EXPECT_EQ(back.highlighted(), 2);

  // Item 2 is off on MIPS: Tab from 1 goes to 3, Shift+Tab from 3 to 1.
  Launchpad mips(kPlatformMips);
  mips.key(Key::Tab);
  mips.key(Key::Tab);
  EXPECT_EQ(mips.highlighted(), 3);
  mips.key(Key::BackTab);
  EXPECT_EQ(mips.highlighted(), 1);

  // With one item enabled, moving comes back to it: nothing happens.
  std::vector<MenuItem> one = default_items();
  // Items 1 and 3 now ask for PPC, which leaves item 2 alone enabled on I386.
  one[0].mask = one[2].mask = kPlatformPpc;
  Launchpad lone(kPlatformI386, one);
  EXPECT_EQ(lone.key(Key::Tab), Response::Redraw);
  EXPECT_EQ(lone.highlighted(), 2);
  // The highlight would land where it already is, so no redraw is asked for.
  EXPECT_EQ(lone.key(Key::Tab), Response::Nothing);
}

TEST(LaunchpadModel, PointerHighlightsAndActivates) {
  Launchpad pad(kPlatformMips);
  // Labels are hit by their drawn size, so each gets an extent of 100 by 19 before the pointer is
  // tried.
  for (int n = 1; n <= kItemCount; ++n) pad.set_extent(n, 100, 19);
  // Letting the button go activates the highlighted item, and so far there is none.
  EXPECT_EQ(pad.button_released(), Response::Nothing);
  EXPECT_EQ(pad.pointer_moved(35, 145), Response::Redraw);
  EXPECT_EQ(pad.highlighted(), 1);
  EXPECT_EQ(pad.pointer_moved(40, 150), Response::Nothing); // still inside
  // No press was reported before this: a release over a highlighted label is enough.
  EXPECT_EQ(pad.button_released(), Response::Activate);
  // Off the label: no highlight, and a disabled item's label takes none.
  EXPECT_EQ(pad.pointer_moved(35, 165), Response::Redraw);
  EXPECT_EQ(pad.highlighted(), 0);
  // Height 180 is right for item 3, as the next call shows, but 200 lies beyond the width of its
  // label. With no highlight before or after, there is nothing to redraw.
  EXPECT_EQ(pad.pointer_moved(200, 180), Response::Nothing);
  EXPECT_EQ(pad.pointer_moved(60, 180), Response::Redraw);
  EXPECT_EQ(pad.highlighted(), 3);
  // Straight from one label to the next.
  EXPECT_EQ(pad.pointer_moved(60, 141), Response::Redraw);
  EXPECT_EQ(pad.highlighted(), 1);
}

TEST(LaunchpadModel, ActivationPlans) {
  const auto items = default_items();
  ActivationContext ctx;
  // The folder ends in a slash, and the paths expected below follow it directly.
  ctx.launchpad_folder = "/kit/";
  // The processor's name becomes a folder in the path, while the platform code is what an item's
  // mask is compared with.
  ctx.processor = "I386";
  ctx.platform_code = kPlatformI386;

  Activation setup = plan_activation(items[1], ctx);
  EXPECT_EQ(setup.action, Activation::Action::RunSetup);
  EXPECT_EQ(setup.folder, "/kit/velmora/I386");
  EXPECT_EQ(setup.path, "/kit/velmora/I386/setup");
  EXPECT_EQ(setup.lock_name, "velmora-VelmoraSetup-Velmora_Setup");

  Activation readme = plan_activation(items[0], ctx);
  EXPECT_EQ(readme.action, Activation::Action::Open);
  EXPECT_EQ(readme.path, "/kit/Velmora/I386/readme103.chm");
  // The readme opens with the launchpad's own folder, unlike a setup program, which starts in the
  // folder it lies in.
  EXPECT_EQ(readme.folder, "/kit/");
  EXPECT_EQ(plan_activation(items[2], ctx).action, Activation::Action::Close);

  // The disk sub-folder, and a folder too long for the path limit.
  MenuItem disk = items[1];
  // The disk flag puts DISK1 between the processor's folder and the program.
  disk.disk = true;
  EXPECT_EQ(plan_activation(disk, ctx).path, "/kit/velmora/I386/DISK1/setup");
  ActivationContext deep = ctx;
  // This folder has 252 characters, and velmora/I386 adds 12. The 264 are over the limit, so the
  // plan is a message.
  deep.launchpad_folder = "/" + std::string(250, 'k') + "/";
  Activation too_long = plan_activation(items[1], deep);
  EXPECT_EQ(too_long.action, Activation::Action::Message);
  EXPECT_EQ(too_long.message, SetupMessage::CannotRun);
  // Now 244 and 12 make 256, which still fits, but /setup brings the path to 262. That case gives
  // Nothing and not a message.
  deep.launchpad_folder = "/" + std::string(242, 'k') + "/"; // the folder fits, the program's name not
  EXPECT_EQ(plan_activation(items[1], deep).action, Activation::Action::Nothing);

  // An editor item, by its own path or below the launchpad's folder.
  MenuItem edit = items[0];
  edit.kind = ItemKind::Editor;
  EXPECT_EQ(plan_activation(edit, ctx).path, "/kit/Velmora/I386/readme103.chm");
  // With this flag the target is taken as it stands, and the launchpad's folder is not put before
  // it.
  edit.flags = kFlagFullPath;
  edit.target = "/doc/notes.txt";
  EXPECT_EQ(plan_activation(edit, ctx).path, "/doc/notes.txt");

  // Variants where a 16-bit one exists.
  MenuItem both = items[1];
  // The mask holds both the 16-bit variant and the current platform, which is when the user has to
  // choose.
  both.mask = kPlatform16Bit | kPlatformI386;
  int asked = 0;
  ctx.choose_variant = answer("16 Bit", &asked);
  EXPECT_EQ(plan_activation(both, ctx).folder, "/kit/velmora/WIN16");
  ctx.choose_variant = answer("32 Bit", &asked);
  EXPECT_EQ(plan_activation(both, ctx).folder, "/kit/velmora/I386");
  // Cancelling the choice gives the CannotRun message and does not fall back to one of the
  // variants.
  ctx.choose_variant = answer(std::nullopt, &asked);
  EXPECT_EQ(plan_activation(both, ctx).message, SetupMessage::CannotRun);
  EXPECT_EQ(asked, 3);
  both.mask = kPlatform16Bit | kPlatformMips; // not this platform's: no question
  // The dialog in the context still answers with a cancel, so a question asked here would show in
  // the result as well as in the count.
  EXPECT_EQ(plan_activation(both, ctx).folder, "/kit/velmora/WIN16");
  EXPECT_EQ(asked, 3);

  // ENOENT and ENOTDIR both mean that the path leads nowhere, so the product is reported as
  // absent. With EACCES access was denied, which does not show that it is missing.
  EXPECT_EQ(start_failure_message(ENOENT), SetupMessage::NotPresent);
  EXPECT_EQ(start_failure_message(ENOTDIR), SetupMessage::NotPresent);
  EXPECT_EQ(start_failure_message(EACCES), SetupMessage::CannotRun);
  EXPECT_STREQ(setup_message_text(SetupMessage::NotPresent), "This product is not present on the CD!");
  EXPECT_EQ(instance_lock_name(1008), ""); // no names for the readme
}
