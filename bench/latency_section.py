"""The latency section of docs/performance.md: latency_bench.py writes it between its markers,
and gateway_report.py, which writes the rest of the file anew, carries it over."""
import re

BEGIN = "<!-- latency:begin -->"
END = "<!-- latency:end -->"
_MARKED = re.compile(re.escape(BEGIN) + ".*?" + re.escape(END), re.S)


def read(path):
    """The marked section of the file at path, markers included; "" when there is none."""
    try:
        with open(path) as f:
            m = _MARKED.search(f.read())
    except FileNotFoundError:
        return ""
    return m.group(0) if m else ""


def put(path, body):
    """Writes body between the markers of the file at path, the markers added at its end when
    missing; the rest of the file stays as it is."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    section = f"{BEGIN}\n{body.strip()}\n{END}"
    if _MARKED.search(text):
        text = _MARKED.sub(lambda _: section, text, count=1)
    else:
        text = (text.rstrip("\n") + "\n\n" if text.strip() else "") + section + "\n"
    with open(path, "w") as f:
        f.write(text)
