// Lowering of marks in place: each mark becomes the next lower one. lower
// moves every byte from 0xF9 to 0xFF, lower_marks only those from 0xFC to
// 0xFF (the field, value and subvalue marks and the segment mark), which is
// how TRANS hands back a field of another file's record.
#include "velmora/gci.h"

namespace {
constexpr unsigned char kLowestLowered = 0xF9;
constexpr unsigned char kLowestMarkLowered = SVM;

void lower_from(unsigned char from, int32_t length, unsigned char *data) {
  for (int32_t i = 0; i < length; ++i)
    if (data[i] >= from) --data[i];
}
} // namespace

extern "C" {

KQ_EXPORT STR lower(int32_t length, unsigned char *data) {
  lower_from(kLowestLowered, length, data);
  return STR{length, data};
}

KQ_EXPORT void lower_marks(int32_t length, unsigned char *data) {
  lower_from(kLowestMarkLowered, length, data);
}

} // extern "C"
