// The session's decryption-disable list: the files whose decryption is
// switched off for some fields, which U_dec_rec honours, and its text form
// ("id,field,...;id,...", -1 for every field) that a child process started
// for DECRYPT.FILE receives after the word DISABLELIST.
#include "enc_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/fdesc.h"
#include "velmora/service.h"

namespace velmora::enc {

// The list is built on the first call and shared by the whole process. Adding or erasing an entry
// can invalidate pointers that find_disable_entry handed out.
std::vector<DisableEnt> &disable_entries() {
  static std::vector<DisableEnt> list;
  return list;
}

DisableEnt *find_disable_entry(const fdesc *fd) {
  for (DisableEnt &e : disable_entries())
    if (e.file_id == static_cast<int32_t>(fd->fd_encid)) return &e;
  return nullptr;
}

// A stored -1 matches whatever field is asked for. Asking for -1 itself matches only a stored -1,
// so fields switched off one by one do not count as the whole record.
bool disable_entry_holds(const DisableEnt &e, int field) {
  for (int32_t f : e.fields)
    if (f == -1 || f == field) return true;
  return false;
}

// Enabling a file's last disabled field leaves an entry with no fields, which this removes.
void prune_disable_entries() {
  std::erase_if(disable_entries(), [](const DisableEnt &d) { return d.fields.empty(); });
}

bool decryption_disabled(const fdesc *fd, int field) {
  if (disable_entries().empty()) return false;
  const DisableEnt *e = find_disable_entry(fd);
  return e != nullptr && disable_entry_holds(*e, field);
}

} // namespace velmora::enc

using namespace velmora::enc;

extern "C" {

// An entry for file 12 with fields 5 and 3 becomes "12,5,3". The caller owns the returned copy;
// null means the list is empty.
KQ_EXPORT char *get_disable_list(void) {
  if (disable_entries().empty()) return nullptr;
  std::string text;
  for (const DisableEnt &e : disable_entries()) {
    if (e.fields.empty()) continue;
    if (!text.empty()) text.push_back(';');
    text += std::to_string(e.file_id);
    for (int32_t f : e.fields)
      text += "," + std::to_string(f);
  }
  char *out = static_cast<char *>(KQmalloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The old list is dropped, and only the entry of the given file is taken over: "12,5;40,-1" with
// file id 40 leaves one entry, file 40 with every field off.
KQ_EXPORT int set_disable_list(const char *text, int32_t file_id) {
  disable_entries().clear();
  for (const std::string &item : split_marks(text != nullptr ? text : "", ';')) {
    const std::vector<std::string> nums = split_marks(item, ',');
    if (nums.empty() || nums[0].empty() || std::strtol(nums[0].c_str(), nullptr, 10) != file_id) continue;
    DisableEnt e;
    e.file_id = file_id;
    for (std::size_t i = 1; i < nums.size(); ++i)
      e.fields.push_back(static_cast<int32_t>(std::strtol(nums[i].c_str(), nullptr, 10)));
    disable_entries().push_back(e);
    break;
  }
  return 0;
}

} // extern "C"
