// Moving keys and descriptors to another machine, and keeping them after
// this machine's identity changed. The key store and the descriptor file
// are bound to one machine by its tag and encrypted with the system key;
// export writes every key record and descriptor into a portable file under
// a transfer key made of the master key and a pass phrase, import reads it
// back (renaming owners and paths on the way), and re-tag stamps this
// machine's tag into the records in place.
//
// Export file: entries of a big-endian 32-bit length (the entry's whole
// length) followed by the field form of the id, 0xF8 and the field form of
// the record; the key entries, four 0xFF bytes, the descriptor entries.
#include "enc_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/fdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"
#include "velmora/output_buffer.h"

namespace velmora::enc {
namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

// Seal, unseal, make_transfer_key and both exported transfer functions must agree on this id,
// because it is how the session's key list finds the transfer key.
constexpr const char *kTransferKid = "&TRANSFER.KEY&";
// Parts the sealed id from the sealed record. The reader splits at the last such byte, so a sealed
// record must not contain it.
constexpr unsigned char kSplit = 0xF8;
// Applied only when the caller passes limit as true, as the two re-tag functions do; export reads
// stores of whatever size.
constexpr int kMaxRecords = 10240;
constexpr std::size_t kTransferPassMax = 255;
// Four length bytes and at least one byte of body. A smaller total would give the reader an empty
// or negative body size.
constexpr int kMinEntry = 5;
// Longest reply without its terminator, so reply buffers are declared one byte larger.
constexpr int kReplyMax = 255;

// Each pair points into the string the caller gave to q7enc_add_chpath or q7enc_add_chown and no
// copy is made, so those strings must stay alive and unchanged until the import has ended.
std::list<std::pair<const char *, const char *>> g_path_changes, g_owner_changes;

void say(const char *text) {
  std::fputs(text, velmora::error_output());
}

void trace(const std::string &text) {
  printmsg(KQMSG_TRACE_TEXT, text.c_str());
}

std::string text_of(const STR &s) {
  // Copies by length, so bytes of zero inside a record survive; a negative length counts as empty.
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length > 0 ? s.length : 0));
}

// The switches of one step, cleared (and the system key given back) when
// it ends.
struct StoreSwitches {
  // Members are released in reverse order, so the system key goes back before the switches are
  // cleared. As this happens in the destructor, each early return of a step is covered as well.
  SwitchOn tagless{ignore_tag};
  SwitchOn full{ENC_allow_full_rec};
  SwitchOn write{ENC_allow_write};
  SystemKeyActive system;
};

// Every record of a file, as its reads give them; -1 scan failure, -2 more
// than the limit.
int read_every_record(fdesc *fd, Records *out, bool limit) {
  DBscanhandle h{};
  STR id{0, nullptr}, rec{0, nullptr};
  std::vector<std::string> ids;
  int r = DBscan(fd, 1, &id, &rec, 0, 1, nullptr, &h);
  // A first result of -1 means there is nothing to scan. It is no failure: the loop is skipped and
  // the caller gets an empty list with result 0.
  if (r != 0 && r != -1) return -1;
  while (r == 0) {
    ids.push_back(text_of(id));
    r = DBscan(fd, 0, &id, &rec, 0, 1, nullptr, &h);
  }
  // The handle opened by the first call is closed here, before any record is read and before the
  // limit can end the function.
  DBscan(fd, -1, &id, &rec, 0, 1, nullptr, &h);
  // Checked before the first record is read, so a refused store leaves no clear records in memory.
  // Exactly 10240 ids pass, 10241 give -2.
  if (limit && ids.size() > static_cast<std::size_t>(kMaxRecords)) return -2;
  for (const std::string &i : ids) {
    int status = 0;
    STR r2 = DBread(fd, view_of(i), &status);
    // An id whose record cannot be read is left out without a message, so out may hold fewer
    // entries than the scan found.
    if (status == 0) out->emplace_back(i, text_of(r2));
    // The buffer may hold a decrypted key record, so it is cleared before it goes back to the
    // allocator. The copy in out is the caller's to wipe.
    wipe(r2.data, static_cast<std::size_t>(r2.length > 0 ? r2.length : 0));
    KQfree(r2.data);
  }
  return 0;
}

