// The tape side of T.DUMP, T.LOAD and REFORMAT to tape: the unit's set-up
// before the run and its restoration at the release, the record writer of
// both stream formats with the reel change of a failed block write,
// REFORMAT's one tape record per output record, the choice of the unit to
// go on with, and the end of a dump.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "../../command/device_verbs.h"
#include "query_internal.h"
#include "tape_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/le_coding.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "velmora/terminal_input.h"

namespace velmora::query {
namespace {

constexpr uint32_t kMinBlock = 16;
constexpr uint32_t kCartridgeUnit = 512;
constexpr int kAnswerMax = 256;

bool is_cartridge(const MTunit &u) {
  return u.kind == 'C' || (u.kind == 'D' && u.kind2 == 'C');
}

bool writes(int kind) {
  return kind == STMT_TDUMP || kind == STMT_REFORMAT || kind == STMT_SREFORMAT;
}

// Two label types mean "no label". They differ in DumpWriteBlock, where MT_LABEL_NONE_ALT also
// rules out going on to another reel after a failed write.
bool has_label(int label_type) {
  return label_type != MT_LABEL_NONE && label_type != MT_LABEL_NONE_ALT;
}

// Points into the string without copying, so the result holds only while the string lives and is
// not reassigned.
STR as_str(std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(s.data())};
}

// The block size of the statement: BLK when it is valid, else the device's.
uint32_t choose_block_size(CompileContext &cx, const MTunit &u) {
  const ParserState &p = cx.parse;
  // The size comes from one of three places: a valid BLK, the unit's own setting, or a default. It
  // must be worked out before TapeSetup overwrites u.block_size, which is read here as the unit's
  // earlier setting.
  uint32_t size;
  if (p.BlockSizeGiven) {
    int64_t n = p.TapeBlockSize;
    if (n < static_cast<int64_t>(kMinBlock) || n > velmora::command::session_block_limit) {
      warning(KQMSG_TAPE_BLOCK_SIZE_INVALID);
      n = 0;
    }
    if (n == 0) {
      // After a refused BLK only a disk file or cartridge unit falls back on its own size. BLK 8
      // on another kind of unit gives TAPE_DEFAULT_BLOCK, even when that unit has a size set.
      const bool own_size = u.kind == 'F' || is_cartridge(u);
      size = own_size && u.block_size ? u.block_size : TAPE_DEFAULT_BLOCK;
    } else {
      size = static_cast<uint32_t>(n);
    }
  } else {
    size = u.block_size ? u.block_size : static_cast<uint32_t>(p.TapeBlockSize);
  }
  // Cartridge sizes must be multiples of 512, wherever the size came from. 1000 leaves a remainder
  // of 488, so it is replaced by the unit's size, or by 512 when the unit has none.
  if (is_cartridge(u) && size % kCartridgeUnit != 0) {
    warning(KQMSG_TAPE_BLOCK_SIZE_INVALID);
    size = u.block_size ? u.block_size : kCartridgeUnit;
  }
  return size;
}

// The piece bytes of a record: its id, a field mark, then its body.
struct RecordBytes {
  const unsigned char *id;
  uint32_t id_length;
  const unsigned char *body;
  uint32_t body_length;
  uint32_t total() const { return id_length + 1 + body_length; }
  // Treats id, mark and body as one run of bytes without joining them in memory, so a piece may
  // start or stop anywhere. With a 2-byte id, offset 2 is the field mark and offset 3 is the first
  // body byte.
  void copy(uint32_t from, uint32_t n, unsigned char *to) const {
    for (uint32_t i = 0; i < n; ++i, ++from)
      to[i] = from < id_length ? id[from] : from == id_length ? kTapeFieldMark : body[from - id_length - 1];
  }
};

// Appends one piece, a big-endian 16-bit length and then its bytes, at the fill position. Nothing
// is checked here: the caller must have made sure the piece fits in the block.
void put_piece(TapeStream &s, const RecordBytes &r, uint32_t from, uint32_t n) {
  store_be16(s.buffer.data() + s.fill, static_cast<uint16_t>(n));
  r.copy(from, n, s.buffer.data() + s.fill + TAPE_PIECE_LENGTH);
  s.fill += TAPE_PIECE_LENGTH + n;
}

// Asks for the unit to go on with after a failed write; the unit chosen
// gets the reel number after the one that failed. Returns when a unit is
// ready (fatal 50000 when the operator quits).
void change_reel(TapeStream &s) {
  // Read before the loop, because the volume is set back to 1 on each pass and the choice may move
  // the stream to another unit.
  const uint16_t finished = tape_unit(s).volume;
  for (;;) {
    tape_unit(s).volume = 1;
    if (ChooseTapeUnit() != 0) fatal(KQMSG_ABANDON);
    MTunit &u = tape_unit(s);
    u.volume = static_cast<uint16_t>(finished + 1);
    if (s.label_type == MT_LABEL_NONE || s.label_type == MT_LABEL_NONE_ALT || !has_label(u.label_type)) return;
    // A label that cannot be written sends the operator back to the choice of unit; the stream
    // goes on only once the new reel has its label.
    if (MTwlabel(s.unit, u.volume_name, u.label_text, u.label_type) == 0) return;
    printmsg(KQMSG_VOLUME_LABEL_FAILED);
  }
}

void dump_sorted(queryblock *stmt) {
  stmthdr *h = stmt->header;
  sellist *list = Outselptr != nullptr ? Outselptr : h->output_list;
  if (list == nullptr) return;
  tableref *t = stmt->tables;
  for (;;) {
    int32_t field = 0, value = 0, subvalue = 0, status = 0;
    // Each id returned is released here, including whatever comes with the final status.
    // DumpRecord has copied the bytes into the block buffer by the time it returns, so freeing the
    // id and record afterwards is sound.
    STR id = readnext(list, &field, &value, &subvalue, &status, nullptr, nullptr);
    if (status != 0) {
      KQfree(id.data);
      break;
    }
    if (t == nullptr || t->fd == nullptr) {
      DumpRecord(stmt, id, STR{0, nullptr});
    } else {
      int st = 0;
      STR rec = DBread(t->fd, id, &st);
      if (st == 0) DumpRecord(stmt, id, rec); // a record that cannot be read is skipped
      KQfree(rec.data);
    }
    KQfree(id.data);
  }
}

// The end of a dump's stream: the end mark of the marked stream and its
// last block filled with text marks, or the last counted block.
void finish_stream(TapeStream &s) {
  if (s.marked) {
    static const unsigned char end_mark[2] = {kTapeLead, kTapeEndLetter};
    DumpBytes(2, end_mark);
    // The end mark can itself fill the block, in which case DumpBytes has already written it and
    // fill is back at 0. In a 512-byte block filled to 510, the two mark bytes do just that, and
    // no further block is needed.
    if (s.fill > 0) {
      std::fill(s.buffer.begin() + s.fill, s.buffer.end(), kTapeTextMark);
      s.fill = s.block_size;
      DumpWriteBlock();
    }
  } else if (s.fill > TAPE_BLOCK_HEADER) {
    DumpWriteBlock();
  }
}

} // namespace

