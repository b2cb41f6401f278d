/*
 * Print units and print channels.
 *
 * Channel 0 is the terminal (standard output); channel n + 1 is print unit
 * n (0 to 255); channel 257 is a spare channel that starts from channel
 * 1's settings. Each channel with a definition has a Pchan descriptor in
 * one of the 16 slots of the per-process segment (see ppseg.h); the
 * descriptor is both the unit's definition and the open channel's state.
 * Strings that a descriptor points to come from the print arena (Pmalloc),
 * also in the per-process segment, so the 32-bit address words of a
 * descriptor are valid in every process of the group.
 *
 * The default definition for units without one of their own lies in the
 * main segment at byte 3816; its string words hold offsets from byte 3983
 * of the main segment (0: none).
 */
#ifndef VELMORA_PRINT_H
#define VELMORA_PRINT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/vdesc.h"
#include "velmora/kqconfig.h"

#define PCHANNELS 258 /* channels 0 to 257 */
#define PCHAN_SPARE 257

/* Flags of a channel descriptor. */
#define PF_INUSE 0x1u
#define PF_OPEN 0x2u
#define PF_KEEPOPEN 0x4u
#define PF_TERMINAL 0x8u
#define PF_PRINTED 0x10u
#define PF_PAGINATE 0x20u
#define PF_PAGINATE_DEF 0x40u
#define PF_NEWPAGE 0x80u
#define PF_PAUSE 0x100u
#define PF_PRINTER 0x200u
#define PF_HOLD_BITS 0xC00u
#define PF_NOBANNER 0x1000u
#define PF_ENDFF 0x2000u
#define PF_REPORTJOB 0x4000u
#define PF_CARRIAGE 0x8000u
#define PF_LINENUM 0x10000u
#define PF_UNIQUE 0x20000u
#define PF_BOL 0x40000u
#define PF_NEWLINE 0x80000u
#define PF_UNMAPPED 0x200000u
#define PF_FORCEGDI 0x400000u
#define PF_FORCERAW 0x800000u
#define PF_BOLD 0x1000000u
#define PF_ITALIC 0x2000000u
#define PF_GDIJOB 0x4000000u
#define PF_FONTSEL 0x8000000u

/* Modes. */
#define PMODE_TERMINAL 0
#define PMODE_PRINTER 1
#define PMODE_DEVICE 2
#define PMODE_HOLD 3

KQ_EXTERN_C_BEGIN

/* A channel descriptor, 168 bytes; address words are 32-bit. */
typedef struct Pchan {
  uint32_t flags;         /* 0 */
  int16_t channel;        /* 4: unit + 1, 0 for the terminal */
  int16_t copies;         /* 6 */
  int32_t first_page;     /* 8 */
  int32_t last_page;      /* 12 */
  int16_t width;          /* 16 */
  int16_t length;         /* 18 */
  int16_t top;            /* 20 */
  int16_t bottom;         /* 22 */
  int16_t lines;          /* 24: lines printed on the current page */
  int16_t foot_lines;     /* 26 */
  int16_t head_lines;     /* 28 */
  int16_t body;           /* 30: body lines per page */
  int16_t mode;           /* 32 */
  int16_t priority;       /* 34 */
  int16_t level;          /* 36: EXECUTE level at the open */
  int16_t reserved38;     /* 38 */
  int32_t defer_time;     /* 40 */
  int32_t page;           /* 44 */
  int32_t handle;         /* 48: descriptor of the open output */
  int32_t reserved52;     /* 52 */
  uint32_t heading;       /* 56: compiled heading */
  uint32_t footing;       /* 60: compiled footing */
  uint32_t path;          /* 64 */
  uint32_t banner;        /* 68 */
  uint32_t form;          /* 72 */
  uint32_t printer;       /* 76 */
  uint32_t fourth;        /* 80 */
  uint32_t lineend_len;   /* 84 */
  uint32_t lineend;       /* 88 */
  uint32_t newpage_len;   /* 92 */
  uint32_t newpage;       /* 96 */
  uint32_t map_len;       /* 100 */
  uint32_t map_name;      /* 104: 33-byte buffer */
  uint32_t map_handle;    /* 108 */
  double spacing;         /* 112 */
  uint32_t font;          /* 120 */
  int32_t font_size;      /* 124 */
  int32_t tab;            /* 128 */
  int32_t job_id;         /* 132 */
  int32_t dc;             /* 136 */
  int32_t printer_handle; /* 140 */
  int32_t job_pid;        /* 144 */
  int32_t line_height;    /* 148 */
  int32_t job_page;       /* 152 */
  int32_t job_line;       /* 156 */
  int32_t job_col;        /* 160 */
  int32_t job_bol;        /* 164 */
} Pchan;

