// T.LOAD: reading a tape stream back into the statement's file. Counted
// blocks are taken piece by piece; a marked stream is read as one byte
// stream across its blocks (a field or lead mark at a block's end waits for
// the next block's first byte), with labels at the start of each reel, the
// reel change of a disk or device unit, and the skip to the first whole
// record of a reel out of sequence. Bytes go to the record collector
// (LoadCollectByte) and whole records to the file (LoadRecord), which
// loads only the records the sentence selects (its criteria, the sample
// period) and ends the load at the sentence's record limit (FIRST, SAMPLE).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "query_internal.h"
#include "tape_internal.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/query_columns.h"
#include "velmora/query_eval.h"
#include "velmora/query_parser.h"
#include "velmora/service.h"
#include "velmora/strtext.h"
#include "velmora/terminal_input.h"

namespace velmora::query {
namespace {

constexpr int kAnswerMax = 256;
constexpr int kWriteAnswerMax = 200;
constexpr size_t kBodyStart = 32768, kBodyGrowth = 16384;
constexpr uint32_t kMinBlock = 16, kCartridgeUnit = 512, kHeaders512 = 512;
constexpr size_t kLongLabel = 80, kLongLabelMark = 77, kLongLabelSize = 3, kLongLabelSizeDigits = 4;

// The record being collected.
struct Collector {
  std::string id;
  std::string body;
  bool id_complete = false;
  bool id_too_long = false;
  void clear() {
    id.clear();
    body.clear();
    id_complete = id_too_long = false;
  }
  bool pending() const { return !id.empty() || id_complete; }
};

struct LoadCursor {
  queryblock *stmt;
  TapeStream &stream;
  Collector record;
  bool no_record = true;
  int32_t selected = 0; // records selected for writing, which the record limit counts
  bool limit_reached = false;
};

// The loaded record as the first table's current row while the criteria
// are evaluated; the table's own row comes back afterwards.
class LoadedRow {
public:
  LoadedRow(queryblock *stmt, tableref *t, STR id, STR record)
      : t_(t), key_(t->row_key), record_(t->row_record), read_(t->needs[0]) {
    t->row_key = id;
    t->row_record = record;
    t->needs[0] = 1;
    for (tableref *r = stmt->tables; r != nullptr; r = r->next)
      ClearColumnValues(static_cast<coldesc *>(r->columns));
    ClearColumnValues(static_cast<coldesc *>(stmt->columns));
  }
  ~LoadedRow() {
    t_->row_key = key_;
    t_->row_record = record_;
    t_->needs[0] = read_;
  }
  LoadedRow(const LoadedRow &) = delete;
  LoadedRow &operator=(const LoadedRow &) = delete;

private:
  tableref *t_;
  STR key_, record_;
  int16_t read_;
};

// Whether the sentence selects the loaded record: its criteria, then the
// sample period (the counter runs over the records the criteria pass).
bool sentence_selects(queryblock *stmt, STR id, STR record) {
  tableref *t = stmt->tables;
  if (stmt->where != nullptr && t != nullptr) {
    const LoadedRow row(stmt, t, id, record);
    int unknown = 0;
    if (EvalCriteria(stmt, stmt->where, 1, 0, 0, &unknown, 0, 1) == 0) return false;
  }
  const int32_t period = stmt->sample_interval > 0 ? stmt->sample_interval : 1;
  if (++stmt->sample_counter >= period) stmt->sample_counter = 0;
  return stmt->sample_counter == 0;
}

} // namespace

// Takes one byte of the stream: the id up to its field mark (bytes beyond
// the largest id are not kept, and the record is marked to be skipped),
// then the body.
void LoadCollectByte(unsigned char byte, Collector &c) {
  if (c.id_complete) {
    if (c.body.size() == c.body.capacity()) c.body.reserve(c.body.capacity() + kBodyGrowth);
    c.body.push_back(static_cast<char>(byte));
    return;
  }
  if (byte == kTapeFieldMark) {
    c.id_complete = true;
    c.body.reserve(kBodyStart);
    return;
  }
  if (c.id.size() < TAPE_ID_MAX)
    c.id.push_back(static_cast<char>(byte));
  else
    c.id_too_long = true;
}

// Stores a whole record in the statement's file when the sentence selects
// it; the collector is emptied. At the record limit the load ends.
void LoadRecord(LoadCursor &cur) {
  Collector &c = cur.record;
  TapeStream &s = cur.stream;
  if (c.id_too_long) {
    // A cut id could name another record: the record is not loaded.
    const STR shown{static_cast<int32_t>(c.id.size()), reinterpret_cast<unsigned char *>(c.id.data())};
    warning(KQMSG_TAPE_ID_TOO_LONG, &shown);
    ++s.skipped_long_ids;
    c.clear();
    return;
  }
  const MappedRecord m(STR{static_cast<int32_t>(c.id.size()), reinterpret_cast<unsigned char *>(c.id.data())},
                       STR{static_cast<int32_t>(c.body.size()), reinterpret_cast<unsigned char *>(c.body.data())},
                       tape_unit(s).input_map, KQMSG_LABEL_UNMAPPED_IN);
  STR id = m.id;
  if (!sentence_selects(cur.stmt, id, m.record)) {
    c.clear();
    return;
  }
  tableref *t = cur.stmt->tables;
  bool store = t != nullptr && t->fd != nullptr;
  if (store && !s.overwrite) {
    int st = 0;
    STR old = DBread(t->fd, id, &st);
    KQfree(old.data);
    if (st == 0) {
      warning(KQMSG_TAPE_LOAD_EXISTS, &id);
      store = false;
    }
  }
  if (store) ++cur.selected;
  while (store) {
    int st = 0;
    if (DBwrite(t->fd, id, m.record, 0, &st) == 0) {
      ++StmtRecordCount;
      break;
    }
    printmsg(KQMSG_TAPE_LOAD_WRITE, &id);
    const std::string answer = tape_text(velmora::input(0, kWriteAnswerMax, 0));
    if (!answer.empty() && (answer[0] == 'Q' || answer[0] == 'q')) fatal(KQMSG_ABANDON);
    if (!answer.empty() && (answer[0] == 'I' || answer[0] == 'i')) break;
  }
  c.clear();
  const int32_t limit = cur.stmt->row_limit;
  if (limit != 0 && cur.selected >= limit) cur.limit_reached = true;
}

namespace {

// A record left unfinished when the stream stops: reported, never dropped
// without a word.
void report_cut(LoadCursor &cur) {
  if (!cur.record.pending()) return;
  const STR shown{static_cast<int32_t>(cur.record.id.size()),
                  reinterpret_cast<unsigned char *>(cur.record.id.data())};
  warning(KQMSG_TAPE_RECORD_CUT, &shown);
  ++cur.stream.cut_records;
  cur.record.clear();
}

// Counted blocks: until the stream's end.
void load_counted(LoadCursor &cur) {
  TapeStream &s = cur.stream;
  cur.no_record = false;
  for (;;) {
    int status = 0;
    STR block = MTread(s.unit, &status);
    if (status != 0) {
      if (status == -1 && errno != MTE_END_OF_FILE && errno != MTE_END_OF_DATA) warning(KQMSG_TAPE_READ, errno);
      report_cut(cur);
      return;
    }
    const std::string b = tape_text(block);
    KQfree(block.data);
    if (b.size() < TAPE_BLOCK_HEADER) fatal(KQMSG_TAPE_BAD_COUNTED_BLOCK);
    const auto *p = reinterpret_cast<const unsigned char *>(b.data());
    uint16_t count = load_be16(p);
    if (load_be16(p + 2) > 1) fatal(KQMSG_TAPE_BAD_COUNTED_BLOCK);
    size_t pos = TAPE_BLOCK_HEADER;
    while (pos + TAPE_PIECE_LENGTH <= b.size()) {
      const size_t length = load_be16(p + pos);
      pos += TAPE_PIECE_LENGTH;
      if (length > b.size() - pos) fatal(KQMSG_TAPE_BAD_COUNTED_BLOCK);
      for (size_t i = 0; i < length; ++i)
        LoadCollectByte(p[pos + i], cur.record);
      pos += length;
      if (count == 0) break; // the record goes on in the next block
      LoadRecord(cur);
      if (cur.limit_reached) return;
      if (--count == 0) break;
    }
  }
}

// The marked stream's reader: one byte of look-ahead across blocks.
struct MarkedReader {
  LoadCursor &cur;
  unsigned char held = 0; // a lead or field mark waiting for the next byte
  bool skipping = false;  // dropping bytes to the end of a record cut by a reel change
  unsigned char last = 0; // the byte before, for the skip
  bool ended = false;

