#!/usr/bin/env bash
# Remakes the README's pictures in this folder with velmora-render from the native
# build (or the one given): the demo programme in Compress mode, and the static curve
# and the step response at the plug-in's defaults and at a heavy setting.
set -euo pipefail
doc="$(cd "$(dirname "$0")" && pwd)"
tool="${1:-$doc/../../../build/native/velmora-render}"
heavy=(--set threshold=-30 --set input=6)
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$tool" -q --demo "$scratch"
cp "$scratch/demo-compress.png" "$doc/"
"$tool" -q --curve "$doc/curve-defaults.png" --step "$doc/step-defaults.png"
"$tool" -q "${heavy[@]}" --curve "$doc/curve-heavy.png" --step "$doc/step-heavy.png"
