/*
 * Saved lists: select lists kept on disk under a name in the directory
 * file "&SAVEDLISTS&" of an account (the VOC pointer SAVLST names it). Each
 * list is one record file holding its ids one per line (a line may also end
 * in CR LF). A list name is a record id of that file and becomes a file
 * name through kq_to_unix, so "/", "." and ".." in a name never lead out of
 * the directory.
 */
#ifndef VELMORA_SAVED_LISTS_H
#define VELMORA_SAVED_LISTS_H

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/select.h"

KQ_EXTERN_C_BEGIN

/* Opens saved list name of account (empty or null: the current account)
 * into list: mode 0 for reading, 1 created empty for writing (its file is
 * kept when the list is closed). 0, or -1 after a message. */
KQ_EXPORT int savedlist_open(sellist *list, const STR *account, STR name, int mode);
/* 1 when the saved list's file exists, 0 when it does not, -1 when the
 * check fails. */
KQ_EXPORT int savedlist_exists(const STR *account, STR name);
/* The next id of list as a new counted string (the caller frees it); *end
 * becomes 1, and the list is closed, when the list is spent. */
KQ_EXPORT STR listset_next_id(sellist *list, int *end);
/* Adds the values of record id of an open file (of one field when field
 * is not 0) to list: the text split at every mark from 0xFC to 0xFF and at
 * every line feed, empty pieces included; adds their number to *count.
 * -1 after warning 20076 when the record is missing, else 0. */
struct fdesc;
KQ_EXPORT int list_record_items(struct fdesc *file, sellist *list, STR id, int field, int32_t *count);

/* The BASIC statements' resolution of a saved-list name (the list, then
 * optionally a blank and another account): a new path of the list's file,
 * *dirlen the directory's length plus one (the separator stands just
 * before that place), *status 0; on failure null and *status nonzero. */
KQ_EXPORT char *res_list(STR name, int32_t *dirlen, int32_t *status);
/* Makes the saved list at path the readable select list and sets
 * @SELECTED: 1, or 0 when the file cannot be read into it. */
KQ_EXPORT int set_list(const char *path, sellist *list);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace velmora::query {
// The directory of account's "&SAVEDLISTS&" (empty account: the current
// one) through the account's VOC; with NLS on, checked as the file layer
// opens it. Empty after a message (none when quiet) when it cannot be
// found or opened, or when it has a name map of its own (47038, 47039).
std::string savedlist_directory(const std::string &account, bool quiet = false);
// With NLS on, a saved-lists directory checked by opening it as a file:
// the directory, or empty when it cannot be opened, or (*own_map set) when
// it has a record-name map of its own. Without NLS the directory.
std::string savedlist_true_directory(const std::string &directory, bool *own_map);
// The path of saved list name inside directory (its record file), with NLS
// on in the operating system's characters; empty after warning 47040 (none
// when quiet) when the map cannot carry it.
std::string savedlist_path(const std::string &directory, const std::string &name, bool quiet = false);
// Creates a record file for writing (emptied when it exists), making the
// missing directories on its way once; the open descriptor, or -1 with
// errno set.
int savedlist_create_file(const std::string &path);
} // namespace velmora::query
#endif

#endif
