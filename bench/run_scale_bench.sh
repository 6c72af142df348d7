#!/usr/bin/env bash
# Scale benchmark: wall time, CPU time, peak memory and bytes per voxel of every fusion method at
# one thread and at all threads, on clinical-size cases, plus the thread scaling of method 5.
#
# Cases (made once in the work folder, never in the repository):
#   pt4x2     the registered pt4 case upsampled 2x per axis (256^3, 10 atlases) by upsample_case.py
#   phantom   a vozPhantom case of 512 x 512 x 256 voxels of 0.6 mm with 20 atlases (a chest-wide
#             field of view; the heart fills about a fifth of it across)
#   phantom30 the same with 30 atlases (for method 2's memory; 7.6 GB of inputs)
#
# Usage: bench/run_scale_bench.sh [Pt4CaseFolder]
#   Pt4CaseFolder defaults to $KIV_FUSION_CASE, else ../shared/data/openkbp-registered/pt4 next
#   to the repository; without it the pt4x2 case is skipped.
# Environment:
#   KIV_BUILD_DIR     build folder (default build; build in Release first)
#   KIV_SCALE_WORK    work folder for the cases and outputs (default /tmp/kiv_scale)
#   KIV_CASES         cases to run (default "pt4x2 phantom phantom30")
#   KIV_METHODS       runs (default "5 5x2 1 ct 2 3x2 4"): 1 -method1, 2 -method2 2 2, 3 -method3 1 1,
#                     3x2 -method3 2 2, 4 -method4 1 1, 5 -method5 1 1, 5x2 -method5 2 2, ct -preset ct
#   KIV_METHODS_30    runs on phantom30 (default "5 2")
#   KIV_THREADS       "all threads" (default: nproc)
#   KIV_RUN_THREADS   thread counts of the table (default "1 $KIV_THREADS")
#   KIV_SCALING       thread counts of the method-5 scaling on pt4x2 (default "1 2 4 8 16";
#                     empty: none)
#   KIV_COMPARE_TOOL  another build of the tool (for example main's) run after each run, for
#                     "before" rows at the thread counts of KIV_COMPARE_THREADS (default: all)
#   KIV_EXTRA         extra options for every run (for example -saveprob)
# Every figure comes from /usr/bin/time -v; the machine's one-minute load average is printed with
# each run, since other work on the machine slows the runs, and each time is also given as a ratio
# to -method5 1 1 in the same table at the same thread count (when that run is in the list) and,
# above one thread, as the speed-up over the same run's one-thread row. "est GB" is the memory the
# run estimated before its large arrays (its debug line), marked "<" where the peak exceeded it.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
pt4="${1:-${KIV_FUSION_CASE:-$repo/../shared/data/openkbp-registered/pt4}}"
build="${KIV_BUILD_DIR:-$repo/build}"
[[ "$build" = /* ]] || build="$repo/$build"
tool="$build/src/app/vozOdudoVudi"
phantom_tool="$build/src/app/vozPhantom"
work="${KIV_SCALE_WORK:-/tmp/kiv_scale}"
cases="${KIV_CASES:-pt4x2 phantom phantom30}"
methods="${KIV_METHODS:-5 5x2 1 ct 2 3x2 4}"
methods30="${KIV_METHODS_30:-5 2}"
all="${KIV_THREADS:-$(nproc)}"
run_threads="${KIV_RUN_THREADS:-1 $all}"
compare_threads="${KIV_COMPARE_THREADS:-$all}"
scaling="${KIV_SCALING-1 2 4 8 16}"
extra="${KIV_EXTRA:-}"
python=/usr/bin/python3

for f in "$tool" "$phantom_tool" /usr/bin/time "$python"; do
  [ -x "$f" ] || { echo "bench: $f is missing (build first: bash scripts/setup.sh build)" >&2; exit 1; }
done
mkdir -p "$work"

method_options() {
  case "$1" in
    1) echo "-method1" ;;
    2) echo "-method2 2 2" ;;
    3) echo "-method3 1 1" ;;
    3x2) echo "-method3 2 2" ;;
    4) echo "-method4 1 1" ;;
    5) echo "-method5 1 1" ;;
    5x2) echo "-method5 2 2" ;;
    ct) echo "-preset ct" ;;
    *) echo "bench: unknown run $1" >&2; echo "-unknown-run" ;;
  esac
}

# Writes the case folder of one case name, when missing; prints nothing on success.
make_case() {
  local name="$1" dir="$work/$1"
  # target_ct.nii.gz is written last, so a case cut short is made again.
  [ -f "$dir/target_ct.nii.gz" ] && [ -f "$dir/atlas_labels.txt" ] && return 0
  case "$name" in
    pt4x2)
      [ -f "$pt4/atlas_labels.txt" ] || { echo "bench: no pt4 case at $pt4; pt4x2 skipped" >&2; return 1; }
      echo "bench: upsampling $pt4 into $dir" >&2
      "$python" "$repo/bench/upsample_case.py" "$pt4" "$dir" 2 ;;
    phantom|phantom30)
      local n=20
      [ "$name" = phantom30 ] && n=30
      echo "bench: writing the 512 x 512 x 256 phantom (0.6 mm) with $n atlases into $dir" >&2
      "$phantom_tool" "$dir" -atlases "$n" -size 512 512 256 -spacing 0.6 -seed 1 >/dev/null
      # The fusion tool reads the phantom's names through these two files.
      cp "$dir/target_image.nii.gz" "$dir/target_ct.nii.gz"
      cp "$dir/atlas_images.txt" "$dir/atlas_ct.txt" ;;
  esac
}

# "voxels atlases" of a case folder.
case_size() {
  "$python" - "$1" <<'PY'
import sys, nibabel as nib
d = sys.argv[1]
shape = nib.load(d + "/target_ct.nii.gz").shape
n = sum(1 for line in open(d + "/atlas_labels.txt") if line.strip() and not line.startswith("#"))
v = 1
for s in shape: v *= s
print(v, n)
PY
}

# Prints "wall cpu rss_kb" from a /usr/bin/time -v report.
time_figures() {
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; wall = s }
              /User time/ { cpu += $2 } /System time/ { cpu += $2 }
              /Maximum resident set size/ { rss = $2 }
              END { printf "%.2f %.1f %d", wall, cpu, rss }' "$1"
}

# run TOOL CASE_DIR OUT_STEM THREADS(or "") METHOD -> prints "wall cpu rss_kb", or "failed"
run_one() {
  local exe="$1" dir="$2" stem="$3" threads="$4" m="$5" n_atlas="$6"
  local threads_option=""
  [ -n "$threads" ] && threads_option="-threads $threads"
  # shellcheck disable=SC2046,SC2086
  if ! (cd "$dir" && /usr/bin/time -v -o "$stem.time" "$exe" target_ct.nii.gz "$stem" "$n_atlas" atlas_ct.txt \
        atlas_labels.txt $(method_options "$m") $threads_option -seed 1 -v 2 $extra >"$stem.log" 2>&1 </dev/null); then
    echo "failed"
    return
  fi
  time_figures "$stem.time"
  # The run's own memory estimate, in GiB as the RSS column; "-" from a tool that does not print it.
  awk '/debug: memory estimate: / { e = $4 * 1e9 / 1073741824 } END { if (e > 0) printf " %.2f", e; else printf " -" }' "$stem.log"
}

print_row() {  # label wall cpu rss_kb voxels input_bytes load wall_of_method5 (or "") estimate_gb one_thread_wall (or "")
  awk -v l="$1" -v w="$2" -v c="$3" -v r="$4" -v v="$5" -v in_b="$6" -v load="$7" -v m5="${8:-}" -v est="${9:--}" \
      -v one="${10:-}" 'BEGIN {
    ratio = (m5 != "" && m5 > 0) ? sprintf("%8.2f", w / m5) : sprintf("%8s", "-")
    speedup = (one != "" && w > 0) ? sprintf("%8.1f", one / w) : sprintf("%8s", "-")
    e = est == "-" ? sprintf("%7s", "-") : sprintf("%6.2f%s", est, est * 1048576 < r ? "<" : " ")
    printf "%-26s %8.2f %9.1f %9.2f %s %10.1f %9.2f %s %s %6s\n", l, w, c, r / 1048576, e, r * 1024 / v, r * 1024 / in_b, ratio,
           speedup, load }'
}

header() {
  printf '%-26s %8s %9s %9s %7s %10s %9s %8s %8s %6s\n' "run" "wall s" "CPU s" "RSS GB" "est GB" "bytes/vox" "x inputs" \
    "x m5 1 1" "x 1 thr" "load"
}

load1() { cut -d' ' -f1 /proc/loadavg; }

for c in $cases; do
  make_case "$c" || continue
  dir="$work/$c"
  read -r voxels n_atlas < <(case_size "$dir")
  input_bytes=$((voxels * 2 * (1 + 2 * n_atlas)))
  out="$work/out_$c"
  mkdir -p "$out"
  echo
  echo "== $c: $voxels voxels, $n_atlas atlases, inputs $(awk -v b="$input_bytes" 'BEGIN { printf "%.2f GB (%d bytes/voxel)", b / 1073741824, b / '"$voxels"' }')"
  echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; extra options: ${extra:-none}"
  header
  case_methods="$methods"
  [ "$c" = phantom30 ] && case_methods="$methods30"
  declare -A m5_wall=()
  for m in $case_methods; do
    # One-thread walls of this run, after (a) and before (b), for the speed-up column.
    declare -A one_wall=()
    for t in $run_threads; do
      load="$(load1)"
      read -r wall cpu rss est < <(run_one "$tool" "$dir" "$out/m${m}_t$t" "$t" "$m" "$n_atlas") || true
      if [ "${wall:-failed}" = failed ] || [ -z "${rss:-}" ]; then
        printf '%-26s failed (see %s)\n' "$(method_options "$m") $t thr" "$out/m${m}_t$t.log"
        continue
      fi
      [ "$m" = 5 ] && m5_wall[$t]="$wall"
      [ "$t" = 1 ] && one_wall[a]="$wall"
      one=""
      [ "$t" != 1 ] && one="${one_wall[a]:-}"
      print_row "$(method_options "$m") $t thr" "$wall" "$cpu" "$rss" "$voxels" "$input_bytes" "$load" "${m5_wall[$t]:-}" "$est" "$one"
    done
    if [ -n "${KIV_COMPARE_TOOL:-}" ]; then
      for t in $compare_threads; do
        load="$(load1)"
        read -r wall cpu rss est < <(run_one "$KIV_COMPARE_TOOL" "$dir" "$out/m${m}_before_t$t" "$t" "$m" "$n_atlas") || true
        if [ "${wall:-failed}" = failed ] || [ -z "${rss:-}" ]; then
          printf '%-26s failed (see %s)\n' "$(method_options "$m") $t thr before" "$out/m${m}_before_t$t.log"
          continue
        fi
        [ "$m" = 5 ] && m5_wall[before$t]="$wall"
        [ "$t" = 1 ] && one_wall[b]="$wall"
        one=""
        [ "$t" != 1 ] && one="${one_wall[b]:-}"
        print_row "$(method_options "$m") $t thr before" "$wall" "$cpu" "$rss" "$voxels" "$input_bytes" "$load" \
          "${m5_wall[before$t]:-}" "$est" "$one"
      done
    fi
    unset one_wall
  done
  unset m5_wall
  echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

  if [ "$c" = pt4x2 ] && [ -n "$scaling" ]; then
    echo
    echo "== method 5 thread scaling on $c (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
    printf '%8s %8s %9s %9s %30s\n' "threads" "wall s" "speed-up" "Karp-Flatt" "read / fuse / write s"
    base=""
    for t in $scaling; do
      stem="$out/scale_t$t"
      # Timestamps of the progress lines split the run into reading (to the undecided count),
      # fusion (to "label fusion takes") and writing (to the end).
      (cd "$dir" && "$python" - "$tool" "$n_atlas" "$t" "$stem" $extra <<'PY'
import subprocess, sys, time
tool, n, t, stem = sys.argv[1:5]
args = [tool, "target_ct.nii.gz", stem, n, "atlas_ct.txt", "atlas_labels.txt", "-method5", "1", "1",
        "-threads", t, "-seed", "1"] + sys.argv[5:]
start = time.time(); marks = {}
p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
for line in p.stdout:
    now = time.time() - start
    if "need decision making" in line: marks["read"] = now
    if "label fusion takes" in line: marks["fuse"] = now
p.wait(); end = time.time() - start
with open(stem + ".phases", "w") as f:
    f.write("%.2f %.2f %.2f %.2f\n" % (end, marks.get("read", 0), marks.get("fuse", 0) - marks.get("read", 0), end - marks.get("fuse", 0)))
PY
      ) || { echo "   $t threads: failed"; continue; }
      read -r wall rd fu wr < "$stem.phases"
      [ -n "$base" ] || base="$wall"
      awk -v t="$t" -v w="$wall" -v b="$base" -v rd="$rd" -v fu="$fu" -v wr="$wr" 'BEGIN {
        s = b / w; e = (t > 1) ? (1 / s - 1 / t) / (1 - 1 / t) : 0
        printf "%8d %8.2f %9.2f %9.3f %12.2f / %6.2f / %6.2f\n", t, w, s, e, rd, fu, wr }'
    done
    echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "   Karp-Flatt: the serial share the measured speed-up implies (Amdahl); with share e, 16"
    echo "   threads give 1 / (e + (1 - e) / 16): at most 8x needs e <= 0.067."
  fi
done
