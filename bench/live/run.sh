#!/bin/sh
# The live view's benchmark from one command: the core recording 4 loopback
# RTSP cameras alone, with the live view and with 8 viewers per camera, and a
# 10-minute range served as one MP4 beside ffmpeg cutting it (see live.py;
# --help lists the options). Needs a normal build (vuDezova, the media
# plugins, live-view.so), GStreamer's RTSP server for Python and ffmpeg.
#   bench/live/run.sh [--build build] [--seconds 60] [--reps 1] [--json FILE]
exec /usr/bin/python3 "$(dirname "$0")/live.py" "$@"
