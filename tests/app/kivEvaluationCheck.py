"""Fixtures and an independent computation for vozDice's report (numpy and scipy, not the tool's
code): `write FOLDER` writes the label images, `check FOLDER CASE TOLERANCE` reads the tool's
CASE.csv and CASE.json back with Python's csv and json and compares every cell. Prints "ok" or the
differences; exit code 0 only when all agree.
"""
import csv
import json
import math
import sys

import nibabel as nib
import numpy as np
from scipy import ndimage

COLUMNS = ["label", "name", "dice", "jaccard", "ref_ml", "test_ml", "volume_diff", "fnr", "fpr",
           "hd_mm", "hd95_mm", "msd_mm", "surface_dice"]


def cubes():
    """Two 6-voxel cubes 2 voxels apart in x; a one-voxel structure 1 voxel apart in z; a label
    only in the reference, one only in the test; a structure at the grid's edge."""
    ref = np.zeros((20, 18, 16), np.int16)
    test = np.zeros_like(ref)
    ref[4:10, 4:10, 4:10] = 1
    test[6:12, 4:10, 4:10] = 1
    ref[15, 14, 12] = 2
    test[15, 14, 13] = 2
    ref[1:3, 14:16, 1:3] = 3
    test[14:17, 1:3, 12:14] = 4
    ref[0:3, 0:4, 0:16] = 5
    test[0:2, 0:4, 0:15] = 5
    return ref, test, (1.0, 1.0, 1.0)


def anisotropic():
    """Ellipsoids of different size and centre on a grid of 0.7 x 1.3 x 2.5 mm voxels, oriented by a
    permuted affine; distances then differ per axis and the percentiles fall between voxels."""
    spacing = (0.7, 1.3, 2.5)
    x, y, z = np.meshgrid(*[np.arange(n) * s for n, s in zip((40, 26, 14), spacing)], indexing="ij")
    ref = np.zeros(x.shape, np.int16)
    test = np.zeros_like(ref)
    ref[((x - 13) / 8) ** 2 + ((y - 16) / 9) ** 2 + ((z - 17) / 10) ** 2 <= 1] = 7
    test[((x - 14.5) / 9) ** 2 + ((y - 15) / 7.5) ** 2 + ((z - 16) / 12) ** 2 <= 1] = 7
    ref[((x - 21) / 3) ** 2 + ((y - 9) / 4) ** 2 + ((z - 7) / 5) ** 2 <= 1] = 9
    test[((x - 22) / 3.5) ** 2 + ((y - 8) / 3) ** 2 + ((z - 10) / 5) ** 2 <= 1] = 9
    return ref, test, spacing


def slice2d():
    """A 2-D image: its boundary lies in the plane, with no neighbours above or below."""
    ref = np.zeros((16, 12), np.int16)
    test = np.zeros_like(ref)
    ref[3:11, 2:8] = 1
    test[4:13, 3:8] = 1
    return ref, test, (0.8, 1.5)


CASES = {"cubes": cubes, "anisotropic": anisotropic, "slice": slice2d}


def affine_for(name, spacing):
    if name != "anisotropic":
        return np.diag(list(spacing) + [1.0] * (4 - len(spacing)))
    # Grid axes to world axes y, x, z with flips: distances must not depend on the orientation.
    a = np.zeros((4, 4))
    a[1, 0], a[0, 1], a[2, 2], a[3, 3] = -spacing[0], spacing[1], -spacing[2], 1.0
    a[:3, 3] = (10.0, -4.0, 7.5)
    return a


def write(folder):
    for name, make in CASES.items():
        ref, test, spacing = make()
        affine = affine_for(name, spacing)
        nib.save(nib.Nifti1Image(ref, affine), "%s/%s_ref.nii.gz" % (folder, name))
        nib.save(nib.Nifti1Image(test, affine), "%s/%s_test.nii.gz" % (folder, name))


def boundary(mask):
    # Voxels with a face neighbour outside the structure; outside the grid counts as outside.
    return mask & ~ndimage.binary_erosion(mask, structure=ndimage.generate_binary_structure(mask.ndim, 1),
                                          border_value=0)


def expected_row(ref, test, label, spacing, tolerance):
    a, b = ref == label, test == label
    na, nb, both = int(a.sum()), int(b.sum()), int((a & b).sum())
    ml = float(np.prod(spacing)) / 1000.0
    row = {"dice": 2.0 * both / (na + nb), "jaccard": both / float((a | b).sum()),
           "ref_ml": na * ml, "test_ml": nb * ml,
           "volume_diff": (nb - na) / float(na) if na else None,
           "fnr": (na - both) / float(na) if na else None,
           "fpr": (nb - both) / float(nb) if nb else None}
    if na == 0 or nb == 0:
        row.update(hd_mm=None, hd95_mm=None, msd_mm=None, surface_dice=None)
        return row
    ba, bb = boundary(a), boundary(b)
    to_b = ndimage.distance_transform_edt(~bb, sampling=spacing)[ba]
    to_a = ndimage.distance_transform_edt(~ba, sampling=spacing)[bb]
    both_ways = np.concatenate([to_b, to_a])
    row.update(hd_mm=float(both_ways.max()),
               hd95_mm=float(max(np.percentile(to_b, 95), np.percentile(to_a, 95))),
               msd_mm=float(both_ways.mean()),
               surface_dice=float((both_ways <= tolerance + 1e-9).mean()))
    return row


def expected_table(name, tolerance):
    ref, test, spacing = CASES[name]()
    labels = sorted((set(np.unique(ref)) | set(np.unique(test))) - {0})
    rows = [dict(label=int(l), **expected_row(ref, test, l, spacing, tolerance)) for l in labels]
    mean = {"label": "mean"}
    for column in COLUMNS[2:]:
        values = [r[column] for r in rows if r[column] is not None]
        mean[column] = sum(values) / len(values) if values else None
    return rows + [mean]


def compare(found, expected, source, problems):
    # Printed with 4 (mm, ml) or 6 decimals: half a unit of the 4th decimal.
    if len(found) != len(expected):
        problems.append("%s: %d rows, expected %d" % (source, len(found), len(expected)))
        return
    for f, e in zip(found, expected):
        label = str(e["label"])
        if str(f["label"]) != label:
            problems.append("%s: label %s, expected %s" % (source, f["label"], label))
            continue
        for column in COLUMNS[2:]:
            want, got = e[column], f[column]
            if want is None:
                if got not in ("NA", None):
                    problems.append("%s label %s %s: %s, expected NA" % (source, label, column, got))
            elif got in ("NA", None) or abs(float(got) - want) > 6e-5:
                problems.append("%s label %s %s: %s, expected %.6f" % (source, label, column, got, want))


def check(folder, name, tolerance):
    expected = expected_table(name, tolerance)
    problems = []
    with open("%s/%s.csv" % (folder, name), newline="") as f:
        reader = csv.DictReader(f)
        if reader.fieldnames != COLUMNS:
            problems.append("csv header %s" % reader.fieldnames)
        compare(list(reader), expected, "csv", problems)
    with open("%s/%s.json" % (folder, name)) as f:
        rows = json.load(f)
    if any(list(r.keys()) != COLUMNS for r in rows):
        problems.append("json keys %s" % [list(r.keys()) for r in rows][:1])
    compare(rows, expected, "json", problems)
    print("\n".join(problems) if problems else "ok")
    return 0 if not problems else 1


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
        sys.exit(0)
    sys.exit(check(sys.argv[2], sys.argv[3], float(sys.argv[4])))
