# shellcheck shell=bash
# Figures and table rows shared by the benchmark scripts (sourced).

# Median, minimum and maximum of numbers: "MEDIAN MIN MAX" (the median of an even count is the
# mean of the middle two).
bench_stats() {
  if [ $# -eq 0 ]; then
    echo "- - -"
    return
  fi
  printf '%s\n' "$@" | sort -g | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "- - -"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print m, v[1], v[NR]
    }'
}

# A number with DIGITS decimals. NUMBER DIGITS
bench_fmt() { awk -v x="$1" -v d="$2" 'BEGIN { if (x == "-") print "-"; else printf "%.*f\n", d, x }'; }

# A / B as "0.00×". A B
bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0 || a == "-" || b == "-") print "-"; else printf "%.2f×\n", a / b }'
}

# One table row from the values of both sides: the median and spread of Quorvin's, the median
# of the reference's, their ratio. MEASURE DIGITS TARGET "Q1 Q2..." "R1 R2..."
bench_row() {
  local measure=$1 digits=$2 target=$3 q r
  # shellcheck disable=SC2086  # lists of numbers
  read -r -a q < <(bench_stats $4)
  # shellcheck disable=SC2086
  read -r -a r < <(bench_stats $5)
  printf '| %s | %s | %s–%s | %s | %s | %s |\n' "$measure" \
    "$(bench_fmt "${q[0]}" "$digits")" "$(bench_fmt "${q[1]}" "$digits")" \
    "$(bench_fmt "${q[2]}" "$digits")" "$(bench_fmt "${r[0]}" "$digits")" \
    "$(bench_ratio "${q[0]}" "${r[0]}")" "$target"
}

bench_table_head() {
  echo '| measure | Quorvin median | spread (min–max) | reference median | ratio | target |'
  echo '|---|---|---|---|---|---|'
}

# The value of NAME in a line of NAME=VALUE words. LINE NAME
bench_field() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# Parses [--smoke] [--runs N] BUILD_DIR into BENCH_SMOKE (0/1), BENCH_RUNS, BENCH_BUILD.
bench_args() {
  BENCH_SMOKE=0
  BENCH_RUNS=""
  BENCH_BUILD=""
  while [ $# -gt 0 ]; do
    case $1 in
      --smoke) BENCH_SMOKE=1 ;;
      --runs)
        BENCH_RUNS=${2:?--runs needs a number}
        shift
        ;;
      -*)
        echo "unknown option $1" >&2
        return 2
        ;;
      *) BENCH_BUILD=$1 ;;
    esac
    shift
  done
  [ -n "$BENCH_BUILD" ] || {
    echo "usage: $0 [--smoke] [--runs N] BUILD_DIR" >&2
    return 2
  }
  BENCH_BUILD=$(cd "$BENCH_BUILD" && pwd)
  if [ -z "$BENCH_RUNS" ]; then
    if [ "$BENCH_SMOKE" = 1 ]; then BENCH_RUNS=1; else BENCH_RUNS=3; fi
  fi
}

bench_say() { printf '%s\n' "$*" >&2; }
