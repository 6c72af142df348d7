"""Independent NIfTI reader and writer for the interoperability tests (Debian's nibabel).

describe [--data] FILE...   one block per file: datatype, shape, form codes, both matrices,
                            scaling and, with --data, the stored voxel values with x fastest
write PATH FORM DTYPE       an int16 volume whose values are x + 10 y + 100 z - 50, with the
                            fixed affine below stored as FORM ("qform" or "sform") only
"""
import sys

import nibabel as nib
import numpy as np

# Rotated about z by 30 degrees, left-handed (z flipped), spacings 0.8, 1.5, 2.5.
AFFINE = np.array([[0.8 * np.cos(np.pi / 6), -1.5 * np.sin(np.pi / 6), 0.0, -12.5],
                   [0.8 * np.sin(np.pi / 6), 1.5 * np.cos(np.pi / 6), 0.0, 30.25],
                   [0.0, 0.0, -2.5, 7.0],
                   [0.0, 0.0, 0.0, 1.0]])
SHAPE = (5, 4, 3)


def numbers(values):
    return " ".join(repr(float(v)) for v in np.asarray(values).ravel())


def describe(paths, with_data):
    for path in paths:
        try:
            img = nib.load(path)
        except Exception as exc:  # the C++ side skips files nibabel itself cannot read
            print("file", path)
            print("unreadable", type(exc).__name__)
            print("end")
            continue
        hdr = img.header
        qform, qcode = hdr.get_qform(coded=True)
        sform, scode = hdr.get_sform(coded=True)
        print("file", path)
        print("datatype", int(hdr["datatype"]))
        print("shape", " ".join(str(int(n)) for n in img.shape))
        print("zooms", numbers(hdr.get_zooms()))
        print("qform_code", int(qcode))
        print("sform_code", int(scode))
        if qform is not None:
            print("qform", numbers(qform))
        if sform is not None:
            print("sform", numbers(sform))
        print("scaling", numbers([np.nan_to_num(hdr["scl_slope"]), np.nan_to_num(hdr["scl_inter"])]))
        if with_data:
            data = np.asarray(img.dataobj.get_unscaled())
            print("data", numbers(data.ravel(order="F")))
        print("end")


def write(path, form, dtype):
    x, y, z = np.meshgrid(*[np.arange(n) for n in SHAPE], indexing="ij")
    data = (x + 10 * y + 100 * z - 50).astype(dtype)
    img = nib.Nifti1Image(data, AFFINE)
    hdr = img.header
    if form == "qform":
        hdr.set_qform(AFFINE, code=1)
        hdr.set_sform(None, code=0)
    else:
        hdr.set_sform(AFFINE, code=1)
        hdr.set_qform(None, code=0)
    nib.save(img, path)


def main(argv):
    if len(argv) >= 2 and argv[1] == "describe":
        with_data = "--data" in argv[2:]
        describe([a for a in argv[2:] if a != "--data"], with_data)
    elif len(argv) == 5 and argv[1] == "write":
        write(argv[2], argv[3], argv[4])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
