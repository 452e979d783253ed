#!/usr/bin/env bash
# Writes the seed inputs of fuzz_fsck_replay (see its header for the input
# form): byte 0 = flags (1: also replay), then {where, u24 offset, length,
# bytes} patches, where 1 = inside $LogFile.
#   fuzz/fsck/make_replay_seeds.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/fuzz_fsck_replay
mkdir -p "$out"
seed() { printf "$2" > "$out/$1"; }
seed dump_intact '\x00'
seed replay_intact '\x01'
# The restart area's current LSN (page 0, restart area at 48).
seed replay_current_lsn '\x01\x01\x30\x00\x00\x08\xff\xff\xff\xff\x00\x00\x00\x00'
# The client restart LSN (client record at 48 + 64, field at 8), both pages.
seed replay_restart_lsn '\x01\x01\x78\x00\x00\x04\x10\x00\x00\x00\x01\x78\x10\x00\x04\x10\x00\x00\x00'
# Bytes in the first record page and in the tail copy (page 2).
seed replay_record_page '\x01\x01\x80\x40\x00\x08\x00\x00\x00\x00\xff\xff\x00\x00'
seed replay_tail_copy '\x01\x01\x40\x20\x00\x04\xff\xff\xff\x7f'
