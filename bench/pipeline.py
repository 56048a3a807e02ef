#!/usr/bin/env python3
"""The block kernel's executed path and what a pipeline model makes of it.

Reads a trace of the plug-in's executed translated blocks (bench/qemu_block_trace.c,
written while velmora-bench-render rendered one case), and:
  - finds the block kernel (the function of the library that executes the most
    instructions) and cuts the trace into stereo frames at a block the kernel runs
    exactly once a frame;
  - labels instructions by their source lines (addr2line over the line tables), and
    counts per oversampled instant the fast Newton passes, the slow passes and the
    channels whose knee division ran;
  - picks the commonest whole frames of two paths: P0, knee idle in both channels at
    both instants, P1, knee active everywhere, each with one fast pass per channel;
  - hands each frame's instruction sequence to llvm-mca for the processor models of
    its target (cycles per stereo frame, plain and with -noalias=false), and computes
    the frame's dependency chains with the model's latencies: the longest chain inside
    one frame, and the steady-state recurrence when frames follow one another.

Usage: pipeline.py --target arm64|armhf|x86_64 --library SO --trace PREFIX
                   --frames N --case NAME --out DIR
Prints one "kind=..." line per result (bench/summarise.py reads them)."""
import argparse
import array
import collections
import os
import re
import subprocess
import sys

TOOLS = {
    "arm64": {"prefix": "aarch64-linux-gnu-", "triple": "aarch64-linux-gnu",
              "models": ["cortex-a53", "cortex-a55", "cortex-a57"], "attr": []},
    "armhf": {"prefix": "arm-linux-gnueabihf-", "triple": "thumbv7-linux-gnueabihf",
              # LLVM 14 has no Cortex-A7 model (nor any in-order 32-bit model that takes
              # this code); its A57 model reads AArch32 too. The A7 estimate is made from
              # the instruction count (bench/README.md).
              "models": ["cortex-a57"], "attr": ["-mattr=+vfp4,+neon"]},
    "x86_64": {"prefix": "", "triple": "x86_64-linux-gnu", "models": ["znver2"], "attr": []},
}
MCA = "llvm-mca-14"
# Instructions that address the stack (the state the kernel spills).
# Frames of a case modelled in one piece, as they ran.
WINDOW = 48
STACK = re.compile(r"(\[sp\b|\(%rsp\))")
OBJDUMP = "llvm-objdump-14"


def run(cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, capture_output=True, text=True, check=True).stdout


