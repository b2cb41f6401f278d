// The PROC interpreter: proc_run runs a PROC record line by line. A new
// nesting level gets fresh work buffers and file buffers (the previous
// level's are kept on the context chain and come back when the level
// ends); the main loop skips labels, picks one command of a multi-valued
// line after a true IF, traces, and dispatches on the command letter. P
// and the run-out at the end hand the built sentence to clexec, with the
// stack pushed onto the DATA stack first; a PROC that a program hands back
// takes the place of the outermost PROC of its level.
#include "proc_internal.h"

#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include <cctype>
#include <cstring>

extern "C" {
KQ_EXPORT proc_handback_t Proc_handback = {{0, nullptr}, {0, nullptr}};
int plock(int lock, int mode);
}

namespace velmora::command::proc {

Session &session() {
  static Session s;
  return s;
}

bool tunable_on(kqconfig_word word) {
  return DBshmseg != nullptr && ms_config_word(DBshmseg, word) != 0;
}

void FileBuffer::close() {
  if (fd) {
    if (fd->fd_isopen) DBclose(fd.get());
    fd.reset();
  }
}

void Level::reset_outputs() {
  out[0].clear();
  out[1].clear();
  out[0].reserve(kOutputCapacity);
  out[1].reserve(kOutputCapacity);
  active_out = 0;
  quote[0] = quote[1] = 0;
}

std::string Run::rest(size_t p) const {
  const size_t e = line_end(p);
  return p < e ? std::string(reinterpret_cast<const char *>(text->data) + p, e - p) : std::string();
}

size_t Run::line_end(size_t p) const {
  while (p < size() && !lv->is_delim(text->data[p]))
    ++p;
  return p;
}

void skip_blanks(const Run &r, size_t &pos) {
  while (pos < r.size() && is_blank(r.text->data[pos]))
    ++pos;
}

void show(std::string_view text, bool line_end) {
  if (!text.empty())
    Pprint(0, static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()));
  if (line_end)
    Pcrlf(0);
  else
    Pflush(0);
}

void illegal(const Run &r, size_t pos) {
  warning(KQMSG_PROC_ILLEGAL);
  size_t b = pos;
  // The offending line from its command letter.
  while (b < r.size() && is_blank(r.text->data[b]))
    ++b;
  show(r.rest(b), true);
  fatal_error(kCodeIllegal);
}

namespace {

// Channel 0's flag word, or none when the channel has no descriptor.
uint32_t *channel0_flags() {
  return Pctrl[0].pchan ? &Pctrl[0].pchan->flags : nullptr;
}

// The text of an @-variable.
std::string at_text(int index) {
  const vdesc &v = ATvar[index];
  if (v.type != VD_STRING || v.w1.data == nullptr || v.w0.len <= 0) return {};
  return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len));
}

// Starts a new level from the current state.
void push_level() {
  Session &ss = session();
  auto lv = std::make_unique<Level>();
  if (!ss.levels.empty()) lv->trace = ss.level().trace;
  lv->all_level = ALLlevel;
  if (uint32_t *f = channel0_flags()) {
    lv->saved_bits = ((*f & kChannelBitA) ? 1u : 0u) | ((*f & kChannelBitB) ? 2u : 0u);
    *f &= ~(kChannelBitA | kChannelBitB);
  }
  lv->in[0].reserve(kInputCapacity);
  lv->in[1].reserve(kInputCapacity);
  // The invoking sentence, its words the parameters.
  split_append(*lv, lv->in[0], nullptr, nullptr, at_text(AT_SENTENCE));
  ss.levels.push_back(std::move(lv));
}

// Ends the current level: closes its file buffers, frees its buffers and
// restores the state of the level before it.
void pop_level() {
  Session &ss = session();
  const uint32_t bits = ss.level().saved_bits;
  ss.levels.pop_back();
  if (uint32_t *f = channel0_flags()) {
    *f &= ~(kChannelBitA | kChannelBitB);
    if (bits & 1u) *f |= kChannelBitA;
    if (bits & 2u) *f |= kChannelBitB;
  }
  ss.prompt = '?';
}

