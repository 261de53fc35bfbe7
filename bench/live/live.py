#!/usr/bin/python3
# The live view's workload: 4 loopback RTSP cameras at 1080p, about
# 4 Mbit/s (bench/media/clipserver.py), recorded by our core in three ways:
# recording alone, with the live view loaded and nobody watching, and with
# 8 plain HTTP viewers per camera reading the fragmented stream. Per phase:
# the core's CPU (% of one core, user and system), its resident memory and,
# with viewers, the live view's own latency counters (live.json): from the
# source's date of each packet, and from the live view's receipt of it, to
# its fragment's last byte written to a viewer's socket.
#
# Then a recorded range: a 10-minute segment laid out as the recorder writes
# it (fragmented MP4, one fragment per key frame, with its catalogue line),
# asked for over HTTP as one MP4 (time to the first byte, time to the last)
# beside `ffmpeg -ss FROM -to TO -i SEGMENT -c copy` for the same range, in
# turn, on the same CPUs.
#
# The core, ffmpeg, the RTSP server and the viewers each get CPUs of their
# own (--cpus, --server-cpus, --client-cpus). Run it in namespaces of its
# own (docs/benchmarks.md says how): it starts the core, which is one
# instance per machine.
#   bench/live/run.sh [--build build] [--seconds 60] [--reps 1] [--json FILE]
#   bench/live/run.sh --report FILE    the tables again, from a --json file
import argparse
import json
import os
import re
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "media"))
import sidebyside as media  # noqa: E402

FIRST_CAMERA = 0x00530001
PHASES = ("recording", "live view, no viewers", "live view, viewers")


def parse_args():
    p = argparse.ArgumentParser(description="live view benchmark")
    p.add_argument("--build", default="build", help="build directory (default: build)")
    p.add_argument("--cameras", type=int, default=4)
    p.add_argument("--viewers", type=int, default=8, help="per camera")
    p.add_argument("--warmup", type=float, default=8, help="seconds before measuring")
    p.add_argument("--seconds", type=float, default=60, help="seconds measured per phase")
    p.add_argument("--reps", type=int, default=1,
                   help="runs of each phase, in turn (0: the ranges alone)")
    p.add_argument("--range-reps", type=int, default=3, help="builds of each range, each way")
    p.add_argument("--cpus", default="7-10", help="the core and ffmpeg (taskset list)")
    p.add_argument("--server-cpus", default="11-14", help="the RTSP server")
    p.add_argument("--client-cpus", default="3-6", help="the viewers")
    p.add_argument("--clip", default="", help="the cameras' clip (made once if missing)")
    p.add_argument("--json", default="", help="write every figure to this file")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--report", default="", metavar="FILE",
                   help="print the tables of an earlier run's --json file, run nothing")
    p.add_argument("--viewer-process", nargs=3, metavar=("PORT", "CAMERAS", "PER_CAMERA"),
                   help=argparse.SUPPRESS)
    a = p.parse_args()
    a.build = os.path.realpath(a.build)
    return a


def viewer_process(port, cameras, per_camera):
    """The viewers: each a GET of one camera's live stream, read and
    dropped until standard input closes; then per viewer its bytes."""
    sel = selectors.DefaultSelector()
    got = {}
    for k in range(cameras):
        for _ in range(per_camera):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET /cameras/0x{FIRST_CAMERA + k:08x}/live.mp4 HTTP/1.1\r\n"
                      "Host: 127.0.0.1\r\n\r\n".encode())
            s.setblocking(False)
            got[s] = 0
            sel.register(s, selectors.EVENT_READ)
    sel.register(sys.stdin, selectors.EVENT_READ)
    buf = bytearray(1 << 18)
    while True:
        for key, _ in sel.select():
            if key.fileobj is sys.stdin:
                print(json.dumps(sorted(got.values())), flush=True)
                return 0
            s = key.fileobj
            try:
                n = s.recv_into(buf)
            except BlockingIOError:
                continue
            if n == 0:
                sel.unregister(s)
                continue
            got[s] += n


