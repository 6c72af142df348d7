"""Multi-atlas label fusion of the vozOdudoVudi tool, in-process.

Images are file names, nibabel images, or numpy arrays with an affine (nibabel's RAS convention,
voxel index order [x, y, z(, t)] as nibabel gives them). Every image goes through the tool's own
reading rule: the stored voxels and the header's scaling are converted to 16 bits exactly as the
command line converts a file, so results equal the executable's bit for bit.

    >>> import nibabel as nib, vozodudovudi as voz
    >>> r = voz.fuse("target.nii.gz", ["a1.nii.gz", "a2.nii.gz"], ["l1.nii.gz", "l2.nii.gz"],
    ...              "-preset ct", seed=1)
    >>> nib.save(r.to_nifti(), "fused.nii.gz")

The functions release the interpreter lock while they work; two calls in two threads run at once
and give what each gives alone. Warnings of a call go to the logger "vozodudovudi"; its other
lines ("success:", progress) at INFO and DEBUG.
"""

import logging
import os
import shlex

import numpy as np

from . import _vozodudovudi as _core

__all__ = ["fuse", "majority_vote", "dice", "FusionError", "FusionResult"]

_log = logging.getLogger("vozodudovudi")

# Stored types the tool's conversion rule reads (as a NIfTI file may hold them).
_SUPPORTED_DTYPES = {np.dtype(t) for t in ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
                                           "float32", "float64")}


class FusionError(ValueError):
    """A fusion, vote or score that failed; the message is the tool's own error line."""


class FusionResult:
    """What fuse returns.

    labels      numpy int16 array of the target's shape: the fused labels.
    posteriors  dict label -> float32 array of the target's shape (only with posteriors=True).
    affine      the target's 4x4 voxel-to-world matrix (RAS).
    header      the target's NIfTI header (nibabel), or None for a target given as a file name
                that nibabel was not asked to read.
    messages    the lines the command line would have printed (stdout, then stderr).
    """

    def __init__(self, labels, posteriors, affine, header, messages):
        self.labels = labels
        self.posteriors = posteriors
        self.affine = affine
        self.header = header
        self.messages = messages

    def to_nifti(self, label=None):
        """The fused labels (label None) or one label's posterior as a nibabel Nifti1Image with
        the target's header (geometry and all other fields; data type and scaling of the data)."""
        import nibabel as nib
        data = self.labels if label is None else self.posteriors[label]
        header = self.header.copy() if self.header is not None else None
        image = nib.Nifti1Image(data, self.affine, header=header)
        image.header.set_data_dtype(data.dtype)
        image.header.set_slope_inter(None, None)
        return image


def _check_dtype(data):
    if data.dtype.newbyteorder("=") not in _SUPPORTED_DTYPES:
        raise FusionError("voxel type %s is not supported: the tool reads %s" %
                          (data.dtype, ", ".join(sorted(str(t) for t in _SUPPORTED_DTYPES))))
    return data


def _header_and_voxels(data, header):
    """The (header bytes, voxels) the core reads: header describes data's stored values."""
    import nibabel as nib
    data = _check_dtype(np.asanyarray(data))
    if data.ndim < 1 or data.ndim > 7:
        raise FusionError("an image has 1 to 7 dimensions, not %d" % data.ndim)
    if not data.dtype.isnative:
        data = data.byteswap().view(data.dtype.newbyteorder("="))
    header = nib.Nifti1Header.from_header(header)
    header.set_data_shape(data.shape)
    header.set_data_dtype(data.dtype)
    if header.endianness != nib.volumeutils.native_code:
        header = header.as_byteswapped(nib.volumeutils.native_code)
    # The core reads the voxels x fastest (Fortran order): nibabel's own arrays already are.
    voxels = np.asfortranarray(data).reshape(-1, order="F")
    return header.binaryblock, voxels


def _check_affine(affine, what):
    affine = np.asarray(affine, dtype=np.float64)
    if affine.shape != (4, 4):
        raise FusionError("the affine of %s must be 4 x 4, not %s" % (what, " x ".join(map(str, affine.shape)) or "a scalar"))
    if not np.all(np.isfinite(affine)):
        raise FusionError("the affine of %s is not finite" % what)
    return affine


def _image(image, affine, what):
    """(argument for the core, header, affine) of one image: a path, a nibabel image, an array
    with affine, or an (array, affine) pair."""
    import nibabel as nib
    if isinstance(image, (str, os.PathLike)):
        return os.fspath(image), None, None
    if isinstance(image, tuple) and len(image) == 2:
        image, affine = image
    if isinstance(image, nib.Nifti1Image):
        header = image.header.copy()
        proxy = image.dataobj
        if nib.is_proxy(proxy):
            # The stored values and the header's scaling: the file reader's rule, not nibabel's floats.
            data = proxy.get_unscaled()
            header.set_slope_inter(proxy.slope, proxy.inter)
        else:
            data = np.asanyarray(proxy)
            header.set_slope_inter(None, None)
        # nibabel's affine is the image's geometry; it is the header's own unless changed since.
        if image.affine is not None and not np.array_equal(header.get_best_affine(), image.affine):
            header.set_sform(_check_affine(image.affine, what), code=int(header["sform_code"]) or 2)
        blob, voxels = _header_and_voxels(data, header)
        return (what, blob, voxels), image.header, image.affine
    if isinstance(image, nib.spatialimages.SpatialImage):
        image = nib.Nifti1Image(np.asanyarray(image.dataobj), image.affine)
        return _image(image, None, what)
    if isinstance(image, np.ndarray):
        if affine is None:
            raise FusionError("%s is a numpy array without affine: pass affine= or (array, affine)" % what)
        image = nib.Nifti1Image(_check_dtype(image), _check_affine(affine, what))
        return _image(image, None, what)
    raise FusionError("%s must be a file name, a nibabel image or a numpy array, not %s" % (what, type(image).__name__))


