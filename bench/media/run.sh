#!/bin/sh
# The side-by-side media benchmark from one command: our core, ffmpeg,
# GStreamer's splitmuxsink and the discarding floor recording the same
# loopback RTSP cameras (see sidebyside.py; --help lists the options).
# Needs a normal build (vuDezova, the media plugins, bench/vdz_media_reader).
#   bench/media/run.sh [--build build] [--cameras 4,16] [--reps 3] ...
# From files at their own pace instead: bench/media/files.sh.
exec /usr/bin/python3 "$(dirname "$0")/sidebyside.py" "$@"
