"""Tests of the learned correction's feature definition (workflow/scripts/correction_features.py)
on small volumes whose feature values are worked out by hand.

usage: test_correction_features.py [TestClass[.test_name]]
"""
import math
import os
import sys
import unittest

import numpy as np

SOURCE = os.environ.get("KIV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "workflow", "scripts"))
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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
