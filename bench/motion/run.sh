#!/bin/bash
# The motion workload: 4 cameras of 640x360 H.264 at 15 pictures a second
# (the size of a camera's smaller stream) in which a white box crosses
# still bars with sensor noise from 5 s to 10 s of every 20, through the
# source, the bus, the recorder and the motion detector for 60 s. The clip
# is made once with the ffmpeg command. Reports the CPU of each camera's
# analysing thread (decoding included) and of the whole process as % of
# one core, the resident memory, the events found against the box's
# crossings, and the delay from the first picture that showed the box to
# its event on the bus (p50, p99): both as they arrived there, by the
# clock.
#   bench/motion/run.sh [build-dir] [seconds]
# Each camera loops the clip from a file at its own pace, unless:
# VDZ_BENCH_PEER=1: the cameras come from GStreamer's RTSP server on
#   loopback, and Debian's motion daemon watches the same four streams at
#   the same time with equivalent settings; its CPU and its events beside
#   ours (seconds: at most 55, the clip's crossings after the warm-up).
# VDZ_BENCH_KEYFRAMES=1: a 1080p clip decoded by key frames only (a main
#   stream without a smaller one) instead.
# VDZ_BENCH_PAIR=1: each camera a 1080p main stream (the same scene, 4 Mbit/s,
#   recorded) with the 640x360 one as its sub-stream (detected on); the
#   motion daemon watches the sub-streams.
set -euo pipefail
BUILD=$(realpath "${1:-build}")
HERE=$(dirname "$(realpath "$0")")
PEER=${VDZ_BENCH_PEER:-}
SECONDS_TO_RUN=${2:-$([ -n "$PEER" ] && echo 55 || echo 60)}
WORK=$(mktemp -d)
PID= SERVER= PEER_PID=
trap '[ -n "$PID" ] && kill "$PID"; [ -n "$SERVER" ] && kill "$SERVER"
      [ -n "$PEER_PID" ] && kill "$PEER_PID"; rm -rf "$WORK"' EXIT
if [ -n "${VDZ_BENCH_KEYFRAMES:-}" ]; then
    SIZE=1920x1080 BOX=192 SPEED=340 RATE=25 BITRATE=4M GOP=25 KEYFRAMES=1
else
    SIZE=640x360 BOX=64 SPEED=110 RATE=15 BITRATE=800k GOP=30 KEYFRAMES=0
fi
LENGTH=$([ -n "$PEER" ] && echo 65 || echo 20)
CLIP=${VDZ_BENCH_MOTION_CLIP:-/tmp/vdz-bench-motion-$SIZE-$LENGTH.mp4}
# make_clip FILE SIZE BOX SPEED BITRATE
make_clip() {
    [ -f "$1" ] && return
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "smptebars=size=$2:rate=$RATE" \
        -f lavfi -i "color=c=white:size=${3}x${3}:rate=$RATE" -filter_complex \
        "[0][1]overlay=x='if(between(mod(t,20),5,10),(mod(t,20)-5)*$4,-1000)':y=main_h/3:eval=frame,noise=alls=8:allf=t[v]" \
        -map '[v]' -t $LENGTH -c:v libx264 -preset veryfast -b:v $5 -maxrate $5 \
        -bufsize $5 -g $GOP -sc_threshold 0 -bf 0 -pix_fmt yuv420p "$1"
}
make_clip "$CLIP" $SIZE $BOX $SPEED $BITRATE
PAIR=${VDZ_BENCH_PAIR:-}
if [ -n "$PAIR" ]; then
    MAIN=${VDZ_BENCH_MAIN_CLIP:-/tmp/vdz-bench-main-1920x1080-$LENGTH.mp4}
    make_clip "$MAIN" 1920x1080 192 330 4M
fi
mkdir -p "$WORK/plugins"
cp "$BUILD/vuDezova" "$WORK/"
cp "$BUILD/integrations/media-source.so" "$BUILD/integrations/media-recorder.so" \
    "$BUILD/integrations/media-motion.so" "$WORK/plugins/"
