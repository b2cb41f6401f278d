// Text between the local code page and the parser's UTF-16. Each direction
// keeps one transcoder, made for the encoding the option record names
// (out-encoding or in-encoding, else encoding); a name the transcoding
// service does not know, no name, or an empty text falls back to the
// parser's default transcoding (the locale's codeset). Results are new
// strings the caller owns.
#include "xmldom_internal.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

#include <strings.h>

#include <cstring>
#include <vector>

namespace velmora::xmldom {
namespace {

constexpr XMLSize_t kTranscoderBlockSize = 32768;

// The encoding name a direction wants: its own field when set, else the
// record's encoding; none without a record.
std::string wanted_name(const char *own) {
  const XMLConfig *cfg = options_record();
  if (!cfg)
    return {};
  const char *field = own[0] ? own : cfg->encoding;
  return std::string(field, strnlen(field, sizeof cfg->encoding));
}

xc::XMLTranscoder *transcoder_for(CachedTranscoder &cache, const std::string &name) {
  if (name.empty()) {
    cache.transcoder.reset();
    cache.name.clear();
    return nullptr;
  }
  if (cache.transcoder && strcasecmp(cache.name.c_str(), name.c_str()) == 0)
    return cache.transcoder.get();
  cache.transcoder.reset();
  cache.name = name;
  const XString wide = [&] {
    XString w;
    for (unsigned char c : name)
      w.push_back(c);
    return w;
  }();
  xc::XMLTransService::Codes code;
  cache.transcoder.reset(
      xc::XMLPlatformUtils::fgTransService->makeNewTranscoderFor(wide.c_str(), code, kTranscoderBlockSize));
  if (code != xc::XMLTransService::Ok)
    cache.transcoder.reset();
  return cache.transcoder.get();
}

CachedTranscoder &output_cache() {
  thread_local CachedTranscoder c;
  return c;
}
CachedTranscoder &input_cache() {
  thread_local CachedTranscoder c;
  return c;
}

} // namespace

std::string default_local(const XMLCh *text) {
  if (!text)
    return {};
  char *s = xc::XMLString::transcode(text);
  std::string out = s ? s : "";
  xc::XMLString::release(&s);
  return out;
}

namespace {

std::string transcode_out(xc::XMLTranscoder *t, const XMLCh *text) {
  if (!text || !*text)
    return {};
  if (!t)
    return default_local(text);
  const XMLSize_t n = xc::XMLString::stringLen(text);
  std::vector<XMLByte> buf(3 * n + 1);
  XMLSize_t eaten = 0;
  const XMLSize_t made = t->transcodeTo(text, n, buf.data(), 3 * n, eaten, xc::XMLTranscoder::UnRep_RepChar);
  return std::string(reinterpret_cast<const char *>(buf.data()), made);
}

XString transcode_in(xc::XMLTranscoder *t, const char *text) {
  if (!text || !*text)
    return {};
  if (!t) {
    XMLCh *w = xc::XMLString::transcode(text);
    XString out = w ? w : u"";
    xc::XMLString::release(&w);
    return out;
  }
  const XMLSize_t n = std::strlen(text);
  XString out(n, u'\0');
  std::vector<unsigned char> sizes(n);
  XMLSize_t eaten = 0;
  const XMLSize_t made =
      t->transcodeFrom(reinterpret_cast<const XMLByte *>(text), n, out.data(), n, eaten, sizes.data());
  out.resize(made);
  return out;
}

} // namespace

std::string to_local(const XMLCh *text) {
  if (!text || !*text)
    return {};
  const XMLConfig *cfg = options_record();
  return transcode_out(transcoder_for(output_cache(), cfg ? wanted_name(cfg->out_encoding) : std::string()), text);
}

std::string to_local(const XString &text) { return to_local(text.c_str()); }

XString from_local(const char *text) {
  if (!text || !*text)
    return {};
  const XMLConfig *cfg = options_record();
  return transcode_in(transcoder_for(input_cache(), cfg ? wanted_name(cfg->in_encoding) : std::string()), text);
}

LocalCodec::LocalCodec() {
  const XMLConfig *cfg = options_record();
  if (!cfg)
    return;
  transcoder_for(in_, wanted_name(cfg->in_encoding));
  transcoder_for(out_, wanted_name(cfg->out_encoding));
}

LocalCodec::~LocalCodec() = default;

std::string LocalCodec::to_local(const XMLCh *text) const { return transcode_out(out_.transcoder.get(), text); }

XString LocalCodec::from_local(const char *text) const { return transcode_in(in_.transcoder.get(), text); }

} // namespace velmora::xmldom
