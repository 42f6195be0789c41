#!/usr/bin/env python3
"""Registers a recorded dataset on a Dask cluster, one task per frame.

    register_dataset.py --calib calib.txt recordings/ --out-dir out/ [--ply]
    register_dataset.py --calib calib.bin recordings/ --out-dir out/ --scheduler tcp://host:8786

The folder holds frames NAME_depth.png (16-bit depth), each with its colour
image NAME_color.png, .jpg or .jpeg beside it, and the calibration is a
parameter text file or a 6188-byte calibration image. For every frame the
registered depth NAME_registered.png is written to the output folder, and
with --ply the coloured point cloud NAME.ply: the same files, byte for byte,
as quilm-register writes for the same options.

Without --scheduler a local cluster runs on this machine (--workers
processes). With --scheduler the tasks go to an existing cluster: every
worker needs the quilm module installed, and the input and output folders
must be reachable under the same paths on every worker (a shared file
system). Each frame is registered on one thread; the cluster provides the
parallelism across frames.

Files are written as quilm-register writes them: each appears complete or
not at all. A worker that is lost (killed, its machine gone) costs nothing
but time: the scheduler runs its frames again on another worker, and the
script says how many workers were lost and which frames ran again. Where
the file system gives temporaries no name (ext4, XFS, tmpfs) a killed
worker leaves nothing behind; elsewhere (NFS) it leaves a hidden
.NAME.tmp-XXXXXX, which the script removes from the output folder when it
starts and when it ends (only those whose writer is gone).

The progress bar is drawn on standard error when it is a terminal (or with
--progress), as quilm-register does.

Exit status: 0 all frames written, 1 some frame failed (the others were
written), 2 wrong command line, 3 calibration refused, 4 no frames found or
output folder unusable.
"""
import argparse
import os
import sys
import time

COLOR_SUFFIXES = ("_color.png", "_color.jpg", "_color.jpeg")
FILL_MODES = ("none", "gap", "surface")


def find_frames(folder):
    """(name, depth path, colour path or None) of every NAME_depth.png."""
    frames = []
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith("_depth.png"):
            continue
        name = entry[: -len("_depth.png")]
        color = next((os.path.join(folder, name + s) for s in COLOR_SUFFIXES
                      if os.path.isfile(os.path.join(folder, name + s))), None)
        frames.append((name, os.path.join(folder, entry), color))
    return frames


def load_calibration(path):
    """A parameter text file, or a 6188-byte calibration image, by content."""
    import quilm
    try:
        return quilm.Calibration.from_text(path)
    except ValueError as text_error:
        if os.path.getsize(path) >= 6188:
            return quilm.Calibration.from_image(path)
        raise text_error


def make_registration(calibration, options):
    """The registration of a run's options (the library's depth jump unless
    one was given)."""
    import quilm
    jump = {} if options["depth_jump"] is None else {"depth_jump": options["depth_jump"]}
    return quilm.Registration(calibration, distortion=options["distortion"], fill=options["fill"],
                              depth_unit=options["depth_unit"], depth_range=options["depth_range"], **jump)


# The registration of the run a worker process works for, kept for the
# following frames with its calibration and options. A frame of another run
# replaces it: a worker of a long-lived cluster holds one registration,
# whatever number of runs it serves, and the registration itself keeps the
# tables of the few depth sizes it used last, whatever number of sizes it
# is fed.
_registration = {"key": None, "reg": None}


def register_frame(calibration, options, frame, out_dir):
    """Runs on a worker: registers one frame and writes its outputs.
    Returns the frame's name."""
    import quilm
    name, depth_path, color_path = frame
    key = (calibration.to_record(), tuple(sorted(options.items())))
    if _registration["key"] != key:
        _registration["reg"] = None  # released before the next is made
        _registration["reg"] = make_registration(calibration, options)
        _registration["key"] = key
    reg = _registration["reg"]
    depth = quilm.io.read_depth(depth_path)
    color = quilm.io.read_color(color_path) if color_path else None
    if color is not None:
        size = (color.shape[1], color.shape[0])
    else:
        size = options["size"] or (depth.shape[1], depth.shape[0])
    registered = reg.register(depth, color_size=size)
    quilm.io.write_depth_png(os.path.join(out_dir, name + "_registered.png"), registered)
    if options["ply"]:
        if color is None:
            raise ValueError(f"{name}: --ply needs a colour image")
        pts, rgb = reg.point_cloud(registered, color)
        quilm.write_ply(os.path.join(out_dir, name + ".ply"), pts, rgb, binary=options["binary_ply"])
    return name


