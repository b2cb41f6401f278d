// The saved form of a security context (docs/security_formats.md): every
// integer little-endian, a counted item a uint32 length and its bytes. The
// writers take a null output to count only; the readers refuse (3) a
// length that is negative or runs past the bytes left.
#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "velmora/le_coding.h"
#include "velmora/sctx.h"

namespace {

// The codes let a caller tell a damaged form (3) from a well-framed one whose private key does not
// load (4). sctx_deserialize also returns 1 when no context can be allocated.
constexpr int kMalformed = 3;
constexpr int kBadKey = 4;

// Appends to out (when given), counting the bytes either way.
class Writer {
public:
  // With a null out nothing is stored but n_ still grows, so one piece of code can be run twice:
  // once to learn the size, once to fill a buffer of that size.
  explicit Writer(unsigned char *out) : out_(out) {}
  void u32(uint32_t v) {
    if (out_ != nullptr) velmora::store_le32(out_ + n_, v);
    n_ += 4;
  }
  void u16(uint16_t v) {
    if (out_ != nullptr) velmora::store_le16(out_ + n_, v);
    n_ += 2;
  }
  void bytes(const void *p, int length) {
    if (out_ != nullptr && length > 0) std::memcpy(out_ + n_, p, static_cast<size_t>(length));
    n_ += length;
  }
  // A null text is saved like an empty one, as a length of 0. "abc" takes 7 bytes: 03 00 00 00 and
  // the three letters.
  void counted_text(const char *text) {
    const int length = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
    u32(static_cast<uint32_t>(length));
    bytes(text, length);
  }
  // Stays null while counting, so a nested sctx_put_ call given this pointer counts too. The
  // caller must then pass that call's result to skip(), or the next item overwrites the nested
  // one.
  unsigned char *at() const { return out_ != nullptr ? out_ + n_ : nullptr; }
  void skip(int n) { n_ += n; }
  int count() const { return n_; }

private:
  unsigned char *out_;
  int n_ = 0;
};

// Reads within a bound; every take fails once the bytes run out.
class Reader {
public:
  Reader(const unsigned char *in, int length) : p_(in), left_(length) {}
  bool u32(uint32_t *v) {
    if (left_ < 4) return false;
    *v = velmora::load_le32(p_);
    advance(4);
    return true;
  }
  bool u16(uint16_t *v) {
    if (left_ < 2) return false;
    *v = velmora::load_le16(p_);
    advance(2);
    return true;
  }
  // A length and that many bytes (pointing into the input).
  bool counted(const unsigned char **bytes, int *length) {
    uint32_t n = 0;
    // The unsigned comparison also refuses negative lengths: 0xFFFFFFFF is larger than any left_.
    // The cast of left_ is sound because a successful u32() leaves it at 0 or more, and n then
    // fits an int.
    if (!u32(&n) || n > static_cast<uint32_t>(left_)) return false;
    *bytes = p_;
    *length = static_cast<int>(n);
    advance(static_cast<int>(n));
    return true;
  }
  bool text(char **out) {
    const unsigned char *bytes = nullptr;
    int length = 0;
    // When this fails *out is left as it was and no string has been made, so callers have nothing
    // to release for it.
    if (!counted(&bytes, &length)) return false;
    *out = U_makestr(nullptr, length, reinterpret_cast<const char *>(bytes));
    return true;
  }
  const unsigned char *at() const { return p_; }
  int left() const { return left_; }
  // Does no check of its own: n must already be known to lie between 0 and left_.
  void advance(int n) {
    p_ += n;
    left_ -= n;
  }

private:
  const unsigned char *p_;
  int left_;
};

// The counted section's length: 0 and the section, or kMalformed.
int section(const unsigned char *in, int remaining, Reader *body, int *consumed) {
  // Needed before the load, and it keeps remaining - 4 from going below 0. With 10 bytes remaining
  // the largest accepted length is 6, and consumed is then 10 because it includes the length word.
  if (remaining < 4) return kMalformed;
  const auto length = static_cast<int32_t>(velmora::load_le32(in));
  if (length < 0 || length > remaining - 4) return kMalformed;
  *body = Reader(in + 4, length);
  *consumed = length + 4;
  return 0;
}

// tail is the address of the slot the next node goes into, first the list head and then the last
// node's next. This keeps the saved order without walking the list; the node must come with a null
// next, which KQcalloc gives.
template <typename Node> void append(Node **&tail, Node *node) {
  *tail = node;
  tail = &node->next;
}

// A missing key is a bare length of 0, which get_pkey takes as "no key". Returns 1 when an
// existing key cannot be encoded, so that it is not silently saved as missing.
int put_pkey_counted(Writer &w, EVP_PKEY *key) {
  if (key == nullptr) {
    w.u32(0);
    return 0;
  }
  std::vector<unsigned char> der(SCTX_PKEY_MAX);
  const int n = sctx_put_pkey(key, der.data());
  if (n <= 0) return 1;
  w.u32(static_cast<uint32_t>(n));
  w.bytes(der.data(), n);
  return 0;
}

int get_pkey(Reader &r, EVP_PKEY **key) {
  const unsigned char *bytes = nullptr;
  int length = 0;
  if (!r.counted(&bytes, &length)) return kMalformed;
  // No key was saved: success, with *key left untouched.
  if (length == 0) return 0;
  const char *pass = sctx_saved_key_passphrase();
  *key = read_private_key(length, reinterpret_cast<const char *>(bytes), SCTX_FORMAT_DER, SCTX_LOCATION_DATA,
                          static_cast<int>(std::strlen(pass)), pass);
  return *key != nullptr ? 0 : kBadKey;
}

int get_list(Reader &r, SctxFile **list) {
  int consumed = 0;
  const int rc = sctx_get_list(r.at(), r.left(), list, &consumed);
  // consumed covers the section's length word as well as its body. It may be set even when the
  // contents turn out malformed, so it is used on success alone.
  if (rc == 0) r.advance(consumed);
  return rc;
}

int get_rules(Reader &r, SctxRule **rules) {
  int consumed = 0;
  const int rc = sctx_get_rules(r.at(), r.left(), rules, &consumed);
  if (rc == 0) r.advance(consumed);
  return rc;
}

} // namespace

