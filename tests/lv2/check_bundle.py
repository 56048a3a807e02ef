#!/usr/bin/env python3
"""Checks the LV2 bundle with lilv's and the LV2 SDK's own tools.

  check_bundle.py describe BUNDLE_DIR
      lv2_validate accepts the bundle's Turtle files; lv2info (on a private LV2_PATH)
      lists the plug-in with its ports, ranges, defaults, properties and scale points as
      they are published; sordi reads the units
  check_bundle.py apply BUNDLE_DIR VELMORA_RENDER VST2_PLUGIN WORK_DIR [LV2APPLY...]
      lv2apply renders test files through the bundle with several settings, and each
      output equals, sample for sample, what velmora-render --keep-latency makes of the
      same file through the VST 2 library with the same settings typed in. LV2APPLY is
      the command that runs lv2apply (default: lv2apply); for an ARM bundle, the ARM
      lv2apply of a Debian root under qemu-user.

Prints what it measured; exits non-zero with one line per failed check.
"""
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "realhost"))
import wavfile  # noqa: E402
from check import expect, failures, finish  # noqa: E402

URI = "urn:fallowmere:velmora"
LV2 = "http://lv2plug.in/ns/lv2core#"
DB = "http://lv2plug.in/ns/extensions/units#db"

# The published ports: index, symbol, name, types, (minimum, maximum, default), properties,
# scale points, unit.
AUDIO_IN, AUDIO_OUT = ["AudioPort", "InputPort"], ["AudioPort", "OutputPort"]
CONTROL_IN, CONTROL_OUT = ["ControlPort", "InputPort"], ["ControlPort", "OutputPort"]
PORTS = [
    (0, "in_l", "Input Left", AUDIO_IN, None, [], {}, None),
    (1, "in_r", "Input Right", AUDIO_IN, None, [], {}, None),
    (2, "out_l", "Output Left", AUDIO_OUT, None, [], {}, None),
    (3, "out_r", "Output Right", AUDIO_OUT, None, [], {}, None),
    (4, "input", "Input", CONTROL_IN, (-24, 24, 0), [], {}, DB),
    (5, "threshold", "Threshold", CONTROL_IN, (-40, 0, 0), [], {}, DB),
    (6, "output", "Output", CONTROL_IN, (-30, 18, 0), [], {}, DB),
    (7, "mode", "Mode", CONTROL_IN, (0, 1, 0), ["integer", "enumeration"], {0.0: "Compress", 1.0: "Limit"}, None),
    (8, "gr", "Gain Red.", CONTROL_OUT, (0, 30, None), [], {}, DB),
    (9, "inclip", "Input Clip", CONTROL_OUT, (0, 1, None), ["toggled"], {}, None),
    (10, "outclip", "Output Clip", CONTROL_OUT, (0, 1, None), ["toggled"], {}, None),
    (11, "latency", "Latency", CONTROL_OUT, (0, 31, None), ["reportsLatency", "integer"], {}, None),
]

def run(command, env=None, timeout=300):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)


def private_path(bundle):
    """An LV2_PATH folder that holds this bundle and nothing else. It is made on a tmpfs
    where there is one: a 32-bit lilv under qemu-user cannot list an ext4 folder (the
    folder's 64-bit entry offsets do not fit its readdir), and so would find no bundle."""
    shm = "/dev/shm"
    folder = tempfile.mkdtemp(prefix="velmora-lv2-", dir=shm if os.path.isdir(shm) else None)
    os.symlink(os.path.abspath(bundle), os.path.join(folder, "velmora.lv2"))
    return folder


def parse_lv2info(text):
    """Port number -> fields lv2info printed for it."""
    ports = {}
    for block in re.split(r"\n\tPort ", text)[1:]:
        number = int(block.split(":", 1)[0])
        port = {"types": re.findall(r"lv2core#(\w+Port)\b", block.split("Symbol:")[0]),
                "properties": re.findall(r"lv2core#(\w+)", block.split("Properties:")[1]) if "Properties:" in block else [],
                "scale": {float(v): n for v, n in re.findall(r'^\t\t\t(-?[\d.]+) = "([^"]*)"', block, re.M)}}
        for key in ("Symbol", "Name", "Minimum", "Maximum", "Default", "Designation"):
            m = re.search(rf"^\t\t{key}:\s+(.*)$", block, re.M)
            port[key] = m.group(1).strip() if m else None
        ports[number] = port
    return ports


