#!/usr/bin/env python3
"""Seeded damage to a filled NTFS volume, read through our mount beside ntfs-3g.

Each mutant is a private copy of the pristine image with one seeded change:
a field or byte of an MFT record or of one of its attributes, a byte of a
runlist, of an index block or of an index root, the sequence number of one
index entry's file reference, bytes of compressed data, or bytes of the
$LogFile.  Every mutant is mounted read-only with mount.qntfs and with
ntfs-3g, both trees are walked (every directory listed, every entry looked
up, every file of ours read), and the checker (fsck_quillmere -n) judges the
image.  What must hold for every mutant:

  1. no directory listing of ours ends early with success: a directory we
     list fully lists every name the peer lists (or, where the peer cannot
     list it, every name it had before the damage when the damage lies
     elsewhere);
  2. where ntfs-3g lists a directory whole, our mount lists it too, unless
     the difference is one of DIFFERENCES below, with its reason;
  3. the checker never exits 0 while reading something through our mount
     fails with EIO, or while our mount refuses the volume, unless the
     damage is one of CHECKER_GAPS below.

Usage:
  damaged_volumes.py --image IMG --mount-helper PATH
                     --checker PATH --forge PATH --work DIR
                     [--count N] [--seed S] [--verbose]
Exit status 0 when every mutant keeps the rules, 1 otherwise; the last line
gives the figures (mutants tried, listings compared, differences by reason).
"""

import argparse
import concurrent.futures
import errno
import json
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qmmount  # noqa: E402

# Differences from the peer that are accepted, by the kind of damage and the
# class of the difference, each with its reason.  A class is "ours-fails"
# (the peer lists the directory, we answer an error) or "names" (both list
# it, with different names).  They are accepted only where the checker finds
# the volume damaged too (or the damage is one of CHECKER_GAPS).
RECORD_REFUSED = ("the reader refuses a damaged record (EIO) where ntfs-3g reads past the "
                  "damage; the checker reports it")
DIFFERENCES = {
    "record": {"ours-fails": RECORD_REFUSED},
    "attribute": {"ours-fails": RECORD_REFUSED},
    "record-byte": {"ours-fails": RECORD_REFUSED},
    "runlist": {"ours-fails": RECORD_REFUSED},
    "index-root": {"ours-fails": "the reader refuses an index node that breaks its checks (EIO) "
                                 "where ntfs-3g lists what it can; the checker reports it"},
    "index-block": {"ours-fails": "the reader refuses an index node that breaks its checks (EIO) "
                                  "where ntfs-3g lists what it can; the checker reports it"},
    "index-reference": {"ours-fails": "an index entry whose sequence number is not its record's is "
                                      "damage, answered EIO (ntfs-3g ignores the sequence number); "
                                      "the checker reports it"},
}

# Damage after which the checker may still exit 0 while our mount answers
# EIO somewhere: the reason is given for each.
CHECKER_GAPS = [
    # The checker judges metadata; it does not decode file contents, so a
    # damaged compression unit shows only when the file is read.
    (r"^compressed", "compressed data is not decoded by the checker"),
    # A WOF file whose WofCompressedData stream lost its name is a sound
    # volume with a file that cannot be read: the checker does not judge the
    # payload of reparse points.
    (r":0x80:name:.*wof-", "the checker does not judge what a WOF reparse point needs"),
]


def checker_gap(kind, text):
    """The reason why the checker may pass this damage, or None."""
    for pattern, why in CHECKER_GAPS:
        if re.search(pattern, kind + " " + text):
            return why
    return None


LARGE = 256


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def nfc(s):
    return unicodedata.normalize("NFC", s)


# ---- a small NTFS parser for the pristine image (finding targets only)

