// Two kinds of change to a file's encryption. Making fields (or the whole
// record) encrypted or clear edits the file's descriptor chain: the
// file-encryption tool calls add_encinfo and del_encinfo, saves the chain
// and re-writes the records. Switching decryption of fields off and on for
// this session leaves the stored data alone: the session's disable list,
// which U_dec_rec honours and which a child process receives as text.
#include "enc_internal.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/fdesc.h"
#include "velmora/idxdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/protolog.h"
#include "velmora/service.h"
#include "velmora/ssl_binding.h"
#include "velmora/terminal_input.h"

namespace ssl = velmora::ssl;

namespace velmora::enc {
namespace {

// Edits the chain of encryption descriptors that hangs on an open file, one request at a time.
// add_encinfo and del_encinfo take a comma-separated request apart, get the key's password from it
// or from the terminal, and pass the pieces to add_enc_field or del_enc_field, which check
// everything before they touch the chain. The chain holds either one whole-record node or nodes
// for single fields, and both editing functions rely on that. What changed is also collected in
// the caller's out chain, which ENC_free_chain wipes and releases. The stored records themselves
// are not rewritten here.
constexpr int kLog = 6;
// Stands in ed_field for the whole record. Real data fields start at 1, so it cannot collide with
// one.
constexpr int kAllFields = -1;
// A request names the whole record with this word in place of a field name. The comparison is
// exact, so the same word in lower case is looked up in the dictionary as a field.
constexpr const char *kWholeRecord = "WHOLERECORD";
constexpr const char *kGenKeystore = "GENKEYSTORE";
// A file counts as the key store when its path ends in this text, whatever directory it lies in.
constexpr const char *kKeystoreName = "&KEYSTORE&";
constexpr int kPasswordMax = 255;

const char *text(int rc) {
  return ENC_get_err_text(static_cast<uint32_t>(rc));
}

const char *path_of(const fdesc *fd) {
  return fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
}

std::vector<std::string> split_commas(const std::string &s) {
  return split_marks(s, ',');
}

// Cuts the text at ENC_NAME_MAX bytes and then adds the terminator, so dst needs room for
// ENC_NAME_MAX + 1 bytes.
void put_text(char *dst, const std::string &src) {
  const std::size_t n = src.size() < ENC_NAME_MAX ? src.size() : ENC_NAME_MAX;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Appends a space and the name, so the first name in an empty buffer also gets a leading space. A
// name that would bring the list too near ENC_NAMES_MAX is left out whole instead of being cut.
// The buffer must already hold a terminated string.
void add_name(char *names, const std::string &field) {
  if (names == nullptr) return;
  const std::size_t have = std::strlen(names);
  if (have + field.size() + 1 < ENC_NAMES_MAX - 4) {
    names[have] = ' ';
    std::memcpy(names + have + 1, field.c_str(), field.size() + 1);
  }
}

} // namespace

// The field's location from its dictionary record; kIDescriptor for an
// I-descriptor, kNotInDict when there is no record.
int get_dict_field_no(fdesc *dict, const std::string &name) {
  int status = 0;
  STR r = DBread(dict, view_of(name), &status);
  const std::string rec(reinterpret_cast<const char *>(r.data), static_cast<std::size_t>(r.length > 0 ? r.length : 0));
  // The record has been copied into rec, so the buffer can go back before the status is looked at,
  // and both outcomes release it.
  KQfree(r.data);
  if (status != 0) return kNotInDict;
  if (!rec.empty() && (rec[0] == 'I' || rec[0] == 'i')) return kIDescriptor;
  const std::vector<std::string> f = split_marks(rec, AM);
  // The location is the second attribute: a record with "D" and then "3" gives 3. A missing or
  // non-numeric attribute gives 0, which add_enc_field refuses as not being a data field.
  return f.size() > 1 ? static_cast<int>(std::strtol(f[1].c_str(), nullptr, 10)) : 0;
}

namespace {

// The name of a secondary index of the file on the field, or empty.
std::string index_on(const fdesc *fd, int field) {
  // Each index carries a copy of its dictionary record, so the field number is read from there as
  // in get_dict_field_no. An I-type index has no field number to compare and is passed over, as is
  // a record with fewer than two attributes.
  for (const idxdesc *ix = fd->fd_indexes; ix != nullptr; ix = ix->ix_next) {
    if (ix->ix_dict == nullptr) continue;
    const std::string rec(reinterpret_cast<const char *>(ix->ix_dict), static_cast<std::size_t>(ix->ix_dictlen));
    const std::vector<std::string> f = split_marks(rec, AM);
    if (rec.empty() || rec[0] == 'I' || rec[0] == 'i' || f.size() < 2) continue;
    if (std::strtol(f[1].c_str(), nullptr, 10) == field) return ix->ix_name;
  }
  return {};
}

// The system algorithm is accepted by name without asking OpenSSL. Other names are looked up
// there, and the library has to be initialized before the lookup.
bool known_cipher(const std::string &alg) {
  if (strcasecmp(alg.c_str(), system_values().alg.c_str()) == 0) return true;
  U_init_openssl();
  return ssl::EVP_get_cipherbyname(alg.c_str()) != nullptr;
}

// Tests a key by activating it, so a key that passes stays active for the session. The system
// key's alias passes without a password, and a key that was active before counts as usable too.
int key_usable(const std::string &key, const std::string &password, const char *who) {
  if (key == system_values().alias) return 0;
  const int rc = activate_key(key, password.c_str(), 1, 0, nullptr);
  if (rc == 0 || rc == ENC_E_ACTIVATED) return 0;
  enclog(2, "%s: %s\n", who, text(rc));
  printmsg(KQMSG_KEY_NOT_ACTIVATED, key.c_str(), text(rc));
  return rc;
}

EncDesc *new_node(int field, const std::string &alg, const std::string &key, const std::string &password,
                  const std::string &name) {
  // The zeroed memory leaves ed_next null, which add_enc_field needs because the node becomes the
  // end of the chain.
  auto *e = static_cast<EncDesc *>(KQcalloc(1, sizeof(EncDesc)));
  e->ed_field = field;
  put_text(e->ed_alg, alg);
  put_text(e->ed_keyid, key);
  put_text(e->ed_passwd, password);
  put_text(e->ed_fldname, name);
  return e;
}

// The node itself stays on the file's chain, so the caller gets a separate copy that it frees on
// its own. Copies go in at the front: adding fields 2 and then 5 leaves out as 5, 2.
void push_front_copy(EncDesc **out, const EncDesc *node) {
  if (out == nullptr) return;
  auto *copy = static_cast<EncDesc *>(KQmalloc(sizeof(EncDesc)));
  std::memcpy(copy, node, sizeof(EncDesc));
  copy->ed_next = *out;
  *out = copy;
}

// Lets a refusal hand back the message number and the -1 in one return statement. msgno may be
// null.
int refuse(int *msgno, int number) {
  if (msgno != nullptr) *msgno = number;
  return -1;
}

// The descriptor chain is changed only after the last check, so a refusal leaves it as it was. The
// key may already have been activated by then, and that is not undone.
int add_enc_field(fdesc *fd, fdesc *dict, const char *field, const std::string &alg, const std::string &key,
                  const std::string &password, EncDesc **out, int *msgno) {
  if (msgno != nullptr) *msgno = 0;
  if (!known_cipher(alg)) {
    enclog(2, "unsupported cipher %s\n", alg.c_str());
    printmsg(KQMSG_ENC_UNSUPPORTED_CIPHER, alg.c_str());
    return refuse(msgno, KQMSG_ENC_UNSUPPORTED_CIPHER);
  }
  if (key_usable(key, password, "add_enc_field") != 0) return refuse(msgno, KQMSG_KEY_NOT_ACTIVATED);
  int number = kAllFields;
  if (field != nullptr) {
    number = get_dict_field_no(dict, field);
    const int bad = number == kNotInDict    ? KQMSG_ENC_NOT_IN_DICT
                    : number == kIDescriptor ? KQMSG_ENC_IDESC_FIELD
                    : number == 0            ? KQMSG_ENC_NO_DATA_FIELD
                                             : 0;
    if (bad != 0) {
      printmsg(bad, field);
      return refuse(msgno, bad);
    }
    // Looking at the head is enough: a whole-record node is added only to an empty chain, and no
    // field node is accepted after it.
    if (fd->fd_encdesc != nullptr && fd->fd_encdesc->ed_field == kAllFields) {
      printmsg(KQMSG_ENC_WHOLE_CHAIN, path_of(fd));
      return refuse(msgno, KQMSG_ENC_WHOLE_CHAIN);
    }
    for (const EncDesc *d = fd->fd_encdesc; d != nullptr; d = d->ed_next)
      if (d->ed_field == number) {
        printmsg(KQMSG_ENC_FIELD_ENCRYPTED, field);
        return refuse(msgno, KQMSG_ENC_FIELD_ENCRYPTED);
      }
    // A field with a secondary index cannot be encrypted, and the message names the index that
    // stands in the way.
    const std::string index = index_on(fd, number);
    if (!index.empty()) {
      printmsg(KQMSG_ENC_FIELD_INDEXED, index.c_str(), field);
      return refuse(msgno, KQMSG_ENC_FIELD_INDEXED);
    }
  } else {
    // The whole record can be encrypted only while no descriptor exists. Together with the head
    // test for single fields, this keeps the two kinds of node from mixing.
    if (fd->fd_encdesc != nullptr) {
      printmsg(KQMSG_ENC_WHOLE_EXISTS, path_of(fd));
      return refuse(msgno, KQMSG_ENC_WHOLE_EXISTS);
    }
    if (fd->fd_indexes != nullptr) {
      printmsg(KQMSG_ENC_WHOLE_INDEXED, path_of(fd));
      return refuse(msgno, KQMSG_ENC_WHOLE_INDEXED);
    }
  }
  EncDesc *node = new_node(number, alg, key, password, field != nullptr ? field : "");
  // Walking the address of each link makes an empty chain no special case: tail then points at
  // fd_encdesc itself.
  EncDesc **tail = &fd->fd_encdesc;
  while (*tail != nullptr)
    tail = &(*tail)->ed_next;
  *tail = node;
  push_front_copy(out, node);
  return 0;
}

// Unlinks one node after checking that it exists, that the key is the one it was encrypted with,
// and that decryption is not switched off for it. at holds the address of the link to the node, so
// the removal works the same at the head and further down.
int del_enc_field(fdesc *fd, fdesc *dict, const char *field, const std::string &key, const std::string &password,
                  EncDesc **out, int *msgno) {
  if (msgno != nullptr) *msgno = 0;
  EncDesc **at = &fd->fd_encdesc;
  int number = kAllFields;
  if (field != nullptr) {
    number = get_dict_field_no(dict, field);
    if (number == kNotInDict) {
      printmsg(KQMSG_ENC_NOT_IN_DICT, field);
      return refuse(msgno, KQMSG_ENC_NOT_IN_DICT);
    }
    // A number below 1 matches no node. Without that condition a special code from the dictionary
    // look-up could be taken for a node's field number.
    while (*at != nullptr && !(number >= 1 && (*at)->ed_field == number))
      at = &(*at)->ed_next;
    if (*at == nullptr) {
      printmsg(KQMSG_ENC_FIELD_NOT_ENCRYPTED, field);
      return refuse(msgno, KQMSG_ENC_FIELD_NOT_ENCRYPTED);
    }
  } else if (*at == nullptr || (*at)->ed_field != kAllFields) {
    printmsg(KQMSG_ENC_NO_WHOLE, path_of(fd));
    return refuse(msgno, KQMSG_ENC_NO_WHOLE);
  }
  EncDesc *node = *at;
  // The caller must name the very key id kept in the node, with the same upper and lower case.
  if (key != node->ed_keyid) {
    printmsg(KQMSG_ENC_WRONG_KEY, key.c_str());
    return refuse(msgno, KQMSG_ENC_WRONG_KEY);
  }
  if (key_usable(key, password, "del_enc_field") != 0) return refuse(msgno, KQMSG_KEY_NOT_ACTIVATED);
  // U_dec_rec honours the session's disable list, so while decryption is off a rewrite of the
  // records could not turn the stored values into clear text. The removal is refused until it is
  // switched on again.
  if (decryption_disabled(fd, number)) {
    if (number == kAllFields)
      printmsg(KQMSG_ENC_WHOLE_DISABLED, path_of(fd));
    else
      printmsg(KQMSG_ENC_FIELD_DISABLED, number, path_of(fd));
    return refuse(msgno, number == kAllFields ? KQMSG_ENC_WHOLE_DISABLED : KQMSG_ENC_FIELD_DISABLED);
  }
  *at = node->ed_next;
  // A password given with the request replaces the one in the node, so whoever receives the out
  // chain works with the one just proven.
  if (!password.empty()) put_text(node->ed_passwd, password);
  // The node is moved, not copied: it belongs to the out chain if there is one and is released
  // here otherwise.
  node->ed_next = out != nullptr ? *out : nullptr;
  if (out != nullptr)
    *out = node;
  else
    KQfree(node);
  return 0;
}

// Asks for a key's password while the key needs one; the key is active
// afterwards. 0, or the code that ended it.
int check_password(const std::string &key, std::string *out) {
  out->clear();
  // The first attempt uses an empty password, so a key that is already active, or that has no
  // password, is settled without a prompt.
  int rc = activate_key(key, "", 1, 0, nullptr);
  while (rc == ENC_E_NEEDPASS) {
    printmsg(KQMSG_ENCKEY_ASK_PASSWORD, key.c_str());
    // Hushed input covers just this one read and has to be switched back before anything else is
    // typed.
    set_input_hush(1);
    const STR line = velmora::input(':', kPasswordMax, 0);
    set_input_hush(0);
    printmsg(KQMSG_TRACE_TEXT, "\n");
    wipe(*out);
    out->assign(reinterpret_cast<const char *>(line.data), static_cast<std::size_t>(line.length > 0 ? line.length : 0));
    // The line buffer holds a second copy of the password, so it is wiped as soon as out has its
    // own.
    wipe(line.data, static_cast<std::size_t>(line.length > 0 ? line.length : 0));
    // An empty line ends the asking. rc is still ENC_E_NEEDPASS then, which goes back to the
    // caller without a message. A wrong password that yields another code also leaves the loop and
    // is reported below.
    if (line.length <= 0) break;
    rc = activate_key(key, out->c_str(), 1, 0, nullptr);
  }
  if (rc != 0 && rc != ENC_E_NEEDPASS && rc != ENC_E_ACTIVATED) {
    enclog(2, "check_password: %s\n", text(rc));
    printmsg(KQMSG_KEY_NOT_ACTIVATED, key.c_str(), text(rc));
    wipe(*out);
    return rc;
  }
  return rc == ENC_E_NEEDPASS ? rc : 0;
}

} // namespace

} // namespace velmora::enc

using namespace velmora;
using namespace velmora::enc;

extern "C" {

KQ_EXPORT void ENC_free_chain(EncDesc *chain) {
  // The next link must be read before the node is freed. The password is wiped first because freed
  // memory keeps its contents.
  while (chain != nullptr) {
    EncDesc *next = chain->ed_next;
    wipe(chain->ed_passwd, sizeof chain->ed_passwd);
    KQfree(chain);
    chain = next;
  }
}

KQ_EXPORT int openhash(fdesc *fd, const char *name, int dict) {
  const std::string text = name != nullptr ? name : "";
  const int rc = DBopenfile(fd, dict ? 4 : 0, dict ? "DICT" : "", static_cast<int>(text.size()), text.c_str());
  if (rc != 0) {
    printmsg(KQMSG_ENC_OPEN_FILE, dict ? "DICT file" : "DATA file", text.c_str());
    return -1;
  }
  return 0;
}

// Takes "field,algorithm,key" with an optional password behind it and returns 0 or 1, also where
// add_enc_field answers -1. A request with fewer than three parts returns 1 with no message and
// leaves msgno untouched.
KQ_EXPORT int add_encinfo(fdesc *fd, fdesc *dict, const char *request, char *names, EncDesc **out, int *msgno) {
  const std::string req = request != nullptr ? request : "";
  const std::string path = path_of(fd);
  const std::string ks = kKeystoreName;
  if (path.size() >= ks.size() && path.compare(path.size() - ks.size(), ks.size(), ks) == 0) {
    // The key store's records are encrypted whole with the system key,
    // which needs no password.
    if (req != kGenKeystore) return 1;
    fd->fd_encsys = 1;
    fd->fd_encver = 1;
    const SystemValues &sv = system_values();
    return add_enc_field(fd, dict, nullptr, sv.alg, sv.alias, "", out, msgno) == 0 ? 0 : 1;
  }
  std::vector<std::string> part = split_commas(req);
  if (part.size() < 3) return 1;
  // The password is everything after the third comma, so it may contain commas itself. For
  // "SALARY,aes256,K1,a,b" the offset is 6 + 6 + 2 + 3 = 17 and the password is "a,b".
  std::string password = part.size() > 3 ? req.substr(part[0].size() + part[1].size() + part[2].size() + 3) : "";
  if (part.size() <= 3 && check_password(part[2], &password) != 0) return 1;
  // The name is listed before the change is tried, so a field that is then refused appears in
  // names as well.
  add_name(names, part[0]);
  const char *field = part[0] == kWholeRecord ? nullptr : part[0].c_str();
  const int rc = add_enc_field(fd, dict, field, part[1].empty() ? kDefaultAlg : part[1], part[2], password, out, msgno);
  wipe(password);
  return rc == 0 ? 0 : 1;
}

// Takes "field,key" with an optional password. Its results differ from those of add_encinfo: 1 for
// a request with too few parts, and -1 for a failed password or a refusal.
KQ_EXPORT int del_encinfo(fdesc *fd, fdesc *dict, const char *request, char *names, EncDesc **out, int *msgno) {
  const std::string req = request != nullptr ? request : "";
  std::vector<std::string> part = split_commas(req);
  if (part.size() < 2) return 1;
  // Only two parts precede the password here: "SALARY,K1,a,b" gives the offset 6 + 2 + 2 = 10.
  std::string password = part.size() > 2 ? req.substr(part[0].size() + part[1].size() + 2) : "";
  if (part.size() <= 2 && check_password(part[1], &password) != 0) return -1;
  add_name(names, part[0]);
  const char *field = part[0] == kWholeRecord ? nullptr : part[0].c_str();
  const int rc = del_enc_field(fd, dict, field, part[1], password, out, msgno);
  wipe(password);
  return rc;
}

KQ_EXPORT int list_enc_fields(fdesc *fd) {
  if (fd->fd_encdesc == nullptr) {
    printmsg(KQMSG_ENC_FILE_NOT_ENCRYPTED, path_of(fd));
    return 0;
  }
  const SystemValues &sv = system_values();
  for (const EncDesc *d = fd->fd_encdesc; d != nullptr; d = d->ed_next) {
    // A node can name the system key by its alias or by its real name. Either way the listing
    // shows placeholders, so neither the name nor the algorithm is revealed.
    const bool sys = sv.alias == d->ed_keyid || sv.key_name == d->ed_keyid;
    const char *alg = sys ? "<sysalg>" : d->ed_alg;
    const char *key = sys ? "<syskey>" : d->ed_keyid;
    const bool off = decryption_disabled(fd, d->ed_field);
    if (d->ed_field == -1)
      printmsg(off ? KQMSG_ENC_LIST_WHOLE_DISABLED : KQMSG_ENC_LIST_WHOLE, alg, key);
    else
      printmsg(off ? KQMSG_ENC_LIST_FIELD_DISABLED : KQMSG_ENC_LIST_FIELD, d->ed_fldname, alg, key);
  }
  return 0;
}

} // extern "C"