def describe(bundle):
    ttl = sorted(os.path.join(bundle, f) for f in os.listdir(bundle) if f.endswith(".ttl"))
    expect([os.path.basename(f) for f in ttl] == ["manifest.ttl", "velmora.ttl"], f"Turtle files {ttl}")
    v = run(["lv2_validate"] + ttl)
    report = (v.stdout + v.stderr).strip().splitlines()
    summary = next((line for line in report if line.startswith("Found ")), "no summary")
    print(f"  lv2_validate: exit status {v.returncode}, {summary}")
    expect(v.returncode == 0 and summary.startswith("Found 0 errors"), "lv2_validate: " + "; ".join(
        line for line in report if not line.startswith("Skipping")))

    path = private_path(bundle)
    info = run(["lv2info", URI], env=dict(os.environ, LV2_PATH=path))
    shutil.rmtree(path, ignore_errors=True)
    expect(info.returncode == 0, f"lv2info: exit status {info.returncode}: {info.stderr.strip()}")
    text = info.stdout
    expect(re.search(r"^\tName:\s+Velmora$", text, re.M) is not None, "lv2info: no name Velmora")
    expect(re.search(r"^\tAuthor:\s+Fallowmere$", text, re.M) is not None, "lv2info: no author Fallowmere")
    expect(re.search(r"^\tHas latency:\s+yes, reported by port 11$", text, re.M) is not None,
           "lv2info: latency not reported by port 11")
    expect("lv2core#hardRTCapable" in text, "lv2info: not hard real-time capable")
    expect(re.search(r"Required Features:", text) is None, "lv2info: the plug-in requires features")
    ports = parse_lv2info(text)
    expect(sorted(ports) == [p[0] for p in PORTS], f"lv2info lists ports {sorted(ports)}")

    triples = run(["sordi", "-i", "turtle", "-o", "ntriples", os.path.join(bundle, "velmora.ttl")])
    expect(triples.returncode == 0, f"sordi: {triples.stderr.strip()}")
    classes = set(re.findall(rf"<{re.escape(URI)}> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <{LV2}(\w+)>",
                             triples.stdout))
    expect({"Plugin", "CompressorPlugin"} <= classes, f"classes {sorted(classes)}")
    # Port nodes by index, and the unit each one names.
    nodes = {int(i): n for n, i in re.findall(rf'^(_:\w+) <{LV2}index> "(\d+)"', triples.stdout, re.M)}
    units = {i: (re.search(rf"^{re.escape(n)} <http://lv2plug.in/ns/extensions/units#unit> <([^>]*)>",
                           triples.stdout, re.M) or [None, None])[1] for i, n in nodes.items()}

    for index, symbol, name, types, ranges, properties, scale, unit in PORTS:
        got = ports.get(index)
        if not expect(got is not None, f"port {index} ({symbol}) missing"):
            continue
        where = f"port {index} ({symbol})"
        expect(got["Symbol"] == symbol and got["Name"] == name, f"{where}: symbol {got['Symbol']!r}, name {got['Name']!r}")
        expect(got["types"] == types, f"{where}: types {got['types']}")
        if ranges:
            for key, want in zip(("Minimum", "Maximum", "Default"), ranges):
                value = got[key]
                expect((value is None) if want is None else (value is not None and float(value) == want),
                       f"{where}: {key.lower()} {value}, expected {want}")
        expect(sorted(got["properties"]) == sorted(properties), f"{where}: properties {got['properties']}")
        expect(got["scale"] == scale, f"{where}: scale points {got['scale']}")
        expect(units.get(index) == unit, f"{where}: unit {units.get(index)}")
    expect(ports.get(11, {}).get("Designation") == LV2 + "latency", "port 11 is not designated lv2:latency")
    print(f"  lv2info: {len(ports)} ports: " + ", ".join(
        f"{i} {p['Symbol']}" + (f" {p['Minimum']}..{p['Maximum']}" if p["Minimum"] else "") for i, p in sorted(ports.items())))
    finish("describe")


def write_wav(path, left, right, rate):
    frames = struct.pack("<%df" % (2 * len(left)), *[v for pair in zip(left, right) for v in pair])
    header = b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVE" + b"fmt " + struct.pack(
        "<IHHIIHH", 16, 3, 2, rate, rate * 8, 8, 32) + b"data" + struct.pack("<I", len(frames))
    with open(path, "wb") as f:
        f.write(header + frames)


