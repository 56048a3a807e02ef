#!/usr/bin/env python3
"""Tables of a bench/run.sh run, from its results directory (raw.txt, the component
JSON files and the cachegrind annotations). Usage: summarise.py RESULTS SECONDS"""
import json
import os
import shlex
import statistics
import sys

RATE = 48000.0
# The clock at which the pipeline model's cycles become a share of a core (the boards'
# processors run at 1.0 to 2.0 GHz; 1.5 GHz as the Raspberry Pi 4's Cortex-A72).
MODEL_CLOCK_HZ = 1.5e9
# The llvm-mca models behind the processors named in the tables.
MODEL_NAMES = {"cortex-a53": "Cortex-A53", "cortex-a55": "Cortex-A55", "cortex-a57": "Cortex-A72 (LLVM's A57 model)",
               "znver2": "x86_64 znver2"}
# Cortex-A72 estimate: clock and the range of instructions per cycle assumed.
A72_CLOCK_HZ = 1.5e9
A72_IPC = (1.0, 1.5)


def parse(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            row = {}
            for field in shlex.split(line):
                key, _, value = field.partition("=")
                row[key] = value
            rows.append(row)
    return rows


def median(values):
    return statistics.median(values) if values else float("nan")


def table(headers, rows, title):
    print()
    print(title)
    cells = [[str(h) for h in headers]] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    for k, r in enumerate(cells):
        print("  " + "  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
        if k == 0:
            print("  " + "  ".join("-" * w for w in widths))


def fmt(x, digits=1):
    return "n/a" if x != x else f"{x:.{digits}f}"


def differential(rows, key):
    """Per-frame difference between the longest and shortest render of each group."""
    out = {}
    groups = {}
    for r in rows:
        groups.setdefault(key(r), []).append(r)
    for k, g in groups.items():
        if len(g) < 2:
            continue
        g.sort(key=lambda r: int(r["frames"]))
        short, long_ = g[0], g[-1]
        frames = int(long_["frames"]) - int(short["frames"])
        if frames > 0:
            out[k] = (short, long_, frames)
    return out


def cache_rows(path):
    """file:function -> [Ir, Dr, D1mr, DLmr] and the program totals from cg_annotate."""
    totals, rows = None, {}
    if not os.path.exists(path):
        return totals, rows
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5:
                continue
            try:
                numbers = [int(p.replace(",", "")) if p != "." else 0 for p in parts[:4]]
            except ValueError:
                continue
            name = " ".join(parts[4:])
            if name == "PROGRAM TOTALS":
                totals = numbers
            else:
                rows[name] = [a + b for a, b in zip(rows.get(name, [0, 0, 0, 0]), numbers)]
    return totals, rows


def short(name):
    """file:function as the file's last two path parts and the function without arguments."""
    file, _, function = name.partition(":")
    file = "/".join(file.split("/")[-2:])
    function = function.replace("(anonymous namespace)::", "")
    depth, cut = 0, len(function)
    for i, ch in enumerate(function):
        if ch == "(" and depth == 0:
            cut = i
            break
        depth += ch == "<"
        depth -= ch == ">"
    return f"{file}:{function[:cut]}"[:80]


def is_table_lookup(name):
    return name.split(":", 1)[0].endswith("model/transfer_tables.h") and "buildSolvedTransferA" not in name


def pipeline_tables(rows, sizing, per_frame):
    """The traced path and the pipeline model (bench/pipeline.sh)."""
    paths = [r for r in rows if r["kind"] == "path" and r.get("events") != "none"]
    if paths:
        out = []
        for r in paths:
            n = int(r["instants"])
            pct = lambda k: f"{100 * int(r[k]) / n:.1f}%" if n else "n/a"
            out.append([r["label"], r["target"], r["case"], r["instants"], pct("one_fast_pass_each"), pct("slow_instants"),
                        f"{pct('knee0')} / {pct('knee1')} / {pct('knee2')}", r["fast_passes"],
                        f"{100 * int(r['p0_frames']) / int(r['frames']):.1f}%",
                        f"{100 * int(r['p1_frames']) / int(r['frames']):.1f}%", r["distinct_paths"]])
        table(["version", "target", "case", "instants", "1 fast pass each", "slow path", "knee in 0/1/2 channels",
               "fast passes per instant:count", "P0 frames", "P1 frames", "paths"], out,
              "The kernel's path as traced (qemu TCG plug-in, 0.5 s of the programme): per oversampled instant")
    mcas = [r for r in rows if r["kind"] == "mca" and r["path"] in ("P0", "P1")]
    windows = {(r["label"], r["target"], r["case"]): r for r in rows if r["kind"] == "window"}
    if not mcas:
        return
    models = [m for m in MODEL_NAMES if any(m in r for r in mcas)]
    out = []
    for r in mcas:
        for m in models:
            if m not in r:
                continue
            cycles, rec = float(r[m]), float(r[f"{m}_recurrence"])
            out.append([r["label"], r["target"], r["case"], r["path"], f"{100 * float(r['share']):.1f}%", r["insns"],
                        r["stack_refs"], MODEL_NAMES[m], fmt(cycles, 0), fmt(float(r[f"{m}_noalias_false"]), 0),
                        fmt(rec, 0), fmt(float(r[f"{m}_chain"]), 0), fmt(cycles / rec, 2) + "x"])
    table(["version", "target", "case", "path", "share", "instr", "stack refs", "model", "cycles/frame",
           "-noalias=false", "chain floor", "one-frame chain", "from floor"], out,
          "llvm-mca (LLVM 14, -iterations=100) on the commonest whole frames of P0 (knee idle everywhere) and P1 "
          "(knee active everywhere); chain floor = cycles per frame of the data dependencies alone, frames "
          "following one another with unlimited issue (the model's latencies; stores feed the loads of their "
          "address)")
    # Cortex-A7 has no model: the armhf frame's instructions at the A53 model's cycles per
    # instruction on the arm64 frame of the same path (both in-order, dual-issue).
    out = []
    for r in mcas:
        if r["target"] != "armhf":
            continue
        a = next((x for x in mcas if x["target"] == "arm64" and x["label"] == r["label"] and x["case"] == r["case"]
                  and x["path"] == r["path"] and "cortex-a53" in x), None)
        if a:
            cpi = float(a["cortex-a53"]) / float(a["insns"])
            out.append([r["label"], r["case"], r["path"], r["insns"], fmt(cpi, 2), fmt(cpi * float(r["insns"]), 0)])
    if out:
        table(["version", "case", "path", "armhf instr", "A53 cycles/instr (arm64)", "Cortex-A7 estimate"], out,
              "Cortex-A7 (no llvm-mca model): armhf instructions per frame x the A53 model's cycles per instruction "
              "on the arm64 frame of the same path; a rough estimate")
    if windows:
        out = []
        for (label, target, case), r in sorted(windows.items()):
            for m in models:
                if m in r:
                    out.append([label, target, case, r["insns_per_frame"], MODEL_NAMES[m], r[m]])
        table(["version", "target", "case", "instr/frame", "model", "cycles/frame"], out,
              "llvm-mca on 48 consecutive frames from the middle of each traced case, every path as it ran")
        if len(sizing) == 2:
            for (label, target, case), r in sorted(windows.items()):
                if case != sizing[1] or (label, target, sizing[0]) not in windows:
                    continue
                d = windows[(label, target, sizing[0])]
                ratios = ", ".join(f"{MODEL_NAMES[m]} {float(r[m]) / float(d[m]):.2f}x" for m in models
                                   if m in r and m in d)
                print(f"  => {label} {target}: {sizing[1]} against {sizing[0]}, model cycles per frame: {ratios}")
    # Share of a core per stereo instance from the model's cycles.
    out = []
    for r in mcas:
        if r["case"] != "moderate-compress-512":
            continue
        for m in models:
            if m in r:
                out.append([r["label"], r["target"], r["path"], MODEL_NAMES[m],
                            f"{100 * float(r[m]) * RATE / MODEL_CLOCK_HZ:.1f}%"])
    if out:
        table(["version", "target", "path", "model", "share of a core"], out,
              f"Share of a {MODEL_CLOCK_HZ / 1e9:.1f} GHz core per stereo instance at 48 kHz from the model's cycles "
              "(moderate Compress; a model estimate, not a measurement)")


def main():
    results, seconds = sys.argv[1], sys.argv[2]
    rows = parse(os.path.join(results, "raw.txt"))
    for r in rows:
        if r["kind"] == "info":
            print(f"{r['what']}: {r['desc']}")
    cases = []
    for r in rows:
        if r["kind"] == "time" and r["case"] not in cases:
            cases.append(r["case"])
    sizing = next((r["desc"].split() for r in rows if r["kind"] == "info" and r["what"] == "sizing"), [])

    # --- Bit-identity of the 60 s programme -------------------------------------------
    timed = [r for r in rows if r["kind"] == "time"]
    identical = True
    check = []
    for c in cases:
        sums = {v: sorted({r["checksum"] for r in timed if r["case"] == c and r["version"] == v})
                for v in ("baseline", "current")}
        same = len(sums["baseline"]) == 1 and sums["baseline"] == sums["current"]
        identical &= same
        check.append([c, ",".join(sums["baseline"]), ",".join(sums["current"]), "same" if same else "DIFFERENT"])
    table(["case", "baseline checksum", "current checksum", ""], check,
          f"Output and meters of the {seconds} s programme (FNV-1a over every block), current vs baseline")
    print("  => " + ("current and baseline render every case bit-identically" if identical and check
                     else "MISMATCH: current and baseline differ (or a case was not rendered)"))

    # --- Whole plug-in timing ---------------------------------------------------------
    speedups = []
    out = []
    rtf = {}
    for c in cases:
        m = {}
        for v in ("baseline", "current"):
            got = [r for r in timed if r["case"] == c and r["version"] == v]
            xs = [float(r["realtime"]) for r in got]
            m[v] = (median(xs), median([float(r["ns_per_frame"]) for r in got]), len(got),
                    f"{min(xs):.1f}..{max(xs):.1f}" if xs else "")
            rtf[(v, c)] = m[v][0]
        s = m["current"][0] / m["baseline"][0]
        if c not in sizing:
            speedups.append(s)
        out.append([c, fmt(m["baseline"][0]), fmt(m["current"][0]), fmt(s, 2) + "x", fmt(m["baseline"][1]),
                    fmt(m["current"][1]), m["current"][2], m["baseline"][3], m["current"][3]])
    table(["case", "baseline RTF", "current RTF", "speed-up", "baseline ns/frame", "current ns/frame", "runs",
           "baseline RTF range", "current RTF range"],
          out, "Whole plug-in through its record, x86_64, 48 kHz stereo (medians of interleaved runs; "
               "RTF = audio seconds per second of plug-in time)")
    if speedups:
        geo = 1.0
        for s in speedups:
            geo *= s
        geo **= 1.0 / len(speedups)
        print(f"  => speed-up over the fair baseline (the eight programme cases): geometric mean {geo:.2f}x, "
              f"lowest {min(speedups):.2f}x, highest {max(speedups):.2f}x; geometric mean at least 1.6x: "
              f"{'yes' if geo >= 1.6 else 'no'}")
    if len(sizing) == 2:
        for v in ("baseline", "current"):
            d, h = rtf.get((v, sizing[0])), rtf.get((v, sizing[1]))
            if d and h:
                print(f"  => {v}: {sizing[1]} takes {d / h:.2f}x the time of {sizing[0]} (RTF {fmt(h)} against "
                      f"{fmt(d)}); at most 1.5x: {'yes' if d / h <= 1.5 else 'no'}")

    # --- Per-component ----------------------------------------------------------------
    comp = {}
    for v in ("baseline", "current"):
        path = os.path.join(results, f"components-{v}.json")
        if os.path.exists(path):
            try:
                with open(path) as f:
                    for b in json.load(f).get("benchmarks", []):
                        comp.setdefault(b["name"], {})[v] = b
            except (ValueError, KeyError):
                pass
    if comp:
        out = []
        for name, by in comp.items():
            cur, base = by.get("current"), by.get("baseline")
            ref = cur or base
            ns = lambda b: b["cpu_time"] if b and b.get("time_unit") == "ns" else float("nan")
            share = ""
            if "fast_share" in ref:
                share = f"{100 * ref['fast_share']:.3f}% / {100 * ref['slow_share']:.3f}%"
            out.append([name.replace("BM_", ""), fmt(ns(base)), fmt(ns(cur)), share])
        table(["component (per call)", "baseline ns", "current ns", "loop fast / slow path"], out,
              "Per-component timings (bench_model_bench; model rate 88.2 kHz; the oversampler figure is "
              "one host sample: interpolate + decimate; baseline figures from its own benchmark)")

    # --- Instruction counts -----------------------------------------------------------
    counts = [r for r in rows if r["kind"] == "count" and r.get("insns")]
    diff = differential(counts, lambda r: (r["target"], r["label"], r["case"]))
    per_frame = {k: (int(l["insns"]) - int(s["insns"])) / f for k, (s, l, f) in diff.items()}
    targets = [t for t in ("x86_64", "x86_64-nofma", "armhf", "arm64") if any(k[0] == t for k in per_frame)]
    out = []
    for c in cases:
        line = [c]
        for t in targets:
            b, n = per_frame.get((t, "baseline", c), float("nan")), per_frame.get((t, "current", c), float("nan"))
            line += [fmt(b, 0), fmt(n, 0), fmt(n / b, 3)]
        out.append(line)
    headers = ["case"]
    for t in targets:
        headers += [f"{t} base", f"{t} now", "ratio"]
    if out and targets:
        table(headers, out, "Instructions per stereo frame (x86_64: callgrind, on this processor; x86_64-nofma: "
                            "qemu-x86_64 -cpu Westmere, a processor without fused multiply-add, 512-frame cases; "
                            "armhf, arm64: qemu-user guest instructions; differential between two render lengths)")
        fewer = [t for t in targets
                 if all(per_frame.get((t, "current", c), float("inf")) < per_frame.get((t, "baseline", c), 0)
                        for c in cases if (t, "baseline", c) in per_frame or (t, "current", c) in per_frame)]
        print(f"  => fewer instructions per frame than the baseline in every case on: {', '.join(fewer) or 'none'}"
              f" (of {', '.join(targets)})")
        for t in targets:
            for v in ("baseline", "current"):
                vals = [per_frame[(t, v, c)] for c in cases if (t, v, c) in per_frame]
                if vals:
                    print(f"  {t:7s} {v:8s}: mean {statistics.mean(vals):7.0f} per frame = "
                          f"{statistics.mean(vals) * RATE / 1e6:6.1f} M instructions per audio second")

    if len(sizing) == 2:
        for t in targets:
            d, h = per_frame.get((t, "current", sizing[0])), per_frame.get((t, "current", sizing[1]))
            if d and h:
                print(f"  {t:7s} current: {sizing[1]} executes {h / d:.2f}x the instructions of {sizing[0]} "
                      f"({h:.0f} against {d:.0f} per frame)")

    pipeline_tables(rows, sizing, per_frame)

    # --- Cortex-A72 estimate ----------------------------------------------------------
    for v in ("baseline", "current"):
        vals = [per_frame[("arm64", v, c)] for c in cases if ("arm64", v, c) in per_frame]
        if vals:
            ips = statistics.mean(vals) * RATE
            worst = max(vals) * RATE
            shares = " to ".join(f"{100 * ips / (A72_CLOCK_HZ * ipc):.1f}%" for ipc in reversed(A72_IPC))
            print(f"  Cortex-A72 estimate ({v}): {ips / 1e6:.0f} M instr/s (worst case {worst / 1e6:.0f} M) at "
                  f"{A72_CLOCK_HZ / 1e9:.1f} GHz with {A72_IPC[0]:.1f}..{A72_IPC[1]:.1f} instructions per cycle: "
                  f"{shares} of one core per stereo instance at 48 kHz (an estimate, not a measurement)")

    # --- Data cache -------------------------------------------------------------------
    caches = [r for r in rows if r["kind"] == "cache"]
    diff = differential(caches, lambda r: (r["ll"], r["label"], r["case"]))
    if diff:
        out = []
        hot = {}
        for (ll, v, c), (s, l, f) in sorted(diff.items(), key=lambda kv: (-int(kv[0][0]), kv[0][1], kv[0][2])):
            ts, rs = cache_rows(s["annotate"])
            tl, rl = cache_rows(l["annotate"])
            if not ts or not tl:
                continue
            d = [(a - b) / f for a, b in zip(tl, ts)]
            look = [0.0, 0.0, 0.0, 0.0]
            for name in rl:
                delta = [(a - b) / f for a, b in zip(rl[name], rs.get(name, [0, 0, 0, 0]))]
                if is_table_lookup(name):
                    look = [x + y for x, y in zip(look, delta)]
                if v == "current" and ll == "1048576":
                    hot[name] = [x + y for x, y in zip(hot.get(name, [0, 0, 0, 0]), delta)]
            out.append([f"{int(ll) // 1024} KB", v, c, fmt(d[1]), fmt(d[2], 2), fmt(d[3], 3), fmt(look[1]),
                        fmt(look[2], 2), fmt(look[3], 3)])
        table(["LL", "version", "case", "D reads", "D1 miss", "LL miss", "table reads", "table D1 miss",
               "table LL miss"], out,
              "Data cache per stereo frame (cachegrind, steady state by difference of two lengths; "
              "D1 32 KB 2-way 64 B lines and a 16-way LL of 1 MB (Cortex-A72 as on a 1 MB-L2 board) or 512 KB; "
              "'table' = the static transfer-table lookups, lines of model/transfer_tables.h)")
        for ll in sorted({k[0] for k in diff}, key=int, reverse=True):
            for v in ("baseline", "current"):
                sel = [r for r in out if r[0] == f"{int(ll) // 1024} KB" and r[1] == v]
                if sel:
                    total = statistics.mean(float(r[5]) for r in sel)
                    line = (f"  => {v}, {int(ll) // 1024} KB LL: {total:.3f} last-level misses per stereo frame in all "
                            f"(reading the host's input streams 8 B a frame: 0.125 lines)")
                    if statistics.mean(float(r[6]) for r in sel) > 0:
                        d1 = statistics.mean(float(r[7]) for r in sel)
                        llm = statistics.mean(float(r[8]) for r in sel)
                        line += f"; the table lookups miss L1 {d1:.2f} and the last level {llm:.3f} times a frame"
                    else:
                        line += "; no lines of model/transfer_tables.h in this build to attribute table lookups"
                    print(line)
        # Instructions per frame by source file (the x86_64 build as this processor runs
        # it; inlined code counts where its lines are).
        byfile = {}
        for (ll, v, c), (s, l, f) in diff.items():
            if ll != "1048576":
                continue
            _, rs = cache_rows(s["annotate"])
            _, rl = cache_rows(l["annotate"])
            for name in rl:
                key = "/".join(name.split(":", 1)[0].split("/")[-2:])
                key = "(no line information)" if key == "???" else key
                delta = (rl[name][0] - rs.get(name, [0, 0, 0, 0])[0]) / f
                byfile.setdefault(key, {}).setdefault(v, {}).setdefault(c, 0.0)
                byfile[key][v][c] += delta
        if byfile:
            mean = lambda d: statistics.mean(d.values()) if d else 0.0
            ranked = sorted(byfile.items(), key=lambda kv: -max(mean(kv[1].get("baseline", {})),
                                                                 mean(kv[1].get("current", {}))))
            table(["source file", "baseline instr/frame", "current instr/frame"],
                  [[k, fmt(mean(v.get("baseline", {}))), fmt(mean(v.get("current", {})))]
                   for k, v in ranked[:10] if max(mean(v.get("baseline", {})), mean(v.get("current", {}))) >= 1.0],
                  "Where the x86_64 instructions go, by source file (cachegrind, mean over the 512-frame cases; "
                  "inlined code counts in the file of its lines; fpu/s_fma.c is the C library's fma)")
        if hot:
            top = sorted(hot.items(), key=lambda kv: -kv[1][2])[:6]
            n = len([1 for k in diff if k[0] == "1048576" and k[1] == "current"])
            table(["file:function", "D1 miss/frame", "LL miss/frame"],
                  [[short(name), fmt(x[2] / n, 2), fmt(x[3] / n, 3)] for name, x in top],
                  "Where the current build's D1 misses are (1 MB LL, mean over the cases)")

    # --- Peers ------------------------------------------------------------------------
    peers = [r for r in rows if r["kind"] == "peer"]
    if peers:
        out = []
        for v in ("current", "baseline"):
            for c in ("moderate-compress-512", "moderate-limit-512"):
                if (v, c) in rtf:
                    out.append([f"Velmora {v} ({c})", fmt(rtf[(v, c)]), "1.00" if v == "current" else
                                fmt(rtf[(v, c)] / rtf.get(("current", c), float("nan")), 2), ""])
        names = []
        for r in peers:
            if r["name"] not in names:
                names.append(r["name"])
        for name in names:
            got = [r for r in peers if r["name"] == name]
            x = median([float(r["realtime"]) for r in got])
            against = got[0]["against"]
            out.append([name, fmt(x), fmt(x / rtf.get(("current", against), float("nan")), 2),
                        fmt(x / rtf.get(("baseline", against), float("nan")), 2)])
        # x86_64 instructions per frame (callgrind), where counted.
        for row in out:
            label = None
            if row[0].startswith("Velmora "):
                v, c = row[0].split()[1], row[0].split("(")[1].rstrip(")")
                n = per_frame.get(("x86_64", v, c))
            else:
                label = next((r["label"] for r in peers if r["name"] == row[0]), None)
                n = per_frame.get(("x86_64", label, "programme"))
            row.append(fmt(n, 0) if n is not None else "n/a")
        table(["plug-in", "RTF", "RTF / Velmora now", "RTF / Velmora baseline", "x86_64 instr/frame"], out,
              f"Peers on the same {seconds} s programme, 512-frame blocks, x86_64 (medians; compressors compared "
              "with Velmora moderate Compress, limiters with moderate Limit; peers at their defaults)")


if __name__ == "__main__":
    main()