std::vector<std::string> fields_of(const std::string &rec) {
  std::vector<std::string> f = split_marks(rec, AM);
  return f;
}

// The reverse of split_marks: marks go only between fields, so empty fields keep their place. The
// fields "a", "" and "b" give a, mark, mark, b.
std::string join(const std::vector<std::string> &f, unsigned char mark) {
  std::string s;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i) s.push_back(static_cast<char>(mark));
    s += f[i];
  }
  return s;
}

std::string tag_text() {
  // A null tag becomes empty text, because building a std::string from a null pointer is not
  // allowed.
  const char *t = get_machine_tag_str();
  return t != nullptr ? t : "";
}

// Appends the key records in clear to out. They are sealed only in write_entries, and
// q7enc_key_export wipes them at the end whether or not the export worked.
int export_keystore(Records *out) {
  if (open_keystore() != 0) {
    trace("Open keystore error.\n");
    return -1;
  }
  StoreSwitches sw;
  Records recs;
  if (read_every_record(keystore_file(), &recs, false) != 0) {
    trace("Keystore scan initialization error.\n");
    return -1;
  }
  if (recs.empty()) trace("Keystore is empty.\n");
  for (auto &[id, rec] : recs) {
    std::vector<std::string> f = fields_of(rec);
    // Makes index 9, the machine tag, exist in a short record: one of 7 fields gets three empty
    // ones. Fields past the tenth would be dropped.
    f.resize(10);
    // This machine's tag means nothing on the target, so a placeholder travels in its place;
    // remap_key_record puts the importing machine's tag there.
    f[9] = "NULL";
    out->emplace_back(id, join(f, AM));
    wipe(rec);
  }
  return 0;
}

int export_encinfo(Records *out) {
  SwitchOn tagless(ignore_tag);
  if (open_encinfo() != 0) return -1;
  fdesc *ei = encinfo_file();
  // massage_encinfo is applied only to a descriptor file opened as a system-encrypted one, so
  // anything else is refused before a record is read.
  if (!ei->fd_encsys) {
    say("$ENCINFO& is not a valid system keystore.\n");
    return -1;
  }
  Records recs;
  if (read_every_record(ei, &recs, false) != 0) {
    trace("&ENCINFO& scan initialization error.\n");
    write_audit(AUDIT_RETAG, 1, "", "export encinfo failed");
    return -1;
  }
  for (auto &[id, body] : recs) {
    // The extra byte keeps the allocation above zero for an empty body. massage_encinfo works on
    // this STR in place, which is why the result is taken from b and not from body.
    STR b{static_cast<int32_t>(body.size()), static_cast<unsigned char *>(KQmalloc(body.size() + 1))};
    std::memcpy(b.data, body.data(), body.size());
    // Mode 0 turns the stored form into the clear one, and mode 1 in import_encinfo does the
    // opposite. A record that cannot be decoded is reported and skipped, and the export still
    // counts as successful.
    if (massage_encinfo(ei, &b, 0) != 0) {
      std::fprintf(velmora::error_output(),
                   "Error in cipheradm -export: cannot decrypt record \"%s\" in ENCINFO,  ignored.\n", id.c_str());
      continue;
    }
    out->emplace_back(id, text_of(b));
    KQfree(b.data);
  }
  write_audit(AUDIT_RETAG, 0, "", "export encinfo successful");
  return 0;
}

// The session's transfer key: its password is the salt, the master key and
// the pass phrase, so that both ends need the same master key and phrase.
int make_transfer_key(const std::string &mek, const std::string &phrase) {
  // Entries left by an earlier transfer in this session go first, so that a key made from another
  // phrase cannot be picked up under the same id.
  drop_key_entries(kTransferKid);
  const SystemValues &sv = system_values();
  // The order of the parts and the cut at 255 bytes are part of the file format: import runs this
  // same function, and a change to either would make existing export files undecryptable. The
  // phrase stands last, so it is what a long password loses first.
  std::string pass = (std::string(reinterpret_cast<const char *>(sv.salt), kSaltLen) + mek + phrase)
                         .substr(0, kTransferPassMax);
  KeyRec rec;
  int rc = new_key(kTransferKid, pass, &rec, 1);
  wipe(pass);
  PKey *p = nullptr;
  if (rc == 0) rc = new_pkey(rec, kDefaultAlg, &p);
  if (rc != 0) {
    std::fprintf(velmora::error_output(), "Failed to create export/import key: %s\n", ENC_get_err_text(static_cast<uint32_t>(rc)));
    return -1;
  }
  // From here on seal and unseal reach the key through its id alone, until drop_key_entries
  // removes it.
  add_key_entry(rec, p, 1);
  return 0;
}

