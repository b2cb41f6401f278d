/*
 * The file descriptor of the file layer.
 *
 * fdesc is one record per open file, owned by the caller (allocated by it,
 * kept in a static or in a larger record such as a secondary-index
 * descriptor, which begins with a complete fdesc). The open zeroes and
 * fills it; the close releases what it points to and marks it closed.
 * Between the two, layers read its fields directly.
 *
 * It begins with the managed-file header MF, so that the same storage is
 * the handle of the file's primary operating-system file. The record lives
 * only in the process's memory, so its fields have their natural C++ widths
 * (pointers are pointers, offsets 64-bit); nothing of it goes to disk.
 *
 * DBopenlist is the process's list of open descriptors: every descriptor of
 * a file with a header (and every remote one) is on it exactly once while
 * open; directory files and XML documents are not.
 */
#ifndef VELMORA_FDESC_H
#define VELMORA_FDESC_H

#include <stdint.h>

#include "velmora/dbhash.h"
#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/mf.h"

struct fdesc;
struct sqlfinfo;

/* File types (fd_type). Types 2 to 18 are hashed files, each with its own
 * hash routine. */
enum fd_filetype {
  FT_DIRECTORY = 1, /* directory file, names kept as given */
  FT_HASHED_FIRST = 2,
  FT_HASHED_LAST = 18,
  FT_DIRECTORY_OS = 19, /* directory file, names mapped to the system's */
  FT_BTREE = 25,
  FT_PARTITIONED = 27,
  FT_DYNAMIC = 30, /* "DATA.30" and "OVER.30" in a directory */
  FT_TYPE41 = 41   /* opened only when the caller allows it; no record operations */
};
struct idxdesc;
struct EncDesc;
struct DBfilestats;

KQ_EXTERN_C_BEGIN

/* One entry of a partitioned file's part table. */
typedef struct fdpart {
  int32_t fp_partno;
  char *fp_name;       /* owned */
  struct fdesc *fp_fd; /* owned */
} fdpart;

/* One cached record of the record cache. */
typedef struct reccache_node {
  int32_t rc_keylen;
  unsigned char *rc_key; /* owned */
  int32_t rc_reclen;
  unsigned char *rc_rec; /* owned */
  struct reccache_node *rc_next;
} reccache_node;

/* Cost of one cached record beyond its key and record bytes. */
#define RECCACHE_NODE_COST 20

/* A node of the list of transactions that refer to a descriptor. */
typedef struct fdtxref {
  struct fdtxref *tr_next;
  void *tr_tx;
} fdtxref;

/* Statistics counters of a file (header fields 30 to 47). */
#define FD_NSTATS 18

/* A descriptor's statistics block: counter n counts what header field
 * 30 + n sums (6 overflow blocks read by group searches, 7 block
 * compactions, ...). */
typedef struct DBfilestats {
  uint32_t fs_count[FD_NSTATS];
} DBfilestats;

