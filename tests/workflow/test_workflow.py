"""End-to-end tests of the cohort workflow (workflow/Snakefile) on tiny phantom cohorts.

Run by CTest with KIV_SOURCE_DIR (repository), KIV_BIN_DIR (built programs) and KIV_WORK_DIR
(scratch) set; each test works in a folder named after it, removed when it passes.
usage: test_workflow.py TestClass[.test_name]
"""
import csv
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

import nibabel as nib
import numpy as np

import slurm_node

SOURCE = os.environ.get("KIV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("KIV_BIN_DIR", os.path.join(SOURCE, "build", "src", "app"))
WORK = os.environ.get("KIV_WORK_DIR", "/tmp")
SNAKEFILE = os.path.join(SOURCE, "workflow", "Snakefile")
HERE = os.path.dirname(os.path.abspath(__file__))
PHANTOM_LABELS = [205, 420, 500, 550, 600, 820, 850]
SUMMARY_HEADER = ["target", "method", "label", "name", "dice", "jaccard", "ref_ml", "test_ml",
                  "volume_diff", "fnr", "fpr", "hd_mm", "hd95_mm", "msd_mm", "surface_dice"]
DICE = SUMMARY_HEADER.index("dice")
PLOTS = ["dice_boxplot.png", "hd95_boxplot.png", "surface_dice_boxplot.png"]


def missing_row(target, method):
    """The summary's row of a result that is missing: its mean, every measure NA."""
    return [target, method, "mean", ""] + ["NA"] * (len(SUMMARY_HEADER) - 4)


def messages(stderr, start):
    """Each message starting with start, to the end of its line. Snakemake writes a log block and
    its last newline in two writes, so a job's line written in between follows the block's last
    line on the same line: a message need not start a line."""
    return re.findall(re.escape(start) + "[^\n]*", stderr)


class WorkflowCase(unittest.TestCase):
    """Scratch folder, phantom subjects and snakemake calls shared by the workflow tests."""

    out_name = "out"

    def setUp(self):
        self.dir = os.path.join(WORK, self.id().split(".", 1)[1].replace(".", "_"))
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def tearDown(self):
        result = self._outcome.result
        failed = any(t is self or getattr(t, "test_case", None) is self
                     for t, _ in result.errors + result.failures)
        if not failed:
            shutil.rmtree(self.dir, ignore_errors=True)

    def make_subject(self, name, seed, small_labels=None):
        """One phantom subject: atlas 1 of the phantom case of this seed, so subjects differ by a
        smooth deformation, gain and noise. small_labels (np.uint8 or np.int16) relabels the heart
        structures 1..7 stored in that type, as raw cohorts often keep them."""
        case = os.path.join(self.dir, "phantom_" + name)
        run = subprocess.run([os.path.join(BIN, "vozPhantom"), case, "-atlases", "1", "-seed",
                              str(seed)], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        image = os.path.join(self.dir, name + "_image.nii.gz")
        labels = os.path.join(self.dir, name + "_labels.nii.gz")
        os.replace(os.path.join(case, "atlas01_image.nii.gz"), image)
        source = nib.load(os.path.join(case, "atlas01_label.nii.gz"))
        data = np.asanyarray(source.dataobj)
        if small_labels is not None:
            relabelled = np.zeros(data.shape, small_labels)
            for k, label in enumerate(PHANTOM_LABELS, start=1):
                relabelled[data == label] = k
            out = nib.Nifti1Image(relabelled, source.affine)
            out.set_data_dtype(small_labels)
            nib.save(out, labels)
        else:
            nib.save(source, labels)
        shutil.rmtree(case)
        return image, labels

    def write_cohort(self, rows, start="id,image,labels\n"):
        path = os.path.join(self.dir, "cohort.csv")
        with open(path, "w") as f:
            f.write(start)
            for sid, image, labels in rows:
                f.write("%s,%s,%s\n" % (sid, os.path.basename(image) if image else "",
                                        os.path.basename(labels) if labels else ""))
        return path

    def write_config(self, methods, posteriors=False):
        path = os.path.join(self.dir, "test.yaml")
        with open(path, "w") as f:
            f.write("bin: %s\n" % BIN)
            f.write("posteriors: %s\n" % ("true" if posteriors else "false"))
            f.write("fuse_threads: 2\n")
            f.write("elastix_parameters:\n  - %s\n  - %s\n"
                    % (os.path.join(HERE, "fast_affine.txt"), os.path.join(HERE, "fast_bspline.txt")))
            f.write("methods:\n")
            for name, options in methods.items():
                f.write("  %s: \"%s\"\n" % (name, options))
        return path

    def snakemake(self, mode, extra=(), cores=4):
        command = ["snakemake", "-s", SNAKEFILE, "--cores", str(cores), "--keep-going",
                   "--configfile", os.path.join(self.dir, "test.yaml"),
                   "--config", "cohort=cohort.csv", "mode=" + mode,
                   # Quoted: a config value is read as YAML, where " #" starts a comment.
                   "out=" + json.dumps(self.out_name)] + list(extra)
        return subprocess.run(command, cwd=self.dir, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)

    def out(self, *parts):
        return os.path.join(self.dir, self.out_name, *parts)

    def assert_plots_written(self):
        for picture in PLOTS:
            with open(self.out(picture), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def assert_rerun_changes_nothing(self, mode):
        stamps = {os.path.join(d, n): os.stat(os.path.join(d, n)).st_mtime_ns
                  for d, _, names in os.walk(self.out()) for n in names}
        again = self.snakemake(mode)
        self.assertEqual(again.returncode, 0, again.stderr[-3000:])
        self.assertIn("Nothing to be done", again.stderr)
        self.assertEqual(stamps, {p: os.stat(p).st_mtime_ns for p in stamps})

    def read_summary(self):
        with open(self.out("summary.csv"), newline="") as f:
            reader = csv.reader(f)
            header = next(reader)
            return header, list(reader)


def dice(a, b, label):
    x, y = a == label, b == label
    total = x.sum() + y.sum()
    return 2.0 * np.logical_and(x, y).sum() / total if total else float("nan")


def mean_dice(reference, test):
    labels = [l for l in np.union1d(np.unique(reference), np.unique(test)) if l != 0]
    return float(np.mean([dice(reference, test, l) for l in labels]))


def voxels(path):
    return np.asanyarray(nib.load(path).dataobj)


def listed(path):
    """The names of a list file's atlas lines, and its comment lines."""
    with open(path) as f:
        lines = f.read().splitlines()
    return ([l.split(" ", 1)[1] for l in lines if not l.startswith("#")],
            [l for l in lines if l.startswith("#")])


class TinyCohortLeaveOneOut(WorkflowCase):
    METHODS = {"default": "", "jlf": "-method5 1 1"}

    def setUp(self):
        super().setUp()
        # Labels 1..7, two subjects storing them as int16 and two as uint8: the workflow must take
        # both, and the fusion tool scales the small labels apart and back.
        self.subjects = {}
        for k, seed in enumerate([11, 12, 13, 14]):
            name = "s%d" % seed
            self.subjects[name] = self.make_subject(name, seed, np.uint8 if k >= 2 else np.int16)
        # One image uncompressed, as scanners' converters often write them.
        image, labels = self.subjects["s12"]
        plain = image[:-len(".gz")]
        nib.save(nib.load(image), plain)
        os.remove(image)
        self.subjects["s12"] = (plain, labels)
        self.write_cohort([(name,) + files for name, files in self.subjects.items()])
        self.write_config(self.METHODS, posteriors=True)

    def check_registrations(self, target):
        """Every other subject warped onto the target's grid: 16-bit intensities, labels 16-bit
        and nearest-neighbour (no value the atlas does not carry), and listed as the target's
        atlases, the target itself not among them."""
        others = [a for a in self.subjects if a != target]
        for kind in ["image", "labels"]:
            names, _ = listed(self.out("registration", target, "atlas_%s.txt"
                                       % ("images" if kind == "image" else kind)))
            self.assertEqual(names, ["%s/%s.nii.gz" % (a, kind) for a in others])
        target_img = nib.load(self.subjects[target][0])
        for atlas in self.subjects:
            if atlas == target:
                continue
            folder = self.out("registration", target, atlas)
            image = nib.load(os.path.join(folder, "image.nii.gz"))
            labels = nib.load(os.path.join(folder, "labels.nii.gz"))
            self.assertEqual(image.get_data_dtype(), np.int16)
            self.assertEqual(labels.get_data_dtype(), np.int16)
            self.assertEqual(labels.shape, target_img.shape)
            np.testing.assert_allclose(labels.affine, target_img.affine, atol=1e-4)
            own = set(np.unique(voxels(self.subjects[atlas][1])).tolist())
            self.assertTrue(set(np.unique(voxels(os.path.join(folder, "labels.nii.gz")))
                                .tolist()) <= own, "labels interpolated for atlas " + atlas)
            self.assertTrue(os.path.isfile(os.path.join(folder, "elastix.log")))

    def test_outputs_summary_and_rerun(self):
        run = self.snakemake("loo")
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        qc = os.access(os.path.join(BIN, "vozQC"), os.X_OK)
        rows_expected = []
        for method in self.METHODS:
            for target, (image, labels) in self.subjects.items():
                with self.subTest(method=method, target=target):
                    folder = self.out("fusion", method, target)
                    fused = nib.load(os.path.join(folder, "labels.nii.gz"))
                    self.assertEqual(fused.get_data_dtype(), np.int16)
                    np.testing.assert_allclose(fused.affine, nib.load(image).affine, atol=1e-5)
                    reference = voxels(labels)
                    # The fused labels carry the subject's own label values, uint8 ones included.
                    self.assertEqual(set(np.unique(np.asanyarray(fused.dataobj)).tolist()),
                                     set(np.unique(reference).tolist()))
                    posteriors = sorted(n for n in os.listdir(os.path.join(folder, "posteriors"))
                                        if not n.startswith("."))  # snakemake's time stamp
                    self.assertEqual(posteriors, sorted("posterior_%d.nii.gz" % l
                                                        for l in np.unique(reference)))
                    self.assertEqual(os.path.isfile(os.path.join(folder, "qc.png")), qc)
                    with open(os.path.join(folder, "fusion.log")) as f:
                        # The tool echoes its command line: the job's threads reach it.
                        self.assertIn(" -threads 2", f.read())
                    with open(os.path.join(folder, "dice.csv")) as f:
                        table = list(csv.DictReader(f))
                    mine = {int(l): dice(reference, np.asanyarray(fused.dataobj), l)
                            for l in np.unique(reference) if l != 0}
                    self.assertEqual([r["label"] for r in table],
                                     [str(l) for l in sorted(mine)] + ["mean"])
                    for r in table[:-1]:
                        # vozDice prints four decimals.
                        self.assertAlmostEqual(float(r["dice"]), mine[int(r["label"])], delta=6e-5)
                    rows_expected += [[target, method] + [r[c] for c in SUMMARY_HEADER[2:]]
                                      for r in table]
        for target in self.subjects:
            self.check_registrations(target)

        header, rows = self.read_summary()
        self.assertEqual(header, SUMMARY_HEADER)
        self.assertEqual(sorted(rows), sorted(rows_expected))
        self.assertEqual(len(rows), len(self.METHODS) * len(self.subjects) * (len(PHANTOM_LABELS) + 1))
        for target, (_, labels) in self.subjects.items():
            reference = voxels(labels)
            singles = [mean_dice(reference, voxels(self.out("registration", target, a,
                                                            "labels.nii.gz")))
                       for a in self.subjects if a != target]
            self.assertGreater(min(singles), 0.8, "registration failed onto " + target)
            for method in self.METHODS:
                fused = [float(r[DICE]) for r in rows if r[:3] == [target, method, "mean"]][0]
                with self.subTest(method=method, target=target):
                    self.assertGreater(fused, 0.8)
                    # Joint fusion must beat the worst atlas on every target. The default method
                    # with 3 atlases falls below it on one of these (0.84 against 0.93, its
                    # smallest structures), so it is only held to the sane range.
                    if method == "jlf":
                        self.assertGreater(fused, min(singles))
        self.assert_plots_written()
        self.assert_rerun_changes_nothing("loo")

    def test_output_folder_with_shell_and_list_characters(self):
        # A blank and a quote for the shell, '#' '%' '?' for the list files' comments and for
        # elastix's parameter reader.
        self.out_name = "out #1'x%?"
        # The names file too, with a name holding a comma; label 7 is left unnamed.
        names = {1: "LV myocardium", 2: "atrium, left", 3: "left ventricle", 4: "right atrium",
                 5: "right ventricle", 6: "ascending aorta"}
        with open(os.path.join(self.dir, "names #1'x.csv"), "w") as f:
            f.write("value,name,r,g,b\n")
            f.writelines('%d,"%s",%d,40,40\n' % (k, n, 30 * k) for k, n in names.items())
        with open(os.path.join(self.dir, "test.yaml"), "a") as f:
            f.write("names: %s\n" % json.dumps("names #1'x.csv"))
        run = self.snakemake("loo")
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        header, rows = self.read_summary()
        self.assertEqual(header, SUMMARY_HEADER)
        for r in rows:
            with self.subTest(row=r[:3]):
                if r[2] != "mean":
                    self.assertEqual(r[3], names.get(int(r[2]), ""))
                    self.assertGreaterEqual(float(r[header.index("hd95_mm")]), 0.0)
                    self.assertLessEqual(float(r[header.index("hd95_mm")]),
                                         float(r[header.index("hd_mm")]))
                    self.assertTrue(0.0 <= float(r[header.index("surface_dice")]) <= 1.0)
                else:
                    self.assertEqual(r[3], "over 7 labels: 1 2 3 4 5 6 7")
        for picture in PLOTS:
            self.assertTrue(os.path.isfile(self.out(picture)), picture)
        means = [r for r in rows if r[2] == "mean"]
        self.assertEqual(sorted((r[0], r[1]) for r in means),
                         sorted((t, m) for t in self.subjects for m in self.METHODS))
        for r in means:
            self.assertGreater(float(r[DICE]), 0.8, r)
        for method in self.METHODS:
            for target, (_, labels) in self.subjects.items():
                folder = self.out("fusion", method, target)
                posteriors = [n for n in os.listdir(os.path.join(folder, "posteriors"))
                              if not n.startswith(".")]  # snakemake's time stamp
                self.assertEqual(len(posteriors), len(np.unique(voxels(labels))))
                self.assertEqual(os.path.isfile(os.path.join(folder, "qc.png")),
                                 os.access(os.path.join(BIN, "vozQC"), os.X_OK))


def flip_a_bit_unnoticed(path):
    """Flips one bit inside the compressed stream where nibabel still reads the volume without
    complaint (only the stream's checksum tells); returns the number of voxels changed."""
    good = voxels(path)
    with open(path, "rb") as f:
        original = f.read()
    for offset in range(len(original) // 2, len(original) - 16, 997):
        damaged = bytearray(original)
        damaged[offset] ^= 0x10
        with open(path, "wb") as f:
            f.write(damaged)
        try:
            changed = int((voxels(path) != good).sum())
        except Exception:
            continue
        if changed:
            return changed
    raise AssertionError("no offset found in " + path)


class TinyCohortCorrection(WorkflowCase):
    """The learned correction on a tiny leave-one-out cohort: trained and applied end to end, never
    trained on its own target, and the same on a rerun."""

    def setUp(self):
        super().setUp()
        self.subjects = {"s%d" % seed: self.make_subject("s%d" % seed, seed)
                         for seed in [51, 52, 53, 54]}
        self.write_cohort([(name,) + files for name, files in self.subjects.items()])
        # Seeded ties: the fusions themselves must repeat for the rerun and leakage checks.
        self.write_config({"jlf": "-method5 1 1 -seed 1"})
        with open(os.path.join(self.dir, "test.yaml"), "a") as f:
            f.write("correct: true\ncorrect_voxels: 2000\n")

    def corrected(self, target):
        return voxels(self.out("fusion", "jlf", target, "labels_corrected.nii.gz"))

    def test_trains_applies_without_the_target_and_reruns_alike(self):
        run = self.snakemake("loo")
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        header, rows = self.read_summary()
        for target, (image, labels) in self.subjects.items():
            with self.subTest(target=target):
                folder = self.out("fusion", "jlf", target)
                fused_img = nib.load(os.path.join(folder, "labels.nii.gz"))
                out = nib.load(os.path.join(folder, "labels_corrected.nii.gz"))
                self.assertEqual(out.get_data_dtype(), np.int16)
                np.testing.assert_allclose(out.affine, fused_img.affine, atol=1e-6)
                corrected = np.asanyarray(out.dataobj)
                fused = np.asanyarray(fused_img.dataobj)
                reference = voxels(labels)
                label_values = sorted(np.unique(reference).tolist())
                self.assertTrue(set(np.unique(corrected).tolist()) <= set(label_values))
                # The corrected posteriors: one per label, a distribution at every voxel, and
                # the corrected labels their largest.
                stack = np.stack([voxels(os.path.join(folder, "posteriors_corrected",
                                                      "posterior_%d.nii.gz" % l))
                                  for l in label_values])
                np.testing.assert_allclose(stack.sum(axis=0), 1.0, atol=1e-4)  # float32 sums
                top = np.sort(stack, axis=0)
                clear = top[-1] - top[-2] > 1e-4
                np.testing.assert_array_equal(
                    corrected[clear], np.asarray(label_values)[np.argmax(stack, axis=0)][clear])
                # It changes some voxels, and for the better on these subjects.
                self.assertGreater(np.count_nonzero(corrected != fused), 0)
                before = [float(r[DICE]) for r in rows if r[:3] == [target, "jlf", "mean"]][0]
                after = [float(r[DICE]) for r in rows if r[:3] == [target, "jlf+corrected", "mean"]]
                self.assertEqual(len(after), 1)
                self.assertAlmostEqual(after[0], mean_dice(reference, corrected), delta=6e-5)
                self.assertGreater(after[0], before)
                # The corrector's own fusions: the other atlases only, each from the rest.
                training = self.out("corrector", "jlf", "without_" + target, "fusion")
                self.assertEqual(sorted(os.listdir(training)),
                                 sorted(a for a in self.subjects if a != target))
                for atlas in os.listdir(training):
                    with open(os.path.join(training, atlas, "atlas_images.txt")) as f:
                        listed = f.read()
                    self.assertNotIn("/" + target + "/", listed)
                    self.assertNotIn("/" + atlas + "/image", listed)
                    self.assertEqual(listed.count("/image.nii.gz"), 2)
        self.assertEqual(sorted({r[1] for r in rows}), ["jlf", "jlf+corrected"])
        self.assert_plots_written()
        self.assert_rerun_changes_nothing("loo")
        first = {t: self.corrected(t) for t in self.subjects}
        forced = self.snakemake("loo", ["--forcerun", "fuse_for_training", "train_corrector",
                                        "correct"])
        self.assertEqual(forced.returncode, 0, forced.stderr[-3000:])
        self.assertIn("train_corrector", forced.stderr)
        for target in self.subjects:
            np.testing.assert_array_equal(self.corrected(target), first[target])

        # Leakage: s51 as a new subject without labels, its atlases the other three. The
        # corrector of that set cannot have seen s51; it must correct s51 exactly as the
        # leave-one-out corrector of s51 did.
        self.write_cohort([("s51", self.subjects["s51"][0], "")] +
                          [(n,) + self.subjects[n] for n in ["s52", "s53", "s54"]])
        shutil.rmtree(self.out("fusion", "jlf", "s51"))
        segment = self.snakemake("segment")
        self.assertEqual(segment.returncode, 0, segment.stderr[-3000:])
        model = self.out("corrector", "jlf", "all", "corrector.pkl")
        np.testing.assert_array_equal(self.corrected("s51"), first["s51"])

        # A new target of the same atlases reuses the trained corrector.
        trained = os.stat(model).st_mtime_ns
        image, _ = self.make_subject("s55", 55)
        self.write_cohort([("s51", self.subjects["s51"][0], ""), ("s55", image, "")] +
                          [(n,) + self.subjects[n] for n in ["s52", "s53", "s54"]])
        more = self.snakemake("segment")
        self.assertEqual(more.returncode, 0, more.stderr[-3000:])
        self.assertNotIn("rule train_corrector", more.stdout + more.stderr)
        self.assertEqual(os.stat(model).st_mtime_ns, trained)
        self.assertTrue(os.path.isfile(self.out("fusion", "jlf", "s55", "labels_corrected.nii.gz")))


class CohortFailures(WorkflowCase):
    def test_unusable_subjects_are_left_out_of_the_other_atlases(self):
        good = ["g61", "g62", "g63"]
        rows = [(g,) + self.make_subject(g, int(g[1:])) for g in good]
        broken = {}

        image, labels = self.make_subject("crc", 64)
        self.assertGreater(flip_a_bit_unnoticed(image), 0)
        broken["crc"] = ("image", image, "cannot be read: its gzip stream is damaged (CRC check "
                         "failed ")
        image, labels4 = self.make_subject("vol2", 65)
        volume = nib.load(image)
        nib.save(nib.Nifti1Image(np.stack([voxels(image)] * 2, -1), volume.affine), image)
        broken["vol2"] = ("image", image, "is not a 3-D volume (shape %s)"
                          % ((volume.shape + (2,)),))
        rows += [("crc", broken["crc"][1], labels), ("vol2", image, labels4)]
        image, labels = self.make_subject("cut", 66)
        with open(labels, "rb") as f:
            stream = f.read()
        with open(labels, "wb") as f:
            f.write(stream[:-100])
        broken["cut"] = ("labels", labels, "cannot be read: its gzip stream is damaged (Compressed "
                         "file ended before the end-of-stream marker was reached)")
        rows.append(("cut", image, labels))
        self.write_cohort(rows)
        self.write_config({"default": ""})

        run = self.snakemake("loo")
        self.assertNotEqual(run.returncode, 0)
        reasons = {}
        for sid, (kind, path, why) in broken.items():
            reasons[sid] = "subject %s: %s file %s %s" % (sid, kind, path, why)
            self.assertIn("error: " + reasons[sid], run.stderr)
        header, table = self.read_summary()
        for target in good:
            # One line per target, naming every atlas left out and why.
            lines = messages(run.stderr, "warning: target %s " % target)
            self.assertEqual(len(lines), 1, run.stderr[-6000:])
            self.assertTrue(lines[0].startswith("warning: target %s is fused without atlases crc, "
                                                "vol2, cut: " % target), lines[0])
            for sid in broken:
                self.assertIn(reasons[sid], lines[0])
            names, comments = listed(self.out("registration", target, "atlas_images.txt"))
            self.assertEqual(names, ["%s/image.nii.gz" % a for a in good if a != target])
            self.assertEqual(len(comments), 1 + len(broken))
            for sid in broken:
                self.assertFalse(os.path.exists(self.out("registration", target, sid)))
            mean = [float(r[DICE]) for r in table if r[:3] == [target, "default", "mean"]]
            self.assertEqual(len(mean), 1)
            self.assertGreater(mean[0], 0.8)
        for sid in broken:
            self.assertIn(missing_row(sid, "default"), table)
        self.assertIn("error: no Dice for 3 of 6 target results", run.stderr)

    def test_same_image_twice_is_named(self):
        rows = [("s%d" % s,) + self.make_subject("s%d" % s, s) for s in [71, 72, 73]]
        # The same voxels in another file, as a copy converted to .nii would be.
        copy = os.path.join(self.dir, "copy_image.nii")
        nib.save(nib.load(rows[0][1]), copy)
        rows.append(("copy", copy, rows[0][2]))
        self.write_cohort(rows)
        self.write_config({"default": ""})

        run = self.snakemake("loo")
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        warnings = sorted(messages(run.stderr, "warning: "))
        self.assertEqual(warnings, [
            "warning: target copy and atlas s71 have the same image voxels; its Dice is not a "
            "leave-one-out result",
            "warning: target s71 and atlas copy have the same image voxels; its Dice is not a "
            "leave-one-out result"], run.stderr[-6000:])

    def test_failed_registration_stops_only_its_jobs(self):
        # A flat image cannot be registered onto anything: as an atlas it fails every target's
        # registration and so every fusion but its own, which the summary must show.
        rows = []
        for seed in [21, 22, 23]:
            rows.append(("s%d" % seed,) + self.make_subject("s%d" % seed, seed))
        image, labels = self.make_subject("flat", 24)
        source = nib.load(image)
        nib.save(nib.Nifti1Image(np.full(source.shape, 40, np.int16), source.affine), image)
        rows.append(("flat", image, labels))
        self.write_cohort(rows)
        self.write_config({"default": ""})

        run = self.snakemake("loo")
        self.assertNotEqual(run.returncode, 0)
        for target in ["s21", "s22", "s23"]:
            log = os.path.join("out", "registration", target, "flat", "elastix.log")
            self.assertRegex(run.stderr, "error: elastix could not register atlas flat onto "
                             "target %s; see %s" % (target, re.escape(log)))
            self.assertTrue(os.path.isfile(os.path.join(self.dir, log)))
            self.assertFalse(os.path.exists(self.out("fusion", "default", target, "labels.nii.gz")))
            # The registrations that do not involve the flat atlas still ran.
            for atlas in ["s21", "s22", "s23"]:
                if atlas != target:
                    self.assertTrue(os.path.isfile(self.out("registration", target, atlas,
                                                            "labels.nii.gz")))
        self.assertTrue(os.path.isfile(self.out("fusion", "default", "flat", "dice.csv")))
        header, table = self.read_summary()
        self.assertEqual(header, SUMMARY_HEADER)
        for target in ["s21", "s22", "s23"]:
            self.assertIn(missing_row(target, "default"), table)
        flat_rows = [r for r in table if r[0] == "flat"]
        self.assertEqual([r[2] for r in flat_rows], [str(l) for l in PHANTOM_LABELS] + ["mean"])
        self.assertIn("error: no Dice for 3 of 4 target results", run.stderr)

    def test_unreadable_target_stops_only_its_jobs(self):
        rows = [("a%d" % s,) + self.make_subject("a%d" % s, s) for s in [31, 32]]
        good, _ = self.make_subject("t_good", 33)
        broken = os.path.join(self.dir, "t_broken_image.nii.gz")
        with open(broken, "wb") as f:
            f.write(b"\x1f\x8b not a volume")
        missing = os.path.join(self.dir, "t_missing_image.nii.gz")
        rows += [("t_good", good, ""), ("t_broken", broken, ""), ("t_missing", missing, "")]
        self.write_cohort(rows)
        self.write_config({"default": ""})

        run = self.snakemake("segment")
        self.assertNotEqual(run.returncode, 0)
        self.assertTrue(os.path.isfile(self.out("fusion", "default", "t_good", "labels.nii.gz")))
        self.assertIn("error: subject t_broken: image file %s cannot be read" % broken, run.stderr)
        self.assertIn("error: subject t_missing: image file %s does not exist" % missing,
                      run.stderr)
        self.assertIn("error: no labels for default/t_broken, default/t_missing", run.stderr)


def known_keys():
    # Every key of the default settings file is a known key, and no other.
    import yaml

    with open(os.path.join(SOURCE, "workflow", "config.yaml")) as f:
        return ", ".join(sorted(yaml.safe_load(f)))


def first_error(stderr):
    return next((l for l in stderr.splitlines() if l.startswith("error: ")), None)


class CohortRefusals(WorkflowCase):
    """Settings and cohort tables checked before any job runs."""

    def setUp(self):
        super().setUp()
        self.files = {s: self.make_subject("s%d" % s, s) for s in [51, 52, 53]}

    def rows(self, ids):
        return [(i,) + self.files[s] for i, s in zip(ids, sorted(self.files))]

    def check_refusals(self, cases):
        """(name, cohort ids, config file lines, --config words, first error line): exit 1 with
        that line, nothing written."""
        for name, ids, config_lines, extra, expected in cases:
            with self.subTest(name):
                self.write_cohort(self.rows(ids))
                self.write_config({"default": ""})
                with open(os.path.join(self.dir, "test.yaml"), "a") as f:
                    f.writelines(line + "\n" for line in config_lines)
                run = self.snakemake("loo", extra)
                self.assertEqual(run.returncode, 1, run.stderr[-3000:])
                self.assertEqual(first_error(run.stderr), expected)
                self.assertFalse(os.path.exists(self.out()))

    def test_unknown_config_keys(self):
        ids = ["a", "b", "c"]
        self.check_refusals([
            ("a setting this workflow lacks", ids, [], ["seed=1"],
             "error: unknown config key seed; the known keys are " + known_keys()),
            ("a misspelt key in a config file", ids, ["posterior: true"], [],
             "error: unknown config key posterior (did you mean posteriors?); the known keys are "
             + known_keys()),
            ("two at once", ids, [], ["fuse_thread=2", "method=x"],
             "error: unknown config keys fuse_thread (did you mean fuse_threads?), method (did you "
             "mean methods?); the known keys are " + known_keys()),
            # Snakemake's own command line of each cluster job would break on the quote.
            ("a quote in --config for cluster jobs", ids, [], ["out=o'x", "--slurm", "--jobs", "1"],
             "error: a ' in --config out=o'x would reach the cluster jobs mis-quoted; give that "
             "setting in a --configfile instead"),
        ])

    def test_ids_that_are_not_folder_names(self):
        rule = "may hold only letters, digits, '.', '_' and '-', and may not start with '.'"
        self.check_refusals([
            ("the output folder itself", [".", "b", "c"], [], [],
             "error: cohort.csv line 2: id '.' " + rule),
            ("its parent", ["a", "..", "c"], [], [],
             "error: cohort.csv line 3: id '..' " + rule),
            ("a hidden folder", ["a", "b", ".c"], [], [],
             "error: cohort.csv line 4: id '.c' " + rule),
            ("a blank inside", ["a", "b b", "c"], [], [],
             "error: cohort.csv line 3: id 'b b' " + rule),
        ])

    def test_byte_order_mark_before_the_header(self):
        # Spreadsheet programs save "UTF-8 CSV" with a byte-order mark.
        self.write_cohort(self.rows(["a", "b.1", "c"]), start="\ufeffid,image,labels\n")
        self.write_config({"default": ""})
        run = self.snakemake("loo", ["--dry-run"])
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        for sid in ["a", "b.1", "c"]:
            self.assertIn("out/fusion/default/%s/dice.csv" % sid, run.stdout)

    def test_correction_settings(self):
        ids = ["a", "b", "c"]
        self.check_refusals([
            ("weight above 1", ids, [], ["correct=true", "correct_weight=1.5"],
             "error: correct_weight must be a number from 0 to 1, not '1.5'"),
            ("weight not a number", ids, ["correct: true", "correct_weight: half"], [],
             "error: correct_weight must be a number from 0 to 1, not 'half'"),
            ("no voxels", ids, [], ["correct=true", "correct_voxels=0"],
             "error: correct_voxels must be a whole number of at least 1, not '0'"),
            ("voxels not whole", ids, ["correct: true", "correct_voxels: 2.5"], [],
             "error: correct_voxels must be a whole number of at least 1, not '2.5'"),
            ("unknown feature group", ids, ["correct: true", "correct_features: patch,shape"], [],
             "error: correct_features: unknown feature group(s) shape; known: patch, context, "
             "label, posteriors, posterior_context"),
        ])


class SlurmTinyCohort(WorkflowCase):
    """The tiny leave-one-out cohort through Snakemake's Slurm executor and the workflow's Slurm
    profile, on a single-node Slurm started for the test; skipped when Slurm cannot start here."""

    def test_leave_one_out_through_slurm(self):
        cluster = slurm_node.SingleNodeSlurm(cpus=min(4, os.cpu_count() or 1))
        reason = cluster.start()
        if reason is not None:
            self.skipTest("single-node Slurm cannot start: " + reason)
        self.addCleanup(cluster.stop)
        subjects = {}
        rows = []
        for seed in [41, 42, 43]:
            name = "s%d" % seed
            subjects[name] = self.make_subject(name, seed)
            rows.append((name,) + subjects[name])
        self.write_cohort(rows)
        self.write_config({"default": ""})

        profile = os.path.join(SOURCE, "workflow", "profiles", "slurm")
        # Own session, killed whatever ends the test, so that no snakemake keeps waiting on a
        # cluster that is gone.
        run = subprocess.Popen(["snakemake", "-s", SNAKEFILE, "--profile", profile,
                                "--latency-wait", "5", "--configfile", "test.yaml", "--config",
                                "cohort=cohort.csv", "mode=loo", "out=out"],
                               cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=cluster.env, stdin=subprocess.DEVNULL,
                               start_new_session=True, preexec_fn=slurm_node.die_with_parent)
        try:
            _, stderr = run.communicate(timeout=480)
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        self.assertEqual(run.returncode, 0, stderr[-3000:])
        # The jobs went through Slurm: one sbatch log per job, the registrations among them.
        logs = os.path.join(self.dir, ".snakemake", "slurm_logs", "rule_register")
        self.assertEqual(len(os.listdir(logs)), 6)
        header, table = self.read_summary()
        for target, (_, labels) in subjects.items():
            self.assertTrue(os.path.isfile(self.out("fusion", "default", target, "labels.nii.gz")))
            mean = [float(r[DICE]) for r in table if r[:3] == [target, "default", "mean"]]
            self.assertEqual(len(mean), 1)
            self.assertGreater(mean[0], 0.8)
        self.assertTrue(os.path.isfile(self.out("dice_boxplot.png")))


def main():
    # CTest counts exit code 77 as skipped: used when every test of the run skipped itself.
    program = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False)
    result = program.result
    if result.testsRun and len(result.skipped) == result.testsRun:
        for _, reason in result.skipped:
            print("SKIPPED: " + reason)
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
