"""Summary of a leave-one-out cohort run: one table of the Dice per target, method and label, and a
box plot of it. Used by the workflow's summary and plot rules and, after a failed run, by its error
hook, so that the targets without a result are listed as missing rather than left out.
"""
import csv
import sys
import math
import os

HEADER = ["target", "method", "label", "dice"]
MISSING = "NA"  # read as missing by the usual CSV readers (R, pandas)


def read_dice_table(path):
    """Rows (label, dice) of one target's dice.csv, or None when the file is absent or unreadable."""
    try:
        with open(path, newline="") as f:
            rows = [(r["label"], r["dice"]) for r in csv.DictReader(f)]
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
                out.writerow([target, method, "mean", MISSING])
                continue
            for label, dice in rows:
                out.writerow([target, method, label, dice])
    os.replace(temporary, path)
    return missing


def read_summary(path):
    """{method: {label: [dice, ...]}} of the scored rows; missing ones are skipped."""
    table = {}
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            try:
                value = float(r["dice"])
            except ValueError:
                continue
            if math.isnan(value):
                continue
            table.setdefault(r["method"], {}).setdefault(r["label"], []).append(value)
    return table


def label_order(labels):
    numeric = sorted((l for l in labels if l != "mean"), key=lambda l: (len(l), l))
    return numeric + (["mean"] if "mean" in labels else [])


def plot_summary(summary_path, picture_path, methods):
    """Box plot of the Dice per label (x) with one box per method side by side."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    table = read_summary(summary_path)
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
    ax.set_xticklabels(labels)
    ax.set_xlim(-0.6, len(labels) - 0.4)
    # From the next tenth below the lowest score: close results stay apart, the scale stays honest.
    lowest = min([x for per_label in table.values() for v in per_label.values() for x in v] or [0.0])
    ax.set_ylim(max(0.0, math.floor((lowest - 0.02) * 10.0) / 10.0), 1.0)
    ax.set_xlabel("label")
    ax.set_ylabel("Dice")
    ax.set_title("Dice per label and method, %d targets" % max(
        [len(v) for per_label in table.values() for v in per_label.values()] or [0]))
    ax.grid(axis="y", alpha=0.3)
    if methods:
        ax.legend(title="method", loc="lower right")
    fig.tight_layout()
    temporary = picture_path + ".tmp.png"
    fig.savefig(temporary, dpi=100)
    plt.close(fig)
    os.replace(temporary, picture_path)


def main(argv):
    usage = ("usage: cohort_summary.py summary SUMMARY.csv [TARGET METHOD DICE.csv]...\n"
             "       cohort_summary.py plot SUMMARY.csv PICTURE.png [METHOD]...\n")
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
        plot_summary(argv[2], argv[3], argv[4:])
        return 0
    sys.stderr.write(usage)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