def test_signal(rate, seconds):
    """Tone bursts alternating between loud and quiet, with a click, different per side."""
    left, right = [], []
    state = 12345
    for n in range(int(rate * seconds)):
        level = 0.9 if (n * 4 // rate) % 2 == 0 else 0.03
        state = (state * 1103515245 + 12345) % 2147483648
        noise = state / 1073741824.0 - 1.0
        left.append(level * math.sin(2 * math.pi * 220 * n / rate) + 0.01 * noise)
        right.append(level * math.sin(2 * math.pi * 331 * n / rate + 0.5) + (1.0 if n == rate // 3 else 0.0))
    return left, right


# Settings: what velmora-render types in, what lv2apply writes into the control ports.
CASES = [
    ("compress-30", 44100, [("threshold", "-30", "-30")]),
    ("limit-hot", 48000, [("mode", "Limit", "1"), ("input", "12", "12"), ("threshold", "-20", "-20"),
                          ("output", "-6.5", "-6.5")]),
    ("defaults", 96000, []),
]


def apply(bundle, render, plugin, work, lv2apply):
    os.makedirs(work, exist_ok=True)
    path = private_path(bundle)
    try:
        render_cases(render, plugin, work, lv2apply, dict(os.environ, LV2_PATH=path))
    finally:
        shutil.rmtree(path, ignore_errors=True)
    finish("apply")


def render_cases(render, plugin, work, lv2apply, env):
    for name, rate, settings in CASES:
        source = os.path.join(work, f"in-{rate}.wav")
        if not os.path.exists(source):
            write_wav(source, *test_signal(rate, 1.0), rate)
        vst2_out, lv2_out = os.path.join(work, f"{name}-vst2.wav"), os.path.join(work, f"{name}-lv2.wav")
        for f in (vst2_out, lv2_out):
            if os.path.exists(f):
                os.remove(f)
        command = [render, "-q", "--plugin", plugin, "--keep-latency"]
        for symbol, typed, _ in settings:
            command += ["--set", f"{symbol}={typed}"]
        r = run(command + [source, vst2_out])
        expect(r.returncode == 0, f"{name}: velmora-render: exit status {r.returncode}: {r.stderr.strip()}")
        command = list(lv2apply) + ["-i", source, "-o", lv2_out]
        for symbol, _, port_value in settings:
            command += ["-c", symbol, port_value]
        r = run(command + [URI], env=env, timeout=600)
        expect(r.returncode == 0, f"{name}: lv2apply: exit status {r.returncode}: {r.stderr.strip()[-400:]}")
        if failures:
            return
        a, b, x = wavfile.read(vst2_out), wavfile.read(lv2_out), wavfile.read(source)
        expect(b["rate"] == rate and b["channels"] == 2 and b["float"], f"{name}: lv2apply wrote {b['rate']} Hz,"
               f" {b['channels']} channels, float {b['float']}")
        expect(a["frames"] == b["frames"] == x["frames"], f"{name}: {a['frames']} and {b['frames']} frames"
               f" from {x['frames']}")
        for c, side in ((0, "left"), (1, "right")):
            va, vb = a["data"][c], b["data"][c]
            first = next((i for i, (p, q) in enumerate(zip(va, vb)) if struct.pack("<f", p) != struct.pack("<f", q)), None)
            expect(first is None, f"{name}: {side}: LV2 output differs from VST 2 output from frame {first}"
                   f" ({va[first] if first is not None else ''} against {vb[first] if first is not None else ''})")
            peak_in, peak_out = max(abs(v) for v in x["data"][c]), max(abs(v) for v in vb)
            onset = next((i for i, v in enumerate(vb) if abs(v) > 1e-3), None)
            print(f"  {name} ({rate} Hz) {side}: {b['frames']} frames equal to the VST 2 render: {first is None};"
                  f" peak in {peak_in:.3f}, out {peak_out:.3f}; output starts at frame {onset}")
            expect(all(math.isfinite(v) for v in vb), f"{name}: {side}: non-finite samples")
        if name == "compress-30":
            expect(max(abs(v) for v in b["data"][0]) < 0.5 * max(abs(v) for v in x["data"][0]),
                   f"{name}: no gain reduction at threshold -30 dB")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "describe":
        describe(sys.argv[2])
    elif len(sys.argv) >= 6 and sys.argv[1] == "apply":
        apply(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:] or ["lv2apply"])
    else:
        print(__doc__)
        sys.exit(2)
