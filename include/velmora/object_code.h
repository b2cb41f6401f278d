/*
 * Byte order and BASIC object code.
 *
 * Objects, I-descriptor code and file headers written on other machines may
 * use another byte order or floating-point format. The primitives here read
 * and convert such data in place; Convertobject rewrites a whole BASIC
 * object into the engine's order, walking its opcode stream with the help
 * of the opcode table, which the interpreter, the debugger and the profiler
 * read too. docs/object_code.md gives the object's byte layout.
 *
 * Byte orders (value 0x11223344 as stored):
 *   1  11 22 33 44   most significant byte first
 *   2  44 33 22 11   least significant byte first (this machine)
 *   3  22 11 44 33   the two 16-bit halves of order 2 exchanged
 * Any other order, or equal orders, leaves data unchanged.
 *
 * Conversions never allocate. A failure is -1 with errno set: EINVAL for a
 * damaged object or an unsupported pair of formats, EDOM when a number lost
 * precision, ERANGE when it does not fit the target format.
 */
#ifndef VELMORA_OBJECT_CODE_H
#define VELMORA_OBJECT_CODE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "velmora/export.h"
#include "velmora/opcode_numbers.h"

/* Byte orders. */
#define KQ_ORDER_MSB_FIRST 1
#define KQ_ORDER_LSB_FIRST 2 /* this machine's order */
#define KQ_ORDER_HALVES_SWAPPED 3
#define KQ_ORDER_NATIVE KQ_ORDER_LSB_FIRST

/* Floating-point format codes (a bit set; 0 counts as 16). The machine-type
 * word of an object header doubles as its format code. */
#define KQ_FLOAT_IEEE_LSB 1   /* IEEE double, least significant byte first */
#define KQ_FLOAT_IEEE_UNITS 2 /* IEEE double, the bytes of every 16-bit unit exchanged */
#define KQ_FLOAT_SHORT_EXP 8  /* 8-bit exponent double in byte-swapped 16-bit units */
#define KQ_FLOAT_IEEE_MSB 16  /* IEEE double, most significant byte first */
#define KQ_FLOAT_NATIVE 17    /* this machine: matches both 1 and 16 */

/* Operand kinds of an opcode record (leading and trailing). */
#define OPK_NONE 0      /* nothing */
#define OPK_COUNTED 1   /* u16 count n, then n u16 operands */
#define OPK_IMMEDIATE 3 /* one u16 immediate */
#define OPK_JUMP 5      /* u32 code address at the next 4-byte boundary */
#define OPK_ONGOTO 6    /* u16 count n, then n u32 addresses from the next 4-byte boundary */
#define OPK_CALL 7      /* u16 count n, then n arguments: one u16, three more when it is 0 */
#define OPK_INPUTS 8    /* nothing here; the operands follow as inputs */
#define OPK_CALLX 9     /* as OPK_CALL, then one more u16 */
#define OPK_MAX 9

/* Number of opcode records; an opcode word is 2 * number + variant. The
 * records' numbers are named OP_<name> in velmora/opcode_numbers.h, which
 * the build generates from the table. */
#define OPCODE_COUNT 638
/* The second form of starttran carries one u16 operand its record omits. */
#define OPWORD_STARTTRAN_2 OPWORD_VARIANT(OP_STARTTRAN)

/* The object header: 84 bytes, sixteen u16 fields then thirteen u32
 * fields. Byte offsets of the fields this layer reads. */
#define OBJHDR_SIZE 84
#define OBJHDR_MAGIC 0      /* u16: 0xACE0 or 0xACE1 */
#define OBJHDR_MACHINE 6    /* u16: machine type (float format; low two bits + 1 = order) */
#define OBJHDR_NNAMED 14    /* u16: named-COMMON descriptors after the code */
#define OBJHDR_NSYMSLOTS 22 /* u16: symbols in memory (variables and constants) */
#define OBJHDR_NSYMS 24     /* u16: symbol-table entries in the file */
#define OBJHDR_NRECORDS 26  /* u16: variable (constant) records */
#define OBJHDR_U16_END 32   /* the sixteen u16 fields end here */
#define OBJHDR_CODESIZE 32  /* u32: bytes of code after the header */
#define OBJHDR_SRCLINES 36  /* u32 */
#define OBJHDR_NLINES 40    /* u32: entries of the line table */
#define OBJHDR_POOLSIZE 44  /* u32: bytes of the string pool */
#define OBJHDR_POOLOFF 56   /* u32: offset of the string pool in the object */
#define OBJHDR_SYMOFF 60    /* u32: offset of the symbol table, 0 when none */
#define OBJHDR_LINEOFF 64   /* u32: offset of the line table */
#define OBJHDR_FLAGS 80     /* u32: flag bits, stored as bit fields (see Bitmaskflip) */
#define OBJ_MAGIC_0 0xACE0
#define OBJ_MAGIC_1 0xACE1