// The id and the record are sealed by separate calls, so that the reader can split an entry at the
// separator byte before it decrypts anything.
bool seal(const std::string &clear, std::string *out) {
  STR enc{0, nullptr};
  if (ENC_enc(reinterpret_cast<const unsigned char *>(clear.data()), static_cast<int>(clear.size()), &enc,
              kDefaultAlg, kTransferKid, nullptr, 0) != 0)
    return false;
  out->assign(reinterpret_cast<const char *>(enc.data), static_cast<std::size_t>(enc.length));
  return true;
}

bool unseal(const std::string &sealed, std::string *out) {
  STR clear{0, nullptr};
  if (ENC_dec(static_cast<int>(sealed.size()), reinterpret_cast<const unsigned char *>(sealed.data()), &clear,
              kDefaultAlg, kTransferKid, nullptr, 0) != 0)
    return false;
  out->assign(reinterpret_cast<const char *>(clear.data), static_cast<std::size_t>(clear.length));
  // ENC_dec's buffer holds clear text, possibly a key record, so it is cleared once the copy is
  // made.
  wipe(clear.data, static_cast<std::size_t>(clear.length));
  return true;
}

bool yes_to(const std::string &question) {
  // Starts as an empty string, and only a lone y in either case counts as consent; an empty reply
  // therefore means no.
  char reply[kReplyMax + 1] = "";
  q7enc_get_input(question.c_str(), reply);
  return std::strcmp(reply, "y") == 0 || std::strcmp(reply, "Y") == 0;
}

bool write_entries(FILE *f, const Records &recs, const char *name) {
  for (const auto &[id, rec] : recs) {
    std::string sid, srec;
    if (!seal(id, &sid) || !seal(rec, &srec)) {
      say("Unable to encrypt data.\n");
      return false;
    }
    const std::string body = sid + static_cast<char>(kSplit) + srec;
    // The length counts its own four bytes. With a sealed id of 10 bytes and a sealed record of 27
    // the body is 38 and the total 42, written as 00 00 00 2A.
    const uint32_t total = static_cast<uint32_t>(body.size() + 4);
    const unsigned char len[4] = {static_cast<unsigned char>(total >> 24), static_cast<unsigned char>(total >> 16),
                                  static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total)};
    if (std::fwrite(len, 1, 4, f) != 4 || std::fwrite(body.data(), 1, body.size(), f) != body.size()) {
      std::fprintf(velmora::error_output(), "Unable write to file %s.\n", name);
      return false;
    }
  }
  return true;
}

int write_export_file(const std::string &name, const Records &keys, const Records &infos) {
  // Opening for reading is only a test of existence. It has to come before the "wb" open below,
  // which empties an existing file at once.
  if (FILE *probe = std::fopen(name.c_str(), "r")) {
    std::fclose(probe);
    // A refusal returns -1 like an error, so the whole export is then reported and audited as
    // failed.
    if (!yes_to("File " + name + " exists, would you like to overwrite it? [y]es, [n]o:")) return -1;
  }
  FILE *f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(velmora::error_output(), "%s: %s.\n", name.c_str(), std::strerror(errno));
    return -1;
  }
  // The reader looks only at the first byte, 0xFF. An entry's length would have to reach
  // 0xFF000000 to be mistaken for it.
  static const unsigned char separator[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  bool ok = write_entries(f, keys, name.c_str());
  ok = ok && std::fwrite(separator, 1, 4, f) == 4;
  ok = ok && write_entries(f, infos, name.c_str());
  // fclose stands first in the condition so that the file is closed even after a failed write. Its
  // result counts because buffered data may only reach the disk here. After a failure the partial
  // file stays in place.
  ok = std::fclose(f) == 0 && ok;
  return ok ? 0 : -1;
}

