#!/usr/bin/env bash
# Runs the fusion methods and the plain majority vote on one registered multi-atlas case and
# prints, per method, the mean and per-label Dice against the case's reference labels, the wall
# time and the peak memory (from /usr/bin/time -v).
#
# Usage: bench/run_fusion_methods.sh [CaseFolder]
#   CaseFolder  holds target_ct.nii.gz, target_labels.nii.gz, atlas_ct.txt and atlas_labels.txt
#               (default: $KIV_FUSION_CASE, else ../shared/data/openkbp-registered/pt4 next to
#               the repository). Build with the Release build first (scripts/setup.sh build).
# Environment: KIV_BUILD_DIR (default build), KIV_METHODS (default "1 2 3 4 5").
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
case_dir="${1:-${KIV_FUSION_CASE:-$repo/../shared/data/openkbp-registered/pt4}}"
build="${KIV_BUILD_DIR:-$repo/build}"
[[ "$build" = /* ]] || build="$repo/$build"
tool="$build/src/app/vozOdudoVudi"
dice="$build/src/app/vozDice"
methods="${KIV_METHODS:-1 2 3 4 5}"

for f in "$tool" "$dice" /usr/bin/time; do
  [ -x "$f" ] || { echo "bench: $f is missing (build first: bash scripts/setup.sh build)" >&2; exit 1; }
done
if [ ! -f "$case_dir/atlas_labels.txt" ]; then
  echo "bench: no fusion case at $case_dir; nothing measured"
  exit 0
fi
case_dir="$(cd "$case_dir" && pwd)"
n_atlas="$(grep -cv '^[[:space:]]*$' "$case_dir/atlas_labels.txt")"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# Options per method: method 2 at its usual 2 2 (sigma 1.0, 3 levels); radii of 1 voxel for 3 to 5.
method_options() {
  case "$1" in
    1) echo "-method1" ;;
    2) echo "-method2 2 2" ;;
    3) echo "-method3 1 1" ;;
    4) echo "-method4 1 1" ;;
    5) echo "-method5 1 1" ;;
  esac
}

# Prints "wall_seconds peak_MB" from a /usr/bin/time -v report.
time_figures() {
  awk -F': ' '/Elapsed \(wall clock\)/ {
                n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; wall = s }
              /Maximum resident set size/ { mem = $2 / 1024 }
              END { printf "%.1f %.0f", wall, mem }' "$1"
}

rows=()
labels_header=""
record() {  # name dice_file time_file
  local name="$1" dice_file="$2" time_file="$3"
  local per mean figures
  per="$(awk '/^label / { sub(":", "", $2); printf "%s=%s ", $2, $4 }' "$dice_file")"
  mean="$(awk '/^mean dice/ { print $3 }' "$dice_file")"
  figures="$(time_figures "$time_file")"
  [ -n "$labels_header" ] || labels_header="$(awk '/^label / { sub(":", "", $2); printf "%8s", "L" $2 }' "$dice_file")"
  rows+=("$(printf '%-14s %8s' "$name" "$mean")$(for kv in $per; do printf '%8s' "${kv#*=}"; done)$(printf '%10s %9s' $figures)")
}

cd "$case_dir"
for m in $methods; do
  name="method$m"
  echo "bench: running $name ($(method_options "$m")) on $n_atlas atlases of $case_dir" >&2
  # shellcheck disable=SC2046
  if ! /usr/bin/time -v -o "$out/$name.time" "$tool" target_ct.nii.gz "$out/$name" "$n_atlas" \
       atlas_ct.txt atlas_labels.txt $(method_options "$m") >"$out/$name.log" 2>&1 </dev/null; then
    echo "bench: $name failed; its log:" >&2
    tail -n 20 "$out/$name.log" >&2
    continue
  fi
  "$dice" target_labels.nii.gz "$out/$name.nii.gz" >"$out/$name.dice"
  record "$name" "$out/$name.dice" "$out/$name.time"
done
echo "bench: running the plain majority vote" >&2
/usr/bin/time -v -o "$out/vote.time" "$dice" target_labels.nii.gz -vote "$n_atlas" atlas_labels.txt \
  >"$out/vote.dice"
record "majority vote" "$out/vote.dice" "$out/vote.time"

printf '%-14s %8s%s%10s %9s\n' "method" "mean" "$labels_header" "wall [s]" "peak [MB]"
for r in "${rows[@]}"; do echo "$r"; done
