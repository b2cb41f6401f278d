/*
 * Makes the log control block look like an empty, active log, then runs a thread that polls for
 * flush requests, copies the ring's new bytes into bytes_ and publishes how far they are taken and
 * written. records() and the completion hold walk those same bytes, record by record. The mutex
 * g_drain guards bytes_ and the ring copy between the thread and the callers. There is one control
 * block, so two taps must not live at once.
 */
#include "log_tap.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "velmora/fileheader.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace velmora::test {
namespace {

// bytes_[0] is the byte at this log offset, so a record at index p of bytes_ has log offset
// kFirstRecord + p.
constexpr std::uint32_t kFirstRecord = LG_FILE_HEADER;
std::mutex g_drain; // the thread's drain against records()

// The tests fork sessions while the tap's thread runs. A fork taken while
// that thread is in the allocator (starting, or growing its buffer) would
// leave the child an allocator lock that no thread of the child holds, and
// the sanitizers' allocator (which has no fork handler of its own) then
// stops the child at its next use of that lock, such as its leak check.
// So the tap returns only once its thread has started, and a fork waits
// for a drain: the thread allocates only under g_drain, and sleeps
// without it.
void hold_drain_across_forks() {
  static std::once_flag once;
  // Fork handlers cannot be taken back, and a second set would lock g_drain twice in one fork and
  // hang, so every tap shares the first registration.
  std::call_once(once, [] {
    pthread_atfork([] { g_drain.lock(); }, [] { g_drain.unlock(); }, [] { g_drain.unlock(); });
  });
}

lg_control *cb() {
  return velmora::lg::control();
}

} // namespace

// Five fields, each ended by 0xFF, the fifth being "keylen*datalen"; then the key, one byte, the
// data and one closing byte. Key "AB" with data "xyz" has "2*3" and 7 bytes after the fifth mark.
bool parse_log_text(const std::string &text, LoggedRecord *out) {
  std::vector<std::string> f;
  size_t p = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t sep = text.find('\xFF', p);
    if (sep == std::string::npos) return false;
    f.push_back(text.substr(p, sep - p));
    p = sep + 1;
  }
  const size_t star = f[4].find('*');
  if (star == std::string::npos) return false;
  const size_t keylen = std::stoul(f[4].substr(0, star));
  const size_t datalen = std::stoul(f[4].substr(star + 1));
  // Key and data are cut by length, not by searching for marks, so they may hold 0xFF themselves.
  if (text.size() != p + keylen + datalen + 2) return false;
  out->op = std::stoi(f[1]);
  out->logid = static_cast<std::int32_t>(std::stol(f[2]));
  out->transaction = f[3];
  out->key = text.substr(p, keylen);
  out->data = text.substr(p + keylen + 1, datalen);
  return true;
}

LogTap::LogTap(std::uint32_t capacity) {
  lg_control *c = cb();
  using velmora::lg::st;
  st(c->current_log, 1);
  st(c->last_rec_off, 0u);
  // Equal positions mean that nothing waits in the ring.
  st(c->write_pos, kFirstRecord);
  st(c->flush_pos, kFirstRecord);
  st(c->written_pos, kFirstRecord);
  st(c->file_capacity, capacity);
  st(c->daemon_pid, static_cast<int32_t>(getpid()));
  LG_event_reset(LG_EVENT_FATAL);
  LG_event_reset(LG_EVENT_FLUSH_REQ);
  st(c->state, LG_STATE_ACTIVE);
  hold_drain_across_forks();
  thread_ = std::thread([this] { serve(); });
  while (!serving_)
    std::this_thread::yield();
}

// The thread is joined before the state goes back to new, so it no longer touches the control
// block after that.
LogTap::~LogTap() {
  stop_ = true;
  LG_event_set(LG_EVENT_FLUSH_REQ);
  thread_.join();
  velmora::lg::st(cb()->state, LG_STATE_NEW);
  velmora::lg::st(cb()->daemon_pid, 0);
}

void LogTap::drain() {
  std::lock_guard<std::mutex> g(g_drain);
  lg_control *c = cb();
  const std::uint32_t w = velmora::lg::ld(c->write_pos);
  const std::uint32_t f = velmora::lg::ld(c->flush_pos);
  const std::uint32_t b = velmora::lg::ld(c->buf_size);
  const auto *ring = reinterpret_cast<const char *>(static_cast<uintptr_t>(velmora::lg::ld(c->buf_addr)));
  // Positions are log offsets that keep growing; the remainder by the ring size gives the place.
  // With a ring of 1000 bytes, offset 1500 is ring[500].
  for (std::uint32_t pos = f; pos != w; ++pos)
    bytes_ += ring[pos % b];
  velmora::lg::st(c->flush_pos, w);
}

