"""The Python package against the executable: the same inputs give the same bits, bad inputs a
FusionError with the tool's line, and concurrent calls what sequential ones give."""
import logging
import os
import subprocess
import threading

import nibabel as nib
import numpy as np
import pytest

import vozodudovudi as voz

TOOL = os.environ["KIV_TOOL"]
PHANTOM = os.environ["KIV_PHANTOM"]
N_ATLAS = 4


@pytest.fixture(scope="module")
def case(tmp_path_factory):
    folder = tmp_path_factory.mktemp("phantom")
    subprocess.run([PHANTOM, str(folder), "-atlases", str(N_ATLAS), "-seed", "5", "-size", "32", "32", "24",
                    "-spacing", "2.5", "-v", "0"], check=True)
    images = [str(folder / ("atlas%02d_image.nii.gz" % (k + 1))) for k in range(N_ATLAS)]
    labels = [str(folder / ("atlas%02d_label.nii.gz" % (k + 1))) for k in range(N_ATLAS)]
    return {"dir": folder, "target": str(folder / "target_image.nii.gz"), "images": images, "labels": labels}


def write_lists(folder, images, labels):
    (folder / "images.txt").write_text("\n".join(images) + "\n")
    (folder / "labels.txt").write_text("\n".join(labels) + "\n")
    return str(folder / "images.txt"), str(folder / "labels.txt")