/* The file block of a channel: its open output. */
typedef struct Pfile {
  int open;     /* non-zero while the output is open */
  int failed;   /* non-zero when the output could not be written */
  int fd;       /* operating-system handle */
  FILE *stream; /* stream on fd */
  int keep;     /* kept out of the least-recently-used closing */
} Pfile;

/* The channel table: one entry per channel. */
typedef struct Pctrl_entry {
  Pchan *pchan; /* null when the channel has no descriptor */
  Pfile *file;  /* null until the channel is first opened */
} Pctrl_entry;

KQ_EXPORT extern Pctrl_entry Pctrl[PCHANNELS];
/* One line feed: channel 0's line end and the text after the page-end pause. */
KQ_EXPORT extern STR KQcr;
/* The quit answer at the page-end pause (its first letter counts). */
KQ_EXPORT extern char Quit[16];
/* The path of "SYS.MESSAGE". */
KQ_EXPORT extern char *_GSYSMSG;

/* Arena and descriptors. */
KQ_EXPORT void *Pmalloc(size_t n);
KQ_EXPORT void Pfree(void *p);
KQ_EXPORT Pchan *Pget(void);
KQ_EXPORT void Pdefault_def(unsigned char *definition);
KQ_EXPORT void Pmake(Pchan *d, int channel, int no_copy);
KQ_EXPORT int Pgetpu(int key, int unit, vdesc *value, int *status);
KQ_EXPORT int Psetpu(int key, int unit, vdesc *value, int *status);

/* Channels. */
KQ_EXPORT void Popen(int channel);
KQ_EXPORT int Pclose(int channel);
KQ_EXPORT void Plevel(int force);
KQ_EXPORT void Pfin(void);
KQ_EXPORT void Pfork(void);
KQ_EXPORT void Punfork(void);
KQ_EXPORT void Preattach(Pchan *d);
KQ_EXPORT void Pnext_hold(char *name);
KQ_EXPORT void Phold_path(Pchan *d, Pfile *f);
KQ_EXPORT void Popen_file(Pchan *d, Pfile *f, int mode);
KQ_EXPORT STR Pget_printer_map(const char *printer, int *status);
KQ_EXPORT STR Pget_file_map(const char *file, int *status);
KQ_EXPORT STR Pdefault_filemap(int *status);
KQ_EXPORT STR Pdefault_phmap(int *status);
KQ_EXPORT STR NLSget_devmap(STR name, int channel);
KQ_EXPORT STR get_client_info(void);
/* The connected client's IP address text, null when none. */
KQ_EXPORT extern const char *KQClientIPAddress;

/* Headings, pages and output. */
KQ_EXPORT void Phfset(int channel, int is_heading, int length, const unsigned char *text, int options,
                      int indent);
KQ_EXPORT void Phfprint(int channel, int is_heading);
KQ_EXPORT void Pnewpage(int channel);
KQ_EXPORT void Pendpage(int channel);
KQ_EXPORT void Peject(int channel);
KQ_EXPORT void Pwrite(int channel, int length, const unsigned char *text, int mode);
KQ_EXPORT void Pprint(int channel, int length, const unsigned char *text);
KQ_EXPORT void Pprint_plain(int channel, int length, const unsigned char *text);
KQ_EXPORT void Pprint_raw(int channel, int length, const unsigned char *text);
KQ_EXPORT void Pcrlf(int channel);
KQ_EXPORT void Pnewline(int channel, int force);
KQ_EXPORT void Pflush(int channel);
KQ_EXPORT void Pputs(int channel, int length, const unsigned char *text);
KQ_EXPORT void Pputs_plain(int channel, int length, const unsigned char *text);
KQ_EXPORT void Pputs_write(int channel, int length, const unsigned char *text, int substitute);
KQ_EXPORT void crt_write(int length, const unsigned char *text, int raw);
KQ_EXPORT void set_crtmap(STR map);
KQ_EXPORT STR crt_mapcopy(int length, const unsigned char *text, int raw);
KQ_EXPORT void Pcapture(int length, const unsigned char *text);

