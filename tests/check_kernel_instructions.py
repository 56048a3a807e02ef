#!/usr/bin/env python3
"""Checks that a built plug-in library keeps its extended instructions inside the block
kernels chosen at run time.

    check_kernel_instructions.py OBJDUMP LIBRARY MACHINE KERNEL...

The library is disassembled with its own symbols (it is not stripped, so local
functions are named). Every function whose symbol contains one of the KERNEL texts may
use the instructions of the processor features those kernels are compiled for; any
other function may use only the baseline of the deliverable:

  X86-64  baseline x86-64 (SSE2): no VEX- or EVEX-encoded instruction (FMA, AVX: every
          v-prefixed mnemonic) and no ymm or zmm register.
  ARM     ARMv7-A with VFPv3-D16: no VFPv4 fused multiply-add (vfma, vfms, vfnma,
          vfnms), no NEON (or later) instruction, no q register and no d16 to d31
          (except in the unwinder's routines for frames that saved d16-d31).

It also fails when a KERNEL names no function, or the kernels together use none of the
extended instructions: a scan that cannot see the kernels proves nothing.
Exit status 0 when clean, 1 on findings, 2 when the library cannot be read.
"""
import re
import subprocess
import sys

X86_PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "lock", "notrack", "bnd", "data16",
                "addr32", "cs", "ds", "es", "ss", "fs", "gs", "{vex}", "{vex3}", "{evex}"}

# The instructions of VFPv3 (as GNU objdump writes them in unified syntax).
VFP_BASES = {"vabs", "vadd", "vcmp", "vcmpe", "vcvt", "vcvtr", "vdiv", "vldm", "vldmia",
             "vldmdb", "vldr", "vmla", "vmls", "vmov", "vmrs", "vmsr", "vmul", "vneg", "vnmla",
             "vnmls", "vnmul", "vpop", "vpush", "vsqrt", "vstm", "vstmia", "vstmdb", "vstr",
             "vsub"}
VFPV4_BASES = {"vfma", "vfms", "vfnma", "vfnms"}
CONDITIONS = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge",
              "lt", "gt", "le", "al"}
# Type suffixes VFP uses: floating point, conversions to and from integers (also
# fixed point), and .32 for a move between a core register and half a d register.
VFP_TYPES = {"", "f64", "f32", "32"} | {
    f"{a}.{b}" for a in ("f64", "f32") for b in ("f64", "f32", "s32", "u32", "s16", "u16")
} | {f"{a}.{b}" for a in ("s32", "u32", "s16", "u16") for b in ("f64", "f32")}
# The C++ runtime's unwinder (libgcc, linked in) has routines that save and restore
# d16-d31; it calls them only for a frame whose unwind table says it saved those
# registers, which no code built for VFPv3-D16 has.
ARM_RUNTIME_EXEMPT = {"__gnu_Unwind_Save_VFP_D_16_to_31", "__gnu_Unwind_Restore_VFP_D_16_to_31"}
Q_REGISTER = re.compile(r"\bq([0-9]|1[0-5])\b")
D_REGISTER = re.compile(r"\bd([0-9]|[12][0-9]|3[01])\b")
HIGH_D_REGISTER = re.compile(r"\bd(1[6-9]|2[0-9]|3[01])\b")
S_REGISTER = re.compile(r"\bs([0-9]|[12][0-9]|3[01])\b")

FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(.*)$")


def x86_finding(text):
    """Why an x86-64 instruction is beyond the baseline, or None."""
    tokens = text.split()
    while tokens and tokens[0] in X86_PREFIXES:
        tokens = tokens[1:]
    if not tokens:
        return None
    mnemonic = tokens[0]
    if mnemonic.startswith("v"):
        return "VEX/EVEX-encoded (FMA, AVX)"
    if "%ymm" in text or "%zmm" in text:
        return "ymm/zmm register"
    return None


def arm_base(mnemonic):
    """The mnemonic without its condition code and its type suffix, and the suffix."""
    base, _, suffix = mnemonic.partition(".")
    known = VFP_BASES | VFPV4_BASES
    if base not in known and len(base) > 2 and base[-2:] in CONDITIONS and base[:-2] in known:
        base = base[:-2]
    return base, suffix


def arm_finding(text):
    """Why an ARM instruction is beyond ARMv7-A with VFPv3-D16, or None."""
    fields = text.split("\t")
    mnemonic = fields[0].strip()
    operands = fields[1].split("@")[0].split(";")[0] if len(fields) > 1 else ""
    if not mnemonic.startswith("v"):
        return None
    base, suffix = arm_base(mnemonic)
    if base in VFPV4_BASES:
        return "VFPv4 fused multiply-add"
    if base not in VFP_BASES or suffix not in VFP_TYPES or Q_REGISTER.search(operands):
        return "NEON (or beyond VFPv3)"
    # Single precision on d registers is NEON's; VFP's single precision is on s
    # registers (a conversion mixes both).
    if suffix == "f32" and D_REGISTER.search(operands) and not S_REGISTER.search(operands):
        return "NEON (single precision on d registers)"
    if HIGH_D_REGISTER.search(operands):
        return "register d16-d31 (VFPv3-D16 has d0-d15)"
    return None


def main(argv):
    if len(argv) < 5:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    objdump, library, machine, kernels = argv[1], argv[2], argv[3], argv[4:]
    if machine == "X86-64":
        finding = x86_finding
    elif machine == "ARM":
        finding = arm_finding
    else:
        print(f"check_kernel_instructions: no rules for {machine}", file=sys.stderr)
        return 2
    try:
        listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", library], check=True,
                                 capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"check_kernel_instructions: cannot disassemble {library}: {e}", file=sys.stderr)
        return 2

    exempt = ARM_RUNTIME_EXEMPT if machine == "ARM" else set()
    function = None
    in_kernel = False
    kernel_functions = {k: 0 for k in kernels}
    kernel_extended = 0
    findings = {}  # function -> [(reason, instruction)]
    for line in listing.splitlines():
        m = FUNCTION.match(line)
        if m:
            function = m.group(1)
            matched = [k for k in kernels if k in function]
            for k in matched:
                kernel_functions[k] += 1
            in_kernel = bool(matched)
            continue
        m = INSTRUCTION.match(line)
        if not m or function is None or m.group(1).startswith("."):
            continue
        reason = finding(m.group(1))
        if not reason:
            continue
        if in_kernel:
            kernel_extended += 1
        elif function not in exempt:
            findings.setdefault(function, []).append((reason, m.group(1).replace("\t", " ").strip()))

    status = 0
    for k, count in kernel_functions.items():
        if count == 0:
            print(f"check_kernel_instructions: no function of {library} is named after kernel {k}")
            status = 1
    if kernels and kernel_extended == 0:
        print(f"check_kernel_instructions: the kernels {' '.join(kernels)} use no extended instruction: "
              "the scan does not see them")
        status = 1
    if findings:
        total = sum(len(v) for v in findings.values())
        print(f"check_kernel_instructions: {total} instructions beyond the {machine} baseline in "
              f"{len(findings)} function{'s' if len(findings) > 1 else ''} outside the kernels {' '.join(kernels)}:")
        for function, items in sorted(findings.items(), key=lambda kv: -len(kv[1])):
            reasons = sorted({r for r, _ in items})
            print(f"  {function}: {len(items)} ({'; '.join(reasons)}), first: {items[0][1]}")
        status = 1
    if status == 0:
        print(f"check_kernel_instructions: ok: {kernel_extended} extended instructions, all inside "
              f"{sum(kernel_functions.values())} kernel functions ({' '.join(kernels)})")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
