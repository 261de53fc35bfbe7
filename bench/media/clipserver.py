#!/usr/bin/python3
# The cameras of the side-by-side benchmark: GStreamer's RTSP server on
# 127.0.0.1 serving one pre-encoded clip at rtsp://127.0.0.1:PORT/camK
# (K = 1..N), each client its own session from the clip's start. The clip is
# only demuxed and packed (no encoder), paced by the clock, so the server
# costs little and the same for every system under test.
#
# Counts the frames each mount has sent. Commands on standard input, one a
# line, each answered with one line on standard output:
#   reset          forget the counts                  -> "ok"
#   mark           the systems are told to stop now   -> "ok"
#   drop           close every client's connection    -> "ok"
#   report GUARD   per mount: frames sent, and frames sent up to GUARD
#                  seconds before the mark            -> one JSON object
#   bench/media/clipserver.py PORT CLIP N
import json
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
port, clip, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
lock = threading.Lock()
sent = {}  # mount -> monotonic send times, guarded by lock
mark = [None]


def counter(mount):
    def probe(pad, info):
        now = time.monotonic()
        with lock:
            sent.setdefault(mount, []).append(now)
        return Gst.PadProbeReturn.OK

    return probe


def configured(factory, media, mount):
    pace = media.get_element().get_by_name("pace")
    pace.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, counter(mount))


server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(port)
for k in range(1, count + 1):
    factory = GstRtspServer.RTSPMediaFactory()
    # identity syncs each frame to the clock: what passes it goes out then,
    # so the count is what was sent, not what was read ahead.
    factory.set_launch(
        f'( filesrc location="{clip}" ! qtdemux ! h264parse ! identity name=pace sync=true '
        "! rtph264pay name=pay0 pt=96 config-interval=-1 )")
    factory.set_shared(False)
    mount = f"/cam{k}"
    factory.connect("media-configure", configured, mount)
    server.get_mount_points().add_factory(mount, factory)
if server.attach(None) == 0:
    sys.exit("cannot listen")


def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if words[:1] == ["drop"]:
        # Every client cut off at once, as by an outage: they reconnect.
        # Not under the lock: the teardown waits for the streaming threads,
        # whose counters take it.
        server.client_filter(lambda srv, client: GstRtspServer.RTSPFilterResult.REMOVE)
        print("ok", flush=True)
        return True
    with lock:
        if words[:1] == ["reset"]:
            sent.clear()
            mark[0] = None
            answer = "ok"
        elif words[:1] == ["mark"]:
            mark[0] = time.monotonic()
            answer = "ok"
        elif words[:1] == ["report"]:
            guard = float(words[1]) if len(words) > 1 else 0.0
            limit = (mark[0] if mark[0] is not None else time.monotonic()) - guard
            answer = json.dumps({m: {"sent": len(t), "before": sum(1 for x in t if x <= limit)}
                                 for m, t in sent.items()})
        else:
            answer = "unknown"
    print(answer, flush=True)
    return True


loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
print("ready", flush=True)
loop.run()