// One entry's length word; false at the end of the file.
bool read_length(FILE *f, unsigned char len[4], bool *end) {
  // A count of 0 is the end between two entries, while 1 to 3 bytes mean a file cut off inside a
  // length word. Only the caller can tell whether an end is acceptable at that point.
  const std::size_t got = std::fread(len, 1, 4, f);
  *end = got == 0;
  return got == 4;
}

// Reads and decrypts the whole file into memory. The caller touches the stores only after this
// returns 0, so a damaged file or a wrong phrase changes nothing in them.
int read_export_file(const std::string &name, Records *keys, Records *infos) {
  FILE *f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(velmora::error_output(), "%s: %s\n", name.c_str(), std::strerror(errno));
    return -1;
  }
  // Closes the file on each of the many returns of the loop below.
  struct Close {
    FILE *f;
    ~Close() { std::fclose(f); }
  } close{f};
  bool second = false;
  for (;;) {
    unsigned char len[4];
    bool end = false;
    if (!read_length(f, len, &end)) {
      // The end is valid only after the separator, so a file cut off before its descriptor part is
      // refused. A file with no descriptors still ends in the separator and passes.
      if (end && second) return 0;
      say("Invalid data found.\n");
      return -1;
    }
    // Accepted once. A second separator falls through to the length test, where its four 0xFF
    // bytes read as -1 and are refused.
    if (!second && len[0] == 0xFF) {
      second = true;
      continue;
    }
    const int32_t total = static_cast<int32_t>((uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) |
                                               (uint32_t{len[2]} << 8) | uint32_t{len[3]});
    // The signed value makes lengths from 0x80000000 on negative, so this one test catches them
    // too, before the subtraction and the allocation below.
    if (total < kMinEntry) {
      say("Invalid data found.\n");
      return -1;
    }
    // The length word is already consumed, so a total of 42 leaves 38 bytes to read.
    std::string body(static_cast<std::size_t>(total - 4), '\0');
    if (std::fread(body.data(), 1, body.size(), f) != body.size()) {
      say("Invalid data found.\n");
      return -1;
    }
    const std::size_t at = body.rfind(static_cast<char>(kSplit));
    if (at == std::string::npos) {
      say("Invalid data found in input file.\n");
      return -1;
    }
    std::string id, rec;
    if (!unseal(body.substr(0, at), &id) || !unseal(body.substr(at + 1), &rec)) {
      say("Unable to decrypt the data in input file.\n");
      say("Unable to decrypt data.\n");
      return -1;
    }
    (second ? infos : keys)->emplace_back(id, rec);
  }
}

// Whole names only, and the first hit ends the search. Later additions stand first in the list, so
// the newest rule for a name wins, and a result is not mapped again.
std::string owner_change(const std::string &name) {
  for (const auto &[from, to] : g_owner_changes)
    if (name == from) return to;
  return name;
}

std::string path_change(const std::string &path) {
  for (const auto &[from, to] : g_path_changes) {
    // Compares leading characters only. With the pair "/old/" and "/new/", the path
    // "/old/app/data" becomes "/new/app/data"; a path with no matching pair comes back unchanged.
    const std::size_t n = std::strlen(from);
    if (path.compare(0, n, from) == 0) return to + path.substr(n);
  }
  return path;
}

std::string remap_key_record(const std::string &rec) {
  std::vector<std::string> f = fields_of(rec);
  // Guarantees that indexes 0, 3, 5 and 9 used below exist, even for a record with fewer fields.
  f.resize(10);
  f[0] = owner_change(f[0]);
  // Fields 3 and 5 are lists divided by value marks inside one field, so each is split, mapped
  // entry by entry and joined again. Empty entries are passed over and keep their position.
  std::vector<std::string> files = split_marks(f[3], VM), grantees = split_marks(f[5], VM);
  for (auto &p : files)
    if (!p.empty()) p = path_change(p);
  for (auto &g : grantees)
    if (!g.empty()) g = owner_change(g);
  f[3] = join(files, VM);
  f[5] = join(grantees, VM);
  // Binds the record to the importing machine, replacing the "NULL" that export left here.
  f[9] = tag_text();
  return join(f, AM);
}

