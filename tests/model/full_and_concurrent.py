#!/usr/bin/env python3
"""A full volume and concurrent writers on a read-write mount.

  full:       on a 20 MiB volume a file is written until ENOSPC; after close
              its allocation equals its data (nothing held beyond it); cut to
              half, the checker says consistent after unmount.
  refill:     the same volume filled, then the big file cut to half and
              removed: a new file and new names take the freed space at
              once, and the checker says consistent.
  concurrent: 8 threads at once, 4 writing files of their own at random
              offsets and 4 creating, renaming and removing names in one
              directory, while 2 more open, list and close that directory
              over and over (a listing never fails, and the mount's helper
              ends cleanly); afterwards every file reads back as written, the
              volume is not poisoned, and after unmount the checker says
              consistent and ntfs-3g reads the same bytes.
  parked:     on a volume with $Extend\\$Deleted a file is removed while
              open: it reads on through its descriptor, ntfs-3g's tools find it
              in $Deleted under its 24-hex-digit name with its bytes, and after
              the last close the name is gone, the record free and the checker
              says consistent.

  full_and_concurrent.py BUILD_DIR [full,refill,concurrent,parked] [ROUNDS]

ROUNDS (default 1) scales the concurrent writers' and namers' operations: the
ThreadSanitizer build, where every request costs many times as much, runs
half of them, which still keeps all eight threads overlapping throughout.

Exit status 0 on success, 1 on a failure (with the tail of the mount's log),
77 where mounting is not possible.
"""

import errno
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qmmount  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/asan"
HELPER = os.path.join(BUILD, "QuillmereNTFSModule", "mount.qntfs")
CHECKER = os.path.join(BUILD, "fsck", "fsck_quillmere")


class SectionFailed(Exception):
    pass


class Mount(qmmount.Foreground):
    """mount.qntfs kept in the foreground, its log (stderr) in a file that is
    shown when a section fails."""

    def __init__(self, image, mnt, log):
        super().__init__([HELPER, "-o", "rw,foreground", image, mnt], mnt, log)


def fresh(work, name, mib):
    return qmmount.make_image(os.path.join(work, name + ".img"), mib)


