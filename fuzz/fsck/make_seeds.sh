#!/usr/bin/env bash
# Makes the seed corpus of the checker's fuzz targets: small volumes made by
# mkntfs and filled through ntfs-3g (root and /dev/fuse needed), written as
# the chunk form of fuzz_volume.h (every non-zero, non-0xFF 512-byte sector).
#   fuzz/fsck/make_seeds.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'umount "$work/m" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/m"
make_one() {  # name cluster-size script
  local img=$work/$1.img
  truncate -s 4M "$img"
  mkntfs -F -Q -q -c "$2" "$img" >/dev/null 2>&1
  ntfs-3g "$img" "$work/m"
  (cd "$work/m" && eval "$3")
  umount "$work/m"
  for t in fuzz_fsck_load fuzz_fsck_check fuzz_fsck_repair; do
    mkdir -p "$here/corpus/$t"
    python3 - "$img" "$here/corpus/$t/$1" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
out = bytearray()
for off in range(0, len(data), 512):
    s = data[off:off + 512]
    if s.count(0) == 512 or s.count(0xFF) == 512:
        continue
    out += struct.pack('<IH', off, 512) + s
open(sys.argv[2], 'wb').write(out)
PY
  done
}
make_one empty 4096 'true'
make_one tree 1024 'mkdir -p a/b/c; for i in $(seq 1 40); do echo $i > a/f$i; done; ln a/f1 a/b/l1;
  echo x > a/LongFileName.txt; setfattr -n system.ntfs_dos_name -v LONGFI~1.TXT a/LongFileName.txt;
  echo o > o; setfattr -n system.ntfs_object_id -v 0x0102030405060708090a0b0c0d0e0f10 o;
  (printf hibr; head -c 8188 /dev/zero | tr "\0" x) > hiberfil.sys'
make_one links 512 'echo f > f; for i in $(seq 1 120); do ln f link_with_a_longer_name_$i; done'