def live_json(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/live.json", timeout=5) as r:
        return json.load(r)


def write_conf(work, urls, live_port):
    with open(os.path.join(work, "media-source.conf"), "w") as f:
        f.write("cameras = " + ",".join(f"c{k}" for k in range(1, len(urls) + 1)) + "\n")
        for k, u in enumerate(urls, 1):
            f.write(f"c{k}.url = {u}\n")
    with open(os.path.join(work, "media-recorder.conf"), "w") as f:
        f.write(f"segment_seconds = {media.SEGMENT_SECONDS}\nmin_free_bytes = 0\n")
    if live_port:
        with open(os.path.join(work, "live-view.conf"), "w") as f:
            f.write(f"port = {live_port}\nmax_viewers = 1000\nmax_viewers_per_camera = 1000\n")


def start_core(a, work, plugins):
    os.makedirs(os.path.join(work, "plugins"), exist_ok=True)
    shutil.copy(os.path.join(a.build, "vuDezova"), work)
    for p in plugins:
        shutil.copy(os.path.join(a.build, "integrations", p), os.path.join(work, "plugins"))
    core = media.launch_core(work, a.cpus)
    if core.poll() is not None:
        with open(os.path.join(work, "core.log")) as f:
            raise SystemExit("the core ended at once:\n" + f.read()[-2000:])
    return core


def wait_playable(port, cameras, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            j = live_json(port)
            if sum(1 for c in j["cameras"] if c["playable"]) >= cameras:
                return j
        except OSError:
            pass
        time.sleep(0.2)
    raise SystemExit("the cameras did not become playable in the live view")


def run_phase(a, server, phase, root, index):
    work = os.path.join(root, f"{index:02d}-{phase.replace(' ', '-').replace(',', '')}")
    os.makedirs(work)
    urls = [server.url(k) for k in range(1, a.cameras + 1)]
    live = phase != PHASES[0]
    port = media.free_port() if live else 0
    write_conf(work, urls, port)
    server.ask("reset")
    plugins = ["media-source.so", "media-recorder.so"] + (["live-view.so"] if live else [])
    core = start_core(a, work, plugins)
    viewers = None
    try:
        began = time.monotonic()
        if live:
            wait_playable(port, a.cameras)
        if phase == PHASES[2]:
            viewers = subprocess.Popen(
                media.pinned(["/usr/bin/python3", os.path.abspath(__file__), "--viewer-process",
                              str(port), str(a.cameras), str(a.viewers)], a.client_cpus),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        time.sleep(max(0.0, a.warmup - (time.monotonic() - began)))
        f0, t0 = media.proc_figures(core.pid), time.monotonic()
        j0 = live_json(port) if live else None
        peak = f0[2]
        while time.monotonic() - t0 < a.seconds:
            time.sleep(0.5)
            peak = max(peak, media.proc_figures(core.pid)[2])
        f1, t1 = media.proc_figures(core.pid), time.monotonic()
        if core.poll() is not None:
            with open(os.path.join(work, "core.log")) as f:
                raise SystemExit(f"the core ended during {phase}:\n" + f.read()[-2000:])
        j1 = live_json(port) if live else None
        r = {"phase": phase, "cpu": 100.0 * (f1[0] - f0[0]) / media.HZ / (t1 - t0),
             "rss_mib": f1[2] / 1024, "peak_rss_mib": peak / 1024, "hwm_mib": f1[3] / 1024}
        if viewers:
            viewers.stdin.close()
            per = json.loads(viewers.stdout.readline())
            viewers.wait(10)
            viewers = None
            r.update(viewers=len(per), viewer_mib_min=per[0] / 2**20,
                     viewer_mib_max=per[-1] / 2**20, latency=j1["latency"],
                     restarts=j1["restarts"] - j0["restarts"], skipped=j1["skipped"] - j0["skipped"])
        if live:
            r["fragments"] = sum(c["fragments"] for c in j1["cameras"]) - sum(
                c["fragments"] for c in j0["cameras"])
        media.stop([core], True)
        src = media.read_stats(os.path.join(work, "media-source.stats"))
        r["refused"] = sum(v for k, v in src.items() if ".refused_" in k)
        return r
    finally:
        for p in (viewers, core):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


def timed_get(url, cache=None):
    """(seconds to the status line, seconds to the last byte, bytes, status,
    seconds until the range's file in `cache` was written whole)"""
    u = urllib.parse.urlsplit(url)
    before = set(os.listdir(cache)) if cache else set()
    length = []
    built = []

    def watch():
        # The range's new file is whole when it has the length the answer gave.
        while not built and time.monotonic() - t < 60:
            for name in set(os.listdir(cache)) - before:
                try:
                    if length and os.path.getsize(os.path.join(cache, name)) == length[0]:
                        built.append(time.monotonic() - t)
                except OSError:
                    pass
            time.sleep(0.0005)

    t = time.monotonic()
    watcher = threading.Thread(target=watch) if cache else None
    if watcher:
        watcher.start()
    s = socket.create_connection((u.hostname, u.port), timeout=120)
    s.sendall(f"GET {u.path}?{u.query} HTTP/1.0\r\n\r\n".encode())
    first = None
    n = 0
    head = b""
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        if first is None:
            first = time.monotonic() - t
        if len(head) < 4096 and not length:
            head += b[:4096]
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
            if m:
                length.append(int(m.group(1)))
        n += len(b)
    s.close()
    last = time.monotonic() - t
    if watcher:
        watcher.join()
    return (first, last, n, head.split(b" ")[1].decode() if head else "-",
            built[0] if built else None)


def range_bench(a, server, clip, root):
    """A 10-minute segment served as one MP4 and cut by ffmpeg, in turn."""
    work = os.path.join(root, "range")
    cam = os.path.join(work, "recordings", "r")
    os.makedirs(cam)
    start_us = (int(time.time()) - 7200) * 1000000
    end_us = start_us + 600 * 1000000

    def iso(us):
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(us // 1000000)) + \
            f".{us // 1000 % 1000:03d}Z"

    name = "r-" + iso(start_us).replace("-", "").replace(":", "") + ".mp4"
    segment = os.path.join(cam, name)
    parts = os.path.join(work, "parts.txt")
    length = int(float(subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip],
        capture_output=True, text=True, check=True).stdout))
    with open(parts, "w") as f:
        f.write(f"file '{clip}'\n" * -(-600 // length))
    # The recorder's layout: the same muxer and flags as its segment writer.
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", parts,
                    "-t", "600", "-c", "copy", "-movflags",
                    "frag_keyframe+empty_moov+default_base_moof", segment], check=True)
    frames = int(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
         "stream=nb_read_packets", "-of", "csv=p=0", segment],
        capture_output=True, text=True, check=True).stdout)
    with open(os.path.join(cam, "catalogue.jsonl"), "w") as f:
        f.write(json.dumps({"camera": FIRST_CAMERA, "name": "r", "start": iso(start_us),
                            "end": iso(end_us), "frames": frames,
                            "bytes": os.path.getsize(segment), "file": name,
                            "dir": cam}, separators=(",", ":")) + "\n")
    port = media.free_port()
    with open(os.path.join(work, "media-source.conf"), "w") as f:
        f.write(f"cameras = r\nr.url = {server.url(1)}\n")
    with open(os.path.join(work, "live-view.conf"), "w") as f:
        f.write(f"port = {port}\n")
    core = start_core(a, work, ["media-source.so", "live-view.so"])
    out = []
    try:
        wait_playable(port, 1)  # the camera's document has named its directory by then
        # The whole 10 minutes, and the minute the player asks for at a time.
        for name, lo, hi in (("10 minutes", 0, 600), ("1 minute", 300, 360)):
            ours, ff = [], []
            for rep in range(a.range_reps):
                # A new range each time (a millisecond on): built, not cached.
                url = (f"http://127.0.0.1:{port}/cameras/0x{FIRST_CAMERA:08x}/recording.mp4?"
                       f"from={iso(start_us + lo * 1000000 + rep * 1000)}"
                       f"&to={iso(start_us + hi * 1000000)}")
                first, total, n, status, built = timed_get(
                    url, os.path.join(work, "live-view-cache"))
                if status != "200":
                    raise SystemExit(f"{url}: {status}")
                ours.append((first, total, n, built))
                cut = os.path.join(work, "cut.mp4")
                t = time.monotonic()
                subprocess.run(media.pinned(["ffmpeg", "-v", "error", "-y", "-ss", str(lo),
                                             "-to", str(hi), "-i", segment, "-c", "copy", cut],
                                            a.cpus), check=True)
                ff.append((time.monotonic() - t, os.path.getsize(cut)))
            out.append({"range": name, "seconds": hi - lo,
                        "first_byte_ms": [round(o[0] * 1000, 1) for o in ours],
                        "last_byte_ms": [round(o[1] * 1000, 1) for o in ours],
                        "built_ms": [round(o[3] * 1000, 1) if o[3] else None for o in ours],
                        "bytes": ours[-1][2], "ffmpeg_ms": [round(f[0] * 1000, 1) for f in ff],
                        "ffmpeg_bytes": ff[-1][1]})
        media.stop([core], True)
    finally:
        if core.poll() is None:
            core.kill()
            core.wait()
    return out, frames


