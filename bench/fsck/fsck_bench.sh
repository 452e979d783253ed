#!/bin/bash
# Whole-run figures of the checker on a volume of many files, side by side in
# one run: fsck_quillmere -n -f and -y (time, peak memory), reading the
# volume's metadata raw ($MFT and $Bitmap straight from the image), and the
# peer's ntfsfix -n.  Needs root, /dev/fuse, mkntfs, ntfs-3g and ntfsfix.
#
#   bench/fsck/fsck_bench.sh [FILES] [BUILD_DIR]
#
# FILES defaults to 100000; BUILD_DIR to build/default (configure and build
# it with: cmake --preset default && cmake --build --preset default --target
# fsck_quillmere).  The volume is kept in $FSCK_BENCH_DIR (default
# /tmp/fsck-bench) and reused while its file count matches.
set -euo pipefail
FILES=${1:-100000}
BUILD=${2:-build/default}
FSCK=$(realpath "$BUILD/fsck/fsck_quillmere")
DIR=${FSCK_BENCH_DIR:-/tmp/fsck-bench}
IMG=$DIR/vol-$FILES.img
mkdir -p "$DIR/m"

if [ ! -f "$IMG" ]; then
  truncate -s 4G "$IMG.tmp"
  mkntfs -q -F -f "$IMG.tmp" >/dev/null 2>&1
  ntfs-3g "$IMG.tmp" "$DIR/m"
  # 100 directories of FILES/100 small files each.
  (cd "$DIR/m" && for d in $(seq 1 100); do
     mkdir "d$d"; seq 1 $((FILES / 100)) | sed "s|^|d$d/file_|" | xargs touch
   done)
  umount "$DIR/m"
  mv "$IMG.tmp" "$IMG"
fi

# Elapsed seconds, peak resident memory (KiB) and CPU seconds (user + system)
# of a command, from the fastest of 3 runs.  On a loaded machine the CPU
# seconds are the steadier figure.
measure() {
  local best_t="" best_m="" best_c=""
  for i in 1 2 3; do
    /usr/bin/time -o "$DIR/time.out" -f "%e %M %U %S" "$@" >/dev/null 2>&1 || true
    local t m u s
    read t m u s < <(tail -1 "$DIR/time.out")
    if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then
      best_t=$t; best_m=$m; best_c=$(echo "$u + $s" | bc -l)
    fi
  done
  echo "$best_t $best_m $best_c"
}

# Where the metadata a check reads lies in the image: $MFT's runs and
# $Bitmap's runs (found from the boot sector and records 0 and 6), as
# "byte offset, byte count" lines.  Found once, untimed; the timed raw read
# is dd over those extents in 1 MiB requests.
cat > "$DIR/raw_meta.py" <<'PY'
import struct, sys
f = open(sys.argv[1], 'rb')
b = f.read(512)
bps = struct.unpack_from('<H', b, 11)[0]; cs = bps * b[13]
mft = struct.unpack_from('<q', b, 48)[0]; c = struct.unpack_from('<b', b, 64)[0]
rs = (1 << -c) if c < 0 else c * cs
def record(n, runs=None):
    f.seek(mft * cs + n * rs); r = bytearray(f.read(rs))
    uo, uc = struct.unpack_from('<HH', r, 4)
    for i in range(1, uc): r[i*512-2:i*512] = r[uo+2*i:uo+2*i+2]
    return r
def data_runs(r):
    o = struct.unpack_from('<H', r, 20)[0]
    while True:
        t, l = struct.unpack_from('<II', r, o)
        if t == 0x80 and r[o + 8] and r[o + 9] == 0:
            p = o + struct.unpack_from('<H', r, o + 32)[0]; lcn = 0; out = []
            while r[p]:
                lb, ob = r[p] & 15, r[p] >> 4
                n = int.from_bytes(r[p+1:p+1+lb], 'little')
                if ob: lcn += int.from_bytes(r[p+1+lb:p+1+lb+ob], 'little', signed=True); out.append((lcn, n))
                p += 1 + lb + ob
            return out
        o += l
for n in (0, 6):
    for lcn, length in data_runs(record(n)):
        print(lcn * cs, length * cs)
PY

sync
echo "# $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# volume: $FILES files, $(stat -c %s "$IMG") bytes, build $BUILD"
python3 "$DIR/raw_meta.py" "$IMG" > "$DIR/extents"
cat > "$DIR/raw_read.sh" <<'SH'
while read off len; do
  dd if="$1" of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip="$off" count="$len" status=none
done < "$2"
SH
read RAW_T RAW_M RAW_C < <(measure bash "$DIR/raw_read.sh" "$IMG" "$DIR/extents")
read N_T N_M N_C < <(measure "$FSCK" -n -f "$IMG")
cp --sparse=always "$IMG" "$DIR/y.img"
read Y_T Y_M Y_C < <(measure "$FSCK" -y "$DIR/y.img")
read P_T P_M P_C < <(measure ntfsfix -n "$IMG")
# a ÷ b with two decimals, or "-" when b read as 0 (below /usr/bin/time's
# 10 ms steps: a small volume's raw read or ntfsfix -n).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
printf "| run | seconds | CPU seconds | peak RSS (MiB) | time ÷ raw | CPU ÷ raw | time ÷ ntfsfix -n |\n|---|---|---|---|---|---|---|\n"
for row in "raw metadata read (dd):$RAW_T:$RAW_M:$RAW_C" "fsck_quillmere -n -f:$N_T:$N_M:$N_C" \
           "fsck_quillmere -y:$Y_T:$Y_M:$Y_C" "ntfsfix -n:$P_T:$P_M:$P_C"; do
  IFS=: read name t m c <<< "$row"
  printf "| %s | %s | %.2f | %.1f | %s | %s | %s |\n" "$name" "$t" "$c" "$(echo "$m/1024" | bc -l)" \
    "$(ratio "$t" "$RAW_T")" "$(ratio "$c" "$RAW_C")" "$(ratio "$t" "$P_T")"
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$DIR/y.img" "$DIR/time.out"
