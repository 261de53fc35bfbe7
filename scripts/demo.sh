#!/bin/bash
# Installs what building and running needs (not the test tools), builds the
# core and its plugins without the tests or the benchmark, lays out a
# runtime directory with the media plugins, the motion detector, the live
# view and the status page, and records video until a key is pressed: a
# test clip made here with the ffmpeg command (H.264 with an AAC tone, a
# key frame every 2 s, a white box crossing the picture from 4 s to 8 s of
# every 12) looped at its own pace, or a real camera. While it records it
# prints where to watch it live, and the motion event it detected with the
# URLs of its snapshot and of a clip of it; at the end it plays the first
# segment back, exports it, and says where the files are.
#   VDZ_CAMERA_URL=url  record this camera instead (rtsp://, http://,
#                       udp://, a file, or a V4L2 device such as /dev/video0)
#   VDZ_DEMO_SECONDS=n  stop after n s (a key still stops it sooner); without
#                       a terminal on standard input: 13 s for the clip, 20 s
#                       for a camera, unless given
#   VDZ_RUNTIME=dir     where to lay it out (default: ./runtime)
#   VDZ_LIVE_PORT, VDZ_STATUS_PORT  the live view's and the status page's
#                       loopback ports (8090, 8089)
#   VDZ_DEMO_BUILD=dir  use this build (the test command's) as it is: no
#                       installation, no build
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${VDZ_DEMO_BUILD:-}" ]; then
    BUILD=$VDZ_DEMO_BUILD
else
    bash scripts/install-deps.sh
    # A build directory of its own: the test command's build keeps its tests.
    BUILD=build-demo
    cmake -S . -B $BUILD -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVDZ_TESTS=OFF -DVDZ_BENCH=OFF -DVDZ_ARMHF_LAYOUT=OFF -DVDZ_FUZZ=OFF >/dev/null
    cmake --build $BUILD -j"$(nproc)"
fi
BUILD=$(cd "$BUILD" && pwd)
RUNTIME=${VDZ_RUNTIME:-$PWD/runtime}
LIVE_PORT=${VDZ_LIVE_PORT:-8090}
STATUS_PORT=${VDZ_STATUS_PORT:-8089}
mkdir -p "$RUNTIME/plugins"
cp $BUILD/vuDezova "$RUNTIME/"
# The plugin directory is the core's whole plugin set: the console sink,
# the media plugins (source, recorder, playback, export, motion), the live
# view and the status page.
rm -f "$RUNTIME"/plugins/*.so
bash scripts/install-plugin.sh $BUILD/samples/plugins/console.so $BUILD/integrations/media-*.so \
    $BUILD/integrations/live-view.so $BUILD/integrations/status-page.so "$RUNTIME/plugins"
cd "$RUNTIME"

URL=${VDZ_CAMERA_URL:-}
NAME=camera
DEFAULT_SECONDS=20
EXTRA=""
if [ -z "$URL" ]; then
    URL=$RUNTIME/demo-clip.mp4
    DEFAULT_SECONDS=13
    EXTRA="loop = 1"
    if [ ! -f "$URL" ]; then
        echo "making a 12 s test clip: $URL"
        # Still bars with a little sensor noise (so only the box is motion)
        # and a 440 Hz tone.
        ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i smptebars=size=640x360:rate=25 \
            -f lavfi -i color=c=white:size=96x96:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
            -filter_complex "[0][1]overlay=x='if(between(t,4,8),(t-4)*190-96,-200)':y=132:eval=frame,noise=alls=6:allf=t[v]" \
            -map '[v]' -map 2:a -t 12 -c:v libx264 -preset veryfast -g 50 -sc_threshold 0 -bf 0 \
            -pix_fmt yuv420p -c:a aac -b:a 96k "$URL"
    fi
elif [[ $URL == /dev/video* ]]; then
    EXTRA="format = v4l2"
fi
cat > media-source.conf <<CONF
cameras = $NAME
$NAME.url = "$URL"
${EXTRA:+$NAME.$EXTRA}
CONF
cat > media-recorder.conf <<CONF
directory = recordings
segment_seconds = 4
CONF
cat > media-playback.conf <<CONF
directory = recordings
CONF
cat > media-export.conf <<CONF
directory = exports
segment = 1
CONF
cat > media-motion.conf <<CONF
directory = recordings
quiet_seconds = 2
CONF
cat > live-view.conf <<CONF
port = $LIVE_PORT
CONF
cat > status-page.conf <<CONF
port = $STATUS_PORT
CONF
rm -rf recordings exports

LIVE=http://127.0.0.1:$LIVE_PORT
# Prints the first motion event of the camera once it ended: when it was,
# its snapshot and a clip from 2 s before it to 1 s after it.
report_event() {
    local events=recordings/$NAME/events.jsonl line start end snapshot from to
    line=$(grep -m1 '"state":"end"' "$events" 2>/dev/null) || return 1
    start=$(sed -n 's/.*"start":"\([^"]*\)".*/\1/p' <<<"$line")
    end=$(sed -n 's/.*"end":"\([^"]*\)".*/\1/p' <<<"$line")
    snapshot=$(grep -m1 '"state":"start"' "$events" | sed -n 's/.*"snapshot":"\([^"]*\)".*/\1/p')
    from=$(date -u -d "@$(($(date -u -d "$start" +%s) - 2))" +%Y-%m-%dT%H:%M:%SZ)
    to=$(date -u -d "@$(($(date -u -d "$end" +%s) + 2))" +%Y-%m-%dT%H:%M:%SZ)
    echo "motion event: camera $NAME from $start to $end"
    [ -n "$snapshot" ] && echo "  snapshot: $LIVE/cameras/$NAME/events/$snapshot"
    echo "  clip:     $LIVE/cameras/$NAME/recording.mp4?from=$from&to=$to&download=1"
    return 0
}
watch_events() { # in the background while the core runs
    while sleep 0.5; do
        report_event && return 0
    done
}

