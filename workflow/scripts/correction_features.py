"""Features of the learned correction, shared by its training (train_corrector.py) and its use
(apply_corrector.py), so that a corrector always sees the values it was trained on.

A voxel is described by its target's intensities around it, the fused label and the fusion's
posteriors; only voxels where the fusion may err are described (the region: near a fused organ, or
where no label is nearly certain). Neighbourhoods are cubes in voxels; at the volume's border the
nearest voxel inside stands in for the missing ones.
"""
import numpy as np
from scipy import ndimage

# Feature groups, in the order their columns appear.
#   patch              the target intensities of the 3x3x3 voxels around the voxel (x fastest)
#   context            mean and standard deviation of the target intensities over 5x5x5 voxels
#   label              the fused label, as its index in the label list (a categorical feature)
#   posteriors         the posterior of every label
#   posterior_context  the mean of every label's posterior over 5x5x5 voxels
GROUPS = ("patch", "context", "label", "posteriors", "posterior_context")
DEFAULT_GROUPS = GROUPS

# The region: voxels within this distance (voxels, Euclidean) of a fused label other than the
# background, or whose largest posterior is below CERTAIN.
NEAR = 2.0
CERTAIN = 0.99


def parse_groups(text):
    """Feature groups from a list or a comma-separated text; raises ValueError on unknown ones."""
    names = text if isinstance(text, (list, tuple)) else [
        w.strip() for w in str(text).split(",") if w.strip()]
    unknown = [n for n in names if n not in GROUPS]
    if unknown or not names:
        raise ValueError("unknown feature group(s) %s; known: %s"
                         % (", ".join(unknown) or "(none given)", ", ".join(GROUPS)))
    # Columns always come in the one fixed order, however the groups were listed.
    return tuple(g for g in GROUPS if g in names)


def region(fused, posteriors, background=0):
    """Boolean mask of the voxels the corrector looks at. posteriors: (labels, x, y, z)."""
    organ = fused != background
    near = ndimage.distance_transform_edt(~organ) <= NEAR if organ.any() else organ
    return near | (posteriors.max(axis=0) < CERTAIN)


def feature_names(groups, labels):
    names = []
    for g in groups:
        if g == "patch":
            names += ["patch%+d%+d%+d" % (dx, dy, dz)
                      for dz in (-1, 0, 1) for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
        elif g == "context":
            names += ["mean5", "std5"]
        elif g == "label":
            names.append("label")
        elif g == "posteriors":
            names += ["posterior_%d" % l for l in labels]
        elif g == "posterior_context":
            names += ["posterior5_%d" % l for l in labels]
    return names


def categorical_columns(groups, labels):
    """Boolean per column: True for the fused-label column."""
    return np.array([n == "label" for n in feature_names(groups, labels)])


def compute(image, fused, posteriors, labels, mask, groups=DEFAULT_GROUPS):
    """Feature matrix (voxels of mask in C order, columns of feature_names) as float32.

    image: target intensities; fused: fused labels; posteriors: (len(labels), x, y, z) with
    posteriors[k] the posterior of labels[k]; all on one grid."""
    image = np.asarray(image, dtype=np.float64)
    where = np.nonzero(mask)
    columns = []
    for g in groups:
        if g == "patch":
            padded = np.pad(image, 1, mode="edge")
            for dz in (-1, 0, 1):
                for dy in (-1, 0, 1):
                    for dx in (-1, 0, 1):
                        columns.append(padded[where[0] + 1 + dx, where[1] + 1 + dy,
                                              where[2] + 1 + dz])
        elif g == "context":
            mean = ndimage.uniform_filter(image, 5, mode="nearest")
            square = ndimage.uniform_filter(image * image, 5, mode="nearest")
            columns.append(mean[where])
            # Rounding can make the difference slightly negative in flat areas.
            columns.append(np.sqrt(np.maximum(square[where] - mean[where] ** 2, 0.0)))
        elif g == "label":
            index = np.full(fused.shape, -1, dtype=np.int64)
            for k, l in enumerate(labels):
                index[fused == l] = k
            columns.append(index[where])
        elif g == "posteriors":
            columns += [p[where] for p in posteriors]
        elif g == "posterior_context":
            columns += [ndimage.uniform_filter(np.asarray(p, dtype=np.float64), 5,
                                               mode="nearest")[where] for p in posteriors]
    if not columns:
        return np.zeros((len(where[0]), 0), dtype=np.float32)
    return np.stack(columns, axis=1).astype(np.float32)