// The answer to "exists, overwrite?": all answers from "A" on, none after
// "N".
struct Overwrite {
  // The two flags outlive a single question. The loops test none themselves and stop there, so
  // after "N" even records that do not exist yet are left unwritten.
  bool all = false, none = false;
  // True when the record may be written.
  bool ask(const std::string &question) {
    if (all) return true;
    char reply[kReplyMax + 1] = "";
    q7enc_get_input(question.c_str(), reply);
    // Case matters here: "A" and "N" decide for the rest, "y" only for this record, and any other
    // reply, "n" and an empty one included, skips just this record.
    if (std::strcmp(reply, "A") == 0) all = true;
    if (std::strcmp(reply, "N") == 0) none = true;
    return all || std::strcmp(reply, "y") == 0;
  }
};

// Learns this by a full read, so the returned record may be clear key material and is wiped before
// it is freed.
bool exists(fdesc *fd, const std::string &id) {
  int status = 0;
  STR r = DBread(fd, view_of(id), &status);
  wipe(r.data, static_cast<std::size_t>(r.length > 0 ? r.length : 0));
  KQfree(r.data);
  return status == 0;
}

// Returns -1 only when the store cannot be opened. A failed write is reported for its key and the
// loop goes on, so 0 does not mean that every key was written.
int import_keystore(const Records &keys, Overwrite &answer) {
  if (open_keystore() != 0) {
    trace("Open keystore error.\n");
    write_audit(AUDIT_RETAG, 1, "", "import keystore failed");
    return -1;
  }
  // Must be in force for both the existence check and the write, and lasts until the function
  // returns.
  StoreSwitches sw;
  for (const auto &[id, rec] : keys) {
    if (answer.none) break;
    const std::string mapped = remap_key_record(rec);
    if (exists(keystore_file(), id) &&
        !answer.ask("Key " + id + " exists, would you like to overwrite it? [y]es, [n]o, [A]ll, [N]one:"))
      continue;
    int status = 0;
    if (DBwrite(keystore_file(), view_of(id), view_of(mapped), 0, &status) == 0)
      std::fprintf(velmora::error_output(), "Import key %s successful.\n", id.c_str());
    else
      std::fprintf(velmora::error_output(), "Write error, import key %s failed.\n", id.c_str());
  }
  return 0;
}

int import_encinfo(const Records &infos, Overwrite &answer) {
  SwitchOn tagless(ignore_tag);
  if (open_encinfo() != 0) return -1;
  fdesc *ei = encinfo_file();
  if (!ei->fd_encsys) {
    say("$ENCINFO& is not a valid system keystore.\n");
    return -1;
  }
  // "N" given for the keys applies to the keys alone, so the descriptors are asked about again.
  // The all flag is kept: "A" given for a key also overwrites existing descriptors.
  answer.none = false;
  SwitchOn write(ENC_allow_write);
  for (const auto &[id, text] : infos) {
    if (answer.none) break;
    if (exists(ei, id) &&
        !answer.ask("Encinfo " + id + " exists, would you like to overwrite it? [y]es, [n]o, [A]ll, [N]one:"))
      continue;
    STR b{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
    std::memcpy(b.data, text.data(), text.size());
    // The file carries the clear form, so the body is encoded on this machine before it is
    // written. A record that fails is reported and the next one is tried.
    if (massage_encinfo(ei, &b, 1) != 0) {
      std::fprintf(velmora::error_output(), "Encryption error, import encinfo %s failed.\n", id.c_str());
      continue;
    }
    int status = 0;
    if (DBwrite(ei, view_of(id), b, 0, &status) == 0)
      std::fprintf(velmora::error_output(), "Import encinfo %s successful.\n", id.c_str());
    else
      std::fprintf(velmora::error_output(), "Write error, import encinfo %s failed.\n", id.c_str());
    KQfree(b.data);
  }
  return 0;
}

// Master key and pass phrase of a transfer: 0 when the master key is the
// installed one and the transfer key is made.
int begin_transfer(STR mek, STR phrase) {
  std::string key = text_of(mek), pass = text_of(phrase);
  // The key list must exist before make_transfer_key can add to it, and the given master key is
  // checked before it is used to build anything.
  int rc = ensure_key_list() != 0 || verify_master_key(key.c_str()) != 0 ? -1 : 0;
  if (rc == 0) rc = make_transfer_key(key, pass);
  wipe(key);
  wipe(pass);
  return rc;
}

} // namespace
} // namespace velmora::enc