MappedRecord::MappedRecord(STR i, STR r, void *map, int record_warning) : id(i), record(r) {
  // Without mapping, id and record stay the caller's own strings, which must outlive this object;
  // owned_ stays false so that the destructor leaves them alone.
  if (!NLSon || map == nullptr) return;
  int err = 0;
  id = NLSSTRmap(i.length, i.data, map, &err, NLS_MAP_ALL);
  if (err != 0) warning(KQMSG_TAPE_ID_UNMAPPED);
  err = 0;
  record = NLSSTRmap(r.length, r.data, map, &err, NLS_MAP_ALL);
  if (err != 0) warning(record_warning);
  owned_ = true;
}

MappedRecord::~MappedRecord() {
  if (!owned_) return;
  KQfree(id.data);
  KQfree(record.data);
}

// The one stream of the process, shared by set-up, writer, loader and release.
TapeStream &tape_stream() {
  static TapeStream s;
  return s;
}

// Only the last digit of the unit number picks the table entry, so unit 125 uses entry 5.
// TapeSetup has already refused a digit beyond the table.
MTunit &tape_unit(const TapeStream &s) {
  return MTfile[s.unit % 10 % MT_UNITS];
}

bool tape_unit_changes_reels(const MTunit &u) {
  return u.kind == 'F' || u.kind == 'D';
}

