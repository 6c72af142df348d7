#!/usr/bin/env bash
# Runs the plain majority vote, the fusion methods as the README's worked examples call them and
# "-preset ct" on registered multi-atlas cases and prints one table: per case and run the mean and
# per-label Dice against the case's reference labels, the wall time and the peak memory (from
# /usr/bin/time -v). Runs one fusion at a time, so the timings are those of one process.
#
# Usage: bench/run_fusion_methods.sh [CaseFolder...]
#   CaseFolder  holds target_ct.nii.gz, target_labels.nii.gz, atlas_ct.txt and atlas_labels.txt
#               (default: $KIV_FUSION_CASE, else pt4 and pt31 of ../shared/data/openkbp-registered
#               next to the repository). Missing folders are skipped. Build the Release build first
#               (scripts/setup.sh build).
# Environment: KIV_BUILD_DIR (default build); KIV_RUNS, runs separated by ";", each "name:options"
#   (default: the list below); KIV_METHODS="2 3" keeps only those methods of the default list.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${KIV_BUILD_DIR:-$repo/build}"
[[ "$build" = /* ]] || build="$repo/$build"
tool="$build/src/app/vozOdudoVudi"
dice="$build/src/app/vozDice"

if [ $# -gt 0 ]; then
  cases=("$@")
elif [ -n "${KIV_FUSION_CASE:-}" ]; then
  cases=("$KIV_FUSION_CASE")
else
  cases=("$repo/../shared/data/openkbp-registered/pt4" "$repo/../shared/data/openkbp-registered/pt31")
fi

# The README's worked examples (without their output options), then the CT preset.
default_runs="method1:-method1;method2:-method2 2 2;method3:-method3 1 1 -mlr 2;method4:-method4 1 2;method5:-method5 1 1;preset ct:-preset ct"
runs="${KIV_RUNS:-$default_runs}"
if [ -z "${KIV_RUNS:-}" ] && [ -n "${KIV_METHODS:-}" ]; then
  runs=""
  for m in $KIV_METHODS; do
    runs="$runs$(tr ';' '\n' <<<"$default_runs" | grep "^method$m:" || true);"
  done
fi

for f in "$tool" "$dice" /usr/bin/time; do
  [ -x "$f" ] || { echo "bench: $f is missing (build first: bash scripts/setup.sh build)" >&2; exit 1; }
done
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# Prints "wall_seconds peak_MB" from a /usr/bin/time -v report.
time_figures() {
  awk -F': ' '/Elapsed \(wall clock\)/ {
                n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; wall = s }
              /Maximum resident set size/ { mem = $2 / 1024 }
              END { printf "%.1f %.0f", wall, mem }' "$1"
}

rows=()
labels_header=""
record() {  # case name dice_file time_file
  local case_name="$1" name="$2" dice_file="$3" time_file="$4"
  local per mean figures
  per="$(awk '/^label / { sub(":", "", $2); printf "%s=%s ", $2, $4 }' "$dice_file")"
  mean="$(awk '/^mean dice/ { print $3 }' "$dice_file")"
  figures="$(time_figures "$time_file")"
  [ -n "$labels_header" ] || labels_header="$(awk '/^label / { sub(":", "", $2); printf "%8s", "L" $2 }' "$dice_file")"
  rows+=("$(printf '%-6s %-14s %8s' "$case_name" "$name" "$mean")$(for kv in $per; do printf '%8s' "${kv#*=}"; done)$(printf '%10s %9s' $figures)")
}

measured=0
for case_dir in "${cases[@]}"; do
  if [ ! -f "$case_dir/atlas_labels.txt" ]; then
    echo "bench: no fusion case at $case_dir; skipped" >&2
    continue
  fi
  case_dir="$(cd "$case_dir" && pwd)"
  case_name="$(basename "$case_dir")"
  n_atlas="$(grep -cv '^[[:space:]]*$' "$case_dir/atlas_labels.txt")"
  echo "bench: running the plain majority vote on $case_name" >&2
  (cd "$case_dir" && /usr/bin/time -v -o "$out/vote.time" "$dice" target_labels.nii.gz -vote "$n_atlas" \
     atlas_labels.txt >"$out/vote.dice")
  record "$case_name" "majority vote" "$out/vote.dice" "$out/vote.time"
  while IFS= read -r run; do
    [ -n "$run" ] || continue
    name="${run%%:*}"
    options="${run#*:}"
    file="$(tr ' ' '_' <<<"$name")"
    echo "bench: running $name ($options) on $n_atlas atlases of $case_name" >&2
    # shellcheck disable=SC2086
    if ! (cd "$case_dir" && /usr/bin/time -v -o "$out/$file.time" "$tool" target_ct.nii.gz "$out/$file" \
            "$n_atlas" atlas_ct.txt atlas_labels.txt $options -v 0 >"$out/$file.log" 2>&1 </dev/null); then
      echo "bench: $name failed; its log:" >&2
      tail -n 20 "$out/$file.log" >&2
      continue
    fi
    (cd "$case_dir" && "$dice" target_labels.nii.gz "$out/$file.nii.gz" >"$out/$file.dice")
    record "$case_name" "$name" "$out/$file.dice" "$out/$file.time"
  done < <(tr ';' '\n' <<<"$runs")
  measured=1
done
[ "$measured" = 1 ] || { echo "bench: no fusion case found; nothing measured"; exit 0; }

printf '%-6s %-14s %8s%s%10s %9s\n' "case" "run" "mean" "$labels_header" "wall [s]" "peak [MB]"
for r in "${rows[@]}"; do echo "$r"; done
