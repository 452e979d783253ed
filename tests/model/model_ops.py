#!/usr/bin/env python3
"""Random file operations on a mounted volume, checked against a model.

A seeded generator picks operations over a few hundred names in a small tree:
create, write at random offsets, truncate up and down, rename (also over
existing files and directories), hard links, unlink of open and closed
files, mkdir, rmdir, symbolic links, extended attributes set and removed,
fsync.  Each operation is done on the mount and on an in-memory model; the
answer (errno) must agree, and afterwards the names the operation touched
must look the same on both.  The whole tree is compared every --full-every
operations, after a remount, and at the end.

With --image the script mounts the image itself (mount.qntfs, read-write),
remounts it half-way, and at the end runs the checker (consistent, and no
directory entry with stale times or sizes) and mounts the image with ntfs-3g to compare the tree once more: file contents by sha256, links as
links, our extended attributes as ntfs-3g's "user." attributes.  With --dir it
works on a directory that is already there (any POSIX file system; this is how
the model itself is tested).

Exit status 0 when everything agreed, 1 on the first disagreement (printed
with the seed and the operation number, so that the run can be repeated).
"""

import argparse
import errno
import hashlib
import os
import random
import shutil
import stat as S
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qmmount  # noqa: E402

MAX_FILE = 192 * 1024          # writes stay below this offset + length
XATTR_NAMES = ["user.a", "user.bb", "user.color", "user.long-name-attribute"]


class Disagreement(Exception):
    pass


class Inode:
    """A file, directory or symbolic link of the model."""

    def __init__(self, kind, data=b"", target=""):
        self.kind = kind          # "f", "d" or "l"
        self.data = bytearray(data)
        self.target = target
        self.xattrs = {}
        self.links = 1


class Model:
    """The expected tree: path -> Inode, "" is the root."""

    def __init__(self):
        self.paths = {"": Inode("d")}

    def get(self, path):
        return self.paths.get(path)

    @staticmethod
    def parent(path):
        return path.rsplit("/", 1)[0] if "/" in path else ""

    def children(self, path):
        prefix = path + "/" if path else ""
        return [p for p in self.paths if p and p.startswith(prefix) and "/" not in p[len(prefix):]]

    def subtree(self, path):
        prefix = path + "/"
        return [p for p in self.paths if p == path or p.startswith(prefix)]


def err_of(fn):
    """Runs fn; answers 0 or the errno it raised."""
    try:
        fn()
        return 0
    except OSError as e:
        return e.errno


def sha(data):
    return hashlib.sha256(bytes(data)).hexdigest()


