// Tape labels: writing the short (78-byte) or long (80-byte) label record
// of a volume, and reading one back.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tape_internal.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/mainseg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/service.h"
#include "velmora/strtext.h"

using namespace velmora::tape;

namespace {

// Byte marks and limits shared by build_label and MTrlabel: a change to one of them must be made
// on both sides, or labels already written no longer read back.
constexpr unsigned char kLabelLead = 0xFF, kLabelLetter = 'L';
constexpr unsigned char kShortTextEnd = 0xFD, kField = 0xFE;
constexpr size_t kShortTextMax = 44, kVolumeNameMax = 47, kLongTextEnd = 77;
// Limits applied only when reading; build_label inserts the converted time and date at whatever
// length oconv gives them.
constexpr int kTimeMax = 8, kDateMax = 11;
constexpr uint32_t kHeaders512Size = 512;

// The current seconds or day number goes to oconv as decimal text, with code MTS for the time and
// D for the date.
std::string conv_now(bool time) {
  int32_t day = 0, secs = 0;
  todaytime(&day, &secs);
  const std::string n = std::to_string(time ? secs : day);
  int32_t st = 0;
  STR v{static_cast<int32_t>(n.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(n.data()))};
  STR code{time ? 3 : 1, reinterpret_cast<unsigned char *>(const_cast<char *>(time ? "MTS" : "D"))};
  const STR r = oconv(v, code, &st);
  return std::string(reinterpret_cast<const char *>(r.data), r.length > 0 ? static_cast<size_t>(r.length) : 0);
}

// A text as it goes into a label: through the output map when NLS is on,
// cut to at most max bytes.
std::string label_text(STR text, void *map, size_t max, bool *warned) {
  std::string out;
  if (text.length <= 0) return out;
  // On this branch the mapped copy is a separate buffer, released once its bytes are in out.
  if (NLSon && map != nullptr) {
    int err = 0;
    STR m = NLSSTRmap(text.length, text.data, map, &err, NLS_MAP_ALL);
    // The caller shares warned between the volume name and the text, so one label gives at most
    // one warning.
    if (err != 0 && !*warned) {
      warning(KQMSG_LABEL_UNMAPPED_OUT);
      *warned = true;
    }
    out.assign(reinterpret_cast<const char *>(m.data), m.length > 0 ? static_cast<size_t>(m.length) : 0);
    KQfree(m.data);
  } else {
    out.assign(reinterpret_cast<const char *>(text.data), static_cast<size_t>(text.length));
  }
  // The cut comes after mapping because the limit counts bytes in the label, and mapping can
  // change the length.
  if (out.size() > max) out.resize(max);
  return out;
}

std::string build_label(const MTunit &u, STR volume_name, STR text, int label_type) {
  bool warned = false;
  const std::string time = conv_now(true), date = conv_now(false);
  char num[16];
  std::string l;
  // With a 44-byte text, an 8-byte time and an 11-byte date the parts add up to exactly 78: 2 + 44
  // + 1 + 8 + 1 + 11 + 1 + 2 + 1 + 5 + 1 + 1. Anything shorter is padded with blanks after the
  // closing 0xFF.
  if (label_type == MT_LABEL_SHORT) {
    l = {static_cast<char>(kLabelLead), static_cast<char>(kLabelLetter)};
    l += label_text(text, u.output_map, kShortTextMax, &warned);
    l += static_cast<char>(kShortTextEnd);
    l += time + " " + date;
    // The remainder keeps the field two digits wide: volume 103 is written as 03.
    std::snprintf(num, sizeof num, "%02u", static_cast<unsigned>(u.volume) % 100);
    l += static_cast<char>(kField);
    l += num;
    l += static_cast<char>(kField);
    std::snprintf(num, sizeof num, "%05u", static_cast<unsigned>(u.block_size) % 100000);
    l += num;
    l += static_cast<char>(kField);
    l += static_cast<char>(kLabelLead);
    l.resize(MT_SHORT_LABEL_SIZE, ' ');
    return l;
  }
  // MTrlabel relies on fixed offsets here: four hex digits of block size at 3, the time at 8, the
  // 0xFE mark at 77 and the volume at 78. With an 8-byte time and an 11-byte date the name starts
  // at 29, so a 47-byte name and its blank reach 77 and leave no room for the text.
  l = {static_cast<char>(kLabelLead), static_cast<char>(kLabelLetter), ' '};
  std::snprintf(num, sizeof num, "%04X", static_cast<unsigned>(u.block_size));
  l += num;
  l += " " + time + " " + date + " ";
  const std::string name = label_text(volume_name, u.output_map, kVolumeNameMax, &warned);
  l += name;
  if (!name.empty()) l += ' ';
  l += label_text(text, u.output_map, kLongTextEnd, &warned);
  // Cut, then pad, so that the mark lands at offset 77 whatever the lengths before it.
  if (l.size() > kLongTextEnd) l.resize(kLongTextEnd);
  l.resize(kLongTextEnd, ' ');
  l += static_cast<char>(kField);
  std::snprintf(num, sizeof num, "%02X", static_cast<unsigned>(u.volume) & 0xFFu);
  l += num;
  return l;
}

// Returns a newly allocated string that passes to the caller of MTrlabel; the time and date come
// with a null map and are copied unchanged.
STR new_str(const std::string &s, void *map) {
  if (NLSon && map != nullptr && !s.empty()) {
    int err = 0;
    STR m = NLSSTRmap(static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()), map, &err,
                      NLS_MAP_ALL);
    if (err != 0) warning(KQMSG_LABEL_UNMAPPED_IN);
    return m;
  }
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size()));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return STR{static_cast<int32_t>(s.size()), p};
}

