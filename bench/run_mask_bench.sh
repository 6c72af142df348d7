#!/usr/bin/env bash
# "-preset ct" with and without "-mask" on pt4 and on pt4 upsampled 2x per axis (256^3): wall time
# and peak memory (from /usr/bin/time) of each run, the undecided voxels and whether the labels
# equal those of the unmasked run. Masks (made with nibabel into the scratch folder, never in the
# repository):
#   labelbox   the box of every atlas label grown by 10 mm: must give the unmasked labels
#   tenth      a box of 10 % of the field centred on the middle of the labels
#   esophagus  a box of 10 % of the field centred on the esophagus (label 5) of the first atlas: the
#              lower neck, with fewer structure boundaries (undecided voxels) than the middle
# Runs one fusion at a time, each KIV_REPEATS times (default 2), with the one-minute load average.
#
# Usage: bench/run_mask_bench.sh [Pt4CaseFolder]
#   Pt4CaseFolder  default ../shared/data/openkbp-registered/pt4 next to the repository.
# Environment: KIV_BUILD_DIR (default build); KIV_MASK_WORK scratch folder (default /tmp/kiv_mask);
#   KIV_THREADS passed on as -threads (default: all cores).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${KIV_BUILD_DIR:-$repo/build}"
[[ "$build" = /* ]] || build="$repo/$build"
tool="$build/src/app/vozOdudoVudi"
case_pt4="${1:-$repo/../shared/data/openkbp-registered/pt4}"
work="${KIV_MASK_WORK:-/tmp/kiv_mask}"
repeats="${KIV_REPEATS:-2}"
threads=()
[ -n "${KIV_THREADS:-}" ] && threads=(-threads "$KIV_THREADS")
py=/usr/bin/python3
for f in "$tool" /usr/bin/time "$py"; do
  [ -x "$f" ] || { echo "bench: $f is missing (build first: bash scripts/setup.sh build)" >&2; exit 1; }
done
[ -d "$case_pt4" ] || { echo "bench: no case folder $case_pt4" >&2; exit 1; }
case "$work" in "$repo"/*) echo "bench: the scratch folder must lie outside the repository" >&2; exit 1 ;; esac
mkdir -p "$work/out"
up="$work/up"
[ -f "$up/atlas_labels.txt" ] || "$py" "$repo/bench/upsample_case.py" "$case_pt4" "$up" 2

# The masks of each case, on its target's grid.
"$py" - "$case_pt4" "$up" "$work" <<'PY'
import os, sys
import nibabel as nib, numpy as np
work = sys.argv[3]
for case, tag in [(sys.argv[1], 'pt4'), (sys.argv[2], 'up')]:
    t = nib.load(os.path.join(case, 'target_ct.nii.gz'))
    shape = np.array(t.shape)
    names = open(os.path.join(case, 'atlas_labels.txt')).read().split()
    every = None
    for n in names:
        a = np.asarray(nib.load(os.path.join(case, n)).dataobj) != 0
        every = a if every is None else every | a
    first = np.asarray(nib.load(os.path.join(case, names[0])).dataobj)
    idx = np.argwhere(every)
    spacing = np.sqrt((t.affine[:3, :3] ** 2).sum(0))
    def box(lo, hi, name):
        lo = np.maximum(lo, 0); hi = np.minimum(hi, shape - 1)
        m = np.zeros(t.shape, np.uint8)
        m[lo[0]:hi[0] + 1, lo[1]:hi[1] + 1, lo[2]:hi[2] + 1] = 1
        nib.save(nib.Nifti1Image(m, t.affine, t.header), os.path.join(work, '%s_%s.nii.gz' % (tag, name)))
        print('%s %-9s covers %5.1f %% of the field' % (tag, name, 100.0 * m.mean()))
    margin = np.ceil(10.0 / spacing).astype(int)
    box(idx.min(0) - margin, idx.max(0) + margin, 'labelbox')
    half = (shape * 0.1 ** (1 / 3) / 2).astype(int)
    for name, centre in [('tenth', (idx.min(0) + idx.max(0)) // 2),
                         ('esophagus', np.argwhere(first == 5).mean(0).astype(int))]:
        lo = np.clip(centre - half, 0, shape - 2 * half - 1)
        box(lo, lo + 2 * half, name)
PY

load() { cut -d' ' -f1 /proc/loadavg; }
# List files with absolute names in the scratch folder: the tool runs there, never inside the data.
lists() {  # case folder -> prints the two list files it wrote
  local folder=$1 name
  for name in atlas_ct atlas_labels; do
    sed "s|^|$folder/|" "$folder/$name.txt" > "$work/out/$(basename "$folder")_$name.txt"
    echo "$work/out/$(basename "$folder")_$name.txt"
  done
}
run() {  # case tag mask-or-empty
  local folder=$1 tag=$2 mask=$3 extra=() list
  [ -n "$mask" ] && extra=(-mask "$work/$mask.nii.gz")
  mapfile -t list < <(lists "$folder")
  for ((k = 1; k <= repeats; ++k)); do
    local l; l=$(load)
    ( cd "$work/out" && /usr/bin/time -f "%e %M" "$tool" "$folder/target_ct.nii.gz" "$work/out/$tag" 10 "${list[0]}" \
        "${list[1]}" -preset ct -seed 7 "${threads[@]}" "${extra[@]}" > "$work/out/$tag.log" 2> "$work/out/$tag.err" )
    read -r secs kb < <(tail -1 "$work/out/$tag.err")
    local undecided; undecided=$(grep -m1 'pixels need' "$work/out/$tag.log" | sed 's/.*, \([0-9]*\) pixels.*/\1/')
    printf '%-14s %6.2f s %8.0f MB %8s undecided  load %s\n' "$tag" "$secs" "$((kb / 1024))" "$undecided" "$l"
  done
}
same() {  # reference tag
  "$py" -c "
import sys, nibabel as nib, numpy as np
a = np.asarray(nib.load(sys.argv[1]).dataobj); b = np.asarray(nib.load(sys.argv[2]).dataobj)
print('%s: labels identical to the unmasked run: %s' % (sys.argv[3], bool((a == b).all())))" \
    "$work/out/$1.nii.gz" "$work/out/$2.nii.gz" "$2"
}
echo "-preset ct -seed 7 with and without -mask (threads: ${KIV_THREADS:-all cores})"
run "$case_pt4" pt4_plain ""
run "$case_pt4" pt4_labelbox pt4_labelbox
same pt4_plain pt4_labelbox
run "$up" up_plain ""
run "$up" up_labelbox up_labelbox
run "$up" up_tenth up_tenth
run "$up" up_esophagus up_esophagus
same up_plain up_labelbox
