"""The bench's figures: medians and spreads of timings, and the table of
docs/performance.md that measure.py and wine_start.py print."""
import statistics
import sys


def log(*args):
    """Progress, on standard error: standard output is the table."""
    print(*args, file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values) if values else float("nan")


def ms(seconds):
    # Two decimals below 10 ms: a status check takes a fraction of one.
    return f"{seconds * 1000:.2f} ms" if seconds < 0.010 else f"{seconds * 1000:.1f} ms"


def quartiles(values):
    v = sorted(values)
    return v[0], v[len(v) // 4], statistics.median(v), v[3 * len(v) // 4]


def spread(name, seconds):
    """One line of the distribution behind a median, in milliseconds."""
    lo, q1, med, q3 = quartiles(seconds)
    return (f"{name}: n={len(seconds)}, min {lo * 1000:.2f}, q1 {q1 * 1000:.2f}, "
            f"median {med * 1000:.2f}, q3 {q3 * 1000:.2f} ms")


def print_table(rows):
    """Rows of (figure, vaskel, baseline, ratio or None, target, met: True, False or
    None where the row only reports)."""
    print("| figure | vaskel | baseline in the same run | ratio | target | met |")
    print("|---|---|---|---|---|---|")
    for figure, value, base, ratio, target, ok in rows:
        ratio_text = f"{ratio:.2f}×" if ratio is not None else "—"
        met = "—" if ok is None else ("yes" if ok else "**no**")
        print(f"| {figure} | {value} | {base} | {ratio_text} | {target} | {met} |")


def print_details(details):
    """The distributions behind the medians, below the table."""
    print()
    for line in details:
        print("    " + line)
