#!/usr/bin/env python3
"""Write benchmarks of the read-write module mount (mount.qntfs -o rw), side
by side in one run with the ntfs-3g read-write mount of the same freshly
formatted image, and with writing a file of the host's own file system.

  sequential write of 1 GiB (1 MiB writes, then fsync)
  untar of 10,000 small files (1-8 KiB, 100 directories), then syncfs
  rm -rf of those files, then syncfs
  4 KiB random writes into a 256 MiB file (then fsync)
  cold find over the untarred tree (a fresh mount, image pages dropped)
  mount + unmount of a fresh, idle volume (until the image is let go)
  git clone --no-hardlinks of a fixed repository, then git status in it
  git status in that clone on a fresh mount (image pages dropped)

and read rows on read-only mounts of volumes made once into the work dir
through ntfs-3g (a fresh mount and the image's pages dropped before each):

  find over 100,000 files (1,000 directories of 100, 0-2 KiB each)
  reading every file of a mixed volume: files of 0 bytes to 32 MiB, and
    files of 16 MiB in holes of 64 KiB (about 100 runs each)
  reading every file of a compressed volume (ntfs-3g -o compression, a
    directory with the compressed attribute; compressible text files)

The repository of the git rows is this project's own history at a fixed
commit (--git-commit, from --git-source), fetched once into a bare
repository in the work dir.  The read volumes are made once too (a ".done"
file beside each image says it is finished); --prepare makes what the chosen
sections need and ends, so that a benchmark run under a lock only measures.

With --load quiet,loaded every row is measured on the quiet machine and
again while stress-ng keeps every processor the benchmark may use busy at
normal priority (one CPU hog per processor of the benchmark's affinity),
the two conditions taking turns run by run; the table then has a row per
condition, and the load average of each.  Beside every time the processor
time (user + system) that the mount process spent on the row's work is
given (the serving process of our mount, the ntfs-3g process of its own).

Each untar run is listed too, after the table of medians: its time, the
mount process's processor time, and where tar ran beside the mount's
threads (sampled every 5 ms, Placement): a server that takes turns with tar
on one processor is spared a wake-up of another processor per request, so
runs of one kind differ by where the scheduler put tar, and loaded rows are
compared within one placement.

Every measurement starts from a fresh image (mkntfs -Q) so that runs do not
see each other's allocations.  Options of our mount can be given with
--ours-options.  The kind "qntfs-j1" is our mount with its journal set to
level 1 right after mounting (keep a clean log, no commits), the cost of the
journal being the difference to "qntfs" at the default level; with it, the
table gains a column for it, the ratio of the default level to it, and the
mount process's largest resident size (KiB) at each level.  The kind
"ntfs-3g-perm" is ntfs-3g with its option "permissions": the kernel checks
access as it does on our mount (default_permissions), which costs a refresh
of a directory's attributes after every change in it; plain ntfs-3g checks
nothing.  With it, the table gains its column and our ratio to it.  --ours-set N=V,... sets
control attributes of our mount right after mounting (a test-channel build:
"qntfs.bufmax=16384,qntfs.ubcmax=16384" for caches of 16 MiB, in KiB).

Our mounts of the measured rows stay in the foreground with their messages in
a file of their own under WORK/mount-logs (NNNN-KIND.log): a failed wait's
diagnostic (the lock holders, then "K2 ... gave up") is kept, and a log that
holds one is named on stderr when its mount ends.  The idle mount's row
("mount") times the detached mount command as users run it, whose messages
go nowhere; --no-mount-logs mounts every one detached.

Needs root, /dev/fuse, mkntfs and ntfs-3g.

  bench/module/write_bench.py --build build/default --work /var/tmp/qm-write-bench [--runs 3]
  bench/module/write_bench.py --build build/bench --work /var/tmp/qm-write-bench \
      --sections git,status,rofind,mixed,compressed --load quiet,loaded --prepare
  flock /work/.bench.lock taskset -c 8-11 bench/module/write_bench.py --build build/bench \
      --work /var/tmp/qm-write-bench --sections git,status,rofind,mixed,compressed --load quiet,loaded

Prints a Markdown table of medians and ratios.
"""

import argparse
import errno
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import qmmount  # noqa: E402

MiB = 1 << 20


run = qmmount.run  # a command that fails ends the benchmark with its output

