#!/usr/bin/env python3
"""Compares the driver's walk of a volume with the reader's walk of the same
volume and with an ntfs-3g mount of it.

The walks are files in the format of walk_format.h (one line per entry:
path, type, size, link count, times, SHA-256 or link target, streams).

  driver against reader: every field of every line, exactly;
  driver against ntfs-3g: after name normalisation (NFC, and the manifest's
  private-use names as the driver shows them), the type, size, link count,
  the three times and the contents of files, link targets, the times of
  directories, and the "user." extended attributes (names, sizes and
  digests of the values the kernel carries); and the driver's contents
  against the manifest (WOF files included, which ntfs-3g cannot read).

Known differences between the implementations are given as --known
KIND:PATH (KIND: type, content, xattr, target, all) and skipped.

Usage: compare_walks.py DRIVER.tsv READER.tsv PEER-MOUNT|- [--manifest M] [--known K ...]
Exit status 0 when everything agrees, 1 otherwise (differences on stdout).
"""

import argparse
import hashlib
import os
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "module"))
from compare_trees import digest, known_differences, load_manifest, nfc, peer_walk, xattrs  # noqa: E402

FIELDS = ("type", "size", "nlink", "mtime", "atime", "ctime", "data", "streams")


def read_walk(path):
    out = {}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 9:
                raise SystemExit("malformed line in %s: %r" % (path, line))
            out[parts[0]] = dict(zip(FIELDS, parts[1:]))
    return out


def streams_of(text):
    out = {}
    if text:
        for item in text.split(";"):
            name, size, sha = item.rsplit(":", 2)
            out["user." + name] = (int(size), sha)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("reader")
    ap.add_argument("peer")
    ap.add_argument("--manifest")
    ap.add_argument("--known", action="append", default=[])
    args = ap.parse_args()

    accepted = known_differences(args.known)

    problems = []
    driver = read_walk(args.driver)
    reader = read_walk(args.reader)

    # Driver against reader: the same lines.
    for p in sorted(set(driver) - set(reader)):
        problems.append("only in the driver's walk: %r" % p)
    for p in sorted(set(reader) - set(driver)):
        problems.append("only in the reader's walk: %r" % p)
    kind_of = {"type": "type", "data": "content", "streams": "xattr"}
    for p in sorted(set(driver) & set(reader)):
        n = nfc(p)
        if accepted("type", n) and driver[p]["type"] != reader[p]["type"]:
            continue
        for f in FIELDS:
            if driver[p][f] != reader[p][f] and not accepted(kind_of.get(f, f), n):
                if f == "data" and driver[p]["type"] == "l" and accepted("target", n):
                    continue
                problems.append("%s differs from the reader: %r (%r vs %r)" % (f, p, driver[p][f], reader[p][f]))

    shown, entries = load_manifest(args.manifest)
    ours = {nfc(p): v for p, v in driver.items()}
    for p, v in sorted(ours.items()):
        e = entries.get(p)
        if e is None or "sha256" not in e or v["type"] != "f" or accepted("content", p):
            continue
        if v["data"] != e["sha256"]:
            problems.append("content differs from the manifest: %r" % p)

    peer = peer_walk(args.peer, shown) if args.peer != "-" else {}

    for p in sorted(set(ours) - set(peer)) if args.peer != "-" else []:
        if not accepted("all", p):
            problems.append("only in the driver: %r" % p)
    for p in sorted(set(peer) - set(ours)):
        if not accepted("all", p):
            problems.append("only in ntfs-3g: %r" % p)

    compared = 0
    for p in sorted(set(ours) & set(peer)):
        if accepted("all", p):
            continue
        o = ours[p]
        pp, pst = peer[p]
        if isinstance(pst, OSError):
            problems.append("ntfs-3g cannot look up %r (%s)" % (p, pst.errno))
            continue
        full = os.path.join(args.peer, pp)
        ptype = {stat.S_IFREG: "f", stat.S_IFDIR: "d", stat.S_IFLNK: "l"}.get(stat.S_IFMT(pst.st_mode), "o")
        if o["type"] != ptype:
            if not accepted("type", p):
                problems.append("type differs: %r (%s vs %s)" % (p, o["type"], ptype))
            continue
        compared += 1
        times = (entries.get(p) or {}).get("times") or {}
        checks = [("mtime", pst.st_mtime_ns), ("ctime", pst.st_ctime_ns), ("atime", pst.st_atime_ns)]
        if ptype == "f":
            checks += [("size", pst.st_size), ("nlink", pst.st_nlink)]
        for field, pv in checks:
            if int(o[field]) != pv:
                written = times.get(field + "_ns")
                if written is not None and written == int(o[field]):
                    continue  # the manifest decides for the driver
                problems.append("%s differs from ntfs-3g: %r (%s vs %d)" % (field, p, o[field], pv))
        if ptype == "f" and not accepted("content", p):
            try:
                d = digest(full)
            except OSError as err:
                d = "<errno %d>" % err.errno
            if d != o["data"]:
                problems.append("content differs from ntfs-3g: %r" % p)
        if ptype == "l" and not accepted("target", p):
            t = os.readlink(full)
            if t != o["data"]:
                problems.append("target differs from ntfs-3g: %r (%r vs %r)" % (p, o["data"], t))
        if ptype != "l" and not accepted("xattr", p):
            mine = streams_of(o["streams"])
            theirs = {}
            for name, value in xattrs(full, peer=True).items():
                theirs[name] = None if value is None or isinstance(value, str) else (
                    len(value), hashlib.sha256(value).hexdigest())
            if set(mine) != set(theirs):
                problems.append("xattr names differ from ntfs-3g: %r (%s vs %s)" % (
                    p, sorted(mine), sorted(theirs)))
            else:
                for name, v in theirs.items():
                    if v is not None and mine[name] != v:
                        problems.append("xattr %s differs from ntfs-3g: %r" % (name, p))

    for line in problems:
        print(line)
    print("compared %d paths with ntfs-3g, %d with the reader, %d problems" % (
        compared, len(set(driver) & set(reader)), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
