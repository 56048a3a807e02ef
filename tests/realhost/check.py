#!/usr/bin/env python3
"""Checks what Ardour reported and rendered for Velmora in the real-host test.

  check.py scan SCANNER_OUTPUT
      the scanner accepted the library and read its identity and channel counts
  check.py prepare-reload SESSION_FILE [lv2]
      overwrites the session's own copies of Threshold and Mode with their defaults, so
      that only the plug-in's state chunk (LV2: the saved port values) can bring the
      saved values back
  check.py session ARCH CREATE_LOG RELOAD_LOG SESSION_DIR EXPORT_DIR [lv2]
      what Ardour read from the instance, the restored parameters, and the exported audio
      (ARCH native, arm64 or armhf: which Ardour ran; lv2: the LV2 plug-in ran)

Prints what it measured; exits non-zero with one line per failed check.
"""
import glob
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wavfile  # noqa: E402

LATENCY = 31
RATE = 48000
PARAMETERS = ["Input", "Threshold", "Output", "Mode", "Gain Red.", "Input Clip", "Output Clip"]
# Normalised values: Threshold -40..0 dB (0.25 is -30 dB), Mode 1 is Limit; the defaults.
SAVED = {"Threshold": 0.25, "Mode": 1.0}
DEFAULTS = {"Input": 0.5, "Threshold": 1.0, "Output": 0.625, "Mode": 0.0}
# The LV2 plug-in's parameters are its control ports, with plain values.
LV2_SAVED = {"Threshold": -30.0, "Mode": 1.0}
LV2_DEFAULTS = {"Input": 0.0, "Threshold": 0.0, "Output": 0.0, "Mode": 0.0}
LV2_PORTS = {"Threshold": "threshold", "Mode": "mode"}
lv2 = False

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
    return ok


def finish(label):
    if failures:
        for f in failures:
            print(f"  FAILED: {f}")
        print(f"{label}: {len(failures)} check(s) failed")
        sys.exit(1)
    print(f"{label}: all checks passed")


def scan(path):
    text = open(path, errors="replace").read()
    print("  scanner output:")
    for line in text.splitlines():
        print("    " + line)
    info = re.search(r"<VST2Info ([^>]*)>", text)
    expect(info is not None, "scanner wrote no VST2Info record (library rejected)")
    expect("Saved VST2 plugin cache" in text, "scanner saved no cache file")
    expect(not re.search(r"\[ERROR\]", text), "scanner printed errors")
    if info:
        attrs = dict(re.findall(r'(\w+)="([^"]*)"', info.group(1)))
        for key, want in [("name", "Velmora"), ("creator", "Fallowmere"), ("category", "Effect"),
                          ("n_inputs", "2"), ("n_outputs", "2"), ("is_instrument", "0"),
                          ("can_process_replace", "1")]:
            expect(attrs.get(key) == want, f"scanner read {key}={attrs.get(key)!r}, expected {want!r}")
    finish("scan")


def prepare_reload(path):
    text = open(path).read()
    chunk = None
    if lv2:
        for name, symbol in LV2_PORTS.items():
            port = re.search(r'<Port symbol="%s" value="([^"]*)"' % symbol, text)
            expect(port is not None and float(port.group(1)) == SAVED[name],
                   f"saved session holds port {symbol} as {port.group(1) if port else None}, set to {SAVED[name]}")
    else:
        chunk = re.search(r"<chunk[^>]*>([A-Za-z0-9+/=\s]+)</chunk>", text)
        expect(chunk is not None and len(chunk.group(1).strip()) > 0,
               "saved session holds no state chunk for the plug-in")
    for name in SAVED:
        pattern = r'(<Controllable name="%s" [^>]*value=")([^"]*)(")' % re.escape(name)
        text, n = re.subn(pattern, lambda m: m.group(1) + repr(DEFAULTS[name]) + m.group(3), text)
        expect(n == 1, f"saved session has {n} Controllable entries for {name}")
    open(path, "w").write(text)
    if lv2:
        print("  port values in the session: " + ", ".join(f"{s} {SAVED[n]}" for n, s in LV2_PORTS.items()) +
              "; Threshold and Mode controls reset to their defaults in the session file")
    if chunk:
        print(f"  state chunk in the session: {len(chunk.group(1).strip())} base64 characters;"
              f" Threshold and Mode controls reset to their defaults in the session file")
    finish("prepare-reload")


