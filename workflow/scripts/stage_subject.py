"""Checks and stages the files of one subject for the workflow.

check: reads each file completely, the whole gzip stream included (its checksum and length are
only tested at the stream's end, which an image reader never reaches), then every voxel, so that a
missing, truncated or corrupt file is found before it is registered or used as an atlas. The
verdict file holds one line per file: "<kind> ok <digest of the voxels>" or "<kind> error: ...".
It is always written, so that the workflow can leave an unusable subject out of the other
targets' atlases instead of failing them all.

image|labels: stages one checked file under the output folder, or fails with the check's line. A
.nii.gz is linked; an uncompressed .nii is stored compressed instead, with its header and stored
values unchanged, so that every staged file is .nii.gz.

usage: stage_subject.py check SUBJECT VERDICT IMAGE [LABELS]
       stage_subject.py image|labels SUBJECT SOURCE DESTINATION VERDICT
"""
import gzip
import hashlib
import os
import sys
import zlib

import numpy as np

KINDS = ("image", "labels")


def fail(text):
    sys.stderr.write("error: " + text + "\n")
    sys.exit(1)


def read_whole_stream(source):
    """None when the gzip stream decompresses to its end with matching checksums, else the reason."""
    try:
        with gzip.open(source, "rb") as f:
            while f.read(1 << 22):
                pass
    except (OSError, EOFError, zlib.error) as e:
        return "its gzip stream is damaged (%s)" % (e or type(e).__name__)
    return None


def check_file(kind, subject, source):
    """(True, digest of shape, type and voxels) or (False, the error line)."""
    import nibabel as nib

    what = "subject %s: %s file %s" % (subject, kind, source)
    if not os.path.isfile(source):
        return False, "error: %s does not exist" % what
    if not source.endswith((".nii", ".nii.gz")):
        return False, "error: %s is not a NIfTI file (.nii or .nii.gz)" % what
    damage = read_whole_stream(source) if source.endswith(".gz") else None
    if damage:
        return False, "error: %s cannot be read: %s" % (what, damage)
    try:
        data = np.asanyarray(nib.load(source).dataobj)
    except Exception as e:  # nibabel raises many types for broken files
        return False, "error: %s cannot be read: %s" % (what, e)
    if data.ndim != 3 and not (data.ndim == 4 and data.shape[3] == 1):
        return False, "error: %s is not a 3-D volume (shape %s)" % (what, data.shape)
    digest = hashlib.sha256(repr((data.shape, data.dtype.str)).encode())
    digest.update(np.ascontiguousarray(data).tobytes())
    return True, digest.hexdigest()


def check(subject, verdict, sources):
    lines = []
    for kind, source in zip(KINDS, sources):
        ok, text = check_file(kind, subject, source)
        lines.append("%s %s%s\n" % (kind, "ok " if ok else "", text))
    temporary = verdict + ".tmp"
    with open(temporary, "w") as f:
        f.writelines(lines)
    os.replace(temporary, verdict)


def read_verdict(path):
    """{kind: (True, digest) or (False, error line)} of a verdict file."""
    result = {}
    with open(path) as f:
        for line in f:
            kind, _, text = line.rstrip("\n").partition(" ")
            result[kind] = (True, text[3:]) if text.startswith("ok ") else (False, text)
    return result


def stage(kind, source, destination, verdict):
    ok, text = read_verdict(verdict).get(kind, (False, "error: %s has no %s line" % (verdict, kind)))
    if not ok:
        sys.stderr.write(text + "\n")
        sys.exit(1)
    import nibabel as nib

    if os.path.lexists(destination):
        os.remove(destination)
    if source.endswith(".nii.gz"):
        os.symlink(os.path.abspath(source), destination)
        return
    temporary = destination + ".tmp.nii.gz"
    nib.save(nib.load(source), temporary)
    os.replace(temporary, destination)


if __name__ == "__main__":
    if len(sys.argv) in (5, 6) and sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 6 and sys.argv[1] in KINDS:
        stage(sys.argv[1], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        fail("usage: stage_subject.py check SUBJECT VERDICT IMAGE [LABELS]\n"
             "       stage_subject.py image|labels SUBJECT SOURCE DESTINATION VERDICT")