extern "C" {

int sctx_put_bytes(unsigned char *out, const void *bytes, int length) {
  Writer w(out);
  w.u32(static_cast<uint32_t>(length));
  w.bytes(bytes, length);
  return w.count();
}

int sctx_put_list(unsigned char *out, const SctxFile *list) {
  Writer w(out);
  // A first pass over the list finds the section length, which has to stand before the entries.
  // One file with the path "a.pem" has a body of 4 + 4 + 5 = 13 bytes and a total of 17. Both
  // loops must write the same fields.
  Writer body(nullptr);
  for (const SctxFile *f = list; f != nullptr; f = f->next) {
    body.u32(static_cast<uint32_t>(f->format));
    body.counted_text(f->path);
  }
  w.u32(static_cast<uint32_t>(body.count()));
  for (const SctxFile *f = list; f != nullptr; f = f->next) {
    w.u32(static_cast<uint32_t>(f->format));
    w.counted_text(f->path);
  }
  return w.count();
}

int sctx_put_rules(unsigned char *out, const SctxRule *rules) {
  // Used for both the counting and the writing pass, so the length and the bytes cannot disagree.
  // A kind not handled here is saved as its kind word alone, and sctx_get_rules must branch in the
  // same way or it loses its place in the section.
  const auto write = [rules](Writer &w) {
    for (const SctxRule *r = rules; r != nullptr; r = r->next) {
      w.u32(static_cast<uint32_t>(r->kind));
      if (r->kind == SCTX_RULE_STRENGTH) {
        w.u32(static_cast<uint32_t>(r->value));
      } else if (r->kind == SCTX_RULE_PEERNAMES) {
        uint32_t count = 0;
        for (const SctxName *n = r->names; n != nullptr; n = n->next) ++count;
        w.u32(count);
        for (const SctxName *n = r->names; n != nullptr; n = n->next) w.counted_text(n->name);
      } else if (r->kind == SCTX_RULE_CERTPATH) {
        w.u32(static_cast<uint32_t>(r->value));
        if (r->value == SCTX_CERTPATH_PATH || r->value == SCTX_CERTPATH_ENV) w.counted_text(r->path);
      }
    }
  };
  Writer body(nullptr);
  write(body);
  Writer w(out);
  w.u32(static_cast<uint32_t>(body.count()));
  write(w);
  return w.count();
}

int sctx_get_list(const unsigned char *in, int remaining, SctxFile **list, int *consumed) {
  *list = nullptr;
  Reader r(nullptr, 0);
  if (section(in, remaining, &r, consumed) != 0) return kMalformed;
  SctxFile **tail = list;
  while (r.left() > 0) {
    uint32_t format = 0;
    char *path = nullptr;
    // The path is read last, so a failure here means no path string exists yet; the nodes already
    // linked are freed through *list.
    if (!r.u32(&format) || !r.text(&path)) {
      sctx_free_list(*list);
      *list = nullptr;
      return kMalformed;
    }
    auto *node = static_cast<SctxFile *>(KQcalloc(1, sizeof(SctxFile)));
    node->path = path;
    node->format = static_cast<int32_t>(format);
    append(tail, node);
  }
  return 0;
}

int sctx_get_rules(const unsigned char *in, int remaining, SctxRule **rules, int *consumed) {
  *rules = nullptr;
  Reader r(nullptr, 0);
  if (section(in, remaining, &r, consumed) != 0) return kMalformed;
  SctxRule **tail = rules;
  while (r.left() > 0) {
    auto *rule = static_cast<SctxRule *>(KQcalloc(1, sizeof(SctxRule)));
    // Linked before it is filled, so that sctx_free_rules on the error path also reaches a
    // half-read rule with the names or path it has so far.
    append(tail, rule);
    uint32_t kind = 0, value = 0;
    bool good = r.u32(&kind);
    rule->kind = static_cast<int32_t>(kind);
    if (good && kind == SCTX_RULE_STRENGTH) {
      good = r.u32(&value);
      rule->value = static_cast<int32_t>(value);
    } else if (good && kind == SCTX_RULE_PEERNAMES) {
      uint32_t count = 0;
      good = r.u32(&count);
      SctxName **names = &rule->names;
      // Nothing is allocated from count itself. A name takes at least its 4 length bytes, so a
      // count larger than the data ends at the first failed read.
      for (uint32_t i = 0; good && i < count; ++i) {
        char *name = nullptr;
        good = r.text(&name);
        if (!good) break;
        auto *node = static_cast<SctxName *>(KQcalloc(1, sizeof(SctxName)));
        node->name = name;
        append(names, node);
      }
    } else if (good && kind == SCTX_RULE_CERTPATH) {
      good = r.u32(&value);
      rule->value = static_cast<int32_t>(value);
      if (good && (rule->value == SCTX_CERTPATH_PATH || rule->value == SCTX_CERTPATH_ENV)) good = r.text(&rule->path);
    }
    if (!good) {
      sctx_free_rules(*rules);
      *rules = nullptr;
      return kMalformed;
    }
  }
  return 0;
}

// On success the caller gets a KQmalloc buffer in result; on failure result stays null with length
// 0. The key encoding is the step that can return 1.
int sctx_serialize(const Sctx *c, STR *result) {
  result->length = 0;
  result->data = nullptr;
  std::vector<unsigned char> keys;
  {
    // The keys are encrypted once: their salts are random.
    std::vector<unsigned char> buffer(2 * (SCTX_PKEY_MAX + 4));
    Writer w(buffer.data());
    if (put_pkey_counted(w, c->rsa_key) != 0 || put_pkey_counted(w, c->dsa_key) != 0) return 1;
    keys.assign(buffer.begin(), buffer.begin() + w.count());
  }
  // The order of these calls is the format: sctx_deserialize reads the fields in the same order,
  // so a change here needs the same change there.
  const auto write = [&](Writer &w) {
    w.counted_text(c->name);
    w.u32(static_cast<uint32_t>(c->created));
    w.u16(c->version);
    w.u16(c->client_auth);
    w.u16(static_cast<uint16_t>(c->server_depth));
    w.u16(static_cast<uint16_t>(c->client_depth));
    w.bytes(keys.data(), static_cast<int>(keys.size()));
    for (const SctxFile *list : {c->rsa_certs, c->dsa_certs, c->ca_certs, c->crls}) w.skip(sctx_put_list(w.at(), list));
    w.counted_text(c->ciphers);
    w.counted_text(c->random_file);
    w.skip(sctx_put_rules(w.at(), c->server_rules));
    w.skip(sctx_put_rules(w.at(), c->client_rules));
  };
  Writer count(nullptr);
  write(count);
  // The extra byte holds a closing zero that result->length does not count.
  auto *out = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(count.count()) + 1));
  Writer w(out);
  write(w);
  out[w.count()] = 0;
  result->data = out;
  result->length = w.count();
  return 0;
}

