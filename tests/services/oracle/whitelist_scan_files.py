# Checks the saved white-list scan: the JSON file's key order and the text
# report's lines and 15-column CSV table. Arguments: JSON file, text file.
import csv, json, sys
doc = json.load(open(sys.argv[1]), object_pairs_hook=lambda items: items)
keys = [k for k, _ in doc]
assert keys == ["startedAt", "finishedAt", "connectivity", "targetSource", "targetCatalogVersion",
                "reachableCount", "entryReachableCount", "results"], keys
results = dict(doc)["results"]
first = [k for k, _ in results[0]]
assert first == ["target", "startedAt", "elapsedMs", "dnsOk", "resolvedIps", "tcpOk", "tlsOk", "httpStatus",
                 "httpStatusLine", "reachable"], first
last = [k for k, _ in results[-1]]
assert last == ["target", "startedAt", "elapsedMs", "dnsOk", "resolvedIps", "tcpOk", "tlsOk", "reachable", "error"], last
target = [k for k, _ in dict(results[0])["target"]]
assert target == ["id", "group", "label", "host", "port", "kind", "allowBadCertificate", "entryCandidate",
                  "resolveIpProbe", "resolveIpLimit"], target
text = open(sys.argv[2], encoding="utf-8", newline="").read()
lines = text.split("\n")
assert lines[0] == "== latest whitelist scan ==", lines[0]
assert [l.split("=")[0] for l in lines[1:9]] == ["started_at", "finished_at", "duration_ms", "connectivity",
    "target_source", "target_catalog_version", "reachable", "entry_reachable"], lines[1:9]
assert lines[4] == "connectivity=wifi,vpn" and lines[7] == "reachable=5/6" and lines[8] == "entry_reachable=3/4", lines
header = lines[9].split(",")
assert len(header) == 15, header
rows = list(csv.reader(lines[10:16]))
assert all(len(r) == 15 for r in rows), rows
assert rows[0][2] == 'Вход "0"' and rows[0][11] == "302" and rows[0][12] == "true", rows[0]
assert rows[5][0] == "closed" and rows[5][9] == "false" and rows[5][11] == "" and rows[5][14].startswith("tcp:"), rows[5]
assert all(l.startswith('"') for l in lines[10:16])
assert lines[16:] == ["", ""], lines[16:]
