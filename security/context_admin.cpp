// Making, releasing and resetting security contexts, and the
// administration record of a context. A context starts with one reference
// (its first holder's); every further holder takes one and gives it back
// with freeSctx; the last release clears and frees the record. A reset
// keeps the holders' count, so the context is still freed by its last
// holder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "velmora/kqstr.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"

namespace {

// createSctx gives this name to a new context; storeSctx replaces it with the record's name at the
// first save.
constexpr const char *kTempName = "Q7tempctx";

// The protocol version of a name: 0 when the name is none of the three.
int protocol_of(int length, const char *name) {
  // A missing name is no error: it picks SSLv3. That keeps 0 free to mean a name that was given
  // but not recognised.
  if (length <= 0 || name == nullptr) return SCTX_SSLV3;
  static const char *const kNames[] = {"SSLv2", "SSLv3", "TLSv1"};
  // The lengths must agree before the text is compared, so "TLS" or "TLSv1.2" does not pass for
  // "TLSv1". The index plus one is the version: "TLSv1" at index 2 gives 3, and SerializeCtx takes
  // the one off again.
  for (int i = 0; i < 3; ++i)
    if (static_cast<size_t>(length) == std::strlen(kNames[i]) && U_strnicmp(length, name, kNames[i]) == 0)
      return i + 1;
  return 0;
}

// Writes one rule as its kind, an SVM and a value whose form depends on the kind. A kind not
// handled here still gets its number and the mark, with nothing after them.
void put_rule(std::string &out, const SctxRule *r) {
  out += std::to_string(r->kind);
  out += static_cast<char>(SVM);
  if (r->kind == SCTX_RULE_STRENGTH) {
    out += std::to_string(r->value);
  } else if (r->kind == SCTX_RULE_PEERNAMES) {
    for (const SctxName *n = r->names; n != nullptr; n = n->next) {
      // The comma goes before every name but the head of the list. A null name still holds its
      // place, so a, null, b comes out as "a,,b".
      if (n != r->names) out += ',';
      out += n->name != nullptr ? n->name : "";
    }
  } else if (r->kind == SCTX_RULE_CERTPATH) {
    const char *path = r->path != nullptr ? r->path : "";
    if (r->value == 1) out += "DEAFULT";
    else if (r->value == 2) out += "RELATIVE";
    else if (r->value == SCTX_CERTPATH_PATH) out += std::string("PATH:") + path;
    else if (r->value == SCTX_CERTPATH_ENV) out += std::string("ENV:") + path;
  }
}

// Each rule brings its own VM in front, because the field already starts with the depth. An empty
// list therefore adds nothing, and the field ends after the depth.
void put_rules(std::string &out, const SctxRule *r) {
  for (; r != nullptr; r = r->next) {
    out += static_cast<char>(VM);
    put_rule(out, r);
  }
}

// Shows the head of the list alone. Without a file the VM is still written, so the field has its
// two parts, both empty.
void put_first_file(std::string &out, const SctxFile *f) {
  if (f != nullptr) {
    out += std::to_string(f->format);
    out += static_cast<char>(VM);
    out += f->path != nullptr ? f->path : "";
  } else {
    out += static_cast<char>(VM);
  }
}

// Here VM parts the files and SVM parts a file's format from its path, one level lower than in
// put_first_file, since the field holds a whole list.
void put_files(std::string &out, const SctxFile *f) {
  for (const SctxFile *e = f; e != nullptr; e = e->next) {
    if (e != f) out += static_cast<char>(VM);
    out += std::to_string(e->format);
    out += static_cast<char>(SVM);
    out += e->path != nullptr ? e->path : "";
  }
}

// Called after every field, also an empty one, so a field's position tells what it is; the text
// ends in an AM too.
void end_field(std::string &out) {
  out += static_cast<char>(AM);
}

void put_message(char *message, int size, const char *text) {
  // The text goes through "%s", so a percent sign in a folder name is not taken as a format. Text
  // that does not fit is cut and still ends in a zero byte.
  if (message != nullptr && size > 0) std::snprintf(message, static_cast<size_t>(size), "%s", text);
}

// The message of a save's or load's code (texts[code], or the code's
// number); returns the code.
template <size_t N> int coded_message(int code, const char *const (&texts)[N], char *message, int size) {
  // Codes index the table directly, so its order must follow the codes of the routine called. With
  // four texts, code 3 takes the last one and code 5 becomes "Error code: 5".
  if (code >= 0 && static_cast<size_t>(code) < N) {
    put_message(message, size, texts[code]);
  } else {
    const std::string text = "Error code: " + std::to_string(code);
    put_message(message, size, text.c_str());
  }
  return code;
}

// The account folder a save or load works in: "" the current one, or the
// folder itself (passed down, never made current). -2 or -1 on failure.
int account_of(int length, const char *directory, std::string *account, char *message, int size) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    put_message(message, size, "Failed to get current working directory.\n");
    return -2;
  }
  const std::string d(directory != nullptr && length > 0 ? std::string(directory, static_cast<size_t>(length))
                                                         : std::string(cwd));
  struct stat st{};
  // The folders are compared as text. Another spelling of the current folder, such as ".", counts
  // as a separate account: it is checked with stat and passed down as given.
  if (d != cwd && (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    const std::string text = "Bad working directory: " + d;
    put_message(message, size, text.c_str());
    return -1;
  }
  *account = d == cwd ? std::string() : d;
  return 0;
}

} // namespace

