"""Input variants of a phantom fusion case, written with nibabel, for the end-to-end tests.

make CASE PHANTOM OUT   writes OUT/target.nii.gz, OUT/truth.nii.gz (the truth on the target's grid),
                        OUT/images.txt and OUT/labels.txt: the phantom case (target_image,
                        target_truth, atlasNN_image/label) changed as CASE says
check OUT PREFIX [REF]  compares the fused label image PREFIX.nii.gz with the target: prints
                        "header same" or the first differing field, "affine same|differs",
                        "posteriors N same|differ", "dice D" (mean over the truth's labels),
                        "labels L..." (values present)
                        and, with the label image REF, "differ N" (voxels that differ from it)
convert CASE OUT        a registered case folder (atlas_ct.txt, atlas_labels.txt): its atlases as
                        float32 intensities and uint8 labels in OUT, with the two lists, and the
                        lists of the originals by absolute name (original_ct.txt, original_labels.txt)
compare A B TARGET      "labels same" or "labels differ N" between label images A and B, then
                        "header same" or the fields in which B's stored header differs from TARGET's
cases                   the case names, one a line
"""
import glob
import gzip
import os
import sys

import nibabel as nib
import numpy as np

SMALL = {205: 1, 420: 2, 500: 3, 550: 4, 600: 5, 820: 6, 850: 7}
HEADER_FIELDS = ("dim", "pixdim", "qform_code", "sform_code", "quatern_b", "quatern_c", "quatern_d",
                 "qoffset_x", "qoffset_y", "qoffset_z", "srow_x", "srow_y", "srow_z", "xyzt_units")


def load(path):
    img = nib.load(path)
    return np.asarray(img.dataobj), img


def small_labels(data):
    out = np.zeros_like(data)
    for value, index in SMALL.items():
        out[data == value] = index
    return out


def save(path, data, like, dtype=None, edit=None, slope=None, inter=None):
    """data with like's header (geometry included), stored as dtype; edit changes the header."""
    hdr = like.header.copy()
    dtype = np.dtype(dtype or data.dtype)
    hdr.set_data_dtype(dtype)
    img = nib.Nifti1Image(data.astype(dtype), None, header=hdr)
    if edit is not None:
        edit(img.header)
    if slope is not None:
        img.header.set_slope_inter(slope, inter)
    else:
        img.header.set_slope_inter(1, 0)
    # Write the header as edited, not as nibabel would re-derive it from an affine.
    nib.save(img, path)


def set_sform_only(hdr, affine, code=2):
    hdr.set_sform(affine, code=code)
    hdr.set_qform(None, code=0)
    hdr["pixdim"][1:4] = 1.0


def set_both(hdr, sform, qform):
    hdr.set_qform(qform, code=1)
    hdr.set_sform(sform, code=1)


def flipped_x(data, affine):
    n = data.shape[0]
    new = affine.copy()
    new[:3, 0] = -affine[:3, 0]
    new[:3, 3] = affine[:3, 3] + (n - 1) * affine[:3, 0]
    return data[::-1].copy(), new


def swapped_xy(data, affine):
    new = affine.copy()
    new[:3, 0], new[:3, 1] = affine[:3, 1].copy(), affine[:3, 0].copy()
    return np.swapaxes(data, 0, 1).copy(), new


def rolled(data, affine, shift=3):
    new = affine.copy()
    new[:3, 3] = affine[:3, 3] - shift * affine[:3, 0]
    return np.roll(data, shift, axis=0), new