std::string tape_text(STR s) {
  return std::string(reinterpret_cast<const char *>(s.data), s.length > 0 ? static_cast<size_t>(s.length) : 0);
}

} // namespace velmora::query

using namespace velmora::query;

extern "C" {

KQ_EXPORT int TapeSetup(queryblock *stmt) {
  auto &cx = velmora::query::compile_context();
  // Gives back a unit that an earlier statement still holds, before the state recording its old
  // settings is cleared.
  TapeRestore();
  stmthdr *h = stmt->header;
  const ParserState &p = cx.parse;
  TapeStream &s = tape_stream();
  s = TapeStream{};
  s.unit = s.set_up_unit = p.TapeUnit;
  if (s.unit < 0 || s.unit % 10 >= MT_UNITS) fatal(KQMSG_TAPE_BAD_UNIT, s.unit);
  MTunit &u = tape_unit(s);
  if (u.definition == nullptr) fatal(KQMSG_TAPE_NOT_ASSIGNED);
  // Set only after the unit has passed its checks, so TapeRestore does nothing for a unit number
  // that was refused.
  s.active = true;
  s.kind = h->kind;
  s.label_type = h->label_type;
  // Label types 1 to 3 choose the marked stream. Type 0 does so only under LexPickSyntax; anything
  // else uses counted blocks.
  s.marked = (h->label_type >= 1 && h->label_type <= 3) || (h->label_type == 0 && cx.lex.LexPickSyntax);
  s.print_unit = h->print_unit;
  s.count_suppressed = h->count_suppressed != 0;
  s.overwrite = p.TapeOverwrite != 0;
  // A counted block keeps room at its front for the header, which DumpWriteBlock fills in last,
  // when the counts are known.
  s.fill = s.marked ? 0 : TAPE_BLOCK_HEADER;

  // The label texts: the heading, and the sentence's file name.
  s.label_text = tape_text(h->heading);
  s.label_name = stmt->tables != nullptr ? tape_text(stmt->tables->name) : cx.lex.LexFileName;
  s.saved_label_text = u.label_text;
  s.saved_volume_name = u.volume_name;
  s.restore_texts = true;
  // The unit now points into the stream's own strings, so these must stay unchanged until
  // TapeRestore puts the saved texts back.
  u.label_text = as_str(s.label_text);
  u.volume_name = as_str(s.label_name);

  s.block_size = choose_block_size(cx, u);
  s.saved_block_size = u.block_size;
  s.saved_label_type = u.label_type;
  u.block_size = s.block_size;
  u.label_type = static_cast<uint16_t>(h->label_type);
  s.restore_block = s.restore_label = true;

  // A load needs neither the block buffer nor a new label, so its set-up ends here.
  if (!writes(s.kind)) return 0;
  s.buffer.assign(s.block_size, 0);
  u.volume = 1;
  u.label_written = 1;
  if (has_label(h->label_type)) {
    // A disk device labels its volume before its first record itself.
    u.label_written = 0;
    if (u.kind != 'F' && MTwlabel(s.unit, u.volume_name, u.label_text, h->label_type) != 0)
      mfatal(KQMSG_VOLUME_LABEL_FAILED);
  }
  return 0;
}

KQ_EXPORT void TapeRestore(void) {
  TapeStream &s = tape_stream();
  if (!s.active) return;
  // Restores the unit the statement named, not the one a reel change may have moved to.
  MTunit &u = MTfile[s.set_up_unit % 10];
  // The loader clears this flag when it takes a new block size from a tape label, so that size
  // stays with the unit after the statement.
  if (s.restore_block) {
    u.block_size = s.saved_block_size;
    u.volume = 1;
  }
  if (s.restore_label) u.label_type = s.saved_label_type;
  if (s.restore_texts) {
    u.label_text = s.saved_label_text;
    u.volume_name = s.saved_volume_name;
  }
  // The load's two counts outlive the reset so that TapeLoadSkipped and TapeLoadCut still answer
  // after the release.
  const int32_t skipped = s.skipped_long_ids, cut = s.cut_records;
  s = TapeStream{};
  s.skipped_long_ids = skipped;
  s.cut_records = cut;
}

KQ_EXPORT int32_t TapeLoadSkipped(void) {
  return tape_stream().skipped_long_ids;
}

KQ_EXPORT int32_t TapeLoadCut(void) {
  return tape_stream().cut_records;
}

KQ_EXPORT int DumpRecord(queryblock *, STR id, STR record) {
  TapeStream &s = tape_stream();
  // Lives to the end of the call, so mapped copies are freed only after their bytes have reached
  // the block buffer.
  const MappedRecord m(id, record, tape_unit(s).output_map, KQMSG_LABEL_UNMAPPED_OUT);
  if (s.marked)
    DumpPlainRecord(m.id.length, m.id.data, m.record.length, m.record.data);
  else
    DumpHeaderedRecord(m.id.length, m.id.data, m.record.length, m.record.data);
  ++s.dumped;
  StmtRecordCount = s.dumped;
  return 0;
}

// Writes a record as counted pieces. If the block header is 4 bytes and a piece length 2, a
// 512-byte block takes pieces of up to 506 bytes: a record of 1000 bytes becomes 506 in a first
// block and 494 in the next.
KQ_EXPORT int DumpHeaderedRecord(int id_length, const unsigned char *id, int record_length,
                                 const unsigned char *record) {
  TapeStream &s = tape_stream();
  const RecordBytes r{id, static_cast<uint32_t>(std::max(id_length, 0)), record,
                      static_cast<uint32_t>(std::max(record_length, 0))};
  const uint32_t room = s.block_size - TAPE_BLOCK_HEADER;
  const uint32_t piece_max = s.block_size - TAPE_BLOCK_HEADER - TAPE_PIECE_LENGTH;
  uint32_t need = TAPE_PIECE_LENGTH + r.total();
  // A record is split only from the start of an empty block: one too long for the room also passes
  // this test, so a partly filled block is written first.
  if (s.fill > TAPE_BLOCK_HEADER && s.fill + need > room) DumpWriteBlock();
  uint32_t from = 0;
  while (need > room) {
    put_piece(s, r, from, piece_max);
    from += piece_max;
    // Zero records ended is how the loader knows that the piece goes on in the next block. Both
    // values must be set before DumpWriteBlock, which stores them in the header and then clears
    // them.
    s.continues = 1;
    s.records_ended = 0;
    DumpWriteBlock();
    need -= piece_max;
  }
  ++s.records_ended;
  s.continues = 0;
  put_piece(s, r, from, need - TAPE_PIECE_LENGTH);
  return 0;
}

KQ_EXPORT int DumpPlainRecord(int id_length, const unsigned char *id, int record_length,
                              const unsigned char *record) {
  static const unsigned char field = kTapeFieldMark, text = kTapeTextMark;
  DumpBytes(id_length, id);
  DumpBytes(1, &field);
  DumpBytes(record_length, record);
  // The loader drops a field mark that stands just before the text mark, except for
  // kLabelNoTrailingMark, where it belongs to the record. Id A with body B goes out as A FE B FE
  // FB, or as A FE B FB for that type.
  if (tape_stream().label_type != kLabelNoTrailingMark) DumpBytes(1, &field);
  DumpBytes(1, &text);
  return 0;
}

// Fills the marked stream's blocks without regard to record ends. With 500 of 512 bytes used, 30
// more are split into 12, a block write, and 18. A full block is written at once, so there is room
// again at each pass.
KQ_EXPORT int DumpBytes(int length, const unsigned char *bytes) {
  TapeStream &s = tape_stream();
  for (int done = 0; done < length;) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(length - done), s.block_size - s.fill);
    std::memcpy(s.buffer.data() + s.fill, bytes + done, n);
    s.fill += n;
    done += static_cast<int>(n);
    s.bytes += n;
    if (s.fill == s.block_size) DumpWriteBlock();
  }
  return 0;
}

