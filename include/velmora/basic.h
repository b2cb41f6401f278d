/*
 * The BASIC run machine: loaded programs, COMMON blocks, execution levels.
 *
 * A program reaches the interpreter as an object (docs/basic_object.md gives
 * the byte layout). loadsub and load_main_prog find it by name (VOC, the
 * global catalogue "catdir", the catalogued-program segment, a directory)
 * and loadobj reads and verifies it into a program descriptor of the
 * process's program list; execute runs it at a new execution level.
 * Descriptors, loader tables and COMMON blocks are memory-only records.
 */
#ifndef VELMORA_BASIC_H
#define VELMORA_BASIC_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/vdesc.h"

/* Object header magic numbers and the values a loadable object carries. */
#define OBJMAGIC_MAIN 0xACE0u
#define OBJMAGIC_ALT 0xACE1u
#define OBJMAGIC_ITYPE 0xACE2u
#define OBJ_MIN_VERSION 1306u
#define OBJ_FORMAT_LEVEL 5u
#define OBJ_NATIVE_MACHINE 17u
#define OBJ_HEADER_SIZE 84
#define OBJ_CATDIR_PREFIX 40

/* Header flags. */
#define HDRF_NEW_UNNAMED 1u
#define HDRF_ITYPE 2u
#define HDRF_RESET_RECUR0 4u
#define HDRF_COMPACT 8u
#define HDRF_LOAD_HOOK 16u
#define HDRF_NO_DEBUG 32u
#define HDRF_CONVERTED 64u

/* Variable-record types. */
#define VARREC_STRING 1
#define VARREC_DOUBLE 2
#define VARREC_INTEGER 3
#define VARREC_STRING_ALT 4
#define VARREC_LOCAL 5
#define VARREC_ATVAR 6

/* Object kinds. */
#define PROGKIND_FILE 0
#define PROGKIND_SEGMENT 1
#define PROGKIND_GCI 2

/* The status with which a level ends normally. */
#define LEVEL_NORMAL_END (-1000)

#ifdef __cplusplus
#include <memory>
#include <string>
#include <vector>

// The object header, decoded into native numbers (the file holds 84 bytes:
// sixteen u16 words then thirteen u32 words; docs/basic_object.md).
struct objhdr {
  uint16_t magic, version, level, machine, ntemps, nargs, nunnamed, nnamed;
  uint16_t nlocals, nloader, nvartab, nsymslots, nsyms, nrecords, nprivate, spare16;
  uint32_t codesize, srclines, nlines, poolsize, spare48, spare52;
  uint32_t pooloff, symoff, lineoff, srcpathoff, spare72, spare76, flags;
};

// A named-COMMON declaration of a loaded program: the block name and the
// number of its variables, and in the compact form the COMMON mask that
// follows the name in the string pool (null when none).
struct named_decl {
  std::string name;
  uint32_t count = 0;
  const unsigned char *mask = nullptr;
};

// Private descriptor record: a slot of the running table pointed at a
// descriptor of the program's own instead of one in the shared segment.
struct private_record {
  uint16_t slot = 0;
  vdesc value{};
};

// A loaded program (one entry of the process's program list).
struct progdesc {
  progdesc *next = nullptr; // toward older entries
  progdesc *prev = nullptr; // toward the list head
  progdesc *base = nullptr; // the descriptor an instance was copied from
  unsigned char *code = nullptr;
  objhdr header{};
  std::vector<vdesc *> loader;     // the loader table
  std::unique_ptr<vdesc[]> locals; // descriptors of variable records (file objects)
  int32_t use_count = 0;
  int32_t level = 0;       // EXElevel when loaded or instanced
  int32_t accounted = 0;   // bytes added to the cached total
  void *symbols = nullptr; // the debugger's symbol array
  void *lines = nullptr;   // the debugger's line table
  uint32_t offset = 0;     // the object's offset within its file
  char name[64] = {};
  char path[128] = {};
  char directory[128] = {};
  std::vector<unsigned char> pool;          // the string pool (file objects)
  const unsigned char *pool_data = nullptr; // the pool in use (own or image)
  vdesc *references = nullptr;              // chain of subroutine references
  int32_t time = 0;
  int32_t calls = 0;
  std::vector<named_decl> named;        // named-COMMON declarations
  const unsigned char *image = nullptr; // segment image, null for a file object
  std::unique_ptr<vdesc[]> own_locals;  // a segment object's own locals and constants
  std::vector<private_record> private_records;
  int32_t kind = PROGKIND_FILE;
  std::vector<uint32_t> code_words; // owned code (4-byte aligned)
};

// A COMMON block of the COMMON list.
struct common_block {
  common_block *next = nullptr;
  common_block *prev = nullptr;
  int named = 0;
  int32_t level = 0;
  uint32_t count = 0;
  std::unique_ptr<vdesc[]> vars;
  std::string name;
};

// The level record (Domain): the running level's state.
struct domain_rec {
  vdesc **vartab = nullptr;
  vdesc *temps = nullptr;
  int32_t saved_precision = 0;
  unsigned char *code = nullptr;
  unsigned char *instr_start = nullptr;
  progdesc *program = nullptr;
  vdesc **caller_vartab = nullptr;
  unsigned char *caller_code = nullptr;
  void *sql_params = nullptr;
  void *sql_columns = nullptr;
  void *blocks = nullptr; // chain of blocks handlers attach for the level
  progdesc *current = nullptr;
};
#else
typedef struct progdesc progdesc;
typedef struct common_block common_block;
typedef struct domain_rec domain_rec;
#endif

KQ_EXTERN_C_BEGIN