extern "C" {

// Returns 0 with the new context, 1 when none could be allocated, or 2 for an unknown protocol
// name. The caller's pointer is null after either failure.
int createSctx(Sctx **context, int name_length, const char *name) {
  *context = nullptr;
  Sctx *c = newSctx();
  if (c == nullptr) return 1;
  const int version = protocol_of(name_length, name);
  if (version == 0) {
    // Gives back the first reference, which is the last one here, so the unfinished record is
    // cleared and freed.
    freeSctx(c);
    return 2;
  }
  c->version = static_cast<uint16_t>(version);
  c->created = static_cast<int32_t>(std::time(nullptr));
  c->name = U_makestr(nullptr, static_cast<int>(std::strlen(kTempName)), kTempName);
  *context = c;
  return 0;
}

// Makes one shared context on the first call and hands out the same pointer afterwards. A failed
// creation is kept as null and not tried again. The first reference stays with this function, so a
// caller must take its own before it calls freeSctx.
Sctx *trusted_roots_sctx(void) {
  static Sctx *held = [] {
    Sctx *c = nullptr;
    if (createSctx(&c, 0, nullptr) == 0) c->system_roots = 1;
    return c;
  }();
  return held;
}

int freeSctx(Sctx *c) {
  // A null context or one whose count is already used up is ignored, and the result is 0 in every
  // case, so callers learn nothing from it.
  if (c == nullptr || c->refcount <= 0) return 0;
  if (--c->refcount > 0) return 0;
  U_logmsg(0, 4, "security context %p freed\n", static_cast<void *>(c));
  // clearSctx releases what the record points to and must run before the record itself goes.
  clearSctx(c);
  KQfree(c);
  return 0;
}

// Empties the context but carries the version, the holders' count, both private keys and the
// random file across clearSctx.
int resetSctx(Sctx *c) {
  if (c == nullptr) {
    U_logmsg(0, 2, "NULL Security context error in clearSctx()\n");
    return 1;
  }
  const uint16_t version = c->version;
  const int32_t refcount = c->refcount;
  EVP_PKEY *rsa = c->rsa_key;
  EVP_PKEY *dsa = c->dsa_key;
  char *random_file = c->random_file;
  // The kept pointers are taken out of the record first. If they were still there, clearSctx could
  // free them, and the lines that put them back would restore dangling pointers.
  c->rsa_key = nullptr;
  c->dsa_key = nullptr;
  c->random_file = nullptr;
  clearSctx(c); // shuts down and frees a handle the context still holds
  c->version = version;
  c->refcount = refcount;
  c->rsa_key = rsa;
  c->dsa_key = dsa;
  c->random_file = random_file;
  return 0;
}

int SetSctxVersion(Sctx *c, int name_length, const char *name) {
  const int version = protocol_of(name_length, name);
  // An unknown name falls back to SSLv3 here, where createSctx would refuse it with 2.
  c->version = static_cast<uint16_t>(version != 0 ? version : SCTX_SSLV3);
  return 0;
}

// Builds a readable listing of thirteen fields, each closed by an AM. It is separate from
// sctx_serialize, whose output storeSctx encrypts.
int SerializeCtx(Sctx *c, char *output, int size) {
  static const char *const kProtocols[] = {"SSLv2", "SSLv3", "TLSv1"};
  std::string out;
  out += c->name != nullptr ? c->name : "";
  end_field(out);
  out += std::to_string(c->created);
  end_field(out);
  // The range test guards the table index; any other version leaves the field empty.
  if (c->version >= SCTX_SSLV2 && c->version <= SCTX_TLSV1) out += kProtocols[c->version - 1];
  end_field(out);
  out += c->random_file != nullptr ? c->random_file : "";
  end_field(out);
  out += c->ciphers != nullptr ? c->ciphers : "";
  end_field(out);
  out += c->client_auth != 0 ? "1" : "0";
  out += static_cast<char>(VM);
  out += std::to_string(c->server_depth);
  put_rules(out, c->server_rules);
  end_field(out);
  out += std::to_string(c->client_depth);
  put_rules(out, c->client_rules);
  end_field(out);
  // For the private keys the listing tells just whether one is present, not its content.
  out += c->rsa_key != nullptr ? "RSA" : "";
  end_field(out);
  out += c->dsa_key != nullptr ? "DSA" : "";
  end_field(out);
  put_first_file(out, c->rsa_certs);
  end_field(out);
  put_first_file(out, c->dsa_certs);
  end_field(out);
  put_files(out, c->ca_certs);
  end_field(out);
  put_files(out, c->crls);
  end_field(out);
  if (size <= 0) return 0;
  // One byte is kept for the closing zero: with size 10 at most 9 bytes are copied. A cut listing
  // also returns 0.
  const size_t n = std::min(out.size(), static_cast<size_t>(size - 1));
  std::memcpy(output, out.data(), n);
  output[n] = 0;
  return 0;
}

int SaveCtx(Sctx *c, int name_length, const char *name, int password_length, const char *password,
            int directory_length, const char *directory, char *message, int size) {
  // Empties the message first, so a caller's buffer does not keep the text of an earlier call.
  put_message(message, size, "");
  std::string account;
  const int where = account_of(directory_length, directory, &account, message, size);
  if (where != 0) return where;
  const int r = storeSctx(c, name_length, name, password_length, password, account.empty() ? nullptr : account.c_str());
  // Closes the context file whatever the result was. The next save or load opens it afresh.
  closeSecuCtxFile();
  static const char *const kTexts[] = {"", "Invalid security context handle",
                                       "Invalid parameters (empty name of pass phrase)", "Context could not be saved"};
  return coded_message(r, kTexts, message, size);
}

int LoadCtx(Sctx **c, int name_length, const char *name, int password_length, const char *password,
            int directory_length, const char *directory, char *message, int size) {
  *c = nullptr;
  put_message(message, size, "");
  std::string account;
  const int where = account_of(directory_length, directory, &account, message, size);
  if (where != 0) return where;
  const int r = fetchSctx(c, name_length, name, password_length, password, account.empty() ? nullptr : account.c_str());
  closeSecuCtxFile();
  // Ordered by fetchSctx's codes 0 to 4. The -1 and -2 of account_of return earlier with their own
  // message.
  static const char *const kTexts[] = {"", "Context record does not exist",
                                       "Context record could not be accessed (e.g. wrong password)",
                                       "Invalid context (file was not saved correctly)",
                                       "Other problems that caused context load failure."};
  return coded_message(r, kTexts, message, size);
}

int LoadCtxAndClear(Sctx **c, int name_length, const char *name, int password_length, const char *password,
                    int directory_length, const char *directory, char *message, int size) {
  const int r = LoadCtx(c, name_length, name, password_length, password, directory_length, directory, message, size);
  if (r != 0) return r;
  // The password has to open the record before anything is reset. What remains is what resetSctx
  // keeps: version, keys and random file, without rules or certificate lists.
  resetSctx(*c);
  return 0;
}

} // extern "C"
