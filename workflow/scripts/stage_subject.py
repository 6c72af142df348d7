"""Stages one subject file for the workflow: checks that it can be read and links it, or writes an
exact 16-bit copy when it holds another voxel type (the fusion tool and vozDice read 16-bit files).

usage: stage_subject.py image|labels SUBJECT SOURCE DESTINATION [--convert | --link]
"""
import os
import sys

import numpy as np


def fail(text):
    sys.stderr.write("error: " + text + "\n")
    sys.exit(1)


def stage(kind, subject, source, destination, convert):
    import nibabel as nib

    what = "subject %s: %s file %s" % (subject, kind, source)
    if not os.path.isfile(source):
        fail(what + " does not exist")
    try:
        img = nib.load(source)
        # Reading every voxel is the readability check: a truncated or corrupt file fails here,
        # at its own subject, instead of deep inside a registration.
        data = np.asanyarray(img.dataobj)
    except Exception as e:  # nibabel raises many types for broken files
        fail(what + " cannot be read: %s" % e)
    if data.ndim != 3 and not (data.ndim == 4 and data.shape[3] == 1):
        fail(what + " is not a 3-D volume (shape %s)" % (data.shape,))

    if os.path.lexists(destination):
        os.remove(destination)
    plain_int16 = img.get_data_dtype() == np.int16 and data.dtype == np.int16
    if plain_int16 or not convert:
        os.symlink(os.path.abspath(source), destination)
        return
    if not np.all(np.isfinite(data)):
        fail(what + " holds NaN or infinite voxels")
    integral = np.array_equal(data, np.round(data))
    fits = data.size == 0 or (data.min() >= -32768 and data.max() <= 32767)
    if not (integral and fits):
        if kind == "labels":
            fail(what + " holds labels that are not 16-bit integers (range %g to %g)"
                 % (data.min(), data.max()))
        # Intensities the tool cannot take exactly are handed over unchanged.
        os.symlink(os.path.abspath(source), destination)
        return
    out = nib.Nifti1Image(data.astype(np.int16), img.affine, img.header)
    out.set_data_dtype(np.int16)
    out.header.set_slope_inter(1, 0)
    temporary = destination + ".tmp.nii.gz"
    nib.save(out, temporary)
    os.replace(temporary, destination)


if __name__ == "__main__":
    if len(sys.argv) != 6 or sys.argv[1] not in ("image", "labels") or \
            sys.argv[5] not in ("--convert", "--link"):
        fail("usage: stage_subject.py image|labels SUBJECT SOURCE DESTINATION --convert|--link")
    stage(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] == "--convert")
