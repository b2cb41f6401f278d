// The handlers of the BASIC XML functions, with their operands in
// object-code order; every list ends with the value operand, which
// receives the return code (0, -1, -2, 100 or a code passed through).
#pragma once

namespace velmora::basic::xmlfn {
// XML data functions (xml_data_functions.cpp).
void op_preparexml();        // file name; document; value
void op_releasexml();        // document or node; value
void op_openxmldata();       // prepared document, mapping file name; map data; value
void op_closexmldata();      // map data; value
void op_readxmldata();       // map data; record; value
void op_xmlerror();          // error text; value
void op_xmlgeterror();       // error code, error text; value
void op_xmlgetoptions();     // option list; separator; value
void op_xmlgetoptionvalue(); // option name; option value; value
void op_xmlsetoptions();     // option settings; value
// XMAP functions (xmap_functions.cpp).
void op_xmapopen();       // XML document, its kind, mapping document, its kind; map data; value
void op_xmapcreate();     // mapping document, its kind; map data; value
void op_xmaptoxmldoc();   // map data; document or file name; mode; value
void op_xmaptoxmldoc2();  // map data; document or file name; mode, options; value
void op_xmapclose();      // map data; value
void op_xmapreadnext();   // map data, table name; record; value
void op_xmapappendrec();  // map data, table name, record; value
void op_xmapsetoption();  // map data, option type, option value; value
void op_xmapgetinfo();    // map data; information text; value
// XDOM functions (xdom_functions.cpp).
void op_xdomopen();             // document name or text, source kind; document; value
void op_xdomcreateroot();       // document; value
void op_xdomcreateroot2();      // document; options; value
void op_xdomwrite();            // handle; output text or file name; output kind; value
void op_xdomwrite2();           // handle; output text or file name; output kind, options; value
void op_xdomclose();            // handle; value
void op_xdomvalidate();         // document, its kind, schema, schema kind; value
void op_xdomvalidate2();        // document, its kind, schema, schema kind, namespace schemas; value
void op_xdomvalidatedom();      // document, schema, schema kind; value
void op_xdomvalidatedom2();     // document, schema, schema kind, namespace schemas; value
void op_xdomcreatenode();       // handle, name, value, node type; node; value
void op_xdomlocate();           // handle, XPath, namespace map; node; value
void op_xdomlocatenode();       // handle, direction, child index, node type; node; value
void op_xdomevaluate();         // handle, XPath, namespace map; value text; value
void op_xdomremove();           // handle, XPath, namespace map, attribute; removed node; value
void op_xdomappend();           // handle, XPath, namespace map, node, copy flag; value
void op_xdominsert();           // the same
void op_xdomreplace();          // the same
void op_xdomaddchild();         // the same
void op_xdomclone();            // handle; copy; deep flag; value
void op_xdomimportnode();       // document, node, deep flag; imported node; value
void op_xdomtransform();        // document, style sheet, its kind; result document; value
void op_xdomtransform2();       // document, style sheet, its kind; output; output kind; value
void op_xdomgetnodename();      // handle; name; value
void op_xdomgetnodevalue();     // handle; value text; value
void op_xdomgetuserdata();      // handle; user data; value
void op_xdomgetnodetype();      // handle; node type; value
void op_xdomgetattribute();     // handle, attribute name; attribute node; value
void op_xdomgetownerdocument(); // handle; owner document; value
void op_xdomsetnodevalue();     // handle, value text; value
void op_xdomsetuserdata();      // handle, user data; value
// XMLExecute (xml_execute.cpp).
void op_xmlexecute(); // query, options; document, schema; value
} // namespace velmora::basic::xmlfn
