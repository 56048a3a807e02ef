#!/usr/bin/env python3
"""Compares the artefacts that the test suites of the three targets wrote: every
artefact present in the native build must be byte-identical in the armhf and arm64
builds. Usage: compare_targets.py BUILD_ROOT (the folder holding native, armhf, arm64)."""
import os
import sys

def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "build"
    native = os.path.join(root, "native", "artefacts")
    names = sorted(os.listdir(native)) if os.path.isdir(native) else []
    if not names:
        print("compare_targets: no artefacts in", native)
        return 1
    failed = 0
    compared = 0
    for target in ("armhf", "arm64"):
        folder = os.path.join(root, target, "artefacts")
        for name in names:
            other = os.path.join(folder, name)
            if not os.path.exists(other):
                print(f"compare_targets: {target} wrote no {name}")
                failed += 1
                continue
            a = open(os.path.join(native, name), "rb").read()
            b = open(other, "rb").read()
            compared += 1
            if a != b:
                first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
                print(f"compare_targets: {name} differs between native and {target} "
                      f"(sizes {len(a)} and {len(b)}, first differing byte {first})")
                failed += 1
    print(f"compare_targets: {compared - failed} passed, {failed} failed")
    return 1 if failed else 0

sys.exit(main())
