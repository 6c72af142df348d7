import logging
import os
from typing import Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

# A file name, a nibabel image, a numpy array (with affine=), or an (array, affine) pair.
Image = Union[str, os.PathLike, "nibabel.spatialimages.SpatialImage", npt.NDArray, Tuple[npt.NDArray, npt.ArrayLike]]

_log: logging.Logger

class FusionError(ValueError): ...

class FusionResult:
    labels: npt.NDArray[np.int16]
    posteriors: Dict[int, npt.NDArray[np.float32]]
    affine: npt.NDArray[np.float64]
    header: "nibabel.Nifti1Header"
    messages: str
    def to_nifti(self, label: Optional[int] = ...) -> "nibabel.Nifti1Image": ...

def fuse(
    target: Image,
    atlas_images: Sequence[Image],
    atlas_labels: Sequence[Image],
    options: Union[str, Sequence[str]] = ...,
    *,
    mask: Optional[Union[str, os.PathLike]] = ...,
    threads: int = ...,
    seed: Optional[int] = ...,
    posteriors: bool = ...,
    affine: Optional[npt.ArrayLike] = ...,
    verbosity: int = ...,
) -> FusionResult: ...
def majority_vote(
    atlas_labels: Sequence[Image], *, seed: Optional[int] = ..., threads: int = ..., affine: Optional[npt.ArrayLike] = ...
) -> npt.NDArray[np.int16]: ...
def dice(reference: Image, test: Image, *, affine: Optional[npt.ArrayLike] = ...) -> Tuple[Dict[int, float], float]: ...
