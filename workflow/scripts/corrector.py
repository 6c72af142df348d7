"""Learned correction of a fusion: trains a classifier on atlases fused from the other atlases of
their set (where did the fusion err, seen from local features), and applies it to a target's fusion
by blending its class probabilities with the fusion's posteriors.

usage: corrector.py train MODEL [options] ATLAS IMAGE LABELS FUSED POSTERIORS [ATLAS ...]
       corrector.py apply MODEL IMAGE FUSED POSTERIORS OUT_LABELS OUT_POSTERIORS [-weight W]

train: one ATLAS IMAGE LABELS FUSED POSTERIORS group per atlas: its id, its image, its own labels,
       its labels fused from the other atlases and their posteriors folder (posterior_<label>.nii.gz).
       Options: -voxels N (voxels sampled per atlas, default 5000), -features G,G,... (groups of
       correction_features.py, default all), -seed S (default 1).
apply: writes the corrected labels (OUT_LABELS, the fused image's type and header) and posteriors
       (OUT_POSTERIORS/posterior_<label>.nii.gz); -weight is the classifier's share (default 0.25).
Both: -threads N, the classifier's threads (default 1).
"""
import os
import pickle
import re
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import correction_features  # noqa: E402

FORMAT = "vozOdudoVudi corrector 1"
POSTERIOR_FILE = re.compile(r"^posterior_(-?\d+)\.nii(\.gz)?$")


class Failure(Exception):
    pass


def load(path, what):
    import nibabel as nib

    try:
        img = nib.load(path)
        data = np.asanyarray(img.dataobj)
    except Exception as e:  # nibabel raises many types for broken files
        raise Failure("cannot read the %s %s: %s" % (what, path, e))
    if data.ndim == 4 and data.shape[3] == 1:
        data = data[..., 0]
    if data.ndim != 3:
        raise Failure("the %s %s is not a 3-D volume (shape %s)" % (what, path, data.shape))
    return img, data


def posterior_files(folder):
    """{label: file} of a posteriors folder."""
    try:
        names = os.listdir(folder)
    except OSError as e:
        raise Failure("cannot read the posteriors folder %s: %s" % (folder, e.strerror))
    files = {}
    for n in names:
        m = POSTERIOR_FILE.match(n)
        if m:
            files[int(m.group(1))] = os.path.join(folder, n)
    if not files:
        raise Failure("the posteriors folder %s holds no posterior_<label>.nii.gz" % folder)
    return files


def load_posteriors(files, labels, shape):
    """(len(labels), x, y, z) float32; a label without a file has posterior 0."""
    stack = np.zeros((len(labels),) + tuple(shape), dtype=np.float32)
    header = None
    for k, l in enumerate(labels):
        if l in files:
            img, data = load(files[l], "posterior")
            if data.shape != tuple(shape):
                raise Failure("the posterior %s has the shape %s, the fused labels %s"
                              % (files[l], data.shape, tuple(shape)))
            stack[k] = data
            if header is None:
                header = img
    return stack, header


def check_shape(path, data, shape):
    if data.shape != tuple(shape):
        raise Failure("%s has the shape %s, the fused labels %s" % (path, data.shape, tuple(shape)))


def train(model_path, atlases, voxels, groups, seed, log):
    from sklearn.ensemble import HistGradientBoostingClassifier

    started = time.time()
    label_set = set()
    for atlas in atlases:
        label_set |= set(posterior_files(atlas["posteriors"]))
        _, truth = load(atlas["labels"], "labels")
        label_set |= set(np.unique(truth).astype(int).tolist())
    labels = sorted(label_set)
    index = {l: k for k, l in enumerate(labels)}
    rng = np.random.default_rng(seed)
    features, classes = [], []
    for atlas in atlases:
        _, fused = load(atlas["fused"], "fused labels")
        _, image = load(atlas["image"], "image")
        _, truth = load(atlas["labels"], "labels")
        check_shape(atlas["image"], image, fused.shape)
        check_shape(atlas["labels"], truth, fused.shape)
        posteriors, _ = load_posteriors(posterior_files(atlas["posteriors"]), labels, fused.shape)
        mask = correction_features.region(fused, posteriors)
        where = np.flatnonzero(mask)
        chosen = np.sort(rng.choice(where, size=min(voxels, where.size), replace=False))
        sample = np.zeros(mask.shape, dtype=bool)
        sample.flat[chosen] = True
        features.append(correction_features.compute(image, fused, posteriors, labels, sample,
                                                    groups))
        truth_index = np.vectorize(index.get)(truth[sample].astype(int))
        classes.append(truth_index)
        wrong = float(np.mean(fused[sample] != truth[sample]))
        log.write("atlas %s: %d region voxels, %d sampled, %.1f%% of them fused wrong\n"
                  % (atlas["id"], where.size, chosen.size, 100.0 * wrong))
    x = np.concatenate(features)
    y = np.concatenate(classes)
    featured = time.time()
    classifier = HistGradientBoostingClassifier(
        random_state=seed, categorical_features=correction_features.categorical_columns(
            groups, labels) if "label" in groups else None)
    classifier.fit(x, y)
    log.write("features %.1f s, training %.1f s; %d voxels, %d features, labels %s\n"
              % (featured - started, time.time() - featured, x.shape[0], x.shape[1],
                 " ".join(map(str, labels))))
    model = {"format": FORMAT, "classifier": classifier, "labels": labels,
             "groups": list(groups), "atlases": [a["id"] for a in atlases], "seed": seed,
             "voxels": voxels}
    temporary = model_path + ".tmp"
    with open(temporary, "wb") as f:
        pickle.dump(model, f)
    os.replace(temporary, model_path)


