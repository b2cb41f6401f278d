// The session listings of LISTU and STATME.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../../platform/process_table_view.h"

// Gives session_lines a fixed table and checks both listings: with false it keeps leaders, whose
// second and third numbers match, and with true the given user's own sessions.
TEST(SessionListing, LeadersAndOwnSessionsWithTheCallerMarked) {
  std::vector<velmora::SessionEntry> entries = {
      {1001, 500, 500, 2, "alice", 0},     // leader, console
      {1001, 501, 500, 2, "alice", 0},     // not a leader
      {1002, 600, 600, 33, "kqnetd", 0},   // leader, network-file server
      {1001, 700, 700, 1, "alice", 86400}, // leader, phantom
  };
  auto listu = velmora::session_lines(entries, false, 600, 1002);
  ASSERT_EQ(listu.size(), 3u);
  EXPECT_EQ(listu[0].substr(0, 55), "       1001      500  alice                 console:500");
  EXPECT_EQ(listu[1][0], '*');
  EXPECT_NE(listu[1].find("kqnet:600"), std::string::npos);
  EXPECT_NE(listu[2].find("phantom:700"), std::string::npos);
  // User 1001 owns 500, 501 and 700, so non-leader 501 now appears, marked as the caller at index
  // 1.
  auto statme = velmora::session_lines(entries, true, 501, 1001);
  ASSERT_EQ(statme.size(), 3u);
  EXPECT_EQ(statme[1][0], '*');
  EXPECT_EQ(statme[0][0], ' ');
}
