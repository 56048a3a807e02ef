#!/usr/bin/env python3
"""The manual page documents every option velmora-render's --help lists.

  check_manual.py VELMORA_RENDER MANUAL_PAGE

MANUAL_PAGE is the roff source (tools/velmora-render/doc/velmora-render.1) or its .gz.
"""
import gzip
import re
import subprocess
import sys

tool, manual = sys.argv[1:3]
help_text = subprocess.run([tool, "--help"], check=True, capture_output=True, text=True).stdout
options = sorted(set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", help_text)))
raw = gzip.open(manual, "rt").read() if manual.endswith(".gz") else open(manual).read()
# roff writes a minus sign in an option as \-; font changes (\fB, \fR) may sit around it.
page = re.sub(r"\\f[BIRP]", "", raw).replace("\\-", "-")
documented = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", page))
missing = [o for o in options if o not in documented]
if not options:
    sys.exit(f"{tool} --help lists no options")
if missing:
    sys.exit(f"the manual page {manual} does not document {', '.join(missing)} (from {tool} --help)")
print(f"the manual page documents all {len(options)} options of --help: {' '.join(options)}")
