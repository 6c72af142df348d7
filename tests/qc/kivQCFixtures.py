"""Small target and label files for the picture tests, written by an independent writer (nibabel).

write FOLDER CASE   writes FOLDER/target.nii.gz and FOLDER/labels.nii.gz (int16) for CASE:
  ras        12 x 10 x 8 grid, 1 mm, axes toward right, anterior, superior; target 100 everywhere,
             label 7 in the 2 x 2 x 2 block x 2..3, y 6..7, z 5..6 (patient-left, anterior, superior part)
  flipped    the ras case with the data reversed along x and the affine's x column negated
             (and shifted), so every voxel keeps its world position
  permuted   the ras case stored with axes (y, x, z) reversed in x: posterior-left-superior voxels
  aniso      12 x 10 x 8 grid with spacings 1, 1, 3 mm; label 4 in the block x 4..7, y 3..6, z 3..4
  nudged     the ras case with the affine moved by 0.004 mm: the same grid up to float noise
  othergrid  the ras target with labels on a 12 x 10 x 9 grid
  posterior  the ras case plus posterior.nii.gz, float32: 0.8 in the label block, 0.25 at voxel
             (9, 1, 1), 0 elsewhere
  ramp       the ras labels with a target of 960 distinct values 0 to 959 (x + 12 y + 120 z)
"""
import os
import sys

import nibabel as nib
import numpy as np


def ras_case():
    target = np.full((12, 10, 8), 100, dtype=np.int16)
    labels = np.zeros((12, 10, 8), dtype=np.int16)
    labels[2:4, 6:8, 5:7] = 7
    affine = np.diag([1.0, 1.0, 1.0, 1.0])
    affine[:3, 3] = [-20.0, 5.0, 30.0]
    return target, labels, affine


def flip_x(data, affine):
    flipped = affine.copy()
    flipped[:3, 0] = -affine[:3, 0]
    flipped[:3, 3] = affine[:3, 3] + affine[:3, 0] * (data.shape[0] - 1)
    return data[::-1, :, :].copy(), flipped


def write(folder, case):
    posterior = None
    if case in ("ras", "flipped", "permuted", "othergrid", "ramp", "posterior", "nudged"):
        target, labels, affine = ras_case()
        if case == "flipped":
            target, _ = flip_x(target, affine)
            labels, affine = flip_x(labels, affine)
        elif case == "permuted":
            # Stored axis 0 is world y, axis 1 world x reversed: the affine columns follow.
            target = target.transpose(1, 0, 2)[:, ::-1, :].copy()
            labels = labels.transpose(1, 0, 2)[:, ::-1, :].copy()
            old = affine
            affine = np.eye(4)
            affine[:3, 0] = old[:3, 1]
            affine[:3, 1] = -old[:3, 0]
            affine[:3, 3] = old[:3, 3] + old[:3, 0] * 11
        elif case == "posterior":
            posterior = np.where(labels > 0, 0.8, 0.0).astype(np.float32)
            posterior[9, 1, 1] = 0.25
        elif case == "nudged":
            affine[:3, 3] += 0.004
        elif case == "ramp":
            target = np.arange(960, dtype=np.int16).reshape((8, 10, 12)).transpose(2, 1, 0).copy()
        elif case == "othergrid":
            labels = np.zeros((12, 10, 9), dtype=np.int16)
            labels[2:4, 6:8, 5:7] = 7
    elif case == "aniso":
        target = np.full((12, 10, 8), 100, dtype=np.int16)
        labels = np.zeros((12, 10, 8), dtype=np.int16)
        labels[4:8, 3:7, 3:5] = 4
        affine = np.diag([1.0, 1.0, 3.0, 1.0])
    else:
        raise SystemExit("unknown case " + case)
    os.makedirs(folder, exist_ok=True)
    images = [("target", target), ("labels", labels)]
    if posterior is not None:
        images.append(("posterior", posterior))
    for name, data in images:
        img = nib.Nifti1Image(data, affine)
        img.set_qform(affine, code=1)
        img.set_sform(affine, code=1)
        nib.save(img, os.path.join(folder, name + ".nii.gz"))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "write":
        raise SystemExit(__doc__)
    write(sys.argv[2], sys.argv[3])
