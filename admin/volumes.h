// The machine's volumes as the administration sets see them: the mounts
// of the mount table (each mount point is a drive root) and their sizes
// from statvfs. Tests give a table and a size query of their own.
#pragma once

#include <sys/statvfs.h>

#include <string>
#include <vector>

namespace velmora::admin {

enum class VolumeKind { Fixed, Removable, Remote, Other };

struct Volume {
  std::string root;   // the mount point
  std::string source; // the device, or the remote connection's name
  VolumeKind kind = VolumeKind::Other;
};

using VolumeQuery = int (*)(const char *root, struct statvfs *out);
struct VolumeSource {
  std::string mount_table = "/proc/self/mounts";
  VolumeQuery query = ::statvfs;
};
// Replaces the table and the size query (tests).
void set_volume_source(const VolumeSource &source);

// Every mount of the table, in its order.
std::vector<Volume> volumes();
// KQGetDiskSpaceInfo's list: for each fixed or remote volume that answers
// the size query, the root, a value mark, the free and then the total size
// in 512-byte blocks (64-bit decimals, value marks between), entries
// separated by field marks. 0, or -1 when nothing was listed.
int disk_space_info(std::string *list);

} // namespace velmora::admin