cp "$BUILD/fixtures/fx_motion_watch.so" "$WORK/plugins/motion-watch.so"
if [ -n "$PEER" ]; then
    PORT=$((20000 + RANDOM % 20000))
    /usr/bin/python3 "$HERE/rtsp_clips.py" "$PORT" "$CLIP" 4 ${PAIR:+"$MAIN"} > "$WORK/server.log" 2>&1 &
    SERVER=$!
    for _ in $(seq 50); do grep -q ready "$WORK/server.log" && break; sleep 0.1; done
    url() { echo "rtsp://127.0.0.1:$PORT/$1"; }
    main_url() { echo "rtsp://127.0.0.1:$PORT/$1-main"; }
    # The daemon's settings as close to ours as it has them: 10 pictures a
    # second, 1 % of the picture (2304 pixels), 2 pictures in a row, 2 s of
    # quiet, 60 % at once is the light, its noise level found by itself.
    {
        printf 'daemon off\nlog_level 4\nlog_file %s/peer.log\ntarget_dir %s/peer\n' "$WORK" "$WORK"
        printf 'pid_file %s/peer.pid\nwebcontrol_port 0\nstream_port 0\n' "$WORK"
        printf 'picture_output off\nmovie_output off\nwidth 640\nheight 360\nframerate 10\n'
        printf 'threshold 2304\nnoise_tune on\ndespeckle_filter EedDl\nminimum_motion_frames 2\n'
        printf 'event_gap 2\nlightswitch_percent 60\nlightswitch_frames 5\npre_capture 0\n'
        printf 'post_capture 0\non_event_start echo start %%t >> %s/peer-events\n' "$WORK"
        for i in 1 2 3 4; do
            printf 'camera_name c%s\ncamera_id %s\nnetcam_url %s\n' $i $i "$(url c$i)" > "$WORK/peer-c$i.conf"
            printf 'netcam_params rtsp_transport=tcp\n' >> "$WORK/peer-c$i.conf"
            echo "camera $WORK/peer-c$i.conf"
        done
    } > "$WORK/peer.conf"
    motion -n -c "$WORK/peer.conf" > "$WORK/peer.out" 2>&1 &
    PEER_PID=$!
else
    url() { echo "$CLIP"; }
    main_url() { echo "$MAIN"; }
fi
{
    echo "cameras = c1,c2,c3,c4"
    for c in c1 c2 c3 c4; do
        if [ -n "$PAIR" ]; then
            echo "$c.url = $(main_url $c)"
            echo "$c.sub_url = $(url $c)"
        else
            echo "$c.url = $(url $c)"
        fi
        [ -z "$PEER" ] && echo "$c.loop = 1"
    done
} > "$WORK/media-source.conf"
printf 'segment_seconds = 10\nmin_free_bytes = 0\n' > "$WORK/media-recorder.conf"
printf 'quiet_seconds = 2\nkey_frames_only = %s\n' "$KEYFRAMES" > "$WORK/media-motion.conf"

