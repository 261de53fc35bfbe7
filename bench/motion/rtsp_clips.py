#!/usr/bin/python3
# The motion workload's cameras over RTSP: GStreamer's RTSP server on
# 127.0.0.1 serves one H.264 clip as rtsp://127.0.0.1:PORT/c1 .. /cN at its
# own pace, each client its own pass from the clip's start. Runs until
# killed. With MAIN, that clip too as rtsp://127.0.0.1:PORT/c1-main ..
# (a camera's main stream beside CLIP as its sub-stream).
#   rtsp_clips.py PORT CLIP N [MAIN]
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(sys.argv[1])
clips = [("", sys.argv[2])] + ([("-main", sys.argv[4])] if len(sys.argv) > 4 else [])
for i in range(1, int(sys.argv[3]) + 1):
    for suffix, clip in clips:
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(
            f"( filesrc location={clip} ! qtdemux ! h264parse config-interval=-1 "
            "! rtph264pay name=pay0 pt=96 )")
        factory.set_shared(False)
        server.get_mount_points().add_factory(f"/c{i}{suffix}", factory)
if server.attach(None) == 0:
    sys.exit("cannot listen")
print("ready", flush=True)
GLib.MainLoop().run()
