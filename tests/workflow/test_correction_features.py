"""Tests of the learned correction: its feature definition (workflow/scripts/correction_features.py)
on small volumes whose feature values are worked out by hand, and its command (corrector.py) on
synthetic fusions that err the same way every time.

usage: test_correction_features.py [TestClass[.test_name]]
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import nibabel as nib

import numpy as np

SOURCE = os.environ.get("KIV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPTS = os.path.join(SOURCE, "workflow", "scripts")
sys.path.insert(0, SCRIPTS)
import correction_features as cf  # noqa: E402

LABELS = [0, 3, 7]


def ramp(n=5):
    """image[i, j, k] = i + 10 j + 100 k: every neighbour's value tells its offset."""
    i, j, k = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    return (i + 10 * j + 100 * k).astype(np.int16)


def certain_background(shape):
    posteriors = np.zeros((len(LABELS),) + shape, dtype=np.float32)
    posteriors[0] = 1.0
    return posteriors


class Features(unittest.TestCase):
    def setUp(self):
        self.image = ramp()
        self.fused = np.zeros(self.image.shape, np.int16)
        self.fused[2, 2, 2] = 7
        self.posteriors = certain_background(self.image.shape)
        self.posteriors[:, 2, 2, 2] = [0.1, 0.3, 0.6]
        # Voxels in C order: (0,0,0) comes before the centre.
        self.mask = np.zeros(self.image.shape, bool)
        self.mask[0, 0, 0] = self.mask[2, 2, 2] = True
        self.x = cf.compute(self.image, self.fused, self.posteriors, LABELS, self.mask)
        self.names = cf.feature_names(cf.DEFAULT_GROUPS, LABELS)

    def column(self, name):
        return self.x[:, self.names.index(name)]

    def test_layout(self):
        self.assertEqual(self.x.dtype, np.float32)
        self.assertEqual(self.x.shape, (2, 27 + 2 + 1 + 3 + 3))
        self.assertEqual(len(self.names), self.x.shape[1])
        self.assertEqual(self.names[0], "patch-1-1-1")
        self.assertEqual(self.names[1], "patch+0-1-1")  # x fastest
        self.assertEqual(list(cf.categorical_columns(cf.DEFAULT_GROUPS, LABELS)),
                         [n == "label" for n in self.names])

    def test_patch_with_the_border_repeated(self):
        centre = self.x[1, :27]
        expected = [(2 + dx) + 10 * (2 + dy) + 100 * (2 + dz)
                    for dz in (-1, 0, 1) for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
        self.assertEqual(centre.tolist(), expected)
        self.assertEqual(centre[0], 111)
        self.assertEqual(centre[13], 222)
        # At the corner the offsets -1 fall back on index 0.
        corner = self.x[0, :27]
        self.assertEqual(corner[0], 0)
        self.assertEqual(corner[13], 0)
        self.assertEqual(corner[26], 111)
        self.assertEqual(self.column("patch+1+0+0")[0], 1)
        self.assertEqual(self.column("patch+0+0+1")[0], 100)

    def test_context_mean_and_deviation(self):
        # Centre: each axis takes 0..4 once, mean 2 and variance 2 per axis, so the mean is 222
        # and the variance 2 (1 + 10^2 + 100^2). Corner: each axis takes 0,0,0,1,2 (the border
        # repeated), mean 0.6 and variance 1 - 0.36.
        # float32 output: 7 significant digits.
        self.assertAlmostEqual(self.column("mean5")[1], 222.0, places=3)
        self.assertAlmostEqual(self.column("std5")[1], math.sqrt(2.0 * 10101), places=3)
        self.assertAlmostEqual(self.column("mean5")[0], 66.6, places=3)
        self.assertAlmostEqual(self.column("std5")[0], math.sqrt(0.64 * 10101), places=3)

    def test_label_and_posteriors(self):
        self.assertEqual(self.column("label").tolist(), [0, 2])  # 7 is the third label
        self.assertEqual(self.x[1, self.names.index("posterior_0"):][:3].tolist(),
                         [np.float32(0.1), np.float32(0.3), np.float32(0.6)])
        self.assertEqual(self.x[0, self.names.index("posterior_0"):][:3].tolist(), [1, 0, 0])
        # The centre's own 0.3 among 124 voxels of 0 (the corner's cube holds the centre once).
        # float32 output.
        self.assertAlmostEqual(self.column("posterior5_3")[1], 0.3 / 125, places=7)
        self.assertAlmostEqual(self.column("posterior5_3")[0], 0.3 / 125, places=7)
        self.assertAlmostEqual(self.column("posterior5_0")[1], (124 + 0.1) / 125, places=6)

    def test_groups_select_columns_in_one_order(self):
        groups = cf.parse_groups("posteriors, label")
        self.assertEqual(groups, ("label", "posteriors"))
        x = cf.compute(self.image, self.fused, self.posteriors, LABELS, self.mask, groups)
        np.testing.assert_array_equal(x, self.x[:, 29:33])
        self.assertEqual(cf.feature_names(groups, LABELS),
                         ["label", "posterior_0", "posterior_3", "posterior_7"])
        for bad in ["patch,shape", "", "Patch"]:
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                cf.parse_groups(bad)


class Region(unittest.TestCase):
    def test_near_an_organ_or_uncertain(self):
        shape = (9, 9, 9)
        fused = np.zeros(shape, np.int16)
        fused[4, 4, 4] = 3
        posteriors = certain_background(shape)
        posteriors[:, 0, 0, 8] = [0.6, 0.4, 0.0]     # uncertain, far from the organ
        posteriors[:, 8, 0, 0] = [0.99, 0.01, 0.0]   # exactly at the limit: certain
        mask = cf.region(fused, posteriors)
        # Lattice points within distance 2: 1 + 6 (d^2 = 1) + 12 (2) + 8 (3) + 6 (4).
        self.assertEqual(int(mask.sum()), 33 + 1)
        self.assertTrue(mask[0, 0, 8])
        self.assertFalse(mask[8, 0, 0])
        self.assertTrue(mask[4, 4, 6])
        self.assertFalse(mask[4, 5, 6])  # distance sqrt(5)

    def test_no_organ(self):
        shape = (4, 4, 4)
        mask = cf.region(np.zeros(shape, np.int16), certain_background(shape))
        self.assertFalse(mask.any())


class CorrectorCommand(unittest.TestCase):
    """corrector.py train and apply on 12^3 cases: a bright cube (label 5) that the 'fusion'
    always draws one voxel too far along x, with posteriors that follow the fused cube."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corrector_", dir=os.environ.get("KIV_WORK_DIR"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def case(self, name, seed, start=4):
        rng = np.random.default_rng(seed)
        truth = np.zeros((12, 12, 12), np.int16)
        truth[start:start + 4, 4:8, 4:8] = 5
        fused = np.roll(truth, 1, axis=0)
        image = (np.where(truth == 5, 100, 0) + rng.normal(0, 5, truth.shape)).astype(np.int16)
        affine = np.diag([2.0, 2.0, 2.0, 1.0])
        folder = os.path.join(self.dir, name)
        os.makedirs(os.path.join(folder, "posteriors"))
        files = {"image": image, "labels": truth, "fused": fused}
        for key, data in files.items():
            nib.save(nib.Nifti1Image(data, affine), os.path.join(folder, key + ".nii.gz"))
        inside = np.where(fused == 5, 0.8, 0.2).astype(np.float32)
        for label, posterior in [(0, 1.0 - inside), (5, inside)]:
            nib.save(nib.Nifti1Image(posterior, affine),
                     os.path.join(folder, "posteriors", "posterior_%d.nii.gz" % label))
        return [name] + [os.path.join(folder, n) for n in
                         ["image.nii.gz", "labels.nii.gz", "fused.nii.gz", "posteriors"]]

    def corrector(self, *args):
        return subprocess.run([sys.executable, os.path.join(SCRIPTS, "corrector.py")] +
                              list(args), capture_output=True, text=True)

    def train(self):
        model = os.path.join(self.dir, "corrector.pkl")
        groups = []
        for k, start in enumerate([3, 4, 5]):
            groups += self.case("atlas%d" % k, k, start)
        run = self.corrector("train", model, "-voxels", "500", *groups)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"atlas atlas0: \d+ region voxels, 500 sampled")
        return model

    def apply(self, model, target, weight, name):
        out = os.path.join(self.dir, name + ".nii.gz")
        run = self.corrector("apply", model, target[1], target[3], target[4], out,
                             os.path.join(self.dir, name), "-weight", str(weight))
        self.assertEqual(run.returncode, 0, run.stderr)
        return nib.load(out)

    def test_learns_the_shift_and_blends_by_weight(self):
        model = self.train()
        target = self.case("target", 9, start=4)
        truth, fused = (np.asanyarray(nib.load(target[k]).dataobj) for k in (2, 3))
        # Weight 0: the fusion's own decision and posteriors, unchanged.
        kept = self.apply(model, target, 0, "kept")
        np.testing.assert_array_equal(np.asanyarray(kept.dataobj), fused)
        self.assertEqual(kept.get_data_dtype(), np.int16)
        np.testing.assert_array_equal(kept.affine, np.diag([2.0, 2.0, 2.0, 1.0]))
        np.testing.assert_array_equal(
            np.asanyarray(nib.load(os.path.join(self.dir, "kept", "posterior_5.nii.gz")).dataobj),
            np.asanyarray(nib.load(os.path.join(target[4], "posterior_5.nii.gz")).dataobj))
        # Weight 1: the classifier alone, which has learnt the cube from the intensities.
        learnt = np.asanyarray(self.apply(model, target, 1, "learnt").dataobj)
        self.assertLess(np.count_nonzero(learnt != truth), np.count_nonzero(fused != truth) / 4)
        # Weight 0.5 between the two: each voxel's posterior is the mean of both.
        half = [np.asanyarray(nib.load(os.path.join(self.dir, n, "posterior_5.nii.gz")).dataobj)
                for n in ["kept", "learnt"]]
        self.apply(model, target, 0.5, "half")
        np.testing.assert_allclose(
            np.asanyarray(nib.load(os.path.join(self.dir, "half", "posterior_5.nii.gz")).dataobj),
            0.5 * (half[0] + half[1]), atol=1e-6)  # float32 files

    def test_refusals(self):
        model = self.train()
        target = self.case("target", 9)
        stranger = self.case("stranger", 10)
        nib.save(nib.load(os.path.join(stranger[4], "posterior_5.nii.gz")),
                 os.path.join(stranger[4], "posterior_7.nii.gz"))
        out = [os.path.join(self.dir, "out.nii.gz"), os.path.join(self.dir, "out")]
        cases = [
            ("not a corrector", ["apply", target[1]] + target[1:2] + target[3:5] + out,
             "error: %s is not a corrector written by corrector.py train" % target[1]),
            ("weight above 1", ["apply", model] + target[1:2] + target[3:5] + out +
             ["-weight", "1.5"], "error: -weight must lie between 0 and 1, not 1.5"),
            ("untrained label", ["apply", model] + stranger[1:2] + stranger[3:5] + out,
             "error: the fusion has label(s) 7, which the corrector %s was not trained on"
             % model),
            ("no posteriors", ["apply", model] + target[1:2] + target[3:4] +
             [self.dir + "/none"] + out, "error: cannot read the posteriors folder %s/none: "
             "No such file or directory" % self.dir),
            ("unknown option", ["apply", model] + target[1:2] + target[3:5] + out + ["-w", "1"],
             "error: unknown option -w"),
            ("unknown feature", ["train", model, "-features", "shape"] + target,
             "error: -features: unknown feature group(s) shape; known: patch, context, label, "
             "posteriors, posterior_context"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                run = self.corrector(*args)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr, message + "\n")
        self.assertFalse(os.path.exists(out[0]))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
