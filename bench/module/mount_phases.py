#!/usr/bin/env python3
"""Mount + unmount of an idle volume, split into its phases, side by side
with ntfs-3g: the mount command until it returns, the umount command, and
the wait until nobody holds the image (polled as qmmount.wait_unused does,
every 50 ms).  The kinds take turns within each round; medians per kind.

  taskset -c 2-7 python3 bench/module/mount_phases.py --image IMG --mnt DIR \
      --kinds ntfs-3g,build/bench/QuillmereNTFSModule/mount.qntfs [--runs 9] \
      [--load quiet,loaded]

A kind other than "ntfs-3g" is the path of a mount.qntfs to run.  With
--load quiet,loaded each round runs every kind on the machine as it is and
again while stress-ng keeps every processor of the benchmark busy (as
write_bench.py does); one table per condition.  The image
is made (1 GiB, mkntfs -Q -c 4096) when it does not exist.  Needs root,
/dev/fuse, mkntfs and ntfs-3g.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import qmmount  # noqa: E402
from write_bench import Load  # noqa: E402


def Label(kind):
    """A kind as the table names it: the build's directory and program
    ("before/mount.qntfs"), so that two builds of one program stay apart."""
    if kind == "ntfs-3g":
        return kind
    return os.path.join(os.path.basename(os.path.dirname(os.path.abspath(kind))), os.path.basename(kind))


def one(kind, img, mnt):
    # Only the mount command is timed; that the volume is mounted is checked
    # after, for both kinds alike.
    t0 = time.monotonic()
    qmmount.run((["ntfs-3g"] if kind == "ntfs-3g" else [kind]) + ["-o", "rw", img, mnt])
    t1 = time.monotonic()
    if not qmmount.mounted(mnt):
        raise qmmount.Failed("%s answered 0 but %s is not mounted" % (Label(kind), mnt))
    subprocess.run(["umount", mnt], check=True)
    t2 = time.monotonic()
    qmmount.wait_unused(img)
    t3 = time.monotonic()
    return (t1 - t0, t2 - t1, t3 - t2, t3 - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--mnt", required=True)
    ap.add_argument("--kinds", default="ntfs-3g,build/bench/QuillmereNTFSModule/mount.qntfs")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--load", default="quiet", help="quiet, loaded or quiet,loaded (stress-ng beside)")
    args = ap.parse_args()
    if not os.path.exists(args.image):
        qmmount.make_image(args.image, 1024, "-c", "4096")
    os.makedirs(args.mnt, exist_ok=True)
    kinds = args.kinds.split(",")
    conditions = args.load.split(",")
    times = {(c, k): [] for c in conditions for k in kinds}
    loads = {c: [] for c in conditions}
    load = Load()
    load0 = os.getloadavg()[0]
    try:
        for _ in range(args.runs):
            for c in conditions:
                if c == "loaded":
                    load.start()
                try:
                    for k in kinds:
                        times[(c, k)].append(one(k, args.image, args.mnt))
                    loads[c].append(os.getloadavg()[0])
                finally:
                    load.stop()
    finally:
        qmmount.unmount(args.mnt, lazy=True)
    for c in conditions:
        print("%s (1-minute load average at the end of each round: %.1f-%.1f)" % (c, min(loads[c]), max(loads[c])))
        # Milliseconds with a tenth: the mount and umount commands of an idle
        # volume take a few each, and their differences are parts of one.
        print("| kind | total, median (ms) | mount | umount | let go | min-max total |")
        print("|---|---|---|---|---|---|")
        for k in kinds:
            cols = [1000 * statistics.median(t[i] for t in times[(c, k)]) for i in range(4)]
            totals = [1000 * t[3] for t in times[(c, k)]]
            print("| %s | %.1f | %.1f | %.1f | %.1f | %.1f-%.1f |" % (
                Label(k), cols[3], cols[0], cols[1], cols[2], min(totals), max(totals)))
    print("1-minute load average %.1f -> %.1f" % (load0, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
