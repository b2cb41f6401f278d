#!/usr/bin/env bash
# What a test run left behind, checked by CI after each suite:
#
#   leftovers.sh snapshot <file> <build>...  note the tree's files and the
#                                            shared objects there are now
#   leftovers.sh check <file> <build>...     fail when, since the snapshot,
#                                            the tests left shared objects,
#                                            files in the source tree, or
#                                            processes of the builds named
#
# Tests name their shared objects /dev/shm/velmora.t<pid>x<n>r<nonce>.*
# after the test process: an object of a test process that has ended, and
# that was not there before, was left behind. An object of a process still
# running belongs to a test of someone else's run and is not counted. Files:
# what `git status` shows beyond the snapshot (the build folders are
# ignored). Processes: any process whose program lies in one of the builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
what="$1"
file="$2"
shift 2
builds=("$@")

tree_files() { git -C "$ROOT" status --porcelain --untracked-files=all | sort; }
shm_objects() { ls /dev/shm 2>/dev/null | grep '^velmora\.t[0-9]' | sort || true; }

case "$what" in
  snapshot)
    { tree_files | sed 's/^/file /'; shm_objects | sed 's/^/shm /'; } >"$file"
    ;;
  check)
    failed=0
    new_files="$(comm -13 <(sed -n 's/^file //p' "$file") <(tree_files))"
    if [ -n "$new_files" ]; then
      printf 'leftovers: the tests left files in the source tree:\n%s\n' "$new_files" >&2
      failed=1
    fi
    left=()
    while read -r obj; do
      [ -n "$obj" ] || continue
      pid="${obj#velmora.t}"
      pid="${pid%%x*}"
      kill -0 "$pid" 2>/dev/null && continue # a test still running elsewhere
      left+=("$obj")
    done < <(comm -13 <(sed -n 's/^shm //p' "$file") <(shm_objects))
    if [ ${#left[@]} -gt 0 ]; then
      printf 'leftovers: the tests left %d shared object(s) in /dev/shm:\n' "${#left[@]}" >&2
      printf '  %s\n' "${left[@]}" >&2
      failed=1
    fi
    procs=()
    for exe in /proc/[0-9]*/exe; do
      target="$(readlink "$exe" 2>/dev/null)" || continue
      pid="${exe#/proc/}"
      pid="${pid%/exe}"
      for b in "${builds[@]}"; do
        b="$(cd "$b" 2>/dev/null && pwd)" || continue
        case "$target" in "$b"/*) procs+=("pid $pid: $target") ;; esac
      done
    done
    if [ ${#procs[@]} -gt 0 ]; then
      printf 'leftovers: processes of the tests still run:\n' >&2
      printf '  %s\n' "${procs[@]}" >&2
      failed=1
    fi
    exit "$failed"
    ;;
  *)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