def _option_words(options):
    if isinstance(options, str):
        return shlex.split(options)
    return [str(w) for w in options]


def _report(out, err):
    """The call's lines to the logger: warnings and errors at their level, the others below."""
    for line in out.splitlines():
        if line.startswith("debug: "):
            _log.debug(line[7:])
        elif line:
            _log.info(line[9:] if line.startswith("success: ") else line)
    for line in err.splitlines():
        if line.startswith("warning: "):
            _log.warning(line[9:])
        elif line.startswith("error: "):
            _log.debug("error: %s", line[7:])
        elif line:
            _log.warning(line)


def _seed(seed):
    if seed is None:
        return None
    seed = int(seed)
    if seed < 0 or seed >= 2 ** 64:
        raise FusionError("seed %d: the value must be a whole number from 0 to 18446744073709551615" % seed)
    return seed


def fuse(target, atlas_images, atlas_labels, options="", *, mask=None, threads=0, seed=None, posteriors=False,
         affine=None, verbosity=1):
    """Fuses the atlases' labels onto the target, as the command line

        vozOdudoVudi target prefix N images.txt labels.txt OPTIONS

    does, and returns a FusionResult (labels, posteriors, affine, to_nifti()).

    target        the target intensity image
    atlas_images  the atlases' intensity images, on the target's grid or any other (resampled)
    atlas_labels  the atlases' label images, in the same order
                  Each image is a file name, a nibabel image, a numpy array (with affine=), or an
                  (array, affine) pair; any numeric voxel type, converted by the tool's own rule.
    options       the command line's option words, as one string ("-method5 2 2 -preset ct") or
                  a list; the same option table reads them ("-v", "-threads", "-seed" included).
    mask          a mask image (file name), the same as "-mask FILE" in options.
    threads       workers, as "-threads"; 0: as options say, all hardware threads without it.
    seed          whole number: ties broken as "-seed"; None: as options say (drawn anew without).
    posteriors    True: result.posteriors holds every label's posterior (float32).
    affine        the affine of every numpy array given without its own.
    verbosity     as "-v": 0 only warnings and errors reach the logger, 2 the debug lines too.

    Raises FusionError (a ValueError) with the tool's error line when the fusion fails. No file
    is written: options that name output files ("-saveprob", "-qc") are refused.
    """
    words = _option_words(options)
    for word in ("-qc", "-saveprob"):
        if word in words:
            raise FusionError("option %s writes files: fuse returns its results (use posteriors=True, or the "
                              "command line for files)" % word)
    if mask is not None:
        words += ["-mask", os.fspath(mask)]
    if len(atlas_images) != len(atlas_labels):
        raise FusionError("%d atlas images but %d atlas label images" % (len(atlas_images), len(atlas_labels)))
    t, header, target_affine = _image(target, affine, "target image")
    images = [_image(a, affine, "atlas image %d" % (k + 1))[0] for k, a in enumerate(atlas_images)]
    labels = [_image(a, affine, "atlas label image %d" % (k + 1))[0] for k, a in enumerate(atlas_labels)]
    r = _core.run_fusion(t, images, labels, words, int(threads), _seed(seed), bool(posteriors), int(verbosity))
    _report(r["out"], r["err"])
    if not r["ok"]:
        raise FusionError(r["error"])
    if header is None:
        import nibabel as nib
        read = nib.load(t)
        header, target_affine = read.header, read.affine
    # The arrays come back x fastest in the target's shape, as nibabel's own.
    fused = r["labels"]
    kept = {int(label): p for label, p in r["posteriors"]}
    return FusionResult(fused, kept, target_affine, header, r["out"] + r["err"])


def majority_vote(atlas_labels, *, seed=None, threads=0, affine=None):
    """The plain majority vote of label images on one grid (file names, nibabel images or arrays
    with affine=), as vozDice -vote: numpy int16 array; exact ties by seed (None: drawn anew)."""
    labels = [_image(a, affine, "atlas label image %d" % (k + 1))[0] for k, a in enumerate(atlas_labels)]
    r = _core.majority_vote(labels, _seed(seed), int(threads))
    _report("", r["err"])
    if not r["ok"]:
        raise FusionError(_first_error(r["err"]))
    return r["labels"]


def dice(reference, test, *, affine=None):
    """Dice overlap per label of two label images on one grid: (dict label -> Dice, mean over the
    labels), every non-zero label of either image, as vozDice."""
    r = _core.dice(_image(reference, affine, "reference image")[0], _image(test, affine, "test image")[0])
    _report("", r["err"])
    if not r["ok"]:
        raise FusionError(_first_error(r["err"]))
    return dict(zip((int(v) for v in r["labels"]), r["dice"])), r["mean"]


def _first_error(err):
    for line in err.splitlines():
        if line.startswith("error: "):
            return line[7:]
    return "failed"