typedef struct fdesc {
  MF fd_mf;                     /* managed-file header of the primary file */
  MF *fd_over;                  /* type 30: the overflow file's MF (owned) */
  int32_t fd_partno;            /* part number of a part file */
  int64_t fd_partinfo;          /* header field 17 */
  void *fd_partalg;             /* a part file's loaded algorithm */
  char *fd_partalgname;         /* owned name of that algorithm */
  unsigned char *fd_t30info;    /* type 30: information block (not owned) */
  int32_t fd_nparts;            /* type 27: number of parts */
  int32_t fd_partsopen;         /* type 27: 1 when parts opened with it */
  void *fd_dfalg;               /* type 27: the partitioning algorithm */
  fdpart *fd_parts;             /* type 27: the part table (owned) */
  uint32_t fd_magic;            /* header word 0 */
  int64_t fd_modulus;           /* header field 1 */
  int32_t fd_sep;               /* header field 2 */
  int32_t fd_type;              /* file type */
  int32_t fd_itemhdr;           /* item header size: 24 in layout 5, else 12 */
  int32_t fd_grpsize;           /* fd_sep * 512 */
  int64_t fd_freechain;         /* header field 5 at open */
  int64_t fd_lastblk;           /* block last read or written */
  int64_t fd_datastart;         /* offset of group 1 */
  unsigned char *fd_grpbuf;     /* owned group buffer */
  uint16_t fd_isopen;           /* 1 while open */
  int16_t fd_opencount;         /* opens sharing the descriptor */
  uint16_t fd_filelock;         /* file-lock level: 0 none, 2 exclusive */
  int16_t fd_txtouched;         /* touched by the current transaction */
  int16_t fd_maxkey;            /* longest record key */
  uint32_t fd_cachelimit;       /* record-cache limit in bytes; 0 none */
  uint32_t fd_cacheused;        /* bytes the record cache holds */
  int16_t fd_notx;              /* transaction layer leaves the file out */
  uint32_t fd_ino;              /* identity word 1 */
  uint32_t fd_dev;              /* identity word 2 */
  struct fdesc *fd_resized;     /* replacement after a resize */
  struct idxdesc *fd_indexes;   /* chain of secondary indexes */
  uint32_t fd_idxflags;         /* header field 4 */
  int64_t fd_t25extra;          /* type 25: fields 90 (low) and 91 (high) */
  uint32_t fd_t25scan;          /* a saved B-tree scan exists */
  int32_t fd_logid;             /* header field 60 */
  struct DBfilestats *fd_stats; /* owned statistics block */
  struct sqlfinfo *fd_sqlinfo;  /* SQL table information */
  int64_t fd_size;              /* size at open */
  int64_t fd_oversize;          /* type 30: size of "OVER.30" at open */
  uint32_t fd_sqlword1;         /* header field 80 */
  uint32_t fd_sqltime;          /* header field 81 */
  int64_t fd_sqlvalue;          /* header field 83 */
  uint32_t fd_sqlflags;         /* header field 82 */
  int64_t fd_latchaddr;         /* group of the last latch granted */
  char *fd_vocname;             /* owned name the file was opened by */
  void *fd_stmt;                /* type 41: statement handle */
  struct fdesc *fd_attached;    /* chain of attached descriptors */
  uint32_t fd_scanlatch;        /* latch mode of group scans */
  void *fd_scanpos;             /* transaction scan state of DBscan; null none, -1 failed */
  char *fd_mapname;             /* owned NLS map name */
  uint32_t fd_mapid;            /* header field 65 */
  char *fd_collname;            /* type 25: owned collation locale name */
  uint32_t fd_coll;             /* type 25: collation in force */
  void *fd_mapin;               /* NLS map, stored to internal form */
  void *fd_mapout;              /* NLS map, internal to stored form */
  fdtxref *fd_txrefs;           /* owned nodes */
  void *fd_cstr;                /* shared compiled-constraint state */
  uint32_t fd_scanbufsize;
  unsigned char *fd_scanbuf; /* owned */
  uint32_t fd_trigflags;
  uint32_t fd_reopen; /* 1 while DBreopen closes the descriptor */
  uint32_t fd_replflags;
  uint32_t fd_replid;         /* header field 93 */
  reccache_node *fd_reccache; /* cached records */
  int32_t fd_layout;          /* header layout 1, 3 or 5 */
  int64_t fd_hash;            /* last key hash of a dynamic file */
  struct sqlfinfo *fd_sqlview;
  int32_t fd_xml; /* 1 for an "XMLDATA:" descriptor */
  void *fd_xmlhandle;
  const char *fd_xmldict; /* the dictionary name of its map (held by the map object) */
  int16_t fd_encver;          /* bits 28-30 of header field 18 */
  uint16_t fd_encsys;         /* bit 31 of header field 18 */
  uint32_t fd_encid;          /* header field 18 without its top bits */
  struct EncDesc *fd_encdesc; /* owned chain */
  struct fdesc *fd_attnext;   /* link of the fd_attached chain */
  int64_t fd_resizeplaced;    /* resize: blocks placed after the groups */
  uint16_t fd_abandoned;      /* its owner let go while another holder had it open: the holder that closes it last frees it */
  int32_t fd_rowestimate;     /* a part file: the row estimate the SQL planner cached, 0 none */
  uint32_t fd_estimatetime;   /* ... and when it was taken (seconds since 1970) */
} fdesc;

/* A node of the open-descriptor list. */
typedef struct DBopennode {
  fdesc *on_fd;
  struct DBopennode *on_next;
  struct DBopennode *on_prev;
} DBopennode;

KQ_EXPORT extern DBopennode *DBopenlist;

/* Code of the file-layer operation in progress (0 idle, 1 read, 2 write,
 * 3 delete, 4 select, 5 clear file, 6 probe, 7 close, 8 read with lock,
 * 9 scan, 10 open). */
KQ_EXPORT extern int DBcurop;

/* The access test for writing the descriptor's path (0 allowed); grants
 * the SQL write and delete rights of the descriptor's table when allowed. */
KQ_EXPORT int DBset_write(fdesc *fd);
/* Frees every cached record and empties the cache. */
KQ_EXPORT void DBclear_reccache(fdesc *fd);
/* Re-points the open-list node of old_fd at new_fd (none: nothing). */
KQ_EXPORT void DBrename_fdesc(fdesc *old_fd, fdesc *new_fd);

/* Group offsets of a key's hash value: a hashed file's (fixed modulus), a
 * dynamic file's (linear hashing; also keeps the value in fd_hash). */
KQ_EXPORT int64_t DBhash(fdesc *fd, uint64_t hash);
KQ_EXPORT int64_t T30hash(fdesc *fd, uint32_t hash_low, uint32_t hash_high);

/* Resize mode, set by the resize tool: while doing_resize and newhash are
 * set, hashing follows newfile (its modulus and its hash routine). */
KQ_EXPORT extern int doing_resize;
KQ_EXPORT extern int newhash;
KQ_EXPORT extern fdesc *newfile;

KQ_EXTERN_C_END

#ifdef __cplusplus
static_assert(__builtin_offsetof(fdesc, fd_mf) == 0, "a descriptor begins with its managed-file header");

namespace velmora::storage {

// Puts an opened descriptor at the head of DBopenlist (the open's last
// step). A descriptor already on the list is not added twice.
void openlist_add(fdesc *fd);
// Takes the descriptor's node off the list and frees it; false when it was
// not on the list.
bool openlist_remove(fdesc *fd);
// The node of a descriptor, or null.
DBopennode *openlist_find(const fdesc *fd);

// The longest key a file takes: the smaller of the configured largest key
// size and half the group size.
int max_key_for(int configured_max, int group_size);

// The descriptor behind a managed-file header that begins one.
inline fdesc *descriptor_of(MF *mf) {
  return reinterpret_cast<fdesc *>(mf);
}

} // namespace velmora::storage
#endif

#endif