class Runner:
    def __init__(self, root, seed, names, verbose, xattr_sizes=(0, 1, 17, 300, 4000)):
        self.xattr_sizes = list(xattr_sizes)
        self.trace = os.environ.get("MODEL_TRACE", "")
        self.root = root
        self.rng = random.Random(seed)
        self.seed = seed
        self.model = Model()
        self.names = ["n%03d" % i for i in range(names)]
        self.dirs_wanted = max(4, names // 25)
        self.open = {}            # fd -> (Inode, path it was opened by)
        self.step = 0
        self.verbose = verbose
        self.counts = {}

    # -- helpers -------------------------------------------------------------

    def real(self, path):
        return os.path.join(self.root, path) if path else self.root

    def fail(self, what):
        raise Disagreement("seed %d, operation %d: %s" % (self.seed, self.step, what))

    def expect(self, op, want, got):
        if want != got:
            self.fail("%s: expected %s, got %s" % (op, errno.errorcode.get(want, want) if want else "success",
                                                  errno.errorcode.get(got, got) if got else "success"))

    def random_dir(self):
        dirs = [p for p, n in self.model.paths.items() if n.kind == "d"]
        return self.rng.choice(dirs)

    def random_path(self, kinds="fdl", existing_bias=0.7):
        """An existing path of one of `kinds` most of the time, else a new name."""
        cands = [p for p, n in self.model.paths.items() if p and n.kind in kinds]
        if cands and self.rng.random() < existing_bias:
            return self.rng.choice(cands)
        d = self.random_dir()
        name = self.rng.choice(self.names)
        return d + "/" + name if d else name

    def new_path(self):
        d = self.random_dir()
        name = self.rng.choice(self.names)
        return d + "/" + name if d else name

    # -- comparison ----------------------------------------------------------

    def check_path(self, path, fs_root=None, xattr_prefix="user."):
        root = fs_root or self.root
        real = os.path.join(root, path) if path else root
        node = self.model.get(path)
        try:
            st = os.lstat(real)
        except OSError as e:
            if node is None and e.errno == errno.ENOENT:
                return
            self.fail("%s: lstat answers %s, model has %s" % (path, e.strerror, node and node.kind))
        if node is None:
            self.fail("%s exists but the model has no such name" % path)
        kind = "d" if S.S_ISDIR(st.st_mode) else "l" if S.S_ISLNK(st.st_mode) else "f" if S.S_ISREG(st.st_mode) else "?"
        if kind != node.kind:
            self.fail("%s: type %s, model %s" % (path, kind, node.kind))
        if kind == "f":
            if st.st_size != len(node.data):
                self.fail("%s: size %d, model %d" % (path, st.st_size, len(node.data)))
            with open(real, "rb") as f:
                got = f.read()
            if got != bytes(node.data):
                first = next((i for i in range(min(len(got), len(node.data))) if got[i] != node.data[i]), None)
                self.fail("%s: contents differ (first differing byte %s)" % (path, first))
            if st.st_nlink != node.links:
                self.fail("%s: link count %d, model %d" % (path, st.st_nlink, node.links))
        elif kind == "l":
            got = os.readlink(real)
            # ntfs-3g shows a relative link whose target is not a file with
            # a placeholder instead of its target; it is still a link.  (Our
            # links are file links, and one that names a directory is not
            # followed by ntfs-3g, as Windows would not.)
            dangling_ok = fs_root is not None and got.startswith("unsupported reparse tag") and \
                not self.resolves(path, node.target)
            if got != node.target and not dangling_ok:
                self.fail("%s: link target %r, model %r" % (path, got, node.target))
        else:
            got = sorted(os.listdir(real))
            want = sorted(p.rsplit("/", 1)[-1] for p in self.model.children(path))
            if got != want:
                self.fail("%s: listing %s, model %s" % (path, sorted(set(got) ^ set(want)), "differs"))
        if kind != "l":
            names = sorted(n for n in os.listxattr(real, follow_symlinks=False) if n.startswith(xattr_prefix))
            if names != sorted(node.xattrs):
                self.fail("%s: extended attributes %s, model %s" % (path, names, sorted(node.xattrs)))
            for n, v in node.xattrs.items():
                if os.getxattr(real, n, follow_symlinks=False) != v:
                    self.fail("%s: extended attribute %s differs" % (path, n))

    def resolves(self, path, target):
        """Whether a relative link target names a regular file of the model
        (a directory or another link does not count)."""
        parts = self.model.parent(path).split("/") if "/" in path else []
        for c in target.split("/"):
            if c in ("", "."):
                continue
            if c == "..":
                if not parts:
                    return False
                parts.pop()
            else:
                parts.append(c)
        node = self.model.get("/".join(parts))
        return node is not None and node.kind == "f"

    def check_all(self, fs_root=None):
        for path in sorted(self.model.paths):
            self.check_path(path, fs_root)
        # Nothing more on disk than in the model.
        root = fs_root or self.root
        for dirpath, dirnames, filenames in os.walk(root):
            rel = os.path.relpath(dirpath, root)
            rel = "" if rel == "." else rel
            for n in dirnames + filenames:
                p = rel + "/" + n if rel else n
                if p not in self.model.paths:
                    self.fail("%s is on the volume but not in the model" % p)

    # -- operations ----------------------------------------------------------

    def make(self, op, path, do, inode):
        """A new name made by do(): EEXIST where the model has the name."""
        want = errno.EEXIST if self.model.get(path) is not None else 0
        got = err_of(do)
        self.expect("%s %s" % (op, path), want, got)
        if want == 0:
            self.model.paths[path] = inode
        return [path, self.model.parent(path)]

    def op_create(self):
        path = self.new_path()
        return self.make("create", path, lambda: os.close(
            os.open(self.real(path), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)), Inode("f"))

    def op_write(self):
        path = self.random_path("f", 0.9)
        node = self.model.get(path)
        off = self.rng.randrange(0, MAX_FILE // 2) if self.rng.random() < 0.5 else (len(node.data) if node else 0)
        n = self.rng.choice([1, 100, 511, 4096, 5000, 65536, self.rng.randrange(1, 32768)])
        n = min(n, MAX_FILE - off)
        data = bytes(self.rng.getrandbits(8) for _ in range(min(n, 64))) * (n // 64 + 1)
        data = data[:n]
        if node is None:
            want = errno.ENOENT
        elif node.kind == "d":
            want = errno.EISDIR
        else:
            want = 0

        def do():
            fd = os.open(self.real(path), os.O_WRONLY)
            try:
                if os.pwrite(fd, data, off) != n:
                    raise OSError(errno.EIO, "short write")
            finally:
                os.close(fd)
        got = err_of(do) if node is None or node.kind != "l" else 0
        if node is not None and node.kind == "l":
            return []  # writing through a link is not the point here
        self.expect("write %s at %d, %d bytes" % (path, off, n), want, got)
        if want == 0:
            if len(node.data) < off:
                node.data.extend(b"\0" * (off - len(node.data)))
            node.data[off:off + n] = data
        return [path]

    def op_truncate(self):
        path = self.random_path("f", 0.9)
        node = self.model.get(path)
        size = self.rng.choice([0, 1, 4095, 4096, 70000, self.rng.randrange(0, MAX_FILE)])
        if node is None:
            want = errno.ENOENT
        elif node.kind == "d":
            want = errno.EISDIR
        elif node.kind == "l":
            return []
        else:
            want = 0
        got = err_of(lambda: os.truncate(self.real(path), size))
        self.expect("truncate %s to %d" % (path, size), want, got)
        if want == 0:
            if size < len(node.data):
                del node.data[size:]
            else:
                node.data.extend(b"\0" * (size - len(node.data)))
        return [path]

    def op_mkdir(self):
        dirs = sum(1 for n in self.model.paths.values() if n.kind == "d")
        path = self.new_path()
        if dirs > self.dirs_wanted and self.rng.random() < 0.8:
            return []
        return self.make("mkdir", path, lambda: os.mkdir(self.real(path), 0o755), Inode("d"))

    def op_rmdir(self):
        path = self.random_path("d", 0.9)
        node = self.model.get(path)
        if node is None:
            want = errno.ENOENT
        elif node.kind != "d":
            want = errno.ENOTDIR
        elif self.model.children(path):
            want = errno.ENOTEMPTY
        else:
            want = 0
        got = err_of(lambda: os.rmdir(self.real(path)))
        self.expect("rmdir " + path, want, got)
        if want == 0:
            del self.model.paths[path]
        return [path, self.model.parent(path)]

    def op_unlink(self):
        path = self.random_path("fl", 0.9)
        node = self.model.get(path)
        if node is None:
            want = errno.ENOENT
        elif node.kind == "d":
            want = errno.EISDIR
        else:
            want = 0
        got = err_of(lambda: os.unlink(self.real(path)))
        if want == errno.EISDIR and got == errno.EPERM:
            got = want  # both are what unlink of a directory may answer
        self.expect("unlink " + path, want, got)
        if want == 0:
            del self.model.paths[path]
            node.links -= 1
        return [path, self.model.parent(path)]

    def op_symlink(self):
        path = self.new_path()
        target = self.rng.choice(["n001", "../n002", "sub/dir/file", "a" * 100, "x y z"])
        return self.make("symlink", path, lambda: os.symlink(target, self.real(path)), Inode("l", target=target))

    def op_link(self):
        src = self.random_path("f", 0.95)
        dst = self.new_path()
        s, d = self.model.get(src), self.model.get(dst)
        if s is None:
            want = errno.ENOENT
        elif d is not None:
            want = errno.EEXIST
        elif s.kind == "d":
            want = errno.EPERM  # no second name for a directory
        else:
            want = 0
        got = err_of(lambda: os.link(self.real(src), self.real(dst)))
        if want == 0 and s.kind == "l" and got == errno.EPERM:
            # link(2) names the symbolic link itself; NTFS keeps one as a
            # reparse point, which takes no second name.
            return [src, dst, self.model.parent(dst)]
        self.expect("link %s %s" % (src, dst), want, got)
        if want == 0:
            self.model.paths[dst] = s
            s.links += 1
        return [src, dst, self.model.parent(dst)]

    def op_rename(self):
        src = self.random_path("fdl", 0.9)
        dst = self.random_path("fdl", 0.3)
        s, d = self.model.get(src), self.model.get(dst)
        if s is None:
            want = errno.ENOENT
        elif src == dst:
            want = 0
        elif s.kind == "d" and (dst + "/").startswith(src + "/"):
            want = errno.EINVAL
        elif (src + "/").startswith(dst + "/"):
            want = errno.ENOTEMPTY   # onto an ancestor of the source
        elif d is None:
            want = 0
        elif s is d:
            want = 0   # two names of one file: nothing happens
        elif d.kind == "d" and s.kind != "d":
            want = errno.EISDIR
        elif d.kind != "d" and s.kind == "d":
            want = errno.ENOTDIR
        elif d.kind == "d" and self.model.children(dst):
            want = errno.ENOTEMPTY
        else:
            want = 0
        got = err_of(lambda: os.rename(self.real(src), self.real(dst)))
        if want == errno.ENOTEMPTY and got == errno.EEXIST:
            got = want
        self.expect("rename %s %s" % (src, dst), want, got)
        if want == 0 and src != dst and s is not d:
            if d is not None:
                d.links -= 1
                for p in self.model.subtree(dst):
                    del self.model.paths[p]
            for p in sorted(self.model.subtree(src)):
                node = self.model.paths.pop(p)
                self.model.paths[dst + p[len(src):]] = node
        return [src, dst, self.model.parent(src), self.model.parent(dst)]

    def op_setxattr(self):
        path = self.random_path("fd", 0.95)
        node = self.model.get(path)
        name = self.rng.choice(XATTR_NAMES)
        value = bytes([self.rng.getrandbits(8)]) * self.rng.choice(self.xattr_sizes)
        want = errno.ENOENT if node is None else 0
        if node is not None and node.kind == "l":
            return []
        got = err_of(lambda: os.setxattr(self.real(path), name, value))
        self.expect("setxattr %s %s (%d bytes)" % (path, name, len(value)), want, got)
        if want == 0:
            node.xattrs[name] = value
        return [path]

    def op_removexattr(self):
        path = self.random_path("fd", 0.95)
        node = self.model.get(path)
        name = self.rng.choice(XATTR_NAMES)
        if node is not None and node.kind == "l":
            return []
        if node is None:
            want = errno.ENOENT
        elif name not in node.xattrs:
            want = errno.ENODATA
        else:
            want = 0
        got = err_of(lambda: os.removexattr(self.real(path), name))
        self.expect("removexattr %s %s" % (path, name), want, got)
        if want == 0:
            del node.xattrs[name]
        return [path]

    def op_open(self):
        """Keeps a file open (unlinks may hit it while it is)."""
        if len(self.open) >= 8:
            return self.op_close()
        path = self.random_path("f", 1.0)
        node = self.model.get(path)
        if node is None or node.kind != "f":
            return []
        fd = os.open(self.real(path), os.O_RDWR)
        self.open[fd] = (node, path)
        return []

    def op_close(self):
        if not self.open:
            return []
        fd = self.rng.choice(sorted(self.open))
        node, path = self.open.pop(fd)
        # An open file reads back as the model says, named or not.
        size = os.fstat(fd).st_size
        got = os.pread(fd, size + 1, 0)
        os.close(fd)
        if got != bytes(node.data):
            self.fail("%s (open descriptor, %s): contents differ" % (path, "named" if node.links else "unlinked"))
        return []

    def op_fsync(self):
        path = self.random_path("fd", 1.0)
        node = self.model.get(path)
        if node is None or node.kind == "l":
            return []
        fd = os.open(self.real(path), os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        return [path]

    OPS = [("create", 14), ("write", 22), ("truncate", 6), ("mkdir", 4), ("rmdir", 3), ("unlink", 9),
           ("symlink", 3), ("link", 4), ("rename", 10), ("setxattr", 6), ("removexattr", 3),
           ("open", 3), ("close", 3), ("fsync", 3)]

    def run(self, count, full_every, between=None, skip=()):
        ops = [name for name, w in self.OPS for _ in range(w) if name not in skip]
        for i in range(count):
            self.step = i
            if between is not None and between(i):
                self.check_all()
            name = self.rng.choice(ops)
            self.counts[name] = self.counts.get(name, 0) + 1
            touched = getattr(self, "op_" + name)()
            if self.trace and any(p and p.startswith(self.trace) for p in touched):
                print("trace %d: %s %s" % (i, name, touched), flush=True)
            for p in touched:
                if p is not None:
                    self.check_path(p)
            if full_every and (i + 1) % full_every == 0:
                self.check_all()
            if self.verbose and (i + 1) % 1000 == 0:
                print("model: %d operations, %d names" % (i + 1, len(self.model.paths)), flush=True)
        self.step = count
        while self.open:
            self.op_close()
        self.check_all()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ops", type=int, default=10000)
    ap.add_argument("--names", type=int, default=300)
    ap.add_argument("--full-every", type=int, default=500)
    ap.add_argument("--dir", help="work in this directory (no mounting)")
    ap.add_argument("--image", help="an NTFS image to mount read-write and work on")
    ap.add_argument("--mount-helper", help="mount.qntfs")
    ap.add_argument("--fsck", help="fsck_quillmere, run with -n -f at the end")
    ap.add_argument("--no-ntfs3g", action="store_true", help="skip the ntfs-3g comparison")
    ap.add_argument("--xattr-sizes", default="0,1,17,300,4000",
                    help="value sizes of extended attributes (a file system with one block for them all needs small ones)")
    ap.add_argument("--skip", default="", help="operations left out, comma-separated (e.g. rename,link)")
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    sizes = [int(x) for x in a.xattr_sizes.split(",")]
    skip = set(filter(None, a.skip.split(",")))

    if a.dir:
        r = Runner(a.dir, a.seed, a.names, a.verbose, sizes)
        try:
            r.run(a.ops, a.full_every, skip=skip)
        except Disagreement as e:
            print("model: DISAGREEMENT: %s" % e)
            return 1
        print("model: %d operations agreed (seed %d): %s" % (a.ops, a.seed, r.counts))
        return 0

    if not (a.image and a.mount_helper):
        ap.error("give --dir, or --image with --mount-helper")
    work = tempfile.mkdtemp(prefix="qm-model-")
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    r = Runner(mnt, a.seed, a.names, a.verbose, sizes)

    def remount_ours():
        qmmount.unmount(mnt)
        qmmount.wait_unused(a.image, 30)
        qmmount.mount_qntfs(a.mount_helper, a.image, mnt)
    try:
        qmmount.mount_qntfs(a.mount_helper, a.image, mnt)
        half = a.ops // 2

        def remount(i):
            if i != half:
                return False
            for fd in list(r.open):  # descriptors do not outlive a mount
                r.open.pop(fd)
                os.close(fd)
            remount_ours()
            return True
        r.run(a.ops, a.full_every, remount, skip)
        remount_ours()
        r.check_all()
        qmmount.unmount(mnt)
        qmmount.wait_unused(a.image, 30)
        if a.fsck:
            text = qmmount.run([a.fsck, "-n", "-f", a.image])
            # Every directory entry carries its file's times and sizes.
            if "stale times or sizes" in text:
                raise Disagreement("the checker found stale directory entries:\n%s" % text)
        if not a.no_ntfs3g:
            qmmount.mount_ntfs3g(a.image, mnt, "ro,streams_interface=xattr")
            try:
                r.check_all(fs_root=mnt)
            finally:
                qmmount.unmount(mnt)
    except (Disagreement, qmmount.Failed) as e:
        print("model: DISAGREEMENT: %s" % e)
        for fd in list(r.open):
            os.close(fd)
        r.open.clear()
        qmmount.unmount(mnt)
        return 1
    finally:
        if not qmmount.mounted(mnt):
            shutil.rmtree(work, ignore_errors=True)
    print("model: %d operations agreed (seed %d), also after a remount%s%s: %s" % (
        a.ops, a.seed, ", the checker says consistent" if a.fsck else "",
        ", ntfs-3g reads the same tree" if not a.no_ntfs3g else "", r.counts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
