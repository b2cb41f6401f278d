/*
 * Element-wise ("vector") functions over dynamic arrays.
 *
 * An element is the run of bytes up to the next byte of value 0xF7 or above
 * or to the end of the array. vec1 applies a function of one array to each
 * element, vec2 a string or comparison function to two arrays (three for
 * the substring forms; splice puts its whole third argument between each
 * pair), vec3 the three-array conditional and vec2num arithmetic and logic
 * on two arrays. Two arrays of different shapes are paired level by level; an
 * operand marked for reuse repeats its last element, another contributes an
 * empty element (or 0, or 1 as a divisor). Each result is a new allocation
 * that the caller frees with KQfree; the inputs are kept.
 */
#ifndef VELMORA_VECTOR_H
#define VELMORA_VECTOR_H

#include <stdint.h>

#include "velmora/kqstr.h"

/* vec1 operation codes. */
#define VEC_COUNT 13
#define VEC_FIELD 14
#define VEC_FMT 15
#define VEC_ICONV 16
#define VEC_INDEX 17
#define VEC_NUM 18
#define VEC_OCONV 19
#define VEC_STR 20
#define VEC_TRIM 21
#define VEC_NOT 22
#define VEC_LEN 23
#define VEC_SEQ 24
#define VEC_SPACE 25
#define VEC_CHAR 26
#define VEC_SUBSTR 27
#define VEC_TRIMF 31
#define VEC_TRIMB 32
#define VEC_NEG 33
#define VEC_ABS 34
#define VEC_ISNULL 35
#define VEC_ICONV_OCONV 36
#define VEC_OCONV_ZERO 37
#define VEC_REPLACE 38
#define VEC_ICONV_EXP 39
#define VEC_UNICHAR 40
#define VEC_UNISEQ 41
#define VEC_LENDP 42
#define VEC_SUBSTR_SQL 43
#define VEC_LEN_SQL 44
#define VEC_EMPTY_TO_NULL 45
#define VEC_NULL_TO_EMPTY 46
#define VEC_CAST 47

/* vec2 and vec2num operation codes. */
#define VEC_ADD 1
#define VEC_SUB 2
#define VEC_MUL 3
#define VEC_DIV 4
#define VEC_EQ 5
#define VEC_NE 6
#define VEC_LE 7
#define VEC_LT 8
#define VEC_GE 9
#define VEC_GT 10
#define VEC_CAT 11
#define VEC_SPLICE 12
#define VEC_MOD 28
#define VEC_OR 29
#define VEC_AND 30
#define VEC_IDIV 48

KQ_EXTERN_C_BEGIN

KQ_EXPORT STR vec1(STR array, STR text, int32_t n1, int32_t n2, int32_t n3, int operation);
KQ_EXPORT STR vec2(STR array1, int reuse1, STR array3, STR array2, int reuse2, int operation, int mode);
KQ_EXPORT STR vec3(STR condition, STR then_array, int reuse_then, STR else_array, int reuse_else);
KQ_EXPORT STR vec2num(STR array1, int reuse1, STR array2, int reuse2, int operation, int precision);
/* Converts one element to an SQL type (0-10); the result is a new
 * allocation. A failure gives warning 950229 and the SQL null. */
KQ_EXPORT STR vec_cast_value(STR element, int type, STR code, int keep, int kind);

/* Side results of vec1: the status of the last OCONV or ICONV made for an
 * element, and the current field, value and subvalue numbers (0 after a
 * call). */
KQ_EXPORT extern int32_t vec_conv_status;
KQ_EXPORT extern int32_t vec_field_no;
KQ_EXPORT extern int32_t vec_value_no;
KQ_EXPORT extern int32_t vec_subvalue_no;
/* Set by the correlative evaluator around a division: a non-numeric divisor
 * counts as 1 without a warning. */
KQ_EXPORT extern int vec_divide_option;

KQ_EXTERN_C_END

#endif