def coarser(data, affine, labels):
    new = affine.copy()
    new[:3, :3] = affine[:3, :3] * 2
    sub = data[::2, ::2, ::2]
    if not labels:
        n = [s // 2 for s in data.shape]
        blocks = data[:2 * n[0], :2 * n[1], :2 * n[2]].astype(np.float64)
        sub = blocks.reshape(n[0], 2, n[1], 2, n[2], 2).mean(axis=(1, 3, 5))
        new[:3, 3] = affine[:3, 3] + 0.5 * affine[:3, :3].sum(axis=1)
        return np.rint(sub).astype(data.dtype), new
    return sub.copy(), new


def with_affine(data, like, affine):
    """A clean qform-only image of data on the given affine."""
    img = nib.Nifti1Image(data, affine)
    img.header.set_qform(affine, code=1)
    img.header.set_sform(None, code=0)
    img.header.set_xyzt_units("mm", "sec")
    img.header.set_slope_inter(1, 0)
    return img


def make(case, phantom, out):
    os.makedirs(out, exist_ok=True)
    target, target_img = load(os.path.join(phantom, "target_image.nii.gz"))
    truth, _ = load(os.path.join(phantom, "target_truth.nii.gz"))
    names = sorted(f[:7] for f in os.listdir(phantom) if f.startswith("atlas") and f.endswith("_image.nii.gz"))
    atlases = [(load(os.path.join(phantom, n + "_image.nii.gz")), load(os.path.join(phantom, n + "_label.nii.gz")))
               for n in names]
    affine = target_img.affine
    images, labels = [], []

    def put_target(data, **kw):
        save(os.path.join(out, "target.nii.gz"), data, target_img, **kw)
        save(os.path.join(out, "truth.nii.gz"), truth_data, target_img, edit=kw.get("edit"))

    def put_atlas(i, image, label, image_kw=None, label_kw=None):
        (_, image_img), (_, label_img) = atlases[i]
        p = os.path.join(out, "atlas%02d_image.nii.gz" % (i + 1))
        q = os.path.join(out, "atlas%02d_label.nii.gz" % (i + 1))
        if isinstance(image, nib.Nifti1Image):
            nib.save(image, p)
        else:
            save(p, image, image_img, **(image_kw or {}))
        if isinstance(label, nib.Nifti1Image):
            nib.save(label, q)
        else:
            save(q, label, label_img, **(label_kw or {}))
        images.append(p)
        labels.append(q)

    small = case.startswith("small") or case in ("float32_uint8", "float64_int8", "uint8_vs_int16")
    truth_data = small_labels(truth) if small else truth
    lab = (lambda d: small_labels(d)) if small else (lambda d: d)

    # Type variants: the same values in other voxel types.
    types = {
        "clean": (None, None), "small_clean": (None, None),
        "float32_uint8": ("float32", "uint8"), "float64_int8": ("float64", "int8"),
        "int32_uint32": ("int32", "uint32"), "int64_uint64": ("int64", "uint64"),
        "float32_float32": ("float32", "float32"), "uint16_uint16": ("uint16", "uint16"),
    }
    edit = None
    if case in types:
        it, lt = types[case]
        if case == "uint16_uint16":
            # Unsigned storage of CT: shifted by 2048 and read back through the intercept.
            put_target(target)
            for i, ((img, _), (labd, _)) in enumerate(atlases):
                put_atlas(i, (img.astype(np.int32) + 2048).astype(np.uint16), lab(labd), {"slope": 1, "inter": -2048},
                          {"dtype": "uint16"})
        else:
            put_target(target, dtype=it)
            for i, ((img, _), (labd, _)) in enumerate(atlases):
                put_atlas(i, img, lab(labd), {"dtype": it}, {"dtype": lt})
    elif case in ("zscore_float32", "zscore_int16"):
        # MRI as normalisation pipelines leave it: each image as z-scores (float32), on a grid of 1/1024
        # so that the int16 twin, round(z x 1024), holds the very same values times a power of two.
        def zscored(img):
            z = (img - img.mean()) / img.std()
            return np.round(z * 1024) / 1024
        def stored(img):
            z = zscored(img.astype(np.float64))
            return (z.astype(np.float32), {"dtype": "float32"}) if case == "zscore_float32" else \
                (np.round(z * 1024).astype(np.int16), {"dtype": "int16"})
        data, kw = stored(target)
        put_target(data, **kw)
        for i, ((img, _), (labd, _)) in enumerate(atlases):
            data, kw = stored(img)
            put_atlas(i, data, labd, kw)
    elif case == "slope_half":
        put_target((target * 2).astype(np.int16), slope=0.5, inter=0)
        for i, ((img, _), (labd, _)) in enumerate(atlases):
            put_atlas(i, (img * 2).astype(np.int16), labd, {"slope": 0.5, "inter": 0})
    elif case == "float32_fraction":
        put_target(target.astype(np.float32) + 0.25, dtype="float32")
        for i, ((img, _), (labd, _)) in enumerate(atlases):
            put_atlas(i, img.astype(np.float32) + 0.25, labd, {"dtype": "float32"})
    elif case == "uint16_beyond":
        put_target((target + 33000).astype(np.uint16))
        for i, ((img, _), (labd, _)) in enumerate(atlases):
            put_atlas(i, (img + 33000).astype(np.uint16), labd)
    elif case == "nan_target":
        t = target.astype(np.float32)
        t[3, 4, 5] = np.nan
        put_target(t, dtype="float32")
        for i, ((img, _), (labd, _)) in enumerate(atlases):
            put_atlas(i, img, labd)
    elif case == "fraction_label":
        put_target(target)
        for i, ((img, _), (labd, _)) in enumerate(atlases):
            d = labd.astype(np.float32)
            if i == 1:
                d[d == 500] = 500.5
            put_atlas(i, img, d, None, {"dtype": "float32"})
    elif case == "uint16_label_beyond":
        put_target(target)
        for i, ((img, _), (labd, _)) in enumerate(atlases):
            d = labd.astype(np.uint16)
            if i == 1:
                d[d == 850] = 40000
            put_atlas(i, img, d, None, {"dtype": "uint16"})
    elif case in ("sform_only", "qform_sform_differ", "sheared", "negative_pixdim", "four_d"):
        if case == "sform_only":
            def edit(h):
                set_sform_only(h, affine)
        elif case == "qform_sform_differ":
            q = affine.copy()
            q[0, 3] += 10.0

            def edit(h):
                set_both(h, affine, q)
        elif case == "sheared":
            s = affine.copy()
            s[0, 1] = 0.3

            def edit(h):
                set_sform_only(h, s, code=1)
        elif case == "negative_pixdim":
            def edit(h):
                h["pixdim"][1] = -abs(h["pixdim"][1])
        else:
            def edit(h):
                pass
        shape4 = (lambda d: d[..., None]) if case == "four_d" else (lambda d: d)
        truth_data = shape4(truth)
        save(os.path.join(out, "target.nii.gz"), shape4(target), target_img, edit=edit)
        save(os.path.join(out, "truth.nii.gz"), truth_data, target_img, edit=edit)
        for i, ((img, _), (labd, _)) in enumerate(atlases):
            put_atlas(i, shape4(img), shape4(labd), {"edit": edit}, {"edit": edit})
    elif case == "two_d":
        z = target.shape[2] // 2
        truth_data = truth[:, :, z]
        put_target(target[:, :, z])
        for i, ((img, _), (labd, _)) in enumerate(atlases):
            put_atlas(i, img[:, :, z], labd[:, :, z])
    elif case in ("atlas_flipped", "atlas_swapped", "atlas_rolled", "atlas_coarser", "label_flipped_only"):
        put_target(target)
        move = {"atlas_flipped": flipped_x, "atlas_swapped": swapped_xy, "atlas_rolled": rolled,
                "label_flipped_only": flipped_x}.get(case)
        for i, ((img, image_img), (labd, label_img)) in enumerate(atlases):
            if case == "atlas_coarser":
                d, a = coarser(img, image_img.affine, False)
                e, b = coarser(labd, label_img.affine, True)
                put_atlas(i, with_affine(d, image_img, a), with_affine(e, label_img, b))
            elif case == "label_flipped_only":
                e, b = move(labd, label_img.affine)
                put_atlas(i, img, with_affine(e, label_img, b))
            else:
                d, a = move(img, image_img.affine)
                e, b = move(labd, label_img.affine)
                put_atlas(i, with_affine(d, image_img, a), with_affine(e, label_img, b))
    elif case == "empty_first_atlas":
        put_target(target)
        for i, ((img, _), (labd, _)) in enumerate(atlases):
            put_atlas(i, img, np.zeros_like(labd) if i == 0 else labd)
    else:
        sys.exit("unknown case " + case)
    with open(os.path.join(out, "images.txt"), "w") as f:
        f.write("\n".join(images) + "\n")
    with open(os.path.join(out, "labels.txt"), "w") as f:
        f.write("\n".join(labels) + "\n")


def mean_dice(a, b):
    values = [v for v in np.unique(a) if v != 0]
    scores = [2.0 * np.sum((a == v) & (b == v)) / (np.sum(a == v) + np.sum(b == v)) for v in values]
    return float(np.mean(scores)) if scores else 0.0


def raw_header(path):
    """The header as stored: nibabel's loader would repair some fields (negative pixdim)."""
    with gzip.open(path, "rb") as f:
        return nib.Nifti1Header.from_fileobj(f, check=False)


def check(out, prefix, reference=None):
    target = nib.load(os.path.join(out, "target.nii.gz"))
    truth = np.asarray(nib.load(os.path.join(out, "truth.nii.gz")).dataobj)
    fused_img = nib.load(prefix + ".nii.gz")
    fused = np.asarray(fused_img.dataobj)
    stored_target = raw_header(os.path.join(out, "target.nii.gz"))
    stored_fused = raw_header(prefix + ".nii.gz")
    differing = [k for k in HEADER_FIELDS
                 if not np.array_equal(np.asarray(stored_target[k]), np.asarray(stored_fused[k]))]
    print("header", "same" if not differing else "differs " + ",".join(differing))
    posteriors = sorted(glob.glob(prefix + "_*.nii.gz"))
    off = [p for p in posteriors if any(not np.array_equal(np.asarray(stored_target[k]), np.asarray(raw_header(p)[k]))
                                        for k in HEADER_FIELDS)]
    print("posteriors", len(posteriors), "same" if not off else "differ " + os.path.basename(off[0]))
    try:
        same = np.array_equal(target.affine, fused_img.affine)
    except Exception:  # nibabel refuses some headers (negative pixdim with a qform)
        same = all(k not in differing for k in HEADER_FIELDS)
    print("affine", "same" if same else "differs")
    fused3 = fused.reshape(truth.shape) if fused.size == truth.size else fused
    print("dice %.4f" % (mean_dice(truth, fused3) if fused3.shape == truth.shape else 0.0))
    print("labels", " ".join(str(int(v)) for v in np.unique(fused)))
    if reference:
        ref = np.asarray(nib.load(reference).dataobj)
        print("differ", int(np.sum(ref.reshape(fused.shape) != fused)) if ref.size == fused.size else -1)


def convert(case, out):
    os.makedirs(out, exist_ok=True)
    for kind, dtype in (("ct", np.float32), ("labels", np.uint8)):
        names = [line.strip() for line in open(os.path.join(case, "atlas_%s.txt" % kind)) if line.strip()]
        written = []
        for name in names:
            data, img = load(os.path.join(case, name))
            path = os.path.join(out, os.path.basename(name).replace(".nii", "_%s.nii" % np.dtype(dtype).name))
            save(path, data, img, dtype=dtype)
            written.append(path)
        with open(os.path.join(out, "atlas_%s.txt" % kind), "w") as f:
            f.write("\n".join(written) + "\n")
        with open(os.path.join(out, "original_%s.txt" % kind), "w") as f:
            f.write("\n".join(os.path.abspath(os.path.join(case, n)) for n in names) + "\n")


def compare(a, b, target):
    da, db = np.asarray(nib.load(a).dataobj), np.asarray(nib.load(b).dataobj)
    n = int(np.sum(da != db)) if da.shape == db.shape else -1
    print("labels", "same" if n == 0 else "differ %d" % n)
    t, h = raw_header(target), raw_header(b)
    differing = [k for k in HEADER_FIELDS if not np.array_equal(np.asarray(t[k]), np.asarray(h[k]))]
    print("header", "same" if not differing else "differs " + ",".join(differing))


CASES = ["clean", "small_clean", "float32_uint8", "float64_int8", "int32_uint32", "int64_uint64", "float32_float32",
         "uint16_uint16", "zscore_float32", "zscore_int16", "slope_half", "float32_fraction", "uint16_beyond", "nan_target", "fraction_label",
         "uint16_label_beyond", "sform_only", "qform_sform_differ", "sheared", "negative_pixdim", "four_d", "two_d",
         "atlas_flipped", "atlas_swapped", "atlas_rolled", "atlas_coarser", "label_flipped_only",
         "empty_first_atlas"]

if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    elif sys.argv[1] == "convert":
        convert(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        print("\n".join(CASES))
