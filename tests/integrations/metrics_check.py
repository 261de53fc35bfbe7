# Reads a metrics text with the exposition format's own parser (Debian's
# python3-prometheus-client) and checks the naming rules a monitoring
# server expects. Prints one "family type" line per family, then "ok", or
# the problems found; exits non-zero on any.
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

text = open(sys.argv[1], encoding="utf-8").read()
problems = []
states = {}
try:
    families = list(text_string_to_metric_families(text))
except Exception as e:  # the parser's own complaint
    print("unparsable: %s" % e)
    sys.exit(1)
for f in families:
    print(f.name, f.type)
    if not re.fullmatch(r"[a-z_][a-z0-9_]*", f.name):
        problems.append("bad name " + f.name)
    if re.search(r"_(ms|milliseconds|kb|mb|kib|mib|percent|fps)$", f.name):
        problems.append("not in base units: " + f.name)
    for s in f.samples:
        if f.type == "counter" and not s.name.endswith("_total"):
            problems.append("counter without _total: " + s.name)
        if f.type != "counter" and s.name.endswith("_total"):
            problems.append("_total on a " + f.type + ": " + s.name)
        if f.name.endswith("_info") and s.value != 1:
            problems.append("info not 1: " + s.name)
        if "state" in s.labels:
            key = tuple(sorted((k, v) for k, v in s.labels.items() if k != "state"))
            states.setdefault((f.name, key), []).append(s.value)
# The parser adds _total to counter samples itself: check the text as sent.
counters = set(re.findall(r"^# TYPE (\S+) counter$", text, re.M))
for line in text.splitlines():
    name = re.match(r"[^#\s{]*", line).group(0)
    if name and (name in counters or name + "_total" in counters) and not name.endswith("_total"):
        problems.append("counter sample without _total: " + name)
for (name, key), values in states.items():
    if sorted(values) != [0] * (len(values) - 1) + [1]:
        problems.append("state set %s %s is not one 1 among 0s: %s" % (name, key, values))
for p in problems:
    print(p)
print("ok" if not problems else "bad")
sys.exit(1 if problems else 0)