class ProgressBar:
    """Frames done of all on standard error, redrawn in place; drawn only on
    a terminal unless forced, so that a log file gets no carriage returns."""

    def __init__(self, total, shown, stream=sys.stderr, width=30):
        self.total, self.done, self.failed = total, 0, 0
        self.shown, self.stream, self.width = shown, stream, width
        self.start = time.monotonic()

    def step(self, failed=False):
        self.done += 1
        self.failed += failed
        if not self.shown:
            return
        filled = self.width * self.done // max(self.total, 1)
        rate = self.done / max(time.monotonic() - self.start, 1e-9)
        failed_text = f", {self.failed} failed" if self.failed else ""
        self.stream.write(f"\r[{'#' * filled}{'.' * (self.width - filled)}] "
                          f"{self.done}/{self.total} frames, {rate:.1f}/s{failed_text}")
        if self.done == self.total:
            self.stream.write("\n")
        self.stream.flush()


def lost_workers(client, keys, events_before):
    """Workers that left the cluster during the run (killed, their machine
    gone), and which of `keys` they held: the scheduler gave those to other
    workers. Read from the scheduler's event log."""
    try:
        events = client.get_events("all")[events_before:]
    except Exception:  # a scheduler that keeps no event log
        return 0, set()
    lost, held = 0, set()
    for _, event in events:
        if isinstance(event, dict) and event.get("action") == "remove-worker":
            lost += 1
            held |= set(event.get("processing-tasks", ())) & keys
    return lost, held


def remove_stale_temporaries(folder):
    """Temporaries that killed workers left in `folder`; 0 where the file
    system gives temporaries no name."""
    import quilm
    try:
        return quilm.io.remove_stale_temporaries(folder)
    except OSError:
        return 0


