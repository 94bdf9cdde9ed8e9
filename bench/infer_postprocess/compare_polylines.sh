#!/usr/bin/env bash
# Today's polyline decoder against the same decoder at an earlier commit, side
# by side in one program (compare_polylines/compare_polylines.cpp), on the
# clean map of bench_decoders: 12 strokes 5 px wide at 0.9, 2048 x 2048 by
# default. Target: today's decoder within 1.5x the earlier one's time, on a
# quiet machine and on a busy one (--busy).
#
# Today's decoder is the built library (build/lib/liborvane_infer_core.so,
# brought up to date first unless --no-build). The earlier decoder comes from
# the repository's history and is compiled into the same program with its
# namespace renamed (compare_polylines/baseline.sh, shared with
# harness_polylines.sh); the temporary folder is removed on exit or
# interrupt.
#
# --busy N starts N processes spinning on the CPU, spread over the CPUs, for
# the duration of the run (stopped on exit, Ctrl-C or SIGTERM). --pin CPUS
# runs the program under taskset -c CPUS. The program prints the cores, the
# load before and after, and per decoder the minimum and median
# milliseconds, CPU time, fresh pages (minor faults) and preemptions per
# call, each call's figures and the lines found; then the ratio today /
# baseline and the verdict. It exits 0 whether the target is met or not.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=compare_polylines/baseline.sh
. "$(dirname "$0")/compare_polylines/baseline.sh"

usage="usage: $me [--rev REV] [--busy N] [--pin CPUS] [--no-build] [threads=1] [side=2048] [calls=7]"

help() {
  cat <<EOF
$usage

Times decode_polylines of the built library (today) against the same
decoder at commit REV (default 8e11590), alternating calls, on the clean
side x side map of bench_decoders (12 strokes 5 px wide at 0.9).

  --rev REV     the earlier commit (default 8e11590)
  --busy N      N CPU-spinning processes run alongside (default 0: none)
  --pin CPUS    run the program under taskset -c CPUS (e.g. 3 or 2-5)
  --no-build    use build/lib as it is (default: build orvane_infer_core first)
  threads       torch and OpenCV threads (default 1)
  side          map side in pixels (default 2048)
  calls         measured calls per decoder (default 7)
EOF
}

rev=8e11590
busy=0
pin=
build_first=1
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) help; exit 0 ;;
    --rev) [ $# -ge 2 ] || bad "--rev needs a value"; rev=$2; shift 2 ;;
    --rev=*) rev=${1#--rev=}; shift ;;
    --busy) [ $# -ge 2 ] || bad "--busy needs a value"; busy=$2; shift 2 ;;
    --busy=*) busy=${1#--busy=}; shift ;;
    --pin) [ $# -ge 2 ] || bad "--pin needs a value"; pin=$2; shift 2 ;;
    --pin=*) pin=${1#--pin=}; shift ;;
    --no-build) build_first=0; shift ;;
    --) shift; positional+=("$@"); break ;;
    -*) bad "unknown option '$1'" ;;
    *) positional+=("$1"); shift ;;
  esac
done
[ ${#positional[@]} -le 3 ] || bad "unexpected argument '${positional[3]}'"
whole --busy "$busy" 0 1024
busy=$((10#$busy))
threads=${positional[0]:-1}
side=${positional[1]:-2048}
calls=${positional[2]:-7}
whole threads "$threads" 1 1024
whole side "$side" 32 32768
whole calls "$calls" 1 100000
if [ -n "$pin" ]; then
  [[ $pin =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || bad "--pin: invalid value '$pin' (expected CPUs as taskset -c takes them)"
  command -v taskset >/dev/null || die "--pin needs taskset"
fi
commit_of "$rev" >/dev/null

# ---- Building ----------------------------------------------------------------------

if [ "$build_first" = 1 ]; then build_targets orvane_infer_core; fi
read_build
make_tmp
baseline_sources "$rev" "$tmp"
baseline_compile
compile_one "$tmp" obj/compare_polylines.o "$here/compare_polylines.cpp" -I"$root/src"
finish_compiles
program=$tmp/compare_polylines
link_program "$program" "$tmp"/obj/*.o

# ---- Running ------------------------------------------------------------------------

edited=$(edited_today)
echo "today: $lib/liborvane_infer_core.so, built $(date -r "$lib/liborvane_infer_core.so" '+%F %T');" \
  "HEAD $(git -C "$root" rev-parse --short HEAD)${edited:+, edited since: $edited}"
if [ "$busy" -gt 0 ]; then
  # Each burner spins in the shell's arithmetic and checks every few
  # milliseconds that this script is still there, so none outlives it even
  # when it is killed outright. They are spread over this script's CPUs, one
  # CPU each in turn: left free, the scheduler would move them off the CPU
  # the decoders run on, and the decoders would run as on a quiet machine.
  read -r -a cpus <<<"$(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
  for ((i = 0; i < busy; i++)); do
    spread=()
    if command -v taskset >/dev/null && [ ${#cpus[@]} -gt 0 ]; then spread=(taskset -c "${cpus[i % ${#cpus[@]}]}"); fi
    setsid "${spread[@]}" sh -c 'while kill -0 "$1" 2>/dev/null; do i=0; while [ $i -lt 20000 ]; do i=$((i + 1)); done; done' \
      burner $$ &
    pids+=($!)
  done
  echo "busy: $busy CPU-spinning processes running alongside${spread:+, spread over CPUs ${cpus[*]}}"
  sleep 1  # the burners settle on their cores
else
  echo "busy: none (quiet run)"
fi
cmd=("$program" "$threads" "$side" "$calls")
if [ -n "$pin" ]; then
  cmd=(taskset -c "$pin" "${cmd[@]}")
  echo "pinned to CPUs $pin"
fi
run "${cmd[@]}"