void LogTap::serve() {
  serving_ = true;
  while (!stop_) {
    if (LG_event_is_set(LG_EVENT_FLUSH_REQ)) {
      // The request is reset before the drain, so one raised meanwhile stays set for the next
      // round.
      LG_event_reset(LG_EVENT_FLUSH_REQ);
      LG_event_reset(LG_EVENT_FLUSH_ACK);
      LG_event_reset(LG_EVENT_FLUSH_CMP);
      drain();
      LG_event_set(LG_EVENT_FLUSH_ACK);
      const std::uint32_t drained = velmora::lg::ld(cb()->flush_pos);
      const std::uint32_t up_to = completed_up_to();
      // With 2000 drained and a hold at 1500, written_pos becomes 1500 and the completion event
      // stays unset.
      velmora::lg::st(cb()->written_pos, up_to < drained ? up_to : drained);
      if (up_to >= drained) LG_event_set(LG_EVENT_FLUSH_CMP);
    }
    usleep(1000);
  }
}

std::vector<LoggedRecord> LogTap::records() {
  // drain() locks g_drain itself, so it must run before the lock below.
  drain();
  std::lock_guard<std::mutex> g(g_drain);
  std::vector<LoggedRecord> out;
  std::uint32_t pos = 0;
  while (pos + LG_RECORD_HEADER <= bytes_.size()) {
    const auto *h = reinterpret_cast<const unsigned char *>(bytes_.data() + pos);
    const std::uint32_t len = velmora::storage::load_le32(h + 8);
    if (pos + LG_RECORD_HEADER + len > bytes_.size()) break;
    LoggedRecord r;
    // Records before cleared_ are still walked, because only their lengths lead to the next
    // header.
    if (pos >= cleared_ && parse_log_text(bytes_.substr(pos + LG_RECORD_HEADER, len), &r)) {
      r.lsn[0] = velmora::storage::load_le32(h);
      r.lsn[1] = static_cast<std::uint32_t>(kFirstRecord + pos);
      out.push_back(r);
    }
    pos += LG_RECORD_HEADER + len;
  }
  return out;
}

std::uint32_t LogTap::completed_up_to() {
  const int hold = hold_after_;
  // The largest offset means no limit, so serve() completes all it drained.
  if (hold < 0) return ~std::uint32_t{0};
  std::lock_guard<std::mutex> g(g_drain);
  int seen = 0;
  std::uint32_t pos = 0;
  while (pos + LG_RECORD_HEADER <= bytes_.size()) {
    const auto *h = reinterpret_cast<const unsigned char *>(bytes_.data() + pos);
    const std::uint32_t len = velmora::storage::load_le32(h + 8);
    if (pos + LG_RECORD_HEADER + len > bytes_.size()) break;
    LoggedRecord r;
    // Counting starts with the tap, not with clear(). A hold of 0 stops at the start of the first
    // such record.
    if (parse_log_text(bytes_.substr(pos + LG_RECORD_HEADER, len), &r) && r.op == 13 && ++seen > hold)
      return kFirstRecord + pos;
    pos += LG_RECORD_HEADER + len;
  }
  return ~std::uint32_t{0};
}

std::string record_text(const std::string &key, const std::string &data) {
  unsigned char *text = nullptr;
  std::int32_t len = 0;
  LG_build_record(&len, 1, static_cast<std::int32_t>(key.size()),
                  reinterpret_cast<const unsigned char *>(key.data()), static_cast<std::int32_t>(data.size()),
                  reinterpret_cast<const unsigned char *>(data.data()), 1000, 0, &text);
  std::string out(reinterpret_cast<char *>(text), static_cast<std::size_t>(len));
  KQfree(text);
  return out;
}

void LogTap::clear() {
  drain();
  std::lock_guard<std::mutex> g(g_drain);
  // Only the mark moves; dropping the bytes would shift the offsets in lsn and lose the count for
  // the hold.
  cleared_ = static_cast<std::uint32_t>(bytes_.size());
}

} // namespace velmora::test
