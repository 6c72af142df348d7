"""Warps one atlas onto its target with transformix: the intensities with the registration's own
interpolation, the labels nearest-neighbour (FinalBSplineInterpolationOrder 0), both as 16-bit.

usage: warp_atlas.py TRANSFORMIX THREADS IMAGE LABELS OUT_IMAGE OUT_LABELS LOG TRANSFORM...
TRANSFORM... are elastix's TransformParameters.N.txt files in order (the last one is applied).
"""
import os
import re
import shutil
import subprocess
import sys


def fail(text):
    sys.stderr.write("error: " + text + "\n")
    sys.exit(1)


def set_parameter(text, name, value):
    line = "(%s %s)" % (name, value)
    pattern = re.compile(r"^\(%s\s[^)]*\)\s*$" % re.escape(name), re.MULTILINE)
    if pattern.search(text):
        return pattern.sub(line.replace("\\", "\\\\"), text)
    return text + "\n" + line + "\n"


def write_chain(transforms, folder, labels):
    """Copies of the transform files in the folder, each naming its predecessor by its bare file
    name: transformix runs in that folder, and its parameter reader refuses a value holding any
    of ,;!@#$%&|<>? (which an output folder may). Returns the name of the last copy."""
    previous = None
    for k, source in enumerate(transforms):
        with open(source) as f:
            text = f.read()
        initial = '"%s"' % previous if previous else '"NoInitialTransform"'
        text = set_parameter(text, "InitialTransformParametersFileName", initial)
        text = set_parameter(text, "ResultImagePixelType", '"short"')
        # NIfTI rather than elastix's own MetaImage, which the fusion tool reads as well: the
        # workflow's Python steps (checks, scoring, correction) read the warped atlases with nibabel.
        text = set_parameter(text, "ResultImageFormat", '"nii.gz"')
        if labels:
            text = set_parameter(text, "FinalBSplineInterpolationOrder", "0")
            # Outside the atlas there is no label: background.
            text = set_parameter(text, "DefaultPixelValue", "0")
        previous = "TransformParameters.%d.txt" % k
        with open(os.path.join(folder, previous), "w") as f:
            f.write(text)
    return previous


def warp(transformix, threads, moving, transforms, folder, result, log, kind):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    last = write_chain(transforms, folder, kind == "labels")
    # -out ".": transformix takes a space in the -out name for a missing folder.
    command = [transformix, "-in", os.path.abspath(moving), "-tp", last, "-out", ".",
               "-threads", threads]
    with open(log, "a") as out:
        out.write("# in %s: %s\n" % (folder, " ".join(command)))
        out.flush()
        code = subprocess.call(command, stdout=out, stderr=subprocess.STDOUT, cwd=folder)
    produced = os.path.join(folder, "result.nii.gz")
    if code != 0 or not os.path.isfile(produced):
        fail("transformix could not warp the %s %s; see %s" % (kind, moving, log))
    os.replace(produced, result)
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 9:
        fail("usage: warp_atlas.py TRANSFORMIX THREADS IMAGE LABELS OUT_IMAGE OUT_LABELS LOG "
             "TRANSFORM...")
    transformix, threads, image, labels, out_image, out_labels, log = sys.argv[1:8]
    transforms = sys.argv[8:]
    open(log, "w").close()
    base = os.path.dirname(os.path.abspath(out_image))
    warp(transformix, threads, image, transforms, os.path.join(base, "warp_image"), out_image,
         log, "image")
    warp(transformix, threads, labels, transforms, os.path.join(base, "warp_labels"), out_labels,
         log, "labels")
