"""Asks every route of the live view's HTTP API real questions and checks
each answer against the OpenAPI document the server itself serves: the
status must be one the document gives for that route, the content type
one it names for that status, a JSON body valid under its schema, a
documented header valid under its own. Every documented route must have
been asked at least once. Prints one line per answer; the last line says
how many matched, or the process ends with status 1 and what did not.
The pin route pins the recorded range through the recorder and unpins it.

usage: api_check.py PORT CAMERA FROM TO SNAPSHOT
  FROM, TO   a recorded range (UTC, as the API writes times)
  SNAPSHOT   the file name of a snapshot in the camera's events catalogue
"""
import sys

sys.stderr = sys.stdout  # a fault's traceback where the test shows it
import http.client  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402

import jsonschema  # noqa: E402

PORT, CAMERA, FROM, TO, SNAPSHOT = sys.argv[1:6]


def ask(path, method="GET", headers=None, limit=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", int(PORT), timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    body = r.read(limit) if limit else r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


status, _, raw = ask("/openapi.json")
doc = json.loads(raw)
jsonschema.Draft202012Validator.check_schema({"$defs": doc["components"]["schemas"]})
asked = set()
failures = []


def resolve(node):
    while isinstance(node, dict) and "$ref" in node and node["$ref"].startswith("#/components/") \
            and len(node) == 1:
        where = doc
        for part in node["$ref"][2:].split("/"):
            where = where[part]
        node = where
    return node


def valid(schema, value):
    # The document is the root, so its references resolve in it.
    root = dict(schema)
    root["components"] = doc["components"]
    errors = list(jsonschema.Draft202012Validator(root).iter_errors(value))
    return "; ".join(e.message for e in errors[:3])


def template(path):
    for t in doc["paths"]:
        pattern = "^" + re.sub(r"\\\{[^}]+\\\}", "[^/]+", re.escape(t)) + "$"
        if re.match(pattern, path):
            return t
    return None


def check(path, expect, headers=None, limit=None, want=None, method="GET", body=None):
    status, got, body = ask(path, method, headers=headers, limit=limit, body=body)
    bare = path.split("?")[0]
    t = template(bare)
    problem = ""
    if t is None:
        problem = "no such route in the document"
    elif method.lower() not in doc["paths"][t]:
        problem = "no %s in the document" % method
    else:
        asked.add(t)
        responses = doc["paths"][t][method.lower()]["responses"]
        if status != expect:
            problem = "status %d, expected %d" % (status, expect)
        elif str(status) not in responses:
            problem = "status %d is not in the document" % status
        else:
            r = resolve(responses[str(status)])
            kind = got.get("content-type", "").split(";")[0].strip()
            content = r.get("content", {})
            if kind not in content:
                problem = "content type %r, the document says %s" % (kind, list(content))
            elif kind == "application/json":
                problem = valid(content[kind]["schema"], json.loads(body))
            for name, h in r.get("headers", {}).items():
                if name.lower() in got and not problem:
                    problem = valid(resolve(h)["schema"], got[name.lower()])
            if not problem and want:
                problem = want(got, body) or ""
    print("%s %d %s %s%s" % ("ok  " if not problem else "FAIL", status, method, path,
                          "" if not problem else ": " + problem), flush=True)
    if problem:
        failures.append(path)
    return got, body


cam = "/cameras/" + CAMERA
window = "?from=%s&to=%s" % (FROM, TO)
check("/openapi.json", 200)
check("/", 200)
check("/live.json", 200, want=lambda h, b: None if CAMERA in b.decode() else "camera not listed")
check(cam + "/live.mp4", 200, limit=8, want=lambda h, b: None if b[4:8] == b"ftyp" else "no ftyp")
check("/cameras/0x0000beef/live.mp4", 404)
check(cam + "/player", 200)
check(cam + "/recordings.json", 200)


def spans_cover(h, b):
    d = json.loads(b)
    return None if d["spans"] and d["spans"][0]["start"] <= FROM else "no span from " + FROM


check(cam + "/recordings.json" + window, 200, want=spans_cover)
check(cam + "/recordings.json?from=yesterday", 400)
check(cam + "/recordings.json?from=2026-01-01T00:00:00Z&to=2026-12-01T00:00:00Z", 400)
check("/cameras/0x0000beef/recordings.json", 404)


def has_event(h, b):
    d = json.loads(b)
    return None if any(e["snapshot"] and e["snapshot"].endswith("/" + SNAPSHOT)
                       for e in d["events"]) else "the event is not listed"


check(cam + "/events.json" + window, 200, want=has_event)
check(cam + "/events.json?to=2001-01-01T00:00:00Z", 200)
check(cam + "/events.json?from=2027-01-02T00:00:00Z&to=2027-01-01T00:00:00Z", 400)
check(cam + "/events/" + SNAPSHOT, 200,
      want=lambda h, b: None if b[:2] == b"\xff\xd8" else "not a JPEG")
check(cam + "/events/nothing.jpg", 404)
rec = cam + "/recording.mp4" + window
check(rec, 200, want=lambda h, b: None if "x-recording-start" in h else "no X-Recording-Start")
check(rec + "&download=1", 200,
      want=lambda h, b: None if h.get("content-disposition", "").startswith("attachment")
      else "not an attachment")
check(rec, 206, headers={"Range": "bytes=0-99"}, want=lambda h, b: None if len(b) == 100
      else "%d bytes" % len(b))
check(rec, 416, headers={"Range": "bytes=999999999-"})
check(cam + "/recording.mp4?from=" + FROM, 400)
check(cam + "/recording.mp4?from=2001-01-01T00:00:00Z&to=2001-01-01T00:01:00Z", 404)


def pin(action, **what):
    return json.dumps(dict(action=action, **what))


def pins(n):
    return lambda h, b: None if json.loads(b).get("pins") == n else "pins: " + b.decode()


# The recorder answers through the bus; the camera is the path's, whatever the body says.
json_body = {"Content-Type": "application/json"}
check(cam + "/pins", 200, method="POST", headers=json_body, want=pins(1),
      body=pin("pin", camera="elsewhere", start=FROM, end=TO, note="api check"))
check(cam + "/pins", 200, method="POST", headers=json_body, want=pins(1),
      body=pin("pin", start=FROM, end=TO))
check(cam + "/pins", 200, method="POST", headers=json_body, want=pins(0),
      body=pin("unpin", start=FROM, end=TO))
check(cam + "/pins", 400, method="POST", headers=json_body, body=pin("sometimes"))
check(cam + "/pins", 400, method="POST", headers=json_body, body="[1, 2")
check(cam + "/pins", 413, method="POST", headers=json_body,
      body=pin("pin", start=FROM, end=TO, note="x" * 5000))
check("/cameras/0x0000beef/pins", 404, method="POST", headers=json_body,
      body=pin("pin", start=FROM, end=TO))

for t in doc["paths"]:
    if t not in asked:
        print("FAIL never asked: " + t)
        failures.append(t)
if failures:
    sys.exit(1)
print("all answers match the document")
