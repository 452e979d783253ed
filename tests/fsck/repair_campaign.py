#!/usr/bin/env python3
"""Seeded damage to a filled NTFS volume, repaired with fsck_quillmere -y.

Each mutant is a private copy of the pristine image with one seeded change
(the changes of tests/module/damaged_volumes.py: a field or byte of an MFT
record or of one of its attributes, a runlist byte, an index block or root
byte, an index entry's sequence number, compressed data, $LogFile bytes).
Every mutant is read whole through ntfs-3g before the repair; then -y runs.
What must hold for every mutant:

  1. -y answers 0 (repaired) or 4 (problems left, said so); after a 0,
     -n -f answers 0 and a second -y changes no byte;
  2. a volume ntfs-3g mounted before the repair it mounts after it, and our
     mount mounts the repaired volume;
  3. every file that ntfs-3g read intact before the repair (the pristine
     bytes) reads the same bytes after it at its path, through ntfs-3g and
     through our mount, unless the repair's report names its path as given
     up (and says what was kept of it); a file that ntfs-3g listed but
     could not read whole is still listed after the repair, or the report
     names it (its path, or its entry in its directory);
  4. on a sample of the mutants (--rw-every), a repaired volume the checker
     calls consistent is one our read-write mount accepts: a name made and
     removed in every directory and the times of every file set answer no
     error, the mount logs no error, and the checker calls the volume
     consistent after the mount is gone.

Usage:
  repair_campaign.py --image IMG --mount-helper PATH --checker PATH
                     --forge PATH --work DIR [--count N] [--seed S]
                     [--rw-every K] [--verbose]
Exit status 0 when every mutant keeps the rules, 1 otherwise; the last line
gives the figures (mutants, repaired, files given up by the report, problems).
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "module"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import damaged_volumes as dv  # noqa: E402
import qmmount  # noqa: E402

# A report line for a file the repair gave up: its path in quotes.
GIVEN_UP = re.compile(r'^Record 0x[0-9a-f]+ "([^"]*)": (?:the record is corrupt and the (?:file|directory) '
                      r'(?:was given up|was deleted)|its data shared clusters with another file and was given up'
                      r'|its data\'s mapping pairs did not decode to their end and the runs after the damage were given up)')


# What files() gives a name that is listed but does not read.
UNREADABLE = "unreadable"


def files(image, mnt, helper=None):
    """path -> SHA-256 of every regular file listed, through ntfs-3g or
    (helper given) our mount (UNREADABLE where it does not read); None when
    the volume does not mount."""
    os.makedirs(mnt, exist_ok=True)
    try:
        if helper:
            qmmount.mount_qntfs(helper, image, mnt, options="")
        else:
            qmmount.mount_ntfs3g(image, mnt)
    except (qmmount.Failed, subprocess.TimeoutExpired):
        return None
    out = {}
    # A file larger than the volume holds no data it had (its size is what
    # was damaged); reading it whole could take hours.
    limit = os.path.getsize(image)
    try:
        for d, _, fs in os.walk(mnt):
            for name in fs:
                full = os.path.join(d, name)
                try:
                    if not os.path.isfile(full) or os.path.islink(full):
                        continue
                    if os.path.getsize(full) > limit:
                        out[os.path.relpath(full, mnt)] = "larger than the volume"
                        continue
                    h = hashlib.sha256()
                    with open(full, "rb") as f:
                        for chunk in iter(lambda: f.read(1 << 20), b""):
                            h.update(chunk)
                    out[os.path.relpath(full, mnt)] = h.hexdigest()
                except OSError:
                    out[os.path.relpath(full, mnt)] = UNREADABLE
    finally:
        qmmount.unmount(mnt, lazy=True)
        qmmount.wait_unused(image)
    return out


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def rw_pass(args, image, work):
    """The problems our read-write mount finds on a volume the checker calls
    consistent: every directory takes a new name and gives it back, every
    file takes new times; the mount's log holds no error; afterwards the
    checker still calls the volume consistent."""
    mnt = os.path.join(work, "rw")
    log = os.path.join(work, "rw.log")
    os.makedirs(mnt, exist_ok=True)
    if os.path.exists(log):
        os.unlink(log)
    problems = []
    try:
        m = qmmount.Foreground([args.mount_helper, "-o", "rw,foreground", image, mnt], mnt, log)
    except qmmount.Failed as e:
        return ["our read-write mount refuses the repaired volume: %s\n%s" % (e, open(log, errors="replace").read())]
    try:
        for d, _, fs in os.walk(mnt):
            probe = os.path.join(d, "rw-probe.tmp")
            try:
                with open(probe, "wb") as f:
                    f.write(b"probe\n")
                os.unlink(probe)
            except OSError as e:
                problems.append("read-write mount: a new name in %s: %s" % (os.path.relpath(d, mnt), e))
            for name in fs:
                full = os.path.join(d, name)
                try:
                    if not os.path.islink(full):
                        os.utime(full, (1000000000, 1000000000))
                except OSError as e:
                    problems.append("read-write mount: new times for %s: %s" % (os.path.relpath(full, mnt), e))
    finally:
        try:
            m.unmount()
        except qmmount.Failed as e:
            problems.append("read-write mount: %s" % e)
            qmmount.unmount(mnt, lazy=True)
        qmmount.wait_unused(image)
    errors = [l for l in open(log, errors="replace").read().splitlines() if "NTFS-fs error" in l]
    if errors:
        problems.append("read-write mount logged:\n    " + "\n    ".join(errors[:10]))
    n = dv.run([args.checker, "-n", "-f", image])
    if n.returncode != 0:
        problems.append("-n -f after the read-write mount answered %d:\n%s" % (n.returncode, n.stdout.decode(errors="replace")))
    return problems


def judge(args, image, text, pristine, work, rw):
    """The problems of one mutant (empty when it keeps the rules) and the
    paths its repair gave up."""
    problems = []
    before = files(image, os.path.join(work, "peer"))
    y = dv.run([args.checker, "-y", image], timeout=600)
    out = y.stdout.decode(errors="replace")
    given_up = {m.group(1).lstrip("/") for m in map(GIVEN_UP.match, out.splitlines()) if m}
    if y.returncode not in (0, 4):
        problems.append("-y answered %d:\n%s%s" % (y.returncode, out, y.stderr.decode(errors="replace")))
    if y.returncode == 0:
        n = dv.run([args.checker, "-n", "-f", image])
        if n.returncode != 0:
            problems.append("-n -f after -y answered %d:\n%s" % (n.returncode, n.stdout.decode(errors="replace")))
        repaired = sha(image)
        again = dv.run([args.checker, "-y", image], timeout=600)
        if sha(image) != repaired:
            problems.append("a second -y changed the volume:\n" + again.stdout.decode(errors="replace"))
    after = {"ntfs-3g": files(image, os.path.join(work, "peer")),
             "our mount": files(image, os.path.join(work, "ours"), args.mount_helper)}
    if before is not None and after["ntfs-3g"] is None:
        problems.append("ntfs-3g mounted the volume before the repair, not after it")
    if after["our mount"] is None:
        problems.append("our mount refuses the repaired volume")
    intact = {p: h for p, h in (before or {}).items() if pristine.get(p) == h}
    for who, now in after.items():
        if now is None:
            continue
        for path, h in sorted(intact.items()):
            if now.get(path) != h and not any(path == g or path.startswith(g + "/") for g in given_up):
                problems.append("%s read intact before the repair, not after it through %s" % (path, who))
    # A file listed before the repair that did not read whole may be given
    # up, but never without a word: its name stays, or the report names it
    # (by its path, or as a directory's entry, as for an entry that led to
    # another record than its own).
    def named(path):
        return (('"/%s"' % path) in out or ('entry "%s"' % os.path.basename(path)) in out or
                any(path == g or path.startswith(g + "/") for g in given_up))
    for who, now in after.items():
        if now is None:
            continue
        for path in sorted(set(before or {}) - set(intact)):
            if path not in now and not named(path):
                problems.append("%s was listed before the repair, and is gone after it through %s without a word in "
                                "the report" % (path, who))
    if rw and y.returncode == 0 and not problems:
        problems += rw_pass(args, image, work)
    if problems and args.verbose:
        problems.append("the repair said:\n" + out)
    return problems, given_up


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--mount-helper", required=True)
    ap.add_argument("--checker", required=True)
    ap.add_argument("--forge", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--count", type=int, default=8)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rw-every", type=int, default=2,
                    help="the read-write pass on every K-th mutant (0: none)")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    os.makedirs(args.work, exist_ok=True)
    pristine_img = os.path.join(args.work, "pristine.img")
    shutil.copyfile(args.image, pristine_img)
    peer = os.path.join(args.work, "peer")
    pristine = files(pristine_img, peer)
    if not pristine:
        print("the pristine image does not mount through ntfs-3g")
        return 1
    os.makedirs(peer, exist_ok=True)
    qmmount.mount_ntfs3g(pristine_img, peer)
    try:
        targets = dv.Targets(dv.Volume(pristine_img), peer)
    finally:
        qmmount.unmount(peer, lazy=True)
        qmmount.wait_unused(pristine_img)

    bad = repaired_ok = gave_up = 0
    image = os.path.join(args.work, "mutant.img")
    for i in range(args.count):
        rng = random.Random("%d:%d" % (args.seed, i))
        shutil.copyfile(pristine_img, image)
        kind, text = dv.mutate(rng, targets, image, args.forge)
        problems, given_up = judge(args, image, text, pristine, args.work,
                                   args.rw_every > 0 and i % args.rw_every == 0)
        gave_up += len(given_up)
        if problems:
            bad += 1
            print("mutant %d (%s: %s):\n  %s" % (i, kind, text, "\n  ".join(problems)))
        else:
            repaired_ok += 1
            if args.verbose:
                print("mutant %d (%s: %s): kept%s" % (i, kind, text,
                                                      " (gave up %s)" % ", ".join(sorted(given_up)) if given_up else ""))
    print("%d mutants, %d with problems; %d files given up by the repair's report" % (args.count, bad, gave_up))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
