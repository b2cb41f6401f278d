// Select lists filled by query-language sentences through kqsh: SELECT and
// SSELECT end with their count message and leave a readable list (list 0,
// or the list TO names); SSELECT BY orders the ids by the field, BY.EXP
// gives one entry per value with its position, in value order; a SELECT
// that finds nothing leaves list 0 inactive; LIST.LABEL takes its six
// numbers from a paragraph's DATA line in one answer, and a label layout
// wider than the terminal ends the sentence with its message.
#include "transcript.h"

#include <gtest/gtest.h>

using velmora::test::expect_transcript;

TEST(QuerySelectSession, TranscriptMatches) {
  expect_transcript("query_select_session");
}
