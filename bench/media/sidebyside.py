#!/usr/bin/python3
# The side-by-side media benchmark: the same loopback RTSP cameras (a
# pre-encoded 1080p H.264 clip at about 4 Mbit/s, a key frame every 2 s,
# served by clipserver.py) recorded into 10 s fragmented MP4 segments by our
# core (media source + recorder), by ffmpeg (one process per camera), by
# gst-launch-1.0 with splitmuxsink (one process per camera), and read by
# the discarding floor (vdz_media_reader). Runs alternate the systems, the
# order rotating with each repetition; every figure is a median with its
# spread. A row fails when a frame sent before the stop window was not
# written, or a segment does not read back; frames sent in the stop window
# are counted apart. Our core's row also fails on a frame it admitted and
# counted nowhere: not written, not counted lost by the recorder, and not
# among those its stop freed and counted. Not a test: run by hand (see bench/media/run.sh).
import argparse
import concurrent.futures
import fcntl
import glob
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HZ = os.sysconf("SC_CLK_TCK")
SYSTEMS = ["vuDezova", "ffmpeg", "gstreamer", "floor"]
SEGMENT_SECONDS = 10
# The core's count of what it freed undelivered at its stop.
FREED_AT_STOP = re.compile(r"stop: \d+ events posted after the last drain were freed "
                           r"undelivered, (\d+) of them live video")


def parse_args():
    p = argparse.ArgumentParser(description="side-by-side media benchmark")
    p.add_argument("--build", default="build", help="build directory (default: build)")
    p.add_argument("--cameras", default="4,16", help="camera counts, comma-separated")
    p.add_argument("--reps", type=int, default=3, help="runs per system and camera count")
    p.add_argument("--warmup", type=float, default=6, help="seconds before measuring")
    p.add_argument("--seconds", type=float, default=24, help="seconds measured per run")
    p.add_argument("--guard", type=float, default=1.0,
                   help="frames sent this close before the stop are counted apart")
    p.add_argument("--systems", default=",".join(SYSTEMS), help="which systems, comma-separated")
    p.add_argument("--storm", type=float, default=0,
                   help="this many seconds into the measured window the server cuts every "
                        "connection at once (our core only: the peers do not reconnect)")
    p.add_argument("--storm-every", type=float, default=0, metavar="P",
                   help="with --storm: cut every connection again each P seconds, and tell "
                        "the RSS just before each cut (memory across reconnects)")
    p.add_argument("--cpus", default="", help="pin the systems under test (taskset list)")
    p.add_argument("--clip", default=os.environ.get("VDZ_BENCH_RTSP_CLIP", ""),
                   help="the clip to serve (default: made once in /tmp, as long as a run)")
    p.add_argument("--variant", action="append", default=[], metavar="NAME=DIR",
                   help="also our core from another build directory, as system NAME "
                        "(before/after comparisons in one run); repeatable")
    p.add_argument("--json", default="", help="write every run's figures to this file")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--report", default="", metavar="FILE",
                   help="print the tables of the runs saved with --json, without running")
    a = p.parse_args()
    a.cameras = [int(x) for x in a.cameras.split(",") if x]
    a.systems = [s for s in a.systems.split(",") if s]
    if a.storm:
        a.systems = [s for s in a.systems if s == "vuDezova"]
    for s in a.systems:
        if s not in SYSTEMS:
            p.error(f"unknown system {s}; known: {', '.join(SYSTEMS)}")
    a.build = os.path.realpath(a.build)
    a.builds = {"vuDezova": a.build}
    for v in a.variant:
        name, _, d = v.partition("=")
        if not name or not d or name in SYSTEMS:
            p.error(f"--variant {v}: NAME=DIR, NAME not one of {', '.join(SYSTEMS)}")
        a.builds[name] = os.path.realpath(d)
        a.systems.insert(a.systems.index("vuDezova") + 1 if "vuDezova" in a.systems else 0, name)
    return a


