"""Mounting images for the whole-system tests and the benchmarks.

Fresh images (mkntfs), our mount (mount.qntfs) detached or kept in the
foreground, the ntfs-3g mount, unmounting, waiting for a mount process to let
go of its image, and dropping an image's pages from the host's page cache.
Everything here needs root and /dev/fuse; a command that fails raises Failed
with its output.

The scripts under tests/ and bench/ import it by path: each puts
tests/support/ first on sys.path.
"""

import os
import re
import subprocess
import time


class Failed(Exception):
    """A command, mount or unmount did not do what it should."""


def run(argv, timeout=None):
    """Runs argv; answers its output (stdout and stderr), raises Failed with
    that output when it answers other than 0."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    text = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        raise Failed("%s answered %d:\n%s" % (" ".join(argv), r.returncode, text))
    return text


def mounted(path):
    """Whether something is mounted on path."""
    real = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 4 and fields[4].replace("\\040", " ") == real:
                return True
    return False


def unmount(path, lazy=False):
    """Unmounts path if something is mounted there.  A busy mount is tried
    again for 10 s; then it is a failure, or with lazy it is detached
    (umount -l), which never fails."""
    if not mounted(path):
        return
    for _ in range(100):
        subprocess.run(["umount", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not mounted(path):
            return
        subprocess.run(["fusermount3", "-u", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not mounted(path):
            return
        time.sleep(0.1)
    if lazy:
        subprocess.run(["umount", "-l", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return
    raise Failed("%s stays mounted" % path)


def _ancestry():
    """This process's id and those of its ancestors."""
    pids, pid = set(), os.getpid()
    while pid > 1 and pid not in pids:
        pids.add(pid)
        try:
            with open("/proc/%d/stat" % pid) as f:
                # The name in parentheses may hold spaces; the parent's id
                # is the second field after it.
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            break
    return pids


def holders(image):
    """The ids of the processes that hold image open, other than this
    process and its ancestors (a test that opened the image itself, or the
    test program that runs this script, is not a mount that has yet to let
    go of it)."""
    r = subprocess.run(["fuser", image], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        return set()
    # fuser writes the ids to its output, the file's name and the kinds of
    # use to its error output.
    return {int(p) for p in re.findall(r"\d+", r.stdout.decode())} - _ancestry()


def wait_unused(image, seconds=120):
    """Waits until no other process holds the image open (a detached mount
    process lets go of it when it has written the volume out and ended).
    Answers whether that happened within `seconds`."""
    end = time.time() + seconds
    while holders(image):
        if time.time() > end:
            return False
        time.sleep(0.05)
    return True


def make_image(path, mib, *mkntfs_options):
    """A freshly formatted image of `mib` MiB at path (an old one there is
    replaced); mkntfs_options are added to mkntfs's (e.g. "-c", "4096")."""
    if os.path.exists(path):
        os.unlink(path)
    run(["truncate", "-s", "%dM" % mib, path])
    run(["mkntfs", "-q", "-F", "-Q"] + list(mkntfs_options) + [path])
    return path


def evict(path):
    """Drops the file's pages from the host's page cache (after writing them
    out), so that the next read of it comes from the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def mount_qntfs(helper, image, mnt, options="rw"):
    """Mounts image on mnt with our mount helper, which detaches once the
    volume is mounted; no options (None or "") is its read-only default."""
    run([helper] + (["-o", options] if options else []) + [image, mnt])
    if not mounted(mnt):
        raise Failed("%s answered 0 but %s is not mounted" % (os.path.basename(helper), mnt))


def mount_ntfs3g(image, mnt, options="ro"):
    """Mounts image on mnt with ntfs-3g (detached)."""
    run(["ntfs-3g", "-o", options, image, mnt])


class Foreground:
    """A mount program kept in the foreground (argv names image and mnt), its
    output in a log file (or dropped); unmount() waits for it to end, so that
    its end says the volume is written out, and checks its status."""

    def __init__(self, argv, mnt, log=None, seconds=60):
        self.argv, self.mnt = argv, mnt
        out = open(log, "ab") if log else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT)
        finally:
            if log:
                out.close()
        end = time.time() + seconds
        while not mounted(mnt):
            if self.proc.poll() is not None or time.time() > end:
                raise Failed("%s did not mount %s (status %s)" % (os.path.basename(argv[0]), mnt, self.proc.poll()))
            time.sleep(0.02)

    def unmount(self, seconds=120):
        run(["umount", self.mnt])
        name = os.path.basename(self.argv[0])
        try:
            status = self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise Failed("%s still runs %d s after umount" % (name, seconds))
        if status != 0:
            raise Failed("%s ended with status %d" % (name, status))
