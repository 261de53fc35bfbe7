"""Opens a camera's player page in headless Chromium, clicks its time line
at a moment, then an event's mark, and reports after each click, every
quarter second, what the video shows: one tab-separated line per sample -
the click ("line" or "event"), seconds since the click, the wall time the
page plays (ms since 1970, NaN before it plays), the video's current time,
its decoded frames and the number of recorded spans drawn.

usage: player_browser.py CHROMIUM PROFILE_DIR URL AT_MS EVENT_START SECONDS [SCREENSHOT.png]
  AT_MS        the moment to click on the time line
  EVENT_START  the "start" of the event whose mark to click
  SCREENSHOT   the page as it plays the event; beside it, NAME-events.png: the
               time line and the events list below it
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_browser import Browser  # noqa: E402

SAMPLE = r"""JSON.stringify({wall:wall(),time:video.currentTime,
 frames:video.getVideoPlaybackQuality().totalVideoFrames,
 spans:document.querySelectorAll('#timeline .span').length})"""


def click(b, x, y):
    for kind in ("mousePressed", "mouseReleased"):
        b.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                            "buttons": 1 if kind == "mousePressed" else 0,
                                            "clickCount": 1}, b.session)


def wait(b, expr, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if b.eval(expr):
            return True
        time.sleep(0.1)
    return False


def sample(b, name, seconds):
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        s = json.loads(b.eval(SAMPLE))
        wall = s["wall"]
        print("%s\t%.3f\t%s\t%.3f\t%d\t%d" % (name, time.monotonic() - start,
                                            "NaN" if wall is None else "%.0f" % wall,
                                            s["time"], s["frames"], s["spans"]), flush=True)
        time.sleep(0.1)


def main():
    exe, profile, url = sys.argv[1], sys.argv[2], sys.argv[3]
    at_ms, event_start, seconds = float(sys.argv[4]), sys.argv[5], float(sys.argv[6])
    shot = sys.argv[7] if len(sys.argv) > 7 else None
    b = Browser(exe, profile)
    try:
        b.call("Browser.getVersion", {})
        b.open(url)
        if not wait(b, "document.getElementById('timeline').dataset.loads>0 && "
                       "document.querySelector('#timeline .mark')!==null", 20):
            print("no time line with an event mark", flush=True)
            return 1
        r = json.loads(b.eval("""JSON.stringify((()=>{const r=timeline().getBoundingClientRect();
            return {left:r.left,top:r.top,width:r.width,height:r.height,
            from:+timeline().dataset.from,to:+timeline().dataset.to};})())"""
                              .replace("timeline()", "document.getElementById('timeline')")))
        x = r["left"] + r["width"] * (at_ms - r["from"]) / (r["to"] - r["from"])
        click(b, x, r["top"] + r["height"] * 0.75)
        sample(b, "line", seconds)
        m = json.loads(b.eval("JSON.stringify((()=>{const r=document.querySelector("
                              "'#timeline .mark[data-start=\"%s\"]').getBoundingClientRect();"
                              "return {x:r.left+r.width/2,y:r.top+r.height/2};})())"
                              % event_start))
        click(b, m["x"], m["y"])
        sample(b, "event", seconds)
        if shot:
            b.screenshot(shot)
            # The events list below, with the time line its marks are on.
            b.eval("document.getElementById('timeline').scrollIntoView()")
            time.sleep(0.3)
            b.screenshot(shot[:-4] + "-events.png" if shot.endswith(".png") else shot + "-events")
    finally:
        b.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
