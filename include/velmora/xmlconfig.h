/*
 * The XML option record: the encodings and the writer switches that the
 * engine keeps for a session and the XML document library reads through its
 * options callback. 128 bytes; the text fields are NUL-terminated, the
 * switches are bytes (nonzero = on). out_newline holds the newline's name
 * ("CR", "LF", "CR-LF" or "null"), not its characters.
 */
#ifndef VELMORA_XMLCONFIG_H
#define VELMORA_XMLCONFIG_H

typedef struct XMLConfig {
  char encoding[32];
  char in_encoding[32];
  char out_encoding[32];
  char version[8];
  char out_newline[8];
  unsigned char standalone;
  unsigned char out_xml_declaration;
  unsigned char out_format_pretty_print;
  unsigned char out_normalize_characters;
  unsigned char out_split_cdata_sections;
  unsigned char out_validation;
  unsigned char out_expand_entity_references;
  unsigned char out_whitespace_in_element_content;
  unsigned char out_discard_default_content;
  unsigned char out_format_canonical;
  unsigned char out_write_bom;
  unsigned char reserved[5];
} XMLConfig;

#ifdef __cplusplus
static_assert(sizeof(XMLConfig) == 128, "the XML option record is 128 bytes");
#endif

#endif
