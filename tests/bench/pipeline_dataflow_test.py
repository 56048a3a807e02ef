#!/usr/bin/env python3
"""bench/pipeline.py's register data flow and its dependency chains: the instructions
whose forms hide an operand (the accumulator of a fused step, the lanes a lane load
keeps), a chain that must run through them, and the path statistics' event markers
in the functions named for them. Usage: pipeline_dataflow_test.py
PIPELINE_PY."""
import importlib.util
import sys

# bench/pipeline.py is a script, not an installed module: load it from its path.
loader_entry = importlib.util.spec_from_file_location("pipeline", sys.argv[1])
pipeline = importlib.util.module_from_spec(loader_entry)
loader_entry.loader.exec_module(pipeline)

failures = []


def check(what, ok):
    if not ok:
        failures.append(what)


# (target, instruction, registers it must read, registers it must write)
FLOW = [
    ("x86_64", "vfmadd231sd 1008(%rsp), %xmm2, %xmm0", {"v0", "v2", "rsp"}, {"v0"}),
    ("x86_64", "vfnmadd231sd 1008(%rsp), %xmm2, %xmm0", {"v0", "v2", "rsp"}, {"v0"}),
    ("x86_64", "vfnmsub132sd %xmm1, %xmm14, %xmm5", {"v1", "v14", "v5"}, {"v5"}),
    ("x86_64", "vmulsd %xmm2, %xmm6, %xmm0", {"v2", "v6"}, {"v0"}),
    ("x86_64", "mulsd %xmm2, %xmm0", {"v2", "v0"}, {"v0"}),
    ("arm64", "ld1 { v3.d }[1], [x11]", {"v3", "r11"}, {"v3"}),
    ("arm64", "fmov v0.d[1], x1", {"v0", "r1"}, {"v0"}),
    ("arm64", "mov v1.d[1], v2.d[0]", {"v1", "v2"}, {"v1"}),
    ("arm64", "fmla v5.2d, v0.2d, v6.d[0]", {"v0", "v5", "v6"}, {"v5"}),
    ("arm64", "fmadd d0, d1, d2, d3", {"v1", "v2", "v3"}, {"v0"}),
    ("arm64", "ldr d3, [x2, x3, lsl #3]", {"r2", "r3"}, {"v3"}),
    ("armhf", "ldm r0, {r0, r1, r2, r3}", {"r0"}, {"r0", "r1", "r2", "r3"}),
    ("armhf", "vldm r3, {d0-d3}", {"r3"}, {"d0", "d1", "d2", "d3"}),
    ("armhf", "pop {r4, r5, pc}", {"sp"}, {"sp", "r4", "r5"}),
]
for target, asm, must_read, must_write in FLOW:
    reads, writes, _, _ = pipeline.dataflow(target, asm)
    check(f"{target} {asm!r} reads {sorted(set(reads))}, must read {sorted(must_read)}", must_read <= set(reads))
    check(f"{target} {asm!r} writes {sorted(set(writes))}, must write {sorted(must_write)}",
          must_write <= set(writes))

# A zeroing idiom reads nothing: a sum that starts at +0 does not wait for the register's
# last writer. The same mnemonics with two different registers still read both.
for asm, must_read in [("vxorpd %xmm3, %xmm3, %xmm3", set()), ("xorl %eax, %eax", set()),
                       ("pxor %xmm1, %xmm1", set()), ("vxorpd %xmm2, %xmm3, %xmm3", {"v2", "v3"}),
                       ("xorl %ecx, %eax", {"rcx", "rax"}), ("subq %rdx, %rax", {"rdx", "rax"})]:
    reads, writes, _, _ = pipeline.dataflow("x86_64", asm)
    check(f"{asm!r} reads {sorted(set(reads))}, must read {sorted(must_read)}", set(reads) == must_read)
    check(f"{asm!r} writes {writes}, must write its destination", len(writes) > 0)

# Only the integer arithmetic writes the flags: an SSE operation of the same mnemonic
# stem, or a lea, between a compare and its branch leaves the compare's flags.
for asm, writes_flags in [("addq $8, %rax", True), ("andl %ecx, %eax", True), ("xorl %eax, %eax", True),
                          ("leaq 8(%rsp), %rax", False), ("xorps %xmm1, %xmm1", False),
                          ("addpd %xmm2, %xmm0", False), ("andnpd %xmm3, %xmm1", False),
                          ("subsd %xmm2, %xmm0", False), ("orps %xmm2, %xmm0", False)]:
    _, writes, _, _ = pipeline.dataflow("x86_64", asm)
    check(f"{asm!r} writes {writes}: flags written must be {writes_flags}", ("flags" in writes) == writes_flags)

# A load of several registers writes the stack pointer only when it pops or writes back
# into it: otherwise every stack slot stored before it would seem another slot after it,
# and the state carried through the stack would lose its dependency on the frame before.
for asm, writes_sp in [("ldm r0, {r0, r1, r2, r3}", False), ("vldm r3, {d0-d3}", False),
                       ("ldm r2!, {r4, r5}", False), ("ldm sp!, {r4, r5}", True), ("pop {r4, r5, pc}", True),
                       ("vpop {d8-d15}", True)]:
    _, writes, _, _ = pipeline.dataflow("armhf", asm)
    check(f"{asm!r} writes {writes}: the stack pointer written must be {writes_sp}", ("sp" in writes) == writes_sp)

