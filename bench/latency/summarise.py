#!/usr/bin/env python3
"""Turns the samples of bench/latency.sh into tables and the ratios that matter.

    summarise.py SAMPLES.jsonl

Each line of SAMPLES.jsonl is one JSON object: frame times of one pass
("us": wall time of every frame, microseconds) or one quilm-register batch
("frames", "seconds"), tagged with the load ("scenario": idle, half, full),
the library build ("library": current, baseline) and the thread count
("team": default, 1). Samples of equal tags from several rounds are
pooled before the percentiles are taken.
"""
import json
import sys
from collections import defaultdict

SCENARIOS = ["idle", "half", "full"]
LOAD_NAMES = {"idle": "unloaded", "half": "half the cores busy", "full": "every core busy"}
# Targets: under load the default's 90th percentile at most 1.2 times one
# thread's; unloaded its median within 5 % of the baseline's default.
LOADED_P90_RATIO = 1.2
IDLE_MEDIAN_RATIO = 1.05


def percentile(sorted_values, q):
    """Nearest-rank percentile of sorted values."""
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-len(sorted_values) * q // 100))
    return sorted_values[int(rank) - 1]


def load(path):
    frames = defaultdict(list)   # (contender, pass, scenario, library, threads) -> [us]
    batches = defaultdict(list)  # (pass, scenario, library, threads) -> [fps]
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            r = json.loads(line)
            tags = (r.get("scenario", "idle"), r.get("library", "current"), str(r.get("team", "default")))
            if "us" in r:
                frames[(r["contender"], r["pass"]) + tags].extend(r["us"])
            else:
                batches[(r["pass"],) + tags].append(r["frames"] / r["seconds"])
    return frames, batches


def stats(samples):
    s = sorted(samples)
    return {"n": len(s), "median": percentile(s, 50), "p90": percentile(s, 90), "p99": percentile(s, 99)}


def verdict(ratio, target):
    return f"{ratio:.2f} ({'met' if ratio <= target else 'MISSED'})"


def frame_tables(frames):
    contenders = sorted({k[0] for k in frames}, key=lambda c: (c != "library", c))
    libraries = sorted({k[3] for k in frames}, key=lambda lib: lib != "current")
    for contender in contenders:
        passes = []
        for k in frames:
            if k[0] == contender and k[1] not in passes:
                passes.append(k[1])
        print(f"\n{contender}: frame time in microseconds (median / 90th / 99th percentile, frames)\n")
        print("| pass | load | library | threads | median | p90 | p99 | frames |")
        print("|---|---|---|---|---|---|---|---|")
        for p in passes:
            for scenario in SCENARIOS:
                for library in libraries:
                    for threads in ("default", "1"):
                        key = (contender, p, scenario, library, threads)
                        if key not in frames:
                            continue
                        s = stats(frames[key])
                        print(f"| {p} | {LOAD_NAMES[scenario]} | {library} | {threads} | "
                              f"{s['median']:.0f} | {s['p90']:.0f} | {s['p99']:.0f} | {s['n']} |")
        print(f"\n{contender}: ratios (targets: loaded p90 default / one thread <= {LOADED_P90_RATIO}, "
              f"unloaded median current / baseline default <= {IDLE_MEDIAN_RATIO})\n")
        print("| pass | unloaded median, current / baseline (default threads) | "
              "half busy p90, default / one thread | every core busy p90, default / one thread |")
        print("|---|---|---|---|")
        for p in passes:
            cells = []
            cur = frames.get((contender, p, "idle", "current", "default"))
            base = frames.get((contender, p, "idle", "baseline", "default"))
            cells.append(verdict(stats(cur)["median"] / stats(base)["median"], IDLE_MEDIAN_RATIO)
                         if cur and base else "")
            for scenario in ("half", "full"):
                d = frames.get((contender, p, scenario, "current", "default"))
                one = frames.get((contender, p, scenario, "current", "1"))
                cells.append(verdict(stats(d)["p90"] / stats(one)["p90"], LOADED_P90_RATIO) if d and one else "")
            print(f"| {p} | " + " | ".join(cells) + " |")


def batch_tables(batches):
    if not batches:
        return
    print("\nquilm-register: frames per second of a batch (median of the rounds)\n")
    print("| pass | load | library | threads | frames per second | rounds |")
    print("|---|---|---|---|---|---|")
    libraries = sorted({k[2] for k in batches}, key=lambda lib: lib != "current")
    passes = []
    for k in batches:
        if k[0] not in passes:
            passes.append(k[0])
    for p in passes:
        for scenario in SCENARIOS:
            for library in libraries:
                for threads in ("default", "1"):
                    fps = batches.get((p, scenario, library, threads))
                    if fps:
                        print(f"| {p} | {LOAD_NAMES[scenario]} | {library} | {threads} | "
                              f"{percentile(sorted(fps), 50):.1f} | {len(fps)} |")
    print("\nquilm-register under load: frames per second, default / one thread (target >= 1)\n")
    print("| pass | half the cores busy | every core busy |")
    print("|---|---|---|")
    for p in passes:
        cells = []
        for scenario in ("half", "full"):
            d = batches.get((p, scenario, "current", "default"))
            one = batches.get((p, scenario, "current", "1"))
            if d and one:
                r = percentile(sorted(d), 50) / percentile(sorted(one), 50)
                cells.append(f"{r:.2f} ({'met' if r >= 1.0 else 'MISSED'})")
            else:
                cells.append("")
        print(f"| {p} | " + " | ".join(cells) + " |")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    frames, batches = load(sys.argv[1])
    frame_tables(frames)
    batch_tables(batches)


if __name__ == "__main__":
    main()
