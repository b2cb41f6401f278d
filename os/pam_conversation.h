// The PAM conversation of the engine's password checks and changes: it
// answers PAM's hidden prompts with the password it holds (for a change,
// the new password where the prompt asks for a new one) and refuses every
// visible prompt, so that a password is never typed into a prompt that
// echoes or asks for something else.
#pragma once

#include <security/pam_appl.h>

namespace velmora::os::detail {

struct PamSecrets {
  const char *current;
  const char *fresh; // null: not a change
};

// The conversation routine handed to pam_start with a PamSecrets.
int pam_conversation(int n, const struct pam_message **msg, struct pam_response **resp, void *data);

} // namespace velmora::os::detail
