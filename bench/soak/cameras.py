#!/usr/bin/python3
# The soak's cameras: GStreamer's RTSP server on 127.0.0.1 serving N live
# cameras at rtsp://127.0.0.1:PORT/camK (K = 1..N), each a test pattern
# encoded as it goes (H.264, a key frame every 2 s), shared: a second viewer
# joins the stream the recorder reads, as on a real camera. A camera whose
# clients are all cut starts a new stream, its time stamps from zero, when
# the next one connects: a camera restarting.
#
# Counts the frames each camera has sent. Commands on standard input, one a
# line, each answered with one line on standard output:
#   restart K      cut every client of /camK           -> "ok"
#   report         per mount: frames sent, streams started -> one JSON object
#   bench/soak/cameras.py PORT N WIDTHxHEIGHT FPS KBITS
import json
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
port, count = sys.argv[1], int(sys.argv[2])
width, height = sys.argv[3].split("x")
fps, kbits = int(sys.argv[4]), int(sys.argv[5])
lock = threading.Lock()
sent = {}     # mount -> frames sent, guarded by lock
streams = {}  # mount -> pipelines started, guarded by lock
clients = {}  # client -> mount it asked for; main loop only


def counter(mount):
    def probe(pad, info):
        with lock:
            sent[mount] = sent.get(mount, 0) + 1
        return Gst.PadProbeReturn.OK

    return probe


def configured(factory, media, mount):
    with lock:
        streams[mount] = streams.get(mount, 0) + 1
    pace = media.get_element().get_by_name("pace")
    pace.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, counter(mount))


def connected(server, client):
    def asked(client, ctx):
        # SETUP names the stream within the mount: /camK/stream=0.
        if ctx.uri is not None:
            clients[client] = "/" + ctx.uri.abspath.strip("/").split("/", 1)[0]

    client.connect("describe-request", asked)
    client.connect("setup-request", asked)
    client.connect("closed", lambda c: clients.pop(c, None))


server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(port)
server.connect("client-connected", connected)
for k in range(1, count + 1):
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        f"( videotestsrc is-live=true pattern=ball ! video/x-raw,width={width},height={height},"
        f"framerate={fps}/1 ! x264enc tune=zerolatency speed-preset=ultrafast "
        f"bitrate={kbits} key-int-max={2 * fps} threads=1 ! h264parse ! identity name=pace "
        "! rtph264pay name=pay0 pt=96 config-interval=-1 )")
    factory.set_shared(True)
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
    if words[:1] == ["restart"] and len(words) == 2:
        mount = "/cam" + words[1]
        # Not under the lock: the teardown waits for the streaming threads,
        # whose counters take it.
        server.client_filter(lambda srv, c: GstRtspServer.RTSPFilterResult.REMOVE
                             if clients.get(c) == mount else GstRtspServer.RTSPFilterResult.KEEP)
        answer = "ok"
    elif words[:1] == ["report"]:
        with lock:
            answer = json.dumps({m: {"sent": n, "streams": streams.get(m, 0)}
                                 for m, n in sent.items()})
    else:
        answer = "unknown"
    print(answer, flush=True)
    return True


loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
print("ready", flush=True)
loop.run()
