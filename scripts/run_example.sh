#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs the tool's main job on example data: a synthetic
# whole-heart CT case fused twice, with the tool's default settings (no method option) and with
# "-preset ct", each scored against the case's truth next to the plain majority vote, and drawn as
# a quality-control picture (example/result_qc.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
bin=build/src/app
n=6
"$bin/vozPhantom" example -atlases "$n" -seed 7
# The default: method 1 with the settings before any option (see vozOdudoVudi --help).
"$bin/vozOdudoVudi" example/target_image.nii.gz example/result "$n" \
  example/atlas_images.txt example/atlas_labels.txt -saveprob -seed 1 </dev/null
# The measured best on CT: -method5 2 2 -atlasratio 0.8 -patchradii 2,3.
"$bin/vozOdudoVudi" example/target_image.nii.gz example/result_preset_ct "$n" \
  example/atlas_images.txt example/atlas_labels.txt -preset ct -seed 1 -v 0 </dev/null
echo
echo "Outputs: example/result.nii.gz (fused labels, default settings), example/result_<label>.nii.gz"
echo "(posteriors), example/result_preset_ct.nii.gz (fused labels, -preset ct)"
mean() { awk '/^mean dice/ { print $3 }'; }
default_dice="$("$bin/vozDice" example/target_truth.nii.gz example/result.nii.gz | mean)"
preset_dice="$("$bin/vozDice" example/target_truth.nii.gz example/result_preset_ct.nii.gz | mean)"
vote_dice="$("$bin/vozDice" example/target_truth.nii.gz -vote "$n" example/atlas_labels.txt -seed 1 | mean)"
echo "Mean Dice against the phantom's truth:"
printf '  %-38s %s\n' "default (no method option)" "$default_dice" "-preset ct" "$preset_dice" \
  "plain majority vote of the $n atlases" "$vote_dice"
echo "Dice per label of the default run:"
"$bin/vozDice" example/target_truth.nii.gz example/result.nii.gz
echo "Picture of the fused labels (solid) and the truth (dashed):"
"$bin/vozQC" example/target_image.nii.gz example/result.nii.gz example/result_qc.png \
  -ref example/target_truth.nii.gz
