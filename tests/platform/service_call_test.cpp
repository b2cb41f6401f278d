// Service calls between real processes: a session asks the service process
// to hold the NLS segment and waits for it; without a service the call is
// a warning; a code the service does not know changes nothing.
#include "engine_child.h"
#include "test_home.h"

#include "velmora/errlayer.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace velmora::test;

namespace {

bool nls_segment_exists() {
  int created = 0;
  return kqu_shm_get(NLSSEG_KEY, 0, 0, &created) >= 0;
}

TEST(ServiceCall, ASessionsRequestRunsInTheServiceProcess) {
  TestHome home;
  install_messages(home);
  const std::string events_path = home.root() + "/events.log";
  const int rc = in_child([&] {
    ASSERT_EQ(velmora_attach(), 1);
    // Without a recorded service: warning 15037.
    velmora::ms_set_word(DBshmseg, MS_SERVICE_PID, 0);
    Warnmode = 1;
    EXPECT_EQ(nt_inform_service(3, DBshmseg), -1);
    EXPECT_EQ(last_msgno(), 15037);

    // This process plays the service: its pid recorded, its listener up.
    velmora::ms_set_word(DBshmseg, MS_SERVICE_PID, static_cast<uint32_t>(getpid()));
    ASSERT_EQ(kq_service_listen(), 1);
    // One round trip of our own first (a code the service passes over), so
    // that the listening thread is running before the session is forked: a
    // fork while that thread is still starting can leave the child's
    // sanitizer runtime waiting on a lock the thread held.
    ASSERT_EQ(nt_inform_service(9, DBshmseg), 0);
    EXPECT_FALSE(nls_segment_exists());
    const pid_t session = start_child([] {
      if (velmora_attach() != 1) return 2;
      Warnmode = 1;
      // The service runs the request: with no NLS segment to hold, its
      // event-log entry says so.
      if (nt_inform_service(3, DBshmseg) != 0) return 3;
      if (nt_inform_service(9, DBshmseg) != 0) return 4; // refused by the service
      int created = 0;
      if (kqu_shm_get(NLSSEG_KEY, 8192, 3, &created) < 0 || !created) return 5;
      return nt_inform_service(3, DBshmseg) == 0 ? 0 : 6;
    });
    EXPECT_EQ(wait_exit(session), 0);
    const std::string events = TempDir::read(events_path);
    EXPECT_NE(events.find("Unable to open the shared segment with key 0xACEEA300"), std::string::npos)
        << events;
    EXPECT_EQ(events.find("Unknown service request 9"), std::string::npos) << events;
    // The segment the session made is held here, by the service: dropping
    // it is this process's own request.
    EXPECT_TRUE(nls_segment_exists());
    velmora_detach();
  });
  EXPECT_EQ(rc, 0);
}

} // namespace
