"""Summary of a leave-one-out cohort run: one table of vozDice's report per target, method and label,
and one box plot per measure (Dice, HD95, surface Dice). Used by the workflow's summary and plot
rules and, after a failed run, by its error hook, so that the targets without a result are listed
as missing rather than left out.
"""
import csv
import sys
import math
import os

# vozDice's report columns, in its order.
REPORT = ["label", "name", "dice", "jaccard", "ref_ml", "test_ml", "volume_diff", "fnr", "fpr",
          "hd_mm", "hd95_mm", "msd_mm", "surface_dice"]
HEADER = ["target", "method"] + REPORT
MISSING = "NA"  # read as missing by the usual CSV readers (R, pandas)
# The measures drawn, with their pictures' names and axis texts.
PLOTS = {"dice": ("dice_boxplot.png", "Dice"),
         "hd95_mm": ("hd95_boxplot.png", "HD95 (mm)"),
         "surface_dice": ("surface_dice_boxplot.png", "surface Dice")}


def read_dice_table(path):
    """Rows of one target's report (dice.csv) as lists in REPORT order, or None when the file is
    absent, unreadable or not a whole report."""
    try:
        with open(path, newline="") as f:
            reader = csv.DictReader(f)
            if reader.fieldnames != REPORT:
                return None
            rows = [[r[c] for c in REPORT] for r in reader]
    except (OSError, KeyError, csv.Error):
        return None
    if not rows or rows[-1][0] != "mean":
        return None
    return rows


def write_summary(pairs, path):
    """pairs: (target, method, dice.csv path) in report order. Returns the missing (target, method)."""
    missing = []
    temporary = path + ".tmp"
    with open(temporary, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(HEADER)
        for target, method, dice_file in pairs:
            rows = read_dice_table(dice_file)
            if rows is None:
                missing.append((target, method))
                out.writerow([target, method, "mean", ""] + [MISSING] * (len(REPORT) - 2))
                continue
            for row in rows:
                out.writerow([target, method] + row)
    os.replace(temporary, path)
    return missing


def read_summary(path, measure="dice"):
    """{method: {label: [value, ...]}} of one measure's scored rows (missing ones skipped), and
    {label: name} of the named labels."""
    table, names = {}, {}
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            if r["label"] != "mean" and r.get("name"):
                names[r["label"]] = r["name"]
            try:
                value = float(r[measure])
            except (ValueError, KeyError, TypeError):
                continue
            if math.isnan(value):
                continue
            table.setdefault(r["method"], {}).setdefault(r["label"], []).append(value)
    return table, names


def label_order(labels):
    numeric = sorted((l for l in labels if l != "mean"), key=lambda l: (len(l), l))
    return numeric + (["mean"] if "mean" in labels else [])


def plot_summary(summary_path, picture_path, methods, measure="dice"):
    """Box plot of one measure per label (x) with one box per method side by side."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    table, names = read_summary(summary_path, measure)
    methods = [m for m in methods if m in table] + sorted(m for m in table if m not in methods)
    labels = label_order({l for per_label in table.values() for l in per_label})
    n = max(len(methods), 1)
    width = 0.8 / n
    fig, ax = plt.subplots(figsize=(min(14.0, max(6.0, 0.45 * len(labels) * n + 2.0)), 4.5))
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for k, method in enumerate(methods):
        positions, values = [], []
        for i, label in enumerate(labels):
            v = table[method].get(label)
            if v:
                positions.append(i + (k - (n - 1) / 2.0) * width)
                values.append(v)
        if not values:
            continue
        colour = colours[k % len(colours)]
        ax.boxplot(values, positions=positions, widths=width * 0.85, patch_artist=True,
                   boxprops={"facecolor": colour, "alpha": 0.45, "edgecolor": colour},
                   medianprops={"color": colour}, whiskerprops={"color": colour},
                   capprops={"color": colour}, flierprops={"markeredgecolor": colour})
        # The single targets on top: small cohorts are better read point by point.
        for x, vs in zip(positions, values):
            ax.plot([x] * len(vs), vs, ".", color=colour, markersize=4)
        ax.plot([], [], "s", color=colour, alpha=0.6, label=method)
    ax.set_xticks(range(len(labels)))
    named = [names.get(l, l) for l in labels]
    ax.set_xticklabels(named, rotation=30 if any(len(t) > 6 for t in named) else 0,
                       ha="right" if any(len(t) > 6 for t in named) else "center")
    ax.set_xlim(-0.6, len(labels) - 0.4)
    everything = [x for per_label in table.values() for v in per_label.values() for x in v]
    if measure == "hd95_mm":
        # Distances from 0, so that the boxes' sizes compare as lengths.
        ax.set_ylim(0.0, max(everything or [1.0]) * 1.08 or 1.0)
    else:
        # From the next tenth below the lowest score: close results stay apart, the scale stays honest.
        lowest = min(everything or [0.0])
        ax.set_ylim(max(0.0, math.floor((lowest - 0.02) * 10.0) / 10.0), 1.0)
    text = PLOTS.get(measure, (None, measure))[1]
    ax.set_xlabel("structure" if names else "label")
    ax.set_ylabel(text)
    ax.set_title("%s per %s and method, %d targets" % (text, "structure" if names else "label", max(
        [len(v) for per_label in table.values() for v in per_label.values()] or [0])))
    ax.grid(axis="y", alpha=0.3)
    if methods:
        # Dice keeps its legend low right, below the high scores; the others take the emptiest corner.
        ax.legend(title="method", loc="lower right" if measure == "dice" else "best")
    fig.tight_layout()
    temporary = picture_path + ".tmp.png"
    fig.savefig(temporary, dpi=100)
    plt.close(fig)
    os.replace(temporary, picture_path)


def plot_all(summary_path, folder, methods):
    """The picture of every measure in PLOTS, in folder."""
    for measure, (picture, _) in PLOTS.items():
        plot_summary(summary_path, os.path.join(folder, picture), methods, measure)


def main(argv):
    usage = ("usage: cohort_summary.py summary SUMMARY.csv [TARGET METHOD DICE.csv]...\n"
             "       cohort_summary.py plot SUMMARY.csv FOLDER [METHOD]...\n")
    if len(argv) >= 3 and argv[1] == "summary" and (len(argv) - 3) % 3 == 0:
        rest = argv[3:]
        pairs = [tuple(rest[k:k + 3]) for k in range(0, len(rest), 3)]
        missing = write_summary(pairs, argv[2])
        if missing:
            sys.stderr.write("error: no Dice for %s\n" % ", ".join("%s/%s" % (m, t)
                                                                 for t, m in missing))
            return 1
        return 0
    if len(argv) >= 4 and argv[1] == "plot":
        plot_all(argv[2], argv[3], argv[4:])
        return 0
    sys.stderr.write(usage)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
