#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs the tool's main job on example data: a synthetic
# whole-heart CT case fused with method 1, scored against its truth and against the majority vote,
# and drawn as a quality-control picture (example/result_qc.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
bin=build/src/app
n=6
"$bin/vozPhantom" example -atlases "$n" -seed 7
"$bin/vozOdudoVudi" example/target_image.nii.gz example/result "$n" \
  example/atlas_images.txt example/atlas_labels.txt -method1 -saveprob </dev/null
echo
echo "Outputs: example/result.nii.gz (fused labels), example/result_<label>.nii.gz (posteriors)"
echo "Dice of the fused labels against the phantom's truth:"
"$bin/vozDice" example/target_truth.nii.gz example/result.nii.gz
echo "Dice of the plain majority vote of the $n atlases:"
"$bin/vozDice" example/target_truth.nii.gz -vote "$n" example/atlas_labels.txt
echo "Picture of the fused labels (solid) and the truth (dashed):"
"$bin/vozQC" example/target_image.nii.gz example/result.nii.gz example/result_qc.png \
  -ref example/target_truth.nii.gz
