// The state of the tape stream a statement writes or reads, shared by the
// set-up and writer (tape_stream.cpp) and the loader (tape_load.cpp).
#ifndef VELMORA_QUERY_TAPE_INTERNAL_H
#define VELMORA_QUERY_TAPE_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/query_tape.h"
#include "velmora/tape.h"

namespace velmora::query {

// Marks of the marked stream.
inline constexpr unsigned char kTapeFieldMark = 0xFE;
inline constexpr unsigned char kTapeTextMark = 0xFB;
inline constexpr unsigned char kTapeLead = 0xFF;
inline constexpr unsigned char kTapeEndLetter = 'X';
inline constexpr unsigned char kTapeLabelLetter = 'L';
// The label type whose records end with the text mark alone.
inline constexpr int kLabelNoTrailingMark = 2;

struct TapeStream {
  bool active = false;
  int unit = 0;              // the unit number (the tens and hundreds digits kept)
  int set_up_unit = 0;       // the unit the statement named, restored at its end
  int kind = 0;              // the statement kind
  int label_type = 0;        // the header's label type
  bool marked = false;       // the marked stream, else counted blocks
  uint32_t block_size = TAPE_DEFAULT_BLOCK;
  std::vector<unsigned char> buffer; // the block being written
  uint32_t fill = 0;         // bytes used in it
  uint16_t records_ended = 0;
  uint16_t continues = 0;
  int64_t bytes = 0;         // bytes handed to the stream
  int32_t dumped = 0;        // records written
  int print_unit = 0;
  bool count_suppressed = false;
  bool overwrite = false;
  // What the unit had before the statement, given back by TapeRestore.
  uint32_t saved_block_size = 0;
  uint16_t saved_label_type = 0;
  STR saved_label_text{0, nullptr};
  STR saved_volume_name{0, nullptr};
  bool restore_block = false;
  bool restore_label = false;
  bool restore_texts = false;
  // The copies the unit's label texts point at while the statement runs.
  std::string label_text, label_name;
  bool no_record = false;     // T.LOAD saw no record separator
  // Counts of the last load.
  int32_t skipped_long_ids = 0;
  int32_t cut_records = 0;
};

// A record's id and body as they go to or come from the tape: through the
// unit's map when NLS is on (warning 47048 for an id, record_warning for a
// body that cannot be mapped). Mapped copies are freed with the object.
class MappedRecord {
public:
  MappedRecord(STR id, STR record, void *map, int record_warning);
  ~MappedRecord();
  MappedRecord(const MappedRecord &) = delete;
  MappedRecord &operator=(const MappedRecord &) = delete;
  STR id, record;

private:
  bool owned_ = false;
};

TapeStream &tape_stream();
MTunit &tape_unit(const TapeStream &s);
// True for a unit that holds its tape on a disk file or a device ('F', 'D').
bool tape_unit_changes_reels(const MTunit &u);
// The text of a counted string, for messages.
std::string tape_text(STR s);

} // namespace velmora::query

#endif
