#!/usr/bin/env bash
# Leave-one-out brain-mask fusion on the six brain MRI subjects of the shared folder: each subject
# in turn is the target, fused from the other five as they lie (they share one 1 mm grid, so no
# registration), with the contrast-enhanced T1 as intensity image and the brain mask as label.
# Prints one table: per target and run the Dice of the brain mask against the target's own, and
# for each run the mean over the targets measured.
#
# Usage: bench/run_mri_loo.sh [DataFolder [ScratchFolder]]
#   DataFolder     holds pat0001 ... pat0006, each with T1c_subtrMeanDivStd.nii.gz and
#                  brainmask_u8.nii.gz (default: ../shared/data/brats2015-deepmedic next to the
#                  repository; missing: nothing measured, exit 0)
#   ScratchFolder  receives the list files of every case and the fused labels; it must lie outside
#                  the repository (default: a temporary folder, removed at the end)
# Environment: KIV_BUILD_DIR (default build); KIV_RUNS, runs separated by ";", each "name:options"
#   (default: the list below); KIV_TARGETS, the targets to measure (default all six, e.g.
#   KIV_TARGETS="pat0005 pat0006"); KIV_THREADS (default 4) and KIV_JOBS, fusions run at once
#   (default 1).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${KIV_BUILD_DIR:-$repo/build}"
[[ "$build" = /* ]] || build="$repo/$build"
tool="$build/src/app/vozOdudoVudi"
dice="$build/src/app/vozDice"
data="${1:-$repo/../shared/data/brats2015-deepmedic}"
threads="${KIV_THREADS:-4}"
jobs="${KIV_JOBS:-1}"
subjects=(pat0001 pat0002 pat0003 pat0004 pat0005 pat0006)
read -r -a targets <<<"${KIV_TARGETS:-${subjects[*]}}"
default_runs="method5 2 2:-method5 2 2;m5 2 2 cube:-method5 2 2 -cube search;m5 2 2 widen:-method5 2 2 -widen 2;m5 2 2 cube wid:-method5 2 2 -cube search -widen 2;m5 2 2 cubes wid:-method5 2 2 -cube both -widen 2;method5 2 3:-method5 2 3;preset mri:-preset mri;preset ct:-preset ct;method1:-method1"
runs="${KIV_RUNS:-$default_runs}"

for f in "$tool" "$dice"; do
  [ -x "$f" ] || { echo "bench: $f is missing (build first: bash scripts/setup.sh build)" >&2; exit 1; }
done
if [ ! -d "$data/pat0001" ]; then
  echo "bench: no MRI subjects at $data; nothing measured"
  exit 0
fi
data="$(cd "$data" && pwd)"
if [ $# -ge 2 ]; then
  mkdir -p "$2"
  scratch="$(cd "$2" && pwd)"
  case "$scratch/" in "$repo"/*) echo "bench: the scratch folder must lie outside the repository" >&2; exit 1 ;; esac
else
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
fi

# One case per target: list files naming the other five subjects' images and masks.
for t in "${targets[@]}"; do
  [ -f "$data/$t/T1c_subtrMeanDivStd.nii.gz" ] || { echo "bench: no subject $t in $data" >&2; exit 1; }
  mkdir -p "$scratch/$t"
  : >"$scratch/$t/atlas_images.txt"
  : >"$scratch/$t/atlas_labels.txt"
  for s in "${subjects[@]}"; do
    [ "$s" != "$t" ] || continue
    echo "$data/$s/T1c_subtrMeanDivStd.nii.gz" >>"$scratch/$t/atlas_images.txt"
    echo "$data/$s/brainmask_u8.nii.gz" >>"$scratch/$t/atlas_labels.txt"
  done
done

# Fuses one target with one run and leaves its Dice in the case folder.
fuse() {  # target run_index options
  local t="$1" i="$2" options="$3" case_dir="$scratch/$1"
  # shellcheck disable=SC2086
  if ! "$tool" "$data/$t/T1c_subtrMeanDivStd.nii.gz" "$case_dir/run$i" 5 "$case_dir/atlas_images.txt" \
       "$case_dir/atlas_labels.txt" $options -seed 1 -threads "$threads" -v 0 >"$case_dir/run$i.log" 2>&1 </dev/null; then
    echo "bench: run $i ($options) failed on $t; its log:" >&2
    tail -n 20 "$case_dir/run$i.log" >&2
    echo "failed" >"$case_dir/run$i.dice"
    return 0
  fi
  "$dice" "$data/$t/brainmask_u8.nii.gz" "$case_dir/run$i.nii.gz" >"$case_dir/run$i.dice"
}

mapfile -t run_list < <(tr ';' '\n' <<<"$runs" | grep -v '^[[:space:]]*$')
for i in "${!run_list[@]}"; do
  run="${run_list[$i]}"
  echo "bench: running ${run%%:*} (${run#*:}) on ${targets[*]}" >&2
  for t in "${targets[@]}"; do
    fuse "$t" "$i" "${run#*:}" &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  done
done
wait

printf '%-16s' "run"
for t in "${targets[@]}"; do printf '%9s' "$t"; done
printf '%9s\n' "mean"
for i in "${!run_list[@]}"; do
  printf '%-16s' "${run_list[$i]%%:*}"
  total=0
  for t in "${targets[@]}"; do
    d="$(awk '/^mean dice/ { print $3 }' "$scratch/$t/run$i.dice")"
    [ -n "$d" ] || d="failed"
    printf '%9s' "$d"
    total="$(awk -v a="$total" -v b="$d" 'BEGIN { print (b == "failed" || a == "failed") ? "failed" : a + b }')"
  done
  awk -v s="$total" -v n="${#targets[@]}" 'BEGIN { if (s == "failed") printf "%9s\n", s; else printf "%9.4f\n", s / n }'
done
