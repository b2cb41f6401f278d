// KQPerfmonData's counter record: 36 words of the main segment as decimal
// numbers in 7 fields (field marks between fields, value marks between the
// values of one field). Without a main segment every word reads 0.
#include <string>
#include <vector>

#include "gci_set_frame.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace velmora::admin {
namespace {

// The main-segment byte positions of each field's words.
const std::vector<std::vector<uint32_t>> kFields = {
    // the segment's first word, processes, group leaders, log state, log number
    {0, 268468, 268472, MS_LOG_STATE, 4188},
    // group compactions, file clears, scans and selects, file opens
    {268520, 268536, 268544, MS_OPENS_WITH_STATS},
    // counters of the record write and delete paths
    {268524, 268528, 268532},
    // record reads, locked reads, writes, deletes, locked reads, a write path
    {MS_FILE_STATS, 268496, 268500, 268504, 268540, 268552, 268556},
    // group searches, record fetches, hashed-file writes
    {268516, 268508, 268512},
    // file open and close counters, dynamic-file splits and merges
    {MS_T30_ENTRIES_IN_USE, MS_T30_REFERENCES, MS_SPLIT30_COUNT, MS_MERGE30_COUNT},
    // five further words, each given twice
    {268564, 268564, 268568, 268568, 268572, 268572, 268576, 268576, 268580, 268580},
};
static_assert(MS_OPENS_WITH_STATS == 268560 && MS_FILE_STATS == 268492 && MS_T30_ENTRIES_IN_USE == 268476,
              "the counter positions are the main segment's");

uint32_t word_at(uint32_t at) {
  return DBshmseg ? load_le32(DBshmseg + at) : 0;
}

} // namespace

std::string perfmon_record() {
  std::string out;
  for (size_t f = 0; f < kFields.size(); ++f) {
    if (f) out += kFieldMark;
    for (size_t i = 0; i < kFields[f].size(); ++i) {
      if (i) out += kValueMark;
      out += std::to_string(word_at(kFields[f][i]));
    }
  }
  return out;
}

} // namespace velmora::admin
