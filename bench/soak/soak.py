#!/usr/bin/python3
# The soak: the real executable with the media source, the recorder, the
# status page and the MQTT bridge recording live loopback RTSP cameras
# (cameras.py) for an hour, under the faults an appliance meets: a viewer
# joining and leaving one shared camera every minute (its time stamps
# restart), one camera restarting every ten minutes (rotating), retention
# under a small quota, the page and the bridge polled. Samples the core's
# RSS, CPU, threads, descriptors, the disk, the segments and the catalogues
# every few seconds; reads every closed segment back once as it appears;
# ends with a verdict and an SVG plot. Not a test: run by hand (run.sh).
import argparse
import concurrent.futures
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "media"))
import sidebyside  # noqa: E402
from sidebyside import free_port, read_stats  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")
PLUGINS = ("media-source.so", "media-recorder.so", "status-page.so", "mqtt-bridge.so")


def parse_args():
    p = argparse.ArgumentParser(description="the soak")
    p.add_argument("--build", default="build", help="build directory (default: build)")
    p.add_argument("--seconds", type=float, default=3600, help="how long it records")
    p.add_argument("--every", type=float, default=10, help="seconds between samples")
    p.add_argument("--cameras", type=int, default=4)
    p.add_argument("--size", default="640x360", help="the cameras' picture")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--kbits", type=int, default=800, help="each camera's bit rate")
    p.add_argument("--segment-seconds", type=int, default=10)
    p.add_argument("--quota-mib", type=int, default=64, help="the recorder's quota")
    p.add_argument("--viewer-every", type=float, default=60,
                   help="a viewer joins camera 2 this often (0: never)")
    p.add_argument("--viewer-seconds", type=float, default=20, help="... and stays this long")
    p.add_argument("--restart-every", type=float, default=600,
                   help="one camera restarts this often, each in turn (0: never)")
    p.add_argument("--rss-slope", type=float, default=4.0,
                   help="the verdict's bound on RSS growth after the warm-up, MiB an hour")
    p.add_argument("--warmup", type=float, default=0.2,
                   help="share of the run left out of the RSS fit")
    p.add_argument("--out", default="", help="where the samples, logs and verdict go "
                                             "(default: a new directory in /tmp)")
    p.add_argument("--svg", default="", help="write the plot here too (e.g. docs/soak.svg)")
    a = p.parse_args()
    a.build = os.path.realpath(a.build)
    return a


def now_us():
    return int(time.time() * 1e6)


class Cameras(sidebyside.Server):
    """The live cameras (cameras.py); asked from the main loop only."""

    def __init__(self, a):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "cameras.py"), str(self.port),
             str(a.cameras), a.size, str(a.fps), str(a.kbits)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit("the RTSP server did not start")


