"""Writes the two list files of one target from the subjects' check verdicts: every atlas whose
files passed the check, in cohort order; an atlas that did not is left out with one warning line
for the target (and a comment in the lists), so that one unusable subject does not fail every
other target. Warns when an atlas holds the target's own image voxels.

usage: atlas_lists.py MODE TARGET IMAGE_LIST LABEL_LIST TARGET_VERDICT [ATLAS VERDICT]...
"""
import os
import sys

import stage_subject


def usable(atlases):
    """The atlases whose files all passed, and {atlas: first error line} of the others."""
    good, dropped = [], {}
    for atlas, verdict in atlases:
        errors = [text for ok, text in stage_subject.read_verdict(verdict).values() if not ok]
        if errors:
            dropped[atlas] = errors[0][len("error: "):] if errors[0].startswith("error: ") \
                else errors[0]
        else:
            good.append(atlas)
    return good, dropped


def write_list(path, kind, target, atlases, dropped):
    # Names relative to the list's folder, where the fusion runs: the fusion tool's list reader
    # takes '#' (else '%', else '?') as the start of a comment, which an output folder may hold.
    lines = ["# atlas %s registered onto %s, one per line, relative to this folder"
             % ("images" if kind == "image" else kind, target)]
    lines += ["# left out: %s" % text for text in dropped.values()]
    lines += ["%d %s/%s.nii.gz" % (k, a, kind) for k, a in enumerate(atlases, start=1)]
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".tmp", path)


def main(argv):
    if len(argv) < 6 or len(argv) % 2 != 0:
        stage_subject.fail("usage: atlas_lists.py MODE TARGET IMAGE_LIST LABEL_LIST "
                           "TARGET_VERDICT [ATLAS VERDICT]...")
    mode, target, image_list, label_list, target_verdict = argv[1:6]
    pairs = [(argv[k], argv[k + 1]) for k in range(6, len(argv), 2)]
    atlases, dropped = usable(pairs)
    if dropped:
        sys.stderr.write("warning: target %s is fused without atlas%s %s: %s\n"
                         % (target, "es" if len(dropped) > 1 else "", ", ".join(dropped),
                            "; ".join(dropped.values())))
    own = stage_subject.read_verdict(target_verdict).get("image", (False, ""))
    verdicts = dict(pairs)
    for atlas in atlases:
        if own[0] and stage_subject.read_verdict(verdicts[atlas])["image"] == own:
            sys.stderr.write("warning: target %s and atlas %s have the same image voxels%s\n"
                             % (target, atlas, "; its Dice is not a leave-one-out result"
                                if mode == "loo" else ""))
    if len(atlases) < 2:
        stage_subject.fail("target %s has %d usable atlas%s; the fusion needs at least 2"
                           % (target, len(atlases), "" if len(atlases) == 1 else "es"))
    write_list(image_list, "image", target, atlases, dropped)
    write_list(label_list, "labels", target, atlases, dropped)


if __name__ == "__main__":
    main(sys.argv)
