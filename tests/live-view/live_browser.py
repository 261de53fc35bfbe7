"""Opens a page in headless Chromium over its DevTools pipe and reports,
every quarter second, what each live view camera shows: one line per
camera and sample, tab-separated - seconds since the page was opened, the
camera's ID, the video's current time and decoded frames (-1 without a
video), 1 when it shows a picture instead, the audio bytes it decoded (-1
without a video), and the reason the page gives.
Standard library only; run with Debian's python3.

usage: live_browser.py CHROMIUM PROFILE_DIR URL SECONDS [SCREENSHOT.png]
"""
import base64
import json
import os
import subprocess
import sys
import time

PROBE = r"""JSON.stringify(Array.from(document.querySelectorAll('.camera')).map(b=>{
 const v=b.querySelector('video'),i=b.querySelector('img');
 return {id:b.dataset.camera,
   currentTime:v?v.currentTime:-1,
   frames:v?v.getVideoPlaybackQuality().totalVideoFrames:-1,
   picture:!!i,
   audio:v?v.webkitAudioDecodedByteCount:-1,
   why:b.querySelector('.why').textContent.replace(/\s+/g,' ')};}))"""


class Browser:
    def __init__(self, exe, profile):
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()

        def wire():
            # Through fresh numbers first: a pipe end may already be 3 or 4.
            a, b = os.dup(to_r), os.dup(from_w)
            os.dup2(a, 3)
            os.dup2(b, 4)
            os.setpgid(0, 0)

        args = [exe, "--headless", "--disable-gpu", "--no-first-run", "--disable-quic",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--autoplay-policy=no-user-gesture-required", "--remote-debugging-pipe",
                "--window-size=1400,900", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        # The pipe's ends become fds 3 and 4 after the standard ones are set
        # and before the others would be closed, so nothing may be closed.
        os.set_inheritable(to_w, False)
        os.set_inheritable(from_r, False)
        self.proc = subprocess.Popen(args, close_fds=False, preexec_fn=wire,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.to, self.frm = to_w, from_r
        self.buf = b""
        self.next = 0
        self.session = None

    def call(self, method, params, session=None):
        self.next += 1
        msg = {"id": self.next, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self.to, json.dumps(msg).encode() + b"\0")
        end = time.monotonic() + 30
        while time.monotonic() < end:
            while b"\0" in self.buf:
                one, self.buf = self.buf.split(b"\0", 1)
                reply = json.loads(one)
                if reply.get("id") == self.next:
                    return reply.get("result", {})
            chunk = os.read(self.frm, 65536)
            if not chunk:
                break
            self.buf += chunk
        raise RuntimeError("no answer to " + method)

    def open(self, url):
        target = self.call("Target.createTarget", {"url": url})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]

    def eval(self, expr):
        r = self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True},
                      self.session)
        return r.get("result", {}).get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"}, self.session)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait()


def main():
    exe, profile, url, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    shot = sys.argv[5] if len(sys.argv) > 5 else None
    b = Browser(exe, profile)
    try:
        b.call("Browser.getVersion", {})
        b.open(url)
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            t = time.monotonic() - start
            for c in json.loads(b.eval(PROBE) or "[]"):
                print("%.3f\t%s\t%.3f\t%d\t%d\t%d\t%s" % (
                    t, c["id"], c["currentTime"], c["frames"], c["picture"], c["audio"], c["why"]),
                    flush=True)
            time.sleep(0.25)
        if shot:
            b.screenshot(shot)
    finally:
        b.close()


if __name__ == "__main__":
    main()