class Broker:
    """mosquitto on a loopback port, and a subscriber to every topic that
    counts what the bridge publishes (MQTT 3.1.1, just enough of it)."""

    def __init__(self, work):
        self.port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            # Root here is the namespace's: the broker stays this user.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    "persistence false\nuser root\n")
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf],
                                     stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(work, "mosquitto.log"), "w"))
        self.messages = 0
        self.topics = set()
        self.stopping = False
        self.lost = False  # the broker ended this subscriber's session
        for _ in range(100):
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), 1)
                break
            except OSError:
                time.sleep(0.1)
        else:
            raise SystemExit("the broker did not start")
        cid = b"soak"
        var = b"\x00\x04MQTT\x04\x02\x00\x3c"
        payload = struct.pack("!H", len(cid)) + cid
        self.sock.sendall(self.packet(0x10, var + payload))
        sub = struct.pack("!H", 1) + struct.pack("!H", 1) + b"#" + b"\x00"
        self.sock.sendall(self.packet(0x82, sub))
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    @staticmethod
    def packet(head, body):
        n, length = len(body), b""
        while True:
            byte, n = n % 128, n // 128
            length += bytes([byte | (0x80 if n else 0)])
            if not n:
                return bytes([head]) + length + body

    def read(self):
        buf = b""
        self.sock.settimeout(5)
        pinged = time.monotonic()
        while not self.stopping:
            # The keep-alive counts what this client sends, not what it is
            # sent: a ping every 20 s of the 60 s promised.
            if time.monotonic() - pinged >= 20:
                pinged = time.monotonic()
                try:
                    self.sock.sendall(b"\xc0\x00")
                except OSError:
                    self.lost = True
                    return
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                self.lost = not self.stopping
                return
            if not chunk:
                self.lost = not self.stopping
                return
            buf += chunk
            while len(buf) >= 2:
                mult, length, i = 1, 0, 1
                while i < len(buf) and buf[i] & 0x80:
                    length += (buf[i] & 0x7F) * mult
                    mult *= 128
                    i += 1
                if i >= len(buf):
                    break
                length += (buf[i] & 0x7F) * mult
                if len(buf) < i + 1 + length:
                    break
                body = buf[i + 1:i + 1 + length]
                if buf[0] >> 4 == 3:
                    tlen = struct.unpack("!H", body[:2])[0]
                    self.topics.add(body[2:2 + tlen].decode(errors="replace"))
                    self.messages += 1
                buf = buf[i + 1 + length:]

    def close(self):
        self.stopping = True
        try:
            self.sock.close()
        except OSError:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_core(a, work, cams, broker, page_port):
    os.makedirs(os.path.join(work, "plugins"))
    shutil.copy(os.path.join(a.build, "vuDezova"), work)
    for p in PLUGINS:
        shutil.copy(os.path.join(a.build, "integrations", p), os.path.join(work, "plugins"))
    # The console sink: every log line in core.log.
    console = os.path.join(a.build, "samples", "plugins", "console.so")
    if os.path.exists(console):
        shutil.copy(console, os.path.join(work, "plugins"))
    names = [f"c{k}" for k in range(1, a.cameras + 1)]
    with open(os.path.join(work, "media-source.conf"), "w") as f:
        f.write("cameras = " + ",".join(names) + "\n")
        for k, n in enumerate(names, 1):
            f.write(f"{n}.url = {cams.url(k)}\n")
    with open(os.path.join(work, "media-recorder.conf"), "w") as f:
        f.write(f"segment_seconds = {a.segment_seconds}\nquota_bytes = {a.quota_mib << 20}\n"
                "min_free_bytes = 0\n")
    with open(os.path.join(work, "status-page.conf"), "w") as f:
        f.write(f"port = {page_port}\n")
    with open(os.path.join(work, "mqtt-bridge.conf"), "w") as f:
        f.write(f"host = 127.0.0.1\nport = {broker.port}\ndevice = soak\n")
    env = dict(os.environ, RUNTIME_DIRECTORY=work)
    log = open(os.path.join(work, "core.log"), "w")
    proc = subprocess.Popen(["./vuDezova", "-d"], cwd=work, env=env, stdin=subprocess.PIPE,
                            stdout=log, stderr=subprocess.STDOUT)
    time.sleep(1.5)
    if proc.poll() is not None:
        raise SystemExit(f"the core ended at its start; see {work}/core.log")
    return proc, names


def proc_sample(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        rss = threads = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, IndexError):
        return None
    return {"ticks": int(rest[11]) + int(rest[12]), "rss_kib": rss, "threads": threads,
            "fds": fds}


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read(1 << 22).decode(errors="replace")
    except Exception as e:  # noqa: BLE001 - any failure is a failed poll
        return 0, str(e)


def parse_metrics(text):
    sums = {}
    for line in text.splitlines():
        if not line or line[0] == "#":
            continue
        name = line.split("{", 1)[0].split(" ", 1)[0]
        try:
            sums[name] = sums.get(name, 0.0) + float(line.rsplit(" ", 1)[1])
        except ValueError:
            pass
    return sums


