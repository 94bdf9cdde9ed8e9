#!/usr/bin/env bash
# Today's polyline decoder against the same decoder at an earlier commit, side
# by side in one program (compare_polylines/compare_polylines.cpp), on the
# clean map of bench_decoders: 12 strokes 5 px wide at 0.9, 2048 x 2048 by
# default. Target: today's decoder within 1.5x the earlier one's time, on a
# quiet machine and on a busy one (--busy).
#
# Today's decoder is the built library (build/lib/liborvane_infer_core.so,
# brought up to date first unless --no-build). The earlier decoder's sources
# and every header of the repository they include are taken from the
# repository's history (git show REV:path) into a temporary folder in the
# build folder, removed on exit or interrupt. They compile with the
# library's own flags (read from the build's compile_commands.json) and
# their namespace renamed (-Dorvane=orvane_baseline), so that both decoders
# live in one program. The program is built here only, never by CMake: it
# needs the repository's history.
#
# --busy N starts N processes spinning on the CPU, spread over the CPUs, for
# the duration of the run (stopped on exit, Ctrl-C or SIGTERM). --pin CPUS
# runs the program under taskset -c CPUS. The program prints the cores, the
# load before and after, and per decoder the minimum and median
# milliseconds, CPU time, fresh pages (minor faults) and preemptions per
# call, each call's figures and the lines found; then the ratio today /
# baseline and the verdict. It exits 0 whether the target is met or not.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
here=$root/bench/infer_postprocess/compare_polylines
me=$(basename "$0")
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

bad() {
  echo "$me: $1" >&2
  echo "$usage" >&2
  exit 2
}

die() {
  echo "$me: $1" >&2
  exit 1
}

