#!/bin/bash
# The media workload: 4 cameras -> bus -> recorder for 60 s with real packet
# sizes. A 1080p H.264 clip at about 4 Mbit/s (key frame every 2 s) is made
# once with the ffmpeg command; four cameras of the source plugin loop it at
# its own pace and the recorder writes 10 s segments into a temporary
# directory. Reports the process's CPU time as % of one core (user and
# system; system includes the writes), peak and final resident memory, and
# the frames the core refused. VDZ_BENCH_RECORDER: lines added to the
# recorder's settings (e.g. "mode = events", which holds a pre-roll each).
#   bench/media/files.sh [build-dir] [seconds]
set -euo pipefail
BUILD=$(realpath "${1:-build}")
SECONDS_TO_RUN=${2:-60}
WORK=$(mktemp -d)
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
CLIP=${VDZ_BENCH_CLIP:-/tmp/vdz-bench-1080p.mp4}
if [ ! -f "$CLIP" ]; then
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 20 \
        -c:v libx264 -preset veryfast -b:v 4M -maxrate 4M -bufsize 8M -g 50 -sc_threshold 0 \
        -pix_fmt yuv420p "$CLIP"
fi
mkdir -p "$WORK/plugins"
cp "$BUILD/vuDezova" "$WORK/"
cp "$BUILD/integrations/media-source.so" "$BUILD/integrations/media-recorder.so" "$WORK/plugins/"
{
    echo "cameras = c1,c2,c3,c4"
    for c in c1 c2 c3 c4; do echo "$c.url = $CLIP"; echo "$c.loop = 1"; done
} > "$WORK/media-source.conf"
printf 'segment_seconds = 10\nmin_free_bytes = 0\n%s\n' "${VDZ_BENCH_RECORDER:-}" \
    > "$WORK/media-recorder.conf"

cd "$WORK"
mkfifo keys
./vuDezova -d < keys > core.log 2>&1 &
PID=$!
exec 3> keys
ticks() { awk '{print $14 + $15, $14, $15}' "/proc/$PID/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$PID/status"; }
HZ=$(getconf CLK_TCK)
sleep 5 # warm-up: cameras open, first segments start
read -r t0 u0 s0 < <(ticks)
start=$(date +%s.%N)
peak=0 rss20=0
for ((i = 1; i <= SECONDS_TO_RUN; ++i)); do
    sleep 1
    r=$(rss)
    ((r > peak)) && peak=$r
    # By then the first segments have closed: what follows is the steady state.
    ((i == 20)) && rss20=$r
    [ -n "${VDZ_BENCH_RSS_TRACE:-}" ] && echo "rss $i $r" >&2
done
read -r t1 u1 s1 < <(ticks)
end=$(date +%s.%N)
final=$(rss)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")
echo >&3
wait "$PID" || true
PID=
elapsed=$(echo "$end - $start" | bc -l)
pct() { echo "scale=2; 100 * $1 / $HZ / $elapsed" | bc -l; }
frames=$(grep -h '\.admitted=' media-source.stats | awk -F= '{s += $2} END {print s}')
refused=$(grep -hE '\.refused_[a-z_]+=' media-source.stats | awk -F= '{s += $2} END {print s}')
mbytes=$(du -sm recordings | cut -f1)
echo "media workload: 4 cameras, 1080p H.264 ~4 Mbit/s, ${SECONDS_TO_RUN} s after a 5 s warm-up"
echo "  CPU, % of one core: $(pct $((t1 - t0))) (user $(pct $((u1 - u0))), system $(pct $((s1 - s0))))"
echo "  resident memory: peak ${peak} KiB (VmHWM ${hwm} KiB), after 20 s ${rss20} KiB, final ${final} KiB"
echo "  frames admitted ${frames}, refused ${refused}; recorded $(grep '^frames=' media-recorder.stats | cut -d= -f2) frames, ${mbytes} MB, $(grep '^unheld=' media-recorder.stats | cut -d= -f2) let go from a hold"