int sctx_deserialize(const unsigned char *bytes, int length, Sctx **out) {
  *out = nullptr;
  Sctx *c = newSctx();
  if (c == nullptr) return 1;
  Reader r(bytes, length);
  uint32_t created = 0;
  uint16_t depth_server = 0, depth_client = 0;
  // The chain stops at the first short read; created and the two depths then keep their 0, so the
  // assignments below stay well defined.
  int rc = r.text(&c->name) && r.u32(&created) && r.u16(&c->version) && r.u16(&c->client_auth) &&
                   r.u16(&depth_server) && r.u16(&depth_client)
               ? 0
               : kMalformed;
  c->created = static_cast<int32_t>(created);
  // Goes through int16_t to restore the sign: a depth of -1 is saved as 0xFFFF and comes back as
  // -1, not 65535.
  c->server_depth = static_cast<int16_t>(depth_server);
  c->client_depth = static_cast<int16_t>(depth_client);
  if (rc == 0) rc = get_pkey(r, &c->rsa_key);
  if (rc == 0) rc = get_pkey(r, &c->dsa_key);
  for (SctxFile **list : {&c->rsa_certs, &c->dsa_certs, &c->ca_certs, &c->crls})
    if (rc == 0) rc = get_list(r, list);
  const unsigned char *text = nullptr;
  int text_length = 0;
  for (char **field : {&c->ciphers, &c->random_file}) {
    if (rc != 0) break;
    if (!r.counted(&text, &text_length)) rc = kMalformed;
    else if (text_length > 0) *field = U_makestr(nullptr, text_length, reinterpret_cast<const char *>(text));
  }
  if (rc == 0) rc = get_rules(r, &c->server_rules);
  if (rc == 0) rc = get_rules(r, &c->client_rules);
  // One exit for failures of every step after the allocation: whatever was read so far is cleared
  // before the structure itself is freed, and *out remains null.
  if (rc != 0) {
    clearSctx(c);
    KQfree(c);
    return rc;
  }
  *out = c;
  return 0;
}

} // extern "C"