def values(log_path):
    text = open(log_path, errors="replace").read()
    return dict(re.findall(r"^VELMORA ([^=\n]+)=(.*)$", text, re.M))


def rms_db(x):
    s = sum(v * v for v in x) / max(1, len(x))
    return 10 * math.log10(s) if s > 0 else -math.inf


def first_above(x, level):
    return next((i for i, v in enumerate(x) if abs(v) > level), None)


def best_lag(y, x, start, length, lags):
    """The lag d maximising the normalised correlation of y[k] with x[k - d]."""
    best, best_c = None, -2.0
    for d in lags:
        a = y[start:start + length]
        b = x[start - d:start - d + length]
        num = sum(p * q for p, q in zip(a, b))
        den = math.sqrt(sum(p * p for p in a) * sum(q * q for q in b)) or 1.0
        if num / den > best_c:
            best, best_c = d, num / den
    return best, best_c


def longest_silent_run(x, level):
    run = longest = 0
    for v in x:
        run = run + 1 if abs(v) < level else 0
        longest = max(longest, run)
    return longest


def block_fit(y, x, lag, start, size):
    """Least-squares gain g of y[k] against x[k - lag] over one block, and the share of the
    block's energy that g * x leaves unexplained."""
    a = y[start:start + size]
    b = [x[k - lag] if 0 <= k - lag < len(x) else 0.0 for k in range(start, start + size)]
    bb = sum(q * q for q in b)
    g = sum(p * q for p, q in zip(a, b)) / bb if bb > 0 else 0.0
    aa = sum(p * p for p in a)
    rest = sum((p - g * q) ** 2 for p, q in zip(a, b)) / aa if aa > 0 else 1.0
    return g, rest


# Ardour 7.3 for arm64 does not read the latency from the record's initialDelay field (at
# byte 80 of the record on a 64-bit machine): it reads 32 bits 12 bytes after the flags
# field, where the 32-bit layout has it, which on a 64-bit machine is the upper half of
# resvd1, where Ardour keeps a pointer of its own. What it reports there is not the
# plug-in's; the plug-in's delay is still measured from the exported audio. On armhf the
# record is laid out as that offset assumes, so the reported figure must be the plug-in's.
HOST_MISREADS_LATENCY = {"native": False, "arm64": True, "armhf": False}