def run_tool(folder, target, images, labels, options):
    """Exit code, stderr and the files of the executable's run on these files."""
    image_list, label_list = write_lists(folder, images, labels)
    prefix = str(folder / "tool")
    done = subprocess.run([TOOL, target, prefix, str(len(images)), image_list, label_list] + options,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return done, prefix


def first_error(err):
    return next((line[7:] for line in err.splitlines() if line.startswith("error: ")), None)


METHODS = [[], ["-method2", "1", "1"], ["-method3", "1", "1"], ["-method4", "1", "1"], ["-method5", "1", "1"],
           ["-preset", "ct"]]


@pytest.mark.parametrize("method", METHODS, ids=lambda m: " ".join(m) or "default")
def test_labels_and_posteriors_equal_the_executables_bit_for_bit(case, tmp_path, method):
    done, prefix = run_tool(tmp_path, case["target"], case["images"], case["labels"],
                            method + ["-seed", "1", "-saveprob"])
    assert done.returncode == 0, done.stderr
    tool_labels = np.asanyarray(nib.load(prefix + ".nii.gz").dataobj)
    by_path = voz.fuse(case["target"], case["images"], case["labels"], method, seed=1, posteriors=True)
    by_nibabel = voz.fuse(nib.load(case["target"]), [nib.load(f) for f in case["images"]],
                          [nib.load(f) for f in case["labels"]], " ".join(method), seed=1, posteriors=True)
    written = sorted(int(f.name[5:-7]) for f in tmp_path.glob("tool_*.nii.gz"))
    for result in (by_path, by_nibabel):
        assert result.labels.dtype == np.int16 and result.labels.shape == tool_labels.shape
        assert np.array_equal(result.labels, tool_labels)
        assert sorted(result.posteriors) == written
        for label, posterior in result.posteriors.items():
            assert posterior.dtype == np.float32
            assert np.array_equal(posterior, nib.load("%s_%d.nii.gz" % (prefix, label)).get_fdata(dtype=np.float32))
    image = by_path.to_nifti()
    assert np.array_equal(image.affine, nib.load(prefix + ".nii.gz").affine)
    assert image.header.get_data_dtype() == np.int16


def arrays(case):
    load = lambda f: nib.load(f)  # noqa: E731
    t = load(case["target"])
    return (np.asanyarray(t.dataobj), [np.asanyarray(load(f).dataobj) for f in case["images"]],
            [np.asanyarray(load(f).dataobj) for f in case["labels"]], t.affine)


def strided(a):
    """a as a view that is contiguous in neither order."""
    room = np.zeros((a.shape[0] * 2,) + a.shape[1:], dtype=a.dtype)
    room[::2] = a
    return room[::2]


# Each case changes the in-memory inputs; the executable on the same arrays saved by nibabel is the
# expectation: the same labels, or the same first error line (then FusionError).
CHANGES = {
    "float32 target with fractions": lambda t, i, l: (t.astype(np.float32) + 0.25, i, l),
    "float64 atlas images, int32 labels": lambda t, i, l: (t, [a.astype(np.float64) for a in i],
                                                            [a.astype(np.int32) for a in l]),
    "uint16 labels": lambda t, i, l: (t, i, [a.astype(np.uint16) for a in l]),
    "arrays in C order": lambda t, i, l: (np.ascontiguousarray(t), [np.ascontiguousarray(a) for a in i], l),
    "non-contiguous views": lambda t, i, l: (strided(t), [strided(a) for a in i], [strided(a) for a in l]),
    "an atlas of another shape": lambda t, i, l: (t, [i[0][2:]] + i[1:], [l[0][2:]] + l[1:]),
    "an atlas label image of another shape": lambda t, i, l: (t, i, [l[0][:, 3:]] + l[1:]),
    "NaN voxels in the target": lambda t, i, l: (np.where(t > 900, np.nan, t.astype(np.float32)), i, l),
    "fractional label": lambda t, i, l: (t, i, [l[0] + np.float32(0.5)] + l[1:]),
}


@pytest.mark.parametrize("name", sorted(CHANGES))
def test_arrays_go_through_the_tools_conversion(case, tmp_path, name):
    target, images, labels, affine = arrays(case)
    target, images, labels = CHANGES[name](target, images, labels)
    files = []
    for k, a in enumerate([target] + images + labels):
        files.append(str(tmp_path / ("in%d.nii.gz" % k)))
        nib.save(nib.Nifti1Image(np.asarray(a), affine), files[-1])
    done, prefix = run_tool(tmp_path, files[0], files[1:1 + N_ATLAS], files[1 + N_ATLAS:], ["-seed", "1"])
    try:
        result = voz.fuse(target, images, labels, seed=1, affine=affine)
    except voz.FusionError as error:
        assert done.returncode == 1
        # The tool names its files, the call its images: compare from the reason on.
        tool_line = first_error(done.stderr)
        assert tool_line is not None and str(error).split(":", 1)[-1] == tool_line.split(":", 1)[-1]
        return
    assert done.returncode == 0, done.stderr
    assert np.array_equal(result.labels, np.asanyarray(nib.load(prefix + ".nii.gz").dataobj))


def test_window_is_in_the_arrays_own_intensities(case):
    """A float32 target held doubled or more in 16 bits is clamped at the intensities given, as the
    int16 one is: method 5's normalised patches see the same clamped image."""
    target, images, labels, affine = arrays(case)
    low, high = (int(v) for v in np.percentile(target, [40, 70]))
    method = ["-method5", "1", "1"]
    plain = voz.fuse(target, images, labels, method, seed=1, affine=affine)
    clamped = voz.fuse(target, images, labels, method + ["-window", str(low), str(high)], seed=1, affine=affine)
    floating = voz.fuse(target.astype(np.float32) + np.float32(0.25), images, labels,
                        method + ["-window", "%g" % (low + 0.25), "%g" % (high + 0.25)], seed=1, affine=affine)
    assert not np.array_equal(plain.labels, clamped.labels)
    assert np.array_equal(clamped.labels, floating.labels)


def test_wrong_inputs_raise_fusion_errors_and_the_interpreter_goes_on(case):
    target, images, labels, affine = arrays(case)
    cases = [
        ("affine of another shape", lambda: voz.fuse(target, images, labels, affine=affine[:3]),
         "the affine of target image must be 4 x 4, not 3 x 4"),
        ("array without affine", lambda: voz.fuse(target, images, labels),
         "target image is a numpy array without affine: pass affine= or (array, affine)"),
        ("half-precision voxels", lambda: voz.fuse(target.astype(np.float16), images, labels, affine=affine),
         "voxel type float16 is not supported"),
        ("lists of unequal length", lambda: voz.fuse(target, images, labels[:-1], affine=affine),
         "4 atlas images but 3 atlas label images"),
        ("one atlas", lambda: voz.fuse(target, images[:1], labels[:1], affine=affine),
         "num of atlases (1) should be more than 1"),
        ("unknown option", lambda: voz.fuse(target, images, labels, "-methd5 1 1", affine=affine), "-methd5"),
        ("missing file", lambda: voz.fuse(str(case["dir"] / "none.nii.gz"), case["images"], case["labels"]),
         "none.nii.gz failed: the file does not exist"),
        ("option writing files", lambda: voz.fuse(target, images, labels, "-saveprob", affine=affine), "-saveprob"),
    ]
    for name, call, text in cases:
        with pytest.raises(voz.FusionError) as raised:
            call()
        assert isinstance(raised.value, ValueError)
        assert text in str(raised.value), name
    assert voz.fuse(target, images, labels, seed=1, affine=affine).labels.shape == target.shape


def test_two_threads_give_what_two_sequential_calls_give(case):
    calls = [dict(options="-method5 1 1", seed=3, threads=2, posteriors=True),
             dict(options="-method3 1 1", seed=4, threads=3, posteriors=True)]
    alone = [voz.fuse(case["target"], case["images"], case["labels"], **c) for c in calls]
    for _ in range(2):
        together = [None, None]

        def run(k):
            together[k] = voz.fuse(case["target"], case["images"], case["labels"], **calls[k])

        threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for a, b in zip(alone, together):
            assert np.array_equal(a.labels, b.labels)
            assert sorted(a.posteriors) == sorted(b.posteriors)
            assert all(np.array_equal(a.posteriors[k], b.posteriors[k]) for k in a.posteriors)


def test_warnings_go_to_logging_and_verbosity_is_per_call(case, caplog):
    target, images, labels, affine = arrays(case)
    with caplog.at_level(logging.INFO, logger="vozodudovudi"):
        voz.fuse(target.astype(np.float32) + 0.25, images, labels, seed=1, affine=affine, verbosity=0)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert any("round((value - 0) * 4)" in w for w in warnings), warnings
    assert not [r for r in caplog.records if r.levelno == logging.INFO]
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="vozodudovudi"):
        result = voz.fuse(target, images, labels, seed=1, affine=affine)
    assert "label fusion complete !" in [r.getMessage() for r in caplog.records]
    assert "success: label fusion complete !" in result.messages