def main():
    a = parse_args()
    if a.viewer_process:
        return viewer_process(*(int(x) for x in a.viewer_process))
    if a.report:
        with open(a.report) as f:
            j = json.load(f)
        print(table(j["phases"], j["ranges"]))
        return 0
    need = a.warmup + a.seconds + 15
    length = max(60, -(-int(need) // 60) * 60)
    if not a.clip:
        a.clip = os.path.join(a.build, f"vdz-bench-rtsp-1080p-{length}s.mp4")
    a.clip = os.path.realpath(a.clip)
    media.make_clip(a.clip, length)
    root = tempfile.mkdtemp(prefix="vdz-live-bench-")
    # The server's probes and pacing on CPUs of their own.
    server = media.Server(a.clip, a.cameras)
    subprocess.run(["taskset", "-a", "-p", "-c", a.server_cpus, str(server.proc.pid)],
                   stdout=subprocess.DEVNULL, check=True)
    runs = []
    try:
        index = 0
        for rep in range(a.reps):
            for phase in PHASES:
                r = run_phase(a, server, phase, root, index)
                index += 1
                runs.append(r)
                lat = r.get("latency")
                print(f"rep {rep + 1} {phase:22s}: CPU {r['cpu']:5.1f} %, RSS {r['rss_mib']:.1f} "
                      f"MiB (peak {r['peak_rss_mib']:.1f})"
                      + (f", {r['viewers']} viewers {r['viewer_mib_min']:.0f}-"
                         f"{r['viewer_mib_max']:.0f} MiB each, latency p50/p99 "
                         f"{lat['arrivalP50Ms']}/{lat['arrivalP99Ms']} ms from the source's date, "
                         f"{lat['hubP50Ms']}/{lat['hubP99Ms']} ms in the live view "
                         f"({lat['samples']} samples), restarts {r['restarts']}" if lat else "")
                      + f", refused {r['refused']}", flush=True)
                time.sleep(1)
        ranges, frames = range_bench(a, server, a.clip, root)
        for g in ranges:
            print(f"range {g['range']} ({frames} frames in the segment): first byte "
                  f"{g['first_byte_ms']} ms, written {g['built_ms']} ms, last byte "
                  f"{g['last_byte_ms']} ms, {g['bytes']} bytes; "
                  f"ffmpeg {g['ffmpeg_ms']} ms, {g['ffmpeg_bytes']} bytes", flush=True)
    finally:
        server.close()
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"phases": runs, "ranges": ranges}, f, indent=1)
    print()
    print(table(runs, ranges))
    return 0