def read_catalogue(d):
    docs = []
    try:
        with open(os.path.join(d, "catalogue.jsonl")) as f:
            for line in f:
                try:
                    docs.append(json.loads(line))
                except ValueError:
                    docs.append({"bad": line[:80]})
    except OSError:
        pass
    return docs


def probe_segment(path):
    """(frames, first packet is a key frame), or (-1, False) if unreadable."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "packet=flags", "-of", "csv=p=0", path], capture_output=True, text=True)
    flags = r.stdout.split()
    if r.returncode != 0 or not flags:
        return -1, False
    return len(flags), flags[0].startswith("K")


class Watch:
    """What the sampler has seen of the recordings: every catalogue entry
    once, read back as it appears; the deletions; the faults found."""

    def __init__(self, root, names, began_us):
        self.root, self.names, self.began_us = root, names, began_us
        self.seen = {n: [] for n in names}  # every entry in order, as first seen
        self.gone = set()
        self.gone_max_start = ""            # the latest start of a deleted segment
        self.faults = []
        self.probes = {}                    # (camera, file) -> future
        self.pool = concurrent.futures.ThreadPoolExecutor(2)
        self.recorded = 0

    def fault(self, text):
        if len(self.faults) < 200:
            self.faults.append(text)

    def scan(self, final=False):
        end_us = now_us()
        files_total = bytes_total = 0
        for n in self.names:
            d = os.path.join(self.root, n)
            try:
                files = {f for f in os.listdir(d) if f.endswith(".mp4")}
            except OSError:
                files = set()
            for f in files:
                try:
                    bytes_total += os.stat(os.path.join(d, f)).st_size
                except OSError:
                    pass
            files_total += len(files)
            docs = read_catalogue(d)
            listed = [x.get("file") for x in docs]
            if any("bad" in x for x in docs):
                self.fault(f"{n}: a catalogue line is no document")
            starts = [x.get("start", "") for x in docs]
            if starts != sorted(starts):
                self.fault(f"{n}: the catalogue is out of recording order")
            extra = files - set(listed)
            missing = set(listed) - files
            # The open segment is a file the catalogue does not list yet.
            if len(extra) > (0 if final else 1) or missing:
                # A deletion between listing and reading is no fault: look again.
                time.sleep(0.2)
                files2 = {f for f in os.listdir(d) if f.endswith(".mp4")}
                docs2 = [x.get("file") for x in read_catalogue(d)]
                extra, missing = files2 - set(docs2), set(docs2) - files2
                if len(extra) > (0 if final else 1) or missing:
                    self.fault(f"{n}: files {sorted(extra)[:3]} not listed, "
                               f"listed {sorted(missing)[:3]} missing")
            known = {x["file"] for x in self.seen[n]}
            for x in docs:
                if "file" not in x or x["file"] in known:
                    continue
                self.seen[n].append(x)
                self.recorded += int(x.get("frames", 0))
                t0, t1 = parse_iso(x.get("start")), parse_iso(x.get("end"))
                if t0 is None or t1 is None or t1 < t0 or t0 < self.began_us - 5e6 or \
                        t1 > end_us + 5e6:
                    self.fault(f"{n}/{x['file']}: dated {x.get('start')}..{x.get('end')}, "
                               "outside the run")
                if x["start"] < self.gone_max_start:
                    self.fault(f"{n}/{x['file']}: starts before a segment already deleted")
                self.probes[(n, x["file"])] = (x, self.pool.submit(
                    probe_segment, os.path.join(d, x["file"])))
            # Deleted: once listed, now neither listed nor a file. Every
            # segment still kept must start after every one deleted.
            for x in self.seen[n]:
                key = (n, x["file"])
                if key not in self.gone and x["file"] not in listed and x["file"] not in files:
                    self.gone.add(key)
                    self.gone_max_start = max(self.gone_max_start, x["start"])
            order = [x["file"] for x in self.seen[n]]
            kept = [f for f in order if (n, f) not in self.gone]
            if kept != order[len(order) - len(kept):]:
                self.fault(f"{n}: a segment was deleted before an older one")
        for n in self.names:
            for x in read_catalogue(os.path.join(self.root, n)):
                if x.get("start", "~") < self.gone_max_start:
                    self.fault(f"{n}/{x.get('file')}: kept while a newer segment was deleted")
        return files_total, bytes_total

    def verdict_segments(self):
        unreadable, not_key, miscounted, deleted_first = 0, 0, 0, 0
        for (n, f), (doc, fut) in self.probes.items():
            frames, key = fut.result()
            if frames < 0:
                if (n, f) in self.gone:
                    deleted_first += 1  # retention was quicker than the reader
                    continue
                unreadable += 1
                self.fault(f"{n}/{f}: unreadable")
            elif not key:
                not_key += 1
                self.fault(f"{n}/{f}: does not start with a key frame")
            elif frames != int(doc.get("frames", -1)):
                miscounted += 1
                self.fault(f"{n}/{f}: {frames} frames, its document says {doc.get('frames')}")
        return {"segments": len(self.probes), "unreadable": unreadable, "not_key_first": not_key,
                "frames_differ": miscounted, "deleted_before_read": deleted_first}


def parse_iso(text):
    try:
        t = time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")
    except (TypeError, ValueError):
        return None
    frac = text[19:].rstrip("Z")
    us = int(float(frac) * 1e6) if frac.startswith(".") else 0
    return int((time.mktime(t) - time.timezone) * 1e6) + us


def fit_slope(xs, ys):
    n = len(xs)
    if n < 3:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    var = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / var if var else 0.0


def run(a, work):
    cams = Cameras(a)
    broker = Broker(work)
    page_port = free_port()
    core = None
    viewers = []
    events = []  # (t, kind)
    samples = []
    try:
        began = time.monotonic()
        began_us = now_us()
        core, names = start_core(a, work, cams, broker, page_port)
        watch = Watch(os.path.join(work, "recordings"), names, began_us)
        page = f"http://127.0.0.1:{page_port}"
        polls_failed = 0
        next_sample = began
        next_viewer = began + a.viewer_every if a.viewer_every else float("inf")
        next_restart = began + a.restart_every if a.restart_every else float("inf")
        restarted = 0
        last = None
        csv = open(os.path.join(work, "samples.csv"), "w")
        csv.write("t,rss_mib,cpu_pct,threads,fds,disk_mib,segments,admitted,refused,"
                  "recorded,mqtt_messages\n")
        while True:
            now = time.monotonic()
            t = now - began
            if t >= a.seconds:
                break
            if core.poll() is not None:
                watch.fault(f"the core ended by itself at {t:.0f} s (status {core.returncode})")
                break
            if now >= next_viewer:
                viewers.append(subprocess.Popen(
                    ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "fatal",
                     "-rtsp_transport", "tcp", "-i", cams.url(min(2, a.cameras)),
                     "-t", str(a.viewer_seconds), "-f", "null", "-"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                events.append((t, "viewer"))
                next_viewer += a.viewer_every
            if now >= next_restart:
                cams.ask(f"restart {restarted % a.cameras + 1}")
                events.append((t, f"restart c{restarted % a.cameras + 1}"))
                restarted += 1
                next_restart += a.restart_every
            viewers = [v for v in viewers if v.poll() is None]
            if now >= next_sample:
                next_sample += a.every
                ps = proc_sample(core.pid)
                code, _ = fetch(page + "/status.json")
                mcode, mtext = fetch(page + "/metrics")
                if code != 200 or mcode != 200:
                    polls_failed += 1
                m = parse_metrics(mtext) if mcode == 200 else {}
                files, disk = watch.scan()
                if ps:
                    cpu = 0.0 if last is None else \
                        100.0 * (ps["ticks"] - last[1]) / HZ / max(1e-6, t - last[0])
                    last = (t, ps["ticks"])
                    row = {"t": t, "rss_mib": ps["rss_kib"] / 1024, "cpu_pct": cpu,
                           "threads": ps["threads"], "fds": ps["fds"], "disk_mib": disk / 2**20,
                           "segments": files,
                           "admitted": m.get("vudezova_camera_frames_admitted_total", 0),
                           "refused": m.get("vudezova_camera_frames_refused_total", 0),
                           "recorded": watch.recorded, "mqtt_messages": broker.messages}
                    samples.append(row)
                    csv.write(",".join(f"{row[k]:.3f}" if isinstance(row[k], float) else
                                       str(row[k]) for k in row) + "\n")
                    csv.flush()
                    print(f"{t:7.0f} s  RSS {row['rss_mib']:6.1f} MiB  CPU {cpu:5.1f} %  "
                          f"threads {row['threads']:3d}  fds {row['fds']:3d}  "
                          f"disk {row['disk_mib']:6.1f} MiB  segments {files:4d}  "
                          f"admitted {row['admitted']:.0f} refused {row['refused']:.0f}  "
                          f"mqtt {broker.messages}  faults {len(watch.faults)}", flush=True)
            time.sleep(0.2)
        ended_us = now_us()
        for name in ("status.json", "metrics"):
            code, text = fetch(page + "/" + name)
            with open(os.path.join(work, "last-" + name), "w") as f:
                f.write(text)
        for v in viewers:
            v.send_signal(signal.SIGINT)
        # The stop: a line on the console run's standard input.
        stop_began = time.monotonic()
        stopped = None
        if core.poll() is None:
            try:
                core.stdin.write(b"\n")
                core.stdin.close()
            except BrokenPipeError:
                pass
            try:
                core.wait(30)
                stopped = time.monotonic() - stop_began
            except subprocess.TimeoutExpired:
                watch.fault("the core did not stop within 30 s")
                core.kill()
                core.wait()
        watch.began_us = began_us
        watch.scan(final=True)
        segs = watch.verdict_segments()
        src = read_stats(os.path.join(work, "media-source.stats"))
        rec = read_stats(os.path.join(work, "media-recorder.stats"))
        sent = json.loads(cams.ask("report") or "{}")
        return verdict(a, work, samples, events, watch, segs, src, rec, sent, stopped,
                       polls_failed, broker, began_us, ended_us)
    finally:
        for v in viewers:
            if v.poll() is None:
                v.kill()
                v.wait()
        if core is not None and core.poll() is None:
            core.kill()
            core.wait()
        broker.close()
        cams.close()


def verdict(a, work, samples, events, watch, segs, src, rec, sent, stopped, polls_failed,
            broker, began_us, ended_us):
    v = {"seconds": a.seconds, "cameras": a.cameras, "samples": len(samples)}
    fit = [s for s in samples if s["t"] >= a.warmup * a.seconds]
    slope = fit_slope([s["t"] / 3600 for s in fit], [s["rss_mib"] for s in fit])
    half = len(samples) // 2
    first, second = samples[:max(1, half)], samples[half:] or samples
    v["rss_mib"] = {"start": samples[0]["rss_mib"] if samples else 0,
                    "after_warmup": fit[0]["rss_mib"] if fit else 0,
                    "end": samples[-1]["rss_mib"] if samples else 0,
                    "max": max((s["rss_mib"] for s in samples), default=0),
                    "slope_mib_per_hour": round(slope, 2)}
    v["threads"] = {"first_half_max": max(s["threads"] for s in first) if samples else 0,
                    "second_half_max": max(s["threads"] for s in second) if samples else 0}
    v["fds"] = {"first_half_max": max(s["fds"] for s in first) if samples else 0,
                "second_half_max": max(s["fds"] for s in second) if samples else 0}
    v["cpu_pct_mean"] = round(sum(s["cpu_pct"] for s in samples[1:]) /
                              max(1, len(samples) - 1), 1)
    v["segments"] = segs
    admitted = sum(x for k, x in src.items() if k.endswith(".admitted") and isinstance(x, int))
    refused = sum(x for k, x in src.items() if ".refused_" in k and isinstance(x, int))
    recorded = int(rec.get("frames", 0))
    skipped, lost, dropped = (int(rec.get(k, 0)) for k in ("skipped", "lost", "dropped"))
    v["frames"] = {"sent": sum(m["sent"] for m in sent.values()), "admitted": admitted,
                   "refused": refused, "recorded": recorded, "skipped": skipped, "lost": lost,
                   "dropped": dropped,
                   "uncounted": admitted - recorded - skipped - lost - dropped,
                   "streams_started": sum(m["streams"] for m in sent.values())}
    v["recorder"] = {k: rec.get(k) for k in ("segments", "deleted", "write_errors")}
    v["deleted_seen"] = len(watch.gone)
    v["events"] = {"viewers": sum(1 for e in events if e[1] == "viewer"),
                   "restarts": sum(1 for e in events if e[1].startswith("restart"))}
    v["stop_seconds"] = None if stopped is None else round(stopped, 2)
    v["page_polls_failed"] = polls_failed
    v["mqtt"] = {"messages": broker.messages, "topics": len(broker.topics),
                 "subscriber_lost": broker.lost}
    checks = {
        "memory flat": slope <= a.rss_slope,
        "threads bounded": v["threads"]["second_half_max"] <= v["threads"]["first_half_max"] + 2,
        "descriptors bounded": v["fds"]["second_half_max"] <= v["fds"]["first_half_max"] + 4,
        "every segment readable and key-first":
            segs["unreadable"] == 0 and segs["not_key_first"] == 0 and segs["frames_differ"] == 0
            and segs["segments"] > 0,
        "catalogue equal to the files, in order, dated inside the run, deleted oldest first":
            not watch.faults,
        # Frames admitted as the stop begins may miss the recorder's close:
        # a second's worth a camera at most.
        "every admitted frame recorded or counted, but at the stop":
            0 <= v["frames"]["uncounted"] <= a.fps * a.cameras and lost == 0 and dropped == 0,
        # A frame the recorder skips waits for a key frame after a break:
        # at most two key-frame intervals a discontinuity.
        "frames skipped within the bound": skipped <= 2 * 2 * a.fps * (
            v["events"]["viewers"] + v["events"]["restarts"] + a.cameras),
        "the stop ends within 10 s": stopped is not None and stopped <= 10,
        "the page answered every poll": polls_failed == 0,
        "the bridge published, the subscriber stayed": broker.messages > 0 and not broker.lost,
        "no write errors": int(rec.get("write_errors", 0)) == 0,
    }
    v["checks"] = checks
    v["faults"] = watch.faults
    v["pass"] = all(checks.values())
    with open(os.path.join(work, "verdict.json"), "w") as f:
        json.dump(v, f, indent=1)
    with open(os.path.join(work, "events.json"), "w") as f:
        json.dump(events, f)
    svg = plot(samples, events, v)
    with open(os.path.join(work, "soak.svg"), "w") as f:
        f.write(svg)
    if a.svg:
        with open(a.svg, "w") as f:
            f.write(svg)
    return v


def plot(samples, events, v):
    """Six panels over time, the faults as marks along each."""
    panels = [("RSS, MiB", [("rss_mib", "#1f77b4")]),
              ("CPU, % of one core", [("cpu_pct", "#d62728")]),
              ("threads and descriptors", [("threads", "#2ca02c"), ("fds", "#9467bd")]),
              ("disk, MiB, and segment files", [("disk_mib", "#8c564b"), ("segments", "#7f7f7f")]),
              ("frames a second: admitted, refused, recorded",
               [("admitted/s", "#1f77b4"), ("refused/s", "#d62728"), ("recorded/s", "#2ca02c")]),
              ("MQTT messages a second", [("mqtt_messages/s", "#ff7f0e")])]
    rows = []
    for i, s in enumerate(samples):
        r = dict(s)
        if i:
            dt = max(1e-6, s["t"] - samples[i - 1]["t"])
            for k in ("admitted", "refused", "recorded", "mqtt_messages"):
                r[k + "/s"] = max(0.0, (s[k] - samples[i - 1][k]) / dt)
        rows.append(r)
    W, PH, L, R, T = 900, 150, 70, 20, 40
    H = T + len(panels) * (PH + 40) + 20
    tmax = max([s["t"] for s in samples] + [1])
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="{W}" height="{H}" fill="white"/>',
           f'<text x="{L}" y="20" font-size="14">The soak: {v["cameras"]} cameras, '
           f'{tmax / 60:.0f} min; RSS slope {v["rss_mib"]["slope_mib_per_hour"]} MiB/h; '
           f'{"pass" if v["pass"] else "FAIL"}</text>']
    for p, (title, series) in enumerate(panels):
        y0 = T + p * (PH + 40) + 15
        pts = [(r["t"], r[k]) for k, _ in series for r in rows if k in r]
        ymax = max([y for _, y in pts] + [1e-9]) * 1.1
        out.append(f'<text x="{L}" y="{y0 - 4}">{title}</text>')
        out.append(f'<rect x="{L}" y="{y0}" width="{W - L - R}" height="{PH}" fill="none" '
                   'stroke="#999"/>')
        for frac in (0, 0.5, 1):
            yy = y0 + PH - frac * PH
            out.append(f'<text x="{L - 4}" y="{yy + 4:.1f}" text-anchor="end">'
                       f'{ymax * frac:.4g}</text>')
        for t, kind in events:
            x = L + t / tmax * (W - L - R)
            color = "#e377c2" if kind.startswith("restart") else "#ddd"
            out.append(f'<line x1="{x:.1f}" y1="{y0}" x2="{x:.1f}" y2="{y0 + PH}" '
                       f'stroke="{color}" stroke-width="1"/>')
        for k, color in series:
            line = " ".join(f"{L + r['t'] / tmax * (W - L - R):.1f},"
                            f"{y0 + PH - r[k] / ymax * PH:.1f}" for r in rows if k in r)
            out.append(f'<polyline fill="none" stroke="{color}" stroke-width="1.2" '
                       f'points="{line}"/>')
        if len(series) > 1:
            for j, (k, color) in enumerate(series):
                out.append(f'<text x="{W - R - 10 - (len(series) - 1 - j) * 110}" y="{y0 - 4}" '
                           f'text-anchor="end" fill="{color}">{k}</text>')
        if p == len(panels) - 1:
            for frac in (0, 0.25, 0.5, 0.75, 1):
                x = L + frac * (W - L - R)
                out.append(f'<text x="{x:.1f}" y="{y0 + PH + 14}" text-anchor="middle">'
                           f'{tmax * frac / 60:.0f} min</text>')
    out.append(f'<text x="{L}" y="{H - 6}" fill="#777">grey marks: a viewer joins; '
               'pink: a camera restarts</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    a = parse_args()
    work = a.out or os.environ.get("VDZ_SOAK_OUT") or tempfile.mkdtemp(prefix="vdz-soak-")
    os.makedirs(work, exist_ok=True)
    print(f"the soak: {a.seconds:g} s, {a.cameras} cameras, samples every {a.every:g} s, "
          f"in {work}", flush=True)
    v = run(a, work)
    print(json.dumps({k: v[k] for k in v if k not in ("faults",)}, indent=1))
    for f in v["faults"][:20]:
        print("fault:", f)
    print("verdict:", "pass" if v["pass"] else "FAIL")
    return 0 if v["pass"] else 1


if __name__ == "__main__":
    sys.exit(main())
