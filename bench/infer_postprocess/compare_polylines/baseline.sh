# shellcheck shell=bash
# The machinery that builds a program around the polyline decoder of an
# earlier commit, sourced by compare_polylines.sh and harness_polylines.sh
# (the sourcing script sets its usage line first). Sets root (the
# repository), build (the build folder), here (this folder) and me (the
# script's name).
#
# Today's decoder is the built library (build/lib/liborvane_infer_core.so).
# The earlier decoder's sources and every header of the repository they
# include are taken from the repository's history (git show REV:path) into a
# temporary folder in the build folder, removed on exit or interrupt. They
# compile with the library's own flags (read from the build's
# compile_commands.json) and their namespace renamed
# (-Dorvane=orvane_baseline), so that both decoders live in one program.
# Such programs are built here only, never by CMake: they need the history.

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
here=$root/bench/infer_postprocess/compare_polylines
me=$(basename "$0")

# ---- Messages -------------------------------------------------------------------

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

# The commit named by $1, else a usage error.
commit_of() {
  [ -z "$1" ] && bad "--rev: empty revision"
  git -C "$root" rev-parse --verify --quiet "$1^{commit}" || bad "--rev: '$1' names no commit"
}

# ---- Cleanup: the temporary folder and the programs ------------------------------

# Every program started in the background runs in a session of its own
# (setsid), so that it and its children (a compiler's own steps) are stopped
# together by their process group. Ctrl-C reaches the script alone; the traps
# stop the rest.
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
# signal to the script is handled at once (bash runs a trap only once the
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

# Builds targets $@ with scripts/build, its messages shown only on failure.
build_targets() {
  echo "building $* (scripts/build)..." >&2
  local log
  log=$(mktemp "$build/.${me%.sh}_build.XXXXXX" 2>/dev/null) || log=/dev/null
  if ! run "$root/scripts/build" "$@" >"$log" 2>&1; then
    [ "$log" != /dev/null ] && tail -n 30 "$log" >&2 && rm -f "$log"
    die "building $* failed (--no-build uses the library as it is)"
  fi
  [ "$log" != /dev/null ] && rm -f "$log"
}

# Sets lib (today's library folder); grouping, "unity" when the build groups
# the post-processing sources into one translation unit (the unity build),
# else "single"; cxx and flags, the compiler and its flags for them: the
# Release optimisation, defines (ORVANE_HAVE_XIMGPROC, torch's) and system
# include folders, without the output, input, precompiled header and the
# include folder of today's sources (each side adds its own); launcher
# (ccache where there is one); torch_lib and opencv_lib, the libraries'
# folders.
read_build() {
  lib=$build/lib
  [ -f "$lib/liborvane_infer_core.so" ] || die "no $lib/liborvane_infer_core.so: build it first (scripts/build orvane_infer_core)"
  [ -f "$build/compile_commands.json" ] || die "no $build/compile_commands.json: configure the build first (scripts/build)"
  local compile_text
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
  local opencv_dir
  opencv_dir=$(cache_path OpenCV_DIR)
  opencv_lib=$(cd "$opencv_dir/../.." 2>/dev/null && pwd) || opencv_lib=$torch_lib
}

# The temporary folder, named for the script. ccache sees paths relative to
# it, so a second run hits.
make_tmp() {
  tmp=$(mktemp -d "$build/.${me%.sh}.XXXXXX")
  export CCACHE_BASEDIR=$tmp
  export CCACHE_NOHASHDIR=true
}

# "file file ... " of today's decoder files that differ from HEAD in the
# working tree (the library is built from the working tree).
pp=src/orvane_infer/postprocess
edited_today() {
  (cd "$root" && git diff --name-only HEAD -- "$pp"/{polylines,skeleton,strokes,stitch,detection,preprocess}.cpp \
    "$pp"/{mask,postprocess,detection}.h | xargs -r -n 1 basename | tr '\n' ' ')
}

# ---- The earlier decoder's sources ------------------------------------------------

# Copies repository file $1 (a path from the top) at commit $commit into
# $work/rev, then every repository header it includes ("..." includes found
# under src/ or beside the file), recursively.
fetch() {
  local path=$1 inc dir
  [ -f "$work/rev/$path" ] && return 0
  mkdir -p "$work/rev/$(dirname "$path")"
  git -C "$root" show "$commit:$path" >"$work/rev/$path" || die "$path is missing at $rev"
  dir=$(dirname "$path")
  while IFS= read -r inc; do
    if git -C "$root" cat-file -e "$commit:src/$inc" 2>/dev/null; then
      fetch "src/$inc"
    elif git -C "$root" cat-file -e "$commit:$dir/$inc" 2>/dev/null; then
      fetch "$dir/$inc"
    fi  # else a generated or system header: the build's include folders have it
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$work/rev/$path")
}