def table(runs, ranges):
    med = statistics.median
    lines = ["| phase | CPU, % of one core | RSS MiB | peak RSS MiB | latency p50 / p99 ms "
             "(from the source's date) | in the live view p50 / p99 ms |",
             "|---|---|---|---|---|---|"]
    for phase in PHASES:
        rs = [r for r in runs if r["phase"] == phase]
        if not rs:
            continue  # --reps 0: the ranges alone
        lat = [r["latency"] for r in rs if "latency" in r]
        lines.append(f"| {phase} | {med(r['cpu'] for r in rs):.1f} | "
                     f"{med(r['rss_mib'] for r in rs):.1f} | "
                     f"{med(r['peak_rss_mib'] for r in rs):.1f} | "
                     + (f"{med(x['arrivalP50Ms'] for x in lat):.2f} / "
                        f"{med(x['arrivalP99Ms'] for x in lat):.2f} | "
                        f"{med(x['hubP50Ms'] for x in lat):.2f} / "
                        f"{med(x['hubP99Ms'] for x in lat):.2f} |" if lat else "- | - |"))
    lines += ["", "| range | first byte ms | written whole ms | last byte ms | ffmpeg -c copy ms |",
              "|---|---|---|---|---|"]
    for g in ranges:
        built = [b for b in g.get("built_ms", []) if b is not None]
        whole = f"{med(built):.0f}" if built else "-"
        lines.append(f"| {g['range']} | {med(g['first_byte_ms']):.0f} | {whole} | "
                     f"{med(g['last_byte_ms']):.0f} | {med(g['ffmpeg_ms']):.0f} |")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
