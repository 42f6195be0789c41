#!/usr/bin/env bash
# Frame latency of the registration library unloaded and under a load this
# script starts and stops itself: the median, 90th and 99th percentile of
# the time of every frame, for every pass, with the default number of
# threads and with one, through the library (bench/latency/quilm_latency),
# the Python module (register(out=) in a loop) and quilm-register batches
# (frames per second).
#
#   bench/latency.sh [--build DIR] [--baseline-lib DIR] [--frames N] [--rounds N]
#                    [--batch-frames N] [--scenarios idle,half,full] [--out FILE]
#
# Loads: idle (none), half (one busy process for every other core) and full
# (one busy process per core). Each scenario runs --rounds rounds, every
# configuration once per round, so that a noisy minute on a shared machine
# does not land on one configuration; --frames frames per configuration in
# all (default 500). --baseline-lib names a folder holding another build of
# libquilm.so (the one to compare with); its configurations run beside the
# current build's through LD_LIBRARY_PATH, on the same programs. Samples go
# to --out (JSON lines; default BUILD/latency-samples.jsonl), the tables to standard output (bench/latency/summarise.py).
#
# Uncontrolled load distorts the figures: the load average is printed before
# and after; take figures on a quiet machine and repeat.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

build="$root/build/release"
baseline=""
frames=500
rounds=4
batch_frames=30
scenarios="idle,half,full"
out=""

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --build) build="$2" ;;
    --baseline-lib) baseline="$2" ;;
    --frames) frames="$2" ;;
    --rounds) rounds="$2" ;;
    --batch-frames) batch_frames="$2" ;;
    --scenarios) scenarios="$2" ;;
    --out) out="$2" ;;
    *) usage ;;
  esac
  shift 2
done
for n in "$frames" "$rounds" "$batch_frames"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "latency.sh: '$n' is not a positive number" >&2; exit 2; }
done

latency="$build/bench/quilm_latency"
register="$build/tools/quilm-register/quilm-register"
python="$(sed -n 's/^_\{0,1\}Python_EXECUTABLE[^=]*=//p' "$build/CMakeCache.txt" 2>/dev/null | head -n 1)"
for f in "$latency" "$register"; do
  [ -x "$f" ] || { echo "latency.sh: $f is missing: cmake --build --preset release --target quilm_latency quilm-register quilm_python" >&2; exit 2; }
done
if [ -z "$python" ] || ! ls "$build"/python/quilm/__init__*.so >/dev/null 2>&1; then
  echo "latency.sh: the Python module is not built in $build; its runs are left out" >&2
  python=""
fi
if [ -n "$baseline" ] && ! ls "$baseline"/libquilm.so* >/dev/null 2>&1; then
  echo "latency.sh: no libquilm.so in $baseline" >&2
  exit 2
fi

cores="$(nproc)"
per_round=$(((frames + rounds - 1) / rounds))
work="$(mktemp -d "${TMPDIR:-/dev/shm}/quilm-latency.XXXXXX" 2>/dev/null || mktemp -d)"
[ -n "$out" ] || out="$build/latency-samples.jsonl"
: >"$out"

# Busy processes of the current load; stopped on any exit.
load_pids=()
stop_load() {
  if [ ${#load_pids[@]} -gt 0 ]; then
    kill "${load_pids[@]}" 2>/dev/null || true
    wait "${load_pids[@]}" 2>/dev/null || true
  fi
  load_pids=()
}
cleanup() {
  stop_load
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_load() {
  local busy=0
  case "$1" in
    idle) busy=0 ;;
    half) busy=$((cores / 2 > 0 ? cores / 2 : 1)) ;;
    full) busy=$cores ;;
    *) echo "latency.sh: unknown scenario '$1' (idle, half, full)" >&2; exit 2 ;;
  esac
  for ((i = 0; i < busy; i++)); do
    sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
  [ "$busy" -eq 0 ] || sleep 2  # let the scheduler settle
}

# run LIBRARY TEAM SCENARIO: every contender once with that build and thread count.
run() {
  local library="$1" team="$2" scenario="$3"
  local env=(env)
  if [ "$team" = 1 ]; then env+=(OMP_NUM_THREADS=1); else env=(env -u OMP_NUM_THREADS); fi
  [ "$library" = baseline ] && env+=("LD_LIBRARY_PATH=$baseline${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
  local tags=(--tag "scenario=$scenario" --tag "library=$library" --tag "team=$team")
  "${env[@]}" "$latency" --frames "$per_round" "${tags[@]}" >>"$out"
  # The Python module and quilm-register are linked against this build's
  # interface, which an older library may lack: only quilm_latency, which
  # looks up the functions it needs, runs on the baseline.
  [ "$library" = baseline ] && return 0
  if [ -n "$python" ]; then
    "${env[@]}" PYTHONPATH="$build/python" "$python" "$here/latency/register_loop.py" --batch "$work/batch" \
      --frames "$per_round" "${tags[@]}" >>"$out"
  fi
  local pass flags
  for pass in linear gapfill; do
    flags=()
    [ "$pass" = gapfill ] && flags=(--gap-fill)
    rm -rf "$work/out" && mkdir "$work/out"
    local t0 t1
    t0="$(date +%s.%N)"
    "${env[@]}" "$register" --calib "$work/batch/calib.txt" --dir "$work/batch/frames" --raw-size 640x480 \
      --size 640x480 "${flags[@]}" --out-dir "$work/out" >/dev/null 2>&1
    t1="$(date +%s.%N)"
    printf '{"contender": "quilm-register", "pass": "%s", "scenario": "%s", "library": "%s", "team": "%s", "frames": %d, "seconds": %s}\n' \
      "$pass" "$scenario" "$library" "$team" "$batch_frames" "$(awk "BEGIN { print $t1 - $t0 }")" >>"$out"
  done
}

"$latency" --write-batch "$work/batch" --batch-frames "$batch_frames"
libraries=(current)
[ -n "$baseline" ] && libraries+=(baseline)

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores, $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')"
echo "# load before: $(uptime | sed 's/.*load average: //')"
IFS=, read -r -a scenario_list <<<"$scenarios"
for scenario in "${scenario_list[@]}"; do
  start_load "$scenario"
  echo "# $scenario: ${#load_pids[@]} busy processes, load $(uptime | sed 's/.*load average: //')"
  for ((round = 1; round <= rounds; round++)); do
    for library in "${libraries[@]}"; do
      for team in default 1; do
        run "$library" "$team" "$scenario"
      done
    done
  done
  stop_load
done
echo "# load after: $(uptime | sed 's/.*load average: //')"
echo "# samples: $out"
"${python:-python3}" "$here/latency/summarise.py" "$out"