OURS_SET = []  # (name, value) control attributes set on each of our mounts (--ours-set)
BASE_HELPER = [None]  # the mount helper of --base-build (kind "qntfs-base")
MOUNT_LOGS = [None]  # the directory our foreground mounts' messages go to (None: detached)
FOREGROUND = {}  # mount point -> (process, log) of our mount kept in the foreground
# What a mount's messages say when a wait failed or the volume was given up.
TROUBLE = ("K2", "K6", "gave up", "poisoned", "panic", "fatal")


def umount(mp):
    qmmount.unmount(mp, lazy=True)
    held = FOREGROUND.pop(mp, None)
    if held:
        proc, log = held
        try:
            status = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            status = None
        with open(log, errors="replace") as f:
            trouble = [line.rstrip() for line in f if any(t in line for t in TROUBLE)]
        if status != 0 or trouble:
            sys.stderr.write("write_bench: our mount's messages in %s (status %s):\n%s\n" % (
                log, "still running" if status is None else status, "\n".join(trouble[:20])))


def mount_ours(helper, img, mp, options, kind, keep_log=True):
    """Our mount of img on mp: in the foreground with its messages in a log
    file of its own under MOUNT_LOGS, or detached (messages dropped)."""
    if not (MOUNT_LOGS[0] and keep_log):
        qmmount.mount_qntfs(helper, img, mp, options or None)
        return
    os.makedirs(MOUNT_LOGS[0], exist_ok=True)
    log = os.path.join(MOUNT_LOGS[0], "%04d-%s.log" % (len(os.listdir(MOUNT_LOGS[0])), kind))
    with open(log, "ab") as out:
        proc = subprocess.Popen([helper, "-o", (options + "," if options else "") + "foreground", img, mp],
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)
    end = time.monotonic() + 60
    while not qmmount.mounted(mp):
        if proc.poll() is not None or time.monotonic() > end:
            with open(log, errors="replace") as f:
                text = f.read()
            raise qmmount.Failed("%s did not mount %s (status %s):\n%s" % (
                os.path.basename(helper), mp, proc.poll(), text))
        time.sleep(0.005)
    FOREGROUND[mp] = (proc, log)


def fresh_image(work, size_mib):
    return qmmount.make_image(os.path.join(work, "w.img"), size_mib, "-c", "4096")


def mount(kind, img, mp, helper, options, keep_log=True):
    os.makedirs(mp, exist_ok=True)
    umount(mp)
    if kind == "ntfs-3g":
        qmmount.mount_ntfs3g(img, mp, "rw")
    elif kind == "ntfs-3g-perm":
        qmmount.mount_ntfs3g(img, mp, "rw,permissions")
    elif kind in ("qntfs", "qntfs-j1", "qntfs-base"):
        mount_ours(BASE_HELPER[0] if kind == "qntfs-base" else helper, img, mp,
                   "rw" + ("," + options if options else ""), kind, keep_log)
        if kind == "qntfs-j1":
            run(["setfattr", "-n", "user.qntfs.sysctl.journal", "-v", "1", mp])
        for name, value in OURS_SET:
            run(["setfattr", "-n", "user." + name, "-v", value, mp])


def mount_pid(img):
    """The process serving our mount of img (the one holding the image)."""
    r = subprocess.run(["fuser", img], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    pids = r.stdout.decode().split()
    return int(pids[0]) if pids else None


def peak_rss_kib(pid):
    """The process's largest resident size so far (VmHWM), in KiB."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, TypeError):
        pass
    return None


def cpu_seconds(pid):
    """User + system processor time of a process and its threads so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, TypeError, IndexError, ValueError):
        return None