def size_argument(text):
    try:
        w, h = (int(x) for x in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not WIDTHxHEIGHT")
    if not (0 < w <= 16384 and 0 < h <= 16384):
        raise argparse.ArgumentTypeError(f"'{text}': sides must lie in 1 .. 16384")
    return (w, h)


def parse_arguments(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("folder", help="folder of frames NAME_depth.png [+ NAME_color.png/.jpg]")
    p.add_argument("-c", "--calib", required=True, help="parameter text file or calibration image")
    p.add_argument("-o", "--out-dir", default=".", help="folder for the outputs, created if missing")
    p.add_argument("--distortion", action="store_true", help="model the lens distortion of both cameras")
    p.add_argument("--gap-fill", action="store_true", help="fill one-pixel holes (the same as --fill gap)")
    p.add_argument("--fill", choices=FILL_MODES, default=None,
                   help="how the colour grid is covered: none (each depth pixel on the one colour pixel "
                        "it lands on), gap (as --gap-fill), surface (neighbouring depth pixels as "
                        "triangles drawn with a depth test: no holes, no surface across a depth jump); "
                        "default none")
    p.add_argument("--depth-jump", type=float, default=None, metavar="SHARE",
                   help="with --fill surface: a triangle whose corners' depths differ by more than this "
                        "share of the nearest one's is not drawn (default 0.05; inf joins every depth)")
    p.add_argument("--depth-unit", type=float, default=1.0, metavar="MM", help="millimetres per depth value")
    p.add_argument("--min-depth", type=float, default=None, metavar="MM", help="nearest depth kept")
    p.add_argument("--max-depth", type=float, default=None, metavar="MM", help="farthest depth kept")
    p.add_argument("--size", type=size_argument, default=None, metavar="WxH",
                   help="registered size of frames without a colour image (default: the depth image's)")
    p.add_argument("--ply", action="store_true", help="also write NAME.ply (ASCII, as quilm-register)")
    p.add_argument("--binary-ply", action="store_true", help="write NAME.ply as binary PLY (implies --ply)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="an existing Dask scheduler, e.g. tcp://host:8786")
    p.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                   help="worker processes of the local cluster (default: one per core)")
    p.add_argument("--progress", action="store_true",
                   help="draw the progress bar also when standard error is not a terminal")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary line")
    args = p.parse_args(argv)
    if args.quiet and args.progress:
        p.error("--quiet and --progress exclude each other")
    if args.workers < 1:
        p.error("--workers must be at least 1")
    if not args.depth_unit > 0:
        p.error("--depth-unit must be a positive number of millimetres")
    if args.gap_fill and args.fill not in (None, "gap"):
        p.error(f"--gap-fill is --fill gap, not --fill {args.fill}")
    args.fill = args.fill or ("gap" if args.gap_fill else "none")
    if args.depth_jump is not None and args.fill != "surface":
        p.error("--depth-jump needs --fill surface")
    return args


def depth_range(args):
    if args.min_depth is None and args.max_depth is None:
        return None
    lo = 0.0 if args.min_depth is None else args.min_depth
    hi = 3.4028234663852886e38 if args.max_depth is None else args.max_depth
    return (lo, hi)


def main(argv=None):
    args = parse_arguments(argv)
    try:
        import quilm  # noqa: F401  (the client checks the calibration itself)
        from distributed import Client, LocalCluster, as_completed
    except ImportError as e:
        print(f"register_dataset: {e} (install python3-distributed and the quilm module)", file=sys.stderr)
        return 2
    try:
        calibration = load_calibration(args.calib)
    except (OSError, ValueError) as e:
        print(f"register_dataset: calibration '{args.calib}' refused: {e}", file=sys.stderr)
        return 3
    try:
        frames = find_frames(args.folder)
    except OSError as e:
        print(f"register_dataset: cannot list '{args.folder}': {e}", file=sys.stderr)
        return 4
    if not frames:
        print(f"register_dataset: no frames NAME_depth.png in '{args.folder}'", file=sys.stderr)
        return 4
    try:
        os.makedirs(args.out_dir, exist_ok=True)
    except OSError as e:
        print(f"register_dataset: output folder '{args.out_dir}' unusable: {e}", file=sys.stderr)
        return 4
    options = {"distortion": args.distortion, "fill": args.fill,
               "depth_jump": args.depth_jump,
               "depth_unit": args.depth_unit, "depth_range": depth_range(args), "size": args.size,
               "ply": args.ply or args.binary_ply, "binary_ply": args.binary_ply}
    try:
        # The library's rules for every option, before any worker starts.
        make_registration(calibration, options)
    except ValueError as e:
        print(f"register_dataset: {e}", file=sys.stderr)
        return 2

    out_dir = os.path.abspath(args.out_dir)
    remove_stale_temporaries(out_dir)
    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
    else:
        # One thread per frame in each worker; the frames run side by side.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None, env={"OMP_NUM_THREADS": "1"})
        client = Client(cluster)
    failures = []
    try:
        events_before = len(client.get_events("all"))
        futures = [client.submit(register_frame, calibration, options, frame, out_dir,
                                 key=f"register-{frame[0]}-{i}", pure=False)
                   for i, frame in enumerate(frames)]
        names = {future.key: frame[0] for future, frame in zip(futures, frames)}
        bar = ProgressBar(len(futures), shown=not args.quiet and (args.progress or sys.stderr.isatty()))
        for future in as_completed(futures):
            failed = future.status != "finished"
            if failed:
                failures.append((future.key, future.exception()))
            bar.step(failed)
        lost, rerun = lost_workers(client, set(names), events_before)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    # The workers are gone: whatever temporary they left is stale now.
    remove_stale_temporaries(out_dir)
    if lost:
        rerun_text = (f"; {len(rerun)} frame{'s' if len(rerun) != 1 else ''} ran again on other workers: "
                      f"{', '.join(sorted(names[k] for k in rerun))}" if rerun else "")
        print(f"register_dataset: {lost} worker{'s' if lost != 1 else ''} lost during the run{rerun_text}",
              file=sys.stderr)
    for key, error in failures:
        print(f"register_dataset: {key}: {error}", file=sys.stderr)
    if not args.quiet:
        print(f"{len(frames) - len(failures)} of {len(frames)} frames written to {args.out_dir}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