def make_clip(path, seconds):
    if os.path.exists(path):
        return
    print(f"making the clip {path} ({seconds} s, 1080p H.264 ~4 Mbit/s)...", flush=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=25", "-t", str(seconds), "-c:v", "libx264",
                    "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
                    "-g", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p", path + ".part.mp4"],
                   check=True)
    os.rename(path + ".part.mp4", path)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, clip, cameras):
        self.port = free_port()
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "clipserver.py"),
                                      str(self.port), clip, str(cameras)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit("the RTSP server did not start")

    def url(self, k):
        return f"rtsp://127.0.0.1:{self.port}/cam{k}"

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def proc_figures(pid):
    """(cpu ticks, minor faults, VmRSS KiB, VmHWM KiB), or None once gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        rss = hwm = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
    except (OSError, IndexError):
        return None
    return int(rest[11]) + int(rest[12]), int(rest[7]), rss, hwm


def totals(pids):
    ticks = faults = rss = hwm = 0
    for pid in pids:
        f = proc_figures(pid)
        if f:
            ticks, faults, rss, hwm = ticks + f[0], faults + f[1], rss + f[2], hwm + f[3]
    return ticks, faults, rss, hwm


def pinned(cmd, cpus):
    return ["taskset", "-c", cpus] + cmd if cpus else cmd


# Each system: start(work, urls, cpus) -> list of Popen; stop(procs);
# written(work, n) -> per camera list of segment files (floor: None).
def ours(a, system):
    return system in a.builds


def start_ours(a, work, urls, system):
    os.makedirs(os.path.join(work, "plugins"))
    build = a.builds[system]
    shutil.copy(os.path.join(build, "vuDezova"), work)
    for p in ("media-source.so", "media-recorder.so"):
        shutil.copy(os.path.join(build, "integrations", p), os.path.join(work, "plugins"))
    with open(os.path.join(work, "media-source.conf"), "w") as f:
        f.write("cameras = " + ",".join(f"c{k}" for k in range(1, len(urls) + 1)) + "\n")
        for k, u in enumerate(urls, 1):
            f.write(f"c{k}.url = {u}\n")
    with open(os.path.join(work, "media-recorder.conf"), "w") as f:
        f.write(f"segment_seconds = {SEGMENT_SECONDS}\nmin_free_bytes = 0\n")
    # A variant's directory may hold "env": NAME=VALUE lines for its core
    # (e.g. GLIBC_TUNABLES), to measure a setting without a build.
    env = dict(os.environ)
    try:
        with open(os.path.join(build, "env")) as f:
            env.update(line.strip().split("=", 1) for line in f if "=" in line)
    except OSError:
        pass
    return [launch_core(work, a.cpus, env)]


def launch_core(work, cpus, env=None):
    """The core in work (its executable and plugins there), keys on its
    standard input, its output in core.log."""
    # A test of another build that does not take the lock may hold the
    # single instance for a while: wait for it.
    for _ in range(60):
        log = open(os.path.join(work, "core.log"), "w")
        proc = subprocess.Popen(pinned(["./vuDezova", "-d"], cpus), cwd=work, env=env,
                                stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        try:
            proc.wait(1.0)
        except subprocess.TimeoutExpired:
            return proc
        with open(os.path.join(work, "core.log")) as f:
            if "already running" not in f.read():
                return proc
        time.sleep(2)
    raise SystemExit("another instance of the core kept running")


def start_ffmpeg(a, work, urls, system):
    procs = []
    for k, u in enumerate(urls, 1):
        d = os.path.join(work, f"c{k}")
        os.makedirs(d)
        cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
               "-i", u, "-c", "copy", "-f", "segment", "-segment_time", str(SEGMENT_SECONDS),
               "-segment_format", "mp4", "-segment_format_options",
               "movflags=+frag_keyframe+empty_moov+default_base_moof",
               os.path.join(d, "seg%05d.mp4")]
        procs.append(subprocess.Popen(pinned(cmd, a.cpus), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(d, "log"), "w")))
    return procs


def start_gstreamer(a, work, urls, system):
    procs = []
    for k, u in enumerate(urls, 1):
        d = os.path.join(work, f"c{k}")
        os.makedirs(d)
        cmd = ["gst-launch-1.0", "-q", "-e", "rtspsrc", f"location={u}", "protocols=tcp", "!",
               "rtph264depay", "!", "h264parse", "!", "splitmuxsink",
               f"location={os.path.join(d, 'seg%05d.mp4')}",
               f"max-size-time={SEGMENT_SECONDS * 1000000000}", "muxer::fragment-duration=2000"]
        procs.append(subprocess.Popen(pinned(cmd, a.cpus), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(d, "log"), "w")))
    return procs


def start_floor(a, work, urls, system):
    out = open(os.path.join(work, "reader.out"), "w")
    return [subprocess.Popen(pinned([os.path.join(a.build, "bench", "vdz_media_reader")] + urls,
                                    a.cpus), stdin=subprocess.PIPE, stdout=out,
                             stderr=subprocess.STDOUT)]


def stop(procs, by_line):
    for p in procs:
        if by_line:
            try:
                p.stdin.write(b"\n")
                p.stdin.close()
            except BrokenPipeError:
                pass
        else:
            p.send_signal(signal.SIGINT)
    deadline = time.monotonic() + 20
    for p in procs:
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def count_frames(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    try:
        return int(r.stdout.strip()) if r.returncode == 0 else -1
    except ValueError:
        return -1


def written(system, work, n, pool, is_ours):
    """Per camera: (frames written, segments, segments readable)."""
    if system == "floor":
        counts = {}
        with open(os.path.join(work, "reader.out")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[1].isdigit():
                    counts[parts[0].rsplit("cam", 1)[1]] = int(parts[1])
        return [(counts.get(str(k), 0), 0, 0) for k in range(1, n + 1)]
    out = []
    for k in range(1, n + 1):
        d = os.path.join(work, "recordings", f"c{k}") if is_ours else \
            os.path.join(work, f"c{k}")
        files = sorted(glob.glob(os.path.join(d, "*.mp4")))
        frames = list(pool.map(count_frames, files))
        out.append((sum(x for x in frames if x > 0), len(files), sum(1 for x in frames if x > 0)))
    return out


def read_stats(path):
    stats = {}
    try:
        with open(path) as f:
            for line in f:
                if "=" in line:
                    k, v = line.strip().split("=", 1)
                    stats[k] = int(v) if v.isdigit() else v
    except OSError:
        pass
    return stats


def run_one(a, server, system, n, root, index, pool):
    work = os.path.join(root, f"{index:03d}-{system}-{n}")
    os.makedirs(work)
    urls = [server.url(k) for k in range(1, n + 1)]
    server.ask("reset")
    lock = None
    if ours(a, system):
        # Our core is one instance per machine: the tests of other builds
        # that start it take the same lock.
        lock = open("/tmp/vdz-test.lock", "a")
        fcntl.flock(lock, fcntl.LOCK_EX)
    starter = start_ours if ours(a, system) else \
        {"ffmpeg": start_ffmpeg, "gstreamer": start_gstreamer, "floor": start_floor}[system]
    procs = starter(a, work, urls, system)
    try:
        return measure(a, server, system, n, work, procs, pool)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if lock:
            lock.close()


def measure(a, server, system, n, work, procs, pool):
    pids = [p.pid for p in procs]
    began = time.monotonic()
    peak_sum = storm_peak = 0
    t0 = None
    stormed = False
    next_storm = a.storm
    rss_at_storms = []  # MiB, just before each cut
    while True:
        now = time.monotonic()
        fig = totals(pids)
        peak_sum = max(peak_sum, fig[2])
        if stormed:
            storm_peak = max(storm_peak, fig[2])
        if a.storm and t0 is not None and next_storm and now - t0 >= next_storm:
            rss_at_storms.append(round(fig[2] / 1024, 1))
            server.ask("drop")
            stormed = True
            next_storm = next_storm + a.storm_every if a.storm_every > 0 else 0
        if t0 is None and now - began >= a.warmup:
            t0, f0, s0 = now, fig, totals([server.proc.pid])
        if t0 is not None and now - t0 >= a.seconds:
            t1, f1, s1 = now, fig, totals([server.proc.pid])
            break
        time.sleep(0.2)
    server.ask("mark")
    stop(procs, ours(a, system) or system == "floor")
    sent = json.loads(server.ask(f"report {a.guard}"))
    elapsed = t1 - t0
    r = {"system": system, "cameras": n, "cpu": 100.0 * (f1[0] - f0[0]) / HZ / elapsed,
         "server_cpu": 100.0 * (s1[0] - s0[0]) / HZ / elapsed,
         "rss_mib": f1[2] / 1024, "rss_start_mib": f0[2] / 1024,
         "peak_mib": max(f1[3], peak_sum) / 1024,
         "faults_per_10s_cam": (f1[1] - f0[1]) * 10 / elapsed / n,
         "storm_peak_mib": storm_peak / 1024, "rss_at_storms_mib": rss_at_storms}
    cams = []
    lost = at_stop = total_sent = total_written = segs = readable = 0
    for k, (w, s, ok) in enumerate(written(system, work, n, pool, ours(a, system)), 1):
        m = sent.get(f"/cam{k}", {"sent": 0, "before": 0})
        c_lost = max(0, m["before"] - w)
        c_stop = max(0, m["sent"] - max(w, m["before"]))
        cams.append({"sent": m["sent"], "before": m["before"], "written": w, "lost": c_lost})
        lost, at_stop = lost + c_lost, at_stop + c_stop
        total_sent, total_written = total_sent + m["sent"], total_written + w
        segs, readable = segs + s, readable + ok
    r.update(sent=total_sent, written=total_written, lost=lost, at_stop=at_stop, segments=segs,
             readable=readable, per_camera=cams)
    if ours(a, system):
        src = read_stats(os.path.join(work, "media-source.stats"))
        rec = read_stats(os.path.join(work, "media-recorder.stats"))
        r["admitted"] = sum(v for k, v in src.items() if k.endswith(".admitted"))
        r["throttled"] = sum(v for k, v in src.items() if k.endswith(".refused_throttled"))
        r["refused"] = sum(v for k, v in src.items() if ".refused_" in k)
        r["recorder"] = {k: rec.get(k, 0) for k in ("frames", "lost", "dropped", "skipped")}
        try:
            with open(os.path.join(work, "core.log")) as f:
                log = f.read()
        except OSError:
            log = ""
        r["throttle_lines"] = log.count("throttling video")
        # Frames posted after the core's last drain, freed by its stop and
        # counted in its log.
        m = FREED_AT_STOP.search(log)
        r["freed_at_stop"] = int(m.group(1)) if m else 0
        # Admitted frames that the recorder neither wrote nor counted as
        # lost, dropped or skipped, and the core did not count at its stop.
        r["uncounted"] = r["admitted"] - r["written"] - r["freed_at_stop"] - sum(
            r["recorder"][k] for k in ("lost", "dropped", "skipped"))
    r["fail"] = lost > 0 or readable < segs or (system != "floor" and total_written == 0) or \
        r.get("uncounted", 0) > 0
    if a.storm and ours(a, system):
        # Across the cut, frames in flight are the network's: the check is
        # that every frame admitted was written or counted.
        r["fail"] = r["uncounted"] > 0 or r["throttled"] > 0 or readable < segs
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    return r


def spread(values, fmt="{:.1f}"):
    if not values:
        return "-"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt.format(med)
    return f"{fmt.format(med)} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def table(runs, cameras, systems, builds):
    lines = [f"### {cameras} cameras", "",
             "| system | CPU, % of one core | × ffmpeg | above floor, points | RSS MiB (per camera) "
             "| peak RSS MiB | minor faults /10 s /camera | frames sent | written | lost "
             "| in stop window | segments readable | row |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    by = {s: [r for r in runs if r["system"] == s and r["cameras"] == cameras] for s in systems}
    med = {s: statistics.median([r["cpu"] for r in v]) for s, v in by.items() if v}
    for s in systems:
        v = by[s]
        if not v:
            continue
        ratio = f"{med[s] / med['ffmpeg']:.2f}" if "ffmpeg" in med and med["ffmpeg"] > 0 else "-"
        above = f"{med[s] - med['floor']:.1f}" if "floor" in med and s != "floor" else "-"
        rss = statistics.median([r["rss_mib"] for r in v])
        segs = "-" if s == "floor" else \
            f"{sum(r['readable'] for r in v)}/{sum(r['segments'] for r in v)}"
        lines.append(
            f"| {s} | {spread([r['cpu'] for r in v])} | {ratio} | {above} "
            f"| {rss:.1f} ({rss / cameras:.2f}) | {spread([r['peak_mib'] for r in v])} "
            f"| {spread([r['faults_per_10s_cam'] for r in v], '{:.0f}')} "
            f"| {sum(r['sent'] for r in v)} | {sum(r['written'] for r in v)} "
            f"| {sum(r['lost'] for r in v)} | {sum(r['at_stop'] for r in v)} | {segs} "
            f"| {'FAIL' if any(r['fail'] for r in v) else 'ok'} |")
    for name in [s for s in systems if s in builds]:
        ours = by[name]
        if not ours:
            continue
        lines += ["", f"{name}: {sum(r['admitted'] for r in ours)} frames admitted, "
                      f"{sum(r['refused'] for r in ours)} refused "
                      f"({sum(r['throttled'] for r in ours)} throttled, "
                      f"{sum(r['throttle_lines'] for r in ours)} throttling reports); recorder "
                      f"lost {sum(r['recorder']['lost'] for r in ours)}, dropped "
                      f"{sum(r['recorder']['dropped'] for r in ours)}, skipped "
                      f"{sum(r['recorder']['skipped'] for r in ours)}; admitted but not in a "
                      f"segment: {sum(r['admitted'] - r['written'] for r in ours)}, of them "
                      f"freed at stop {sum(r.get('freed_at_stop', 0) for r in ours)} and "
                      f"counted nowhere {sum(r.get('uncounted', 0) for r in ours)}"]
        storm = [r.get("storm_peak_mib", 0) for r in ours]
        if any(storm):
            lines[-1] += f"; peak RSS after the storm {spread(storm)} MiB"
        lines[-1] += "."
    server = [r["server_cpu"] for r in runs if r["cameras"] == cameras]
    lines += ["", f"The RTSP server: {spread(server)} % of one core in the same runs.", ""]
    return "\n".join(lines)


def main():
    a = parse_args()
    if a.report:
        with open(a.report) as f:
            runs = json.load(f)
        systems = list(dict.fromkeys(r["system"] for r in runs))
        builds = {s: None for s in systems if runs and any(
            "admitted" in r for r in runs if r["system"] == s)}
        for n in sorted({r["cameras"] for r in runs}):
            print(table(runs, n, systems, builds))
        return 0
    # A session plays the clip once: shorter than a run, every camera would
    # reconnect when it ends.
    need = a.warmup + a.seconds + 15
    length = max(60, -(-int(need) // 60) * 60)
    if not a.clip:
        a.clip = f"/tmp/vdz-bench-rtsp-1080p-{length}s.mp4"
    make_clip(a.clip, length)
    root = tempfile.mkdtemp(prefix="vdz-media-bench-")
    runs = []
    pool = concurrent.futures.ThreadPoolExecutor(4)
    server = Server(a.clip, max(a.cameras))
    try:
        index = 0
        for rep in range(a.reps):
            for n in a.cameras:
                order = a.systems[rep % len(a.systems):] + a.systems[:rep % len(a.systems)]
                for system in order:
                    r = run_one(a, server, system, n, root, index, pool)
                    index += 1
                    runs.append(r)
                    if a.json:
                        with open(a.json, "w") as f:
                            json.dump(runs, f, indent=1)
                    print(f"rep {rep + 1} {n:2d} cameras {system:9s}: CPU {r['cpu']:6.1f} %, "
                          f"RSS {r['rss_start_mib']:.1f} -> {r['rss_mib']:.1f} MiB "
                          f"(peak {r['peak_mib']:.1f}), faults/10s/cam "
                          f"{r['faults_per_10s_cam']:.0f}, sent {r['sent']} written "
                          f"{r['written']} lost {r['lost']} stop {r['at_stop']}, segments "
                          f"{r['readable']}/{r['segments']}"
                          + (f", throttled {r['throttled']}, freed at stop "
                             f"{r['freed_at_stop']}, counted nowhere {r['uncounted']}"
                             if ours(a, system) else "")
                          + (f", RSS before each cut {r['rss_at_storms_mib']} MiB"
                             if r["rss_at_storms_mib"] else "")
                          + (" FAIL" if r["fail"] else ""), flush=True)
                    time.sleep(1)
    finally:
        server.close()
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)
    print()
    print(f"{a.reps} runs per system, {a.warmup:g} s warm-up, {a.seconds:g} s measured, "
          f"systems alternated" + (f", pinned to CPUs {a.cpus}" if a.cpus else ""))
    print()
    for n in a.cameras:
        print(table(runs, n, a.systems, a.builds))
    return 1 if any(r["fail"] for r in runs) else 0


if __name__ == "__main__":
    sys.exit(main())