class Load:
    """stress-ng keeping every processor of this process's affinity busy."""

    def __init__(self):
        self.proc = None

    def start(self):
        cpus = len(os.sched_getaffinity(0))
        self.proc = subprocess.Popen(["stress-ng", "--cpu", str(cpus), "--cpu-method", "int64", "-q"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # every hog running

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()
            self.proc = None


def syncfs(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)  # the directory
        if hasattr(os, "syncfs"):
            os.syncfs(fd)
        else:
            subprocess.run(["sync", "-f", path])
    finally:
        os.close(fd)


def seq_write(root, nbytes):
    chunk = os.urandom(MiB)
    path = os.path.join(root, "big.bin")
    t0 = time.monotonic()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for _ in range(nbytes // MiB):
            os.write(fd, chunk)
        os.fsync(fd)
    finally:
        os.close(fd)
    return nbytes / MiB / (time.monotonic() - t0)


def make_tar(work, files):
    tar = os.path.join(work, "small-%d.tar" % files)
    if os.path.exists(tar):
        return tar
    rng = random.Random(5)
    src = os.path.join(work, "small-src")
    shutil.rmtree(src, ignore_errors=True)
    for i in range(files):
        d = os.path.join(src, "d%03d" % (i % 100))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
            f.write(os.urandom(rng.randrange(1024, 8192)))
    with tarfile.open(tar + ".part", "w") as t:
        t.add(src, arcname="tree")
    os.rename(tar + ".part", tar)
    shutil.rmtree(src)
    return tar


class Placement:
    """Where a command ran beside the server of a mount: every few
    milliseconds while the command runs, the processor that it and each of the
    server's threads last ran on (field 39 of /proc/PID/task/TID/stat), and
    whether the thread ran since the sample before (its run time, the first
    number of schedstat, grew).  A sample counts when some server thread ran;
    it is shared when the command's processor is that of one of them: the
    command and the server then took turns on one processor, each request and
    reply a switch there instead of a wake-up of another processor."""

    EVERY = 0.005  # s between samples

    def __init__(self, server_pid):
        self.server = server_pid
        self.samples = 0  # samples in which a server thread ran
        self.shared = 0   # ... and the command's processor was one of theirs
        self.busiest = 0  # ... was that of the thread that ran longest since
        self.files = {}   # tid -> (stat fd, schedstat fd)
        self.ran = {}     # tid -> run time at the sample before

    @staticmethod
    def _processor(fd):
        return int(os.pread(fd, 1024, 0).rsplit(b")", 1)[1].split()[36])

    def _threads(self):
        try:
            tids = os.listdir("/proc/%d/task" % self.server)
        except OSError:
            return
        for tid in tids:
            if tid not in self.files:
                try:
                    base = "/proc/%d/task/%s/" % (self.server, tid)
                    self.files[tid] = (os.open(base + "stat", os.O_RDONLY), os.open(base + "schedstat", os.O_RDONLY))
                except OSError:
                    pass

    def _sample(self, cmd_fd):
        ran = {}  # processor -> the longest run time since of a thread last there
        for tid, (stat_fd, sched_fd) in list(self.files.items()):
            try:
                run_ns = int(os.pread(sched_fd, 128, 0).split()[0])
                grew = run_ns - self.ran.get(tid, run_ns)
                if grew > 0:
                    cpu = self._processor(stat_fd)
                    ran[cpu] = max(ran.get(cpu, 0), grew)
                self.ran[tid] = run_ns
            except (OSError, ValueError, IndexError):
                pass  # the thread ended
        if not ran:
            return
        self.samples += 1
        mine = self._processor(cmd_fd)
        if mine in ran:
            self.shared += 1
            if ran[mine] == max(ran.values()):
                self.busiest += 1

    def run(self, argv):
        """Runs argv (as run() does) while sampling."""
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        done = threading.Event()

        def sample():
            try:
                cmd_fd = os.open("/proc/%d/stat" % proc.pid, os.O_RDONLY)
            except OSError:
                return
            try:
                n = 0
                while not done.wait(self.EVERY):
                    if n % 20 == 0:
                        self._threads()  # workers start as requests need them
                    n += 1
                    try:
                        self._sample(cmd_fd)
                    except (OSError, ValueError, IndexError):
                        pass  # the command is ending
            finally:
                os.close(cmd_fd)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            out = proc.communicate()[0]
        finally:
            done.set()
            sampler.join()
            for fds in self.files.values():
                for fd in fds:
                    os.close(fd)
            self.files.clear()
        if proc.returncode != 0:
            raise qmmount.Failed("%s answered %d:\n%s" % (" ".join(argv), proc.returncode,
                                                        out.decode(errors="replace")))

    def cell(self):
        if not self.samples:
            return "-"
        return "%d %% (busiest %d %%) of %d" % (round(100.0 * self.shared / self.samples),
                                                round(100.0 * self.busiest / self.samples), self.samples)


def untar(root, tar, placement=None):
    """Untar + syncfs; with `placement`, where tar ran beside the server is
    sampled during the untar."""
    t0 = time.monotonic()
    argv = ["tar", "xf", tar, "-C", root]
    if placement:
        placement.run(argv)
    else:
        run(argv)
    syncfs(root)
    return time.monotonic() - t0


def rm_tree(root):
    t0 = time.monotonic()
    run(["rm", "-rf", os.path.join(root, "tree")])
    syncfs(root)
    return time.monotonic() - t0


def random_writes(root, size, count):
    path = os.path.join(root, "rnd.bin")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        chunk = os.urandom(MiB)
        for _ in range(size // MiB):
            os.write(fd, chunk)
        os.fsync(fd)
        rng = random.Random(11)
        block = os.urandom(4096)
        offsets = [rng.randrange(0, size // 4096) * 4096 for _ in range(count)]
        t0 = time.monotonic()
        for off in offsets:
            os.pwrite(fd, block, off)
        os.fsync(fd)
        return count / (time.monotonic() - t0)
    finally:
        os.close(fd)


def walk_time(root):
    t0 = time.monotonic()
    subprocess.run(["find", root], stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - t0


GIT_COMMIT = "433c88defd272fb949e3d3099a9db652501e6c06"
GIT = ["git", "-c", "safe.directory=*"]


def make_git_source(work, source, commit):
    """A bare repository holding the history of `commit` of `source` (made
    once, named by the commit)."""
    bare = os.path.join(work, "src-%s.git" % commit[:12])
    if os.path.exists(bare + ".done"):
        return bare
    shutil.rmtree(bare, ignore_errors=True)
    run(GIT + ["init", "-q", "--bare", bare])
    run(GIT + ["-C", bare, "fetch", "-q", "--no-tags", os.path.abspath(source), "%s:refs/heads/main" % commit])
    run(GIT + ["-C", bare, "symbolic-ref", "HEAD", "refs/heads/main"])
    run(GIT + ["-C", bare, "gc", "-q", "--aggressive", "--prune=now"])
    open(bare + ".done", "w").close()
    return bare


def git_clone_status(root, bare):
    t0 = time.monotonic()
    run(GIT + ["clone", "-q", "--no-hardlinks", bare, os.path.join(root, "clone")])
    run(GIT + ["-C", os.path.join(root, "clone"), "status"])
    return time.monotonic() - t0


def git_status(root):
    t0 = time.monotonic()
    run(GIT + ["-C", os.path.join(root, "clone"), "status"])
    return time.monotonic() - t0


def text_pool(rng, n):
    """n bytes of compressible text: numbered lines of words from a small set."""
    words = [b"alpha", b"bravo", b"cluster", b"record", b"index", b"stream", b"volume", b"journal"]
    out, size, i = [], 0, 0
    while size < n:
        line = b"%07d %08x " % (i, rng.getrandbits(32)) + \
            b" ".join(rng.choice(words) for _ in range(rng.randrange(4, 14))) + b"\n"
        out.append(line)
        size += len(line)
        i += 1
    return b"".join(out)[:n]


def text_file(rng, pool, n):
    """n bytes of text: slices of the pool from random places."""
    out, size = [], 0
    while size < n:
        at = rng.randrange(0, len(pool) - 65536)
        take = min(n - size, rng.randrange(4096, 65536))
        out.append(pool[at:at + take])
        size += take
    return b"".join(out)


def filled_image(work, name, mib, fill, options="", seconds=3600):
    """An image of `mib` MiB filled by fill(root) through a foreground ntfs-3g
    mount (made once: its ".done" file says it is finished)."""
    img = os.path.join(work, name + ".img")
    if os.path.exists(img + ".done"):
        return img
    qmmount.make_image(img, mib, "-c", "4096")
    mp = os.path.join(work, "fill")
    os.makedirs(mp, exist_ok=True)
    argv = ["ntfs-3g", "-o", "no_detach" + ("," + options if options else ""), img, mp]
    filler = qmmount.Foreground(argv, mp, seconds=30)
    try:
        fill(mp)
    finally:
        filler.unmount(seconds=seconds)
    open(img + ".done", "w").close()
    return img


def fill_many(root, files, per_dir=100):
    rng = random.Random(17)
    for i in range(files):
        d = os.path.join(root, "d%04d" % (i // per_dir))
        if i % per_dir == 0:
            os.mkdir(d)
        with open(os.path.join(d, "f%06d" % i), "wb") as f:
            f.write(os.urandom(rng.randrange(0, 2048)))


def fill_to_end(path):
    """Writes path until the volume is full."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for step in (MiB, 4096):
            block = bytes(step)
            while True:
                try:
                    if os.write(fd, block) != step:
                        break
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    finally:
        os.close(fd)


def fill_mixed(root):
    """4 files of 16 MiB in holes of 64 KiB (about 100 runs each: the volume was
    filled with 64 KiB files and a ballast, every other file then deleted),
    then files of 0 bytes to 32 MiB."""
    spacers = os.path.join(root, "spacers")
    os.makedirs(spacers)
    chunk = os.urandom(64 * 1024)
    for i in range(2 * 4 * 256 + 64):
        with open(os.path.join(spacers, "p%04d.bin" % i), "wb") as f:
            f.write(chunk)
    fill_to_end(os.path.join(root, "ballast"))
    for i in range(0, 2 * 4 * 256 + 64, 2):
        os.unlink(os.path.join(spacers, "p%04d.bin" % i))
    os.makedirs(os.path.join(root, "fragmented"))
    for i in range(4):
        with open(os.path.join(root, "fragmented", "g%d.bin" % i), "wb") as f:
            for _ in range(16):
                f.write(os.urandom(MiB))
    os.unlink(os.path.join(root, "ballast"))
    rng = random.Random(23)
    for i in range(3000):
        d = os.path.join(root, "small", "s%02d" % (i % 30))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(rng.randrange(0, 4096)))
    os.makedirs(os.path.join(root, "medium"))
    for i in range(400):
        with open(os.path.join(root, "medium", "m%03d.bin" % i), "wb") as f:
            f.write(os.urandom(int(16384 * 64 ** rng.random())))  # 16 KiB - 1 MiB
    os.makedirs(os.path.join(root, "large"))
    chunk = os.urandom(MiB)
    for i in range(16):
        with open(os.path.join(root, "large", "l%02d.bin" % i), "wb") as f:
            for _ in range(int(4 * 8 ** rng.random())):  # 4 - 32 MiB
                f.write(chunk)


def fill_compressed(root):
    """A directory with the compressed attribute (files made in it are
    compressed): 400 text files of 4 KiB to 2 MiB, and 4 of 16 MiB."""
    d = os.path.join(root, "packed")
    os.mkdir(d)
    os.setxattr(d, "system.ntfs_attrib_be", (0x10 | 0x800).to_bytes(4, "big"))
    rng = random.Random(29)
    pool = text_pool(rng, 4 * MiB)
    for i in range(400):
        with open(os.path.join(d, "t%03d.txt" % i), "wb") as f:
            f.write(text_file(rng, pool, int(4096 * 512 ** rng.random())))
    for i in range(4):
        with open(os.path.join(d, "big%d.txt" % i), "wb") as f:
            f.write(text_file(rng, pool, 16 * MiB))


def read_all(root):
    """Reads every file under root in 1 MiB reads; answers the seconds."""
    t0 = time.monotonic()
    for top, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            fd = os.open(os.path.join(top, name), os.O_RDONLY)
            try:
                while os.read(fd, MiB):
                    pass
            finally:
                os.close(fd)
    return time.monotonic() - t0


def mount_unmount(kind, img, mp, helper, options):
    """Mount + unmount of an idle volume, until nothing holds the image."""
    t0 = time.monotonic()
    mount(kind, img, mp, helper, options, keep_log=False)
    umount(mp)
    qmmount.wait_unused(img)
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--work", default="/var/tmp/qm-write-bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seq-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--random-writes", type=int, default=20000)
    ap.add_argument("--ours-options", default="", help="more -o options of our mount")
    ap.add_argument("--no-mount-logs", action="store_true",
                    help="mount ours detached, its messages dropped (default: in the foreground, "
                         "each mount's messages in WORK/mount-logs)")
    ap.add_argument("--ours-set", default="", help="control attributes set on our mounts: N=V,...")
    ap.add_argument("--sections", default="seq,untar,rm,random,find,mount",
                    help="rows to measure, of seq,untar,rm,random,find,mount (fresh read-write volumes), "
                         "git,status (a clone of --git-commit and its git status, warm and on a fresh "
                         "mount), rofind,mixed,compressed (read-only mounts of volumes made once)")
    ap.add_argument("--git-source", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."),
                    help="repository the git rows' history is fetched from (once)")
    ap.add_argument("--git-commit", default=GIT_COMMIT, help="commit the git rows clone")
    ap.add_argument("--ro-files", type=int, default=100000, help="files of the rofind volume")
    ap.add_argument("--prepare", action="store_true",
                    help="make the tar, repository and volumes the chosen sections need, then end")
    ap.add_argument("--load", default="quiet", help="quiet, loaded or quiet,loaded (stress-ng beside)")
    ap.add_argument("--kinds", default="host,ntfs-3g,qntfs",
                    help="what to measure (ratios need ntfs-3g and qntfs); qntfs-base is the mount helper "
                         "of --base-build, to measure a change before and after in one run")
    ap.add_argument("--base-build", help="build dir of the qntfs-base kind (e.g. a copy of main's)")
    args = ap.parse_args()
    OURS_SET[:] = [tuple(p.split("=", 1)) for p in args.ours_set.split(",") if p]
    MOUNT_LOGS[0] = None if args.no_mount_logs else os.path.join(args.work, "mount-logs")
    sections = set(args.sections.split(","))
    helper = os.path.join(args.build, "QuillmereNTFSModule", "mount.qntfs")
    if args.base_build:
        BASE_HELPER[0] = os.path.join(args.base_build, "QuillmereNTFSModule", "mount.qntfs")
    elif "qntfs-base" in args.kinds.split(","):
        sys.exit("write_bench: the kind qntfs-base needs --base-build")
    os.makedirs(args.work, exist_ok=True)
    mp = os.path.join(args.work, "mnt")
    host = os.path.join(args.work, "host")
    needs_tar = sections & {"untar", "rm", "find"}
    tar = make_tar(args.work, args.files) if needs_tar else None
    bare = make_git_source(args.work, args.git_source, args.git_commit) if sections & {"git", "status"} else None
    ro_images = {}
    if "rofind" in sections:
        ro_images["rofind"] = filled_image(args.work, "many-%d" % args.ro_files, 2048,
                                           lambda r: fill_many(r, args.ro_files))
    if "mixed" in sections:
        ro_images["mixed"] = filled_image(args.work, "mixed", 1024, fill_mixed)
    if "compressed" in sections:
        ro_images["compressed"] = filled_image(args.work, "compressed", 1024, fill_compressed, "compression")
    if args.prepare:
        return
    kinds = args.kinds.split(",")
    image_mib = max(2 * args.seq_mib, 1024) + 256
    peak_rss = {}
    cpu = []  # the mount process's processor time of the run being measured
    server = [None]  # the mount process of the run being measured
    placed = []  # the placement of the untar being measured (Placement)

    def placed_untar(root):
        p = Placement(server[0]) if server[0] else None
        if p:
            placed.append(p)
        return untar(root, tar, p)

    def measure(kind, body, setup=None, cold_between=False):
        """One run of body(root) on a fresh volume of `kind`."""
        img = None
        if kind == "host":
            shutil.rmtree(host, ignore_errors=True)
            os.makedirs(host)
            root = host
        else:
            img = fresh_image(args.work, image_mib)
            mount(kind, img, mp, helper, args.ours_options)
            root = mp
        try:
            if setup:
                setup(root)
            if cold_between and img:
                umount(mp)
                qmmount.wait_unused(img)
                qmmount.evict(img)
                mount(kind, img, mp, helper, args.ours_options)
            elif cold_between:
                subprocess.run(["sync"])
            pid = mount_pid(img) if img else None
            server[0] = pid
            before = cpu_seconds(pid)
            result = body(root)
            after = cpu_seconds(pid)
            if before is not None and after is not None:
                cpu.append(after - before)
            if kind.startswith("qntfs"):
                rss = peak_rss_kib(pid)
                if rss is not None:
                    peak_rss[kind] = max(peak_rss.get(kind, 0), rss)
            return result
        finally:
            if img:
                umount(mp)
                qmmount.wait_unused(img)
            else:
                shutil.rmtree(host, ignore_errors=True)

    def measure_ro(kind, img, body):
        """One run of body(root) on a fresh read-only mount of img, its pages
        dropped from the host's page cache first."""
        if kind not in ("qntfs", "qntfs-base", "ntfs-3g", "ntfs-3g-perm"):
            return None
        os.makedirs(mp, exist_ok=True)
        umount(mp)
        qmmount.wait_unused(img)
        qmmount.evict(img)
        if kind in ("qntfs", "qntfs-base"):
            mount_ours(BASE_HELPER[0] if kind == "qntfs-base" else helper, img, mp,
                       args.ours_options, kind)
            for name, value in OURS_SET:
                run(["setfattr", "-n", "user." + name, "-v", value, mp])
        else:
            qmmount.mount_ntfs3g(img, mp, "ro" if kind == "ntfs-3g" else "ro,permissions")
        try:
            pid = mount_pid(img)
            before = cpu_seconds(pid)
            result = body(mp)
            after = cpu_seconds(pid)
            if before is not None and after is not None:
                cpu.append(after - before)
            return result
        finally:
            umount(mp)
            qmmount.wait_unused(img)

    def idle_mount(kind):
        if kind == "host":
            return None
        img = fresh_image(args.work, image_mib)
        os.makedirs(mp, exist_ok=True)
        return mount_unmount(kind, img, mp, helper, args.ours_options)

    plan = [
        ("seq", "sequential write of %d MiB, 1 MiB writes + fsync (MiB/s)" % args.seq_mib, True,
         lambda k: measure(k, lambda r: seq_write(r, args.seq_mib * MiB))),
        ("untar", "untar of %d small files + syncfs (s)" % args.files, False,
         lambda k: measure(k, placed_untar)),
        ("rm", "rm -rf of %d small files + syncfs (s)" % args.files, False,
         lambda k: measure(k, rm_tree, setup=lambda r: untar(r, tar))),
        ("random", "4 KiB random writes into 256 MiB + fsync (writes/s)", True,
         lambda k: measure(k, lambda r: random_writes(r, 256 * MiB, args.random_writes))),
        ("find", "cold find over %d files (s)" % args.files, False,
         lambda k: measure(k, walk_time, setup=lambda r: untar(r, tar), cold_between=True)),
        ("mount", "mount + unmount of an idle volume (s)", False, idle_mount),
        ("git", "git clone --no-hardlinks + git status, %s (s)" % args.git_commit[:10], False,
         lambda k: measure(k, lambda r: git_clone_status(r, bare))),
        ("status", "git status of that clone on a fresh mount (s)", False,
         lambda k: measure(k, git_status, setup=lambda r: git_clone_status(r, bare), cold_between=True)),
        ("rofind", "cold find over %d files, read-only mount (s)" % args.ro_files, False,
         lambda k: measure_ro(k, ro_images["rofind"], walk_time)),
        ("mixed", "cold read of every file of a mixed volume (s)", False,
         lambda k: measure_ro(k, ro_images["mixed"], read_all)),
        ("compressed", "cold read of every file of a compressed volume (s)", False,
         lambda k: measure_ro(k, ro_images["compressed"], read_all)),
    ]
    conditions = args.load.split(",")
    load = Load()
    loadavg = {c: [] for c in conditions}

    def note_load(cond):
        loadavg[cond].append(float(open("/proc/loadavg").read().split()[0]))

    print("load before: " + open("/proc/loadavg").read().strip(), file=sys.stderr)
    rows = []
    untar_runs = []  # (condition, kind, round, seconds, processor time, placement)
    try:
        for key, label, higher_better, fn in plan:
            if key not in sections:
                continue
            got = {(c, k): [] for c in conditions for k in kinds}
            cpus = {(c, k): [] for c in conditions for k in kinds}
            for rnd in range(args.runs):
                for c in conditions:
                    if c == "loaded":
                        load.start()
                    try:
                        for k in kinds:
                            del cpu[:]
                            del placed[:]
                            value = fn(k)
                            if value is None:
                                continue
                            got[(c, k)].append(value)
                            if cpu:
                                cpus[(c, k)].append(cpu[0])
                            if key == "untar":
                                run_row = [c, k, str(rnd + 1), "%.2f s" % value,
                                           "%.2f s" % cpu[0] if cpu else "", placed[0].cell() if placed else "-"]
                                untar_runs.append(run_row)
                                print("untar run: " + " | ".join(run_row), file=sys.stderr, flush=True)
                        note_load(c)
                    finally:
                        load.stop()
            for c in conditions:
                med = {k: statistics.median(got[(c, k)]) for k in kinds if got[(c, k)]}
                cmed = {k: statistics.median(cpus[(c, k)]) for k in kinds if cpus[(c, k)]}
                unit = "" if higher_better else " s"
                cell = lambda k: "%.2f%s" % (med[k], unit) if k in med else ""
                ccell = lambda k: "%.2f s" % cmed[k] if k in cmed else ""
                ratio = ""
                if "qntfs" in med and "ntfs-3g" in med:
                    ratio = "%.2f" % (med["qntfs"] / med["ntfs-3g"] if higher_better else med["ntfs-3g"] / med["qntfs"])
                crat = ""
                if "qntfs" in cmed and "ntfs-3g" in cmed and cmed["ntfs-3g"] > 0:
                    crat = "%.2f" % (cmed["qntfs"] / cmed["ntfs-3g"])
                row = [label, c, cell("qntfs"), cell("ntfs-3g"), cell("host"), ratio,
                       ccell("qntfs"), ccell("ntfs-3g"), crat]
                if "qntfs-j1" in med:
                    cost = med["qntfs"] / med["qntfs-j1"] if not higher_better else med["qntfs-j1"] / med["qntfs"]
                    row += [cell("qntfs-j1"), "%.2f" % cost if "qntfs" in med else ""]
                if "qntfs-base" in med:
                    gain = med["qntfs"] / med["qntfs-base"] if higher_better else med["qntfs-base"] / med["qntfs"]
                    row += [cell("qntfs-base"), "%.2f" % gain if "qntfs" in med else "",
                            "%.2f" % (med["qntfs-base"] / med["ntfs-3g"] if higher_better else
                                      med["ntfs-3g"] / med["qntfs-base"]) if "ntfs-3g" in med else "",
                            ccell("qntfs-base"),
                            "%.2f" % (cmed["qntfs-base"] / cmed["ntfs-3g"])
                            if "qntfs-base" in cmed and cmed.get("ntfs-3g", 0) > 0 else ""]
                if "ntfs-3g-perm" in med:
                    perm = med["qntfs"] / med["ntfs-3g-perm"] if higher_better else med["ntfs-3g-perm"] / med["qntfs"]
                    row += [cell("ntfs-3g-perm"), "%.2f" % perm if "qntfs" in med else ""]
                rows.append(row)
                print("| " + " | ".join(row) + " |", file=sys.stderr, flush=True)
    finally:
        load.stop()
    print("load after: " + open("/proc/loadavg").read().strip(), file=sys.stderr)
    head = ["operation", "machine", "ours", "ntfs-3g", "host ext4", "ours vs ntfs-3g (>1 is faster)",
            "CPU of ours", "CPU of ntfs-3g", "CPU ours ÷ ntfs-3g"]
    if "qntfs-j1" in kinds:
        head += ["ours, journal level 1", "time of the default level ÷ level 1"]
    if "qntfs-base" in kinds:
        head += ["ours before (--base-build)", "ours vs before (>1 is faster)", "before vs ntfs-3g",
                 "CPU of before", "CPU before ÷ ntfs-3g"]
    if "ntfs-3g-perm" in kinds:
        head += ["ntfs-3g -o permissions", "ours vs it (>1 is faster)"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        print("| " + " | ".join(r) + " |")
    if untar_runs:
        print()
        print("| untar run | machine | kind | round | untar + syncfs | CPU of the mount | "
              "tar on the processor of a server thread that ran (of the one that ran longest), "
              "of samples every %d ms |" % (Placement.EVERY * 1000))
        print("|" + "---|" * 7)
        for i, r in enumerate(untar_runs):
            print("| %d | " % (i + 1) + " | ".join(r) + " |")
        print()
    for c in conditions:
        if loadavg[c]:
            print("1-minute load average at the end of the %s runs: %.1f-%.1f" % (c, min(loadavg[c]), max(loadavg[c])))
    for k in sorted(peak_rss):
        print("peak resident size of the %s mount process: %d KiB" % (k, peak_rss[k]))


if __name__ == "__main__":
    try:
        main()
    except qmmount.Failed as e:
        sys.exit("write_bench: %s" % e)
