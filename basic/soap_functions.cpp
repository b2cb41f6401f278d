// The SOAP functions of BASIC: the process-wide SOAP version, SOAP request
// objects (a POST request with the XML content type, its header and body
// texts or a whole request text), the assembled request written out or
// submitted, response headers, and the fault of a response. The work is the
// SOAP layer's (include/velmora/soap_request.h); these handlers check,
// convert and store as the extension frame says (ext_frame.h).
#include <cctype>
#include <string>

#include "ext_frame.h"
#include "ext_handlers.h"
#include "velmora/soap_request.h"

namespace velmora::basic::ext {

namespace {

constexpr int kNoSoapRequest = 1;
constexpr int kUnknownOption = 1;
constexpr int kNoResponse = 2;
constexpr const char *kContentType = "text/xml; charset=utf-8";

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool version_option(std::string_view name) {
  return same_word(name, "VERSION");
}

soap_request *soap_of(const vdesc *v) {
  return v->type == VD_SOAPREQ ? static_cast<soap_request *>(v->w0.obj) : nullptr;
}

const char *host_of(const soap_request *soap) {
  return host_text(soap != nullptr ? soap->request : nullptr);
}

// The SOAP object around a new POST request; its status (1 a bad URL, 2 a
// refused method, or the header setter's), the object made only on 0.
int make_request(const std::string &url, const std::string &action, Sctx *context, soap_request **out) {
  auto *soap = static_cast<soap_request *>(KQcalloc(1, sizeof(soap_request)));
  if (soap == nullptr) return HTTP_RESULT_ERROR;
  U_logmsg(1, 1, "%s ... %lx: URL=%.*s,soapAction=%.*s\n", "SOAPCreateRequest", address(soap), length(url),
           url.data(), length(action), action.data());
  int status = createRequest(counted(url), counted(std::string("POST")), context, &soap->request);
  if (status == 0) {
    http_request *request = soap->request;
    if (request->headers == nullptr) request->headers = U_list_create();
    status = setHeader(request->headers, "Content-Type", kContentType, HTTP_ENTITY);
    if (status == 0 && !action.empty()) status = setHeader(request->headers, "SOAPAction", action.c_str(), HTTP_GENERAL);
  }
  if (status != 0) {
    if (soap->request != nullptr) freeRequest(soap->request);
    KQfree(soap);
    return status;
  }
  soap->refs = 1;
  *out = soap;
  return 0;
}

void create_request(bool secure) {
  // SOAPCreateRequest: URL, action; request; value. The secure form has the
  // context after the request.
  std::array<vdesc *, 5> v{};
  STATUS = 0;
  v[0] = fetch_slot();
  v[1] = fetch_slot();
  v[2] = fetch_slot();
  v[3] = secure ? fetch_slot() : nullptr;
  v[4] = fetch_slot();
  std::string url, action;
  if (!text(v[0], url) || !text(v[1], action)) return;
  Sctx *context = nullptr;
  if (secure) {
    context = context_of(v[3]);
    if (context == nullptr) return finish(v[4], kNoSecureContext);
  }
  soap_request *soap = nullptr;
  const int status = make_request(url, action, context, &soap);
  if (status == 0) put_object(v[2], VD_SOAPREQ, soap);
  finish(v[4], status);
}

using SetText = int (*)(soap_request *, STR);

// SOAPSetRequestHeader and SOAPSetRequestBody: request, text; value.
void set_text(SetText routine) {
  auto v = operands<3>();
  std::string fields;
  if (!text(v[1], fields)) return;
  soap_request *soap = soap_of(v[0]);
  if (soap == nullptr) return finish(v[2], kNoSoapRequest);
  finish(v[2], routine(soap, counted(fields)));
}

} // namespace

// SOAPSetDefault: option, value; value.
void op_soapsetdefault() {
  auto v = operands<3>();
  std::string name, value;
  if (!text(v[0], name) || !text(v[1], value)) return;
  U_logmsg(1, 1, "SOAPSetDefault ... name=%.*s, value=%.*s\n", length(name), name.data(), length(value),
           value.data());
  if (!version_option(name)) return finish(v[2], kUnknownOption);
  finish(v[2], setSOAPVersion(counted(value)));
}

// SOAPGetDefault: option; value; value.
void op_soapgetdefault() {
  auto v = operands<3>();
  std::string name;
  if (!text(v[0], name)) return;
  U_logmsg(1, 1, "SOAPGetDefault ... name %.*s\n", length(name), name.data());
  if (!version_option(name)) return finish(v[2], kUnknownOption);
  put_text(v[1], getSOAPVersion());
  finish(v[2], 0);
}

// SOAPCreateRequest: URL, action; request; value.
void op_soapcreaterequest() {
  create_request(false);
}

// SOAPCreateSecureRequest: URL, action; request; context; value.
void op_soapcreatesecurerequest() {
  create_request(true);
}

// SOAPSetRequestHeader: request, header; value.
void op_soapsetrequestheader() {
  set_text(setSOAPHeader);
}

// SOAPSetRequestBody: request, body; value.
void op_soapsetrequestbody() {
  set_text(setSOAPBody);
}

// SOAPSetParameters: request, namespace, method, parameters; value.
void op_soapsetparameters() {
  auto v = operands<5>();
  std::string space, method, parameters;
  if (!text(v[1], space) || !text(v[2], method) || !text(v[3], parameters)) return;
  soap_request *soap = soap_of(v[0]);
  if (soap == nullptr) return finish(v[4], kNoSoapRequest);
  finish(v[4], setSOAPParameters(soap, counted(space), counted(method), counted(parameters)));
}

// SOAPSetRequestContent: request, content or file name, kind; value.
void op_soapsetrequestcontent() {
  auto v = operands<4>();
  std::string content;
  int32_t kind = 0;
  if (!text(v[1], content) || !integer(v[2], kind)) return;
  soap_request *soap = soap_of(v[0]);
  if (soap == nullptr) return finish(v[3], kNoSoapRequest);
  finish(v[3], loadSOAPContent(soap, counted(content), kind));
}

// SOAPRequestWrite: request, destination, kind; value.
void op_soaprequestwrite() {
  auto v = operands<4>();
  int32_t kind = 0;
  if (!integer(v[2], kind)) return;
  std::string name;
  if (kind == 0 && !text(v[1], name)) return;
  soap_request *soap = soap_of(v[0]);
  if (soap == nullptr) return finish(v[3], kNoSoapRequest);
  if (kind != 0) {
    STR request_text{0, nullptr};
    getSOAPRequestText(soap, &request_text);
    adopt_text(v[1], request_text);
    return finish(v[3], 0);
  }
  finish(v[3], writeSOAPRequest(soap, counted(name)));
}

// SOAPSubmitRequest: request, time-out; headers, data, HTTP status; value.
void op_soapsubmitrequest() {
  auto v = operands<6>();
  int32_t timeout = 0;
  if (!integer(v[1], timeout)) return;
  soap_request *soap = soap_of(v[0]);
  U_logmsg(1, 1, "submitRequest ... Var %lx: host=%s,timeout=%d\n", address(soap), host_of(soap), timeout);
  if (soap == nullptr) return finish(v[5], kNoSoapRequest);
  STR headers{0, nullptr}, body{0, nullptr};
  const int status = submitSOAPRequest(soap, timeout, &headers, &body);
  adopt_text(v[2], headers);
  adopt_text(v[3], body);
  std::string line = std::to_string(soap->request != nullptr ? soap->request->statusCode : 0);
  line += static_cast<char>(kValueMark);
  if (soap->request != nullptr) line += soap->request->statusText;
  put_text(v[4], line);
  finish(v[5], status);
}

// SOAPGetResponseHeader: request, name; value; value.
void op_soapgetresponseheader() {
  auto v = operands<4>();
  std::string name;
  if (!text(v[1], name)) return;
  U_logmsg(1, 1, "SOAPGetResponseHeader ... name=%.*s\n", length(name), name.data());
  soap_request *soap = soap_of(v[0]);
  if (soap == nullptr) return finish(v[3], kNoSoapRequest);
  http_request *request = soap->request;
  if (request == nullptr || request->responseHeaders == nullptr || request->statusCode == 0)
    return finish(v[3], kNoResponse);
  STR values{0, nullptr};
  ::getResponseHeader(request->responseHeaders, counted(name), &values);
  const bool none = values.length <= 0;
  adopt_text(v[2], values);
  finish(v[3], none ? kNoResponse : 0);
}

// SOAPGetFault: response data; fault; value.
void op_soapgetfault() {
  auto v = operands<3>();
  std::string data;
  if (!text(v[0], data)) return;
  U_logmsg(1, 1, "SOAPGetFault ... name %.*s\n", length(data), data.data());
  STR fault{0, nullptr};
  const int status = getSOAPFault(counted(data), &fault);
  if (status == 0)
    adopt_text(v[1], fault);
  else
    KQfree(fault.data);
  finish(v[2], status);
}

} // namespace velmora::basic::ext