def session(arch, create_log, reload_log, session_dir, export_dir):
    first, second = values(create_log), values(reload_log)
    print("  Ardour on the instance: name %s, maker %s, %s in / %s out, latency %s, %s parameters: %s"
          % (first.get("plugin_name"), first.get("plugin_maker"), first.get("insert_inputs"),
             first.get("insert_outputs"), first.get("latency"), first.get("parameter_count"),
             ", ".join(first.get(f"parameter_{i}", "?") for i in range(len(PARAMETERS)))))
    expect(first.get("session_rate") == str(RATE), f"session rate {first.get('session_rate')}")
    expect(first.get("plugin_name") == "Velmora", f"plug-in name {first.get('plugin_name')!r}")
    expect(first.get("plugin_maker") == "Fallowmere", f"plug-in maker {first.get('plugin_maker')!r}")
    expect(first.get("insert_inputs") == "2" and first.get("insert_outputs") == "2",
           f"plug-in configured {first.get('insert_inputs')} in / {first.get('insert_outputs')} out")
    reported = int(first.get("latency", "-1"))
    if HOST_MISREADS_LATENCY[arch]:
        if reported != LATENCY:
            print(f"  WARNING: Ardour for {arch} reports a latency of {reported} samples, read from"
                  " the wrong place in the plug-in's record (its 32-bit offset); the plug-in's"
                  " delay is checked from the audio instead")
    else:
        expect(reported == LATENCY, f"latency {reported} reported")
    expect(first.get("parameter_count") == str(len(PARAMETERS)), f"{first.get('parameter_count')} parameters")
    for i, name in enumerate(PARAMETERS):
        expect(first.get(f"parameter_{i}") == name, f"parameter {i} named {first.get(f'parameter_{i}')!r}")
    expect(first.get("recording") == "true", "the session was not recording while rolling")
    for name, want in SAVED.items():
        got = first.get(f"saved_{name.lower()}")
        expect(got is not None and abs(float(got) - want) < 1e-6, f"{name} read back {got} after setting {want}")

    print("  restored in the second process:",
          ", ".join(f"{n} {second.get('restored_' + n)}" for n in PARAMETERS[:4]))
    expect(HOST_MISREADS_LATENCY[arch] or second.get("latency") == str(LATENCY),
           f"latency {second.get('latency')} after reload")
    for name in PARAMETERS[:4]:
        want = SAVED.get(name, DEFAULTS[name])
        got = second.get("restored_" + name)
        expect(got is not None and abs(float(got) - want) < 1e-6, f"{name} restored as {got}, saved {want}")

    # The recorded test signal, one mono file per side.
    sources = {}
    for side, ch in (("L", 0), ("R", 1)):
        found = glob.glob(os.path.join(session_dir, "interchange", "*", "audiofiles", f"*%{side}.wav"))
        if expect(len(found) == 1, f"{len(found)} recorded files for side {side}"):
            w = wavfile.read(found[0])
            expect(w["rate"] == RATE and w["channels"] == 1, f"recorded {side}: {w['rate']} Hz, {w['channels']} ch")
            sources[ch] = w["data"][0]
    length = int(first.get("range_end", "0")) - int(first.get("range_start", "0"))
    expect(length >= RATE, f"session range of {length} samples")
    exports = {}
    for name in ("threshold-0dB", "threshold-30dB"):
        path = os.path.join(export_dir, name + ".wav")
        if not expect(os.path.exists(path), f"no export {path}"):
            continue
        w = wavfile.read(path)
        expect(w["rate"] == RATE and w["channels"] == 2, f"{name}: {w['rate']} Hz, {w['channels']} channels")
        expect(w["frames"] == length, f"{name}: {w['frames']} frames, session range {length}")
        bad = sum(1 for c in w["data"] for v in c if not math.isfinite(v))
        expect(bad == 0, f"{name}: {bad} non-finite samples")
        exports[name] = w["data"]
    if failures or len(sources) != 2 or len(exports) != 2:
        finish("session")

    steady = slice(RATE // 4, length - RATE // 20)
    print("  exported %d frames at %d Hz (session range %d)" % (length, RATE, length))
    for ch, side in ((0, "left"), (1, "right")):
        src, e0, e30 = sources[ch], exports["threshold-0dB"][ch], exports["threshold-30dB"][ch]
        l_in, l_0, l_30 = rms_db(src[steady]), rms_db(e0[steady]), rms_db(e30[steady])
        print("  %s: input %.2f dBFS RMS, export at 0 dB %.2f dBFS, at -30 dB %.2f dBFS (%.2f dB below)"
              % (side, l_in, l_0, l_30, l_0 - l_30))
        expect(abs(l_0 - l_in) < 6, f"{side}: export at 0 dB is {l_0 - l_in:+.2f} dB from the input")
        expect(l_0 - l_30 >= 2, f"{side}: threshold -30 dB only {l_0 - l_30:.2f} dB below 0 dB")

        lag, corr = best_lag(e0, src, RATE // 10, RATE // 10, range(-2 * LATENCY, 4 * LATENCY + 1))
        on_src, on_exp = first_above(src, 1e-4), first_above(e0, 1e-4)
        gap = longest_silent_run(e0[on_exp:on_exp + RATE // 10], 1e-6) if on_exp is not None else None
        print("  %s: export follows the input at a lag of %d samples (correlation %.4f), so the"
              " plug-in delays by %d (Ardour compensated %d); onset at sample %s (input %s);"
              " longest silent run after it %s"
              % (side, lag, corr, lag + reported, reported, on_exp, on_src, gap))
        # Ardour shifts the export back by the latency it read; what remains is the
        # plug-in's own delay beyond that.
        expect(lag + reported == LATENCY, f"{side}: the plug-in delays the audio by {lag + reported}"
               f" samples, it reports {LATENCY}")
        expect(HOST_MISREADS_LATENCY[arch] or 0 <= lag <= LATENCY,
               f"{side}: export lags the input by {lag} samples")
        expect(corr > 0.9, f"{side}: export correlates only {corr:.4f} with the input")
        expect(on_exp is not None and on_src is not None and on_exp - on_src <= max(LATENCY, lag),
               f"{side}: export starts at sample {on_exp}, input at {on_src}")
        expect(gap is not None and gap <= 2, f"{side}: {gap} silent samples after the export's onset")

        # The start at 0 dB, block by block against the input: gain and unexplained share
        # as in the steady part (a gap, a dropout or a burst shows in both). The first two
        # blocks carry Ardour's fade-in of the region.
        block = 32
        steady_fits = [block_fit(e0, src, lag, k, block) for k in range(steady.start, steady.stop - block, block)]
        gains = sorted(g for g, _ in steady_fits)
        g_mid, rest_max = gains[len(gains) // 2], max(r for _, r in steady_fits)
        start_fits = [block_fit(e0, src, lag, k, block) for k in range(0, RATE // 100, block)]
        peak_start = max(abs(v) for v in e0[:RATE // 100])
        peak_steady = max(abs(v) for v in e0[steady])
        print("  %s: start (10 ms) at 0 dB: block gains %.2f..%.2f after the fade-in (steady median"
              " %.2f), unexplained %.3f at most (steady %.3f); peak %.3f (steady %.3f)"
              % (side, min(g for g, _ in start_fits[2:]), max(g for g, _ in start_fits[2:]), g_mid,
                 max(r for _, r in start_fits[2:]), rest_max, peak_start, peak_steady))
        for n, (g, r) in enumerate(start_fits):
            where = f"{side}: block at sample {n * block}"
            expect(g <= 1.5 * g_mid, f"{where}: gain {g:.3f} against {g_mid:.3f} in the steady part")
            expect(r <= (0.6 if n < 2 else max(0.3, 2 * rest_max)), f"{where}: {r:.3f} of it unexplained")
            if n >= 2:
                expect(g >= 0.5 * g_mid, f"{where}: gain {g:.3f} against {g_mid:.3f} in the steady part")
        expect(peak_start <= 1.5 * peak_steady, f"{side}: peak {peak_start:.3f} in the first 10 ms,"
               f" {peak_steady:.3f} in the steady part")
    finish("session")


if __name__ == "__main__":
    commands = {"scan": (scan, 1), "prepare-reload": (prepare_reload, 1), "session": (session, 5)}
    if len(sys.argv) > 2 and sys.argv[1] != "scan" and sys.argv[-1] == "lv2":
        sys.argv.pop()
        lv2, SAVED, DEFAULTS = True, LV2_SAVED, LV2_DEFAULTS
        # Hosts read an LV2 plug-in's latency from its latency port, on every machine.
        HOST_MISREADS_LATENCY = dict.fromkeys(HOST_MISREADS_LATENCY, False)
    if len(sys.argv) < 2 or sys.argv[1] not in commands or len(sys.argv) != 2 + commands[sys.argv[1]][1]:
        print(__doc__)
        sys.exit(2)
    commands[sys.argv[1]][0](*sys.argv[2:])
