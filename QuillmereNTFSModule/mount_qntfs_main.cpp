// mount.qntfs: the module process with the FUSE host in the framework
// daemon's place.  It mounts one NTFS device or image (see
// platform/fskit/fuse/fuse_mount.h for the command line).

#include "QuillmereNTFSModule/ntfs_filesystem.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "platform/fskit/fuse/fuse_mount.h"

int main(int argc, char** argv) {
  // A watchdog that gives up detaches the mount before the process ends.
  qm::module::Environment().exitProcess = [](int status) {
    qm::fskit::fuse::EmergencyExit(status);
  };
  qm::module::QuillmereNTFSExtension extension;
  return qm::fskit::fuse::MountMain(argc, argv, [&extension] { return extension.fileSystem(); });
}
