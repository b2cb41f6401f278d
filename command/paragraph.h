// The paragraph runner as clexec calls it.
#pragma once

#include "command_internal.h"

#include <string>

namespace velmora::command {

// Runs the PA record of call (clexec mode 0 or 1) with the sentence that
// named it in @PARASENTENCE; 0, or the code of an error to raise again.
int run_paragraph(SentenceCall &call, int mode);
// Runs a sentence list (lines separated by field marks) that EXECUTE or
// PERFORM hands to clexec in mode 2; 0, or the code to raise again.
int run_sentence_list(const std::string &list);

} // namespace velmora::command
