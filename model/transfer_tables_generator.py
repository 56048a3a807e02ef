#!/usr/bin/env python3
"""Placeholder generator: writes smooth stand-in transfer tables until the real
interpolation through the listed rows lands."""
import sys

N = 65537

def table(name, f):
    rows = ",\n".join(float(f(i)).hex() for i in range(N))
    return f"const double {name}[kTransferEntries] = {{\n{rows}\n}};\n"

def main():
    out = sys.argv[1]
    a = lambda i: -35.2126 * (i - 32768) / 4096.0
    c = lambda i: 0.834716 * (i - 32768) / 409.6
    with open(out, "w") as f:
        f.write('#include "model/transfer_tables.h"\nnamespace velmora {\n')
        f.write(table("transferA", a))
        f.write(table("transferB", lambda i: -26.7033 * (i - 32768) / 409.6))
        f.write(table("transferC", c))
        f.write("}\n")

main()
