// Helpers shared by the select-list and sort files of this folder.
#pragma once

#include <cstdint>
#include <string>

#include "velmora/select.h"

namespace velmora::query {

// Message numbers of the select lists and the sorter.
constexpr int kMsgCannotCreate = 10002; // a spill file cannot be created
constexpr int kMsgCannotOpen = 10008;   // a list or run file cannot be opened
constexpr int kMsgProgramStart = 10010; // the sort program cannot be started
constexpr int kMsgProgramMissing = 10014;
constexpr int kMsgPipe = 10015;
constexpr int kMsgHandleReopen = 10028; // a spill file's handle cannot be reopened
constexpr int kMsgNoAnswer = 10294;     // the sort program gave no start-up answer
constexpr int kMsgStream = 10295;
constexpr int kMsgDuplicate = 15001;
constexpr int kMsgListFailed = 20548;  // a list cannot be made or activated
constexpr int kMsgWriteFailed = 39415; // a write failed, or a wrong acknowledgement
constexpr int kMsgCompareHook = 47075;

// The temporary folder: the configuration's KQTEMP when an engine is
// attached and it is set, else $TMPDIR, else /tmp.
std::string temp_folder();
// Fills the trailing X's of a name template with random letters and digits.
std::string unique_name(const std::string &templ);
// Reads a configuration word of the attached engine, or its default.
std::uint32_t config_word(int word);
// SELBUF_MAX, taken from the configuration at the first use.
std::int32_t selbuf_max();

} // namespace velmora::query