# Fetches the decoder of revision $1 into folder $2 (made) and sets rev,
# commit, work, units, common_units and label (the revision as given, and its
# short hash when that differs). The decoder's translation units: the decoder, its
# steps (skeleton, stroke tracing where the revision has it, stitching), the
# detection records and the map type's accessors (preprocess.cpp). A file
# the revision lacks is skipped; a missing piece shows as an undefined
# orvane_baseline symbol.
baseline_sources() {
  rev=$1
  work=$2
  commit=$(commit_of "$rev")
  mkdir -p "$work/obj"
  units=()
  local name short
  for name in polylines skeleton strokes stitch detection preprocess; do
    if git -C "$root" cat-file -e "$commit:$pp/$name.cpp" 2>/dev/null; then
      fetch "$pp/$name.cpp"
      units+=("$name")
    fi
  done
  [ -f "$work/rev/$pp/polylines.cpp" ] || die "$rev has no $pp/polylines.cpp"
  # The shared helpers the decoder calls are renamed with it: each fetched
  # header of src/common with a source beside it brings that source (and the
  # headers it includes) along, until none is left.
  common_units=()
  local more=1 header base
  while [ "$more" = 1 ]; do
    more=0
    for header in "$work"/rev/src/common/*.h; do
      [ -f "$header" ] || continue
      base=$(basename "$header" .h)
      [ -f "$work/rev/src/common/$base.cpp" ] && continue
      if git -C "$root" cat-file -e "$commit:src/common/$base.cpp" 2>/dev/null; then
        fetch "src/common/$base.cpp"
        common_units+=("$base")
        more=1
      fi
    done
  done
  short=$(git -C "$root" rev-parse --short "$commit")
  label=${rev//[^A-Za-z0-9._~^@\/-]/?}  # printed by the programs: no quotes
  [ "$label" = "$short" ] || label="$label = $short"
  echo "baseline $label: ${units[*]/%/.cpp}${common_units[*]:+, common/ ${common_units[*]/%/.cpp}} and" \
    "$(find "$work/rev" -name '*.h' | wc -l) headers;" \
    "compiling ($grouping translation unit$([ "$grouping" = unity ] || echo s))..." >&2
}

# ---- Compiling and linking ---------------------------------------------------------

# Starts compiling source $3 into object $2 (relative to folder $1) with the
# common flags and flags $4...; its messages go to $2.log.
jobs=()
compile_one() {
  local dir=$1 out=$2 src=$3
  shift 3
  (cd "$dir" && exec setsid "${launcher[@]}" "$cxx" "${flags[@]}" "$@" -c "$src" -o "$out") >"$dir/$out.log" 2>&1 &
  pids+=($!)
  jobs+=("$!:$dir/$out:$(basename "$src")")
}

# Starts compiling the fetched decoder into $work/obj: its objects are
# baseline_objs, and baseline_decoder.o its entry.
baseline_compile() {
  local baseline_flags=(-Dorvane=orvane_baseline -I"$work/rev/src") name
  baseline_objs=()
  if [ "$grouping" = unity ]; then
    # As the library's build does: the decoder's sources in one translation
    # unit, in the order of their names (so one file's functions inline into
    # another's as they do in the library).
    for name in $(printf '%s\n' "${units[@]}" | sort); do
      echo "#include \"rev/$pp/$name.cpp\""
    done >"$work/baseline_unity.cpp"
    compile_one "$work" obj/baseline_unity.o baseline_unity.cpp "${baseline_flags[@]}"
    baseline_objs+=("$work/obj/baseline_unity.o")
  else
    for name in "${units[@]}"; do
      compile_one "$work" "obj/$name.o" "rev/$pp/$name.cpp" "${baseline_flags[@]}"
      baseline_objs+=("$work/obj/$name.o")
    done
  fi
  for name in "${common_units[@]}"; do
    compile_one "$work" "obj/common_$name.o" "rev/src/common/$name.cpp" "${baseline_flags[@]}"
    baseline_objs+=("$work/obj/common_$name.o")
  done
  compile_one "$work" obj/baseline_decoder.o "$here/baseline_decoder.cpp" "${baseline_flags[@]}" \
    "-DBASELINE_REVISION=\"$label\""
}

# Waits for the compiles started; on a failure prints their messages and
# exits. Then checks that every global the earlier code defines is its own
# (renamed) or a weak template copy: a strong definition with today's name
# would take the library's place in the whole program.
finish_compiles() {
  local j failed=0 path
  for j in "${jobs[@]}"; do
    if ! wait "${j%%:*}"; then
      echo "$me: compiling ${j##*:} failed:" >&2
      failed=1
    fi
  done
  if [ "$failed" = 1 ]; then
    for j in "${jobs[@]}"; do
      path=${j#*:}
      cat "${path%:*}.log" >&2
    done
    exit 1
  fi
  jobs=()
  pids=()
  local clash
  clash=$(nm -C --defined-only --extern-only "${baseline_objs[@]}" |
    awk '$2 ~ /^[TDBRC]$/' | grep -v 'orvane_baseline' || true)
  [ -z "$clash" ] || die "the earlier sources define names of today's library:
$clash"
}

# Links program $1 from objects $2... with today's library, torch and
# OpenCV's core and imgproc, and libraries extra_libs.
extra_libs=()
link_program() {
  local program=$1
  shift
  if ! "$cxx" -O2 -fopenmp "$@" -o "$program" \
    -L"$lib" -Wl,-rpath,"$lib" -lorvane_infer_core "${extra_libs[@]}" \
    -L"$torch_lib" -Wl,-rpath,"$torch_lib" -ltorch_cpu -lc10 \
    -L"$opencv_lib" -lopencv_imgproc -lopencv_core >"$program.link.log" 2>&1; then
    cat "$program.link.log" >&2
    die "linking failed (an undefined orvane_baseline symbol is a source the earlier decoder needs)"
  fi
}
