// The banner page of print jobs: its lines and the big letters.
#ifndef VELMORA_PLATFORM_PRINT_BANNER_H
#define VELMORA_PLATFORM_PRINT_BANNER_H

#include <string>
#include <vector>

namespace velmora::print {

// Row 0-11 of a character's cell in the banner font (bit 7 the leftmost).
unsigned char banner_row(unsigned char c, int row);
// The 12 lines of a text in big letters (cut to 15 characters).
std::vector<std::string> big_letters(const std::string &text);
// The banner page's lines, each to be ended by a line feed: the user, the
// document and the computer in big letters, then the job id, account and date.
std::vector<std::string> banner_lines(const std::string &document, int job_id);

} // namespace velmora::print

#endif
