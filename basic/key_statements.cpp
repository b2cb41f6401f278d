// The encryption-key statements: ActivateKey and DeactivateKey (locally, or
// on a remote host through the network services), DisableDec and EnableDec
// (the automatic decryption of a file's fields, for this process). The
// handlers turn their three operands into NUL-terminated texts, call the
// encryption layer's routine and turn its outcome into STATUS() and the
// ON ERROR clause; they print nothing.
//
// The password is held only in a buffer of the handler's own, which is
// wiped before the handler returns, also when a fatal error unwinds; it is
// never printed or logged.
#include <string.h>

#include <string>
#include <vector>

#include "file_statements.h"
#include "outward_statements.h"
#include "string_frame.h"
#include "velmora/export.h"

extern "C" {
int ENC_activate_key(const char *key, const char *password);
int ENC_deactivate_key(const char *key, const char *password);
int netDBactivatekey(const char *key, const char *password, const char *host, int activate);
int disable_dec_field(const char *file, const char *fields, int basic_caller);
int enable_dec_field(const char *file, const char *fields, int basic_caller);

// 1 while a BASIC statement calls a key routine: the encryption layer then
// prints none of its messages and reports through STATUS() instead.
KQ_EXPORT int ENCbasic_caller = 0;
}

namespace velmora::basic {

namespace {

// The key routine's answers that mean the key was already as asked.
constexpr int kAlreadyActive = 22, kAlreadyInactive = 23;

// An operand's text as a NUL-terminated buffer (the SQL null gives the
// empty text), wiped when it goes.
class OperandText {
public:
  OperandText() = default;
  ~OperandText() { explicit_bzero(bytes_.data(), bytes_.size()); }
  OperandText(const OperandText &) = delete;
  OperandText &operator=(const OperandText &) = delete;
  // False when the conversion deferred a fatal error.
  bool load(vdesc *v) {
    StringOperand s;
    if (!s.load(v)) return false;
    null_ = s.null();
    if (!null_) bytes_.assign(s.data(), s.data() + s.size());
    bytes_.push_back('\0');
    return true;
  }
  const char *c_str() const { return reinterpret_cast<const char *>(bytes_.data()); }
  bool empty() const { return bytes_.size() <= 1; }
  bool null() const { return null_; }

private:
  std::vector<unsigned char> bytes_;
  bool null_ = false;
};

// Takes the three operands; false when a conversion deferred an error.
bool three_texts(OperandText &a, OperandText &b, OperandText &c) {
  vdesc *va = fetch_slot(), *vb = fetch_slot(), *vc = fetch_slot();
  return a.load(va) && b.load(vb) && c.load(vc);
}

// A failing routine's code for the ON ERROR clause: the STATUS() value it
// left, or its own code when it left none.
void failed(int code) {
  if (STATUS == 0) STATUS = code;
  record_onerror_code(STATUS);
}

void key_statement(bool activate) {
  STATUS = 0;
  OperandText key, password, host;
  if (!three_texts(key, password, host)) return;
  struct CallerFlag {
    CallerFlag() { ENCbasic_caller = 1; }
    ~CallerFlag() { ENCbasic_caller = 0; }
  };
  int r = 0;
  {
    CallerFlag flag;
    if (!host.null() && !host.empty())
      r = netDBactivatekey(key.c_str(), password.c_str(), host.c_str(), activate ? 1 : 0);
    else
      r = activate ? ENC_activate_key(key.c_str(), password.c_str())
                   : ENC_deactivate_key(key.c_str(), password.c_str());
  }
  if (r == 0) return;
  if (r == (activate ? kAlreadyActive : kAlreadyInactive)) {
    STATUS = 1;
    return;
  }
  failed(r);
}

// The file as the decryption switches name it: "qualifier,file", or the
// file alone when the qualifier is empty.
std::string file_text(const OperandText &qualifier, const OperandText &file) {
  if (qualifier.empty()) return file.c_str();
  return std::string(qualifier.c_str()) + "," + file.c_str();
}

} // namespace

// ActivateKey: key name, password, host.
void op_activatekey() {
  key_statement(true);
}

// DeactivateKey: key name, password, host.
void op_deactivatekey() {
  key_statement(false);
}

// DisableDec: qualifier, file, fields.
void op_disabledec() {
  STATUS = 0;
  OperandText qualifier, file, fields;
  if (!three_texts(qualifier, file, fields)) return;
  if (disable_dec_field(file_text(qualifier, file).c_str(), fields.c_str(), 1) == -1) failed(-1);
}

// EnableDec: qualifier, file, fields (none: every field).
void op_enabledec() {
  STATUS = 0;
  OperandText qualifier, file, fields;
  if (!three_texts(qualifier, file, fields)) return;
  if (enable_dec_field(file_text(qualifier, file).c_str(), fields.empty() ? nullptr : fields.c_str(), 1) == -1)
    failed(-1);
}

} // namespace velmora::basic
