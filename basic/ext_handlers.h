// The handlers of the extension functions (HTTP client, SOAP, sockets, security
// contexts, cryptography), with their operands in object-code order; every
// list ends with the value operand, which receives the status.
#pragma once

namespace velmora::basic::ext {
// HTTP client (http_functions.cpp).
void op_sethttpdefault();       // option, value; value
void op_gethttpdefault();       // option; value; value
void op_createrequest();        // URL, method; request; value
void op_createsecurerequest();  // URL, method; request; context; value
void op_setrequestheader();     // request, name, value; value
void op_addrequestparameter();  // request, name, value, type; value
void op_submitrequest();        // request, time-out, post data; headers, data, HTTP status; value
void op_getresponseheader();    // request, name; value; value
void op_protocollogging();      // file name, action, level; value
// SOAP requests (soap_functions.cpp).
void op_soapsetdefault();          // option, value; value
void op_soapgetdefault();          // option; value; value
void op_soapcreaterequest();       // URL, action; request; value
void op_soapcreatesecurerequest(); // URL, action; request; context; value
void op_soapsetrequestheader();    // request, header; value
void op_soapsetrequestbody();      // request, body; value
void op_soapsetparameters();       // request, namespace, method, parameters; value
void op_soapsetrequestcontent();   // request, content or file name, kind; value
void op_soaprequestwrite();        // request, destination, kind; value
void op_soapsubmitrequest();       // request, time-out; headers, data, HTTP status; value
void op_soapgetresponseheader();   // request, name; value; value
void op_soapgetfault();            // response data; fault; value
// Sockets (socket_functions.cpp).
void op_opensocket();              // host, port, mode, time-out; socket; value
void op_opensecuresocket();        // host, port, mode, time-out; socket; context; value
void op_closesocket();             // socket; value
void op_getsocketinformation();    // socket, end; information; value
void op_readsocket();              // socket; data; maximum, time-out, mode; length; value
void op_writesocket();             // socket, data, time-out, mode; length; value
void op_initserversocket();        // address, port, backlog; socket; value
void op_initsecureserversocket();  // address, port, backlog; socket; context; value
void op_acceptconnection();        // server, mode, time-out; peer address, peer name, socket; value
void op_setsocketoptions();        // socket, options; value
void op_getsocketoptions();        // socket, names; options; value
void op_setsocketmap();            // map name; value
void op_getsocketmap();            // socket or 0; map name; value
// Security contexts (security_functions.cpp).
void op_createsecuritycontext();   // context (written), version; value
void op_savesecuritycontext();     // context, name, pass phrase; value
void op_loadsecuritycontext();     // context (written), name, pass phrase; value
void op_showsecuritycontext();     // context; text; value
void op_addcertificate();          // path, usedAs, format, algorithm, context; value
void op_addauthenticationrule();   // context, serverOrClient, rule, ruleString; value
void op_setciphersuite();          // context, cipherSpec; value
void op_getciphersuite();          // context; cipherSpec; value
void op_setprivatekey();           // key, format, keyLoc, pass phrase, validate, context; value
void op_setclientauthentication(); // context, option; value
void op_setauthenticationdepth();  // context, depth, serverOrClient; value
void op_generatekey();             // privKey, pubKey, format, keyLoc, algorithm, keyLength, pass phrase, paramFile; value
void op_createcertrequest();       // key, inFormat, keyLoc, algorithm, digest, pass phrase, subject, reqFile, outFormat; value
void op_analyzecertificate();      // certFile, format; text; value
void op_getsocketerrormessage();   // errorCode; errorMessage; value
void op_setrandomseed();           // inFiles, outFile, length, context; value
// Cryptography (crypto_functions.cpp).
void op_encode();            // algorithm, action, data, dataLoc, result, resultLoc; value
void op_encrypt();           // algorithm, action, data, dataLoc, key, keyLoc, keyAction, salt, IV, result, resultLoc; value
void op_digest();            // algorithm, data, dataLoc; result; value
void op_signature();         // algorithm, action, data, dataLoc, key, keyLoc, keyFormat, pass phrase, signatureIn; result; value
void op_createcertificate(); // action, request, signKey, keyPassPhrase, caCert, days, extensions, certificate; value
// Message queues (zq_functions.cpp).
void op_zqclose(); // Hconn, Hobj, Options; CompCode, Reason; value
void op_zqconn();  // QMName; Hconn, CompCode, Reason; value
void op_zqdisc();  // Hconn; CompCode, Reason; value
void op_zqget();   // Hconn, Hobj, MsgDesc, GetMsgOpts, BufferLength; Msg, DataLength, CompCode, Reason; value
void op_zqopen();  // Hconn, ObjDesc, Options; Hobj, CompCode, Reason; value
void op_zqput();   // Hconn, Hobj, MsgDesc, PutMsgOpts, Msg; CompCode, Reason; value
void op_zqput1();  // Hconn, ObjDesc, MsgDesc, PutMsgOpts, Msg; CompCode, Reason; value
void op_zqinq();   // Hconn, Hobj, Selectors; Attrs, CompCode, Reason; value
// Application messaging (ym_functions.cpp): a session operand holds a value of type 20.
void op_yminitialize();     // session (out), application, policy; reason; value
void op_ymterminate();      // session, policy; reason; value
void op_ymsendmsg();        // session, sender, policy, data, send name; reason; value
void op_ymsendrequest();    // session, sender, policy, responder, data, send name; reason; value
void op_ymsendresponse();   // session, sender, policy, received name, data, send name; reason; value
void op_ymreceivemsg();     // count; session, receiver, policy, selection, length, data length, data, received name, reason[, options]; value
void op_ymreceiverequest(); // count; session, receiver, policy, length, data length, data, received name, sender, reason[, options]; value
} // namespace velmora::basic::ext
