/*
 * Logs on a raw device (a block device or one preallocated file named by
 * "LOGS.RAWDIR"): the per-process raw offset list built from the status
 * records of "KQ_LOGS" (field 5 the area's size, field 7 its offset),
 * creating, opening and reading a raw log, and recycling one after the
 * raw device was initialised again.
 */
#ifndef VELMORA_LGRAW_H
#define VELMORA_LGRAW_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/lglog.h"

KQ_EXTERN_C_BEGIN

KQ_EXPORT int LG_rawinit(int mode);
KQ_EXPORT int LG_rawstat(lg_filelist_entry **list);
KQ_EXPORT void LG_setrawoff(int32_t number, int64_t offset, uint32_t size, const char *status);
KQ_EXPORT int64_t LG_getrawoff(int32_t number, uint32_t *size);
KQ_EXPORT int64_t LG_rawmaxoff(uint32_t *size);
KQ_EXPORT int LG_updaterawoff(int32_t number, uint32_t size, const char *status, int32_t new_number);
KQ_EXPORT void LG_droprawoff(int32_t number);
KQ_EXPORT int LG_get_rawpathlen(int32_t *length);
KQ_EXPORT void LG_set_rawpathlen(int32_t length);
KQ_EXPORT int is_rawdisk(void);
/* 0, -1, or -8 when the area is unusable (the device cannot be opened or
 * the area does not begin exactly where the last raw log ends). */
KQ_EXPORT int LG_create_rawlog(int32_t number, uint32_t size, int64_t offset);
KQ_EXPORT int LG_rawlog_reserve(int32_t number, uint32_t size, int64_t offset, const char *path);
KQ_EXPORT int pLG_rawopen(const char *path, int32_t number, lg_descriptor **d);
KQ_EXPORT int LG_raw_read(lg_descriptor *d, unsigned char **text, int32_t *length, int mask, uint32_t *time);
KQ_EXPORT int LG_rawreuse(int32_t number);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace velmora::lg {
// The raw device path kept by this process ("" when the logs are files).
std::string raw_path_kept();
} // namespace velmora::lg
#endif

#endif
