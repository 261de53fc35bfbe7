#!/bin/bash
# Installs what building and running needs (not the test tools), builds the
# core and its plugins without the tests or the benchmark, lays out a
# runtime directory with the media plugins, and records video for a short
# while: a test clip made here with the ffmpeg command (H.264, a key frame
# every 2 s) streamed at its own pace, or a real camera. It records the
# stream into segments, plays the first one back, exports it, and says
# where the files are.
#   VDZ_CAMERA_URL=url  record this camera instead (rtsp://, http://,
#                       udp://, a file, or a V4L2 device such as /dev/video0)
#   VDZ_DEMO_SECONDS=n  how long to record (default: the 12 s clip and 1 s; 20 s
#                       for a camera)
#   VDZ_RUNTIME=dir     where to lay it out (default: ./runtime)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A build directory of its own: the test command's build keeps its tests.
BUILD=build-demo
cmake -S . -B $BUILD -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVDZ_TESTS=OFF -DVDZ_BENCH=OFF -DVDZ_ARMHF_LAYOUT=OFF -DVDZ_FUZZ=OFF >/dev/null
cmake --build $BUILD -j"$(nproc)"
RUNTIME=${VDZ_RUNTIME:-$PWD/runtime}
mkdir -p "$RUNTIME/plugins"
cp $BUILD/vuDezova "$RUNTIME/"
# The plugin directory is the core's whole plugin set: the console sink and
# the media plugins.
rm -f "$RUNTIME"/plugins/*.so
bash scripts/install-plugin.sh $BUILD/samples/plugins/console.so $BUILD/integrations/media-*.so "$RUNTIME/plugins"
cd "$RUNTIME"

URL=${VDZ_CAMERA_URL:-}
SECONDS_TO_RUN=${VDZ_DEMO_SECONDS:-20}
EXTRA=""
if [ -z "$URL" ]; then
    URL=$RUNTIME/demo-clip.mp4
    SECONDS_TO_RUN=${VDZ_DEMO_SECONDS:-13}
    if [ ! -f "$URL" ]; then
        echo "making a 12 s test clip: $URL"
        ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 12 \
            -c:v libx264 -preset veryfast -g 50 -sc_threshold 0 -pix_fmt yuv420p "$URL"
    fi
elif [[ $URL == /dev/video* ]]; then
    EXTRA="format = v4l2"
fi
cat > media-source.conf <<CONF
url = "$URL"
$EXTRA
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
rm -rf recordings exports
echo "recording for $SECONDS_TO_RUN s in $RUNTIME"
(sleep "$SECONDS_TO_RUN"; echo) | ./vuDezova -d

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
echo "open them with any player, e.g.: ffplay $RUNTIME/$(ls recordings/*/*.mp4 2>/dev/null | head -1)"
echo "or read them: ffprobe -of json -show_streams -show_packets FILE"