def read_model(path):
    try:
        with open(path, "rb") as f:
            model = pickle.load(f)
    except OSError as e:
        raise Failure("cannot read the corrector %s: %s" % (path, e.strerror))
    except (pickle.UnpicklingError, EOFError, AttributeError, ImportError, ValueError):
        model = None
    if not isinstance(model, dict) or model.get("format") != FORMAT:
        raise Failure("%s is not a corrector written by corrector.py train" % path)
    return model


def correct(model, image, fused, posteriors, weight):
    """Blended posteriors (len(labels), x, y, z) and the corrected labels (fused's type)."""
    labels = model["labels"]
    mask = correction_features.region(fused, posteriors)
    x = correction_features.compute(image, fused, posteriors, labels, mask, model["groups"])
    blended = posteriors.copy()
    corrected = fused.copy()
    if x.shape[0]:
        probability = np.zeros((x.shape[0], len(labels)), dtype=np.float64)
        probability[:, model["classifier"].classes_] = model["classifier"].predict_proba(x)
        mixed = (1.0 - weight) * posteriors[:, mask].T + weight * probability
        blended[:, mask] = mixed.T
        corrected[mask] = np.asarray(labels)[np.argmax(mixed, axis=1)]
    return blended, corrected


def apply(model_path, image_path, fused_path, posteriors_folder, out_labels, out_posteriors,
          weight, log):
    import nibabel as nib

    started = time.time()
    model = read_model(model_path)
    fused_img, fused = load(fused_path, "fused labels")
    _, image = load(image_path, "image")
    check_shape(image_path, image, fused.shape)
    files = posterior_files(posteriors_folder)
    extra = sorted(set(files) - set(model["labels"]))
    if extra:
        raise Failure("the fusion has label(s) %s, which the corrector %s was not trained on"
                      % (" ".join(map(str, extra)), model_path))
    posteriors, posterior_img = load_posteriors(files, model["labels"], fused.shape)
    blended, corrected = correct(model, image, fused, posteriors, weight)
    os.makedirs(out_posteriors, exist_ok=True)
    for k, l in enumerate(model["labels"]):
        name = os.path.join(out_posteriors, "posterior_%d.nii.gz" % l)
        out = nib.Nifti1Image(blended[k], posterior_img.affine, posterior_img.header)
        out.set_data_dtype(np.float32)
        nib.save(out, name + ".tmp.nii.gz")
        os.replace(name + ".tmp.nii.gz", name)
    out = nib.Nifti1Image(corrected.astype(fused_img.get_data_dtype()), fused_img.affine,
                          fused_img.header)
    temporary = out_labels + ".tmp.nii.gz"
    nib.save(out, temporary)
    os.replace(temporary, out_labels)
    log.write("corrected %d of %d voxels (%s, weight %g) in %.1f s\n"
              % (int(np.count_nonzero(corrected != fused)), fused.size, model_path, weight,
                 time.time() - started))


def take_options(words, known):
    """Splits '-name value' options off the words. Returns (options, the other words)."""
    options, rest = {}, []
    k = 0
    while k < len(words):
        if words[k] in known:
            if k + 1 >= len(words):
                raise Failure("%s needs a value" % words[k])
            options[words[k]] = words[k + 1]
            k += 2
        elif words[k].startswith("-") and not re.fullmatch(r"-\d.*", words[k]):
            raise Failure("unknown option %s" % words[k])
        else:
            rest.append(words[k])
            k += 1
    return options, rest


def number(options, name, kind, default, low):
    text = options.get(name)
    if text is None:
        return default
    try:
        value = kind(text)
    except ValueError:
        raise Failure("%s must be a number, not '%s'" % (name, text))
    if not value >= low:
        raise Failure("%s must be at least %s, not %s" % (name, low, text))
    return value


def main(argv):
    words = argv[1:]
    if len(words) >= 2 and words[0] in ("train", "apply"):
        # The limit reaches only the thread pools loaded before it: the classifier's first.
        import sklearn.ensemble  # noqa: F401
        from threadpoolctl import threadpool_limits

        # The classifier would otherwise take every hardware thread, beside the other jobs.
        options, _ = take_options(words[2:], ("-voxels", "-features", "-seed", "-weight",
                                              "-threads"))
        with threadpool_limits(limits=number(options, "-threads", int, 1, 1)):
            return run(words)
    sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
    return 1


def run(words):
    if words[0] == "train":
        options, rest = take_options(words[2:], ("-voxels", "-features", "-seed", "-threads"))
        if not rest or len(rest) % 5:
            raise Failure("train needs groups of ATLAS IMAGE LABELS FUSED POSTERIORS")
        atlases = [dict(zip(("id", "image", "labels", "fused", "posteriors"), rest[k:k + 5]))
                   for k in range(0, len(rest), 5)]
        try:
            groups = correction_features.parse_groups(
                options.get("-features", ",".join(correction_features.DEFAULT_GROUPS)))
        except ValueError as e:
            raise Failure("-features: %s" % e)
        train(words[1], atlases, number(options, "-voxels", int, 5000, 1), groups,
              number(options, "-seed", int, 1, 0), sys.stdout)
        return 0
    options, rest = take_options(words[2:], ("-weight", "-threads"))
    if len(rest) != 5:
        raise Failure("apply needs IMAGE FUSED POSTERIORS OUT_LABELS OUT_POSTERIORS")
    weight = number(options, "-weight", float, 0.25, 0.0)
    if weight > 1.0:
        raise Failure("-weight must lie between 0 and 1, not %g" % weight)
    apply(words[1], *rest, weight, sys.stdout)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as e:
        sys.stderr.write("error: %s\n" % e)
        sys.exit(1)
