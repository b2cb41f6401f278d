// The texts of the encryption error codes.
#include "velmora/encryption.h"

namespace {

// Turns an encryption error code into its message by using the code as the index of a fixed table.
// The order of the entries is therefore part of the interface: text 0 belongs to success, and a
// new text must stand at the position of its code. The last entry doubles as the answer for codes
// outside the table.
const char *const kTexts[] = {
    "Operation was successful.",
    "Key was not found in key store.",
    "Password is invalid.",
    "Key store was not found or could not be opened.",
    "You must first be granted access to this key. Please contact your Velmora administrator.",
    "Insufficient memory.",
    "Digest was not successfully generated.",
    "Encryption/decryption was not successful.",
    "You must provide password to access the key.",
    "Failed to get current user name.",
    "Key is not activated.",
    "Key already exists.",
    "Writing to key store was not successful.",
    "Key is still being used.",
    "File was not referenced by key.",
    "Files/fields value was corrupted.",
    "Group is not supported on Windows.",
    "Cipher is not supported.",
    "Unable to delete key from key store.",
    "Data was not previously encrypted by Q7.",
    "Key length is too large.",
    "Keystore is corrupted.",
    "Key is already activated.",
    "Key is already deactivated.",
    "User/group is not among key's grantees.",
    "User/group is not valid on system.",
    "Keystore is not allowed to be used on this machine.",
    "Only key creator is allowed to perform this operation.",
    "Only key creator or Velmora administrator is allowed to perform this operation.",
    "Not an encryption key.",
    "Not an encryption wallet.",
    "Failed to lock encryption key.",
    "Master key has not been set up. An administrator sets it up with the kqkeysetup tool.",
    "Failed to initialize encryption engine.",
    "Unknown error.",
};
// This ties the number of texts to the highest code, so a code added without a text stops the
// build. It checks the count only; two texts swapped by mistake would still compile.
static_assert(sizeof kTexts / sizeof kTexts[0] == ENC_E_UNKNOWN + 1, "one text for every code");

} // namespace

// The argument is unsigned, so a negative int cast by a caller becomes a very large number and
// gets the last text, as 35 does with codes 0 to 34.
extern "C" KQ_EXPORT const char *ENC_get_err_text(uint32_t code) {
  return kTexts[code > static_cast<uint32_t>(ENC_E_UNKNOWN) ? static_cast<uint32_t>(ENC_E_UNKNOWN) : code];
}
