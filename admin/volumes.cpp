// Drives and disk space (AdmListDrives, KQGetDiskSpaceInfo). A drive root
// is a mount point: a mount of a block device is a fixed disk (removable
// when the kernel says its disk is), a mount of a network file system a
// remote drive; other mounts (the kernel's own file systems) are examined
// and left out.
#include "volumes.h"

#include <mntent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gci_set_frame.h"
#include "nt_functions.h"
#include "velmora/kqconfig.h"

namespace velmora::admin {
namespace {

constexpr double kBlock = 512.0;
constexpr const char *kRemoteTypes[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "fuse.sshfs", "ceph", "glusterfs"};
constexpr const char *kLabels = "/dev/disk/by-label";

VolumeSource g_source;

bool remote_type(const std::string &type) {
  for (const char *t : kRemoteTypes)
    if (type == t) return true;
  return false;
}

// Whether the kernel marks the disk behind a device as removable.
bool removable(const std::string &device) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(device, ec);
  if (ec) return false;
  std::string name = real.filename().string();
  for (int tries = 0; tries < 2 && !name.empty(); ++tries) {
    std::ifstream in("/sys/class/block/" + name + "/removable");
    int flag = 0;
    if (in >> flag) return flag == 1;
    // A partition: the removable flag is its disk's.
    const auto up = std::filesystem::canonical("/sys/class/block/" + name + "/..", ec);
    if (ec) return false;
    name = up.filename().string();
  }
  return false;
}

// A volume label, with the \xNN escapes of the label links undone; empty
// when none can be read.
std::string label_of(const std::string &device) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(device, ec);
  if (ec) return "";
  for (const auto &link : std::filesystem::directory_iterator(kLabels, ec)) {
    std::error_code e2;
    if (std::filesystem::canonical(link.path(), e2) != real || e2) continue;
    const std::string raw = link.path().filename().string();
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
        out += static_cast<char>(std::strtol(raw.substr(i + 2, 2).c_str(), nullptr, 16));
        i += 3;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return "";
}

std::string blocks(double units, double unit_size) {
  const double b = units * (unit_size / kBlock);
  return std::to_string(static_cast<unsigned long long>(b < 0 ? 0 : b));
}

} // namespace

void set_volume_source(const VolumeSource &source) {
  g_source = source;
}

std::vector<Volume> volumes() {
  std::vector<Volume> out;
  FILE *f = ::setmntent(g_source.mount_table.c_str(), "r");
  if (!f) return out;
  mntent ent{};
  char buf[4096];
  while (::getmntent_r(f, &ent, buf, sizeof buf)) {
    Volume v{ent.mnt_dir, ent.mnt_fsname, VolumeKind::Other};
    const std::string type = ent.mnt_type;
    if (remote_type(type))
      v.kind = VolumeKind::Remote;
    else if (v.source.rfind("/dev/", 0) == 0)
      v.kind = removable(v.source) ? VolumeKind::Removable : VolumeKind::Fixed;
    out.push_back(v);
  }
  ::endmntent(f);
  return out;
}

int disk_space_info(std::string *list) {
  list->clear();
  for (const Volume &v : volumes()) {
    if (v.kind != VolumeKind::Fixed && v.kind != VolumeKind::Remote) continue;
    struct statvfs st{};
    if (g_source.query(v.root.c_str(), &st) != 0) continue;
    const double unit = static_cast<double>(st.f_frsize ? st.f_frsize : st.f_bsize);
    *list = join_fields(*list, v.root + kValueMark + blocks(static_cast<double>(st.f_bfree), unit) + kValueMark +
                                   blocks(static_cast<double>(st.f_blocks), unit));
  }
  return list->empty() ? -1 : 0;
}

// AdmListDrives(↑drive list): every mount examined is counted.
void adm_list_drives(vdesc **a) {
  const bool nfs = config_word(KQC_ALLOWNFS) == 1;
  std::string list;
  int32_t examined = 0;
  for (const Volume &v : volumes()) {
    ++examined;
    switch (v.kind) {
    case VolumeKind::Fixed: {
      const std::string label = label_of(v.source);
      list = join_fields(list, label.empty() ? v.root : v.root + " " + label);
      break;
    }
    case VolumeKind::Removable:
      list = join_fields(list, v.root);
      break;
    case VolumeKind::Remote:
      if (nfs) list = join_fields(list, v.root + " " + v.source);
      break;
    case VolumeKind::Other:
      break;
    }
  }
  put_text(a[0], list);
  put_int(a[1], examined);
}

} // namespace velmora::admin