// Field marks in both output buffers become blanks.
void marks_to_blanks(Level &lv) {
  for (std::string &b : lv.out)
    for (char &c : b)
      if (static_cast<unsigned char>(c) == AM) c = ' ';
}

// Frees a counted string however the scope ends.
struct OwnedSTR {
  STR s{0, nullptr};
  ~OwnedSTR() {
    if (s.data && s.length > 0) KQfree(s.data);
  }
};

// The hush word held at 1 for a sentence run hushed.
struct HushGuard {
  bool on;
  explicit HushGuard(bool h) : on(h) {
    if (on) pp_set(PPS_HUSH, 1);
  }
  ~HushGuard() {
    if (on) pp_set(PPS_HUSH, 0);
  }
};

// A task lock held while a sentence runs.
struct TaskLockGuard {
  int lock = -1;
  void take(int n) {
    if (plock(n, 1) == 0) lock = n;
  }
  ~TaskLockGuard() {
    if (lock >= 0) plock(lock, 0);
  }
};

} // namespace

void clear_channel_bits() {
  if (uint32_t *f = channel0_flags()) *f &= ~(kChannelBitA | kChannelBitB);
}

void set_mode(Run &r) {
  r.lv->pqn = r.text->length > 2 && std::toupper(r.text->data[2]) == 'N';
  r.lv->threshold = AM;
}

void skip_next_line(Run &r) {
  r.pos = r.line_end(r.pos);
  if (r.pos < r.size()) r.pos = r.line_end(r.pos + 1);
}

size_t find_label(Run &r, int32_t label) {
  Level &lv = *r.lv;
  lv.threshold = AM;
  size_t p = r.line_end(0);
  while (p < r.size()) {
    ++p; // over the line end
    skip_blanks(r, p);
    if (p < r.size() && std::isdigit(r.text->data[p])) {
      size_t e = p;
      while (e < r.size() && std::isdigit(r.text->data[e]))
        ++e;
      const std::string digits(reinterpret_cast<const char *>(r.text->data) + p, e - p);
      if (to_int(digits) == label) return e;
    }
    p = r.line_end(p);
  }
  fail(KQMSG_PROC_LABEL_MISSING, std::to_string(label).c_str());
  return r.size();
}

bool run_sentence(Run &r) {
  Level &lv = *r.lv;
  if (!lv.out[1].empty()) {
    std::string stack = lv.out[1];
    if (stack.back() == '\n') stack.pop_back();
    DATAadd(static_cast<int>(stack.size()), reinterpret_cast<const unsigned char *>(stack.data()));
  }
  const std::string sentence = lv.out[0];
  const int code = catch_fatal(LAYER_PROC, [&] {
    OwnedSTR s;
    s.s.length = static_cast<int32_t>(sentence.size());
    s.s.data = static_cast<unsigned char *>(KQmalloc(sentence.size()));
    if (!sentence.empty()) std::memcpy(s.s.data, sentence.data(), sentence.size());
    clexec(&s.s, 0);
  });
  clear_channel_bits();
  if (code == 0 || code == KQMSG_ABANDON) return true;
  if (code == KQMSG_PROC_HANDED_BACK && Proc_handback.record.data != nullptr) return false;
  DATAclear();
  fatal_error(code);
}

Flow take_handback(Run &r) {
  Session &ss = session();
  const size_t n = ss.levels.size();
  const bool outermost = n <= 1 || ss.levels[n - 2]->all_level != ss.levels[n - 1]->all_level;
  if (!outermost) fatal_error(KQMSG_PROC_HANDED_BACK);
  if (ss.transfer.data && ss.transfer.length > 0) KQfree(ss.transfer.data);
  ss.transfer = Proc_handback.record;
  Proc_handback.record = STR{0, nullptr};
  if (r.sentence->data && r.sentence->length > 0) KQfree(r.sentence->data);
  *r.sentence = Proc_handback.sentence;
  Proc_handback.sentence = STR{0, nullptr};
  *r.handback = &ss.transfer;
  return Flow::HandBack;
}