// Takes bytes from pos up to a stop byte or max characters.
std::string take(const std::string &r, size_t &pos, size_t max, unsigned char stop) {
  std::string out;
  while (pos < r.size() && out.size() < max && static_cast<unsigned char>(r[pos]) != stop) out += r[pos++];
  // pos stays on the stop byte, or where the limit ended the copy, so callers step over the
  // separator themselves.
  return out;
}

int number(const std::string &s, int base) {
  try {
    // stoi throws on text without digits or out of range; both give 0, as empty text does. In base
    // 16, "8000" gives 32768.
    return s.empty() ? 0 : std::stoi(s, nullptr, base);
  } catch (...) {
    return 0;
  }
}

} // namespace

extern "C" {

KQ_EXPORT int MTwlabel(int unit, STR volume_name, STR label_text, int label_type) {
  // The last decimal digit of the unit code selects the entry in MTfile.
  if (unit < 0 || unit % 10 >= MT_UNITS) {
    errno = MTE_BAD_UNIT;
    return -1;
  }
  MTunit &u = MTfile[unit % 10];
  if (u.definition == nullptr) {
    errno = MTE_NOT_ATTACHED;
    return -1;
  }
  // Built before block_size is replaced below, so the label records the unit's real block size.
  const std::string label = build_label(u, volume_name, label_text, label_type);
  u.label_written = 1;
  const uint32_t saved = u.block_size;
  // Off disk, the block size is set to the label's own length, or 512 when configured, for this
  // one write. A disk unit keeps its size because disk_record derives the record spacing from it.
  if (kind_of(u) != Kind::Disk) {
    const bool headers512 = u.kind == 'D' && u.kind2 == 'C' && DBshmseg != nullptr &&
                            velmora::ms_config_word(DBshmseg, KQC_THDR512) != 0;
    u.block_size = headers512 ? kHeaders512Size : static_cast<uint32_t>(label.size());
  }
  const int rc = MTwrite(unit, static_cast<int>(label.size()), reinterpret_cast<const unsigned char *>(label.data()));
  // Restored before rc is tested, so a failed write leaves the unit's block size unchanged too.
  u.block_size = saved;
  if (rc != 0) return -1;
  int32_t st = 0;
  // The label contains unprintable marks, so the operator's message shows a converted form.
  STR shown = np_conv(STR{static_cast<int32_t>(label.size()),
                          reinterpret_cast<unsigned char *>(const_cast<char *>(label.data()))},
                      &st);
  const std::string text(reinterpret_cast<const char *>(shown.data), shown.length > 0 ? shown.length : 0);
  printmsg(KQMSG_TAPE_LABEL_WRITTEN, text.c_str());
  return 0;
}

// Returns 0 for a label, 1 when the record is not one and -1 when the read fails; the output
// arguments are set only on 0.
KQ_EXPORT int MTrlabel(int unit, STR *label_text, STR *time, STR *date, int *block_size, int *volume) {
  int status = 0;
  STR rec = MTread(unit, &status);
  if (status != 0) {
    warning(KQMSG_TAPE_LABEL_READ, errno);
    return -1;
  }
  const std::string r(reinterpret_cast<const char *>(rec.data), rec.length > 0 ? rec.length : 0);
  KQfree(rec.data);
  MTunit &u = MTfile[unit % 10];
  if (r.size() < 2 || static_cast<unsigned char>(r[0]) != kLabelLead || r[1] != kLabelLetter) {
    // Not a label: leave the position on that record.
    if (kind_of(u) == Kind::Disk) {
      // A disk record takes its header plus a whole block however little data it holds: with a
      // block size of 512, the step back is 12 + 512 = 524 bytes.
      lseek(u.handle, -disk_record(u), SEEK_CUR);
    } else {
      MTbsr(unit, 1);
    }
    return 1;
  }
  std::string text, t, d;
  // The mark at offset 77 tells the forms apart: a full short label has its closing 0xFF there, a
  // shorter one a blank.
  if (r.size() >= MT_LONG_LABEL_SIZE && static_cast<unsigned char>(r[kLongTextEnd]) == kField) {
    *block_size = number(r.substr(3, 4), 16);
    size_t pos = 8;
    t = take(r, pos, kTimeMax, ' ');
    if (pos < r.size() && r[pos] == ' ') ++pos;
    // Stops at 0xFE or 11 characters rather than at a blank, so blanks inside the date are kept.
    d = take(r, pos, kDateMax, kField);
    if (pos < r.size() && r[pos] == ' ') ++pos;
    // No mark separates the volume name from the text, so both come back as one string.
    text = take(r, pos, kLongTextEnd, kField);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    *volume = number(r.substr(78, 2), 16);
  } else {
    size_t pos = 2;
    text = take(r, pos, r.size(), kShortTextEnd);
    ++pos;
    t = take(r, pos, kTimeMax, ' ');
    bool second = false;
    if (pos < r.size() && r[pos] == ' ') ++pos;
    // build_label puts one blank between time and date; a label with two is read with a four-digit
    // block size instead of five.
    if (pos < r.size() && r[pos] == ' ') {
      ++pos;
      second = true;
    }
    d = take(r, pos, kDateMax, kField);
    ++pos;
    *volume = number(r.substr(std::min(pos, r.size()), 2), 10);
    // Skips the two volume digits and their separator. In a truncated label pos can pass the end,
    // hence the std::min, without which substr would throw.
    pos += 3;
    *block_size = number(r.substr(std::min(pos, r.size()), second ? 4 : 5), 10);
  }
  *label_text = new_str(text, u.input_map);
  *time = new_str(t, nullptr);
  *date = new_str(d, nullptr);
  return 0;
}
}