// Writes the buffer as one block of full size and empties it. A failed write is repeated with the
// same bytes on the next reel, so the block is carried over whole.
KQ_EXPORT int DumpWriteBlock(void) {
  TapeStream &s = tape_stream();
  if (!s.marked) {
    velmora::store_be16(s.buffer.data(), s.records_ended);
    velmora::store_be16(s.buffer.data() + 2, s.continues);
    std::fill(s.buffer.begin() + s.fill, s.buffer.end(), 0);
  }
  while (MTwrite(s.unit, static_cast<int>(s.block_size), s.buffer.data()) != 0) {
    // Kept at once, since the calls that follow may change errno.
    const int err = errno;
    if (s.label_type == MT_LABEL_NONE_ALT || !tape_unit_changes_reels(tape_unit(s)))
      fatal(KQMSG_TAPE_WRITE, err);
    printmsg(KQMSG_SICA_END_LINE);
    printmsg(KQMSG_TAPE_WRITE, err);
    printmsg(KQMSG_SICA_END_LINE);
    printmsg(KQMSG_TAPE_MOUNT_REEL, tape_unit(s).volume + 1);
    // Rewinds the finished reel while s.unit still names it; change_reel may switch units.
    MTrewind(s.unit);
    change_reel(s);
  }
  s.fill = s.marked ? 0 : TAPE_BLOCK_HEADER;
  s.records_ended = 0;
  s.continues = 0;
  return 0;
}

