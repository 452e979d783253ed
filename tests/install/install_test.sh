#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and checks that exactly the named
# programs are installed, executable, in PREFIX/sbin, and exactly the named
# other files (the helper's service unit, the disk lab's programs) beside
# them; then the installed format and check tools make and check a small
# volume on their own, and mkfs(8) and fsck(8) find ours by the type qntfs.
#   install_test.sh CMAKE BUILD_DIR PROGRAM... [-- OTHER-FILE...]
set -euo pipefail
cmake=$1 build=$2
shift 2
want=() others=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  [ -n "$1" ] && want+=("$1")  # a program not built here is passed empty
  shift
done
[ $# -gt 0 ] && shift
for f in "$@"; do [ -n "$f" ] && others+=("$f"); done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "cmake --install failed"; }

for p in "${want[@]}"; do
  [ -f "$prefix/sbin/$p" ] || fail "$p is not in PREFIX/sbin"
  [ -x "$prefix/sbin/$p" ] || fail "$p in PREFIX/sbin is not executable"
done
expected=$( (printf 'sbin/%s\n' "${want[@]}"; [ ${#others[@]} = 0 ] || printf '%s\n' "${others[@]}") | sort)
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
if [ "$installed" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  fail "installed files differ from the programs (< missing, > not expected)"
fi

# The installed copies run by themselves: format an image, check it clean.
img=$work/volume.img
truncate -s 32M "$img"
"$prefix/sbin/mkfs.qntfs" -F -v Installed "$img" >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "the installed mkfs.qntfs failed"; }
"$prefix/sbin/fsck_quillmere" -n "$img" >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "the installed fsck_quillmere found the new volume unclean"; }
if [ -x "$prefix/sbin/fsck.qntfs" ]; then
  "$prefix/sbin/fsck.qntfs" -f -n "$img" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "the installed fsck.qntfs found the new volume unclean"; }
  grep -q "The volume appears to be consistent." "$work/log" ||
    { cat "$work/log" >&2; fail "fsck.qntfs did not pass on the checker's lines"; }
  # mkfs(8) and fsck(8) look for <tool>.<type> on the PATH; fsck takes the
  # type from the file-system table (its -t only filters).
  if command -v fsck >/dev/null && command -v mkfs >/dev/null; then
    PATH="$prefix/sbin:$PATH" mkfs -t qntfs -v ByType "$img" >"$work/log" 2>&1 ||
      { cat "$work/log" >&2; fail "mkfs -t qntfs failed"; }
    echo "$img $work/mnt qntfs noauto 0 2" >"$work/fstab"
    PATH="$prefix/sbin:$PATH" FSTAB_FILE="$work/fstab" fsck -t qntfs "$img" -- -f -n >"$work/log" 2>&1 ||
      { cat "$work/log" >&2; fail "fsck -t qntfs failed"; }
    grep -q "The volume appears to be consistent." "$work/log" ||
      { cat "$work/log" >&2; fail "fsck -t qntfs did not run fsck.qntfs"; }
  fi
fi
echo "install test: ${want[*]} installed in PREFIX/sbin and working"