using namespace velmora;
using namespace velmora::enc;

extern "C" {

// The reply buffer must hold kReplyMax + 1 bytes, 255 characters and the terminator.
KQ_EXPORT int q7enc_get_input(const char *prompt, char *reply) {
  std::string p = prompt != nullptr ? prompt : "";
  // The prompt is cut at its last colon because input() is handed a colon of its own. Earlier
  // colons, such as one in a file name, stay.
  const std::size_t colon = p.rfind(':');
  if (colon != std::string::npos) p.resize(colon);
  std::fputs(p.c_str(), velmora::error_output());
  std::fflush(stderr);
  const STR line = velmora::input(':', kReplyMax, 0);
  const std::size_t n = static_cast<std::size_t>(line.length > 0 ? line.length : 0);
  std::memcpy(reply, line.data, n);
  reply[n] = '\0';
  return 0;
}

// Splits "from,to" at the first comma by writing a terminator into the caller's string, so the
// argument must be writable. Text without a comma, or null, is ignored and still returns 0.
KQ_EXPORT int q7enc_add_chpath(char *change) {
  char *comma = change != nullptr ? std::strchr(change, ',') : nullptr;
  if (comma == nullptr) return 0;
  *comma = '\0';
  // Added at the front, so a later change is tried before an earlier one.
  g_path_changes.emplace_front(change, comma + 1);
  return 0;
}

// Same splitting and lifetime rules as q7enc_add_chpath; the pairs serve both the owner field and
// the grantee list.
KQ_EXPORT int q7enc_add_chown(char *change) {
  char *comma = change != nullptr ? std::strchr(change, ',') : nullptr;
  if (comma == nullptr) return 0;
  *comma = '\0';
  g_owner_changes.emplace_front(change, comma + 1);
  return 0;
}

KQ_EXPORT int q7enc_key_export(STR mek, STR phrase, STR file) {
  Records keys, infos;
  // Each step runs only while rc is 0, but the clean-up, the audit record and the message below
  // are reached on every path.
  int rc = begin_transfer(mek, phrase);
  if (rc == 0) rc = export_keystore(&keys);
  if (rc == 0) rc = export_encinfo(&infos);
  if (rc == 0) rc = write_export_file(text_of(file), keys, infos);
  for (auto &[id, rec] : keys)
    wipe(rec);
  // Takes the transfer key out of the session, also when making it or a later step failed.
  drop_key_entries("&TRANSFER.KEY&");
  write_audit(AUDIT_PROCESS_STORE, rc == 0 ? 0 : 1, "", rc == 0 ? "export keystore successful" : "export keystore failed");
  say(rc == 0 ? "\nExport keystore/encinfo successful.\n" : "\nExport keystore/encinfo failed.\n");
  return rc == 0 ? 0 : -1;
}

KQ_EXPORT int q7enc_key_import(STR mek, STR phrase, STR file) {
  Records keys, infos;
  // One object serves both imports, which is how an "A" carries over from the keys to the
  // descriptors.
  Overwrite answer;
  int rc = begin_transfer(mek, phrase);
  if (rc == 0) rc = read_export_file(text_of(file), &keys, &infos);
  // Keys are written before descriptors. If the descriptor step fails, the keys already written
  // stay; nothing is rolled back.
  if (rc == 0) rc = import_keystore(keys, answer);
  if (rc == 0) rc = import_encinfo(infos, answer);
  for (auto &[id, rec] : keys)
    wipe(rec);
  drop_key_entries("&TRANSFER.KEY&");
  write_audit(AUDIT_PROCESS_STORE, rc == 0 ? 0 : 1, "", rc == 0 ? "import keystore successful" : "import keystore failed");
  say(rc == 0 ? "\nImport keystore/encinfo successful.\n" : "\nImport keystore/encinfo failed.\n");
  return rc == 0 ? 0 : -1;
}

KQ_EXPORT int retag_keystore(void) {
  std::fputs("Processing key store file...\n", stdout);
  if (ensure_key_list() != 0 || open_keystore() != 0) {
    trace("Open keystore error.\n");
    write_audit(AUDIT_RETAG, 1, "", "Key store retag failed");
    return -1;
  }
  // Without the tag check switched off, records that still carry the former machine's tag could
  // not be read in order to be stamped anew.
  StoreSwitches sw;
  Records recs;
  const int r = read_every_record(keystore_file(), &recs, true);
  if (r != 0) {
    trace(r == -2 ? "Too many keys to process.\n" : "Keystore scan initialization error.\n");
    write_audit(AUDIT_RETAG, 1, "", "Key store retag failed");
    return -1;
  }
  if (recs.empty()) trace("Keystore is empty.\n");
  // Fetched once before the loop, so all records get the same tag.
  const std::string tag = tag_text();
  for (auto &[id, rec] : recs) {
    std::printf("Processing key %.*s...\n", static_cast<int>(id.size()), id.c_str());
    std::vector<std::string> f = fields_of(rec);
    f.resize(10);
    f[9] = tag;
    const std::string out = join(f, AM);
    int status = 0;
    // A failed write is reported and the remaining keys are still processed; the function returns
    // 0 and audits success even then.
    if (DBwrite(keystore_file(), view_of(id), view_of(out), 0, &status) != 0)
      std::printf("Write key %.*s error, ignored.\n", static_cast<int>(id.size()), id.c_str());
    wipe(rec);
  }
  // Session entries loaded before the re-tag keep their records.
  write_audit(AUDIT_RETAG, 0, "", "Key store retag successful");
  return 0;
}

KQ_EXPORT int retag_encinfo(void) {
  std::fputs("Processing ENCINFO file...\n", stdout);
  // Stays on while the file is opened, read and decoded, because the stored descriptors carry the
  // former tag.
  SwitchOn tagless(ignore_tag);
  if (ensure_key_list() != 0 || open_encinfo() != 0) {
    enclog(2, "retag_encinfo: error open encinfo, %d\n", -1);
    write_audit(AUDIT_RETAG, 1, "", "encinfo store retag failed");
    return -1;
  }
  fdesc *ei = encinfo_file();
  if (!ei->fd_encsys) {
    enclog(2, "retag_encinfo: file is not system keystore\n");
    write_audit(AUDIT_RETAG, 1, "", "encinfo store retag failed");
    return -1;
  }
  Records recs;
  const int r = read_every_record(ei, &recs, true);
  if (r != 0) {
    trace(r == -2 ? "Too many keys to process.\n" : "ENCINFO scan initialization error.\n");
    write_audit(AUDIT_RETAG, 1, "", "encinfo store retag failed");
    return -1;
  }
  // Writing is allowed only after all records have been read, and is withdrawn when the function
  // returns.
  SwitchOn write(ENC_allow_write);
  for (auto &[id, body] : recs) {
    const int n = static_cast<int>(id.size());
    std::printf("Processing key %.*s...\n", n, id.c_str());
    STR b{static_cast<int32_t>(body.size()), static_cast<unsigned char *>(KQmalloc(body.size() + 1))};
    std::memcpy(b.data, body.data(), body.size());
    // The tag lies inside the encoded form, so a descriptor has to be decoded and encoded again,
    // unlike a key record, where one field is replaced.
    if (massage_encinfo(ei, &b, 0) != 0) {
      std::fprintf(velmora::error_output(), "retag: error decrypting key %.*s, ignored.\n", n, id.c_str());
      continue;
    }
    // Encoding stamps this machine's tag.
    if (massage_encinfo(ei, &b, 1) != 0) {
      std::fprintf(velmora::error_output(), "retag: error encrypting key %.*s, ignored.\n", n, id.c_str());
      continue;
    }
    int status = 0;
    if (DBwrite(ei, view_of(id), b, 0, &status) != 0)
      trace("retag: write key " + id + " error, ignored.\n");
    KQfree(b.data);
  }
  write_audit(AUDIT_RETAG, 0, "", "encinfo store retag successful");
  return 0;
}

} // extern "C"
