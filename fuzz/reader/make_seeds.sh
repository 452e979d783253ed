#!/usr/bin/env bash
# Makes the seed inputs of the reader's fuzz targets: small NTFS volumes made
# with mkntfs and filled through ntfs-3g (root and /dev/fuse needed), one with
# a forged $LogFile, each stored in the targets' sparse image format (see
# fuzz_rd_image.h).  The seeds are committed; run this only to renew them:
#
#   fuzz/reader/make_seeds.sh FORGE_PATH
set -euo pipefail
cd "$(dirname "$0")"
forge=${1:?usage: make_seeds.sh PATH_TO_qntfs-forge}
work=$(mktemp -d)
trap 'umount "$work/m" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/m"

fill_plain() {
  local m=$1
  echo hello > "$m/hello.txt"
  mkdir -p "$m/dir/sub"
  head -c 6000 /dev/urandom > "$m/dir/data.bin"
  printf 'x%.0s' $(seq 1 700) > "$m/dir/sub/resident-edge.txt"
  ln "$m/hello.txt" "$m/dir/hello-link.txt"
  setfattr -n user.stream -v "stream value" "$m/hello.txt"
  touch "$m/Long File Name.text"
  for i in $(seq 1 40); do : > "$m/dir/entry-$i.txt"; done
  # A Windows symbolic link (reparse point) to "hello.txt".
  touch "$m/link"
  python3 - "$m/link" <<'PY'
import os, struct, sys
name = "hello.txt".encode("utf-16-le")
buf = name + name
data = struct.pack("<HHHHI", 0, len(name), len(name), len(name), 1) + buf
os.setxattr(sys.argv[1], "system.ntfs_reparse_data", struct.pack("<IHH", 0xA000000C, len(data), 0) + data)
PY
}

fill_data() {
  local m=$1
  mkdir "$m/c"
  setfattr -n system.ntfs_attrib_be -v 0x00000810 "$m/c"
  yes "compressible line of text" | head -c 70000 > "$m/c/text.txt"
  dd if=/dev/zero of="$m/sparse.bin" bs=1 count=1 seek=300000 2>/dev/null
  # A WOF file of 5000 bytes in XPRESS 4 KiB chunks, stored uncompressed.
  head -c 5000 /dev/urandom > "$work/plain5000"
  truncate -s 5000 "$m/wof.bin"
  python3 - "$m/wof.bin" "$work/plain5000" <<'PY'
import os, struct, sys
plain = open(sys.argv[2], "rb").read()
chunks = [plain[0:4096], plain[4096:]]
stream = struct.pack("<I", len(chunks[0])) + b"".join(chunks)
os.setxattr(sys.argv[1], "user.WofCompressedData", stream)
os.setxattr(sys.argv[1], "system.ntfs_reparse_data", struct.pack("<IHHIIII", 0x80000017, 16, 0, 1, 2, 1, 0))
PY
}

make() {  # name size filler
  local img=$work/$1.img
  truncate -s "$2" "$img"
  mkntfs -F -Q -q -c 4096 -L "$1" "$img" >/dev/null 2>&1
  ntfs-3g -o compression,streams_interface=xattr "$img" "$work/m"
  "$3" "$work/m"
  umount "$work/m"
  echo "$img"
}

plain=$(make plain 3M fill_plain)
data=$(make data 3M fill_data)
cp "$plain" "$work/log.img"
"$forge" log "$work/log.img" replay --major 1 >/dev/null
cp "$plain" "$work/log2.img"
"$forge" log "$work/log2.img" idle --major 2 >/dev/null

to_seed() {  # image -> seed (the format of fuzz_rd_image.h)
  python3 - "$1" "$2" <<'PY'
import struct, sys
img = open(sys.argv[1], "rb").read()
n = len(img) // 512
sec = lambda k: img[k*512:(k+1)*512]
fill = lambda k: sec(k) == bytes([sec(k)[0]]) * 512
out = [struct.pack("<I", n)]
# $UpCase (128 KiB, beginning 0, 1, 2, 3 ...) is not carried: a record of
# kind 2 makes the target lay out a table of its own there.
at = img.find(struct.pack("<16H", *range(16)))
while at >= 0 and at % 4096:
    at = img.find(struct.pack("<16H", *range(16)), at + 1)
skip = range(at // 512, at // 512 + 256) if at >= 0 else range(0)
if len(skip):
    out.append(struct.pack("<IHB", skip.start, len(skip), 2))
i = 0
while i < n:
    if i in skip:
        i = skip.stop
        continue
    if sec(i) == bytes(512):
        i += 1
        continue
    j = i
    if fill(i):
        while j < n and j - i < 65535 and sec(j) == sec(i) and j not in skip:
            j += 1
        out.append(struct.pack("<IHB", i, j - i, 1) + sec(i)[:1])
    else:
        while j < n and j - i < 64 and sec(j) != bytes(512) and not fill(j) and j not in skip:
            j += 1
        out.append(struct.pack("<IHB", i, j - i, 0) + img[i*512:j*512])
    i = j
open(sys.argv[2], "wb").write(b"".join(out))
PY
}

for t in fuzz_rd_open fuzz_rd_dir fuzz_rd_files fuzz_rd_probe; do mkdir -p "corpus/$t"; done
to_seed "$plain" corpus/fuzz_rd_open/plain
to_seed "$data" corpus/fuzz_rd_open/data
to_seed "$plain" corpus/fuzz_rd_dir/plain
to_seed "$plain" corpus/fuzz_rd_files/plain
to_seed "$data" corpus/fuzz_rd_files/data
to_seed "$work/log.img" corpus/fuzz_rd_probe/replay-v1
to_seed "$work/log2.img" corpus/fuzz_rd_probe/idle-v2
ls -l corpus/*/
