// Reports a new user lists at kqsh in the demo account, on a terminal type
// the home has an entry for and with its output into a file: a page heading
// shows the sentence with its quotes as typed; pages after the first begin
// with their heading and no screen codes, and a break that asks for a new
// page at the end of the report leaves no page of headings alone; a file
// name that names no file is shown, an unknown word after WITH is read as a
// record id, and a long WITH value is no heading. LIST DICT describes a
// dictionary through the home's DICT.DICT, and an unknown word is explained
// from the home's template vocabulary NEWACC, with no help offered (the
// input is no terminal) and the next line run as the next sentence. The
// screen must match report_first_day_session.expected.
#include "transcript.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using namespace velmora::test;

namespace {

// TERM for the test's life, put back after it.
class TermType {
public:
  explicit TermType(const char *value) {
    if (const char *old = std::getenv("TERM")) saved_ = old;
    setenv("TERM", value, 1);
  }
  ~TermType() {
    if (saved_) setenv("TERM", saved_->c_str(), 1);
    else unsetenv("TERM");
  }
  TermType(const TermType &) = delete;
  TermType &operator=(const TermType &) = delete;

private:
  std::optional<std::string> saved_;
};

} // namespace

TEST(ReportFirstDaySession, TranscriptMatches) {
  const TermType term("xterm");
  expect_transcript("report_first_day_session", [](TestHome &home, const std::string &account) {
    std::filesystem::copy(std::string(VELMORA_BUILD_DIR) + "/terminfo", home.home() + "/terminfo",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/kqhelp", home.home() + "/bin/help");
    make_demo_files(account);
  });
}