SECONDS_TO_RUN=${VDZ_DEMO_SECONDS:-}
if [ ! -t 0 ] && [ -z "$SECONDS_TO_RUN" ]; then
    SECONDS_TO_RUN=$DEFAULT_SECONDS
fi
# The core stops at a line on its standard input: this writes it when a
# key is pressed on the terminal, or after the time given.
stop_line() {
    if [ -t 0 ]; then
        read -r -s -n 1 ${SECONDS_TO_RUN:+-t "$SECONDS_TO_RUN"} || true
    else
        sleep "$SECONDS_TO_RUN"
    fi
    echo
}
echo "recording in $RUNTIME${SECONDS_TO_RUN:+ for $SECONDS_TO_RUN s}"
echo "live view:   $LIVE/  (player and downloads: $LIVE/cameras/$NAME/player)"
echo "status page: http://127.0.0.1:$STATUS_PORT/"
[ -t 0 ] && echo "press a key here to stop"
watch_events &
WATCHER=$!
stop_line | ./vuDezova -d
kill "$WATCHER" 2>/dev/null || true
wait "$WATCHER" 2>/dev/null || true

echo
echo "segments (fragmented MP4, one directory per camera, catalogue.jsonl beside them):"
for f in recordings/*/*.mp4; do
    [ -e "$f" ] || continue
    echo "  $RUNTIME/$f: $(ffprobe -v error -select_streams v:0 -count_packets \
        -show_entries stream=codec_name,width,height,nb_read_packets:format=duration \
        -of compact=p=0:nk=1 "$f" | tr '\n' ' ')"
done
echo "export of the first segment, played back through the bus:"
for f in exports/*.mp4; do
    [ -e "$f" ] || continue
    echo "  $RUNTIME/$f"
done
if report_event >/dev/null; then
    echo "the event and its files (the URLs are served while the core runs: cd $RUNTIME && ./vuDezova -d):"
    report_event
    snapshot=$(grep -m1 '"state":"start"' recordings/$NAME/events.jsonl | sed -n 's/.*"snapshot":"\([^"]*\)".*/\1/p')
    [ -n "$snapshot" ] && echo "  snapshot file: $RUNTIME/recordings/$NAME/$snapshot"
else
    echo "no motion event was detected"
fi
echo "open them with any player, e.g.: ffplay $RUNTIME/$(ls recordings/*/*.mp4 2>/dev/null | head -1)"
echo "or read them: ffprobe -of json -show_streams -show_packets FILE"
