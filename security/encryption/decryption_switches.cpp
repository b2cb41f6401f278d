// The decryption switches of the session: DISABLE.DECRYPTION and
// ENABLE.DECRYPTION (and the BASIC statements of the same purpose) turn the
// automatic decryption of a file's encrypted fields off and on for this
// process; the stored data stays as it is.
#include "enc_internal.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "velmora/dbclose.h"
#include "velmora/fdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"

extern "C" {
extern int32_t STATUS; // the BASIC STATUS() value
}

namespace velmora::enc {
namespace {

constexpr int kAllFields = -1;

// The open file with its dictionary, closed when it goes.
struct OpenPair {
  fdesc data{}, dict{};
  bool data_open = false, dict_open = false;
  ~OpenPair() {
    if (dict_open) DBclose(&dict);
    if (data_open) DBclose(&data);
  }
};

// Splits "qualifier,name" (as the BASIC statements give a file) and opens
// the data file and its dictionary.
int open_pair(const std::string &file, OpenPair &p, bool quiet, int open_status, int open_msg) {
  if (openhash(&p.data, file.c_str(), 0) != 0) {
    if (quiet) STATUS = open_status;
    else printmsg(open_msg, file.c_str());
    return -1;
  }
  p.data_open = true;
  return 0;
}

int open_dict(const std::string &file, OpenPair &p, bool quiet, int open_status, int open_msg) {
  if (openhash(&p.dict, file.c_str(), 1) != 0) {
    if (quiet) STATUS = open_status;
    else printmsg(open_msg, file.c_str());
    return -1;
  }
  p.dict_open = true;
  return 0;
}

// The field names a switch works on: the given list, or (none or "ALL")
// every field of the chain.
std::vector<std::string> switch_fields(const fdesc *fd, const char *fields) {
  if (fields != nullptr && *fields != '\0' && std::strcmp(fields, "ALL") != 0) return split_marks(fields, ',');
  std::vector<std::string> all;
  for (const EncDesc *d = fd->fd_encdesc; d != nullptr; d = d->ed_next)
    if (d->ed_field >= 1) all.emplace_back(d->ed_fldname);
  return all;
}

bool in_chain(const fdesc *fd, int number) {
  for (const EncDesc *d = fd->fd_encdesc; d != nullptr; d = d->ed_next)
    if (number >= 1 && d->ed_field == number) return true;
  return false;
}

void say(bool quiet, int status, int msg, const std::string &arg) {
  if (quiet)
    STATUS = status;
  else
    printmsg(msg, arg.c_str());
}


// The number of an encrypted field a switch names, or nothing (said) when
// the dictionary lacks the name or the file does not encrypt the field.
std::optional<int> encrypted_field(OpenPair &p, const std::string &name, int quiet) {
  const int number = get_dict_field_no(&p.dict, name);
  if (number == kNotInDict) {
    say(quiet, 7, KQMSG_ENC_NOT_IN_DICT, name);
    return std::nullopt;
  }
  if (!in_chain(&p.data, number)) {
    say(quiet, 5, KQMSG_ENC_FIELD_NOT_ENCRYPTED, name);
    return std::nullopt;
  }
  return number;
}

} // namespace
} // namespace velmora::enc

using namespace velmora;
using namespace velmora::enc;

extern "C" {

KQ_EXPORT int disable_dec_field(const char *file_in, const char *fields, int quiet) {
  const std::string file = file_in != nullptr ? file_in : "";
  OpenPair p;
  if (open_pair(file, p, quiet, 2, KQMSG_ENC_DISABLE_OPEN) != 0) return -1;
  if ((VOC.fd_isopen && p.data.fd_mf.mf_path != nullptr && VOC.fd_mf.mf_path != nullptr &&
       std::strcmp(p.data.fd_mf.mf_path, VOC.fd_mf.mf_path) == 0) ||
      file == "VOC") {
    say(quiet, 3, KQMSG_ENC_DISABLE_VOC, file);
    return -1;
  }
  if (p.data.fd_encdesc == nullptr) {
    say(quiet, 3, KQMSG_ENC_FILE_NOT_ENCRYPTED, file);
    return -1;
  }
  if (p.data.fd_encdesc->ed_field == kAllFields) {
    say(quiet, 4, KQMSG_ENC_DISABLE_WHOLE, file);
    return -1;
  }
  if (open_dict(file, p, quiet, 2, KQMSG_ENC_DISABLE_OPEN) != 0) return -1;
  DisableEnt *e = find_disable_entry(&p.data);
  if (e == nullptr) {
    disable_entries().push_back(DisableEnt{});
    e = &disable_entries().back();
    e->file_id = static_cast<int32_t>(p.data.fd_encid);
  }
  int result = 0;
  for (const std::string &name : switch_fields(&p.data, fields)) {
    const std::optional<int> found = encrypted_field(p, name, quiet);
    if (!found) {
      result = -1;
      break;
    }
    const int number = *found;
    if (disable_entry_holds(*e, number)) {
      say(quiet, 1, KQMSG_ENC_ALREADY_DISABLED, name);
      result = -2;
      continue;
    }
    e->fields.insert(e->fields.begin(), number);
    say(quiet, 0, KQMSG_ENC_DISABLED, name);
    result = 0;
    write_audit(AUDIT_DISABLE, 0, "", "file %s, field %s", file.c_str(), name.c_str());
  }
  prune_disable_entries();
  return result;
}

KQ_EXPORT int enable_dec_field(const char *file_in, const char *fields, int quiet) {
  const std::string file = file_in != nullptr ? file_in : "";
  OpenPair p;
  if (open_pair(file, p, quiet, 2, KQMSG_ENC_ENABLE_OPEN) != 0) return -1;
  if (p.data.fd_encdesc == nullptr) {
    say(quiet, 3, KQMSG_ENC_FILE_NOT_ENCRYPTED, file);
    return -1;
  }
  if (open_dict(file, p, quiet, 2, KQMSG_ENC_ENABLE_OPEN) != 0) return -1;
  DisableEnt *e = find_disable_entry(&p.data);
  int result = 0;
  for (const std::string &name : switch_fields(&p.data, fields)) {
    const std::optional<int> found = encrypted_field(p, name, quiet);
    if (!found) {
      result = -1;
      break;
    }
    const int number = *found;
    bool was = false;
    if (e != nullptr) {
      for (auto it = e->fields.begin(); it != e->fields.end(); ++it)
        if (*it == number) {
          e->fields.erase(it);
          was = true;
          break;
        }
      // A whole-file switch gives way to the fields that stay off.
      if (!was && disable_entry_holds(*e, number)) {
        std::erase(e->fields, kAllFields);
        for (const EncDesc *d = p.data.fd_encdesc; d != nullptr; d = d->ed_next)
          if (d->ed_field >= 1 && d->ed_field != number) e->fields.push_back(d->ed_field);
        was = true;
      }
    }
    if (!was) {
      say(quiet, 1, KQMSG_ENC_NOT_DISABLED, name);
      result = -2;
      continue;
    }
    say(quiet, 0, KQMSG_ENC_ENABLED, name);
    result = 0;
    write_audit(AUDIT_ENABLE, 0, "", "file %s, field %s", file.c_str(), name.c_str());
  }
  prune_disable_entries();
  return result;
}

} // extern "C"
