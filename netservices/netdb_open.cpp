// Remote database files: the open of a file on another host into an
// ordinary descriptor, its re-open on the server of a connection made
// again, its close, and the descriptor frame every operation on an open
// remote descriptor runs in.
//
// The open reply (code 20) fills the descriptor with the header values the
// local open would derive from the file's header; a dynamic file gets an
// OVER.30 part and paths ending "/DATA.30" and "/OVER.30"; each secondary
// index described in the reply (big-endian entries) becomes an index
// descriptor with a remote-descriptor entry of its own. A server of
// revision 0xA201 or later is asked for the file's encryption descriptors
// (code 90) afterwards.
#include <cerrno>
#include <cstring>
#include <string>

#include "remote_dbfile.h"
#include "velmora/dbblock.h"
#include "velmora/encryption.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/idxdesc.h"
#include "velmora/kqstr.h"
#include "velmora/numbers.h"
#include "velmora/netfile.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

// The weak declaration lets the program link without the encryption module. The symbol's address
// is then null, so calls to it here test it first.
extern "C" void ENC_free_encdesc(fdesc *fd) __attribute__((weak));

namespace velmora::net {

namespace {

constexpr int kOverPartMaxPath = 4096;
constexpr int kT30ImageSize = 56; // the largest information block (layout 5)
constexpr uint32_t kLayoutRevisionThree = 0x10C;
constexpr uint32_t kLayoutFiveBit = 0x200;
constexpr int kOlderSizeLimit = 255;
constexpr int kIndexNameMax = 127;
constexpr int kIndexFileName = 10;
constexpr int kIndexFixed = 24;
constexpr int kIndexLocaleFixed = 32;

// The SQL authorization id and name the last open sent.
std::string g_open_name;
// These three globals are shared by the opens on every connection. The id records which
// authorization the cached name belongs to, and open_user refetches the name when the two differ.
int32_t g_open_auth = 0;
bool g_open_cached = false;

// Only the low 16 bits decide the layout. For example 0x10B gives layout 1, 0x10C gives 3, and
// 0x20C gives 5 because bit 0x200 is set.
int header_layout(uint32_t revision_word) {
  const uint32_t r = revision_word & 0xFFFFu;
  if (r < kLayoutRevisionThree) return 1;
  return (r & kLayoutFiveBit) != 0 ? 5 : 3;
}

// The copy comes from KQmalloc, so whoever holds it must release it with KQfree. An empty string
// still yields a one-byte allocation holding the terminator.
char *copy_text(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// The user name an open sends: the connection's remote user id, else the
// local name of the last identify, replaced by the SQL authorization name
// whenever the authorization id has changed since.
std::string open_user(int connection) {
  // A user id configured on the connection goes out as it stands; the authorization check and the
  // removal of a domain prefix below do not apply to it.
  if (netconns[connection].user != nullptr) return netconns[connection].user;
  if (!g_open_cached) {
    g_open_name = identify_user_name();
    g_open_auth = identify_auth_id();
    g_open_cached = true;
  }
  const int32_t now = DBget_auth_id();
  if (now != g_open_auth) {
    // The returned name is copied into the global before it is freed here, and a null name becomes
    // an empty string.
    char *name = DBget_auth_name();
    g_open_name = name != nullptr ? name : "";
    KQfree(name);
    g_open_auth = now;
  }
  // The prefix is cut from a local copy, so the cached name keeps its full form. For example
  // "DOM\bob" is sent as "bob".
  std::string name = g_open_name;
  const size_t slash = name.find('\\');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

// Whether the reply has the open reply's shape for the revision.
bool open_shape(int32_t revision) {
  // The count must match exactly, and it depends on the revision because the size limit is a
  // further field. Checking the shape first is what lets read_open_reply fetch values by index
  // without testing each one.
  const int want = revision >= kRevSizeLimit ? kOpenFieldsWide : kOpenFields;
  if (net_reply_count != want) return false;
  for (int field = 1; field <= want; ++field) {
    const int i = field - 1;
    if (field == 17 || field == 21) {
      if (!reply_bytes(i)) return false;
    } else if (field == 5 || field == 9 || field == 10) {
      // Field numbers start at 1 while reply indexes start at 0, so field 5 is reply value 4.
      // These fields may also arrive as text from servers with wide offsets, the same condition
      // read_open_reply passes to reply_wide.
      if (!reply_int(i) && !(revision >= kRevWideOffsets && reply_bytes(i))) return false;
    } else if (field == 18) {
      if (!reply_int(i) && !(revision >= kRevThirdValue && reply_bytes(i))) return false;
    } else if (!reply_int(i)) {
      return false;
    }
  }
  return true;
}

// The header values of an open reply (fields numbered from 1).
struct OpenReply {
  // The members follow the order of the reply fields. The texts are strings of their own, so the
  // structure stays usable after clear_all has dropped the reply.
  int32_t result, status, file, word;
  int64_t modulus;
  int32_t separation, type, group;
  int64_t second, start;
  int32_t flags, indexes, over_file, mode, over_mode, privileges;
  std::string index_bytes;
  int64_t third;
  int32_t remote_word, program_word;
  std::string program;
  uint32_t revision_word;
  int32_t size_limit;
};

// Call this only after open_shape has accepted the reply for the same revision; the indexes and
// the choice between integer and text rest on that check.
OpenReply read_open_reply(int32_t revision) {
  OpenReply r{};
  r.result = reply_i(0);
  r.status = reply_i(1);
  r.file = reply_i(2);
  r.word = reply_i(3);
  reply_wide(4, revision >= kRevWideOffsets, &r.modulus);
  r.separation = reply_i(5);
  r.type = reply_i(6);
  r.group = reply_i(7);
  reply_wide(8, revision >= kRevWideOffsets, &r.second);
  reply_wide(9, revision >= kRevWideOffsets, &r.start);
  r.flags = reply_i(10);
  r.indexes = reply_i(11);
  r.over_file = reply_i(12);
  r.mode = reply_i(13);
  r.over_mode = reply_i(14);
  r.privileges = reply_i(15);
  r.index_bytes = reply_text(16);
  reply_wide(17, revision >= kRevThirdValue, &r.third);
  r.remote_word = reply_i(18);
  r.program_word = reply_i(19);
  r.program = reply_text(20);
  r.revision_word = static_cast<uint32_t>(reply_i(21));
  // Value 22 exists only in replies of the newer revision, so older servers get the fixed limit of
  // 255 and the index is not touched.
  r.size_limit = revision >= kRevSizeLimit ? (reply_i(22) & 0xFFFF) : kOlderSizeLimit;
  return r;
}

// ---- Secondary-index entries (most significant byte first) ----

uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint16_t be16(const unsigned char *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Rounds up to a multiple of four, as the entry's variable parts are padded: 5 becomes 8, while 0
// and 8 stay as they are.
size_t padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

// One index entry as the reply describes it.
struct IndexEntry {
  int32_t file;
  int32_t start;
  int32_t node;
  uint32_t flags;
  unsigned char type;
  unsigned char options[4];
  int name_length;
  unsigned char mode;
  uint32_t locale_kind;
  std::string locale;
  char file_name[kIndexFileName];
  std::string expression;
  std::string name;
  std::string server_path;
};

// Reads the entry at *at of the bytes; false when it runs past their end.
bool read_index_entry(const std::string &bytes, size_t *at, int32_t revision, IndexEntry *e) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t size = bytes.size();
  size_t p = *at;
  // The test of p against size comes first because the subtraction is unsigned and would wrap to a
  // huge number if p had passed the end.
  auto have = [&](size_t n) { return p <= size && size - p >= n; };
  if (!have(kIndexFixed)) return false;
  const unsigned char *h = b + p;
  e->file = static_cast<int32_t>(be32(h));
  e->start = static_cast<int32_t>(be32(h + 4));
  e->node = static_cast<int32_t>(be32(h + 8));
  e->flags = be32(h + 12);
  e->type = h[16];
  std::memcpy(e->options, h + 17, 4);
  e->name_length = h[21];
  e->mode = h[22];
  if (e->name_length > kIndexNameMax) return false;
  // The fixed part takes 24 bytes although its last decoded byte is at offset 22; the byte at
  // offset 23 is skipped.
  p += kIndexFixed;
  // Servers of the locale revision put 8 more bytes after the fixed part, a kind and a text
  // length, followed by the padded text. For older ones the locale stays empty and the file name
  // follows directly.
  if (revision >= kRevIndexLocale) {
    if (!have(kIndexLocaleFixed - kIndexFixed)) return false;
    e->locale_kind = be32(b + p);
    const size_t l = be32(b + p + 4);
    p += kIndexLocaleFixed - kIndexFixed;
    if (!have(padded(l))) return false;
    e->locale.assign(reinterpret_cast<const char *>(b + p), l);
    // The locale text is cut at its first zero byte, yet the cursor still advances by the full
    // padded length, so the next part is found at the right place.
    const size_t nul = e->locale.find('\0');
    if (nul != std::string::npos) e->locale.resize(nul);
    p += padded(l);
  }
  if (!have(kIndexFileName + 2)) return false;
  std::memcpy(e->file_name, b + p, kIndexFileName);
  // A two-byte length follows the ten-byte file name, and the expression bytes come straight after
  // it. They are taken by length, so zero bytes inside the expression are kept.
  const size_t expression = be16(b + p + kIndexFileName);
  p += kIndexFileName + 2;
  if (expression > 32767 || !have(padded(expression))) return false;
  e->expression.assign(reinterpret_cast<const char *>(b + p), expression);
  p += padded(expression);
  const auto n = static_cast<size_t>(e->name_length);
  if (!have(padded(n))) return false;
  e->name.assign(reinterpret_cast<const char *>(b + p), n);
  p += padded(n);
  // The server path has no length of its own, so a terminating zero must be found within the
  // remaining bytes or the entry is rejected.
  const void *nul = p < size ? std::memchr(b + p, 0, size - p) : nullptr;
  if (nul == nullptr) return false;
  const size_t text = static_cast<size_t>(static_cast<const unsigned char *>(nul) - (b + p));
  e->server_path.assign(reinterpret_cast<const char *>(b + p), text);
  // The terminator counts towards the padding: a path of 6 characters takes 7 bytes and moves the
  // cursor by 8. The last entry's padding may be absent from the field, which is why the new
  // position is limited to size.
  p += padded(text + 1);
  *at = p > size ? size : p;
  return true;
}

// Frees everything build_index_chain gives an index, including its entry in the remote-descriptor
// pool. The next link is read before the node is freed, and a null chain does nothing.
void free_index_chain(idxdesc *ix) {
  while (ix != nullptr) {
    idxdesc *next = ix->ix_next;
    if (netdesc *d = netdesc_find(ix->ix_fd.fd_mf.mf_fd - kRemoteBase)) release_entry(d);
    DBfreebuf(ix->ix_fd.fd_grpbuf, ix->ix_fd.fd_grpsize);
    KQfree(ix->ix_dict);
    KQfree(ix->ix_fd.fd_mf.mf_path);
    KQfree(ix->ix_fd.fd_collname);
    KQfree(ix);
    ix = next;
  }
}

// The index chain of the reply's entries for the data file's descriptor;
// false (nothing built) when the entries run past the field's end.
bool build_index_chain(fdesc *fd, const std::string &bytes, int count, int32_t revision, idxdesc **chain) {
  *chain = nullptr;
  // Appending through a pointer to the last link keeps the indexes in reply order, and it keeps
  // each finished node reachable from *chain, so a later bad entry can free all of them.
  idxdesc **tail = chain;
  // The data file's path must contain '!', since everything up to and including it becomes the
  // prefix of each index path. With "hostA!/u/F" and a server path "/u/I", the index gets
  // "hostA!/u/I".
  const std::string base = std::string(fd->fd_mf.mf_path, std::strchr(fd->fd_mf.mf_path, '!') + 1);
  const int connection = fd->fd_mf.mf_conn;
  size_t at = 0;
  for (int k = 0; k < count; ++k) {
    IndexEntry e{};
    if (!read_index_entry(bytes, &at, revision, &e)) {
      free_index_chain(*chain);
      *chain = nullptr;
      return false;
    }
    auto *ix = static_cast<idxdesc *>(KQcalloc(1, sizeof(idxdesc)));
    fdesc &x = ix->ix_fd;
    x.fd_mf.mf_open = 1;
    x.fd_mf.mf_mode = e.mode;
    x.fd_mf.mf_remote = 1;
    x.fd_mf.mf_conn = static_cast<uint16_t>(connection);
    x.fd_mf.mf_rfno = static_cast<uint16_t>(e.file);
    x.fd_mf.mf_path = copy_text(base + e.server_path);
    x.fd_type = FT_BTREE;
    x.fd_datastart = e.start;
    x.fd_grpsize = e.node;
    DBgetbuf(e.node);
    x.fd_idxflags = e.flags;
    x.fd_isopen = 1;
    x.fd_opencount = 1;
    x.fd_coll = e.locale_kind;
    if (!e.locale.empty()) x.fd_collname = copy_text(e.locale);
    ix->ix_kind = e.type;
    std::memcpy(ix->ix_flags, e.options, 4);
    std::memcpy(ix->ix_file, e.file_name, kIndexFileName);
    // The last byte is forced to zero, so at most nine characters of the file name survive even
    // when the reply filled all ten.
    ix->ix_file[kIndexFileName - 1] = '\0';
    // The length is stored separately because the expression is kept as raw bytes without a
    // terminator. An empty expression leaves ix_dict null from the zeroed allocation.
    ix->ix_dictlen = static_cast<int32_t>(e.expression.size());
    if (!e.expression.empty()) {
      ix->ix_dict = static_cast<unsigned char *>(KQmalloc(e.expression.size()));
      std::memcpy(ix->ix_dict, e.expression.data(), e.expression.size());
    }
    ix->ix_namelen = e.name_length;
    std::memcpy(ix->ix_name, e.name.data(), e.name.size());
    netdesc t = netdesc_template;
    t.kind = kDatabaseFile;
    t.connection = connection;
    t.remote = e.file;
    t.generation = netconns[connection].generation;
    t.buffer = nullptr;
    // The pool entry gets a copy separate from the descriptor's path, because free_index_chain
    // frees mf_path itself. When no entry can be had, the copy is freed here and the index stays
    // in the chain.
    t.path = copy_text(x.fd_mf.mf_path);
    netdesc *d = netdesc_alloc(&t);
    if (d == nullptr) {
      KQfree(t.path);
    } else {
      x.fd_mf.mf_fd = kRemoteBase + d->id;
    }
    *tail = ix;
    tail = &ix->ix_next;
  }
  return true;
}

// ---- Encryption descriptors ----

// Asks the server for the file's encryption descriptors (once, no retry)
// and builds the descriptor's chain from them; a failure is not reported.
void load_encryption(fdesc *fd, int32_t revision) {
  // State from an earlier open is dropped before the revision test, so a re-open on a server too
  // old for this request does not keep stale encryption descriptors.
  fd->fd_encid = 0;
  if (ENC_free_encdesc != nullptr) ENC_free_encdesc(fd);
  if (revision < kRevEncryption) return;
  arg_int(0, fd->fd_mf.mf_rfno);
  arg_int(1, kDbEncryptionInfo);
  const int status = send_call(fd->fd_mf.mf_conn, 2);
  // Any failure, or a reply with fewer than two values, just clears the call and returns. The file
  // stays open with fd_encid at zero.
  if (status != 0 || net_reply_count < 2) {
    clear_all();
    return;
  }
  std::string text;
  const kqrpc_arg &a = netreply[1];
  if (a.type == KQRPC_STRING && a.value.text != nullptr && a.length > 0)
    text.assign(a.value.text, static_cast<size_t>(a.length));
  else
    text = reply_text(1);
  clear_used(2);
  if (text.empty()) return;
  parse_encstr(fd, text.c_str());
  fd->fd_encid = 0xFFFFFFFFu; // the mark of a loaded encryption text
}

// The open and the re-open both set these three through here, so they stay consistent. The item
// header is 24 bytes in layout 5 and 12 in the others.
void set_layout(fdesc *fd, uint32_t revision_word) {
  fd->fd_magic = revision_word;
  fd->fd_layout = header_layout(revision_word);
  fd->fd_itemhdr = fd->fd_layout == 5 ? 24 : 12;
}

// Zero privileges give a null pointer rather than an empty record. Otherwise the descriptor takes
// ownership of both allocations, and they are released through DBfree_sqlinfo.
sqlfinfo *privilege_record(int32_t privileges) {
  if (privileges == 0) return nullptr;
  auto *info = static_cast<sqlfinfo *>(KQcalloc(1, sizeof(sqlfinfo)));
  info->si_privs = static_cast<sicaperm *>(KQcalloc(1, sizeof(sicaperm)));
  info->si_privs->privs = static_cast<uint32_t>(privileges);
  return info;
}

// The words an open leaves at zero and a re-open returns to zero.
void clear_per_open(fdesc *fd) {
  fd->fd_mf.mf_stream = nullptr;
  fd->fd_mf.mf_pos = 0;
  fd->fd_lastblk = 0;
  fd->fd_ino = 0;
  fd->fd_dev = 0;
  fd->fd_logid = 0;
  if (fd->fd_stats != nullptr) {
    KQfree(fd->fd_stats);
    fd->fd_stats = nullptr;
  }
}

// The path the server is sent for a descriptor: after its host, without a
// dynamic file's last component.
std::string reopen_path(const fdesc *fd) {
  std::string p = server_path(fd->fd_mf.mf_path);
  // The open appended "/DATA.30" to a dynamic file's path, but the server opens the directory
  // above it. So "/u/F/DATA.30" is sent as "/u/F"; other types are sent unchanged.
  if (fd->fd_type == FT_DYNAMIC) {
    const size_t slash = p.rfind('/');
    if (slash != std::string::npos) p.resize(slash);
  }
  return p;
}

// Reports the lost-connection and time-out failures of a call that has no
// retries left, and any other status.
void report_call_status(int status, int connection) {
  if (status == KQRPC_NOT_OPEN)
    warning(KQMSG_RPC_NOT_OPEN);
  else if (status == KQRPC_TIMEOUT) {
    // The time-out is reported only when the connection's own timeout setting is zero; with any
    // other setting this branch stays silent.
    if (netconns[connection].timeout == 0) warning(KQMSG_RPC_TIMEOUT);
  } else if (status == KQMSG_REMOTE_BAD_REPLY) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    // Clearing errno keeps an earlier system error from being mistaken for the cause of the bad
    // reply.
    errno = 0;
  } else {
    warning(status);
  }
}

} // namespace

// Remote files use descriptor numbers from kRemoteBase upwards, so subtracting the base gives the
// id in the pool.
netdesc *db_entry(const fdesc *fd) {
  return netdesc_find(fd->fd_mf.mf_fd - kRemoteBase);
}

int32_t db_revision(const fdesc *fd) {
  return netconns[fd->fd_mf.mf_conn].revision;
}

void bad_reply() {
  warning(KQMSG_REMOTE_BAD_REPLY);
  errno = 0;
  clear_all();
}

// An integer reply is taken directly whatever the revision. Decimal text is converted only when
// the caller allows it, and on false *out is left unset.
bool reply_wide(int index, bool text_allowed, int64_t *out) {
  if (reply_int(index)) {
    *out = reply_i(index);
    return true;
  }
  if (!text_allowed || !reply_bytes(index)) return false;
  std::string digits = reply_text(index);
  STR s{static_cast<int32_t>(digits.size()), reinterpret_cast<unsigned char *>(digits.data())};
  *out = STRtonumber(&s, 1);
  return true;
}

// Every operation starts here and must stop on null, as the reason has already been reported. The
// caller still has to clear any arguments or replies.
netdesc *frame_begin(fdesc *fd, const char *name) {
  const int id = fd->fd_mf.mf_fd - kRemoteBase;
  netdesc *d = netdesc_find(id);
  if (d == nullptr) {
    warning(KQMSG_REMOTE_NO_DESCRIPTOR, id);
    return nullptr;
  }
  if (d->kind != kDatabaseFile) {
    warning(KQMSG_REMOTE_NOT_DBFILE, name);
    return nullptr;
  }
  // A generation that differs from the entry's means the connection was made again since the open,
  // so the server's old file number no longer applies. The re-open updates the same entry in
  // place, which keeps d usable afterwards.
  if (netconns[fd->fd_mf.mf_conn].generation != d->generation && netDBreopen(fd) != 0) return nullptr;
  return d;
}

void db_message_word(int32_t word) {
  if (word != 0) apply_message_word(word);
}

// Returns the number of arguments sent, or 0 on failure, with the error reported and the call
// cleared. Builders must therefore return a count above zero. The caller later passes that count
// to clear_used.
int frame_call(fdesc *fd, const std::function<int()> &build) {
  int tries = 0;
  for (;;) {
    const int connection = fd->fd_mf.mf_conn;
    // The arguments are built afresh on each attempt because a re-open can change the connection,
    // its revision and the remote file number. Builders should read these from the descriptor
    // rather than capture earlier values.
    const int nargs = build();
    const int status = send_call(connection, nargs);
    if (status == 0) return nargs;
    if ((status == KQRPC_NOT_OPEN || status == KQRPC_TIMEOUT) && tries < retry_limit(connection)) {
      // The failed call's values are dropped before the re-open, because netDBreopen makes calls
      // of its own with the same argument and reply slots.
      clear_all();
      ++tries;
      if (status == KQRPC_TIMEOUT) warning(KQMSG_RPC_TIMEOUT);
      if (netDBreopen(fd) != 0) {
        clear_all();
        return 0;
      }
      continue;
    }
    report_call_status(status, connection);
    clear_all();
    return 0;
  }
}

// What an open remote database descriptor holds on this side: its
// buffers, paths, index chain and SQL and encryption information, its
// entries in the remote-descriptor pool, and its place on the open list
// once its last opener has gone.
void release_db_descriptor(fdesc *fd) {
  // Directory types took no group buffer at the open, so none is given back for them.
  if (fd->fd_type != FT_DIRECTORY && fd->fd_type != FT_DIRECTORY_OS) DBfreebuf(fd->fd_grpbuf, fd->fd_grpsize);
  fd->fd_grpbuf = nullptr;
  if (fd->fd_type == FT_DYNAMIC) {
    KQfree(fd->fd_t30info);
    fd->fd_t30info = nullptr;
    if (MF *over = fd->fd_over) {
      // The overflow part has its own pool entry and its own path, separate from the data part's,
      // and both must be released before the MF itself is freed.
      if (netdesc *od = netdesc_find(over->mf_fd - kRemoteBase)) release_entry(od);
      KQfree(over->mf_path);
      KQfree(over);
      fd->fd_over = nullptr;
    }
  }
  KQfree(fd->fd_mf.mf_path);
  fd->fd_mf.mf_path = nullptr;
  KQfree(fd->fd_vocname);
  fd->fd_vocname = nullptr;
  KQfree(fd->fd_partalgname);
  fd->fd_partalgname = nullptr;
  fd->fd_partalg = nullptr;
  free_index_chain(fd->fd_indexes);
  fd->fd_indexes = nullptr;
  if (fd->fd_sqlinfo != nullptr) DBfree_sqlinfo(fd->fd_sqlinfo);
  fd->fd_sqlinfo = nullptr;
  if (ENC_free_encdesc != nullptr) ENC_free_encdesc(fd);
  --fd->fd_opencount;
  // The lookup needs mf_fd, so the entry is released before the number is set to -1.
  if (netdesc *d = netdesc_find(fd->fd_mf.mf_fd - kRemoteBase)) release_entry(d);
  fd->fd_mf.mf_fd = -1;
  // Only the last opener takes the descriptor off the open list and marks it closed. The count is
  // then set to zero so that it cannot stay negative.
  if (fd->fd_opencount <= 0) {
    fd->fd_isopen = 0;
    fd->fd_mf.mf_open = 0;
    velmora::storage::openlist_remove(fd);
    fd->fd_opencount = 0;
  }
}

} // namespace velmora::net

using namespace velmora::net;

extern "C" {

// Returns the server's result on success and 0 on failure. On success the function frees path,
// having copied it into the descriptor; on each failure return path still belongs to the caller.
KQ_EXPORT int netDBopen(fdesc *fd, char *path, int *status, int flags) {
  int tries = 0;
  int connection = fd->fd_mf.mf_conn;
  const std::string user = open_user(connection);
  const std::string sent = server_path(path);
  for (;;) {
    fd->fd_isopen = 0;
    const int32_t revision = netconns[connection].revision;
    // Servers older than kRevOpenFlags are sent 1 in place of the caller's flags. The revision is
    // read inside the loop because a retry may land on another connection.
    arg_int(0, revision >= kRevOpenFlags ? flags : 1);
    arg_bytes(1, sent.data(), static_cast<int32_t>(sent.size()));
    arg_bytes(2, user.data(), static_cast<int32_t>(user.size()));
    arg_int(3, kDbOpen);
    const int st = send_call(connection, 4);
    if (st == 0) break;
    if ((st == KQRPC_NOT_OPEN || st == KQRPC_TIMEOUT) && tries < retry_limit(connection)) {
      // The connection is looked up again from the path before a retry, and the descriptor is
      // given the new number. No usable connection ends the open at once.
      connection = netfile(path);
      fd->fd_mf.mf_conn = static_cast<uint16_t>(connection > 0 ? connection : 0);
      if (connection <= 0) {
        clear_all();
        return 0;
      }
      if (st == KQRPC_TIMEOUT) warning(KQMSG_RPC_TIMEOUT);
      clear_all();
      ++tries;
      continue;
    }
    report_call_status(st, connection);
    clear_all();
    return 0;
  }
  // The reply must be judged by the revision of the connection that finally answered, which may
  // differ from the one the first attempt used.
  const int32_t revision = netconns[connection].revision;
  if (!open_shape(revision)) {
    bad_reply();
    return 0;
  }
  const OpenReply r = read_open_reply(revision);
  // The server's status reaches the caller even when the open is refused by one of the two tests
  // that follow.
  if (status != nullptr) *status = r.status;
  if (r.word != 0) {
    db_message_word(r.word);
    clear_all();
    return 0;
  }
  if (r.result == 0) {
    clear_all();
    return 0;
  }
  fd->fd_mf.mf_rfno = static_cast<uint16_t>(r.file);
  fd->fd_mf.mf_path = copy_text(path);
  fd->fd_mf.mf_remote = 1;
  velmora::storage::openlist_add(fd);
  fd->fd_modulus = r.modulus;
  fd->fd_freechain = r.second;
  fd->fd_datastart = r.start;
  fd->fd_partinfo = r.third;
  fd->fd_sep = r.separation;
  fd->fd_type = r.type;
  fd->fd_grpsize = r.group;
  fd->fd_mf.mf_mode = static_cast<uint8_t>(r.mode & 0xFF);
  fd->fd_idxflags = static_cast<uint32_t>(r.flags);
  fd->fd_partno = r.remote_word;
  // The program word is a plain number kept in a pointer-typed field. Code here compares or clears
  // it but does not dereference it.
  fd->fd_partalg = reinterpret_cast<void *>(static_cast<intptr_t>(r.program_word));
  fd->fd_partalgname = r.program.empty() ? nullptr : copy_text(r.program);
  set_layout(fd, r.revision_word);
  fd->fd_isopen = 1;
  fd->fd_mf.mf_open = 1;
  fd->fd_opencount = 1;
  fd->fd_maxkey = static_cast<int16_t>(r.size_limit);
  fd->fd_sqlinfo = privilege_record(r.privileges);
  if (netconns[connection].generation == 0) {
    connection = netfile(fd->fd_mf.mf_path);
    fd->fd_mf.mf_conn = static_cast<uint16_t>(connection > 0 ? connection : 0);
  }
  const std::string given = path;
  if (r.type == FT_DYNAMIC) {
    // A dynamic file's descriptor stands for its data part, so its path is replaced by one ending
    // "/DATA.30". The path as given is kept for building the overflow path below.
    KQfree(fd->fd_mf.mf_path);
    fd->fd_mf.mf_path = copy_text(given + "/DATA.30");
  }
  netdesc t = netdesc_template;
  t.kind = kDatabaseFile;
  t.connection = connection;
  t.remote = r.file;
  t.generation = netconns[connection].generation;
  t.path = copy_text(fd->fd_mf.mf_path);
  netdesc *d = netdesc_alloc(&t);
  if (d == nullptr) {
    KQfree(t.path);
  } else {
    fd->fd_mf.mf_fd = kRemoteBase + d->id;
  }
  if (r.type != FT_DIRECTORY && r.type != FT_DIRECTORY_OS) DBgetbuf(r.group);
  if (r.type == FT_DYNAMIC) {
    // The block is sized for the largest layout and stays zeroed until netgetinfo30 fills it from
    // the server.
    fd->fd_t30info = static_cast<unsigned char *>(KQcalloc(1, kT30ImageSize));
    auto *over = static_cast<MF *>(KQcalloc(1, sizeof(MF)));
    over->mf_open = 1;
    over->mf_mode = static_cast<uint8_t>(r.over_mode & 0xFF);
    over->mf_remote = 1;
    over->mf_conn = static_cast<uint16_t>(connection);
    over->mf_rfno = static_cast<uint16_t>(r.over_file);
    over->mf_path = copy_text(given + "/OVER.30");
    // The overflow part gets a second pool entry carrying its own remote file number, so it can be
    // found and updated independently of the data part.
    netdesc o = netdesc_template;
    o.kind = kDatabaseFile;
    o.connection = connection;
    o.remote = r.over_file;
    o.generation = netconns[connection].generation;
    o.path = copy_text(over->mf_path);
    if (netdesc *od = netdesc_alloc(&o)) {
      over->mf_fd = kRemoteBase + od->id;
    } else {
      KQfree(o.path);
    }
    fd->fd_over = over;
  }
  fd->fd_indexes = nullptr;
  if (r.indexes != 0 && !build_index_chain(fd, r.index_bytes, r.indexes, revision, &fd->fd_indexes)) {
    // Entries that run past their field: the open fails whole.
    clear_all();
    warning(KQMSG_REMOTE_BAD_REPLY);
    errno = 0;
    // The server already has the file open, so it is closed through the normal path, which also
    // frees what was built here. The reply was cleared beforehand because the close makes a call
    // of its own.
    netDBclose(fd);
    return 0;
  }
  KQfree(path);
  clear_all();
  // This makes another call on the same argument and reply slots, so the open's values are cleared
  // first. Nothing below needs them, since r holds copies.
  load_encryption(fd, revision);
  clear_all();
  return r.result;
}

// Returns 0 once the descriptor matches a new open on the server, and -1 otherwise. The fdesc and
// its pool entry are updated in place, so callers may keep pointers to both.
KQ_EXPORT int netDBreopen(fdesc *fd) {
  int connection = netfile(fd->fd_mf.mf_path);
  fd->fd_mf.mf_conn = static_cast<uint16_t>(connection > 0 ? connection : 0);
  netdesc *entry = db_entry(fd);
  // Messages name the pool entry's path where there is one and fall back to the descriptor's path.
  const char *entry_path = entry != nullptr && entry->path != nullptr ? entry->path : fd->fd_mf.mf_path;
  if (connection <= 0) {
    warning(KQMSG_REMOTE_REOPEN_DBFILE, entry_path);
    return -1;
  }
  const std::string user = open_user(connection);
  const std::string sent = reopen_path(fd);
  int tries = 0;
  for (;;) {
    // A re-open sends 1 whatever flags the first open used, as those are not kept in the
    // descriptor.
    arg_int(0, 1);
    arg_bytes(1, sent.data(), static_cast<int32_t>(sent.size()));
    arg_bytes(2, user.data(), static_cast<int32_t>(user.size()));
    arg_int(3, kDbOpen);
    const int st = send_call(connection, 4);
    if (st == 0) break;
    if ((st == KQRPC_NOT_OPEN || st == KQRPC_TIMEOUT) && tries < retry_limit(connection)) {
      if (st == KQRPC_TIMEOUT) warning(KQMSG_RPC_TIMEOUT);
      clear_all();
      ++tries;
      connection = netfile(fd->fd_mf.mf_path);
      fd->fd_mf.mf_conn = static_cast<uint16_t>(connection > 0 ? connection : 0);
      if (connection <= 0) return -1;
      continue;
    }
    report_call_status(st, connection);
    clear_all();
    return -1;
  }
  const int32_t revision = netconns[connection].revision;
  if (!open_shape(revision)) {
    bad_reply();
    return -1;
  }
  const OpenReply r = read_open_reply(revision);
  fd->fd_mf.mf_rfno = static_cast<uint16_t>(r.file);
  if (r.word != 0) {
    db_message_word(r.word);
    warning(KQMSG_REMOTE_REOPEN_DBFILE, entry_path);
    clear_all();
    return -1;
  }
  if (r.result == 0) {
    warning(KQMSG_REMOTE_REOPEN_DBFILE, entry_path);
    clear_all();
    return -1;
  }
  // Header values that changed on the host are announced and taken over.
  auto changed = [&] {
    warning(KQMSG_REMOTE_REOPEN_DBFILE, entry_path);
    warning(KQMSG_REMOTE_HEADER_CHANGED, entry_path);
  };
  auto take64 = [&](int64_t &mine, int64_t theirs) {
    if (mine != theirs) {
      changed();
      mine = theirs;
    }
  };
  auto take32 = [&](int32_t &mine, int32_t theirs) {
    if (mine != theirs) {
      changed();
      mine = theirs;
    }
  };
  take64(fd->fd_freechain, r.second);
  take64(fd->fd_modulus, r.modulus);
  take32(fd->fd_sep, r.separation);
  take32(fd->fd_type, r.type);
  take32(fd->fd_grpsize, r.group);
  take64(fd->fd_datastart, r.start);
  if (static_cast<int8_t>(fd->fd_mf.mf_mode) != static_cast<int8_t>(r.mode & 0xFF)) {
    changed();
    fd->fd_mf.mf_mode = static_cast<uint8_t>(r.mode & 0xFF);
  }
  if (fd->fd_idxflags != static_cast<uint32_t>(r.flags)) {
    changed();
    fd->fd_idxflags = static_cast<uint32_t>(r.flags);
  }
  take64(fd->fd_partinfo, r.third);
  take32(fd->fd_partno, r.remote_word);
  if (fd->fd_partalg != reinterpret_cast<void *>(static_cast<intptr_t>(r.program_word))) {
    changed();
    fd->fd_partalg = reinterpret_cast<void *>(static_cast<intptr_t>(r.program_word));
  }
  if (fd->fd_magic != r.revision_word) {
    changed();
    set_layout(fd, r.revision_word);
  }
  // The name is replaced without comparison or message; the pointer-typed word tested above is
  // what announces a change.
  KQfree(fd->fd_partalgname);
  fd->fd_partalgname = r.program.empty() ? nullptr : copy_text(r.program);
  if (entry != nullptr) {
    // Without the new generation in the entry, frame_begin would see a mismatch and re-open the
    // file before each later operation.
    entry->remote = r.file;
    entry->connection = connection;
    entry->generation = netconns[connection].generation;
  }
  clear_per_open(fd);
  fd->fd_isopen = 1;
  fd->fd_mf.mf_open = 1;
  fd->fd_maxkey = static_cast<int16_t>(r.size_limit);
  if (fd->fd_sqlinfo != nullptr) DBfree_sqlinfo(fd->fd_sqlinfo);
  fd->fd_sqlinfo = privilege_record(r.privileges);
  if (fd->fd_type == FT_DYNAMIC && fd->fd_over != nullptr) {
    MF *over = fd->fd_over;
    const int id = over->mf_fd - kRemoteBase;
    if (netdesc *od = netdesc_find(id)) {
      od->remote = r.over_file;
    } else {
      warning(KQMSG_REMOTE_NO_DESCRIPTOR, id);
    }
    over->mf_rfno = static_cast<uint16_t>(r.over_file);
    over->mf_conn = static_cast<uint16_t>(connection);
    if (over->mf_mode != static_cast<uint8_t>(r.over_mode & 0xFF)) {
      changed();
      over->mf_mode = static_cast<uint8_t>(r.over_mode & 0xFF);
    }
  }
  // The indexes are rebuilt from the new reply rather than compared. Any pointer to an index
  // descriptor taken before a re-open is therefore invalid afterwards.
  free_index_chain(fd->fd_indexes);
  fd->fd_indexes = nullptr;
  if (r.indexes != 0 && !build_index_chain(fd, r.index_bytes, r.indexes, revision, &fd->fd_indexes)) {
    bad_reply();
    return -1;
  }
  clear_all();
  load_encryption(fd, revision);
  clear_all();
  return 0;
}

KQ_EXPORT void netDBclose(fdesc *fd) {
  // If the connection was made again since the open, this first re-opens the file, so the close
  // carries a file number the present server knows.
  if (frame_begin(fd, "DBclose") == nullptr) {
    clear_all();
    return;
  }
  if (frame_call(fd, [&] {
        arg_int(0, fd->fd_mf.mf_rfno);
        arg_int(1, kDbClose);
        return 2;
      }) == 0)
    return;
  if (net_reply_count != 1 || !reply_int(0)) {
    bad_reply();
    return;
  }
  // The close's message word comes most significant byte first.
  db_message_word(static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(reply_i(0)))));
  // The local side is released even when the server's word reported an error. The earlier returns
  // leave the descriptor and its memory in place.
  velmora::net::release_db_descriptor(fd);
  clear_all();
}

} // extern "C"
