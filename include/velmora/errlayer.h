/*
 * Error layers: the per-process chain of recovery points that fatal errors
 * unwind to.
 *
 * A caller that wants to survive a fatal error (the command processor, the
 * BASIC run machine, the query engine, the SQL calls) links a layer into the
 * chain with layer_setup and unlinks it with layer_reset on every way out.
 * In C++ the ErrorLayer guard does both, and catch_fatal runs a body inside
 * a fresh layer and yields 0 or the number of the fatal error that ended it.
 * fatal() prints through the innermost layer's fatal printer and throws
 * velmora::FatalError, so every C++ object on the way is destroyed; with no
 * layer at all it ends the process with fin(-1).
 */
#ifndef VELMORA_ERRLAYER_H
#define VELMORA_ERRLAYER_H

#include <stdarg.h>
#include <stdint.h>

#include "velmora/errors.h"
#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

/* A message printer: (channel or flags, message number, argument list). */
typedef int (*kq_msg_printer)(int channel, int msgno, va_list *args);

/* Layer types (any other value given to layer_setup becomes LAYER_VERB). */
enum kq_layer_type {
  LAYER_COMMAND = 0,
  LAYER_PARAGRAPH = 1,
  LAYER_MENU = 2,
  LAYER_VERB = 3,
  LAYER_PROC = 4,
  LAYER_TAPE = 5,
  LAYER_QUERY = 6,
  LAYER_BASIC = 7,
  LAYER_EXECUTE = 8,
  LAYER_PERFORM = 9,
  LAYER_EXTERNAL = 10,
  LAYER_RAID = 11,
  LAYER_CLIENT = 12,
  LAYER_TRANSACTION = 13 /* named, but not accepted by layer_setup */
};

/* A recovery record, owned by the caller (normally on its stack). The jump
 * point of the original design is the C++ catch that surrounds the layer's
 * work (see catch_fatal). */
typedef struct layer {
  struct layer *next;           /* the next outer layer */
  int32_t type;                 /* 0 to 12 */
  void *context;                /* type-specific (type 7: the running program's state) */
  kq_msg_printer warn_printer;  /* null: Pmsgout */
  kq_msg_printer fatal_printer; /* null: Pmsgout */
  int32_t start_time;           /* seconds since 1970 when layer timing is on */
  uint32_t saved_user;          /* per-process effective-user word, restored by layer_reset */
} layer;

KQ_EXPORT void layer_setup(layer *l);
KQ_EXPORT void layer_reset(layer *l);
/* Unwinds to the innermost layer with n, printing nothing. */
KQ_EXPORT __attribute__((noreturn)) void fatal_error(int msgno);
/* The error system's start-up: opens the error log, installs the break
 * handler for signals 2 and 3, loads the layer names and fatal texts. */
KQ_EXPORT void errinit(void (*break_handler)(int));

/* Process state of the error system. */
KQ_EXPORT extern int Warnmode;       /* non-zero: warnings only record their number */
KQ_EXPORT extern int fatal_defer;    /* non-zero: fatal only records (outside a transaction) */
KQ_EXPORT extern int fatal_deferred; /* the number recorded while deferring */
KQ_EXPORT extern int layer_timing;   /* non-zero: layer_setup stores the time */
KQ_EXPORT extern int errlog_request; /* the next message printed is copied to the error log */
KQ_EXPORT extern int ISQDRdaemon;    /* replication process: the error log is "qdrerrlog" */
KQ_EXPORT extern int KQbuildrtn;     /* building the run-time: missing start-up texts are not fatal */

/* The innermost layer (null when none) and the last message number. */
KQ_EXPORT layer *layer_head(void);
KQ_EXPORT int last_msgno(void);
/* Built-in or loaded layer-type names (0 to 13) and fatal texts (0 to 7). */
KQ_EXPORT const char *layer_type_name(int type);
KQ_EXPORT const char *fatal_text(int slot);

KQ_EXTERN_C_END

/* Bits of the per-process message-flag word. */
#define KQ_MSGF_PRINTED 4
#define KQ_MSGF_FATAL 8
#define KQ_MSGF_WARNING 16

#ifdef __cplusplus
#include <utility>

namespace velmora {

// Links a layer for the guard's lifetime: layer_setup in the constructor,
// layer_reset in the destructor (also while a fatal error unwinds).
class ErrorLayer {
public:
  explicit ErrorLayer(int type, void *context = nullptr, kq_msg_printer warn = nullptr,
                      kq_msg_printer fatal = nullptr) {
    l_.type = type;
    l_.context = context;
    l_.warn_printer = warn;
    l_.fatal_printer = fatal;
    layer_setup(&l_);
  }
  ~ErrorLayer() { layer_reset(&l_); }
  ErrorLayer(const ErrorLayer &) = delete;
  ErrorLayer &operator=(const ErrorLayer &) = delete;
  layer &get() { return l_; }

private:
  layer l_{};
};

// Runs body inside a new layer of the given type: 0 when it returned, or the
// message number of the fatal error that unwound to this layer.
template <class F> int catch_fatal(int type, F &&body, void *context = nullptr) {
  try {
    ErrorLayer guard(type, context);
    std::forward<F>(body)();
    return 0;
  } catch (const FatalError &e) {
    return e.msgno();
  }
}

} // namespace velmora
#endif

#endif