/* The interpreter registers published for the debugger and the statements. */
KQ_EXPORT extern unsigned char *pc;
KQ_EXPORT extern vdesc **Vartab;
KQ_EXPORT extern int Getflag;
KQ_EXPORT extern void *Stack;
KQ_EXPORT extern domain_rec Domain;
/* The program list, the COMMON list, the current unnamed block, the cache. */
KQ_EXPORT extern progdesc *Proghead;
KQ_EXPORT extern common_block *Commonhead;
KQ_EXPORT extern common_block *Unnamed;
KQ_EXPORT extern int32_t progcache_total;
KQ_EXPORT extern int32_t progcache_limit;
/* The catalogued-program segment (null when not attached). */
KQ_EXPORT extern unsigned char *Cshmseg;

KQ_EXPORT int findprog(const char *name, progdesc **out);
KQ_EXPORT void unloadprog(progdesc *p);
KQ_EXPORT void unloadcommon(int all);
KQ_EXPORT void subr_store(progdesc *p, vdesc *v);
KQ_EXPORT void unrefprog(progdesc *p);
KQ_EXPORT vdesc *bindunnamed(int count, vdesc ***cursor, const char *program, const unsigned char *mask);
KQ_EXPORT void trimcache(int32_t bytes);
KQ_EXPORT void unloadidle(void);
KQ_EXPORT void leaveprog(domain_rec *d);
KQ_EXPORT int clearcommon_verb(void);

KQ_EXPORT int loadsub(int length, const char *name, const char *directory, progdesc **out, int *kind);
KQ_EXPORT int loadobj(progdesc *p, const char *path, const char *directory, const char *name, uint32_t offset,
                      int kind, const unsigned char *image);
KQ_EXPORT intptr_t findshmprog(const char *path);
KQ_EXPORT int catdir_lookup(char *name, char *path, char *directory, uint32_t *offset, int *kind,
                            const unsigned char **image);
KQ_EXPORT progdesc *load_main_prog(const char *path, const char *directory, const char *name, uint32_t offset,
                                   int kind, const unsigned char *image);

KQ_EXPORT progdesc *loaditype(int length, unsigned char *record, int *out_value);
KQ_EXPORT STR Convertitype(int length, unsigned char *record, int from, int to, int from_machine,
                           int to_machine);

KQ_EXPORT STR user_conv(int vlen, const unsigned char *value, int clen, const unsigned char *code,
                        int *status, int direction);
KQ_EXPORT STR join_cont_lines(STR *text);

/* Fills the catalogued-program segment from the global catalogue: the
 * number of programs loaded, or -1; message receives a reason or the names
 * of refused entries. */
KQ_EXPORT int catseg_load(char *message, int size);

KQ_EXPORT void var_copy(vdesc *src, vdesc *dst);
KQ_EXPORT void warn_unassigned(vdesc *v, int text);
/* Releases variable slot `slot` of the running table and loads a value into
 * it, sharing what can be shared: a string the value does not own is
 * shared, an owned one copied; numbers, SQL null and unassigned copied; a
 * file or SQL handle shared with one holder more. The slot gets the REUSE
 * flag and the assigned mark (loading a slot into itself only sets them).
 * Any other type is fatal 40014. */
KQ_EXPORT void slot_load(int slot, vdesc *value);
/* Decides a relational operator between two values: 1 when the relation
 * (1 EQ, 2 NE, 3 LE, 4 LT, 5 GE, 6 GT; plus 8 to compare numbers by their
 * texts at PRECISION) holds, 0 when not or when either is the SQL null
 * value, -1 after warning 47075 when the locale's comparison fails. */
KQ_EXPORT int var_relcmp(vdesc *a, vdesc *b, int relation);

KQ_EXPORT void startprog(void);
KQ_EXPORT void setpc(unsigned char *address);
KQ_EXPORT void exe_clear(void);


/* Task locks: plock(n, mode) gives back (mode 0), takes waiting (1) or
 * takes without waiting (2) task lock n: 0, or -1 (held elsewhere, a number
 * out of range, another session's lock to give back); punlock gives back
 * every task lock of this session, 0. */
KQ_EXPORT int plock(int n, int mode);
KQ_EXPORT int punlock(void);
KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
// Runs a program at a new execution level (the exported execute of the run
// machine; the name is kept out of the global scope). Returns the level's
// result word; an error end is raised again in the caller's layer.
int execute(progdesc *p, int totals, STR *sentence_slot, vdesc **args, int main_run);
// The dispatch loop; left only by unwinding.
[[noreturn]] void interpret();
// Calls fn with the running level's record and then each caller's saved
// record, innermost first.
void for_each_level_domain(void (*fn)(domain_rec &d, void *ctx), void *ctx);
// The TOTAL accumulator table the report writer sets before it evaluates
// I-descriptors (null when no report runs): count rows, one per
// accumulator number, of levels doubles each; element 0 holds the current
// row's value, element n - 1 the total of break level n.
void set_total_accumulators(double **table, int32_t count, int32_t levels);
// The rows a compiled program's TOTAL() opcodes need: one per TOTAL()
// occurrence, which the compiler numbers from 0.
int32_t total_accumulators(const progdesc *p);
} // namespace velmora

namespace velmora::hooks {
// Drops the references that the SQL trigger states hold to a loaded program
// (each lowers its use count by 1). unloadprog calls it for a program still
// in use before it gives up on it; the SQL catalog installs it at its load,
// and until then no reference is dropped.
using ProgramRelease = void (*)(progdesc *program);
void install_program_release(ProgramRelease routine);
} // namespace velmora::hooks
#endif

#endif
