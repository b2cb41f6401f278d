/*
 * BASIC values (vdesc) and the scratch pool.
 *
 * A vdesc holds a number, a string or a handle to an open object, told
 * apart by its type byte (0 unassigned, 1 double, 2 string, 4 file,
 * 5 select list, 6 matrix, 7 sequential file, 8 subroutine reference,
 * 9 file matrix, 10 integer, 11 resolved call target, 12 SQL null,
 * 13 SQL handle, 14 HTTP request, 15 socket, 16 security context,
 * 17 XML document, 18 XML map data, 19 SOAP request, 20 messaging session).
 * Stores never release the old content: callers call rel_var first.
 *
 * The scratch pool hands out buffers that conversions return their results
 * in; users never free them. A buffer is not handed out again during the
 * next SCRMIN - 1 requests.
 */
#ifndef VELMORA_VDESC_H
#define VELMORA_VDESC_H

#include <stdint.h>

#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

enum {
  VD_UNASSIGNED = 0,
  VD_DOUBLE = 1,
  VD_STRING = 2,
  VD_FILE = 4,
  VD_SELECT = 5,
  VD_MATRIX = 6,
  VD_SEQFILE = 7,
  VD_SUBREF = 8,
  VD_FILEMATRIX = 9,
  VD_INTEGER = 10,
  VD_CALLTARGET = 11,
  VD_SQLNULL = 12,
  VD_SQLHANDLE = 13,
  VD_HTTPREQ = 14,
  VD_SOCKET = 15,
  VD_SCTX = 16,
  VD_XMLDOC = 17,
  VD_XMLMAP = 18,
  VD_SOAPREQ = 19,
  VD_MSGSESSION = 20
};

typedef struct vdesc vdesc;
struct vdesc {
  /* word 0: string length, integer, object pointer, matrix rows; a double
   * takes the whole slot. */
  union {
    int32_t len;
    int32_t ival;
    int32_t rows;
    void *obj;
    double dval;
  } w0;
  /* word 1: string data, matrix columns, next subroutine reference. */
  union {
    unsigned char *data;
    int32_t cols;
    vdesc *next;
  } w1;
  /* word 2: matrix element array, previous subroutine reference. */
  union {
    vdesc *elems;
    vdesc *prev;
  } w2;
  int32_t cache_field;        /* word 3: field number last located */
  int32_t w5;                 /* word 5: not used here */
  unsigned char *cache_start; /* word 4: where that field starts */
  unsigned char type;
  unsigned char owns; /* 1 when a string's buffer belongs to the value */
  unsigned char flag; /* interpreter mark, cleared by string stores */
  unsigned char imark;
  uint32_t w7; /* for a socket, the low byte is the already-closed flag */
};

KQ_EXPORT unsigned char *scratch(int32_t n);
KQ_EXPORT void scratch_keep(unsigned char *buffer, int32_t size);
KQ_EXPORT void scratch_release(int all);

KQ_EXPORT vdesc *num_store(double d, vdesc *v);
KQ_EXPORT void str_store(STR s, vdesc *v, int adopt);
KQ_EXPORT void rel_var(vdesc *v);

/* Release hook of SQL handle values, installed by the host session:
 * (handle, value, clearing routine). Null means no SQL client. */
KQ_EXPORT extern void (*hook_sqlvalue_free)(void *handle, vdesc *v, void (*clear)(vdesc *));
KQ_EXPORT extern void (*hook_sqlvalue_clear)(vdesc *v);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {

// The run-time tunables that process start-up takes from the configuration
// record; until it calls runtime_setup the defaults below hold.
struct RuntimeTunables {
  int scrmin = 3;        // age of a scratch buffer when it is handed out
  int scrmax = 10;       // number of scratch entries
  int scrsize = 512;     // smallest size of a new scratch buffer
  bool smisdata = false; // 0xFF is data in dynamic arrays
  int exactnumeric = 15; // digit limit of exact-numeric arithmetic
};

// Installs the tunables and creates the process's scratch pool afresh
// (freeing the old one). Called once by process start-up.
void runtime_setup(const RuntimeTunables &t);
const RuntimeTunables &runtime_tunables();
// Number of entries of the current scratch pool.
int scratch_entries();

} // namespace velmora
#endif

#endif
