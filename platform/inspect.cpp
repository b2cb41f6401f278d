// The answering side of process inspection: sig_inspect, the handler of
// signal 17, answers a request that another process wrote into the
// inspection area of the main segment (layout in docs/inspection_area.md).
//
// Every copy into the area is bounded by its field and by the area's end,
// so that no request (however long the sentence or the program names) can
// write into the signature tables that follow it. Where an answer comes in
// parts, the responder waits for the requester to take each part, sleeping
// between looks, and gives the answer up when the request is dropped or
// the requester does not take a part within kInspectPartWaitMs.
#include "velmora/inspect.h"

#include "velmora/basic.h"
#include "velmora/command.h"
#include "velmora/errlayer.h"
#include "velmora/kqsignal.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/mf.h"
#include "velmora/ppseg.h"
#include "velmora/session.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern "C" {
KQ_EXPORT int sig_inspect_signal = 0;
// The sentence the command processor is running, which an inspection reports.
KQ_EXPORT char Lcommand[256] = {};
extern unsigned char *DBshmseg;
extern int signature;
extern int32_t DBlockhist[50][8];
extern int DBlockhist_next;
extern void (*hook_inspect_files)(void);
extern void (*hook_inspect_sql)(void);
}

namespace velmora {
extern int user_number;
} // namespace velmora

namespace {

// Kind 1: the code position, the program name (32 bytes) and the sentence.
constexpr uint32_t kActPosition = INSP_DATA + 4;
constexpr uint32_t kActProgram = INSP_DATA + 8;
constexpr uint32_t kActSentence = INSP_DATA + 40;
constexpr uint32_t kNameBytes = 32;
// Kinds 2 and 5: entries of 40 bytes from INSP_DATA + 4 (name, position,
// then the start time or the layer type).
constexpr uint32_t kLevelEntry = 40;
constexpr int kCallStackLevels = 10;
constexpr int kLayersPerPart = 25;
// Kinds 4 and 6: the trace rings.
constexpr uint32_t kFileTraceEntry = 12;
constexpr int kLockHistory = 50;
constexpr uint32_t kLockHistoryEntry = 32;
constexpr const char *kUnknown = "Unknown";

// Byte off of the segment, inside the answer data (INSP_DATA to INSP_END).
unsigned char *at(uint32_t off) {
  return velmora::ms_area(DBshmseg, INSP_DATA) + (off - INSP_DATA);
}
uint32_t load(mainseg_offset off) {
  return velmora::ms_word(DBshmseg, off);
}
void store(mainseg_offset off, uint32_t v) {
  velmora::ms_set_word(DBshmseg, off, v);
}
void put32(uint32_t off, uint32_t v) {
  velmora::store_le32(at(off), v);
}
bool request_active() {
  return load(INSP_ACTIVE) != 0;
}

// Copies text (read up to its NUL or source_max bytes) into [off, off +
// size) of the area, NUL-terminated, never past the area's end.
void put_text(uint32_t off, uint32_t size, const char *text, std::size_t source_max = kNameBytes) {
  if (off >= INSP_END) return;
  size = std::min<uint32_t>(size, INSP_END - off);
  if (size == 0) return;
  const std::size_t n = text ? ::strnlen(text, std::min<std::size_t>(size - 1, source_max)) : 0;
  std::memcpy(at(off), text, n);
  std::memset(at(off + static_cast<uint32_t>(n)), 0, size - n);
}

// The program and code position of a BASIC layer.
struct Level {
  const char *name = nullptr; // null: the layer has no program
  uint32_t position = 0;
};
Level level_of(const layer *l) {
  Level out;
  const auto *d = static_cast<const domain_rec *>(l->context);
  if (!d || !d->program) return out;
  out.name = d->program->name;
  const unsigned char *now = d == &Domain ? pc : d->instr_start;
  const unsigned char *base = d->code ? d->code : d->program->code;
  if (now && base && now >= base) out.position = static_cast<uint32_t>(now - base);
  return out;
}

void answer_activity() {
  const layer *l = layer_head();
  put32(INSP_DATA, l ? static_cast<uint32_t>(l->type) : 0);
  if (l && l->type == LAYER_BASIC) {
    const Level lv = level_of(l);
    put32(kActPosition, lv.position);
    put_text(kActProgram, kNameBytes, lv.name ? lv.name : kUnknown, sizeof lv.name);
  }
  put_text(kActSentence, INSP_END - kActSentence, Lcommand, sizeof Lcommand);
  const uint32_t busy = velmora::ppseg_base() && velmora::pp_word(PPS_ACTIVITY) != 0 ? INSP_COMPLETE : 0;
  store(INSP_STATE, INSP_PART_READY | busy);
}

void answer_call_stack() {
  int count = 0;
  for (const layer *l = layer_head(); l && count < kCallStackLevels && request_active(); l = l->next) {
    if (l->type != LAYER_BASIC) continue;
    const uint32_t e = INSP_DATA + 4 + kLevelEntry * static_cast<uint32_t>(count);
    const Level lv = level_of(l);
    put_text(e, kNameBytes, lv.name ? lv.name : kUnknown);
    put32(e + kNameBytes, lv.position);
    put32(e + kNameBytes + 4, static_cast<uint32_t>(l->start_time));
    ++count;
  }
  if (!request_active()) return;
  put32(INSP_DATA, static_cast<uint32_t>(count));
  store(INSP_STATE, INSP_PART_READY);
}

void answer_layers() {
  int count = 0;
  for (const layer *l = layer_head(); l; l = l->next) {
    if (!request_active()) return;
    if (count == kLayersPerPart) {
      // A full part with more layers left: hand it over, then start again.
      put32(INSP_DATA, kLayersPerPart);
      store(INSP_STATE, INSP_PART_READY);
      if (!velmora::inspect_wait_taken()) return;
      count = 0;
    }
    const uint32_t e = INSP_DATA + 4 + kLevelEntry * static_cast<uint32_t>(count);
    const char *name = nullptr;
    uint32_t position = 0;
    if (l->type == LAYER_BASIC) {
      const Level lv = level_of(l);
      name = lv.name ? lv.name : kUnknown;
      position = lv.position;
    }
    put_text(e, kNameBytes, name ? name : "");
    put32(e + kNameBytes, position);
    put32(e + kNameBytes + 4, static_cast<uint32_t>(l->type));
    ++count;
  }
  put32(INSP_DATA, static_cast<uint32_t>(count));
  store(INSP_STATE, INSP_COMPLETE);
}

void answer_open_files() {
  put32(INSP_DATA, 0);
  if (hook_inspect_files) hook_inspect_files();
  if (request_active()) store(INSP_STATE, INSP_COMPLETE);
}

void answer_file_trace() {
  for (int i = 0; i < MF_TRACE_SIZE; ++i) {
    const int slot = ((MFtracepos - 1 - i) % MF_TRACE_SIZE + MF_TRACE_SIZE) % MF_TRACE_SIZE;
    const uint32_t e = INSP_DATA + kFileTraceEntry * static_cast<uint32_t>(i);
    for (int w = 0; w < 3; ++w)
      put32(e + 4 * static_cast<uint32_t>(w), MFtrace[slot][w]);
  }
  store(INSP_STATE, INSP_PART_READY);
}

void answer_lock_trace() {
  for (int i = 0; i < kLockHistory; ++i) {
    const int slot = ((DBlockhist_next - 1 - i) % kLockHistory + kLockHistory) % kLockHistory;
    const uint32_t e = INSP_DATA + kLockHistoryEntry * static_cast<uint32_t>(i);
    for (int w = 0; w < 8; ++w)
      put32(e + 4 * static_cast<uint32_t>(w), static_cast<uint32_t>(DBlockhist[slot][w]));
  }
  store(INSP_STATE, INSP_PART_READY);
}

void answer_sql() {
  if (hook_inspect_sql) hook_inspect_sql();
  store(INSP_STATE, INSP_PART_READY);
}

bool foreign_process() {
  return _currentPid != -1 && _currentPid != static_cast<int>(getpid());
}

} // namespace

