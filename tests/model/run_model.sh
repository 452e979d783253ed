#!/bin/bash
# The model-checked run on a fresh volume: formats an image, runs
# model_ops.py on a read-write mount of it (remount half-way, checker and
# ntfs-3g at the end).  Skips (77) where mounting is not possible.
#   run_model.sh BUILD_DIR SEED OPS [model_ops.py options...]
set -eu
build=$1 seed=$2 ops=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ] || [ ! -w /dev/fuse ]; then
  echo "model: skipped: mounting needs root and /dev/fuse"
  exit 77
fi
work=$(mktemp -d /var/tmp/qm-model.XXXXXX)
trap 'rm -rf "$work"' EXIT
image=$work/volume.img
truncate -s 256M "$image"
mkntfs -q -F -Q -L model "$image" >/dev/null 2>&1 || { echo "model: mkntfs failed"; exit 1; }
python3 "$here/model_ops.py" --image "$image" --seed "$seed" --ops "$ops" \
  --mount-helper "$build/QuillmereNTFSModule/mount.qntfs" --fsck "$build/fsck/fsck_quillmere" "$@"
