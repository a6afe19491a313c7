#!/usr/bin/env python3
"""Independent model of the report's log excerpt and byte fitting.

For every case in the folder given as the only argument it reads
case_<n>.front (UTF-8 text before the log section), case_<n>.log (the log
text) and case_<n>.args ("<line budget> <max bytes>"), builds

    front + "== logs ==\n-- /logs/velinor-diagnostics.log\n" + excerpt + "\n"

fits it to the byte limit and writes the result to case_<n>.expected.
Byte cuts fall on character boundaries: a character the cut would break is
left out whole.
"""
import json
import math
import os
import re
import sys

LOGS_MARKER = "== logs =="
RECENT_MARKER = "== recent app log tail =="
PRESERVED_MARKER = "== preserved important app events before recent tail =="
ENGINE_WORDS = re.compile("fatal|panic|exception|timeout|failed|refused|error", re.IGNORECASE)
PREFIXES = ("vpn.", "windows.", "api.", "diagnostics.", "routing.", "app.")


def split_lines(text):
    lines = []
    start = 0
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\n" or c == "\r":
            lines.append(text[start:i])
            if c == "\r" and i + 1 < n and text[i + 1] == "\n":
                i += 1
            start = i + 1
        i += 1
    if start < n:
        lines.append(text[start:])
    return lines


def utf8_len(text):
    return len(text.encode("utf-8"))


def tail_lines(lines, count):
    if count <= 0:
        return []
    return lines if len(lines) <= count else lines[len(lines) - count:]


def as_text(value):
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def is_important(line):
    try:
        parsed = json.loads(line)
    except ValueError:
        return False
    if not isinstance(parsed, dict):
        return False
    event = as_text(parsed["event"]) if "event" in parsed else ""
    if not event:
        return False
    if event.endswith(".sing_box.stderr") or event.endswith(".sing_box.log"):
        data = parsed.get("data")
        if not isinstance(data, dict) or "message" not in data:
            return False
        return ENGINE_WORDS.search(as_text(data["message"])) is not None
    return event.startswith(PREFIXES)


def excerpt(text, n):
    if n < 1:
        return ""
    lines = split_lines(text)
    if len(lines) <= n:
        return "\n".join(lines)
    if n < 24:
        return "\n".join(tail_lines(lines, n))
    a = n - 2
    r = min(max(math.floor(a * 0.72), 12), a)
    tail = tail_lines(lines, r)
    important = [line for line in lines[: len(lines) - r] if is_important(line)]
    important = tail_lines(important, a - r)
    if not important:
        return "\n".join(tail)
    return "\n".join([PRESERVED_MARKER] + important + [RECENT_MARKER] + tail)


def utf8_prefix(text, budget):
    data = text.encode("utf-8")
    if len(data) <= budget:
        return text
    end = max(0, budget)
    while end > 0 and (data[end] & 0xC0) == 0x80:
        end -= 1
    return data[:end].decode("utf-8")


def utf8_suffix(text, budget):
    data = text.encode("utf-8")
    if len(data) <= budget:
        return text
    start = len(data) - max(0, budget)
    while start < len(data) and (data[start] & 0xC0) == 0x80:
        start += 1
    return data[start:].decode("utf-8")


def tail_text_by_bytes(text, budget):
    if budget < 1:
        return ""
    lines = split_lines(text)
    if not lines:
        return ""
    if utf8_len(lines[-1]) > budget:
        return utf8_suffix(lines[-1], budget)
    total = 0
    kept = []
    for line in reversed(lines):
        cost = utf8_len(line) + (1 if kept else 0)
        if total + cost > budget:
            break
        total += cost
        kept.append(line)
    return "\n".join(reversed(kept))


def fit_logs(logs, b):
    if b < 1:
        return ""
    if utf8_len(logs) <= b:
        return logs
    marker = logs.rfind(RECENT_MARKER)
    if marker < 0:
        return tail_text_by_bytes(logs, b)
    head = logs[: marker + len(RECENT_MARKER)]
    h = utf8_len(head)
    if h > math.floor(0.45 * b):
        c = math.floor(0.72 * b)
        if b - c - 1 <= 0:
            return tail_text_by_bytes(logs, b)
        head = tail_text_by_bytes(head, b - c - 1)
        rest = logs[marker:]
    else:
        c = b - h - 1
        if c <= 0:
            return utf8_prefix(head, b)
        rest = logs[marker + len(RECENT_MARKER):]
    return head + "\n" + tail_text_by_bytes(rest, c)


def fit_report(report, m):
    if m < 1:
        return ""
    length = utf8_len(report)
    if length <= m:
        return report
    at = report.find(LOGS_MARKER)
    if at < 0:
        return utf8_prefix(report, m)
    front = (report[:at] + "== report trimmed ==\n" + "original_bytes=%d\n" % length
             + "max_bytes=%d\n" % m + "kept_recent_logs=true\n\n")
    c = m - utf8_len(front)
    if c <= 512:
        return utf8_prefix(front, m)
    result = front + fit_logs(report[at:], c)
    return result if utf8_len(result) <= m else utf8_prefix(result, m)


def read_text(path):
    with open(path, "rb") as handle:
        return handle.read().decode("utf-8")


def main():
    folder = sys.argv[1]
    cases = sorted(name[: -len(".args")] for name in os.listdir(folder) if name.endswith(".args"))
    for case in cases:
        base = os.path.join(folder, case)
        budget, max_bytes = (int(value) for value in read_text(base + ".args").split())
        report = (read_text(base + ".front") + LOGS_MARKER + "\n-- /logs/velinor-diagnostics.log\n"
                  + excerpt(read_text(base + ".log"), budget) + "\n")
        with open(base + ".expected", "wb") as handle:
            handle.write(fit_report(report, max_bytes).encode("utf-8"))
    print(len(cases))


if __name__ == "__main__":
    main()
