/*
 * The print layer's context: the state the command processor, the terminal
 * layer, the report writer and the BASIC statements set and the print layer
 * reads (EXECUTE levels, the assigned devices, the terminal description,
 * the PRINT statement's channel, the report's heading values, the queued
 * input, the quit refusal), kept in the print layer (platform/print_context.cpp)
 * below the layers that set it; also the account flavour (the run-time
 * core's) and one-key terminal input (the command processor's).
 */
#ifndef VELMORA_PRINT_CONTEXT_H
#define VELMORA_PRINT_CONTEXT_H

#include "velmora/export.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* EXECUTE, PERFORM and overall nesting levels of the command processor. */
KQ_EXPORT extern int EXElevel;
KQ_EXPORT extern int PERlevel;
KQ_EXPORT extern int ALLlevel;
/* The account flavour (2 and 64 change how printing behaves). */
KQ_EXPORT extern int Flavor;

/* An assigned device. */
typedef struct DEVentry {
  const char *name; /* device name */
  int unit;         /* print unit it is assigned to */
  int in_use;       /* non-zero while another user holds it */
  const char *path; /* device path */
  STR map;          /* name of its NLS map */
  int fd;           /* its open operating-system handle */
  struct DEVentry *next;
  int tape;         /* 1 for a tape unit, 0 for a print unit */
  STR locks;        /* the device's lock-file list (field 5 of its record) */
} DEVentry;
KQ_EXPORT extern DEVentry *DEVhead;

/* The channel chosen by PRINTER ON and OFF. */
KQ_EXPORT extern int Printer;

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>

namespace velmora {

// The current terminal description (what the print set-up reads of it).
struct TermDesc {
  int columns = 80;
  int lines = 24;
  bool auto_wrap = true;        // wraps automatically at the last column
  bool deferred_wrap = false;   // ... but only when the next character comes
  std::string clear_screen;     // the clear-screen capability
  std::string marks = "_^]\\["; // display of the bytes 255 to 251
  std::string map_name;         // NLS map of the terminal
  std::string aux_map_name;     // NLS map of the auxiliary printer
};
extern TermDesc *Terminfo;

// Terminal line input (velmora::input) is declared in terminal_input.h.
STR input(int prompt, int maximum, int flags);

// The channel the PRINT statement is using (unit 0 of GETPU and SETPU).
extern int print_statement_channel;
// The report writer's values for headings and footings: the break value,
// the report's file name, the current record key, and its request to
// restart page numbering at the next heading.
extern std::string report_break_value;
extern std::string report_file_name;
extern std::string report_record_key;
extern bool report_page_restart;

// The queued-input buffer that terminal input reads first.
extern std::string queued_input;

// Non-zero while the running program refuses a quit at the page-end pause.
extern int quit_refusal;

} // namespace velmora
#endif

#endif
