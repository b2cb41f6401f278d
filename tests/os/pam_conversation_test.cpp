// The PAM conversation of password checks and changes: hidden prompts get
// the password (the new one where a change asks for it), information texts
// get nothing, and a visible prompt fails the whole conversation.
#include "../../os/pam_conversation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using velmora::os::detail::pam_conversation;
using velmora::os::detail::PamSecrets;

// Runs the conversation over (style, text) prompts; the answers, or the
// conversation's failure code in *rc.
std::vector<std::string> converse(const PamSecrets &secrets,
                                  const std::vector<std::pair<int, const char *>> &prompts, int *rc) {
  std::vector<pam_message> msgs;
  for (auto &[style, text] : prompts)
    msgs.push_back(pam_message{style, text});
  std::vector<const pam_message *> ptrs;
  for (auto &m : msgs)
    ptrs.push_back(&m);
  pam_response *resp = nullptr;
  PamSecrets copy = secrets;
  *rc = pam_conversation(static_cast<int>(ptrs.size()), ptrs.data(), &resp, &copy);
  std::vector<std::string> out;
  if (*rc != PAM_SUCCESS) return out;
  for (size_t i = 0; i < ptrs.size(); ++i) {
    out.emplace_back(resp[i].resp ? resp[i].resp : "<none>");
    std::free(resp[i].resp);
  }
  std::free(resp);
  return out;
}

} // namespace

TEST(PamConversation, AnswersOnlyHiddenPromptsAndRefusesVisibleOnes) {
  int rc = 0;
  // A check: the hidden prompt gets the password, a text gets nothing.
  EXPECT_EQ(
      converse({"secret", nullptr}, {{PAM_TEXT_INFO, "Welcome"}, {PAM_PROMPT_ECHO_OFF, "Password: "}}, &rc),
      (std::vector<std::string>{"<none>", "secret"}));
  EXPECT_EQ(rc, PAM_SUCCESS);
  // A change: the old password first, the new one where it is asked for.
  EXPECT_EQ(converse({"old1", "new1"},
                     {{PAM_PROMPT_ECHO_OFF, "Current password: "},
                      {PAM_PROMPT_ECHO_OFF, "New password: "},
                      {PAM_PROMPT_ECHO_OFF, "Retype new password: "}},
                     &rc),
            (std::vector<std::string>{"old1", "new1", "new1"}));
  EXPECT_EQ(rc, PAM_SUCCESS);
  // A visible prompt (a one-time code, a user name, a question): no answer,
  // and above all not the password.
  for (const char *visible : {"Verification code: ", "login: ", "Password: "}) {
    EXPECT_TRUE(converse({"secret", nullptr},
                         {{PAM_PROMPT_ECHO_OFF, "Password: "}, {PAM_PROMPT_ECHO_ON, visible}}, &rc)
                    .empty());
    EXPECT_EQ(rc, PAM_CONV_ERR) << visible;
  }
}
