/*
 * Directory services: creating a file deep below a directory (the missing
 * directories on the way take the directory's permissions), removing a
 * file with the directories it leaves empty, and removing whole trees.
 *
 * Directory scans use the C library's opendir/readdir/closedir (or the
 * file layer's Mopendir): they give "." and ".." and a null entry after the
 * last one, and keep giving null.
 */
#ifndef VELMORA_DIRSCAN_H
#define VELMORA_DIRSCAN_H

#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

/* Called by nt_rmtree for each failure with the name concerned (null for a
 * failure of the scan itself); errno holds the cause. */
typedef void (*kq_rmtree_error_fn)(const char *name);

/* Creates (or empties) directory/relative, making the missing directories
 * of relative with the directory's permissions. */
KQ_EXPORT void mkpath(const char *directory, const char *relative);
/* The same with extra run-time open flags (KQ_O_*) for the last component;
 * with extra flags a failed open is not printed. */
KQ_EXPORT void mkpath_flags(const char *directory, const char *relative, int flags);
/* Removes directory/relative and then its parents below directory that it
 * leaves empty; directory itself is never removed. */
KQ_EXPORT void rmpath(const char *directory, const char *relative);
/* Removes the entries of directory ("" or null: the current directory)
 * that match pattern ("*.*" and "*" match every name); with recurse, also
 * the matching sub-directories and everything below them; with force,
 * read-only files too. Symbolic links are removed, never followed. 0, or
 * 2 when anything failed (each failure goes to callback when given). */
KQ_EXPORT int nt_rmtree(const char *directory, const char *pattern, int recurse, int force,
                        kq_rmtree_error_fn callback);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <sys/types.h>

#include <string>

namespace velmora {

// How the directory walks below behave for their caller.
struct DirPathOptions {
  bool report = true;     // failures printed (perror, the MKP texts)
  bool exact_mode = true; // made directories chmod'ed to mode; else mode
                          // passed to mkdir, narrowed by the umask
};

// Makes the missing directories of relative ("/"-separated; its last
// component is not made) below directory with the permissions mode. The
// first directory made goes to *first_made (left empty when none was
// needed). False when one could not be made or a component is no
// directory; what was made stays.
bool make_path_directories(const std::string &directory, const std::string &relative, mode_t mode,
                           const DirPathOptions &options, std::string *first_made);
// Removes the parents of relative below directory that are empty, deepest
// first, stopping at the first that is not empty, at stop (removed; a
// directory path as make_path_directories gave it, empty for none) and
// always before directory itself.
void remove_path_directories(const std::string &directory, const std::string &relative,
                             const DirPathOptions &options, const std::string &stop = {});

} // namespace velmora
#endif

#endif
