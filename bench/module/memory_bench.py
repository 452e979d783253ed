#!/usr/bin/env python3
"""Memory of the mount process (mount.qntfs): its resident size after the
work of the write and listing benchmarks, and after a quiet spell.

  untar: a read-write mount of a fresh image, the untar of 10,000 small
         files + syncfs, a quiet spell, rm -rf of them + syncfs, a quiet spell
  ls:    a read-only mount (the reader) of an image with many files, cold,
         ls -lR over it, a quiet spell; then the same on a read-write mount

After each step: the peak resident size so far (VmHWM), the resident size
now (VmRSS) and the process's processor time, and the cache figures the
volume reports in its statistics attribute (read-write: the buffer cache
and the page cache; read-only: the reader's block cache).

--rw-set sets control attributes of the read-write mounts right after
mounting (a test-channel build: "qntfs.bufmax=16384,qntfs.ubcmax=16384",
budgets in KiB) and --ro-tune reads the reader's tuning attribute
("qntfs.tune.<ro-tune>", e.g. "keep.0.32": a 32 MiB block cache), so that
smaller budgets can be measured without a rebuild.

The image for "ls" is made once with mkntfs and ntfs-3g, as the checker's
benchmark makes its volume (100 directories of FILES/100 empty files).

Needs root, /dev/fuse, mkntfs and ntfs-3g.

  bench/module/memory_bench.py --build build/bench --work /var/tmp/qm-mem-bench \
      [--what untar,ls] [--files 100000] [--quiet 3] [--rw-set N=V,...] [--ro-tune T]
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import qmmount  # noqa: E402
import write_bench as wb  # noqa: E402


def status(pid):
    d = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmHWM", "VmRSS"):
                d[key] = int(line.split()[1]) // 1024
    return "peak %d MiB, now %d MiB, cpu %.2f s" % (d["VmHWM"], d["VmRSS"], wb.cpu_seconds(pid) or 0)


def cache_figures(mp):
    try:
        text = os.getxattr(mp, "user.qntfs.stats").decode()
    except OSError as e:
        return "(no statistics: %s)" % e
    keep = [line for line in text.splitlines()
            if re.match(r"(buf_cached_bytes|buf_budget|ubc_cached_bytes|ubc_budget|cache_blocks) ", line)]
    return ", ".join(keep)


def listing_image(work, files):
    img = os.path.join(work, "ls-%d.img" % files)
    if os.path.exists(img):
        return img
    mp = os.path.join(work, "fill")
    os.makedirs(mp, exist_ok=True)
    part = img + ".part"
    subprocess.run(["truncate", "-s", "4G", part], check=True)
    wb.run(["mkntfs", "-q", "-F", "-f", part])
    wb.run(["ntfs-3g", part, mp])
    try:
        for d in range(1, 101):
            sub = os.path.join(mp, "d%d" % d)
            os.mkdir(sub)
            for i in range(1, files // 100 + 1):
                open(os.path.join(sub, "file_%d" % i), "w").close()
    finally:
        qmmount.unmount(mp)
        qmmount.wait_unused(part)
    os.rename(part, img)
    return img


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--work", default="/var/tmp/qm-mem-bench")
    ap.add_argument("--what", default="untar,ls")
    ap.add_argument("--files", type=int, default=100000, help="files of the listing image")
    ap.add_argument("--quiet", type=float, default=3.0, help="seconds of the quiet spells")
    ap.add_argument("--rw-set", default="", help="control attributes set on read-write mounts: N=V,...")
    ap.add_argument("--ro-tune", default="", help="the reader's tuning read on read-only mounts")
    args = ap.parse_args()

    def tune(mp, rw):
        if rw:
            for pair in filter(None, args.rw_set.split(",")):
                name, value = pair.split("=", 1)
                wb.run(["setfattr", "-n", "user." + name, "-v", value, mp])
        elif args.ro_tune:
            os.getxattr(mp, "user.qntfs.tune." + args.ro_tune)

    helper = os.path.join(args.build, "QuillmereNTFSModule", "mount.qntfs")
    os.makedirs(args.work, exist_ok=True)
    mp = os.path.join(args.work, "m")
    os.makedirs(mp, exist_ok=True)
    print("load %s" % open("/proc/loadavg").read().split()[0])
    if "untar" in args.what:
        img = wb.fresh_image(args.work, 2304)
        tar = wb.make_tar(args.work, 10000)
        wb.mount("qntfs", img, mp, helper, "")
        tune(mp, True)
        pid = wb.mount_pid(img)
        try:
            t = wb.untar(mp, tar)
            print("untar + syncfs (%.2f s): %s; %s" % (t, status(pid), cache_figures(mp)))
            time.sleep(args.quiet)
            print("  after %.0f s quiet: %s" % (args.quiet, status(pid)))
            t = wb.rm_tree(mp)
            print("rm -rf + syncfs (%.2f s): %s" % (t, status(pid)))
            time.sleep(args.quiet)
            print("  after %.0f s quiet: %s" % (args.quiet, status(pid)))
        finally:
            wb.umount(mp)
            qmmount.wait_unused(img)
    for options in ("", "rw"):  # the reader, then the read-write driver
        if "ls" not in args.what:
            break
        img = listing_image(args.work, args.files)
        qmmount.unmount(mp, lazy=True)
        qmmount.evict(img)
        qmmount.mount_qntfs(helper, img, mp, options)
        tune(mp, bool(options))
        pid = wb.mount_pid(img)
        mode = "read-write" if options else "read-only"
        try:
            t0 = time.monotonic()
            subprocess.run("ls -lR %s > /dev/null" % mp, shell=True, check=True)
            t = time.monotonic() - t0
            print("ls -lR of %d files, cold, %s (%.2f s): %s; %s" %
                  (args.files, mode, t, status(pid), cache_figures(mp)))
            time.sleep(args.quiet)
            print("  after %.0f s quiet: %s" % (args.quiet, status(pid)))
        finally:
            wb.umount(mp)
            qmmount.wait_unused(img)
    print("load %s" % open("/proc/loadavg").read().split()[0])


if __name__ == "__main__":
    main()
