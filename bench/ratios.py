#!/usr/bin/env python3
"""Turns a quilm_bench JSON report into the ratios of medians that matter.

    quilm_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null \
        | bench/ratios.py [--cpu]

Ratios use wall-clock medians; --cpu uses the CPU time of the benchmark
thread instead, which is the robust figure for runs with OMP_NUM_THREADS=1
on a machine that other work shares. The surface fill's target (every scene, 1280 x 720) is for one
thread (OMP_NUM_THREADS=1 ... | bench/ratios.py --cpu).
"""
import json
import sys


def main():
    field = "cpu_time" if "--cpu" in sys.argv[1:] else "real_time"
    report = json.load(sys.stdin)
    median, counters = {}, {}
    for b in report["benchmarks"]:
        name = b.get("run_name", b["name"]).replace("/real_time", "").replace("/iterations:1", "")
        if b.get("aggregate_name", "median") == "median":
            median[name] = b[field] * {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            if "agree_percent" in b:
                counters[name] = b["agree_percent"]

    def ratio(label, num, den, target=None, lower=True):
        if num not in median or den not in median:
            return
        r = median[num] / median[den]
        mark = ""
        if target is not None:
            ok = r >= target if lower else r <= target
            mark = f"  target {'>=' if lower else '<='} {target}: {'met' if ok else 'MISSED'}"
        print(f"{label:<64} {r:7.2f}{mark}")

    print(f"{'median (us)':<64}")
    for name in sorted(median):
        print(f"  {name:<56} {median[name]:10.1f}")
    print()
    # Per scene: every contender of the scene beside the linear pass.
    scenes = sorted({n.split("/")[3] + "/" + n.split("/")[4] for n in median
                     if n.startswith("quilm/") and n.count("/") == 4},
                    key=lambda w: (w.split("/")[1] != "640x480", w))
    for where in scenes:
        first = where.endswith("640x480")
        ratio(f"opencv plain / linear plain, {where}", f"opencv/plain/{where}", f"quilm/linear/plain/{where}",
              10 if first else None)
        ratio(f"opencv dilation / linear gap fill, {where}", f"opencv/dilation/{where}",
              f"quilm/linear/gapfill/{where}", 5 if first else None)
        for mode, target in (("plain", 1.3), ("gapfill", 1.2)):
            ratio(f"distorted / linear, {mode}, {where}", f"quilm/distorted/{mode}/{where}",
                  f"quilm/linear/{mode}/{where}", target if first else None, lower=False)
        size = where.split("/")[1]
        for path in ("linear", "distorted"):
            ratio(f"surface fill / plain pass, {path}, {where} (one thread)", f"surface/{path}/{where}",
                  f"quilm/{path}/plain/{where}", 2.5 if size == "1280x720" else None, lower=False)
        if where.startswith("room/"):
            ratio(f"linear plain / memory floor, {where}", f"quilm/linear/plain/{where}", f"floor/memory/{size}",
                  1.5 if first else None, lower=False)
            ratio(f"linear plain / cached floor, {where}", f"quilm/linear/plain/{where}", f"floor/cached/{size}")
            for mode in ("plain", "gapfill"):
                for path in ("linear", "distorted"):
                    ratio(f"reference / library, {path} {mode}, {where}", f"reference/{path}/{mode}/{where}",
                          f"quilm/{path}/{mode}/{where}")
            for path in ("linear", "distorted"):
                ratio(f"colour on depth / registration, {path} plain, {size}", f"color_on_depth/{path}/{size}",
                      f"quilm/{path}/plain/{where}")
                ratio(f"reference / library, colour on depth {path}, {size}",
                      f"color_on_depth_reference/{path}/{size}", f"color_on_depth/{path}/{size}")
                ratio(f"colour on depth with / without visibility test, {path}, {size}",
                      f"color_on_depth_hide/{path}/{size}", f"color_on_depth/{path}/{size}", 1.5, lower=False)
                ratio(f"reference / library, surface fill {path}, {size}", f"surface_reference/{path}/{where}",
                      f"surface/{path}/{where}")
            ratio(f"opencv dilation / surface fill (linear), {where}", f"opencv/dilation/{where}",
                  f"surface/linear/{where}", 1.0 if size == "1280x720" else None)
    # The visibility test on the other scenes (the room's is above).
    for name in sorted(n for n in median if n.startswith("color_on_depth_hide/") and n.count("/") == 3):
        plain = name.replace("color_on_depth_hide/", "color_on_depth/")
        ratio(f"colour on depth with / without visibility test, {name[len('color_on_depth_hide/'):]}", name,
              plain, 1.5, lower=False)
    ratio("prepare: reference / library, 640x480", "prepare/reference/640x480", "prepare/library/640x480", 6)
    for name, value in sorted(counters.items()):
        print(f"{name + ' (% agreeing)':<58} {value:7.2f}")


if __name__ == "__main__":
    main()
