#!/usr/bin/env python3
"""Whole-operation benchmarks of the read-only module mount (mount.qntfs),
side by side in one run with the ntfs-3g read-only mount of the same image
and with reading the image file directly.

  sequential read of a large contiguous file (1 MiB reads), cold
  4 KiB random reads of that file, cold
  find and ls -lR over 50,000 files, cold and warm
  mount time

"Cold" means a fresh mount and the image file's pages evicted from the
host's page cache (posix_fadvise DONTNEED on the image only, so nothing
else on the machine is disturbed).  Our mount is measured in every
read-ahead mode of its block cache ("qntfs.tune.<mode>"), and with the
kernel-offloaded read emulation off (offload=0) for the sequential read.
--modes names the tunings to measure instead (each read as
"qntfs.tune.<mode>"; "mft.0.32" is the mft mode with a 32 MiB block cache).

Needs root, /dev/fuse, mkntfs and ntfs-3g, and a build with the test
channel, which the read-ahead modes are set through: the "bench" preset
(`cmake --preset bench && cmake --build --preset bench`).

  bench/module/mount_bench.py --build build/bench --work /tmp/qm-bench \
      [--bigdir build/asan/fixtures/bigdir.img] [--runs 3]

Prints a Markdown table of medians and ratios.
"""

import argparse
import errno
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import qmmount  # noqa: E402

MODES = ["mft", "seq", "none", "always", "bulk"]
MiB = 1 << 20


class Mount:
    def __init__(self, kind, image, mp, helper, options=None):
        self.kind, self.image, self.mp = kind, image, mp
        os.makedirs(mp, exist_ok=True)
        qmmount.unmount(mp, lazy=True)
        qmmount.evict(image)
        t0 = time.monotonic()
        if kind == "ntfs-3g":
            qmmount.mount_ntfs3g(image, mp)
        else:
            qmmount.mount_qntfs(helper, image, mp, options)
        self.seconds = time.monotonic() - t0

    def tune(self, mode):
        # Reading the control attribute applies the mode (test-channel builds).
        try:
            os.getxattr(self.mp, "user.qntfs.tune." + mode)
        except OSError as e:
            if e.errno != errno.ENODATA:
                raise
            self.close()
            sys.exit("mount_bench: this mount.qntfs has no test channel to set the read-ahead mode; "
                     "build it with `cmake --preset bench && cmake --build --preset bench`")

    def close(self):
        qmmount.unmount(self.mp, lazy=True)


def make_big_image(work, size_mib):
    img = os.path.join(work, "seq.img")
    done = img + ".done"
    if os.path.exists(done):
        return img
    qmmount.make_image(img, size_mib + 128, "-c", "4096")
    mp = os.path.join(work, "fill")
    os.makedirs(mp, exist_ok=True)
    # In the foreground, so that its exit says everything is written.
    fill = qmmount.Foreground(["ntfs-3g", "-o", "no_detach", img, mp], mp, seconds=30)
    try:
        chunk = os.urandom(MiB)
        with open(os.path.join(mp, "big.bin"), "wb") as f:
            for _ in range(size_mib):
                f.write(chunk)
    finally:
        fill.unmount(seconds=600)
    open(done, "w").close()
    return img


def seq_read(path, nbytes=None):
    """MiB/s of reading path in 1 MiB reads, to its end or to nbytes."""
    t0 = time.monotonic()
    n = 0
    fd = os.open(path, os.O_RDONLY)
    try:
        while nbytes is None or n < nbytes:
            b = os.read(fd, MiB)
            if not b:
                break
            n += len(b)
    finally:
        os.close(fd)
    return n / (time.monotonic() - t0) / MiB


def raw_read(image, nbytes):
    qmmount.evict(image)
    return seq_read(image, nbytes)


