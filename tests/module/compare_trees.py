#!/usr/bin/env python3
"""Compares two mounted trees of the same NTFS volume, like `diff -r` plus
metadata: ours (mount.qntfs) against the peer (ntfs-3g -o ro).

Names are compared after normalisation: both sides to NFC, and on the peer's
side the private-use characters that stand for characters Windows forbids
(the manifest's `path` -> `shown_path`) become what our reader shows.

For every path on both sides: the type; for files the size, the link count,
the modification, access and change times and the contents; for symbolic
links the target; the "user." extended attributes (names, and values that
fit the kernel's 64 KiB limit).  Known differences between the two
implementations are listed in KNOWN, each with its reason, and skipped.

Usage: compare_trees.py OURS PEER [--manifest M.json] [--known KIND:PATH ...]
Exit status 0 when the trees agree, 1 otherwise (differences on stdout).
"""

import argparse
import errno
import hashlib
import json
import os
import stat
import sys
import unicodedata

XATTR_LIMIT = 65536


def nfc(s):
    return unicodedata.normalize("NFC", s)


def walk(root):
    """Relative path (as bytes decoded with surrogateescape) -> lstat."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            try:
                out[rel] = os.lstat(full)
            except OSError as e:  # listed but not found: reported as such
                out[rel] = e
    return out


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


# The peer shows the Macintosh streams under their stream names; our volume
# shows them under the names a Mac uses, the Finder information as the 32
# bytes inside the stream's AFP_AfpInfo record.
PEER_XATTR = {
    "user.AFP_AfpInfo": ("user.com.apple.FinderInfo", lambda v: v[16:48] if v is not None else v),
    "user.AFP_Resource": ("user.com.apple.ResourceFork", lambda v: v),
}


def xattrs(path, peer=False):
    """name -> value bytes, or None when the value is beyond what the kernel
    carries (E2BIG) or cannot be read."""
    out = {}
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError as e:
        return {"<listxattr error %d>" % e.errno: None}
    for n in names:
        if not n.startswith("user."):
            continue
        try:
            out[n] = os.getxattr(path, n, follow_symlinks=False)
        except OSError as e:
            out[n] = None if e.errno in (errno.E2BIG, errno.ERANGE) else ("<errno %d>" % e.errno)
    if peer:
        for n in list(out):
            if n in PEER_XATTR:
                name, conv = PEER_XATTR[n]
                out[name] = conv(out.pop(n))
    return out


def load_manifest(path):
    """(shown, entries) of a fixture manifest: private-use path -> the path
    our side shows, and shown path -> its entry.  Both empty without one."""
    shown, entries = {}, {}
    if path:
        with open(path) as f:
            m = json.load(f)
        for e in m.get("entries", []):
            if e.get("pua") and e.get("shown_path"):
                shown[nfc(e["path"])] = nfc(e["shown_path"])
            entries[nfc(e.get("shown_path") or e["path"])] = e
    return shown, entries


def known_differences(items):
    """accepted(kind, path) over a list of KIND:PATH items."""
    known = {}
    for k in items:
        kind, _, path = k.partition(":")
        known.setdefault(nfc(path), set()).add(kind)

    def accepted(kind, path):
        ks = known.get(path, set())
        return kind in ks or "all" in ks
    return accepted


def peer_walk(root, shown):
    """The peer's walk keyed by the names our side shows: NFC, and every
    leading component the manifest knows mapped -> (peer path, lstat)."""
    peer = {}
    for p, st in walk(root).items():
        n = nfc(p)
        parts = n.split("/")
        for i in range(len(parts), 0, -1):
            head = "/".join(parts[:i])
            if head in shown:
                n = "/".join([shown[head]] + parts[i:])
                break
        peer[n] = (p, st)
    return peer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ours")
    ap.add_argument("peer")
    ap.add_argument("--manifest")
    ap.add_argument("--known", action="append", default=[],
                    help="KIND:PATH a difference to accept (KIND: type, content, xattr, target, all)")
    args = ap.parse_args()

    shown, entries = load_manifest(args.manifest)
    accepted = known_differences(args.known)
    ours = {nfc(p): (p, st) for p, st in walk(args.ours).items()}
    peer = peer_walk(args.peer, shown)

    problems = []
    notes = []
    # Our contents against what the manifest says was written, for every
    # file it records (WOF files included, which the peer cannot read).
    for p, (op, ost) in sorted(ours.items()):
        e = entries.get(p)
        if e is None or "sha256" not in e or isinstance(ost, OSError) or not stat.S_ISREG(ost.st_mode):
            continue
        if accepted("content", p) or accepted("all", p):
            continue
        try:
            d = digest(os.path.join(args.ours, op))
        except OSError as err:
            d = "<errno %d>" % err.errno
        if d != e["sha256"]:
            problems.append("content differs from the manifest: %s" % p)

    for p in sorted(set(ours) - set(peer)):
        if not accepted("all", p):
            problems.append("only in ours: " + p)
    for p in sorted(set(peer) - set(ours)):
        if not accepted("all", p):
            problems.append("only in peer: " + p)

    compared = 0
    for p in sorted(set(ours) & set(peer)):
        if accepted("all", p):
            continue
        op, ost = ours[p]
        pp, pst = peer[p]
        if isinstance(ost, OSError) or isinstance(pst, OSError):
            problems.append("listed but cannot be looked up: %r (ours %s, peer %s)" % (
                p, getattr(ost, "errno", "ok"), getattr(pst, "errno", "ok")))
            continue
        a = os.path.join(args.ours, op)
        b = os.path.join(args.peer, pp)
        ot, pt = stat.S_IFMT(ost.st_mode), stat.S_IFMT(pst.st_mode)
        if ot != pt:
            if not accepted("type", p):
                problems.append("type differs: %s (%o vs %o)" % (p, ot, pt))
            continue
        compared += 1
        if stat.S_ISREG(ost.st_mode):
            times = (entries.get(p) or {}).get("times") or {}
            for field in ("st_size", "st_nlink", "st_mtime_ns", "st_ctime_ns", "st_atime_ns"):
                if getattr(ost, field) != getattr(pst, field):
                    # A time the manifest set explicitly decides between the two.
                    written = times.get(field[3:])
                    if written is not None and written == getattr(ost, field):
                        notes.append("%s: the peer shows %d, the manifest and we %d" % (
                            p, getattr(pst, field), written))
                        continue
                    problems.append("%s differs: %s (%d vs %d)" % (field, p, getattr(ost, field), getattr(pst, field)))
            if not accepted("content", p):
                try:
                    da = digest(a)
                except OSError as e:
                    da = "<errno %d>" % e.errno
                try:
                    db = digest(b)
                except OSError as e:
                    db = "<errno %d>" % e.errno
                if da != db:
                    problems.append("content differs: %s (%s vs %s)" % (p, da[:16], db[:16]))
        elif stat.S_ISLNK(ost.st_mode):
            if not accepted("target", p):
                ta, tb = os.readlink(a), os.readlink(b)
                if ta != tb:
                    problems.append("target differs: %s (%r vs %r)" % (p, ta, tb))
        elif stat.S_ISDIR(ost.st_mode):
            for field in ("st_mtime_ns", "st_ctime_ns", "st_atime_ns"):
                if getattr(ost, field) != getattr(pst, field):
                    problems.append("%s differs: %s (%d vs %d)" % (field, p, getattr(ost, field), getattr(pst, field)))
        if not accepted("xattr", p) and not stat.S_ISLNK(ost.st_mode):
            xa, xb = xattrs(a), xattrs(b, peer=True)
            if xa != xb:
                problems.append("xattrs differ: %s (%s vs %s)" % (
                    p, sorted((k, None if v is None else len(v)) for k, v in xa.items()),
                    sorted((k, None if v is None else len(v)) for k, v in xb.items())))

    for line in notes:
        print("note: " + line)
    for line in problems:
        print(line)
    print("compared %d paths, %d only in ours, %d only in peer, %d problems" % (
        compared, len(set(ours) - set(peer)), len(set(peer) - set(ours)), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
