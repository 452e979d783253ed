#!/bin/bash
# Standard tools on a read-write mount of a fresh volume: cp -a of a source
# tree in and back out, tar x of many small files, git init and a commit,
# rsync -a, and a large file written with dd and read back by sha256.  At the
# end the checker must say consistent, with no stale directory entry, and
# ntfs-3g must read the same bytes.
# Skips (77) where mounting is not possible.
#   standard_tools.sh BUILD_DIR SOURCE_TREE [SMALL_FILES [BIG_MIB]]
set -eu
build=$1 src=$2 files=${3:-10000} big=${4:-2048}
if [ "$(id -u)" != 0 ] || [ ! -w /dev/fuse ]; then
  echo "tools: skipped: mounting needs root and /dev/fuse"
  exit 77
fi
work=$(mktemp -d /var/tmp/qm-tools.XXXXXX)
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" && { umount "$mnt" || umount -l "$mnt"; }
  rm -rf "$work"
}
trap cleanup EXIT
image=$work/volume.img
mkdir "$mnt"
truncate -s $((big + 1024))M "$image"
mkntfs -q -F -Q -L tools "$image" >/dev/null 2>&1 || { echo "tools: mkntfs failed"; exit 1; }
mount_ours() { "$build/QuillmereNTFSModule/mount.qntfs" -o rw "$image" "$mnt" >/dev/null; }
unmount() {
  umount "$mnt"
  # The helper lets go of the image when it has written the volume out.
  for _ in $(seq 300); do fuser -s "$image" 2>/dev/null || return 0; sleep 0.1; done
  echo "tools: the mount process still holds the image"; exit 1
}
step() { echo "tools: $*"; }
mount_ours

step "cp -a of $src in and back out"
cp -a "$src" "$mnt/src"
cp -a "$mnt/src" "$work/back"
diff -r "$src" "$work/back"

step "tar x of $files small files"
mkdir "$work/small"
for d in $(seq 0 99); do mkdir "$work/small/d$d"; done
python3 - "$work/small" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(3)
for i in range(n):
    with open(os.path.join(root, "d%d" % (i % 100), "f%05d" % i), "wb") as f:
        f.write(rng.randbytes(rng.randrange(0, 6000)))
PY
tar cf "$work/small.tar" -C "$work" small
tar xf "$work/small.tar" -C "$mnt"
diff -r "$work/small" "$mnt/small"

step "git init and a commit"
git -C "$mnt" init -q repo
cp -a "$src/." "$mnt/repo/"
git -C "$mnt/repo" add -A
git -C "$mnt/repo" -c user.name=t -c user.email=t@example.invalid commit -q -m "first"
git -C "$mnt/repo" fsck --strict >/dev/null
test -z "$(git -C "$mnt/repo" status --porcelain)"

step "rsync -a"
rsync -a "$src/" "$mnt/rsynced/"
rsync -a --delete "$work/small/d1/" "$mnt/rsynced/"
diff -r "$work/small/d1" "$mnt/rsynced"

step "dd of $big MiB and sha256"
dd if=/dev/urandom of="$work/big.part" bs=1M count=64 status=none
want=$(for _ in $(seq $((big / 64))); do cat "$work/big.part"; done | tee >(dd of="$mnt/big.bin" bs=1M iflag=fullblock conv=fsync status=none) | sha256sum | cut -d' ' -f1)
sleep 1
got=$(sha256sum "$mnt/big.bin" | cut -d' ' -f1)
test "$want" = "$got" || { echo "tools: big.bin differs through the mount"; exit 1; }
unmount

step "checker and ntfs-3g"
checked=$("$build/fsck/fsck_quillmere" -n -f "$image") || { echo "$checked"; exit 1; }
echo "$checked"
# Every directory entry carries its file's times and sizes.
if grep -q "stale times or sizes" <<<"$checked"; then echo "tools: stale directory entries"; exit 1; fi
ntfs-3g -o ro "$image" "$mnt"
diff -r "$src" "$mnt/src"
diff -r "$work/small" "$mnt/small"
test "$want" = "$(sha256sum "$mnt/big.bin" | cut -d' ' -f1)"
git -C "$mnt/repo" fsck --strict >/dev/null 2>&1 || { echo "tools: git fsck under ntfs-3g"; exit 1; }
umount "$mnt"
step "all standard tools agree"