class Volume:
    def __init__(self, path):
        self.f = open(path, "rb")
        bs = self.read(0, 512)
        self.bps = u16(bs, 11)
        spc = bs[13]
        self.cluster = self.bps * spc if spc <= 128 else self.bps << (256 - spc)
        self.rec_size = self._unit(struct.unpack_from("<b", bs, 64)[0])
        self.idx_size = self._unit(struct.unpack_from("<b", bs, 68)[0])
        rec0 = self.fixup(self.read(u64(bs, 48) * self.cluster, self.rec_size))
        self.mft_runs = self.runs(self.attr(rec0, 0x80)[1])

    def _unit(self, v):
        return self.cluster * v if v > 0 else 1 << -v

    def read(self, off, n):
        self.f.seek(off)
        return self.f.read(n)

    @staticmethod
    def fixup(buf):
        buf = bytearray(buf)
        uo, uc = u16(buf, 4), u16(buf, 6)
        for i in range(1, uc):
            end = i * 512 - 2
            buf[end:end + 2] = buf[uo + 2 * i:uo + 2 * i + 2]
        return bytes(buf)

    def device_offset(self, runs, byte):
        vcn, within = divmod(byte, self.cluster)
        for v, lcn, n in runs:
            if v <= vcn < v + n and lcn is not None:
                return (lcn + vcn - v) * self.cluster + within
        return None

    def record_offset(self, n):
        return self.device_offset(self.mft_runs, n * self.rec_size)

    def record(self, n):
        return self.fixup(self.read(self.record_offset(n), self.rec_size))

    @staticmethod
    def attrs(rec):
        """(offset, record bytes) of each attribute record."""
        off = u16(rec, 20)
        while off + 8 <= len(rec):
            t = u32(rec, off)
            if t == 0xFFFFFFFF:
                break
            n = u32(rec, off + 4)
            if n < 24 or off + n > len(rec):
                break
            yield off, rec[off:off + n]
            off += n

    def attr(self, rec, atype, name=""):
        for off, a in self.attrs(rec):
            if u32(a, 0) == atype and self.name_of(a) == name:
                return off, a
        return None

    @staticmethod
    def name_of(a):
        n, o = a[9], u16(a, 10)
        return a[o:o + 2 * n].decode("utf-16-le", "replace")

    @staticmethod
    def runs(a):
        """(vcn, lcn or None for a hole, clusters) of a non-resident attribute."""
        out = []
        pos, vcn, lcn = u16(a, 32), u64(a, 16), 0
        while pos < len(a) and a[pos]:
            h = a[pos]
            lb, ob = h & 15, h >> 4
            n = int.from_bytes(a[pos + 1:pos + 1 + lb], "little")
            if ob:
                lcn += int.from_bytes(a[pos + 1 + lb:pos + 1 + lb + ob], "little", signed=True)
                out.append((vcn, lcn, n))
            else:
                out.append((vcn, None, n))
            vcn += n
            pos += 1 + lb + ob
        return out


# ---- mounts and walks

def run(argv, timeout=180):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def walk(root, read_files, also_read=None):
    """Lists every directory reachable from root: {dir: [names] or errno},
    the errno of every entry that could not be looked up or read, and every
    path where a listing, a look-up or a read failed with EIO.  Files are
    read in directories of at most LARGE entries, and also_read wherever it
    is (the files of one large directory would take most of the time)."""
    dirs, errors, eio, files = {}, {}, [], []
    stack = [""]
    while stack:
        rel = stack.pop()
        try:
            with os.scandir(os.path.join(root, rel)) as it:
                names = [e.name for e in it]
        except OSError as e:
            dirs[rel] = e.errno
            if e.errno == errno.EIO:
                eio.append("list " + rel)
            continue
        dirs[rel] = names
        for name in names:
            child = os.path.join(rel, name)
            full = os.path.join(root, child)
            try:
                st = os.lstat(full)
                if stat.S_ISDIR(st.st_mode):
                    stack.append(child)
                elif stat.S_ISREG(st.st_mode) and (len(names) <= LARGE or child == also_read):
                    files.append(child)
            except OSError as e:
                errors[child] = e.errno
                if e.errno == errno.EIO:
                    eio.append("access " + child)

    def read(child):
        try:
            with open(os.path.join(root, child), "rb") as f:
                while f.read(1 << 20):
                    pass
        except OSError as e:
            return child, e.errno
        return child, 0

    if read_files:
        # Many at once: the mount serves requests on several threads.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for child, err in pool.map(read, files):
                if err:
                    errors[child] = err
                    if err == errno.EIO:
                        eio.append("read " + child)
    return {"dirs": dirs, "errors": errors, "eio": sorted(eio)}


