#!/usr/bin/env bash
# Runs one test program of the sanitizer build (-DVELMORA_SANITIZE=ON):
# ctest starts every test through this script.
#
# Every process the test starts (forked children, the daemons and host
# programs it spawns) writes its sanitizer reports into a folder of this
# run's own, so that a report from a child whose output or exit status the
# test does not look at is still seen. Any report fails the test, and the
# report is printed under the test's name. Extra options can be added
# through ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS as usual.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
logs="$(mktemp -d "${TMPDIR:-/tmp}/velmora-san.XXXXXX")"
trap 'rm -rf "$logs"' EXIT

# halt_on_error: the first fault ends the process. use_sigaltstack=0: the
# engine installs its own fault handlers and alternate stack. The link-order
# check and pam_wrapper's deep binding would stop the logon tests, which
# preload pam_wrapper.
common="halt_on_error=1:print_summary=1:log_path=$logs/report"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:use_sigaltstack=0:verify_asan_link_order=0:${ASAN_OPTIONS:+$ASAN_OPTIONS:}$common"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$common"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:+$LSAN_OPTIONS:}$common"
export UID_WRAPPER_DISABLE_DEEPBIND=1

rc=0
"$@" || rc=$?

shopt -s nullglob
# A report holding nothing but the leak checker's notice that it could not
# stop a thread (it warns that false leaks are possible, and lists none) is
# no finding: a thread ending while the checker runs at exit gives it.
reports=()
for r in "$logs"/report*; do
  if grep -qv -e '^==[0-9]*==Running thread [0-9]* was not suspended\. False leaks are possible\.$' -e '^$' "$r"; then
    reports+=("$r")
  fi
done
if [ ${#reports[@]} -gt 0 ]; then
  for r in "${reports[@]}"; do
    printf '\n==== sanitizer report (%s, pid %s) ====\n' "$(basename "$1")" "${r##*.}" >&2
    cat "$r" >&2
  done
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
