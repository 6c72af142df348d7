#!/usr/bin/python3
"""Upsamples a registered fusion case by an integer factor per axis into a new folder.

Intensities are interpolated linearly, label images take the nearest voxel; voxel spacing is
divided by the factor and the origin moved so that the new voxel centres cover the same extent.
Usage: upsample_case.py CaseFolder OutputFolder [factor]   (factor 2 by default)
"""
import os
import sys

import nibabel as nib
import numpy as np
from scipy import ndimage


def upsample(src, dst, factor, is_label):
    image = nib.load(src)
    data = np.asanyarray(image.dataobj)
    zoomed = ndimage.zoom(data, factor, order=0 if is_label else 1, mode="nearest", grid_mode=True)
    affine = image.affine.copy()
    # The first new voxel centre lies a quarter of an old voxel before the old centre (factor 2).
    shift = (1.0 / factor - 1.0) / 2.0
    affine[:3, 3] = image.affine[:3, :3] @ np.full(3, shift) + image.affine[:3, 3]
    affine[:3, :3] = image.affine[:3, :3] / factor
    header = image.header.copy()
    header.set_data_dtype(data.dtype)
    out = nib.Nifti1Image(zoomed.astype(data.dtype), affine, header)
    out.set_qform(affine, code=int(image.header["qform_code"]) or 1)
    out.set_sform(affine, code=int(image.header["sform_code"]) or 1)
    nib.save(out, dst)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    src, dst = sys.argv[1], sys.argv[2]
    factor = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    os.makedirs(dst, exist_ok=True)
    for list_name, is_label in (("atlas_ct.txt", False), ("atlas_labels.txt", True)):
        with open(os.path.join(src, list_name)) as f:
            names = [line.strip() for line in f if line.strip()]
        with open(os.path.join(dst, list_name), "w") as f:
            for name in names:
                upsample(os.path.join(src, name), os.path.join(dst, os.path.basename(name)), factor, is_label)
                f.write(os.path.basename(name) + "\n")
    upsample(os.path.join(src, "target_ct.nii.gz"), os.path.join(dst, "target_ct.nii.gz"), factor, False)
    upsample(os.path.join(src, "target_labels.nii.gz"), os.path.join(dst, "target_labels.nii.gz"), factor, True)


if __name__ == "__main__":
    main()