/* Header flag bits. */
#define OBJF_COMPACT 0x08   /* 8-byte COMMON descriptors, 12-byte symbol entries */
#define OBJF_NO_DEBUG 0x20  /* no line table */
#define OBJF_CONVERTED 0x40 /* converted from another byte order on load */

/* Variable record types (one type byte, then its value, unaligned). */
#define OBJREC_STRING 1  /* u32 length, u32 pool offset */
#define OBJREC_DOUBLE 2  /* 8-byte double */
#define OBJREC_INTEGER 3 /* u32 */
#define OBJREC_STRING2 4 /* as 1 */
#define OBJREC_LOCAL 5   /* u32 */
#define OBJREC_ATVAR 6   /* u32 @-variable index */

KQ_EXTERN_C_BEGIN

/* One opcode record. */
typedef struct opdesc {
  char name[28];          /* NUL-terminated */
  unsigned char leading;  /* OPK_*: operand before the inputs */
  unsigned char inputs;   /* u16 inputs (leading kinds 0, 3 and 8) */
  unsigned char outputs;  /* u16 outputs (trailing kinds 0 and 8) */
  unsigned char trailing; /* OPK_*: operand after the inputs */
  const char *reported;   /* name shown by the debugger and profiler; null: name */
} opdesc;

/* The table as laid out in memory: the count word (OPCODE_COUNT) stands
 * right before the first record. */
typedef struct opcode_table {
  uint32_t reserved;
  uint32_t count;
  opdesc records[OPCODE_COUNT];
} opcode_table;

KQ_EXPORT extern const opcode_table opcode_image;
/* opcodes[n] is record n; ((const uint32_t *)opcodes)[-1] is the count. */
KQ_EXPORT extern const opdesc *const opcodes;

/* In-place conversions of one value between byte orders. */
KQ_EXPORT void Convert(void *word, int from, int to);
KQ_EXPORT void Convert64(void *value, int from, int to);
KQ_EXPORT void Convshrt(void *half, int from, int to);
/* The value stored at address in the given order, as a native value. */
KQ_EXPORT uint32_t Getword(const void *address, int order);
KQ_EXPORT uint64_t Getlong(const void *address, int order);
KQ_EXPORT uint16_t Getshort(const void *address, int order);
/* When the orders differ: all 32 bits of the (native) word reversed. */
KQ_EXPORT void Bitflip(void *word, int from, int to);
/* When the orders differ: the 8 bits of each of the four bytes reversed
 * (the header's flag word is a set of bit fields, laid out from the other
 * end of each byte by a machine of the other order). */
KQ_EXPORT void Bitmaskflip(void *word, int from, int to);

/* Converts every operand of the opcode stream [start, end) in place:
 * 0, or -1 (errno EINVAL) for an opcode outside the table, an operand kind
 * above OPK_MAX, or an operand that runs past end. 4-byte boundaries count
 * from start. */
int Convertcode(unsigned char *start, unsigned char *end, int from, int to);
/* Converts one double in place between float formats: 0, or -1 with errno
 * EDOM (converted, low fraction bits lost), ERANGE or EINVAL. */
int Convertfloat(void *value, int from_format, int to_format);

/* Converts a whole BASIC object of size bytes in place: 0, or -1 with errno
 * set. EINVAL: a damaged object (a section or count that does not fit the
 * size, an unknown opcode or record type), refused before the part that
 * does not fit is written. EDOM: every part was converted but a number
 * constant lost precision (the loader accepts such an object). */
KQ_EXPORT int Convertobject(size_t size, void *object, int from, int to, int from_format, int to_format);

/* One symbol of a loaded symbol table. */
typedef struct SYMentry {
  const char *name; /* variable name, or the constant's text */
  uint16_t slot;    /* variable-table slot */
  uint16_t kind;    /* the variable's kind; a constant's kind code (14-19) */
  uint16_t dim1;
  uint16_t dim2;
} SYMentry;

/* Constant kind codes of the symbol table in memory. */
#define SYMK_ATVAR 14
#define SYMK_RESERVED 15 /* "$R" and a number */
#define SYMK_STRING 16
#define SYMK_STRING2 17
#define SYMK_INTEGER 18
#define SYMK_DOUBLE 19
#define SYMK_ARRAY 8 /* a dimensioned variable */

/* Reads the symbol and line tables of the object at offset in stream.
 * header: the object's 84-byte header in the engine's order (as the loader
 * holds it, with OBJF_CONVERTED set when the file is in another order).
 * On success stores the symbol table (header's nsymslots entries, with all
 * their texts inside the same block) and the line table (nlines u16), both
 * from KQmalloc for the caller to free with KQfree, and returns 0. Returns
 * 1 when the object has no symbol table, -1 (errno set, nothing stored)
 * when the object is damaged or cannot be read. */
KQ_EXPORT int SYMload(FILE *stream, int64_t offset, const void *header, SYMentry **symbols, uint16_t **lines);

KQ_EXTERN_C_END

#endif
