#!/usr/bin/python3
# A live H.264 camera for the tests: GStreamer's RTSP server on 127.0.0.1,
# rtsp://127.0.0.1:PORT/cam, a key frame every second. Runs until killed.
# A second argument adds an audio tone: "aac" (MPEG-4 generic, 48 kHz
# stereo), "mulaw" or "alaw" (G.711, 8 kHz) or "opus".
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(sys.argv[1])
factory = GstRtspServer.RTSPMediaFactory()
AUDIO = {
    "aac": "audio/x-raw,rate=48000,channels=2 ! voaacenc ! rtpmp4gpay name=pay1 pt=97",
    "mulaw": "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1",
    "alaw": "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1",
    "opus": "audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay name=pay1 pt=98",
}
audio = ""
if len(sys.argv) > 2:
    audio = (" audiotestsrc is-live=true wave=sine freq=440 ! audioconvert ! audioresample ! "
             + AUDIO[sys.argv[2]])
factory.set_launch(
    "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=160,height=120,framerate=25/1 "
    "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
    "! rtph264pay name=pay0 pt=96 config-interval=1" + audio + " )")
factory.set_shared(True)
server.get_mount_points().add_factory("/cam", factory)
if server.attach(None) == 0:
    sys.exit("cannot listen")
print("ready", flush=True)
GLib.MainLoop().run()