  void end_record() {
    if (cur.record.id_complete) LoadRecord(cur);
    cur.record.clear();
    cur.no_record = false;
    if (cur.limit_reached) ended = true;
  }

  void take(unsigned char c) {
    if (skipping) {
      if (c == kTapeTextMark && last != kTapeLead) skipping = false;
      last = c;
      return;
    }
    if (held == kTapeLead) {
      held = 0;
      if (c == kTapeEndLetter) {
        ended = true;
        return;
      }
      if (c == kTapeTextMark) return; // a text mark after the lead is dropped with it
    } else if (held == kTapeFieldMark) {
      held = 0;
      if (c == kTapeTextMark) {
        if (!cur.record.id_complete || cur.stream.label_type == kLabelNoTrailingMark)
          LoadCollectByte(kTapeFieldMark, cur.record);
        end_record();
        return;
      }
      LoadCollectByte(kTapeFieldMark, cur.record);
    }
    if (c == kTapeLead || c == kTapeFieldMark)
      held = c;
    else if (c == kTapeTextMark)
      end_record();
    else
      LoadCollectByte(c, cur.record);
  }
};

// The number a label holds in a field (fields separated by field marks).
std::string label_field(const std::string &label, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = label.find(static_cast<char>(kTapeFieldMark), start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const size_t stop = label.find(static_cast<char>(kTapeFieldMark), start);
  return label.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

int number_of(const std::string &s, int base) {
  return static_cast<int>(std::strtol(s.c_str(), nullptr, base));
}

// A label block at the start of a reel.
void read_label(LoadCursor &cur, MarkedReader &reader, const std::string &block, uint16_t expected) {
  TapeStream &s = cur.stream;
  MTunit &u = tape_unit(s);
  const size_t zero = block.find('\0');
  const std::string label = block.substr(0, zero);
  const int reel = number_of(label_field(label, 2).substr(0, 2), 10);
  int32_t st = 0;
  const STR shown = np_conv(STR{static_cast<int32_t>(label.size()),
                                reinterpret_cast<unsigned char *>(const_cast<char *>(label.data()))},
                            &st);
  const std::string text = tape_text(shown);
  printmsg(KQMSG_TAPE_LABEL_WRITTEN, text.c_str());
  if (reel != expected) {
    printmsg(KQMSG_TAPE_REEL_SEQUENCE, static_cast<int>(expected), reel);
    printmsg(KQMSG_TAPE_REEL_PROCEED);
    const std::string answer = tape_text(velmora::input(' ', kAnswerMax, 0));
    if (answer.empty() || (answer[0] != 'y' && answer[0] != 'Y')) fatal(KQMSG_ABANDON);
    reader.skipping = true;
    reader.last = 0;
  }
  const bool long_label =
      label.size() >= kLongLabel && static_cast<unsigned char>(label[kLongLabelMark]) == kTapeFieldMark;
  const int size = long_label ? number_of(label.substr(kLongLabelSize, kLongLabelSizeDigits), 16)
                              : number_of(label_field(label, 3), 10);
  const bool cartridge = u.kind == 'C' || (u.kind == 'D' && u.kind2 == 'C');
  if ((u.block_size != 0 && size != 0 && static_cast<uint32_t>(size) != u.block_size) || cartridge) {
    if (size < static_cast<int>(kMinBlock) || size > MT_MAX_BLOCK || (cartridge && size % kCartridgeUnit != 0)) {
      printmsg(KQMSG_TAPE_BLOCK_SIZE_INVALID);
    } else {
      const uint32_t old = u.block_size;
      bool moved = true;
      if (u.kind == 'F')
        moved = lseek(u.handle, -static_cast<off_t>(old + MT_HEADER_SIZE), SEEK_CUR) >= 0;
      u.block_size = static_cast<uint32_t>(size);
      s.block_size = u.block_size;
      s.restore_block = false;
      if (u.block_size != old) printmsg(KQMSG_TAPE_NEW_BLOCK, size);
      if (u.kind == 'F' && moved) moved = MTfsr(s.unit, 1) == 0;
      if (!moved) printmsg(KQMSG_PASS_FAILED);
    }
  }
  if (expected == 1) cur.record.clear();
}

// The end of a reel: a disk or device unit asks for the next one; any other
// unit ends the load. False when the load ends.
bool next_reel(LoadCursor &cur) {
  TapeStream &s = cur.stream;
  if (!tape_unit_changes_reels(tape_unit(s))) {
    report_cut(cur);
    return false;
  }
  const uint16_t finished = tape_unit(s).volume;
  printmsg(KQMSG_TAPE_END_OF_REEL, static_cast<int>(finished));
  printmsg(KQMSG_SICA_END_LINE);
  printmsg(KQMSG_TAPE_MOUNT_REEL, finished + 1);
  MTrewind(s.unit);
  tape_unit(s).volume = 1;
  if (ChooseTapeUnit() != 0) fatal(KQMSG_ABANDON);
  MTrewind(s.unit);
  tape_unit(s).volume = static_cast<uint16_t>(finished + 1);
  MTfiles = MTrecords = MTprevrecords = 0;
  return true;
}

void load_marked(LoadCursor &cur) {
  TapeStream &s = cur.stream;
  MarkedReader reader{cur};
  cur.no_record = true;
  tape_unit(s).volume = 1;
  bool first_of_reel = true;
  while (!reader.ended) {
    MTunit &u = tape_unit(s);
    const bool small_first = first_of_reel && u.kind == 'D' && u.kind2 == 'C' && DBshmseg != nullptr &&
                             velmora::ms_config_word(DBshmseg, KQC_THDR512) != 0;
    const uint32_t kept = u.block_size;
    if (small_first) u.block_size = kHeaders512;
    int status = 0;
    STR data = MTread(s.unit, &status);
    if (small_first) u.block_size = kept;
    if (status != 0) {
      // The end of the recorded data is the end of the reel, not an error.
      if (status == -1 && errno != MTE_END_OF_FILE && errno != MTE_END_OF_DATA) mfatal(KQMSG_TAPE_READ, errno);
      if (!next_reel(cur)) return;
      first_of_reel = true;
      continue;
    }
    const std::string block = tape_text(data);
    KQfree(data.data);
    if (first_of_reel) {
      first_of_reel = false;
      if (block.size() >= 2 && static_cast<unsigned char>(block[0]) == kTapeLead && block[1] == kTapeLabelLetter) {
        read_label(cur, reader, block, tape_unit(s).volume);
        continue;
      }
    }
    for (unsigned char c : block) {
      reader.take(c);
      if (reader.ended) break;
    }
  }
  if (!cur.record.id.empty()) LoadRecord(cur);
  MTfsf(s.unit);
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" {

KQ_EXPORT int TapeLoadRun(queryblock *stmt) {
  TapeStream &s = tape_stream();
  stmthdr *h = stmt->header;
  if ((h->flags & HDR_NOPAGE) && Pctrl[0].pchan != nullptr) Pctrl[0].pchan->flags &= ~PF_PAUSE;
  s.skipped_long_ids = s.cut_records = 0;
  LoadCursor cur{stmt, s, {}, true};
  StmtRecordCount = 0;
  if (s.marked)
    load_marked(cur);
  else
    load_counted(cur);
  s.no_record = cur.no_record;
  return 0;
}

KQ_EXPORT void TapeLoadEnd(queryblock *) {
  const TapeStream &s = tape_stream();
  if (s.no_record) printmsg(KQMSG_TLOAD_NO_SEPARATOR);
  if (!s.count_suppressed) Pprintmsg(s.print_unit, KQMSG_TAPE_RECORDS_LOADED, StmtRecordCount);
}

} // extern "C"
