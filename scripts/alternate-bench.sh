#!/bin/sh
# Runs two builds of one benchmark program in turn, PAIRS times, and prints
# the counter of each run and the differences of the pairs (B less A): their
# median, mean and standard deviation. On a shared machine, runs a minute
# apart move by more than most changes do; two runs side by side move
# together, so their difference resolves what medians of separate runs
# cannot.
#
#   scripts/alternate-bench.sh PAIRS FILTER COUNTER PROGRAM_A PROGRAM_B
#
# e.g. scripts/alternate-bench.sh 20 BM_DBwrite_hashed x_floor_150ns \
#          /tmp/before/bench_write_bench build/bench/bench_write_bench
set -eu
if [ $# -ne 5 ]; then
  echo "usage: $0 PAIRS FILTER COUNTER PROGRAM_A PROGRAM_B" >&2
  exit 2
fi
pairs=$1 filter=$2 counter=$3 a=$4 b=$5
for p in "$a" "$b"; do
  if [ ! -x "$p" ]; then
    echo "$0: $p is not a program" >&2
    exit 2
  fi
done
# One run's counter, or nothing when the run printed none.
value() {
  "$1" --benchmark_filter="$filter" 2>&1 | tr ' ' '\n' | sed -n "s/^$counter=//p" | head -n 1
}
i=0
while [ "$i" -lt "$pairs" ]; do
  i=$((i + 1))
  va=$(value "$a")
  vb=$(value "$b")
  if [ -z "$va" ] || [ -z "$vb" ]; then
    echo "$0: pair $i: no $counter printed" >&2
    exit 1
  fi
  echo "$i $va $vb"
done | awk -v counter="$counter" '
  { print; d[NR] = $3 - $2; sa += $2; sb += $3; n = NR }
  END {
    if (n == 0) exit 1
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (d[j] < d[i]) { t = d[i]; d[i] = d[j]; d[j] = t }
    median = n % 2 ? d[(n + 1) / 2] : (d[n / 2] + d[n / 2 + 1]) / 2
    for (i = 1; i <= n; i++) { s += d[i] }
    mean = s / n
    for (i = 1; i <= n; i++) { v += (d[i] - mean) ^ 2 }
    sd = n > 1 ? sqrt(v / (n - 1)) : 0
    printf "%s: A mean %.4f, B mean %.4f; B less A over %d pairs: median %.4f, mean %.4f, sd %.4f\n", counter, sa / n, sb / n, n, median, mean, sd
  }'