Flow cmd_p(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  size_t p = r.pos + 1;
  bool show_first = false, ask = false, hush = false, abandon = false;
  int lock = -1;
  while (!r.at_end(p)) {
    const int c = std::toupper(r.text->data[p]);
    if (c == 'P') {
      show_first = true;
    } else if (c == 'W') {
      show_first = ask = true;
    } else if (c == 'H') {
      hush = true;
    } else if (c == 'X') {
      abandon = true;
    } else if (c == 'L') {
      size_t q = p + 1;
      skip_blanks(r, q);
      const std::string n = r.rest(q);
      bool digits = !n.empty();
      for (const char d : n)
        digits = digits && std::isdigit(static_cast<unsigned char>(d));
      lock = digits ? to_int(n) : -1;
      if (!digits || lock < 0 || lock >= _PSEMNUM) illegal(r, start);
      break;
    } else {
      illegal(r, start);
    }
    ++p;
  }
  marks_to_blanks(lv);
  if (show_first) {
    show(lv.out[0], true);
    show(lv.out[1], true);
  }
  bool skip_run = false;
  if (ask) {
    const STR a = input('?', 1, 10);
    const unsigned char first = a.length > 0 ? a.data[0] : 'Y';
    if (first == 'N') fatal_error(KQMSG_ABANDON_PROC);
    skip_run = first == 'S';
  }
  {
    TaskLockGuard task_lock;
    if (!skip_run) {
      if (lock >= 0) task_lock.take(lock);
      HushGuard hushed(hush);
      if (!run_sentence(r)) return take_handback(r);
    }
  }
  DATAclear();
  if (abandon) fatal_error(KQMSG_ABANDON_PROC);
  lv.reset_outputs();
  lv.ip = 0;
  r.pos = r.line_end(r.pos);
  return Flow::NextLine;
}