def start_walk(root, read_files, also_read=None):
    """The walk in a child process, so that a hung mount cannot hang us and
    both mounts are walked at once."""
    argv = [sys.executable, os.path.abspath(__file__), "--walk", root]
    if read_files:
        argv.append("--read")
    if also_read:
        argv += ["--also-read", also_read]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish_walk(proc, timeout=300):
    """The walk's result, or None when it hangs."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None
    if proc.returncode != 0:
        raise RuntimeError("walk failed: %s" % err.decode(errors="replace"))
    return json.loads(out)


# ---- the damage

class Targets:
    """What the pristine image holds: records of files and directories with
    their paths, directories with index blocks, compressed files, $LogFile."""

    def __init__(self, vol, peer_root):
        self.vol = vol
        self.records = []  # (path, record number, is_dir)
        for d, ds, fs in os.walk(peer_root):
            for name in ds + fs:
                full = os.path.join(d, name)
                st = os.lstat(full)
                if st.st_ino >= 24:
                    self.records.append((os.path.relpath(full, peer_root), st.st_ino, stat.S_ISDIR(st.st_mode)))
        self.records.sort()
        # Every entry outside the largest directory and 20 of its entries, so
        # that one directory does not take nearly every draw.
        by_parent = {}
        for r in self.records:
            by_parent.setdefault(os.path.dirname(r[0]), []).append(r)
        largest = max(by_parent, key=lambda d: len(by_parent[d]))
        self.pool = [r for r in self.records if os.path.dirname(r[0]) != largest]
        self.pool += by_parent[largest][::max(1, len(by_parent[largest]) // 20)]
        self.index_dirs = []  # (path, record, list of device offsets of in-use blocks)
        self.compressed = []  # (path, device ranges of stored clusters)
        for path, n, is_dir in self.records + [("", 5, True)]:
            rec = vol.record(n)
            if is_dir:
                alloc = vol.attr(rec, 0xA0, "$I30")
                if alloc and alloc[1][8]:
                    runs = vol.runs(alloc[1])
                    size = u64(alloc[1], 48)
                    blocks = [vol.device_offset(runs, k) for k in range(0, size, vol.idx_size)]
                    self.index_dirs.append((path, n, [b for b in blocks if b is not None]))
            else:
                data = vol.attr(rec, 0x80)
                if data and data[1][8] and u16(data[1], 12) & 0xFF:
                    spans = [(lcn * vol.cluster, k * vol.cluster)
                             for _, lcn, k in vol.runs(data[1]) if lcn is not None]
                    if spans:
                        self.compressed.append((path, spans))
        log = vol.attr(vol.record(2), 0x80)
        self.logfile = [(lcn * vol.cluster, k * vol.cluster) for _, lcn, k in vol.runs(log[1]) if lcn is not None]


def where(vol, rec, at):
    """Where a byte of a record lies: ":TYPE:REGION:OFFSET" for the
    attribute that holds it (header, name, value or pairs, and the offset
    in that region), or "" outside every attribute."""
    for off, a in vol.attrs(rec):
        if not off <= at < off + len(a):
            continue
        rel = at - off
        name_off, name_len = u16(a, 10), 2 * a[9]
        if name_len and name_off <= rel < name_off + name_len:
            region, base = "name", name_off
        elif not a[8] and u16(a, 20) <= rel < u16(a, 20) + u32(a, 16):
            region, base = "value", u16(a, 20)
        elif a[8] and rel >= u16(a, 32):
            region, base = "pairs", u16(a, 32)
        else:
            region, base = "header", 0
        return ":%#x:%s:%d" % (u32(a, 0), region, rel - base)
    return ""


ATTR_TYPES = [0x0, 0x40, 0x100, 0x800010, 0x30, 0x80, 0xC0, 0x1000]


def mutate(rng, t, image, forge):
    """Applies one seeded change to the image; returns (kind, text)."""
    vol = t.vol

    def forge_run(*args):
        r = run([forge] + [str(a) for a in args])
        if r.returncode != 0:
            raise RuntimeError("forge %s: %s" % (" ".join(map(str, args)), r.stderr.decode(errors="replace")))

    def raw(offset, data):
        with open(image, "r+b") as f:
            f.seek(offset)
            f.write(data)

    kind = rng.choices(["record", "attribute", "record-byte", "runlist", "index-block", "index-root",
                        "index-reference", "compressed", "logfile"],
                       weights=[12, 30, 8, 10, 14, 8, 8, 5, 5])[0]
    path, n, is_dir = rng.choice(t.pool)
    rec = vol.record(n)
    if kind == "record":
        field, value = rng.choice([
            ("sequence", rng.randrange(1, 0xFFFF)), ("flags", 0), ("flags", 1 if is_dir else 3),
            ("record-number", rng.randrange(16, 1 << 20)), ("bytes-in-use", rng.choice([0x30, 0x1FC, 0x401, u32(rec, 24) + 4])),
            ("link-count", rng.choice([0, 0xFFFF])), ("base-record", rng.randrange(1, 1 << 20)),
            ("attrs-offset", rng.choice([0x30, 0x3A, 0x400])), ("next-instance", 0)])
        forge_run("corrupt", image, n, field, value)
        return "record:" + field, "%s (record %d): %s = %#x" % (path, n, field, value)
    if kind in ("attribute", "record-byte", "runlist", "index-root"):
        attrs = list(vol.attrs(rec))
        if kind == "runlist":
            attrs = [(o, a) for o, a in attrs if a[8]]
        if kind == "index-root":
            attrs = [(o, a) for o, a in attrs if u32(a, 0) == 0x90]
        if not attrs:
            kind = "record-byte"
            attrs = list(vol.attrs(rec))
        off, a = rng.choice(attrs)
        if kind == "record-byte":
            at = rng.randrange(u16(rec, 20), u32(rec, 24))
            value = rng.randrange(256)
            forge_run("corrupt", image, n, "byte@%d" % at, value)
            return kind + where(vol, rec, at), "%s (record %d): byte %d = %#x" % (path, n, at, value)
        if kind == "runlist":
            at = off + rng.randrange(u16(a, 32), len(a))
            value = rng.randrange(256)
            forge_run("corrupt", image, n, "byte@%d" % at, value)
            return kind, "%s (record %d): runlist of %#x byte %d = %#x" % (path, n, u32(a, 0), at, value)
        if kind == "index-root":
            vo, vl = u16(a, 20), u32(a, 16)
            at = off + vo + rng.randrange(16, max(17, vl))
            value = rng.randrange(256)
            forge_run("corrupt", image, n, "byte@%d" % at, value)
            return kind + where(vol, rec, at), "%s (record %d): index root byte %d = %#x" % (path, n, at, value)
        fields = [("type", "u32", 0, rng.choice(ATTR_TYPES)), ("length", "u32", 4, rng.choice([0, 8, 0x18, len(a) + 8, 0x1000])),
                  ("form", "byte", 8, a[8] ^ 1), ("name-length", "byte", 9, rng.choice([1, 4, 0xFF])),
                  ("name-offset", "u16", 10, rng.choice([0, 0x10, 0x3F0])),
                  ("flags", "u16", 12, rng.choice([0x0001, 0x4000, 0x8000, 0x00FF, 0x1234, 0x0200])),
                  ("instance", "u16", 14, rng.choice([0, 1, 2]))]
        if a[8]:
            fields += [("lowest-vcn", "u64", 16, rng.choice([1, 1 << 40])), ("highest-vcn", "u64", 24, rng.choice([0, 1 << 40])),
                       ("pairs-offset", "u16", 32, rng.choice([0x20, 0x41, len(a)])),
                       ("compression-unit", "u16", 34, rng.choice([1, 2, 8])),
                       ("allocated-size", "u64", 40, rng.choice([0, 1 << 50])),
                       ("data-size", "u64", 48, rng.choice([0, 1, 1 << 50, (1 << 64) - 1])),
                       ("initialized-size", "u64", 56, rng.choice([1 << 50, 7]))]
        else:
            fields += [("value-length", "u32", 16, rng.choice([0, 0xFFFF, len(a)])),
                       ("value-offset", "u16", 20, rng.choice([0, 0x10, len(a) - 2]))]
        name, width, rel, value = rng.choice(fields)
        forge_run("corrupt", image, n, "%s@%d" % (width, off + rel), value)
        return "attribute:" + name, "%s (record %d): attribute %#x at %d: %s = %#x" % (
            path, n, u32(a, 0), off, name, value)
    if kind in ("index-block", "index-reference"):
        dpath, dn, blocks = rng.choice(t.index_dirs)
        block_off = rng.choice(blocks)
        raw_block = vol.read(block_off, vol.idx_size)
        if raw_block[:4] != b"INDX":
            return "none", "%s: block at %d is not in use" % (dpath, block_off)
        blk = Volume.fixup(raw_block)
        first, length = u32(blk, 24), u32(blk, 28)
        if kind == "index-block":
            at = 24 + rng.randrange(first, length)
            value = bytes([rng.randrange(256)])
            raw(block_off + at, value)
            return kind, "%s (record %d): index block at %d, byte %d = %#x" % (dpath, dn, block_off, at, value[0])
        entries, off = [], 24 + first
        while off + 16 <= 24 + length:
            elen, flags = u16(blk, off + 8), u16(blk, off + 12)
            if flags & 2 or elen < 16:
                break
            if (off + 6) % 512 < 508:  # the sequence bytes must not be a sector's check value
                entries.append(off)
            off += elen
        if not entries:
            return "none", "%s: no entry to change" % dpath
        at = rng.choice(entries)
        seq = (u16(blk, at + 6) + rng.randrange(1, 100)) & 0xFFFF
        raw(block_off + at + 6, struct.pack("<H", seq))
        return kind, "%s (record %d): index block at %d, entry at %d: sequence %d" % (dpath, dn, block_off, at, seq)
    if kind == "compressed" and t.compressed:
        cpath, spans = rng.choice(t.compressed)
        start, size = rng.choice(spans)
        at = start + rng.randrange(size)
        raw(at, bytes(rng.randrange(256) for _ in range(8)))
        return kind, "%s: 8 bytes at %d" % (cpath, at)
    start, size = t.logfile[0]
    at = start + rng.randrange(min(size, 8192))
    raw(at, bytes(rng.randrange(256) for _ in range(4)))
    return "logfile", "$LogFile: 4 bytes at %d" % at


# ---- the judgement of one mutant

def shown_name(name):
    """A name as our reader shows it: the private-use units that stand for
    characters Windows forbids become those characters (U+F028 and U+F029
    only at the end, as a space and a period)."""
    chars = [FORBIDDEN.get(ord(c), c) if 0xF001 <= ord(c) <= 0xF027 else c for c in name]
    if chars and chars[-1] in ("\uf028", "\uf029"):
        chars[-1] = " " if chars[-1] == "\uf028" else "."
    return nfc("".join(chars))


FORBIDDEN = {0xF000 + c: chr(c) for c in range(1, 32)}
FORBIDDEN.update({0xF020 + i: c for i, c in enumerate('"*:<>?\\|')})


def normalise(listing, peer):
    """{dir: set of names}, NFC; the peer's names as our reader shows them."""
    out = {}
    for d, v in listing.items():
        d = "/".join(shown_name(p) if peer else nfc(p) for p in d.split("/")) if d else d
        if isinstance(v, int):
            out[d] = v
            continue
        out[d] = {shown_name(n) if peer else nfc(n) for n in v}
    return out


