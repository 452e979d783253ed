#!/usr/bin/env python3
"""What the mount process spends on each phase of an untar and its rm -rf.

For each round, each build and each kind, a fresh image is mounted, the
10,000-file tar of write_bench.py is extracted, the volume synced, the tree
removed and synced again.  Around each phase the serving process's counters
are read from /proc (the sum over its threads): CPU time, voluntary and
involuntary context switches, migrations between processors and minor page
faults, with the wall time and the extracting or removing command's own CPU.
Wall times follow the machine's load; the counts do not, or much less, and
are the figures to compare builds by when the machine is shared.  The
mount process's peak resident size (VmHWM) closes each line.

Builds are directories holding QuillmereNTFSModule/mount.qntfs (a copy of a
build tree's binary for an A/B); they take turns within each round.  A kind
is ntfs-3g, qntfs or qntfs-j1 (write_bench.py's), optionally followed by
":OPTIONS" for our mount (e.g. qntfs-j1:max_threads=1).

  flock /work/.bench.lock bench/module/phase_counts.py --build /tmp/x/before,/tmp/x/after \\
      --kinds ntfs-3g,qntfs-j1 --rounds 2 --work /tmp/x/pc

Needs root, /dev/fuse, mkntfs and ntfs-3g.
"""

import argparse
import glob
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import write_bench as wb  # noqa: E402
import qmmount  # noqa: E402  (write_bench put its folder on the path)


def process_counts(pid):
    """CPU ms, voluntary and involuntary switches, migrations, minor faults."""
    cpu = vol = invol = mig = 0
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            fields = open(task + "/stat").read().rsplit(")", 1)[1].split()
            cpu += int(fields[11]) + int(fields[12])
            for line in open(task + "/status"):
                if line.startswith("voluntary_ctxt_switches"):
                    vol += int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches"):
                    invol += int(line.split()[1])
            for line in open(task + "/sched"):
                if line.startswith("se.nr_migrations"):
                    mig += int(line.split()[-1])
        except OSError:
            pass  # a thread that ended in between
    faults = int(open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[7])
    ticks = os.sysconf("SC_CLK_TCK")
    return [cpu * 1000.0 / ticks, vol, invol, mig, faults]


def client_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="comma-separated directories with QuillmereNTFSModule/")
    ap.add_argument("--kinds", default="ntfs-3g,qntfs-j1")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    tar = wb.make_tar(a.work, a.files)
    builds = a.build.split(",")
    print("load before: " + open("/proc/loadavg").read().strip())
    print("build kind phase: wall+sync s | mount cpu ms, vol/invol switches, migrations, faults "
          "(per file) | client cpu s || peak resident MiB")
    for _ in range(a.rounds):
        for build in builds:
            helper = os.path.join(build, "QuillmereNTFSModule", "mount.qntfs")
            for spec in a.kinds.split(","):
                kind, _, options = spec.partition(":")
                if kind == "ntfs-3g" and build != builds[0]:
                    continue  # the peer once per round
                img = wb.fresh_image(a.work, 2304)
                mp = os.path.join(a.work, "mnt")
                wb.mount(kind, img, mp, helper, options)
                pid = wb.mount_pid(img)
                cells = []
                for phase in ("untar", "rm"):
                    before, c0, t0 = process_counts(pid), client_cpu(), time.monotonic()
                    if phase == "untar":
                        wb.run(["tar", "xf", tar, "-C", mp])
                    else:
                        wb.run(["rm", "-rf", os.path.join(mp, "tree")])
                    t1 = time.monotonic()
                    wb.syncfs(mp)
                    t2 = time.monotonic()
                    d = [x - y for x, y in zip(process_counts(pid), before)]
                    n = float(a.files)
                    cells.append("%s %.2f+%.2f | %.0f ms, %.1f/%.1f, %.2f, %.2f | %.2f" % (
                        phase, t1 - t0, t2 - t1, d[0], d[1] / n, d[2] / n, d[3] / n, d[4] / n,
                        client_cpu() - c0))
                peak = (wb.peak_rss_kib(pid) or 0) / 1024.0
                print("%s %s %s  ||  %.0f MiB" % (build, spec, "  ||  ".join(cells), peak), flush=True)
                wb.umount(mp)
                qmmount.wait_unused(img)
    print("load after: " + open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
