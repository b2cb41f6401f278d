// Password checks and password changes through PAM, service "velmora".
//
// The conversation answers PAM's hidden prompts with the password it was
// given (for a change: the old one first, then the new one for every
// prompt that asks for a new password) and refuses visible prompts; answers
// are heap copies that PAM frees, and nothing of a password is logged or
// kept.
#include "pam_conversation.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "velmora/kqos.h"

namespace velmora::os {
namespace {

constexpr const char *kService = "velmora";

bool asks_for_new(const char *prompt) {
  if (!prompt) return false;
  for (const char *p = prompt; *p; ++p)
    if (strncasecmp(p, "new", 3) == 0) return true;
  return false;
}

void free_answers(pam_response *out, int n) {
  for (int j = 0; j < n; ++j) {
    if (out[j].resp) {
      explicit_bzero(out[j].resp, std::strlen(out[j].resp));
      std::free(out[j].resp);
    }
  }
  std::free(out);
}

} // namespace

namespace detail {

int pam_conversation(int n, const struct pam_message **msg, struct pam_response **resp, void *data) {
  auto *secrets = static_cast<PamSecrets *>(data);
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto *out = static_cast<pam_response *>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const char *answer = nullptr;
    switch (msg[i]->msg_style) {
    case PAM_PROMPT_ECHO_OFF:
      answer = secrets->fresh && asks_for_new(msg[i]->msg) ? secrets->fresh : secrets->current;
      break;
    case PAM_PROMPT_ECHO_ON:
      // A visible prompt asks for something other than the password (or
      // would echo it): the conversation has no answer for it.
      free_answers(out, i);
      return PAM_CONV_ERR;
    default: // information and error texts: nothing to answer
      break;
    }
    if (answer) {
      out[i].resp = strdup(answer);
      if (!out[i].resp) {
        free_answers(out, i);
        return PAM_BUF_ERR;
      }
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

} // namespace detail

LogonResult pam_logon(const std::string &user, const char *password) {
  if (user.empty() || !password) return LogonResult::Refused;
  detail::PamSecrets secrets{password, nullptr};
  pam_conv conv{detail::pam_conversation, &secrets};
  pam_handle_t *h = nullptr;
  if (pam_start(kService, user.c_str(), &conv, &h) != PAM_SUCCESS) return LogonResult::Refused;
  LogonResult result = LogonResult::Ok;
  int rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(h, PAM_SILENT);
  switch (rc) {
  case PAM_SUCCESS:
    break;
  case PAM_NEW_AUTHTOK_REQD:
  case PAM_AUTHTOK_EXPIRED:
    result = LogonResult::Expired;
    break;
  case PAM_ACCT_EXPIRED:
  case PAM_PERM_DENIED:
    result = LogonResult::Disabled;
    break;
  default:
    result = LogonResult::Refused;
    break;
  }
  pam_end(h, rc);
  return result;
}

bool pam_change_password(const std::string &user, const char *old_password, const char *new_password) {
  if (user.empty() || !old_password || !new_password) return false;
  detail::PamSecrets secrets{old_password, new_password};
  pam_conv conv{detail::pam_conversation, &secrets};
  pam_handle_t *h = nullptr;
  if (pam_start(kService, user.c_str(), &conv, &h) != PAM_SUCCESS) return false;
  // The old password is proved first, whoever the caller is.
  int rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_chauthtok(h, PAM_SILENT);
  pam_end(h, rc);
  return rc == PAM_SUCCESS;
}

} // namespace velmora::os
