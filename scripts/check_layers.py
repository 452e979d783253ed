#!/usr/bin/env python3
"""Refuses an #include or a link dependency that points up the layers.

The layers, from the bottom:

    platform/                     stand-ins for the platform's interfaces
    QuillmereHelperKit            the app's and the helper's protocol and shared records
                                  (nothing of the NTFS stack)
    QuillmereHelper               the root helper daemon and its command-line client: it
                                  reaches file systems only through the mount, check and
                                  format programs, so it sits right above the helper kit
                                  and below every folder of the NTFS stack
    QuillmereCore                 the app's core without windows, beside the helper (the
                                  two talk only over the helper's socket: neither
                                  includes the other)
    disklab                       the Linux stand-ins for the disk services and tools the
                                  helper and the app run: programs to them, so neither
                                  includes it nor it them
    ntfs/layout, fsck/logfile     on-disk formats: pure code, no I/O
    fsck/journal                  the log-file writer and the NTFS log-record layer
                                  (no I/O but through the caller's callbacks)
    kvfs, ntfs/reader, fsck       kernel emulation, the read-only reader, the checker
    ntfs/core                     the driver's on-disk code over the kernel emulation
    ntfs/driver, ntfs/format      the driver and the formatter
    kvfs/host                     the kernel emulation's front door, above the driver
    QuillmereNTFSModule, tools    module glue and tools

A product file may include headers of its own layer and of the layers below;
the same holds for the libraries a folder's CMakeLists.txt links into its
libraries and programs (qm_library, qm_executable).  The reader and the driver
share no code: neither includes the other (ntfs/core counts as the driver).
Tests, fuzz targets, benchmarks and test helpers (files named *_test*, files
under a testing/ folder) are not checked: they may use what lies above them
as an oracle.  A top-level folder that holds product code must have a
rank: one the table does not name is an error (the folders of tests,
benchmarks, fuzz targets, the build, scripts, CMake helpers and documentation (doc), and hidden
folders, are not product code).

Usage: scripts/check_layers.py [repository root]; exit status 1 when anything
points up, with one line per place.
"""

import os
import re
import sys

# (rank, folders); the longest folder prefix of a path decides its layer.
LAYERS = [
    (0, ["platform"]),
    (5, ["QuillmereHelperKit"]),
    (7, ["QuillmereHelper", "QuillmereCore", "disklab"]),
    (10, ["ntfs/layout", "fsck/logfile"]),
    (15, ["fsck/journal"]),
    (20, ["kvfs", "ntfs/reader", "fsck"]),
    (30, ["ntfs/core"]),
    (40, ["ntfs/driver", "ntfs/format"]),
    (50, ["kvfs/host"]),
    (60, ["QuillmereNTFSModule", "tools"]),
]

# Folders that must not include each other, whatever their layers.
APART = [("ntfs/reader", "ntfs/driver"), ("ntfs/reader", "ntfs/core"),
         ("QuillmereHelper", "QuillmereCore"), ("QuillmereHelper", "disklab"),
         ("QuillmereCore", "disklab")]

SKIPPED_TOP = {"tests", "fuzz", "bench", "build", ".git", "scripts", "cmake", "doc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """(folder, rank) of the longest table prefix of path, or (None, None)."""
    best = (None, None)
    for rank, folders in LAYERS:
        for folder in folders:
            if (path == folder or path.startswith(folder + "/")) and (
                    best[0] is None or len(folder) > len(best[0])):
                best = (folder, rank)
    return best


def is_test_file(rel):
    name = os.path.basename(rel)
    return "_test" in name or "/testing/" in "/" + rel


def apart(a, b):
    return (a, b) in APART or (b, a) in APART


def check_includes(root, problems):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        top = rel_dir.split(os.sep)[0]
        if top in SKIPPED_TOP:
            dirnames[:] = []
            continue
        for name in filenames:
            if not name.endswith((".cpp", ".h", ".c")):
                continue
            rel = os.path.normpath(os.path.join(rel_dir, name)).replace(os.sep, "/")
            if is_test_file(rel):
                continue
            src_folder, src_rank = layer_of(rel)
            if src_folder is None:
                continue
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    dst_folder, dst_rank = layer_of(inc)
                    if dst_folder is None or dst_folder == src_folder:
                        continue
                    if dst_rank > src_rank:
                        problems.append(
                            f"{rel}:{lineno}: includes {inc} ({dst_folder}, above {src_folder} in the layers)")
                    elif apart(src_folder, dst_folder):
                        problems.append(f"{rel}:{lineno}: includes {inc}: {src_folder} and {dst_folder} share no code")


TARGET_CALL = re.compile(r"\b(qm_library|qm_executable)\s*\(\s*([A-Za-z0-9_.\-]+)(.*?)\)", re.S)


def cmake_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
        if rel_dir.split("/")[0] in SKIPPED_TOP:
            dirnames[:] = []
            continue
        if "CMakeLists.txt" in filenames:
            yield rel_dir, os.path.join(dirpath, "CMakeLists.txt")


def check_links(root, problems):
    # Which folder defines each library, then what each target links.
    defined = {}
    calls = []
    for rel_dir, path in cmake_files(root):
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for m in TARGET_CALL.finditer(text):
            kind, name, args = m.groups()
            if kind == "qm_library":
                defined[name] = rel_dir
            calls.append((rel_dir, name, args))
    for rel_dir, name, args in calls:
        src_folder, src_rank = layer_of(rel_dir)
        if src_folder is None:
            continue
        deps = []
        section = None
        for token in args.split():
            if token in ("SOURCES", "DEPS", "PUBLIC_DEPS"):
                section = token
            elif section in ("DEPS", "PUBLIC_DEPS"):
                deps.append(token)
        for dep in deps:
            if dep not in defined:
                continue
            dst_folder, dst_rank = layer_of(defined[dep])
            if dst_folder is None or dst_folder == src_folder:
                continue
            if dst_rank > src_rank:
                problems.append(f"{rel_dir}/CMakeLists.txt: {name} links {dep} ({dst_folder}, above {src_folder} in the layers)")
            elif apart(src_folder, dst_folder):
                problems.append(f"{rel_dir}/CMakeLists.txt: {name} links {dep}: {src_folder} and {dst_folder} share no code")


def check_named(root, problems):
    for name in sorted(os.listdir(root)):
        if name.startswith(".") or name in SKIPPED_TOP or not os.path.isdir(os.path.join(root, name)):
            continue
        named = any(f == name or f.startswith(name + "/") for _, folders in LAYERS for f in folders)
        if not named:
            problems.append(f"{name}/: a top-level folder without a rank in the layer table")


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    check_named(root, problems)
    check_includes(root, problems)
    check_links(root, problems)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} place(s) point up the layers (see scripts/check_layers.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
