// A TOXML report from start to end, as the statement driver and the report
// writer reach it (include/velmora/query_xml_hooks.h): the map set-up, the
// DTD or schema, the output file and the document head before the rows;
// each record inside an arena mark with a line buffer large enough for
// it; the root's end tag and the file's close at the end.
#include <cstring>

#include "query_xml_columns.h"
#include "velmora/expbuf.h"
#include "velmora/netfile.h"
#include "velmora/query_xml.h"
#include "velmora/query_xml_hooks.h"

namespace velmora::xml {
namespace {

constexpr char kDefaultRoot[] = "ROOT";
constexpr char kDocumentExtension[] = ".xml";
constexpr int32_t kRecordSlack = 1024;

// The report being written: the descriptor of its TO file (0 for the
// print channel).
struct Report {
  int fd = 0;
};

Report &report() {
  static Report r;
  return r;
}

STR as_str(const char *text) {
  return STR{static_cast<int32_t>(std::strlen(text)), reinterpret_cast<unsigned char *>(const_cast<char *>(text))};
}

void close_output() {
  Report &r = report();
  XMLFlushOutput();
  if (r.fd > 0) netclose(r.fd);
  r.fd = 0;
}

// The map state for the statement: its map record or the saved defaults,
// then the statement's options.
int set_up_map(queryblock *block, uint32_t options) {
  if (!(options & QB_XML_MAPPING)) {
    XMLMapReset(0);
    XMLUseDefaultMap();
    XMLSetOutputFlags(options);
    XMLMapApplyOptions();
    return 0;
  }
  const STR &map = block->xml_mapping;
  if (XMLLoadQueryMap(options, map.length, reinterpret_cast<const char *>(map.data)) != 1) return -1;
  XMLMapApplyOptions();
  XMLMapRootMode();
  return 0;
}

int start(queryblock *block) {
  const uint32_t options = block->xml_flags;
  close_output();
  if (set_up_map(block, options) != 0) return -1;
  XMLGroupColumns(block);
  if (XMLPrepareMappedOutput(block) == -1) return -1;
  if (options & (QB_XML_WITHDTD | QB_XML_WITHSCHEMA)) {
    if (XMLWriteSchema(block) == -1) return -1;
  }
  if (options & QB_XML_SCHEMAONLY) return 1; // nothing but the schema
  if (XMLBuildElementNames(block) != 0) return -1;
  XMLInitStack();
  Report &r = report();
  if (options & QB_XML_TO) {
    const int fd = XMLOpenOutFile(block->xml_output, kDocumentExtension, XML_OUTFILE_FLAGS);
    r.fd = fd == -1 ? 0 : fd; // the document goes to the print channel instead
  }
  const STR root = XMLMapHasRoot() ? as_str(XMLRootName(1)) : as_str(kDefaultRoot);
  XMLWriteHeader(root, r.fd, options, block->xml_output);
  return 0;
}

int record(queryblock *block, STR row) {
  const int mark = U_mark_expbuf();
  const tableref *first = block->tables;
  XMLGrowBuffer((first != nullptr ? first->row_record.length : 0) + kRecordSlack);
  const int rc = XMLWriteRecord(block, row);
  XMLRestoreBuffer();
  U_release_expbuf(mark);
  return rc;
}

void finish(queryblock *, int records) {
  XMLEndElement(records != 0 ? 1 : 0, report().fd);
  close_output();
  XMLResetStack();
}

void abandon() {
  close_output();
  XMLResetStack();
}

} // namespace

int report_descriptor() { return report().fd; }

hooks::QueryXml query_xml_routines() { return {start, record, finish, abandon}; }

} // namespace velmora::xml