# A whole number from $3 to $4, else a usage error naming $1.
whole() {
  local what=$1 text=$2 lo=$3 hi=$4
  if ! [[ $text =~ ^[0-9]{1,6}$ ]] || ((10#$text < lo || 10#$text > hi)); then
    bad "$what: invalid value '$text' (expected a whole number from $lo to $hi)"
  fi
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
[ -z "$rev" ] && bad "--rev: empty revision"
commit=$(git -C "$root" rev-parse --verify --quiet "$rev^{commit}") || bad "--rev: '$rev' names no commit"

# ---- Cleanup: the temporary folder, the burners and the programs -------------

# Every program this script starts in the background runs in a session of its
# own (setsid), so that it and its children (a compiler's own steps) are
# stopped together by their process group. Ctrl-C reaches this script alone;
# the traps stop the rest.
tmp=
pids=()
stop() {  # pid...
  local p
  for p in "$@"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}
cleanup() {
  stop "${pids[@]}"
  pids=()
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command in the background in its own session and waits for it: a
# signal to this script is handled at once (bash runs a trap only once the
# command in the foreground has ended).
run() {
  setsid "$@" &
  pids+=($!)
  local rc=0
  wait $! || rc=$?
  unset 'pids[${#pids[@]}-1]'
  return $rc
}

# ---- Today's library and its flags --------------------------------------------

if [ "$build_first" = 1 ]; then
  echo "building orvane_infer_core (scripts/build)..." >&2
  log=$(mktemp "$build/.compare_polylines_build.XXXXXX" 2>/dev/null) || log=/dev/null
  if ! run "$root/scripts/build" orvane_infer_core >"$log" 2>&1; then
    [ "$log" != /dev/null ] && tail -n 30 "$log" >&2 && rm -f "$log"
    die "building orvane_infer_core failed (--no-build uses the library as it is)"
  fi
  [ "$log" != /dev/null ] && rm -f "$log"
fi
lib=$build/lib
[ -f "$lib/liborvane_infer_core.so" ] || die "no $lib/liborvane_infer_core.so: build it first (scripts/build orvane_infer_core)"
[ -f "$build/compile_commands.json" ] || die "no $build/compile_commands.json: configure the build first (scripts/build)"

# How the build compiles the post-processing sources: "unity" when it groups
# them into one translation unit (the unity build), else "single"; then the
# compiler and its flags: the Release optimisation, defines
# (ORVANE_HAVE_XIMGPROC, torch's) and system include folders, without the
# output, input, precompiled header and the include folder of today's
# sources (each side adds its own).
compile_text=$(/usr/bin/python3 - "$build/compile_commands.json" "$root/src" <<'EOF'
import json, shlex, sys
entries, src = json.load(open(sys.argv[1])), sys.argv[2]
pick = [e for e in entries if "/infer_postprocess.dir/" in e.get("command", " ".join(e.get("arguments", [])))
        or e["file"].startswith(src + "/orvane_infer/postprocess/")]
if not pick:
    sys.exit("no post-processing source in compile_commands.json")
args = pick[0].get("arguments") or shlex.split(pick[0]["command"])
out, skip = ["unity" if "/Unity/" in pick[0]["file"] else "single", args[0]], False
for a in args[1:]:
    if skip:
        skip = False
    elif a in ("-o", "-c", "-include", "-I"):
        skip = True
    elif a == "-Winvalid-pch" or a == "-I" + src or a.endswith("_EXPORTS") or a == pick[0]["file"]:
        pass
    else:
        out.append(a)
print("\n".join(out))
EOF
) || die "cannot read the compile flags from $build/compile_commands.json"
mapfile -t compile <<<"$compile_text"
grouping=${compile[0]}
cxx=${compile[1]}
flags=("${compile[@]:2}")
launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi

# Torch's and OpenCV's library folders, from the build's cache.
cache_path() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }
torch_lib=$(dirname "$(cache_path c10_LIBRARY)")
opencv_dir=$(cache_path OpenCV_DIR)
opencv_lib=$(cd "$opencv_dir/../.." 2>/dev/null && pwd) || opencv_lib=$torch_lib

# ---- The earlier decoder's sources ------------------------------------------------

tmp=$(mktemp -d "$build/.compare_polylines.XXXXXX")
mkdir -p "$tmp/obj"

# Copies repository file $1 (a path from the top) at the earlier commit into
# the temporary folder, then every repository header it includes ("..."
# includes found under src/ or beside the file), recursively.
fetch() {
  local path=$1 inc dir
  [ -f "$tmp/rev/$path" ] && return 0
  mkdir -p "$tmp/rev/$(dirname "$path")"
  git -C "$root" show "$commit:$path" >"$tmp/rev/$path" || die "$path is missing at $rev"
  dir=$(dirname "$path")
  while IFS= read -r inc; do
    if git -C "$root" cat-file -e "$commit:src/$inc" 2>/dev/null; then
      fetch "src/$inc"
    elif git -C "$root" cat-file -e "$commit:$dir/$inc" 2>/dev/null; then
      fetch "$dir/$inc"
    fi  # else a generated or system header: the build's include folders have it
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$tmp/rev/$path")
}

# The decoder's translation units: the decoder, its steps (skeleton, stroke
# tracing where the revision has it, stitching), the detection records and
# the map type's accessors (preprocess.cpp). A file the revision lacks is
# skipped; a missing piece shows as an undefined orvane_baseline symbol.
pp=src/orvane_infer/postprocess
units=()
for name in polylines skeleton strokes stitch detection preprocess; do
  if git -C "$root" cat-file -e "$commit:$pp/$name.cpp" 2>/dev/null; then
    fetch "$pp/$name.cpp"
    units+=("$name")
  fi
done
[ -f "$tmp/rev/$pp/polylines.cpp" ] || die "$rev has no $pp/polylines.cpp"

short=$(git -C "$root" rev-parse --short "$commit")
label=${rev//[^A-Za-z0-9._~^@\/-]/?}  # printed by the program: no quotes
[ "$label" = "$short" ] || label="$label = $short"
echo "baseline $label: ${units[*]/%/.cpp} and $(find "$tmp/rev" -name '*.h' | wc -l) headers;" \
  "compiling ($grouping translation unit$([ "$grouping" = unity ] || echo s))..." >&2

# ---- Compiling and linking ---------------------------------------------------------

# ccache sees paths relative to the temporary folder, so a second run hits.
export CCACHE_BASEDIR=$tmp
export CCACHE_NOHASHDIR=true
baseline_flags=(-Dorvane=orvane_baseline -I"$tmp/rev/src")

# Starts compiling source $2 into object $1 (relative to the temporary
# folder) with the common flags and flags $3...; its messages go to $1.log.
compile_one() {
  local out=$1 src=$2
  shift 2
  (cd "$tmp" && exec setsid "${launcher[@]}" "$cxx" "${flags[@]}" "$@" -c "$src" -o "$out") >"$tmp/$out.log" 2>&1 &
  pids+=($!)
  jobs+=("$!:$(basename "$src")")
}

jobs=()
baseline_objs=()
if [ "$grouping" = unity ]; then
  # As the library's build does: the decoder's sources in one translation
  # unit, in the order of their names (so one file's functions inline into
  # another's as they do in the library).
  for name in $(printf '%s\n' "${units[@]}" | sort); do
    echo "#include \"rev/$pp/$name.cpp\""
  done >"$tmp/baseline_unity.cpp"
  compile_one obj/baseline_unity.o baseline_unity.cpp "${baseline_flags[@]}"
  baseline_objs+=("$tmp/obj/baseline_unity.o")
else
  for name in "${units[@]}"; do
    compile_one "obj/$name.o" "rev/$pp/$name.cpp" "${baseline_flags[@]}"
    baseline_objs+=("$tmp/obj/$name.o")
  done
fi
compile_one obj/baseline_decoder.o "$here/baseline_decoder.cpp" "${baseline_flags[@]}" \
  "-DBASELINE_REVISION=\"$label\""
compile_one obj/compare_polylines.o "$here/compare_polylines.cpp" -I"$root/src"
failed=0
for j in "${jobs[@]}"; do
  if ! wait "${j%%:*}"; then
    echo "$me: compiling ${j#*:} failed:" >&2
    failed=1
  fi
done
pids=()
if [ "$failed" = 1 ]; then
  cat "$tmp"/obj/*.log >&2
  exit 1
fi

# Every global the earlier code defines must be its own (renamed) or a weak
# template copy: a strong definition with today's name would take the
# library's place in the whole program.
clash=$(nm -C --defined-only --extern-only "${baseline_objs[@]}" |
  awk '$2 ~ /^[TDBRC]$/' | grep -v 'orvane_baseline' || true)
[ -z "$clash" ] || die "the earlier sources define names of today's library:
$clash"

program=$tmp/compare_polylines
if ! (cd "$tmp" && "$cxx" -O2 -fopenmp obj/*.o -o "$program" \
  -L"$lib" -Wl,-rpath,"$lib" -lorvane_infer_core \
  -L"$torch_lib" -Wl,-rpath,"$torch_lib" -ltorch_cpu -lc10 \
  -L"$opencv_lib" -lopencv_imgproc -lopencv_core) >"$tmp/link.log" 2>&1; then
  cat "$tmp/link.log" >&2
  die "linking failed (an undefined orvane_baseline symbol is a source the earlier decoder needs)"
fi

# ---- Running ------------------------------------------------------------------------

# Today's decoder files that differ from HEAD in the working tree (the library
# is built from the working tree).
edited=$(cd "$root" && git diff --name-only HEAD -- "$pp"/{polylines,skeleton,strokes,stitch,detection,preprocess}.cpp \
  "$pp"/{mask,postprocess,detection}.h | xargs -r -n 1 basename | tr '\n' ' ')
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
