// The cryptographic functions of BASIC: encode, encrypt, digest, signature
// and createCertificate, over the security layer's data utilities and
// certificate maker (include/velmora/sctx.h). They need no security
// context. encode and encrypt read their result argument in its place (a
// file name when resultLoc is 2) and store into it only with resultLoc 1;
// digest and signature always write theirs on success. A result the
// service makes in memory is a fresh buffer the variable adopts.
#include <string>

#include "ext_frame.h"
#include "ext_handlers.h"

namespace velmora::basic::ext {

namespace {

// The service's result for a result argument read as text (given): the
// fresh buffer is adopted on success with resultLoc 1 and freed otherwise;
// the handler's own copy of the argument is never stored.
void deliver(vdesc *target, STR result, const std::string &given, int status, int result_location) {
  const bool fresh = result.data != nullptr && result.data != reinterpret_cast<const unsigned char *>(given.data());
  if (status == 0 && result_location == SCTX_LOCATION_DATA && fresh) {
    adopt_text(target, result);
    return;
  }
  if (status == 0 && result_location == SCTX_LOCATION_DATA) put_text(target, "");
  if (fresh) KQfree(result.data);
}

} // namespace

// encode: algorithm, action, data, dataLoc, result, resultLoc; value.
void op_encode() {
  auto v = operands<7>();
  std::string algorithm, data, result;
  int32_t action = 0, data_location = 0, result_location = 0;
  if (!text(v[0], algorithm) || !integer(v[1], action) || !text(v[2], data) || !integer(v[3], data_location) ||
      !text(v[4], result) || !integer(v[5], result_location))
    return;
  U_logmsg(1, 1, "Encode ... algorithm=%.*s,action=%d,dataLoc=%d,resultLoc=%d\n", length(algorithm),
           algorithm.data(), action, data_location, result_location);
  STR out = counted(result);
  const int status = encodeData(length(algorithm), algorithm.c_str(), action, length(data), data.c_str(),
                                data_location, &out, result_location);
  deliver(v[4], out, result, status, result_location);
  finish(v[6], status);
}

// encrypt: algorithm, action, data, dataLoc, key, keyLoc, keyAction, salt,
// IV, result, resultLoc; value.
void op_encrypt() {
  auto v = operands<12>();
  std::string algorithm, data, key, salt, iv, result;
  int32_t action = 0, data_location = 0, key_location = 0, key_action = 0, result_location = 0;
  if (!text(v[0], algorithm) || !integer(v[1], action) || !text(v[2], data) || !integer(v[3], data_location) ||
      !text(v[4], key) || !integer(v[5], key_location) || !integer(v[6], key_action) || !text(v[7], salt) ||
      !text(v[8], iv) || !text(v[9], result) || !integer(v[10], result_location))
    return;
  // Salt and IV are secrets of the cipher as much as the key: only their
  // lengths are shown.
  U_logmsg(1, 1,
           "Encrypt ... algorithm=%.*s,salt=(len=%d),IV=(len=%d),act=%d,dataLoc=%d,keyLoc=%d,keyAct=%d,"
           "resultLoc=%d\n",
           length(algorithm), algorithm.data(), length(salt), length(iv), action, data_location, key_location,
           key_action, result_location);
  STR out = counted(result);
  const int status = encryptData(length(algorithm), algorithm.c_str(), action, length(data), data.c_str(),
                                 data_location, length(key), key.c_str(), key_location, key_action, length(salt),
                                 salt.c_str(), length(iv), iv.c_str(), &out, result_location);
  deliver(v[9], out, result, status, result_location);
  finish(v[11], status);
}

// digest: algorithm, data, dataLoc; result; value.
void op_digest() {
  auto v = operands<5>();
  std::string algorithm, data;
  int32_t data_location = 0;
  if (!text(v[0], algorithm) || !text(v[1], data) || !integer(v[2], data_location)) return;
  U_logmsg(1, 1, "Digest ... algorithm=%.*s,dataLoc=%d\n", length(algorithm), algorithm.data(), data_location);
  STR out{0, nullptr};
  const int status = digestData(length(algorithm), algorithm.c_str(), length(data), data.c_str(), data_location,
                                &out);
  deliver(v[3], out, std::string(), status, SCTX_LOCATION_DATA);
  finish(v[4], status);
}

// signature: algorithm, action, data, dataLoc, key, keyLoc, keyFormat, pass
// phrase, signatureIn; result; value.
void op_signature() {
  auto v = operands<11>();
  std::string algorithm, data, key, pass, signature_in;
  int32_t action = 0, data_location = 0, key_location = 0, key_format = 0;
  if (!text(v[0], algorithm) || !integer(v[1], action) || !text(v[2], data) || !integer(v[3], data_location) ||
      !text(v[4], key) || !integer(v[5], key_location) || !integer(v[6], key_format) || !text(v[7], pass) ||
      !text(v[8], signature_in))
    return;
  U_logmsg(1, 1, "Signature ... algorithm=%.*s,passlen=%d,act=%d,dataLoc=%d,keyLoc=%d,keyFmt=%d\n",
           length(algorithm), algorithm.data(), length(pass), action, data_location, key_location, key_format);
  STR out{0, nullptr};
  const int status = signData(length(algorithm), algorithm.c_str(), action, length(data), data.c_str(),
                              data_location, length(key), key.c_str(), key_location, key_format, length(pass),
                              pass.c_str(), length(signature_in), signature_in.c_str(), &out);
  deliver(v[9], out, std::string(), status, SCTX_LOCATION_DATA);
  finish(v[10], status);
}

// createCertificate: action, request, signKey, keyPassPhrase, caCert, days,
// extensions, certificate; value.
void op_createcertificate() {
  auto v = operands<9>();
  std::string request, key, pass, ca, extensions, certificate;
  int32_t action = 0, days = 0;
  if (!integer(v[0], action) || !text(v[1], request) || !text(v[2], key) || !text(v[3], pass) ||
      !text(v[4], ca) || !integer(v[5], days) || !text(v[6], extensions) || !text(v[7], certificate))
    return;
  U_logmsg(1, 1, "createCertificate ... act=%d,req=%.*s,key=%.*s,CAcert=%.*s,days=%d,exts=%.*s,certOut=%.*s\n",
           action, length(request), request.data(), length(key), key.data(), length(ca), ca.data(), days,
           length(extensions), extensions.data(), length(certificate), certificate.data());
  finish(v[8], createCert(action, length(request), request.c_str(), length(key), key.c_str(), length(pass),
                          pass.c_str(), length(ca), ca.c_str(), days, length(extensions), extensions.c_str(),
                          length(certificate), certificate.c_str()));
}

} // namespace velmora::basic::ext
