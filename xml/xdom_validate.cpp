// Validation and transformation: documents, schemas and style sheets given
// by name are looked up in "&XML&" and checked; those given as texts are
// written to work files there (xml_paths.h), which are gone again before
// the wrapper returns.
#include <unistd.h>

#include <string>

#include "velmora/xdomwrappers.h"
#include "xml_library.h"
#include "xml_paths.h"

namespace {

using velmora::xml::WorkFile;

// Turns every input into a file path before the library sees it: a name is looked up, a text is
// written to a work file. U_xdom_validate handles the schema first, then the document, and makes
// one library call with both paths. U_xdom_validate_dom serialises the tree and feeds it back
// through U_xdom_validate as a text. U_xdom_transform resolves only the style sheet this way and
// returns an object, a text or a written file, depending on the output kind.
constexpr const char *kSchemaPattern = "TEMP_%d_XXXXXX";
constexpr const char *kDocumentPattern = "XDOM_XML_%d_XXXXXX";
constexpr const char *kStyleSheetPattern = "TMP_xsl_%d_XXXXXX";
constexpr const char *kStyleSheetSuffix = ".xsl";

std::string text(const STR *s) {
  return s != nullptr ? velmora::xml::text_of(s->data, s->length) : std::string();
}

// A work-file name pattern with the process id filled in.
std::string pattern(const char *format) {
  std::string p(format);
  // The format must contain "%d", as replace throws when find returns npos. With process id 4321,
  // "TEMP_%d_XXXXXX" becomes "TEMP_4321_XXXXXX"; the run of X is left as it stands.
  p.replace(p.find("%d"), 2, std::to_string(::getpid()));
  return p;
}

} // namespace

extern "C" {

KQ_EXPORT int U_xdom_validate(const STR *document, int documentKind, const STR *schema, int schemaKind,
                              const STR *namespaceSchemas) {
  velmora::xml::reset_errors();
  const auto &lib = velmora::xml::xml_library();
  std::string locations;
  const std::string list = text(namespaceSchemas);
  // An empty list skips the parsing, and the library then gets an empty locations text, not null.
  if (!list.empty() && velmora::xml::schema_locations(list, locations) != 0) return -1;

  // Declared outside the branches because the paths taken from these objects are still in use at
  // the library call further down.
  WorkFile schema_file, document_file;
  std::string schema_path;
  const std::string schema_text = text(schema);
  // Without a schema text, schema_path stays empty and the library is passed null for the schema.
  if (!schema_text.empty()) {
    if (schemaKind == 0) {
      const std::string found = velmora::xml::look_up_name(schema_text);
      if (velmora::xml::check_file(found) != 0) return -1;
      schema_path = velmora::xml::absolute_path(found);
    } else {
      if (!schema_file.write(pattern(kSchemaPattern), "", schema_text)) return -1;
      if (velmora::xml::check_file(schema_file.path()) != 0) return -1;
      schema_path = velmora::xml::absolute_path(schema_file.path());
    }
  }

  std::string document_path;
  if (documentKind == 0) {
    document_path = velmora::xml::look_up_name(text(document));
  } else {
    if (!document_file.write(pattern(kDocumentPattern), "", text(document))) return -1;
    document_path = document_file.path();
  }
  if (velmora::xml::check_file(document_path) != 0) return -1;
  if (lib.validate == nullptr) return -1;
  // The kind is 0 even when the caller gave a text, because by now the document is a file named by
  // its path.
  const int rc = lib.validate(document_path.c_str(), 0, schema_path.empty() ? nullptr : schema_path.c_str(),
                              locations.c_str());
  return rc == 0 ? 0 : -1;
}

KQ_EXPORT int U_xdom_validate_dom(XDOMHandle *handle, const STR *schema, int schemaKind,
                                  const STR *namespaceSchemas) {
  velmora::xml::reset_errors();
  const auto &lib = velmora::xml::xml_library();
  if (lib.write == nullptr || handle == nullptr || handle->object == nullptr) return -1;
  // With a null file name the routine hands the text back instead of writing a file.
  const char *serialised = lib.write(handle->object, nullptr, nullptr);
  if (serialised == nullptr) return -1;
  // The text lives in the document object; it is copied before the next
  // call on the object could replace it.
  const std::string body(serialised);
  // This STR borrows body's buffer and owns nothing, so body has to outlive the validation call.
  const STR document{static_cast<int32_t>(body.size()),
                     reinterpret_cast<unsigned char *>(const_cast<char *>(body.data()))};
  return U_xdom_validate(&document, 1, schema, schemaKind, namespaceSchemas);
}

KQ_EXPORT int U_xdom_transform(XDOMHandle *handle, const STR *styleSheet, int styleSheetKind, XDOMHandle **document,
                               STR *io, int outputKind) {
  velmora::xml::reset_errors();
  const auto &lib = velmora::xml::xml_library();
  if (lib.transform == nullptr || handle == nullptr || handle->object == nullptr) return -1;
  std::string output;
  // For the file kind, io is an input that names the target; for the text kind it receives the
  // result.
  if (outputKind == XDOM_OUTPUT_FILE) output = velmora::xml::place_name(text(io));

  WorkFile sheet_file;
  std::string sheet_path;
  if (styleSheetKind == 0) {
    sheet_path = velmora::xml::look_up_name(text(styleSheet));
    if (velmora::xml::check_file(sheet_path) != 0) return -1;
  } else {
    if (!sheet_file.write(pattern(kStyleSheetPattern), kStyleSheetSuffix, text(styleSheet))) return -1;
    sheet_path = sheet_file.path();
  }
  void *result = lib.transform(handle->object, sheet_path.c_str(), 0, outputKind,
                               outputKind == XDOM_OUTPUT_FILE ? output.c_str() : nullptr);
  // Removed before the result is tested, so a failed transformation takes the same path as a
  // successful one.
  sheet_file.remove();
  if (result == nullptr) return -1;
  {
    // The meaning of result follows outputKind: a document object, a text, or for a file just a
    // non-null sign of success.
    if (outputKind == XDOM_OUTPUT_DOCUMENT) {
      auto *h = static_cast<XDOMHandle *>(KQcalloc(1, sizeof(XDOMHandle)));
      // Without a handle nobody could close the new document later, so it is closed here.
      if (h == nullptr) {
        lib.dom_close(static_cast<XDOMObject *>(result));
        return -1;
      }
      h->object = static_cast<XDOMObject *>(result);
      *document = h;
    } else if (outputKind == XDOM_OUTPUT_TEXT) {
      // The library's own text, kept by the handle until its next call.
      auto *t = static_cast<unsigned char *>(result);
      *io = STR{static_cast<int32_t>(std::char_traits<char>::length(reinterpret_cast<char *>(t))), t};
    }
  }
  return velmora::xml::dom_status() == 0 ? 0 : -1;
}

} // extern "C"