// Bypasses the block buffer: one call is one tape record. A failure is returned to the caller
// instead of starting a reel change.
KQ_EXPORT int TapeWriteRecord(int length, const unsigned char *bytes) {
  TapeStream &s = tape_stream();
  if (length < 0 || static_cast<uint32_t>(length) > s.block_size) return -1;
  if (MTwrite(s.unit, length, bytes) != 0) return -1;
  ++s.dumped;
  return 0;
}

// Returns 0 when a unit is ready and 1 when the operator quits; any other answer brings the list
// back. The reel number is left to the callers, which set it on the unit afterwards.
KQ_EXPORT int ChooseTapeUnit(void) {
  TapeStream &s = tape_stream();
  for (;;) {
    printmsg(KQMSG_TAPE_UNITS_HEAD);
    for (int i = 0; i < MT_UNITS; ++i) {
      const MTunit &u = MTfile[i];
      if (u.definition == nullptr || !tape_unit_changes_reels(u)) continue;
      printmsg(i == s.unit % 10 ? KQMSG_TAPE_UNIT_CURRENT : KQMSG_TAPE_UNIT_OTHER, i, u.definition->path);
    }
    printmsg(KQMSG_TAPE_UNIT_PROMPT);
    const std::string answer = tape_text(velmora::input(0, kAnswerMax, 0));
    if (answer.empty()) continue;
    const char c = answer[0];
    if (c == 'C' || c == 'c') return 0;
    if (c == 'Q' || c == 'q') return 1;
    if (answer.size() != 1 || c < '0' || c > '9') continue;
    const int n = c - '0';
    if (n >= MT_UNITS) continue;
    MTunit &next = MTfile[n];
    if (next.definition == nullptr || !tape_unit_changes_reels(next)) continue;
    // Refers to the unit in use through s.unit, so its settings must be copied before s.unit
    // changes below.
    const MTunit &prev = tape_unit(s);
    if (&next != &prev) {
      // The unit chosen goes on with the stream's settings.
      next.block_size = prev.block_size;
      next.label_type = prev.label_type;
      next.label_text = prev.label_text;
      next.volume_name = prev.volume_name;
      next.label_written = prev.label_written;
    }
    // Replaces only the last digit: choosing 5 while on unit 123 gives 125.
    s.unit = s.unit - s.unit % 10 + n;
    return 0;
  }
}

KQ_EXPORT int TapeDumpEnd(queryblock *stmt) {
  TapeStream &s = tape_stream();
  stmthdr *h = stmt->header;
  // A sorted dump writes its records at this point, so this must come before the end mark, the
  // file mark and the printed count.
  if (s.kind == STMT_TDUMP && (h->flags & HDR_SORTED)) dump_sorted(stmt);
  // REFORMAT wrote whole tape records: only a dump has a block to finish.
  if (s.kind == STMT_TDUMP) finish_stream(s);
  MTweof(s.unit);
  if (!s.count_suppressed) Pprintmsg(s.print_unit, KQMSG_TAPE_RECORDS_DUMPED, s.dumped);
  return 0;
}

} // extern "C"
