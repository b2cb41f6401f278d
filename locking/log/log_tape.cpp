// Logs on tape: the drives are records of the home's "&DEVICE&" file, taken
// in the order of the archive device list. The writer moves on to the next
// drive when a tape is full (the drive is marked "LG_FULL" and goes to the
// end of the list); the reader moves on when a tape ends and, when the list
// is used up, asks the operator at the terminal for another device.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log_config_internal.h"
#include "log_header_flags.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/layer_hooks.h"
#include "velmora/lglog.h"
#include "velmora/lgtape.h"
#include "velmora/print_context.h"
#include "velmora/seqdev.h"
#include "velmora/output_buffer.h"

extern "C" {
// Both strings are freed by set_str when they are replaced, so their data must come from the
// KQmalloc allocator or be null.
KQ_EXPORT STR Archive_Devicelist = {0, nullptr};
KQ_EXPORT STR Archive_Curdevice = {0, nullptr};
// The value 8 is the one LG_opentape returns when no drive could be opened. LG_writetape tests for
// it and then resets it.
KQ_EXPORT int32_t Tape_laststate = 0;
}

namespace {

using namespace velmora::lgcfg;
using velmora::storage::load_le32;

constexpr const char *kDevices = "&DEVICE&";
constexpr const char *kInUse = "LG_INUSE";
constexpr const char *kFull = "LG_FULL";
constexpr unsigned char kValueMark = 0xFD;
constexpr int kBlock = 512;
constexpr int kBufferBlocks = 16;
constexpr int kNoDevice = 8;
constexpr int kQuit = -2;
// Byte offsets in the log file header, used to check the first block of a tape and to fill the
// descriptor.
constexpr size_t kHdrMagic = 0, kHdrNumber = 20, kHdrLast = 24, kHdrSize = 28, kHdrFlags = 32, kHdrNls = 36;
// Field numbers in a "&DEVICE&" record; writing and reading may use different paths for the same
// drive.
constexpr size_t kDevicePath = 2, kDeviceType = 4, kDeviceLocks = 5, kDeviceReadPath = 6, kDeviceState = 18;

void set_str(STR &s, const std::string &v) {
  KQfree(s.data);
  s = v.empty() ? STR{0, nullptr} : new_str(v);
}

// The names of a value-mark list.
std::vector<std::string> names_of(const std::string &list) {
  std::vector<std::string> out;
  // An empty list gives no names, where the loop would give one empty name.
  if (list.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t end = list.find(static_cast<char>(kValueMark), start);
    out.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The reverse of names_of, so a list can be split, reordered and stored again.
std::string join(const std::vector<std::string> &names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += static_cast<char>(kValueMark);
    out += names[i];
  }
  return out;
}

// The device names still to use.
std::vector<std::string> device_list() {
  return names_of(text_of(Archive_Devicelist));
}

// The drive's single-user lock is given back: the owner files of field 5,
// the base name of the drive's path.
void release_drive(const Record &r, bool reading) {
  const std::string path = r.field(reading ? kDeviceReadPath : kDevicePath);
  const size_t slash = path.find_last_of('/');
  // The path is split into directory and base name: "/dev/tape0" gives "/dev" and "tape0",
  // "/tape0" keeps "/" as its directory, and "tape0" gives ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string locks = r.field(kDeviceLocks);
  DB1unlock(dir.c_str(), base.c_str(), str_of(locks));
}

// The reading state of a process: the block buffer and whether the tape
// changed or the operator must be asked before the next refill.
struct TapeReader {
  // Bytes read ahead stay here between calls. There is one such state for the whole process and
  // not one for each descriptor, so two tapes can't be read in turn.
  std::vector<unsigned char> buffer;
  size_t used = 0;
  bool changed = false;
  bool ask_operator = false;
};
TapeReader &reader() {
  static TapeReader r;
  return r;
}

} // namespace

extern "C" {

// Moves to the next usable drive. Mode 0 writes; negative modes read, where -2 also checks the log
// header at the start of the tape and -1 goes on with a further tape unchecked. Returns 0 when a
// drive is open, 8 when none could be opened and -1 on other errors.
KQ_EXPORT int LG_opentape(int32_t number, lg_descriptor **d, int mode) {
  const bool reading = mode < 0;
  ConfigFile devices(kDevices);
  if (!devices.ok()) {
    LG_error(KQMSG_CANNOT_CREATE_RECORD, msg_arg(kDevices));
    return -1;
  }
  std::vector<std::string> list = device_list();
  if (Archive_Curdevice.length <= 0)
    LG_error(KQMSG_LOG_NO_CURRENT_DEVICE, msg_arg(text_of(Archive_Devicelist).c_str()));

  // The drive in use is closed and marked full (writing) or free (reading).
  if (*d != nullptr && (*d)->handle >= 0) {
    ::close((*d)->handle);
    (*d)->handle = -1;
    const std::string current = text_of(Archive_Curdevice);
    Record r;
    if (!current.empty() && devices.read(current, &r, true)) {
      release_drive(r, reading);
      r.set(kDeviceState, reading ? "" : kFull);
      if (!devices.write(current, r)) LG_error(KQMSG_LOG_DEVICE_WRITE, msg_arg(current.c_str()));
    }
  }

  bool opened = false;
  // The count is taken before the loop because writing puts each tried name back at the end;
  // without it, a list of busy drives would go round forever. With A, B, C, where A is full and B
  // opens, writing leaves C, A, B and reading leaves C.
  const size_t count = list.size();
  for (size_t i = 0; i < count && !opened; ++i) {
    const std::string name = list.front();
    list.erase(list.begin());
    if (!reading) list.push_back(name);
    set_str(Archive_Curdevice, name);
    Record r;
    if (!devices.read(name, &r, true)) {
      LG_error(KQMSG_LOG_TAPE_RECORD_MISSING, msg_arg(name.c_str()));
      continue;
    }
    const std::string type = r.field(kDeviceType), state = r.field(kDeviceState);
    if (type.empty() || (type[0] != 'D' && type[0] != 'd')) {
      LG_error(KQMSG_LOG_NOT_DEVICE, msg_arg(name.c_str()));
    } else if (state == kFull || state == kInUse) {
      LG_error(KQMSG_LOG_DEVICE_BUSY, msg_arg(name.c_str()));
    } else {
      const std::string path = r.field(reading ? kDeviceReadPath : kDevicePath);
      const int h = LG_devopen_tape(path.c_str(), kBlock, reading ? 1 : 0);
      if (h >= 0) {
        // An existing descriptor is reused and not replaced. LG_writetape, LG_tape_prompt and
        // LG_tape_fill pass the address of their own local pointer, so a new block would never
        // reach their callers.
        if (*d == nullptr) {
          *d = static_cast<lg_descriptor *>(KQmalloc(sizeof(lg_descriptor)));
          **d = lg_descriptor{};
        }
        (*d)->handle = h;
        (*d)->number = (*d)->number_check = number;
        (*d)->size = 1;
        if (mode == 0) (*d)->position = LG_FILE_HEADER;
        LG_error(KQMSG_LOG_DEVICE_CHOSEN, msg_arg(name.c_str()));
        LG_error(KQMSG_LOG_DEVICE_PATH, msg_arg(path.c_str()));
        r.set(kDeviceState, kInUse);
        if (!devices.write(name, r)) LG_error(KQMSG_LOG_DEVICE_WRITE, msg_arg(name.c_str()));
        opened = true;
        // Skips the write at the end of the loop body, since the record was already written with
        // its new state.
        continue;
      }
    }
    // Give the record's lock back without changing it.
    devices.write(name, r);
  }
  // The shortened or rotated list is stored even when no drive opened, so a failed reading pass
  // leaves it empty and LG_tape_fill turns to the operator.
  set_str(Archive_Devicelist, join(list));
  if (!opened) {
    LG_error(KQMSG_LOG_NO_DEVICE, 0);
    return kNoDevice;
  }

  if (!reading) {
    ConfigFile data(kDataName);
    if (!data.ok()) {
      LG_error(KQMSG_CANNOT_CREATE_RECORD, msg_arg(kDataName));
      return -1;
    }
    const std::string id = std::to_string(number);
    Record r;
    // Only a log without a status record gets status "C"; an existing status stays, and just the
    // date and time are renewed.
    if (!data.read(id, &r, true)) r.set(6, "C");
    int32_t day = 0, seconds = 0;
    todaytime(&day, &seconds);
    r.set(1, std::to_string(day));
    r.set(2, std::to_string(seconds));
    if (!data.write(id, r)) LG_error(KQMSG_LOG_STATUS_WRITE, number);
  }

  if (mode == -2) {
    unsigned char h[LG_FILE_HEADER];
    const int got = LG_devread_tape((*d)->handle, h, LG_FILE_HEADER);
    // After a short read the number is reported as 0, as the header bytes can't be relied on.
    const int32_t tape_number = got == LG_FILE_HEADER ? static_cast<int32_t>(load_le32(h + kHdrNumber)) : 0;
    if (got != LG_FILE_HEADER || tape_number != number || load_le32(h + kHdrMagic) != LG_FILE_MAGIC) {
      LG_error(KQMSG_LOG_WRONG_TAPE, msg_arg(text_of(Archive_Curdevice).c_str()));
      LG_error(KQMSG_LOG_TAPE_NUMBER, number);
      LG_error(KQMSG_LOG_TAPE_SEQUENCE, tape_number);
      ::close((*d)->handle);
      // The descriptor is freed and the caller's pointer cleared, so a wrong tape leaves nothing
      // to close.
      KQfree(*d);
      *d = nullptr;
      return -1;
    }
    (*d)->flags = velmora::lg::desc_flags(load_le32(h + kHdrFlags));
    (*d)->position = LG_FILE_HEADER;
    (*d)->previous = 0;
    (*d)->last_record = load_le32(h + kHdrLast);
    (*d)->size = load_le32(h + kHdrSize);
    (*d)->nls_mode = load_le32(h + kHdrNls);
  }
  return 0;
}

// Writes in blocks of up to 512 bytes, so 1200 bytes go out as 512, 512 and 176. If the third
// block fails and no drive is left, 1024 is stored in last_rec_off and 8 is returned. A later call
// with Tape_laststate 8 starts at 1024, so it must be given the same bytes again.
KQ_EXPORT int LG_writetape(lg_descriptor *d, const unsigned char *bytes, int32_t length) {
  if (d == nullptr) return -1;
  lg_control *cb = velmora::lg::control();
  int32_t at = 0;
  if (Tape_laststate == 8 && cb != nullptr) {
    // A failed write already put these bytes on the last tape.
    at = static_cast<int32_t>(velmora::lg::ld(cb->last_rec_off));
    velmora::lg::st(cb->last_rec_off, 0u);
    Tape_laststate = 0;
  }
  while (at < length) {
    const int n = std::min(kBlock, length - at);
    const int w = LG_devwrite_tape(d->handle, bytes + at, n);
    if (w == n) {
      at += n;
      continue;
    }
    // The offset has not moved, so the block that failed is written again in full on the next
    // drive.
    LG_error(KQMSG_LOG_TAPE_WRITE, msg_arg(text_of(Archive_Curdevice).c_str()));
    const int rc = LG_opentape(d->number, &d, 0);
    if (rc != 0) {
      if (cb != nullptr) velmora::lg::st(cb->last_rec_off, static_cast<uint32_t>(at));
      return rc;
    }
    if (cb != nullptr) velmora::lg::st(cb->last_rec_off, 0u);
  }
  return 0;
}

// Asks until a device opens or the answer starts with q or Q. The answer replaces the whole device
// list; an empty one leaves no drive to open, so the question comes again.
KQ_EXPORT int LG_tape_prompt(lg_descriptor *d) {
  for (;;) {
    fprintmsg(velmora::error_output(), KQMSG_LOG_TAPE_MOUNT, text_of(Archive_Curdevice).c_str());
    fprintmsg(velmora::error_output(), KQMSG_LOG_TAPE_ANSWER);
    const STR a = velmora::hooks::terminal_read_line(0, 0, 0);
    const std::string answer = text_of(a);
    if (!answer.empty() && (answer[0] == 'q' || answer[0] == 'Q')) return kQuit;
    set_str(Archive_Devicelist, answer);
    if (LG_opentape(d->number, &d, -1) == 0) return 0;
    fprintmsg(velmora::error_output(), KQMSG_LOG_TAPE_ANSWER_AGAIN);
  }
}

// Delivers exactly length bytes, across as many tapes as it takes, or kQuit when the operator
// gives up; what was copied before that is then no complete result.
KQ_EXPORT int LG_tape_fill(lg_descriptor *d, unsigned char *buffer, int32_t length) {
  TapeReader &t = reader();
  if (t.buffer.capacity() == 0) t.buffer.reserve(kBlock * kBufferBlocks);
  int32_t delivered = 0;
  while (delivered < length) {
    if (t.used >= t.buffer.size()) {
      t.buffer.clear();
      t.used = 0;
      // The question waits until the buffer is used up, so that what was read before the tape
      // ended is delivered first.
      if (t.ask_operator) {
        if (LG_tape_prompt(d) != 0) {
          // Clears the whole state, so that a later read does not start with a pending question or
          // leftover bytes.
          t = TapeReader{};
          return kQuit;
        }
        t.ask_operator = false;
        t.changed = true;
      }
      // Up to 16 blocks; a short block means the tape ended.
      unsigned char block[kBlock];
      for (int i = 0; i < kBufferBlocks; ++i) {
        const int got = LG_devread_tape(d->handle, block, kBlock);
        if (got > 0) t.buffer.insert(t.buffer.end(), block, block + got);
        // The bytes of a short block are kept before the drive is changed. The new tape is
        // therefore open while records of the old one may still wait in the buffer.
        if (got < kBlock) {
          if (LG_opentape(d->number, &d, -1) == 0)
            t.changed = true;
          else
            t.ask_operator = true;
          break;
        }
      }
      // Goes round again instead of copying, because the refill may have brought no bytes at all.
      continue;
    }
    const size_t n = std::min(static_cast<size_t>(length - delivered), t.buffer.size() - t.used);
    std::memcpy(buffer + delivered, t.buffer.data() + t.used, n);
    t.used += n;
    delivered += static_cast<int32_t>(n);
  }
  return delivered;
}

// Returns 0 with a text the caller must free, or -2 when the operator quits or the record does not
// fit the chain.
KQ_EXPORT int LG_readtape(lg_descriptor *d, unsigned char **text, int32_t *length, int mask, uint32_t *time) {
  *text = nullptr;
  for (;;) {
    unsigned char h[LG_RECORD_HEADER];
    if (LG_tape_fill(d, h, LG_RECORD_HEADER) != LG_RECORD_HEADER) return -2;
    // The first record of a new tape starts a new chain.
    if (reader().changed && load_le32(h + 4) == 0) {
      d->previous = 0;
      reader().changed = false;
    }
    // Each header must carry the log's number and the position of the record before it, which is
    // how leftovers of another log are told apart.
    if (static_cast<int32_t>(load_le32(h)) != d->number_check || load_le32(h + 4) != d->previous) return -2;
    const uint32_t len = load_le32(h + 8);
    *length = static_cast<int32_t>(len);
    *time = load_le32(h + 12);
    // At least one byte is asked for, so a record without text also gets a block of its own.
    auto *buf = static_cast<unsigned char *>(KQmalloc(len > 0 ? len : 1));
    // An unwanted record is still read in full, since the next header comes right after its text.
    const bool wanted = h[16] != 0 || mask != 0;
    const int32_t got = len > 0 ? LG_tape_fill(d, buf, static_cast<int32_t>(len)) : 0;
    if (got == kQuit) {
      KQfree(buf);
      return -2;
    }
    // The position just read becomes the one the next header must name. After a first record of
    // 100 bytes at LG_FILE_HEADER, the next must name LG_FILE_HEADER, and the position has grown
    // by 100 + LG_RECORD_HEADER.
    d->previous = d->position;
    d->position += len + LG_RECORD_HEADER;
    if (got != static_cast<int32_t>(len)) {
      KQfree(buf);
      LG_error(KQMSG_LOG_READ_FAILED, d->number);
      LG_error(KQMSG_LOG_SYSTEM_ERROR, errno);
      continue;
    }
    if (!wanted) {
      KQfree(buf);
      continue;
    }
    *text = buf;
    return 0;
  }
}

// Clears the state of each listed drive, whether in use or full, so LG_opentape can choose it
// again. It stops at the first missing or unwritable record, and drives before that one stay
// reset.
KQ_EXPORT int LG_devices_init(void) {
  ConfigFile devices(kDevices);
  if (!devices.ok()) return -1;
  for (const std::string &name : device_list()) {
    Record r;
    if (!devices.read(name, &r, true)) {
      LG_error(KQMSG_LOG_DEVICE_MISSING, msg_arg(name.c_str()));
      LG_error(KQMSG_LOG_DEVICE_FILE, msg_arg(kDevices));
      return -1;
    }
    r.set(kDeviceState, "");
    if (!devices.write(name, r)) {
      LG_error(KQMSG_LOG_DEVICE_RESET, msg_arg(name.c_str()));
      LG_error(KQMSG_LOG_DEVICE_FILE, msg_arg(kDevices));
      return -1;
    }
  }
  return 0;
}

} // extern "C"