# --- The trace -------------------------------------------------------------------------
def load_trace(prefix):
    """Distinct blocks [(address, [instruction sizes])] and the executed sequence of
    their indices (blocks translated more than once merged)."""
    blocks, index, canon = [], {}, []
    with open(prefix + ".blocks") as f:
        for line in f:
            parts = line.split()
            address, insns = int(parts[1], 16), tuple(parts[3:])
            key = (address, insns)
            if key not in index:
                index[key] = len(blocks)
                blocks.append((address, [len(h) // 2 for h in insns]))
            canon.append(index[key])
    seq = array.array("I")
    with open(prefix + ".seq", "rb") as f:
        seq.frombytes(f.read())
    if sys.byteorder != "little":
        seq.byteswap()
    return blocks, [canon[i] for i in seq]


def functions(tool_prefix, library):
    """[(start, end, name)] of the library's code symbols (Thumb bit cleared), and
    whether any is Thumb."""
    out, thumb = [], False
    for line in run([tool_prefix + "nm", "-S", "--defined-only", library]).splitlines():
        parts = line.split()
        if len(parts) < 4 or parts[2] not in "tTwW":
            continue
        start, size = int(parts[0], 16), int(parts[1], 16)
        thumb |= bool(start & 1)
        out.append((start & ~1, (start & ~1) + size, parts[3]))
    out.sort()
    if tool_prefix.startswith("arm-") and not thumb:
        # nm prints a Thumb function's address without its Thumb bit; the symbol table
        # keeps it.
        for line in run([tool_prefix + "readelf", "-sW", library]).splitlines():
            parts = line.split()
            if len(parts) >= 8 and parts[3] == "FUNC" and parts[6] != "UND" and int(parts[1], 16) & 1:
                thumb = True
                break
    return out, thumb


def owner(funcs, address):
    lo, hi = 0, len(funcs)
    while lo < hi:
        mid = (lo + hi) // 2
        if funcs[mid][0] <= address:
            lo = mid + 1
        else:
            hi = mid
    if lo and funcs[lo - 1][0] <= address < funcs[lo - 1][1]:
        return funcs[lo - 1]
    return None


def insn_addresses(block):
    address, sizes = block
    out = []
    for s in sizes:
        out.append(address)
        address += s
    return out


# --- Disassembly, cleaned for llvm-mca ---------------------------------------------------
BRANCH = re.compile(r"^(b|bl|blx|bx|cbz|cbnz|tbz|tbnz|adr|adrp|ldr|ldrsw|prfm|j[a-z]+|call[a-z]?|b\.[a-z]+|"
                    r"b[a-z]{2}(\.[nw])?|b\.[nw]|bl\.w|jmp[a-z]?)$")


def disassemble(library, target, thumb, ranges):
    text = {}
    triple = ["--triple=" + TOOLS[target]["triple"]] if target == "armhf" and thumb else []
    comment = {"arm64": "//", "armhf": "@", "x86_64": "#"}[target]
    for start, end in ranges:
        out = run([OBJDUMP, "-d", "--no-show-raw-insn", *triple, f"--start-address={start:#x}",
                   f"--stop-address={end:#x}", library])
        for line in out.splitlines():
            m = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
            if not m:
                continue
            asm = m.group(2).split(comment, 1)[0]
            asm = re.sub(r"<[^>]*>", "", asm).strip()
            if not asm or asm.startswith("."):
                continue
            mnemonic, _, operands = asm.partition("\t") if "\t" in asm else asm.partition(" ")
            mnemonic = mnemonic.strip()
            if BRANCH.match(mnemonic):
                # Branch targets and literal addresses: a label (llvm-mca follows no branch).
                operands = re.sub(r"(^|[\s,])(0x)?[0-9a-f]{3,}\s*$", r"\1.Ltarget", operands.strip())
            text[int(m.group(1), 16)] = (mnemonic + " " + operands.strip()).strip()
    return text


# --- Source lines ------------------------------------------------------------------------
def function_name(text):
    """The bare name of a demangled function: no scope, template arguments, parameters
    or return type ("bool velmora::fastLoopPass<A, false>(...)" -> "fastLoopPass")."""
    text = text.replace("(anonymous namespace)", "")
    depth, out = 0, ""
    for ch in text:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0:
            break
        elif depth == 0:
            out += ch
    return out.split("::")[-1].split()[-1] if out.split() else ""


def line_info(tool_prefix, library, addresses):
    """address -> [(function, file, line)] innermost first."""
    out = run([tool_prefix + "addr2line", "-a", "-f", "-i", "-C", "-e", library],
              stdin="\n".join(f"{a:#x}" for a in addresses) + "\n")
    info, current, pending = {}, None, None
    for line in out.splitlines():
        if re.match(r"^0x[0-9a-f]+$", line):
            current = int(line, 16)
            info[current] = []
            pending = None
        elif pending is None:
            pending = line
        else:
            m = re.match(r"^(.*):(\d+|\?)", line)
            name = function_name(pending)
            if m:
                info[current].append((name, os.path.basename(m.group(1)), m.group(2)))
            pending = None
    return info


def marker_lines(source_dir, file, texts):
    """The lines holding any of the texts in the file (the step as written in one
    revision or another, or in more than one place)."""
    for root, _, files in os.walk(source_dir):
        if file in files and "build" not in os.path.relpath(root, source_dir).split(os.sep):
            with open(os.path.join(root, file)) as f:
                lines = f.readlines()
            found = {str(n) for n, line in enumerate(lines, 1) if any(text in line for text in texts)}
            if found:
                return found
    # A revision written otherwise: that event is not counted (its statistics stay empty).
    print(f"pipeline.py: no line with any of {texts!r} in {file}", file=sys.stderr)
    return None


# Events counted per instant: (name, functions, file, marker texts, mnemonic pattern).
EVENTS = [
    ("knee", ("kneeDriveStep",), "cell_step.h",
     ["drive = (integral - s.drivePrevInt) /", "drive = (integral - L::get(s, &S::drivePrevInt)) /"], r"^v?f?div"),
    # A pass of the fast Newton iteration: the passes one by one, or the first pass of
    # every channel in one stretch.
    ("fast", ("fastLoopPass", "firstFastPass", "takeFirstPassReads"), "output_loop_step.h",
     ["q.w = w + q.step;", "const V next = w + step;", "r.next = w + r.step;"], r"^v?f?add"),
    # The slow passes: one channel, both in one register, or each channel's in scalar lanes.
    ("slow", ("solveNodes",), "output_loop_step.h",
     ["t = t + step;", "t = L::ifPositive(live, t + step, t);", "tk[k] = tk[k] + step;"], r"^v?f?add"),
]


# --- Register data flow for the chain ----------------------------------------------------
def regs_arm64(ops):
    out = []
    for r in re.findall(r"\b([xwvqdshb])(\d+)\b|\b(sp|wsp)\b", ops):
        if r[2]:
            out.append("sp")
        elif r[0] in "xw":
            out.append("r" + r[1])
        else:
            out.append("v" + r[1])
    return out


def regs_armhf(ops):
    out = []
    for kind, n in re.findall(r"\b([rsdq]|sp|lr)(\d*)\b", ops):
        if kind in ("sp", "lr"):
            out.append(kind)
        elif kind == "r":
            out.append("r" + n)
        elif kind == "s":
            out.append("d" + str(int(n) // 2))
        elif kind == "d":
            out.append("d" + n)
        elif kind == "q":
            out += ["d" + str(2 * int(n)), "d" + str(2 * int(n) + 1)]
    # register lists {r4, r5} and ranges {d8-d15}
    for a, b in re.findall(r"\bd(\d+)-d(\d+)", ops):
        out += ["d" + str(k) for k in range(int(a), int(b) + 1)]
    return out


X86_GPR = {}
for i, names in enumerate([("rax", "eax", "ax", "al"), ("rbx", "ebx", "bx", "bl"), ("rcx", "ecx", "cx", "cl"),
                           ("rdx", "edx", "dx", "dl"), ("rsi", "esi", "si", "sil"), ("rdi", "edi", "di", "dil"),
                           ("rbp", "ebp", "bp", "bpl"), ("rsp", "esp", "sp", "spl")]):
    for n in names:
        X86_GPR[n] = names[0]
for i in range(8, 16):
    for s in ("", "d", "w", "b"):
        X86_GPR[f"r{i}{s}"] = f"r{i}"


X86_ZEROING = {"xorl", "xorq", "xor", "subl", "subq", "sub", "pxor", "xorps", "xorpd",
               "vpxor", "vxorps", "vxorpd", "vpxord", "vpxorq"}


def regs_x86(ops):
    out = []
    for r in re.findall(r"%([a-z0-9]+)", ops):
        if r in X86_GPR:
            out.append(X86_GPR[r])
        elif re.match(r"[xyz]mm\d+", r):
            out.append("v" + r[3:])
    return out


def split_operands(ops):
    parts, depth, cur = [], 0, ""
    for ch in ops:
        if ch in "[({":
            depth += 1
        elif ch in "])}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def dataflow(target, asm):
    """(reads, writes, memory read key, memory write key) of one instruction; keys are
    the address expression (resolved against register versions by the caller)."""
    mnemonic, _, ops = asm.partition(" ")
    m = mnemonic.lower()
    parts = split_operands(ops)
    if target == "x86_64":
        regs = regs_x86
        mem = [p for p in parts if "(" in p]
        regular = [p for p in parts if "(" not in p and not p.startswith("$")]
        reads, writes = [], []
        for p in mem:
            reads += regs(p)
        if m.startswith(("j", "call", "ret", "nop", "push", "pop")):
            return reads + [r for p in regular for r in regs(p)] + (["flags"] if m.startswith("j") and m != "jmp" else []), [], None, None
        if m.startswith(("cmp", "test", "ucomi", "comi", "vucomi", "vcomi", "bt")):
            return reads + [r for p in regular for r in regs(p)], ["flags"], (mem[0] if mem else None), None
        dest = parts[-1] if parts else ""
        srcs = parts[:-1]
        for p in srcs:
            if "(" not in p:
                reads += regs(p)
        # lea computes an address and reads no memory
        read_mem = None if m.startswith("lea") else next((p for p in srcs if "(" in p), None)
        write_mem = dest if "(" in dest else None
        vex3 = m.startswith("v") and len(parts) >= 3
        if write_mem is None:
            writes += regs(dest)
            if not m.startswith(("mov", "lea", "vmov", "cvtt", "vcvtt")) and not (vex3 and not m.startswith(("vfm", "vfnm"))):
                reads += regs(dest)  # two-operand forms and fused forms (vfmadd..., vfnmadd...) read the destination
            if m.startswith(("cvtsi2", "cvtss2sd", "cvtsd2ss", "sqrts", "roundsd", "movsd", "movss")) and "(" not in srcs[0] if srcs else False:
                reads += regs(dest)  # merge into the low lane
        # A register xor'ed (or subtracted) with itself is zero whatever it held: the
        # processor breaks the dependency, so the instruction reads nothing.
        if m in X86_ZEROING and len(set(regular)) == 1 and len(regular) == len(parts):
            reads = []
        # The integer arithmetic writes the flags; lea and the SSE forms of the same
        # mnemonics (addpd, xorps, ...: an xmm operand) leave them as they were.
        if (m.startswith(("add", "sub", "and", "or", "xor", "inc", "dec", "neg", "shl", "shr", "sar", "imul"))
                and not any("%xmm" in p or "%ymm" in p for p in parts)):
            writes.append("flags")
        if m.startswith(("cmov", "set", "adc", "sbb")):
            reads.append("flags")
        return reads, writes, read_mem, write_mem

    regs = regs_arm64 if target == "arm64" else regs_armhf
    if target == "armhf":
        m = re.sub(r"\.(w|n|f64|f32|64|32|8|16|s32|u32)$", "", m)
        m = re.sub(r"\.(f64|f32|s32|u32|f64\.s32|s32\.f64|f32\.f64|f64\.f32)$", "", m)
    reads, writes = [], []
    mem = next((p for p in parts if p.startswith("[")), None)
    writeback = bool(mem) and (ops.rstrip().endswith("!") or parts[-1] != mem and parts.index(mem) < len(parts) - 1
                               and not parts[-1].startswith("[") and ("#" in parts[-1]) and m.startswith(("ldr", "str", "ldp", "stp", "ld1", "st1")))
    base = regs(mem.split(",")[0]) if mem else []
    if mem:
        reads += regs(mem)
        if writeback:
            writes += base
    nonmem = [p for p in parts if not p.startswith("[") and not p.startswith("#")]
    flags_r = ["flags"] if re.match(r"^(b\.|b(eq|ne|gt|ge|lt|le|hi|ls|mi|pl|vs|vc|cs|cc|hs|lo)$|csel|csinc|csinv|csneg|cset|fcsel|"
                                     r"ccmp|fccmp|adc|sbc|mov(eq|ne|gt|ge|lt|le|hi|ls|mi|pl)|vmov(eq|ne|gt|ge|lt|le|hi|ls|mi|pl)|"
                                     r"it)", m) else []
    if m.startswith(("b", "cb", "tb", "ret", "nop", "prfm", "pld", "it", "dmb")) and not m.startswith(("bic", "bif", "bit", "bsl", "bfi", "bfxil")):
        return [r for p in nonmem for r in regs(p)] + flags_r, (["lr"] if m.startswith("bl") else []), None, None
    if m.startswith(("cmp", "cmn", "tst", "fcmp", "fcmpe", "ccmp", "fccmp", "vcmp", "vcmpe", "teq")):
        return [r for p in nonmem for r in regs(p)] + flags_r, ["flags"], None, None
    if m == "vmrs":
        return ["fpflags"], ["flags"], None, None
    if m.startswith(("str", "stp", "stur", "st1", "vstr", "push", "vpush", "stm", "vstm")):
        if m.startswith(("push", "vpush", "stm", "vstm")):
            return [r for p in parts for r in regs(p)], ["sp"] if "push" in m else [], None, None
        return reads + [r for p in nonmem for r in regs(p)], writes, None, mem
    if m.startswith(("pop", "vpop")):
        return ["sp"], [r for p in parts for r in regs(p)] + ["sp"], None, None
    if m.startswith(("ldm", "vldm")):
        # "ldm r0, {r0, r1, r2, r3}": reads its base and writes the list, and the base
        # only with writeback ("r0!"); the stack pointer only where it is the base.
        base_reg = regs(parts[0].rstrip("!")) if parts else []
        listed = [r for p in parts[1:] for r in regs(p)]
        return base_reg, listed + (base_reg if parts and parts[0].endswith("!") else []), None, None
    if not nonmem:
        return reads, writes, None, None
    dest = regs(nonmem[0])
    if m.startswith(("ldp", "ldrd")) and len(nonmem) >= 2:
        dest = regs(nonmem[0]) + regs(nonmem[1])
        srcs = nonmem[2:]
    else:
        srcs = nonmem[1:]
    writes += dest
    reads += [r for p in srcs for r in regs(p)] + flags_r
    if m.startswith(("movk", "bsl", "bif", "bit", "ins", "fmla", "fmls", "vmla", "vmls", "vfma", "vfms", "bfi", "bfxil")) or \
            (m in ("mov", "fmov") and "[" in ops.split(",")[0]) or (target == "armhf" and m.startswith("vmov") and "[" in ops.split(",")[0]) or \
            (m.startswith(("ld1", "ld2", "ld3", "ld4")) and "}[" in ops.replace(" ", "")):
        # Lane inserts (a lane load "ld1 { v3.d }[1], [x11]" among them) keep the other lanes.
        reads += dest
    if flags_r and target == "armhf" and not m.startswith("it"):
        reads += dest  # a conditional instruction keeps the old value when it does not run
    if m.endswith("s") and m[:-1] in ("add", "sub", "and", "adc", "sbc", "neg", "bic"):
        writes.append("flags")
    if target == "armhf" and m in ("movs", "adds", "subs", "ands", "orrs", "lsls", "lsrs", "asrs"):
        writes.append("flags")
    if target == "armhf" and m.startswith("vcmp"):
        writes = ["fpflags"]
    if m.startswith("ld") or m.startswith("vldr"):
        return reads, writes, mem, None
    return reads, writes, None, None


# What a base register holds, where the trace shows it: the stack pointer plus a
# constant ("add r3, sp, #1080" on armhf, whose VFP loads reach only 1,020 bytes;
# "add x1, sp, #272"; "lea 272(%rsp), %rax"), or a pointer loaded from a stack slot
# ("ldr r3, [sp, #704]", "ldr x0, [sp, #1224]", "movq 48(%rsp), %rax").
SP_ALIAS = {
    "armhf": re.compile(r"^add(?:\.w)?\s+(r\d+),\s*sp,\s*#(-?\d+)$"),
    "arm64": re.compile(r"^add\s+(x\d+),\s*sp,\s*#?(-?\d+)$"),
    "x86_64": re.compile(r"^leaq?\s+(-?\d+)?\(%rsp\),\s*%(r\w+)$"),
}
POINTER_LOAD = {
    "armhf": re.compile(r"^ldr(?:\.w)?\s+(r\d+),\s*(\[[^\]]*\])$"),
    "arm64": re.compile(r"^ldr\s+(x\d+),\s*(\[[^\]]*\])$"),
    "x86_64": re.compile(r"^movq?\s+(-?\d*\(%rsp\)),\s*%(r\w+)$"),
}
ARM_ADDRESS = re.compile(r"^\[\s*(\w+)\s*(?:,\s*#?(-?\d+)\s*)?\]!?$")
X86_ADDRESS = re.compile(r"^(-?\d+)?\(%(\w+)\)$")


def base_and_offset(target, text):
    """(base register, constant offset) of a simple address, else None."""
    if target == "x86_64":
        m = X86_ADDRESS.match(text.strip())
        return (X86_GPR.get(m.group(2), m.group(2)), int(m.group(1) or 0)) if m else None
    m = ARM_ADDRESS.match(text.strip())
    if not m:
        return None
    regs = regs_of(target, m.group(1))
    return (regs[0] if regs else m.group(1), int(m.group(2) or 0))


def chain(target, sequence, latency, iterations):
    """Completion time of each frame when `iterations` frames of the sequence run one
    after another with unlimited issue: only the data dependencies (registers, flags,
    and stores to the loads of the same address) and the model's latencies count.

    An address is the same from frame to frame when its base holds the same value, not
    only the same register version: a stack slot however the code reaches it (sp plus an
    offset, or a register set to sp plus a constant), and a field of a record whose
    pointer each frame loads afresh from the same unchanged stack slot. Without that, the
    state a kernel carries through memory would lose its dependency on the frame before
    wherever the compiler reloads the pointer to it."""
    stack = "rsp" if target == "x86_64" else "sp"
    ready = collections.defaultdict(int)
    version = collections.defaultdict(int)
    memory = {}
    slot_version = collections.defaultdict(int)  # stores to each stack offset so far
    holds = {}  # register -> ("stack", offset) or ("loaded", offset, slot version)
    ends = []
    flow = [dataflow(target, asm) for asm in sequence]
    defines = []
    for asm in sequence:
        text = asm.strip()
        m = SP_ALIAS[target].match(text)
        if m:
            reg, off = (m.group(2), m.group(1)) if target == "x86_64" else (m.group(1), m.group(2))
            defines.append(("stack", regs_of(target, "%" + reg if target == "x86_64" else reg)[0], int(off or 0)))
            continue
        m = POINTER_LOAD[target].match(text)
        if m:
            reg, address = (m.group(2), m.group(1)) if target == "x86_64" else (m.group(1), m.group(2))
            defines.append(("loaded", regs_of(target, "%" + reg if target == "x86_64" else reg)[0], address))
            continue
        defines.append(None)

    def slot_of(text):
        at = base_and_offset(target, text)
        if at is None:
            return None
        base, off = at
        if base == stack:
            return off
        held = holds.get(base)
        if held and held[0] == "stack":
            return held[1] + off
        return None

    def key_of(text):
        slot = slot_of(text)
        if slot is not None:
            return ("stack", version[stack], slot)
        at = base_and_offset(target, text)
        if at is not None and at[0] in holds:
            return ("record", holds[at[0]], at[1])
        return (text, tuple(version[r] for r in regs_of(target, text)))

    for _ in range(iterations):
        end = 0
        for (reads, writes, rmem, wmem), lat, define in zip(flow, latency, defines):
            start = max([ready[r] for r in reads] + [0])
            if rmem is not None:
                start = max(start, memory.get(key_of(rmem), 0))
            done = start + lat
            held = None
            if define and define[0] == "stack":
                held = ("stack", define[2])
            elif define:
                slot = slot_of(define[2])
                if slot is not None:
                    held = ("loaded", slot, slot_version[slot])
            if wmem is not None:
                memory[key_of(wmem)] = done
                slot = slot_of(wmem)
                if slot is not None:
                    slot_version[slot] += 1
            for r in writes:
                ready[r] = done
                version[r] += 1
                holds.pop(r, None)
            if held:
                holds[define[1]] = held
            end = max(end, done)
        ends.append(end)
    return ends


def regs_of(target, text):
    return {"arm64": regs_arm64, "armhf": regs_armhf, "x86_64": regs_x86}[target](text)


# --- llvm-mca ----------------------------------------------------------------------------
def mca(target, model, asm_path, noalias=True, info=False):
    cmd = [MCA, "-mtriple=" + TOOLS[target]["triple"], "-mcpu=" + model, *TOOLS[target]["attr"],
           "-iterations=100", "-bottleneck-analysis", asm_path]
    if not noalias:
        cmd.insert(1, "-noalias=false")
    if info:
        cmd = [MCA, "-mtriple=" + TOOLS[target]["triple"], "-mcpu=" + model, *TOOLS[target]["attr"],
               "-iterations=1", "-instruction-info", "-resource-pressure=0", asm_path]
    return run(cmd)


def mca_cycles(out):
    m = re.search(r"Total Cycles:\s+(\d+)", out)
    return int(m.group(1)) / 100.0 if m else float("nan")


def mca_latencies(out, count):
    lines = out.splitlines()
    try:
        head = next(i for i, l in enumerate(lines) if "Instructions:" in l and "[1]" in l)
    except StopIteration:
        return None
    lat = []
    for l in lines[head + 1:]:
        m = re.match(r"^\s*(\d+)\s+(\d+)\s+", l)
        if not m:
            break
        lat.append(int(m.group(2)))
    return lat if len(lat) == count else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", required=True, choices=TOOLS)
    ap.add_argument("--library", required=True)
    ap.add_argument("--trace", required=True)
    ap.add_argument("--frames", type=int, required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--label", default="current")
    ap.add_argument("--out", required=True)
    ap.add_argument("--source", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    a = ap.parse_args()
    tool = TOOLS[a.target]
    os.makedirs(a.out, exist_ok=True)
    tag = f"{a.label}.{a.target}.{a.case}"

    blocks, seq = load_trace(a.trace)
    funcs, thumb = functions(tool["prefix"], a.library)
    if a.target == "armhf" and not thumb:
        # A library built in the ARM state (-marm): its frames are A32, which llvm-mca
        # must not read as Thumb-2.
        tool["triple"] = "armv7-linux-gnueabihf"
    count = collections.Counter(seq)
    by_func = collections.Counter()
    func_of = {}
    for b, (address, sizes) in enumerate(blocks):
        f = owner(funcs, address)
        func_of[b] = f
        if f:
            by_func[f] += count[b] * len(sizes)
    # The frame loop's function: of those with a block run exactly once a frame, the
    # one that executes the most (a kernel that calls per-sample steps out of line
    # runs its frame loop in the caller).
    looping = {func_of[b] for b in range(len(blocks)) if func_of[b] and count[b] == a.frames}
    if not looping:
        raise SystemExit(f"pipeline.py: no block runs once a frame ({a.frames} frames)")
    kernel = max(looping, key=lambda f: by_func[f])
    kernel_blocks = [b for b in range(len(blocks)) if func_of[b] == kernel]
    cuts = {b for b in kernel_blocks if count[b] == a.frames}
    cut = next(b for b in seq if b in cuts)
    positions = [i for i, b in enumerate(seq) if b == cut]
    frames = [tuple(seq[positions[k]:positions[k + 1]]) for k in range(len(positions) - 1)]
    demangled = run(["c++filt"], stdin=kernel[2] + "\n").strip()
    print(f"kind=kernel target={a.target} label={a.label} case={a.case} function=\"{demangled[:120]}\" "
          f"frames={len(frames)} blocks={len(kernel_blocks)}")

    # Events per instant from the source lines of the kernel's instructions.
    used = sorted({b for fr in set(frames) for b in fr})
    addresses = sorted({x for b in used for x in insn_addresses(blocks[b])})
    text = disassemble(a.library, a.target, thumb,
                       sorted({(func_of[b][0], func_of[b][1]) for b in used if func_of[b]}))
    info = line_info(tool["prefix"], a.library, addresses)
    markers = [(name, fn, file, marker_lines(a.source, file, mark), re.compile(pat))
               for name, fn, file, mark, pat in EVENTS]
    markers = [m for m in markers if m[3] is not None]
    block_events = {}
    instants = []
    for b in used:
        ev = []
        for x in insn_addresses(blocks[b]):
            chain_ = info.get(x) or []
            # A step written with the lanes' operators (model/lanes.h) is the caller's line.
            while chain_ and chain_[0][1] == "lanes.h":
                chain_ = chain_[1:]
            asm = text.get(x, "")
            for name, fn, file, line, pat in markers:
                if chain_ and chain_[0][0] in fn and chain_[0][1] == file and chain_[0][2] in line and \
                        pat.match(asm.split(" ")[0].lower()):
                    # The instant: the inlined call sites above the step, channel copies alike.
                    key = tuple((c[0], c[2]) for c in chain_[1:])
                    if key not in instants:
                        instants.append(key)
                    # A step in SIMD lanes (both channels in one register) counts per lane.
                    lanes = 2 if re.search(r"\.2d\b", asm) or re.match(r"^v?[a-z]+pd\b", asm) else 1
                    ev += [(name, key)] * lanes
        block_events[b] = ev
    instants.sort(key=lambda k: [int(l) if l.isdigit() else 0 for _, l in reversed(k)])
    # Keys that differ only below the frame loop (the channel copies of one instant) are
    # one instant: group by the outermost differing call site.
    n_inst = 2
    groups = {}
    if instants:
        depth = 0
        while depth < min(len(k) for k in instants) and len({k[len(k) - 1 - depth] for k in instants}) == 1:
            depth += 1
        sites = sorted({k[len(k) - 1 - depth] if depth < len(k) else k[0] for k in instants},
                       key=lambda s: int(s[1]) if s[1].isdigit() else 0)
        for k in instants:
            site = k[len(k) - 1 - depth] if depth < len(k) else k[0]
            groups[k] = sites.index(site)
        n_inst = max(len(sites), 1)

    stats = collections.Counter()
    frame_kind = {}
    per_frame = collections.Counter(frames)
    for fr, n in per_frame.items():
        counts = [collections.Counter() for _ in range(n_inst)]
        for b in fr:
            for name, key in block_events.get(b, ()):
                counts[groups.get(key, 0)][name] += 1
        for c in counts:
            stats[("instant", c["fast"], c["slow"] > 0, c["knee"])] += n
        knee = sum(c["knee"] for c in counts)
        one_pass = all(c["fast"] == 2 and c["slow"] == 0 for c in counts)
        kind = "P0" if one_pass and knee == 0 else "P1" if one_pass and knee == 2 * n_inst else "other"
        frame_kind[fr] = kind
        stats[("frame", kind)] += n
    total_instants = sum(v for k, v in stats.items() if k[0] == "instant")
    one = sum(v for k, v in stats.items() if k[0] == "instant" and k[1] == 2 and not k[2])
    slow = sum(v for k, v in stats.items() if k[0] == "instant" and k[2])
    knee = [sum(v for k, v in stats.items() if k[0] == "instant" and k[3] == j) for j in range(3)]
    passes = collections.Counter()
    for k, v in stats.items():
        if k[0] == "instant":
            passes[k[1]] += v
    pass_text = ",".join(f"{p}:{v}" for p, v in sorted(passes.items()))
    kinds = {k: stats[("frame", k)] for k in ("P0", "P1", "other")}
    if len(markers) < len(EVENTS) or not any(name == "fast" for ev in block_events.values() for name, _ in ev):
        # Source written otherwise (an older revision): no path statistics, no P0 or P1.
        print(f"kind=path target={a.target} label={a.label} case={a.case} frames={len(frames)} events=none "
              f"distinct_paths={len(per_frame)}")
        frame_kind = {fr: "other" for fr in per_frame}
    else:
        print(f"kind=path target={a.target} label={a.label} case={a.case} frames={len(frames)} instants={total_instants} "
              f"instant_groups={n_inst} one_fast_pass_each={one} slow_instants={slow} knee0={knee[0]} knee1={knee[1]} "
              f"knee2={knee[2]} fast_passes=\"{pass_text}\" p0_frames={kinds['P0']} p1_frames={kinds['P1']} "
              f"other_frames={kinds['other']} distinct_paths={len(per_frame)}")

    # The frames handed to the model: the commonest of P0 and P1, and the commonest paths
    # of the case weighted by how often each ran (covering most frames).
    chosen = []
    for kind in ("P0", "P1"):
        best = [fr for fr, _ in per_frame.most_common() if frame_kind[fr] == kind]
        if best:
            chosen.append((kind, best[0], per_frame[best[0]]))
    covered = 0
    for k, (fr, n) in enumerate(per_frame.most_common(8)):
        chosen.append((f"mix{k}", fr, n))
        covered += n
    mix = collections.defaultdict(float)
    for kind, fr, n in chosen:
        sequence = [text.get(x, "nop") for b in fr for x in insn_addresses(blocks[b])]
        path = os.path.join(a.out, f"{tag}.{kind}.s")
        with open(path, "w") as f:
            f.write(".Ltarget:\n" + "\n".join(sequence) + "\n")
        stack = sum(1 for s in sequence if STACK.search(s))
        fields = [f"kind=mca target={a.target} label={a.label} case={a.case} path={kind} share={n / len(frames):.4f} "
                  f"insns={len(sequence)} stack_refs={stack}"]
        for model in tool["models"]:
            try:
                out = mca(a.target, model, path)
                cycles = mca_cycles(out)
                pess = mca_cycles(mca(a.target, model, path, noalias=False))
                lat = mca_latencies(mca(a.target, model, path, info=True), len(sequence))
            except subprocess.CalledProcessError as e:
                print(f"pipeline.py: llvm-mca failed on {path} ({model}): {e.stderr.strip()[:300]}", file=sys.stderr)
                continue
            with open(os.path.join(a.out, f"{tag}.{kind}.{model}.mca.txt"), "w") as f:
                f.write(out)
            floor = rec = float("nan")
            if lat:
                ends = chain(a.target, sequence, lat, 1)
                floor = ends[0]
                ends = chain(a.target, sequence, lat, 12)
                rec = (ends[-1] - ends[5]) / 6.0
            fields.append(f"{model}={cycles:.0f} {model}_noalias_false={pess:.0f} {model}_chain={floor:.0f} "
                          f"{model}_recurrence={rec:.0f}")
            if kind.startswith("mix"):
                mix[model] += cycles * n
        print(" ".join(fields))
    # The case as it ran: consecutive frames from the middle of the trace, every path in
    # its place, through llvm-mca once.
    start = len(frames) // 2
    window = frames[start:start + WINDOW]
    sequence = [text.get(x, "nop") for fr in window for b in fr for x in insn_addresses(blocks[b])]
    path = os.path.join(a.out, f"{tag}.window.s")
    with open(path, "w") as f:
        f.write(".Ltarget:\n" + "\n".join(sequence) + "\n")
    fields = []
    for model in tool["models"]:
        try:
            out = run([MCA, "-mtriple=" + tool["triple"], "-mcpu=" + model, *tool["attr"], "-iterations=1", path])
        except subprocess.CalledProcessError as e:
            print(f"pipeline.py: llvm-mca failed on {path} ({model}): {e.stderr.strip()[:300]}", file=sys.stderr)
            continue
        m = re.search(r"Total Cycles:\s+(\d+)", out)
        fields.append(f"{model}={int(m.group(1)) / len(window):.0f}" if m else f"{model}=nan")
    print(f"kind=window target={a.target} label={a.label} case={a.case} frames={len(window)} "
          f"insns_per_frame={len(sequence) / len(window):.0f} " + " ".join(fields))
    if covered:
        print(f"kind=mix target={a.target} label={a.label} case={a.case} covered={covered / len(frames):.4f} " +
              " ".join(f"{m}={v / covered:.0f}" for m, v in mix.items()))


if __name__ == "__main__":
    main()