/* Release and start times: Prelease gives back everything a channel holds;
 * parse_when turns a start-time text into seconds since 1970 (0 when it is
 * not one); Ptimeleft gives the hours and minutes left until a time
 * ("%3d:%02d", six blanks when none is left) in a static text. */
KQ_EXPORT void Prelease(int channel);
KQ_EXPORT time_t parse_when(const char *text);
KQ_EXPORT const char *Ptimeleft(time_t target);

/* Per-process set-up. */
KQ_EXPORT void Pinit(void);

/* Printer jobs of mode-1 units. */
KQ_EXPORT void Popen_job(Pchan *d, Pfile *f);
KQ_EXPORT int Pclose_job(Pchan *d);
KQ_EXPORT void Pjob_write(Pchan *d, Pfile *f, int length, const unsigned char *text);
KQ_EXPORT void Pjob_lineend(Pchan *d, Pfile *f);
KQ_EXPORT void Pjob_eject(Pchan *d, Pfile *f);
KQ_EXPORT int Pjob_failed(Pchan *d, Pfile *f);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <string_view>

namespace velmora {

// A descriptor slot of the per-process segment (0 to 15).
Pchan *pchan_slot(int slot);
// The address kept in a 32-bit address word, and the word for an address.
inline unsigned char *pp_ptr(uint32_t word) {
  return reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(word));
}
uint32_t pp_addr(const void *p);

// The terminal record (eight 16-bit words in the per-process segment).
struct TermRecord {
  int16_t width, depth, bottom, top, printer_width, printer_depth, w6, w7;
};
TermRecord *term();

// True once Pinit has run in this process.
bool print_set_up();
// Seconds since local midnight.
int now();
// The terminal channel's descriptor and its seven string settings, saved
// around a sentence a BASIC EXECUTE runs and put back (with the terminal's
// current sizes) when it ends normally.
struct SavedTerminalChannel {
  bool valid = false;
  Pchan words{};
  std::string strings[7];
  bool present[7] = {};
};
SavedTerminalChannel save_terminal_channel();
void restore_terminal_channel(const SavedTerminalChannel &saved);

// parse_when and the remaining-time text against a given clock.
time_t parse_when_at(const char *text, time_t now);
std::string time_left_text(time_t target, time_t now);
// Splits a path into its last component (returned) and its directory.
std::string basefile(std::string_view path, std::string *directory);

// Character maps under NLS. set_channel_map makes a map a channel's (its
// name, and its output table when a 32-bit handle can hold the address;
// false when it cannot). set_terminal_map makes a loaded map (its name and
// tables, as NLSfindmap gives them) the terminal's: print channel 0's
// output, the input map of line input and the per-process terminal map
// name.
bool set_channel_map(Pchan *d, std::string_view name, const void *output_table);
// A channel's map name as stored (empty when none).
std::string channel_map_name(const Pchan *d);
// Looks a channel's map up by its stored name and keeps the handle of its
// output table (0 when no name is stored); false when no map of that name
// is loaded. The second form raises fatal 47000 with the name instead.
bool find_channel_map(Pchan *d);
void find_channel_map_or_fail(Pchan *d);
// The map a configuration field names (NLSDEFTERMMAP, NLSDEFPTRMAP,
// NLSOSMAP, ...): empty when the field is empty or no configuration is
// attached.
std::string configured_map_name(kqconfig_word field);
// The session's terminal map at its start, under NLS: the terminal
// description's map, else the configured default terminal map (a
// background process takes the default, or on a character device the map
// of operating-system names); the auxiliary printer's map name likewise
// from the description or the default printer map. A map that is not
// loaded falls back to the default terminal map; when that is missing too
// NLS is switched off and fatal 47000 names the map. No name at all leaves
// the terminal unmapped.
void set_start_terminal_map();
void set_terminal_map(std::string_view name, const void *input_table, const void *output_table);
// Channel 0's map becomes the session's terminal map again (after the
// channel was closed at the end of an EXECUTE level); a map that is no
// longer loaded switches NLS off and raises fatal 47000 with its name.
void restore_terminal_channel_map(Pchan *d);
void set_aux_map_name(std::string_view name);
std::string terminal_map_name();
std::string aux_map_name();

} // namespace velmora
#endif

#endif