def test_majority_vote_and_dice_as_vozdice(case, tmp_path):
    vote = voz.majority_vote(case["labels"], seed=2)
    (tmp_path / "labels.txt").write_text("\n".join(case["labels"]) + "\n")
    truth = str(case["dir"] / "target_truth.nii.gz")
    done = subprocess.run([os.path.join(os.path.dirname(TOOL), "vozDice"), truth, "-vote", str(N_ATLAS),
                           str(tmp_path / "labels.txt"), "-seed", "2"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    scores, mean = voz.dice(truth, vote, affine=nib.load(truth).affine)
    assert "%.4f" % mean in done.stdout
    assert set(scores) == set(np.unique(np.asanyarray(nib.load(truth).dataobj))) - {0}
    same, one = voz.dice(truth, truth)
    assert one == 1.0 and all(v == 1.0 for v in same.values())


def test_help_explains_the_call():
    doc = voz.fuse.__doc__
    for word in ("target", "atlas_images", "atlas_labels", "options", "threads", "seed", "posteriors", "FusionError"):
        assert word in doc
    stub = os.path.join(os.path.dirname(voz.__file__), "__init__.pyi")
    assert "def fuse(" in open(stub).read()


def test_masked_arrays_fuse_as_the_executable_on_the_files(case, tmp_path):
    """The masked run on arrays (cut to the mask's box once prepared) gives the executable's bits on
    the files (cut as they are read), for a box smaller than the grid."""
    target, images, labels, affine = arrays(case)
    box = np.zeros(target.shape, np.uint8)
    box[10:22, 9:21, 8:16] = 1
    mask = str(tmp_path / "box.nii.gz")
    nib.save(nib.Nifti1Image(box, affine), mask)
    options = ["-preset", "ct", "-mask", mask]
    done, prefix = run_tool(tmp_path, case["target"], case["images"], case["labels"], options + ["-seed", "1"])
    assert done.returncode == 0, done.stderr
    assert "the fusion works on" in done.stdout, done.stdout
    tool_labels = np.asanyarray(nib.load(prefix + ".nii.gz").dataobj)
    result = voz.fuse(target, images, labels, ["-preset", "ct"], seed=1, affine=affine, mask=mask)
    assert np.array_equal(result.labels, tool_labels)
    assert not tool_labels[box == 0].any() and tool_labels[box != 0].any()