namespace velmora {

bool inspect_wait_taken() {
  constexpr int kSliceMs = 10;
  for (int waited = 0; waited < kInspectPartWaitMs; waited += kSliceMs) {
    if (!request_active()) return false;
    if (load(INSP_STATE) == 0) return true;
    timespec ts{0, kSliceMs * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
  return false;
}

} // namespace velmora

extern "C" KQ_EXPORT void sig_inspect(int sig) {
  velmora::signal(sig, KQ_SIG_IGN);
  sig_inspect_signal = sig;
  if (foreign_process()) return;
  if (DBshmseg && request_active() && static_cast<pid_t>(load(INSP_PID)) == getpid()) {
    store(INSP_SIGNATURE, static_cast<uint32_t>(signature));
    store(INSP_USERNO, static_cast<uint32_t>(velmora::user_number));
    switch (load(INSP_KIND)) {
    case INSP_ACTIVITY:
      answer_activity();
      break;
    case INSP_CALLSTACK:
      answer_call_stack();
      break;
    case INSP_OPENFILES:
      answer_open_files();
      break;
    case INSP_FILETRACE:
      answer_file_trace();
      break;
    case INSP_LAYERS:
      answer_layers();
      break;
    case INSP_LOCKTRACE:
      answer_lock_trace();
      break;
    case INSP_SQL:
      answer_sql();
      break;
    default:
      break; // an unknown kind answers nothing
    }
  }
  velmora::signal(sig, sig_inspect);
}