# A whole-vector load does not keep the old lanes: no false dependency on them.
reads, _, _, _ = pipeline.dataflow("arm64", "ld1 { v3.2d }, [x1]")
check(f"whole-vector ld1 reads {reads}, must not read v3", "v3" not in reads)

# A carried value whose only path to the next frame is a fused step's accumulator: the
# recurrence per frame is the sum of the latencies on that path, not the short side.
CHAINS = [
    ("x86_64", ["vmulsd %xmm1, %xmm1, %xmm0",                      # 3
                "vfnmadd231sd 16(%rsp), %xmm2, %xmm0",             # 5: xmm0 carried through
                "vmovsd %xmm0, %xmm0, %xmm1"], [3, 5, 1], 9),
    ("arm64", ["fmul d3, d1, d1",                                  # 4: lane 0 of v3
               "ld1 { v3.d }[1], [x11]",                          # 5: keeps lane 0
               "fadd v1.2d, v3.2d, v3.2d"], [4, 5, 3], 12),
]
# State carried through memory whose address the frame forms afresh: a stack slot beyond
# a VFP load's reach through "add r3, sp, #1080", and a record field through a pointer
# reloaded from an unchanged stack slot each frame. The store of one frame feeds the load
# of the next, so the recurrence is the whole path; a register written between the
# pointer's reloads (another record) breaks it.
CHAINS += [
    ("armhf", ["add.w r3, sp, #1080",
               "vldr d0, [r3]",                                     # 5: last frame's store
               "vmul.f64 d0, d0, d0",                               # 5
               "add.w r2, sp, #1080",
               "vstr d0, [r2]"], [1, 5, 5, 1, 1], 11),
    ("armhf", ["ldr r3, [sp, #704]",
               "vldr d0, [r3, #160]",                               # 5: last frame's store
               "vmul.f64 d0, d0, d0",                               # 5
               "vstr d0, [r3, #160]"], [3, 5, 5, 1], 11),
    ("arm64", ["ldr x0, [sp, #1224]",
               "ldr d0, [x0, #16]",                                 # 4
               "fmul d0, d0, d0",                                   # 4
               "str d0, [x0, #16]"], [4, 4, 4, 1], 9),
    ("x86_64", ["movq 48(%rsp), %rax",
                "vmovsd 16(%rax), %xmm0",                           # 5
                "vmulsd %xmm0, %xmm0, %xmm0",                       # 3
                "vmovsd %xmm0, 16(%rax)"], [5, 5, 3, 1], 9),
    ("x86_64", ["leaq 1080(%rsp), %rax",
                "vmovsd (%rax), %xmm0",                             # 5
                "vmulsd %xmm0, %xmm0, %xmm0",                       # 3
                "vmovsd %xmm0, 1080(%rsp)"], [1, 5, 3, 1], 9),
]
for target, seq, lat, per_frame in CHAINS:
    ends = pipeline.chain(target, seq, lat, 6)
    rec = (ends[-1] - ends[2]) / 3.0
    check(f"{target} recurrence {rec} per frame of {seq}, must be {per_frame}", rec == per_frame)

# A pointer reloaded from a slot that the frame stores anew is another record: no
# dependency from the old one's field.
seq = ["ldr r3, [sp, #704]", "vldr d0, [r3, #160]", "vmul.f64 d0, d0, d0", "vstr d0, [r3, #160]",
       "str r4, [sp, #704]"]
ends = pipeline.chain("armhf", seq, [3, 5, 5, 1, 1], 6)
rec = (ends[-1] - ends[2]) / 3.0
check(f"a re-stored pointer slot gives recurrence {rec}, must be 0 (frames independent)", rec == 0)

# Each counted event's marker must stand in one of the functions named for it in the
# sources beside the script: a step moved into another function would otherwise count
# nowhere, and the path statistics would quietly find no P0 or P1 frames.
import os
import re
source = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[1])))
definition = re.compile(r"^(?:\[\[[^\]]*\]\]\s*)?inline\b[^(]*?\b(\w+)(?:<[^>]*>)?\(")
for name, functions, file, texts, _ in pipeline.EVENTS:
    lines = pipeline.marker_lines(source, file, texts) or set()
    path = next((os.path.join(r, file) for r, _, fs in os.walk(source) if file in fs and "build" not in r), None)
    text = open(path).read().splitlines() if path else []
    owners = set()
    for n in lines:
        for k in range(int(n) - 1, -1, -1):
            m = definition.match(text[k])
            if m:
                owners.add(m.group(1))
                break
    check(f"event {name}: marker lines {sorted(lines)} of {file} lie in {sorted(owners)}, must lie in one of {functions}",
          bool(owners) and owners <= set(functions))

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
