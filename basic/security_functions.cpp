// The security-context functions of BASIC: contexts made, configured, saved
// under a name in the account and loaded again, shown; key pairs,
// certificate requests, certificate dumps, the random seed and the text of
// socket error numbers. The work is the security layer's
// (include/velmora/sctx.h); a BASIC value of type 16 holds a context with
// one holder of its reference count. A function that needs a context and
// is given none answers 1 without calling the service.
#include <string>

#include "ext_frame.h"
#include "ext_handlers.h"

namespace velmora::basic::ext {

namespace {

// The result of a service that fills a counted string: adopted into the
// variable on success, freed otherwise.
void deliver(vdesc *target, STR result, int status) {
  if (status == 0)
    adopt_text(target, result);
  else
    KQfree(result.data);
}

// A string the service may have replaced with a fresh buffer of its own
// (given is the buffer it was handed): the fresh one, or null.
bool replaced(const STR &s, const std::string &given) {
  return s.data != nullptr && s.data != reinterpret_cast<const unsigned char *>(given.data());
}

} // namespace

// createSecurityContext: version; context; value.
void op_createsecuritycontext() {
  auto v = operands<3>();
  std::string version;
  if (!text(v[1], version)) return;
  U_logmsg(1, 1, "createSecurityContext ... version=%.*s\n", length(version), version.data());
  Sctx *context = nullptr;
  const int status = createSctx(&context, length(version), version.c_str());
  if (status == 0 && context != nullptr) put_object(v[0], VD_SCTX, context);
  finish(v[2], status);
}

// saveSecurityContext: context, name, pass phrase; value.
void op_savesecuritycontext() {
  auto v = operands<4>();
  std::string name, pass;
  if (!text(v[1], name) || !text(v[2], pass)) return;
  Sctx *context = context_of(v[0]);
  U_logmsg(1, 1, "saveSecurityContext ... name=%.*s,passlen=%d\n", length(name), name.data(), length(pass));
  if (context == nullptr) return finish(v[3], kNoContext);
  finish(v[3], saveSctx(context, length(name), name.c_str(), length(pass), pass.c_str()));
}

// loadSecurityContext: name, pass phrase (the context word first); value.
void op_loadsecuritycontext() {
  auto v = operands<4>();
  std::string name, pass;
  if (!text(v[1], name) || !text(v[2], pass)) return;
  U_logmsg(1, 1, "loadSecurityContext ... name=%.*s,passlen=%d\n", length(name), name.data(), length(pass));
  Sctx *context = nullptr;
  const int status = loadSctx(&context, length(name), name.c_str(), length(pass), pass.c_str());
  if (status == 0 && context != nullptr)
    put_object(v[0], VD_SCTX, context);
  else if (context != nullptr)
    freeSctx(context);
  finish(v[3], status);
}

// showSecurityContext: context; text; value.
void op_showsecuritycontext() {
  auto v = operands<3>();
  Sctx *context = context_of(v[0]);
  U_logmsg(1, 1, "showSecurityContext ... \n");
  if (context == nullptr) return finish(v[2], kNoContext);
  STR shown{0, nullptr};
  showSctx(context, &shown);
  deliver(v[1], shown, 0);
  finish(v[2], 0);
}

// addCertificate: path, usedAs, format, algorithm, context; value.
void op_addcertificate() {
  auto v = operands<6>();
  std::string path;
  int32_t used_as = 0, format = 0, algorithm = 0;
  if (!text(v[0], path) || !integer(v[1], used_as) || !integer(v[2], format) || !integer(v[3], algorithm)) return;
  Sctx *context = context_of(v[4]);
  U_logmsg(1, 1, "addCertificate ... certPath=%.*s,usedAs=%d,format=%d,algorithm=%d\n", length(path), path.data(),
           used_as, format, algorithm);
  if (context == nullptr) return finish(v[5], kNoContext);
  finish(v[5], addCertificate(length(path), path.c_str(), used_as, format, algorithm, context));
}

// addAuthenticationRule: context, serverOrClient, rule, ruleString; value.
void op_addauthenticationrule() {
  auto v = operands<5>();
  int32_t side = 0;
  std::string rule, value;
  if (!integer(v[1], side) || !text(v[2], rule) || !text(v[3], value)) return;
  Sctx *context = context_of(v[0]);
  U_logmsg(1, 1, "addAuthenticationRule ... rule=%.*s,ruleString=%.*s,serverorclient=%d\n", length(rule),
           rule.data(), length(value), value.data(), side);
  if (context == nullptr) return finish(v[4], kNoContext);
  finish(v[4], addAuthRule(context, side, length(rule), rule.c_str(), length(value), value.c_str()));
}

// setCipherSuite: context, cipherSpec; value.
void op_setciphersuite() {
  auto v = operands<3>();
  std::string ciphers;
  if (!text(v[1], ciphers)) return;
  Sctx *context = context_of(v[0]);
  U_logmsg(1, 1, "setCipherSuite ... cipherSpec=%.*s\n", length(ciphers), ciphers.data());
  if (context == nullptr) return finish(v[2], kNoContext);
  finish(v[2], setSctxCiphers(context, length(ciphers), ciphers.c_str()));
}

// getCipherSuite: context; cipherSpec; value.
void op_getciphersuite() {
  auto v = operands<3>();
  Sctx *context = context_of(v[0]);
  U_logmsg(1, 1, "getCipherSuite ... \n");
  if (context == nullptr) return finish(v[2], kNoContext);
  STR ciphers{0, nullptr};
  const int status = getSctxCiphers(context, &ciphers);
  deliver(v[1], ciphers, status);
  finish(v[2], status);
}

// setPrivateKey: key, format, keyLoc, pass phrase, validate, context; value.
void op_setprivatekey() {
  auto v = operands<7>();
  std::string key, pass;
  int32_t format = 0, location = 0, validate = 0;
  if (!text(v[0], key) || !integer(v[1], format) || !integer(v[2], location) || !text(v[3], pass) ||
      !integer(v[4], validate))
    return;
  Sctx *context = context_of(v[5]);
  // The key itself is never shown: a file name only.
  const bool file = location == SCTX_LOCATION_FILE;
  U_logmsg(1, 1, "setPrivateKey ... key=%.*s,format=%d,type=%d,passlen=%d,validate=%d\n",
           file ? length(key) : 8, file ? key.data() : "(hidden)", format, location, length(pass), validate);
  if (context == nullptr) return finish(v[6], kNoContext);
  finish(v[6], setSctxPrivKey(length(key), key.c_str(), format, location, length(pass), pass.c_str(), validate,
                              context));
}

// setClientAuthentication: context, option; value.
void op_setclientauthentication() {
  auto v = operands<3>();
  int32_t option = 0;
  if (!integer(v[1], option)) return;
  Sctx *context = context_of(v[0]);
  U_logmsg(1, 1, "setClientAuthentication ... option=%d\n", option);
  if (context == nullptr) return finish(v[2], kNoContext);
  finish(v[2], setSctxClientAuth(context, option));
}

// setAuthenticationDepth: context, depth, serverOrClient; value.
void op_setauthenticationdepth() {
  auto v = operands<4>();
  int32_t depth = 0, side = 0;
  if (!integer(v[1], depth) || !integer(v[2], side)) return;
  Sctx *context = context_of(v[0]);
  U_logmsg(1, 1, "setAuthenticationDepth ... depth=%d,s_or_c=%d\n", depth, side);
  if (context == nullptr) return finish(v[3], kNoContext);
  finish(v[3], setSctxAuthDepth(context, depth, side));
}

// generateKey: privKey, pubKey, format, keyLoc, algorithm, keyLength, pass
// phrase, paramFile; value. With keyLoc 1 the first two receive the keys.
void op_generatekey() {
  auto v = operands<9>();
  std::string priv, pub, pass, params;
  int32_t format = 0, location = 0, algorithm = 0, bits = 0;
  if (!text(v[0], priv) || !text(v[1], pub) || !integer(v[2], format) || !integer(v[3], location) ||
      !integer(v[4], algorithm) || !integer(v[5], bits) || !text(v[6], pass) || !text(v[7], params))
    return;
  U_logmsg(1, 1, "generateKey ... passlen=%d,format=%d,type=%d,algorithm=%d,keyLength=%d,param=%.*s\n",
           length(pass), format, location, algorithm, bits, length(params), params.data());
  STR priv_s = counted(priv), pub_s = counted(pub);
  const int status = generateKeyPair(&priv_s, &pub_s, format, location, algorithm, bits, length(pass),
                                     pass.c_str(), length(params), params.c_str());
  const bool fresh_priv = replaced(priv_s, priv), fresh_pub = replaced(pub_s, pub);
  if (status == 0 && location == SCTX_LOCATION_DATA && fresh_priv && fresh_pub) {
    adopt_text(v[0], priv_s);
    adopt_text(v[1], pub_s);
  } else {
    if (fresh_priv) KQfree(priv_s.data);
    if (fresh_pub) KQfree(pub_s.data);
  }
  finish(v[8], status);
}

// createCertRequest: key, inFormat, keyLoc, algorithm, digest, pass phrase,
// subjectInfo, reqFile, outFormat; value.
void op_createcertrequest() {
  auto v = operands<10>();
  std::string key, pass, subject, out;
  int32_t in_format = 0, location = 0, algorithm = 0, digest = 0, out_format = 0;
  if (!text(v[0], key) || !integer(v[1], in_format) || !integer(v[2], location) || !integer(v[3], algorithm) ||
      !integer(v[4], digest) || !text(v[5], pass) || !text(v[6], subject) || !text(v[7], out) ||
      !integer(v[8], out_format))
    return;
  U_logmsg(1, 1,
           "createCertRequest ... keylen=%d,passlen=%d,inFmt=%d,type=%d,algorithm=%d,digest=%d,subj=%.*s,"
           "outFile=%.*s,outFmt=%d\n",
           length(key), length(pass), in_format, location, algorithm, digest, length(subject), subject.data(),
           length(out), out.data(), out_format);
  finish(v[9], createCertReq(length(key), key.c_str(), in_format, location, algorithm, digest, length(pass),
                             pass.c_str(), length(subject), subject.c_str(), length(out), out.c_str(), out_format));
}

// analyzeCertificate: certFile, format; text; value.
void op_analyzecertificate() {
  auto v = operands<4>();
  std::string path;
  int32_t format = 0;
  if (!text(v[0], path) || !integer(v[1], format)) return;
  U_logmsg(1, 1, "analyzeCertificate ... cert=%.*s, format=%d\n", length(path), path.data(), format);
  STR dump{0, nullptr};
  const int status = analyzeCert(length(path), path.c_str(), format, &dump);
  deliver(v[2], dump, status);
  finish(v[3], status);
}

// getSocketErrorMessage: errorCode; errorMessage; value.
void op_getsocketerrormessage() {
  auto v = operands<3>();
  int32_t code = 0;
  if (!integer(v[0], code)) return;
  U_logmsg(1, 1, "getSocketErrorMessage ... U_errcode=%d\n", code);
  const char *message = socketErrorText(code);
  put_text(v[1], message != nullptr ? message : "");
  finish(v[2], 0);
}

// setRandomSeed: inFiles, outFile, length, context; value.
void op_setrandomseed() {
  auto v = operands<5>();
  std::string in, out;
  int32_t bytes = 0;
  if (!text(v[0], in) || !text(v[1], out) || !integer(v[2], bytes)) return;
  U_logmsg(1, 1, "setRandomSeed ... inFiles=%.*s,outFile=%.*s,length=%d\n", length(in), in.data(), length(out),
           out.data(), bytes);
  // Without a context the file becomes the process's random-state file.
  Sctx *context = context_of(v[3]);
  finish(v[4], setRandSeed(length(in), in.c_str(), length(out), out.c_str(), bytes, context));
}

} // namespace velmora::basic::ext