cd "$WORK"
mkfifo keys
VDZ_WATCH_PACKETS=1 ./vuDezova -d < keys > core.log 2>&1 &
PID=$!
exec 3> keys
HZ=$(getconf CLK_TCK)
# user+system ticks of the whole process, and of each analysing thread.
ticks() { awk '{print $14 + $15}' "/proc/${1:-$PID}/stat"; }
thread_ticks() {
    for t in /proc/$PID/task/*; do
        c=$(cat "$t/comm" 2>/dev/null || true)
        case $c in motion-*) echo "$c $(awk '{print $14 + $15}' "$t/stat")" ;; esac
    done | sort
}
sleep 5 # warm-up: cameras open, the analysers start
t0=$(ticks)
[ -n "$PEER" ] && p0=$(ticks "$PEER_PID")
thread_ticks > threads0
start=$(date +%s.%N)
peak=0
for ((i = 1; i <= SECONDS_TO_RUN; ++i)); do
    sleep 1
    r=$(awk '/VmRSS/ {print $2}' "/proc/$PID/status")
    ((r > peak)) && peak=$r
done
t1=$(ticks)
[ -n "$PEER" ] && p1=$(ticks "$PEER_PID")
thread_ticks > threads1
end=$(date +%s.%N)
final=$(awk '/VmRSS/ {print $2}' "/proc/$PID/status")
echo >&3
wait "$PID" || true
PID=
elapsed=$(echo "$end - $start" | bc -l)
pct() { echo "scale=2; 100 * $1 / $HZ / $elapsed" | bc -l; }
echo "motion workload: 4 cameras, $SIZE H.264 at $RATE/s$([ -n "$PAIR" ] && echo ' as the sub-stream of a 1080p main one')$([ "$KEYFRAMES" = 1 ] && echo ', key frames only')$([ -n "$PEER" ] && echo ' over RTSP'), ${SECONDS_TO_RUN} s after a 5 s warm-up"
echo "  CPU, % of one core: whole process $(pct $((t1 - t0)))"
join threads0 threads1 | while read -r name a b; do
    echo "    $name (decoding and analysis): $(pct $((b - a)))"
done
echo "  resident memory: peak ${peak} KiB, final ${final} KiB"
if [ -n "$PEER" ]; then
    kill "$PEER_PID"
    wait "$PEER_PID" || true
    PEER_PID=
    echo "  the motion daemon: CPU $(pct $((p1 - p0))) % of one core for the 4 cameras"
    for i in 1 2 3 4; do
        echo "    c$i: $(grep -c "^start $i\$" peer-events 2>/dev/null || echo 0) events"
    done
fi
CROSSINGS=$([ -n "$PEER" ] && echo 3 || echo "")
VDZ_CROSSINGS=$CROSSINGS /usr/bin/python3 - motion-watch.jsonl packet-watch.txt camera-watch.jsonl \
    media-source.stats media-motion.stats <<'PY'
import bisect, calendar, collections, json, os, sys, time
def wall_ms(text):  # the documents' UTC milliseconds
    secs, ms = text.rstrip("Z").split(".")
    return calendar.timegm(time.strptime(secs, "%Y-%m-%dT%H:%M:%S")) * 1000 + int(ms)
# Each source's packets by wall time, with the clock's time of their
# arrival on the bus; a camera's event may come of its sub-stream's.
packets = collections.defaultdict(list)
for line in open(sys.argv[2]):
    source, wall_us, arrived = map(int, line.split())
    packets[source].append((wall_us // 1000, arrived))
for p in packets.values():
    p.sort()
subs = collections.defaultdict(set)
for line in open(sys.argv[3]):
    d = json.loads(line.split(" ", 1)[1])
    if "main" in d:
        subs[d["main"]].add(d["camera"])
delays, starts, unmatched = [], {}, 0
for line in open(sys.argv[1]):
    arrived, doc = line.split(" ", 1)
    d = json.loads(doc)
    if d["state"] != "start":
        continue
    starts[d["name"]] = starts.get(d["name"], 0) + 1
    # From the packet of the picture that started the event to the event.
    ms, found = wall_ms(d["start"]), None
    for source in [d["camera"], *subs[d["camera"]]]:
        p = packets[source]
        i = bisect.bisect_left(p, (ms, -1))
        if i < len(p) and p[i][0] == ms:
            found = p[i][1]
    if found is None:
        unmatched += 1
    else:
        delays.append((int(arrived) - found) / 1e6)
stats = dict(l.strip().split("=", 1) for f in sys.argv[4:] for l in open(f) if "=" in l)
for c in ("c1", "c2", "c3", "c4"):
    crossings = os.environ["VDZ_CROSSINGS"] or stats.get(c + ".generations", "?")
    print(f"  {c}: {starts.get(c, 0)} events for {crossings} crossings of the box,"
          f" {stats.get(c + '.dropped', '?')} packets dropped behind")
delays.sort()
if delays:
    q = lambda p: delays[min(len(delays) - 1, int(p * len(delays)))] * 1000
    print(f"  delay from the packet of the first picture showing the box on the bus to its"
          f" event there: p50 {q(0.5):.0f} ms, p99 {q(0.99):.0f} ms ({len(delays)} events"
          f"{f', {unmatched} without their packet' if unmatched else ''})")
PY
