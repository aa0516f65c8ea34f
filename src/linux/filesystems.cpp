// The file-system kinds that the watch tells apart (filesystems.h), by
// their statfs magic numbers, named as in the kernel's
// include/uapi/linux/magic.h (and, for those not there, the file system's
// own source). Link counts: others may report 1 (btrfs, overlayfs) or a
// fixed 2 (some network file systems).

#include "filesystems.h"

#include <sys/statfs.h>

#include <algorithm>
#include <iterator>

namespace {

struct KnownKind {
  unsigned long magic;
  FileSystemKind kind;
};

constexpr FileSystemKind kLocal = {false, true, true, false};
constexpr FileSystemKind kRemote = {true, false, true, false};
constexpr FileSystemKind kUnknownKind = {false, false, true, false};

constexpr KnownKind kKinds[] = {
    {0xEF53, kLocal},                      // ext2, ext3, ext4
    {0x01021994, kLocal},                  // tmpfs
    {0x58465342, kLocal},                  // xfs
    {0x9FA0, {false, false, true, true}},  // PROC_SUPER_MAGIC
    {0x6969, kRemote},                     // NFS_SUPER_MAGIC
    {0x517B, kRemote},                     // SMB_SUPER_MAGIC
    {0xFF534D42, kRemote},                 // CIFS_SUPER_MAGIC
    {0xFE534D42, kRemote},                 // SMB2_SUPER_MAGIC
    {0x01021997, kRemote},                 // V9FS_MAGIC
    // FUSE_SUPER_MAGIC: sshfs, rclone, bindfs, virtiofs. Clients whose
    // protocol has no inode numbers (sshfs, gvfs) hand node numbers out
    // anew whenever the kernel forgets a node.
    {0x65735546, {true, false, false, false}},
    {0x00C36400, kRemote},  // CEPH_SUPER_MAGIC
    {0x5346414F, kRemote},  // AFS_SUPER_MAGIC
    {0x6B414653, kRemote},  // AFS_FS_MAGIC
    {0x73757245, kRemote},  // CODA_SUPER_MAGIC
    {0x0BD00BD0, kRemote},  // LL_SUPER_MAGIC (Lustre)
    {0x47504653, kRemote},  // GPFS_SUPER_MAGIC
    {0x7461636F, kRemote},  // OCFS2_SUPER_MAGIC
    {0x01161970, kRemote},  // GFS2_MAGIC
    {0x786F4256, kRemote},  // VBOXSF_SUPER_MAGIC
};

}  // namespace

FileSystemKind KindOfFileSystem(long type) {
  // The magic numbers are 32 bits; f_type may carry them sign-extended.
  const unsigned long magic = static_cast<unsigned long>(type) & 0xFFFFFFFFUL;
  const KnownKind* found = std::find_if(
      std::begin(kKinds), std::end(kKinds),
      [magic](const KnownKind& known) { return known.magic == magic; });
  return found == std::end(kKinds) ? kUnknownKind : found->kind;
}

bool IsRemoteFileSystem(int fd) {
  struct statfs info {};
  return fstatfs(fd, &info) == 0 &&
         KindOfFileSystem(static_cast<long>(info.f_type)).remote;
}