def full_volume(work, mnt, refill):
    image = fresh(work, "full", 20)
    m = Mount(image, mnt, os.path.join(work, "full.log"))
    path = os.path.join(mnt, "big.bin")
    chunk = os.urandom(256 * 1024)
    written = 0
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while True:
            try:
                n = os.write(fd, chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
            written += n
            if n < len(chunk):
                break
    finally:
        os.close(fd)
    st = os.stat(path)
    if st.st_size != written:
        raise SectionFailed("full: size %d after writing %d bytes" % (st.st_size, written))
    allocated = st.st_blocks * 512
    cluster = 4096
    if allocated != (written + cluster - 1) // cluster * cluster:
        raise SectionFailed("full: %d bytes allocated for %d bytes of data after close" % (allocated, written))
    os.truncate(path, written // 2)
    if not refill:
        m.unmount()
        qmmount.run([CHECKER, "-n", "-f", image])
        print("full: %d bytes written before ENOSPC, allocation equal to the data, consistent" % written)
        return
    # The freed space serves the next request at once, with no wait or sync
    # in between: a file written after the cut, then new names after the big
    # file is removed.
    try:
        with open(os.path.join(mnt, "small.txt"), "wb") as f:
            f.write(b"room again\n" * 1000)
        os.unlink(path)
        for i in range(40):
            with open(os.path.join(mnt, "new%02d.txt" % i), "wb") as f:
                f.write(b"x" * (i * 997))
    except OSError as e:
        raise SectionFailed("refill: no room after freeing the space: %s" % e)
    m.unmount()
    qmmount.run([CHECKER, "-n", "-f", image])
    print("refill: %d bytes written before ENOSPC; after a cut and a removal new files fit at once, consistent" %
          written)


def concurrent(work, mnt, rounds=1.0):
    image = fresh(work, "conc", 256)
    m = Mount(image, mnt, os.path.join(work, "concurrent.log"))
    os.mkdir(os.path.join(mnt, "shared"))
    errors = []
    contents = {}
    lock = threading.Lock()

    def writer(i):
        try:
            rng = random.Random(i)
            data = bytearray(2 * 1024 * 1024)
            path = os.path.join(mnt, "w%d.bin" % i)
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
            try:
                for k in range(int(300 * rounds)):
                    off = rng.randrange(0, len(data) - 65536)
                    n = rng.choice([1, 512, 4096, 65536])
                    block = bytes([rng.getrandbits(8)]) * n
                    os.pwrite(fd, block, off)
                    data[off:off + n] = block
                    if k % 50 == 0:
                        os.fsync(fd)
                size = os.fstat(fd).st_size
            finally:
                os.close(fd)
            with lock:
                contents["w%d.bin" % i] = bytes(data[:size])
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append("writer %d: %r" % (i, e))

    def namer(i):
        try:
            d = os.path.join(mnt, "shared")
            mine = []  # [path, content]
            for k in range(int(400 * rounds)):
                name = os.path.join(d, "t%d-%04d" % (i, k))
                body = ("file %d of namer %d\n" % (k, i)).encode() * (k % 7 + 1)
                with open(name, "wb") as f:
                    f.write(body)
                mine.append([name, body])
                if k % 3 == 0:
                    os.rename(name, name + ".r")
                    mine[-1][0] = name + ".r"
                if k % 5 == 0:
                    os.unlink(mine.pop(0)[0])
            with lock:
                for path, body in mine:
                    contents[os.path.relpath(path, mnt)] = body
        except Exception as e:  # noqa: BLE001
            errors.append("namer %d: %r" % (i, e))

    # A directory is closed the moment its last listing is answered: the
    # helper's release of it then races the end of that listing's request.
    busy = threading.Event()
    listings = [0]

    def lister(i):
        try:
            d = os.path.join(mnt, "shared")
            while busy.is_set():
                with os.scandir(d) as it:
                    for _ in it:
                        pass
                listings[0] += 1
        except Exception as e:  # noqa: BLE001
            errors.append("lister %d: %r" % (i, e))

    busy.set()
    listers = [threading.Thread(target=lister, args=(i,)) for i in range(2)]
    for t in listers:
        t.start()
    threads = [threading.Thread(target=writer, args=(i,)) for i in range(4)] + \
              [threading.Thread(target=namer, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    busy.clear()
    for t in listers:
        t.join()
    if errors:
        raise SectionFailed("concurrent: " + "; ".join(errors))

    def check(root, what):
        for rel, want in contents.items():
            with open(os.path.join(root, rel), "rb") as f:
                got = f.read()
            if hashlib.sha256(got).digest() != hashlib.sha256(want).digest():
                raise SectionFailed("concurrent: %s differs %s" % (rel, what))
        names = set(os.listdir(os.path.join(root, "shared")))
        want = {os.path.basename(r) for r in contents if r.startswith("shared/")}
        if names != want:
            raise SectionFailed("concurrent: the shared directory differs %s (%d names, %d expected)" %
                                (what, len(names), len(want)))

    check(mnt, "through the mount")
    stats = os.getxattr(mnt, "user.qntfs.stats").decode(errors="replace")
    for line in stats.splitlines():
        if line.startswith("k6_poisoned") and line.split()[-1] not in ("0", "no", "false"):
            raise SectionFailed("concurrent: the volume is poisoned: " + line)
    m.unmount()
    qmmount.run([CHECKER, "-n", "-f", image])
    qmmount.mount_ntfs3g(image, mnt)
    try:
        check(mnt, "under ntfs-3g")
    finally:
        qmmount.unmount(mnt)
    print("concurrent: 8 threads and %d listings beside them, %d files read back, not poisoned, consistent, "
          "the same under ntfs-3g" % (listings[0], len(contents)))


def wait_for(what, done, seconds=30):
    """Polls done() until it answers something true; the mount writes its
    changes home at its next idle moment."""
    end = time.time() + seconds
    while True:
        got = done()
        if got:
            return got
        if time.time() > end:
            raise SectionFailed("parked: %s did not happen within %d s" % (what, seconds))
        time.sleep(0.2)


def listed(image, path):
    """The names ntfs-3g's ntfsls finds in `path` of the image, or None when it
    cannot read them (the mount may be writing that very moment)."""
    r = subprocess.run(["ntfsls", "-f", "-a", "-s", "-p", path, image], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        return None
    return [n for n in r.stdout.decode(errors="replace").splitlines() if n not in (".", "..", "")]


def parked(work, mnt):
    image = fresh(work, "parked", 20)
    # $Deleted cannot be made inside $Extend directly: a directory made in the
    # root by ntfs-3g and renamed into place becomes it.
    qmmount.mount_ntfs3g(image, mnt, "rw")
    os.mkdir(os.path.join(mnt, "xdel"))
    os.rename(os.path.join(mnt, "xdel"), os.path.join(mnt, "$Extend", "$Deleted"))
    qmmount.unmount(mnt)
    if not qmmount.wait_unused(image, 30):
        raise SectionFailed("parked: ntfs-3g letting go of the image did not happen within 30 s")

    m = Mount(image, mnt, os.path.join(work, "parked.log"))
    path = os.path.join(mnt, "victim.bin")
    data = os.urandom(300 * 1024)
    with open(path, "wb") as f:
        f.write(data)
    fd = os.open(path, os.O_RDWR)
    try:
        os.unlink(path)
        if "victim.bin" in os.listdir(mnt):
            raise SectionFailed("parked: the removed name is still listed")
        entry = wait_for("the parked name in $Extend\\$Deleted", lambda: listed(image, "/$Extend/$Deleted"))
        if len(entry) != 1 or len(entry[0]) != 24 or any(c not in "0123456789ABCDEF" for c in entry[0]):
            raise SectionFailed("parked: $Extend\\$Deleted holds %r" % entry)
        name = "/$Extend/$Deleted/" + entry[0]
        wait_for("the parked file's bytes",
                 lambda: subprocess.run(["ntfscat", "-f", image, name], stdout=subprocess.PIPE).stdout == data)
        if os.pread(fd, len(data), 0) != data:
            raise SectionFailed("parked: the open descriptor reads other bytes")
    finally:
        os.close(fd)
    wait_for("the parked name going at the last close", lambda: listed(image, "/$Extend/$Deleted") == [])
    m.unmount()
    qmmount.run([CHECKER, "-n", "-f", image])
    record = int(entry[0][4:16], 16)
    info = qmmount.run(["ntfsinfo", "-f", "-i", str(record), image])
    if "IN_USE" in info:
        raise SectionFailed("parked: record %d is still in use:\n%s" % (record, info))
    print("parked: %s while open, gone after the last close, record %d free, consistent" % (entry[0], record))


def main():
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.W_OK):
        print("skipped: mounting needs root and /dev/fuse")
        return 77
    work = tempfile.mkdtemp(prefix="qm-full-", dir="/var/tmp")
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    sections = (sys.argv[2] if len(sys.argv) > 2 else "full,concurrent").split(",")
    try:
        if "full" in sections or "refill" in sections:
            full_volume(work, mnt, "refill" in sections)
        if "concurrent" in sections:
            concurrent(work, mnt, float(sys.argv[3]) if len(sys.argv) > 3 else 1.0)
        if "parked" in sections:
            parked(work, mnt)
    except (SectionFailed, qmmount.Failed) as e:
        print(e)
        for name in sorted(os.listdir(work)):
            if name.endswith(".log"):
                with open(os.path.join(work, name), errors="replace") as f:
                    lines = f.readlines()
                print("--- the mount's log, %s (last %d of %d lines):" % (name, min(len(lines), 200), len(lines)))
                sys.stdout.write("".join(lines[-200:]))
        return 1
    finally:
        qmmount.unmount(mnt, lazy=True)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