def random_reads(path, size, count, seed=7):
    rnd = random.Random(seed)
    offsets = [rnd.randrange(0, size // 4096) * 4096 for _ in range(count)]
    fd = os.open(path, os.O_RDONLY)
    try:
        t0 = time.monotonic()
        for off in offsets:
            os.pread(fd, 4096, off)
        return count / (time.monotonic() - t0)  # reads/s
    finally:
        os.close(fd)


def walk_time(cmd):
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, shell=True)
    return time.monotonic() - t0


def median(xs):
    return statistics.median(xs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "qm-mount-bench"))
    ap.add_argument("--bigdir")
    ap.add_argument("--size-mib", type=int, default=512)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--random-reads", type=int, default=20000)
    ap.add_argument("--sections", default="seq,random,find,ls,mount",
                    help="comma-separated subset of seq,random,find,ls,mount (each locked run short)")
    ap.add_argument("--modes", default=",".join(MODES),
                    help="tunings of our mount to measure (mode[.window_kib[.budget_mib]])")
    args = ap.parse_args()
    modes = args.modes.split(",")
    sections = set(args.sections.split(","))
    helper = os.path.join(args.build, "QuillmereNTFSModule", "mount.qntfs")
    bigdir = args.bigdir or os.path.join(args.build, "fixtures", "bigdir.img")
    os.makedirs(args.work, exist_ok=True)
    mp = os.path.join(args.work, "mnt")
    img = make_big_image(args.work, args.size_mib)
    rows = []

    def row(name, ours, peer, raw=None, unit=""):
        r = [name, "%.1f %s" % (ours, unit), "%.1f %s" % (peer, unit)]
        r.append("%.2f" % (ours / peer))
        r.append("%.2f" % (ours / raw) if raw else "")
        rows.append(r)
        print("| " + " | ".join(r) + " |", file=sys.stderr, flush=True)

    print("load before: " + open("/proc/loadavg").read().strip(), file=sys.stderr)

    # Every measurement is repeated `runs` times; the configurations take
    # turns within each round so that a change of the machine's load falls
    # on all of them alike.  Medians are reported.
    def rounds(configs, measure):
        got = {c: [] for c in configs}
        for _ in range(args.runs):
            for c in configs:
                got[c].append(measure(c))
        def med(v):
            if isinstance(v[0], tuple):
                return tuple(median([x[i] for x in v]) for i in range(len(v[0])))
            return median(v)
        return {c: med(v) for c, v in got.items()}

    def mounted(c, body):
        kind, options, mode = c[:3]
        if kind == "raw":
            return body(None)
        m = Mount(kind, c[3] if len(c) > 3 else img, mp, helper, options)
        try:
            if mode:
                m.tune(mode)
            return body(m)
        finally:
            m.close()

    size = args.size_mib * MiB
    seq_cfgs = [("raw", None, None), ("ntfs-3g", None, None)] + \
        [("qntfs", None, mode) for mode in modes] + [("qntfs", "offload=0", None)]
    seq = {} if "seq" not in sections else rounds(seq_cfgs, lambda c: mounted(c, lambda m: raw_read(img, size) if m is None
                                                else seq_read(os.path.join(mp, "big.bin"))))
    raw, peer = seq.get(seq_cfgs[0]), seq.get(seq_cfgs[1])
    for c in (seq_cfgs[2:] if seq else []):
        label = "offload=0" if c[1] else "mode " + c[2]
        row("sequential read, 1 MiB reads (MiB/s), %s" % label, seq[c], peer, raw, "MiB/s")

    def raw_rnd():
        qmmount.evict(img)
        return random_reads(img, size, args.random_reads)

    rnd_cfgs = [("raw", None, None), ("ntfs-3g", None, None)] + [("qntfs", None, mode) for mode in modes]
    rnd = {} if "random" not in sections else rounds(rnd_cfgs, lambda c: mounted(c, lambda m: raw_rnd() if m is None else
                                              random_reads(os.path.join(mp, "big.bin"), size,
                                                           args.random_reads)))
    for c in (rnd_cfgs[2:] if rnd else []):
        row("4 KiB random reads (reads/s), mode %s" % c[2], rnd[c], rnd[rnd_cfgs[1]], rnd[rnd_cfgs[0]], "/s")

    # find and ls -lR over 50,000 files: cold (fresh mount) then warm.
    mt = None
    if os.path.exists(bigdir):
        walk_cfgs = [("ntfs-3g", None, None, bigdir)] + [("qntfs", None, mode, bigdir) for mode in modes]
        for what, cmd in (("find", "find %s >/dev/null" % mp), ("ls -lR", "ls -lR %s >/dev/null" % mp)):
            if what.split()[0] not in sections:
                continue
            w = rounds(walk_cfgs, lambda c: mounted(c, lambda m: (walk_time(cmd), walk_time(cmd))))
            pc, pw = w[walk_cfgs[0]]
            for c in walk_cfgs[1:]:
                oc, ow = w[c]
                rows.append(["%s cold over 50,000 files (s), mode %s" % (what, c[2]), "%.2f s" % oc,
                             "%.2f s" % pc, "%.2f" % (oc / pc), ""])
                rows.append(["%s warm over 50,000 files (s), mode %s" % (what, c[2]), "%.2f s" % ow,
                             "%.2f s" % pw, "%.2f" % (ow / pw), ""])

        # Mount time.
        def mount_time(c):
            m = Mount(c[0], bigdir, mp, helper)
            m.close()
            return m.seconds

        mt_cfgs = [("qntfs",), ("ntfs-3g",)]
        mt = rounds(mt_cfgs, mount_time) if "mount" in sections else None
    if os.path.exists(bigdir) and mt:
        ot, pt = mt[mt_cfgs[0]], mt[mt_cfgs[1]]
        rows.append(["mount time, bigdir.img (s)", "%.3f s" % ot, "%.3f s" % pt, "%.2f" % (ot / pt), ""])

    print("load after: " + open("/proc/loadavg").read().strip(), file=sys.stderr)
    print("| operation | ours | ntfs-3g | ours / ntfs-3g | ours / raw image |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    try:
        main()
    except qmmount.Failed as e:
        sys.exit("mount_bench: %s" % e)