namespace {

// Picks the k-th command of a multi-valued line (PQN mode).
void pick_value(Run &r) {
  Level &lv = *r.lv;
  lv.threshold = VM;
  const int k = r.mvindex;
  if (r.at(r.pos) == 'G') {
    size_t q = r.pos;
    while (q < r.size() && r.text->data[q] < VM && !(lv.pqn && r.text->data[q] == SVM))
      ++q;
    if (q + 1 < r.size() && r.text->data[q] == VM && std::isdigit(r.text->data[q + 1])) {
      lv.threshold = AM;
      return;
    }
  }
  size_t cur = r.pos;
  for (int i = 1; i < k; ++i) {
    size_t q = cur;
    while (q < r.size() && r.text->data[q] < VM && !(lv.pqn && r.text->data[q] == SVM))
      ++q;
    if (q >= r.size() || r.text->data[q] != VM) break;
    cur = q + 1;
  }
  r.pos = cur;
}

// Runs the command at r.pos: its trace, its dispatch by command word and
// what the command asks of the line loop next.
Flow run_command(Run &r, unsigned char passed) {
  Level &lv = *r.lv;
  if (lv.threshold == VM) {
    lv.threshold = AM;
    if (passed != AM)
      while (r.pos < r.size() && r.text->data[r.pos] < AM && !(lv.pqn && r.text->data[r.pos] == SVM))
        ++r.pos;
  }
  skip_blanks(r, r.pos);
  if (r.at_end(r.pos)) return Flow::NextLine;
  if (r.mvindex > 0 && lv.pqn) {
    pick_value(r);
    skip_blanks(r, r.pos);
    if (r.at_end(r.pos)) return Flow::NextLine;
  }
  if (lv.trace) show(r.rest(r.pos), true);
  const unsigned char c = r.text->data[r.pos];
  const int c1 = std::toupper(c), c2 = std::toupper(r.at(r.pos + 1));
  switch (c1) {
  case 'A':
    return cmd_a(r);
  case 'B':
    return cmd_b(r);
  case 'C':
    return Flow::NextLine;
  case 'D':
    return cmd_d(r);
  case 'F':
    return cmd_f(r);
  case 'G':
    return cmd_go(r);
  case 'H':
    return cmd_h(r);
  case 'I':
    return c2 == 'F' ? cmd_if(r) : cmd_i(r);
  case 'L':
    return cmd_l(r);
  case 'M':
    return c2 == 'V' ? cmd_mv(r) : cmd_m(r);
  case 'O':
    return cmd_o(r);
  case 'P':
    return cmd_p(r);
  case 'Q':
    return cmd_q(r);
  case 'R':
    return cmd_r(r);
  case 'S':
    return cmd_s(r);
  case 'T':
    return cmd_t(r);
  case 'U':
    return cmd_u(r);
  case 'X':
    return cmd_x(r);
  case '+':
  case '-':
    return cmd_plus_minus(r);
  case '(':
    return cmd_transfer(r);
  case '[':
    return cmd_call(r);
  default:
    illegal(r, r.pos);
  }
}

// The main loop from the start (or a start label) to the end of the call.
Flow main_loop(Run &r, int start_label) {
  Level &lv = *r.lv;
  r.pos = 0;
  bool here = false;
  unsigned char passed = AM;
  if (start_label >= 0) {
    r.pos = find_label(r, start_label);
    here = true;
  }
  for (;;) {
    if (!here) {
      r.pos = r.line_end(r.pos);
      if (r.pos >= r.size()) return Flow::RunOut;
      passed = r.text->data[r.pos++];
      r.mvindex = 0;
      if (r.pos >= r.size()) return Flow::RunOut;
      while (r.pos < r.size() && std::isdigit(r.text->data[r.pos]))
        ++r.pos;
    }
    here = false;
    (void)lv;
    switch (run_command(r, passed)) {
    case Flow::NextLine:
      break;
    case Flow::RunHere:
      here = true;
      break;
    case Flow::RunOut:
      return Flow::RunOut;
    case Flow::Leave:
      return Flow::Leave;
    case Flow::HandBack:
      return Flow::HandBack;
    }
  }
}

// The run-out at the end of the text: what is left in the output buffer
// becomes the sentence to run.
void run_out(Run &r) {
  Level &lv = *r.lv;
  if (lv.out[0].empty()) return;
  marks_to_blanks(lv);
  if (!run_sentence(r)) {
    take_handback(r);
    return;
  }
  DATAclear();
  lv.out[0].clear();
  lv.out[1].clear();
  lv.active_out = 0;
  lv.quote[0] = lv.quote[1] = 0;
  lv.outputs_freed = true;
  lv.ip = 0;
}

} // namespace

} // namespace velmora::command::proc

using namespace velmora::command::proc;

extern "C" KQ_EXPORT int32_t proc_run(STR *text, STR *sentence, STR **handback, int new_level,
                                      int start_label) {
  Session &ss = session();
  ss.return_count = 0;
  *handback = nullptr;
  const bool level_made = new_level != 0 || ss.levels.empty();
  if (level_made) push_level();
  Run r;
  r.text = text;
  r.sentence = sentence;
  r.handback = handback;
  r.lv = &ss.level();
  int caught = 0;
  try {
    velmora::ErrorLayer layer(LAYER_PROC);
    set_mode(r);
    if (level_made) {
      r.lv->reset_outputs();
      r.lv->outputs_freed = false;
    }
    if (main_loop(r, start_label) == Flow::RunOut) run_out(r);
  } catch (const velmora::FatalError &e) {
    caught = e.msgno();
  }
  if (level_made) pop_level();
  if (caught != 0 && caught != KQMSG_ABANDON) fatal_error(caught);
  return ss.return_count;
}
