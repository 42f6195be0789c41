#!/usr/bin/env bash
# Runs the main job from an existing build tree: run-demo.sh BUILD_DIR OUT_DIR
set -euo pipefail
build="$1"; out="$2"
mkdir -p "$out"
# Absolute, because the tools' state folder (XDG_STATE_HOME) below must be:
# a relative one is ignored and the backups would land in ~/.local/state.
out="$(cd "$out" && pwd)"
step() { printf '\n=== %s ===\n' "$*"; }
# expect_status N COMMAND...: runs COMMAND and fails the job unless it exits
# with N (a crash or another failure is never taken for the answer wanted).
expect_status() {
  local expected="$1" status=0
  shift
  "$@" || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "run-demo: '$*' exited with status $status, expected $expected" >&2
    exit 1
  fi
}

# Every step runs: a program missing from the build fails the job.
step "Registering the sample frame"
"$build/examples/quilm_demo" "$out"

register="$build/tools/quilm-register/quilm-register"
step "quilm-register on the sample frame (calibration image, distortion and gap fill on)"
# One thread, like the frames quilm_demo writes, so the bytes can be compared.
OMP_NUM_THREADS=1 "$register" --calib "$out/sample_calibration.bin" \
  --depth "$out/input_depth.png" --color "$out/input_color.png" \
  --distortion --gap-fill --ply --picture --out-dir "$out/quilm-register"
if cmp -s "$out/quilm-register/input_registered.png" "$out/registered_distorted_gapfill.png" &&
   cmp -s "$out/quilm-register/input.ply" "$out/cloud.ply"; then
  echo "quilm-register wrote the same registered depth and point cloud as quilm_demo"
else
  echo "quilm-register and quilm_demo disagree" >&2
  exit 1
fi
step "quilm-register on the colour camera's 1280 x 720 mode (distortion and gap fill on)"
OMP_NUM_THREADS=1 "$register" --calib "$out/sample_calibration_1280x720.bin" \
  --depth "$out/input_depth.png" --color "$out/input_color_1280x720.png" \
  --distortion --gap-fill --out-dir "$out/quilm-register-1280x720"
if cmp -s "$out/quilm-register-1280x720/input_registered.png" "$out/registered_1280x720_gapfill.png"; then
  echo "quilm-register wrote the same 1280 x 720 registered depth as quilm_demo"
else
  echo "quilm-register and quilm_demo disagree at 1280 x 720" >&2
  exit 1
fi

probe="$build/tools/serialprobe/serialprobe"
preload="$build/vcam/libvcam_preload.so"
[ -f "$preload" ] || { echo "run-demo: no virtual camera ($preload)" >&2; exit 1; }
step "serialprobe against two virtual cameras (vcam/scenes/two-cameras.scene)"
scene="$(cd "$(dirname "$0")/.." && pwd)/vcam/scenes/two-cameras.scene"
LD_PRELOAD="$preload" VCAM_SCENE="$scene" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$probe" | tee "$out/serialprobe.txt"

fwdemo="$build/tools/fwdemo/fwdemo"
step "Firmware update of a virtual camera, version read back (vcam/scenes/firmware-update.scene)"
scene="$(cd "$(dirname "$0")/.." && pwd)/vcam/scenes/firmware-update.scene"
XDG_STATE_HOME="$out/state" LD_PRELOAD="$preload" VCAM_SCENE="$scene" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$fwdemo" --full-check | tee "$out/fwdemo.txt"

dorvakctl="$build/tools/dorvakctl/dorvakctl"
step "dorvakctl against two virtual cameras whose flash persists between runs"
work="$out/dorvakctl"
rm -rf "$work" && mkdir -p "$work"
# Each camera keeps its flash in a file, so every run below sees what the
# run before it left.
cat > "$work/cameras.scene" <<SCENE
[camera]
serial = DV2025A001
cus_ver = CV-2.01.00
day_ver = 2025031001
code_ver = V2010
flash_file = $work/camera0.flash
[camera]
serial = DV2024B002
flash_file = $work/camera1.flash
SCENE
ctl() {
  XDG_STATE_HOME="$work/state" LD_PRELOAD="$preload" VCAM_SCENE="$work/cameras.scene" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$dorvakctl" "$@"
}
ctl list
ctl info --serial DV2024B002
ctl read "$work/firmware.bin" --size 0x20000 --serial DV2025A001
# Every write keeps what it replaces as a backup first; verify compares.
ctl burn "$work/firmware.bin" --serial DV2024B002 --keep-serial --backup "$work/camera1-before-burn.bin"
# verify exits with 1 for a flash that differs from the file.
expect_status 1 ctl verify "$work/firmware.bin" --serial DV2024B002
echo "(differs from the image only by the serial kept)"
expect_status 1 ctl verify "$work/camera1-before-burn.bin" --serial DV2024B002
ctl --serial DV2024B002 set-strings --new-serial DV2026C003
ctl list | tee "$work/list.txt"
grep -q "serial DV2026C003" "$work/list.txt"
ls "$work/state/dorvakctl/backups"
# Putting the burn's backup back makes the flash equal to it again.  It
# carries the serial number the camera had before set-strings: a restore
# that changes a camera's serial number needs --force.
ctl restore "$work/camera1-before-burn.bin" --serial DV2026C003 --no-backup --force
ctl verify "$work/camera1-before-burn.bin" --serial DV2024B002

live="$build/tools/dorvak-live/dorvak-live"
step "dorvak-live: 2 s of 640 x 480 depth and 1280 x 720 MJPEG colour (made up), registered with surface fill as it arrives, recorded"
# A recording goes into a new or empty folder.
rm -rf "$out/recording"
"$live" --synthetic --calib "$out/sample_calibration_1280x720.bin" --frames 60 --fill surface --threads 1 \
  --record "$out/recording" | tee "$out/live-stream.txt"
step "dorvak-live: the recording replayed through the same pipeline (every pair registered)"
"$live" --replay "$out/recording" --fill surface --threads 1 --full-queue hold | tee "$out/live-replay.txt"
step "quilm-register reads the recording as it is (its calibration file included)"
OMP_NUM_THREADS=1 "$register" --dir "$out/recording" --calib "$out/recording/calibration.bin" --fill surface \
  -q --out-dir "$out/recording-registered"
echo "registered $(ls "$out/recording-registered" | wc -l) recorded frames into $out/recording-registered"
