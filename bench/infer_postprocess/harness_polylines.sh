#!/usr/bin/env bash
# The polyline decoder's quality harness (polyline_harness.h: its families of
# synthetic maps and its judge) on the decoder of earlier commits and on
# today's, then their figures side by side: right/total per family, the
# total, and the seconds each run took.
#
# Today's decoder is bench_polyline_harness of the build (brought up to date
# first unless --no-build), that is the working tree as built: to measure a
# commit exactly, name it with --rev. Each earlier decoder comes from the
# repository's history and is compiled into the harness program with its
# namespace renamed (compare_polylines/baseline.sh, shared with
# compare_polylines.sh; compare_polylines/harness_baseline.cpp is the
# program); the temporary folder is removed on exit, Ctrl-C or SIGTERM.
#
# Each run prints its own output (per family right/total, with --wrong the
# wrong maps and why) under a line naming the decoder; the table comes last.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=compare_polylines/baseline.sh
. "$(dirname "$0")/compare_polylines/baseline.sh"

usage="usage: $me [--rev REV]... [--no-today] [--no-build] [threads=1] [--family NAME] [--wrong] [--png DIR]"

help() {
  cat <<EOF
$usage

Runs the polyline harness on the decoder at each commit REV (default
8e11590) and on today's (bench_polyline_harness of the build), and prints
right/total per family side by side.

  --rev REV      an earlier commit; may be given more than once (default 8e11590)
  --no-today     leave today's decoder out
  --no-build     use the build as it is (default: build bench_polyline_harness,
                 or orvane_infer_core with --no-today, first)
  threads        maps decoded side by side (default 1)
  --family NAME  run one family (bench_polyline_harness --list names them)
  --wrong        print each wrong map's name and what is wrong
  --png DIR      draw the wrong maps into DIR/<decoder> (DIR/8e11590,
                 DIR/today, ...), created when missing; nothing is deleted
EOF
}

revs=()
today=1
build_first=1
threads=
options=()
png=
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) help; exit 0 ;;
    --rev) [ $# -ge 2 ] || bad "--rev needs a value"; revs+=("$2"); shift 2 ;;
    --rev=*) revs+=("${1#--rev=}"); shift ;;
    --no-today) today=0; shift ;;
    --no-build) build_first=0; shift ;;
    --family) [ $# -ge 2 ] || bad "--family needs a value"; options+=(--family "$2"); shift 2 ;;
    --family=*) options+=(--family "${1#--family=}"); shift ;;
    --wrong) options+=(--wrong); shift ;;
    --png) [ $# -ge 2 ] || bad "--png needs a value"; png=$2; shift 2 ;;
    --png=*) png=${1#--png=}; shift ;;
    -*) bad "unknown option '$1'" ;;
    *) [ -z "$threads" ] || bad "unexpected argument '$1'"; threads=$1; shift ;;
  esac
done
threads=${threads:-1}
whole threads "$threads" 1 1024
[ ${#revs[@]} -gt 0 ] || revs=(8e11590)
for r in "${revs[@]}"; do commit_of "$r" >/dev/null; done

# ---- Building ----------------------------------------------------------------------

today_program=$build/bin/bench_polyline_harness
if [ "$build_first" = 1 ]; then
  if [ "$today" = 1 ]; then build_targets bench_polyline_harness; else build_targets orvane_infer_core; fi
fi
[ "$today" = 0 ] || [ -x "$today_program" ] || die "no $today_program: build it first (scripts/build bench_polyline_harness)"
read_build
make_tmp
# The program's own part is the same for every revision: compiled once.
mkdir -p "$tmp/obj"
compile_one "$tmp" obj/harness_baseline.o "$here/harness_baseline.cpp" -I"$root/src"
# One revision at a time: a few compiler processes, not one per revision.
programs=()
names=()
extra_libs=(-lorvane_common -lopencv_imgcodecs)
for i in "${!revs[@]}"; do
  baseline_sources "${revs[$i]}" "$tmp/$i"
  baseline_compile
  finish_compiles
  link_program "$tmp/$i/polyline_harness" "${baseline_objs[@]}" "$tmp/$i/obj/baseline_decoder.o" \
    "$tmp/obj/harness_baseline.o"
  programs+=("$tmp/$i/polyline_harness")
  names+=("$(git -C "$root" rev-parse --short "$commit")")
done
if [ "$today" = 1 ]; then
  programs+=("$today_program")
  names+=(today)
  edited=$(edited_today)
  echo "today: $today_program, built $(date -r "$today_program" '+%F %T');" \
    "HEAD $(git -C "$root" rev-parse --short HEAD)${edited:+, edited since: $edited}"
fi

# ---- Running ------------------------------------------------------------------------

seconds=()
outputs=()
for i in "${!programs[@]}"; do
  args=("$threads" "${options[@]}")
  [ -z "$png" ] || args+=(--png "$png/${names[$i]}")
  echo
  start=$(date +%s.%N)
  rc=0
  run "${programs[$i]}" "${args[@]}" >"$tmp/out.$i" || rc=$?
  end=$(date +%s.%N)
  cat "$tmp/out.$i"
  outputs+=("$tmp/out.$i")
  [ "$rc" = 0 ] || die "the harness on ${names[$i]} failed (exit status $rc)"
  seconds+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')")
  echo "(${names[$i]}: the run took ${seconds[$i]} s)"
done

# The table: the families in the order of the first run's output.
echo
for i in "${!programs[@]}"; do echo "${names[$i]} ${seconds[$i]}"; done >"$tmp/columns"
awk '
  FNR == 1 { file++ }
  FILENAME ~ /columns$/ { name[FNR] = $1; secs[FNR] = $2; n = FNR; next }
  NF == 2 && $2 ~ /^[0-9]+\/[0-9]+$/ {
    if (!(($1) in seen)) { seen[$1] = 1; order[++rows] = $1 }
    cell[$1, file - 1] = $2
  }
  END {
    printf "%-18s", "family"
    for (c = 1; c <= n; c++) printf " %10s", name[c]
    printf "\n"
    for (r = 1; r <= rows; r++) {
      printf "%-18s", order[r]
      for (c = 1; c <= n; c++) printf " %10s", ((order[r], c) in cell) ? cell[order[r], c] : "-"
      printf "\n"
    }
    printf "%-18s", "seconds"
    for (c = 1; c <= n; c++) printf " %10s", secs[c]
    printf "\n"
  }' "$tmp/columns" "${outputs[@]}"