def judge(kind, text, ours, peer, pristine, checker_rc, target_dir, baseline_eio):
    """The rules for one mutant: (problems, accepted differences, listings
    compared)."""
    problems, differences = [], []
    gap = checker_gap(kind, text)
    odirs, pdirs = ours["dirs"], peer["dirs"]
    compared = 0
    for d, pv in sorted(pdirs.items()):
        ov = odirs.get(d)
        if isinstance(pv, int):
            # The peer cannot list it: ours, when it lists, must not have lost
            # names the directory had, unless the damage lies in this index.
            if isinstance(ov, set) and d != target_dir and pristine.get(d, set()) - ov:
                problems.append("%s: listed without %s" % (d or "/", sorted(pristine[d] - ov)[:5]))
            continue
        if ov is None:
            parent = os.path.dirname(d)
            if not isinstance(odirs.get(parent), set) or os.path.basename(d) not in odirs[parent]:
                continue  # counted at an ancestor
            ov = ours["errors"].get(d, -1)  # found in its parent but not looked up
        compared += 1
        if isinstance(ov, int):
            cls = "ours-fails"
        elif ov != pv:
            if pv - ov:
                problems.append("%s: our listing succeeded without %s" % (d or "/", sorted(pv - ov)[:5]))
                continue
            cls = "names"
        else:
            continue
        why = DIFFERENCES.get(kind.split(":")[0], {}).get(cls)
        if why and checker_rc != 0:
            differences.append((kind.split(":")[0], cls, why))
        elif why and gap:
            differences.append((kind.split(":")[0], cls, gap))
        else:
            detail = ov if isinstance(ov, int) else sorted(ov ^ pv)[:5]
            problems.append("%s: the peer lists it whole, ours: %s %s" % (d or "/", cls, detail))
    eio = [p for p in ours["eio"] if p not in baseline_eio]
    if checker_rc == 0 and eio:
        if gap:
            differences.append((kind.split(":")[0], "checker-passes", gap))
        else:
            problems.append("the checker exits 0 while our mount answers EIO: %s" % eio[:3])
    return problems, differences, compared


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--walk")
    ap.add_argument("--read", action="store_true")
    ap.add_argument("--also-read")
    ap.add_argument("--image")
    ap.add_argument("--mount-helper")
    ap.add_argument("--checker")
    ap.add_argument("--forge")
    ap.add_argument("--work")
    ap.add_argument("--count", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    if args.walk:
        json.dump(walk(args.walk, args.read, args.also_read), sys.stdout)
        return 0

    work = args.work
    os.makedirs(work, exist_ok=True)
    pristine_img = os.path.join(work, "pristine.img")
    shutil.copyfile(args.image, pristine_img)
    ours_mp, peer_mp = os.path.join(work, "ours"), os.path.join(work, "peer")
    os.makedirs(ours_mp, exist_ok=True)
    os.makedirs(peer_mp, exist_ok=True)

    def mount_ours(img):
        return run(["timeout", "120", args.mount_helper, img, ours_mp, "-o", "ro"]).returncode == 0

    def mount_peer(img):
        return run(["timeout", "120", "ntfs-3g", "-o", "ro", img, peer_mp]).returncode == 0

    # The pristine tree: the targets, and every directory's names.
    peer_copy = os.path.join(work, "peer.img")
    shutil.copyfile(pristine_img, peer_copy)
    if not mount_peer(peer_copy):
        print("ntfs-3g cannot mount the pristine image")
        return 1
    try:
        targets = Targets(Volume(pristine_img), peer_mp)
        pristine = normalise(walk(peer_mp, False)["dirs"], True)
    finally:
        qmmount.unmount(peer_mp, lazy=True)
    # What our mount answers EIO before any damage (offline files' data).
    if not mount_ours(pristine_img):
        print("mount.qntfs cannot mount the pristine image")
        return 1
    try:
        baseline = finish_walk(start_walk(ours_mp, True))
    finally:
        qmmount.unmount(ours_mp, lazy=True)
    baseline_eio = set(baseline["eio"]) if baseline else set()

    figures = {"mutants": 0, "unchanged": 0, "ours_refused": 0, "peer_refused": 0, "compared": 0,
               "differences": {}, "checker_exit": {}}
    failures = 0
    for i in range(args.count):
        seed = args.seed + i
        rng = random.Random(seed)
        ours_img = os.path.join(work, "ours.img")
        shutil.copyfile(pristine_img, ours_img)
        kind, text = mutate(rng, targets, ours_img, args.forge)
        if kind == "none":
            figures["unchanged"] += 1
            continue
        figures["mutants"] += 1
        shutil.copyfile(ours_img, peer_copy)
        target_dir = text.split(" (record")[0] if kind.startswith("index") else None
        target = text.split(" (record")[0].split(":")[0]
        checker = subprocess.Popen(["timeout", "300", args.checker, "-f", "-n", ours_img],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ours = peer = None
        problems = []
        try:
            walks = {}
            if mount_ours(ours_img):
                walks["ours"] = start_walk(ours_mp, True, target)
            else:
                figures["ours_refused"] += 1
            if mount_peer(peer_copy):
                walks["peer"] = start_walk(peer_mp, False)
            else:
                figures["peer_refused"] += 1
            if "ours" in walks:
                ours = finish_walk(walks["ours"])
                if ours is None:
                    problems.append("our mount hangs")
            if "peer" in walks:
                peer = finish_walk(walks["peer"])
        finally:
            qmmount.unmount(ours_mp, lazy=True)
            qmmount.unmount(peer_mp, lazy=True)
        rc = checker.wait()
        figures["checker_exit"][str(rc)] = figures["checker_exit"].get(str(rc), 0) + 1
        differences = []
        if ours is not None and peer is not None:
            o = {"dirs": normalise(ours["dirs"], False), "errors": ours["errors"], "eio": ours["eio"]}
            p = {"dirs": normalise(peer["dirs"], True)}
            more, differences, compared = judge(kind, text, o, p, pristine, rc, target_dir, baseline_eio)
            problems += more
            figures["compared"] += compared
        elif ours is not None:
            o = {"dirs": {}, "errors": {}, "eio": ours["eio"]}
            problems += judge(kind, text, o, {"dirs": {}}, pristine, rc, None, baseline_eio)[0]
        if "ours" not in walks and rc == 0:
            # Our mount refuses a volume the checker passes.
            gap = checker_gap(kind, text)
            if gap:
                differences.append((kind.split(":")[0], "checker-passes-refused", gap))
            else:
                problems.append("the checker exits 0 while our mount refuses the volume")
        for d in differences:
            key = "%s %s: %s" % d
            figures["differences"][key] = figures["differences"].get(key, 0) + 1
        if problems:
            failures += 1
            print("seed %d: %s [%s]: checker %d" % (seed, text, kind, rc))
            for p in problems:
                print("    " + p)
        elif args.verbose:
            print("seed %d: %s [%s]: checker %d, %s%s" % (
                seed, text, kind, rc, "ours refused" if ours is None else "%d EIO" % len(ours["eio"]),
                "".join("; %s %s" % d[:2] for d in differences)))
    print(json.dumps(figures, sort_keys=True))
    print("%d mutants, %d with problems" % (figures["mutants"], failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
