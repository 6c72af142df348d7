"""Stages one subject file for the workflow: reads every voxel once, so that a missing, truncated
or corrupt file stops that subject's jobs with its own message instead of failing deep inside a
registration, then links it under the output folder (an uncompressed .nii is stored compressed
instead, with its header and stored values unchanged, so that every staged file is .nii.gz).

usage: stage_subject.py image|labels SUBJECT SOURCE DESTINATION
"""
import os
import sys

import numpy as np


def fail(text):
    sys.stderr.write("error: " + text + "\n")
    sys.exit(1)


def stage(kind, subject, source, destination):
    import nibabel as nib

    what = "subject %s: %s file %s" % (subject, kind, source)
    if not os.path.isfile(source):
        fail(what + " does not exist")
    if not source.endswith((".nii", ".nii.gz")):
        fail(what + " is not a NIfTI file (.nii or .nii.gz)")
    try:
        img = nib.load(source)
        data = np.asanyarray(img.dataobj)
    except Exception as e:  # nibabel raises many types for broken files
        fail(what + " cannot be read: %s" % e)
    if data.ndim != 3 and not (data.ndim == 4 and data.shape[3] == 1):
        fail(what + " is not a 3-D volume (shape %s)" % (data.shape,))
    if os.path.lexists(destination):
        os.remove(destination)
    if source.endswith(".nii.gz"):
        os.symlink(os.path.abspath(source), destination)
        return
    temporary = destination + ".tmp.nii.gz"
    nib.save(img, temporary)
    os.replace(temporary, destination)


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] not in ("image", "labels"):
        fail("usage: stage_subject.py image|labels SUBJECT SOURCE DESTINATION")
    stage(*sys.argv[1:5])
