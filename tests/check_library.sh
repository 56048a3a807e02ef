#!/usr/bin/env bash
# Checks a built plug-in library: its ELF machine (and the hard-float EABI5 flags on
# 32-bit ARM), that its entry (VSTPluginMain, or the third argument: lv2_descriptor for
# the LV2 library) is the only symbol it defines for others, and that it needs nothing
# at run time beyond the C and math libraries and the dynamic loader.
set -u
lib=$1
machine=$2
entry=${3:-VSTPluginMain}
fail=0
say() { echo "check_library: $*"; }

header=$(readelf -h "$lib") || { say "cannot read $lib"; exit 1; }
case "$machine" in
  X86-64)  want='Advanced Micro Devices X86-64' ;;
  AArch64) want='AArch64' ;;
  ARM)     want='ARM' ;;
  *) say "unknown machine $machine"; exit 1 ;;
esac
got=$(printf '%s\n' "$header" | sed -n 's/^ *Machine: *//p')
if [ "$got" != "$want" ]; then say "machine is '$got', expected '$want'"; fail=1; fi
if [ "$machine" = ARM ]; then
  flags=$(printf '%s\n' "$header" | sed -n 's/^ *Flags: *//p')
  case "$flags" in *"Version5 EABI"*"hard-float ABI"*) ;; *) say "flags '$flags' are not hard-float EABI5"; fail=1 ;; esac
fi

exports=$(readelf --dyn-syms -W "$lib" | awk '$5 != "LOCAL" && $7 != "UND" && $8 != "" && NR > 3 {print $8}' | sed 's/@.*//' | sort -u)
if [ "$exports" != "$entry" ]; then
  say "defined exports are not exactly $entry:"; printf '  %s\n' $exports; fail=1
fi
type=$(readelf --dyn-syms -W "$lib" | awk -v e="$entry" '$8 == e || index($8, e "@") == 1 {print $4}')
if [ "$type" != "FUNC" ]; then say "$entry is not a function ($type)"; fail=1; fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case "$n" in
    libc.so.6|libm.so.6|ld-linux-armhf.so.3|ld-linux-aarch64.so.1|ld-linux-x86-64.so.2) ;;
    *) say "needs $n"; fail=1 ;;
  esac
done
if readelf --dyn-syms -W "$lib" | grep -E 'GLIBCXX|CXXABI|GCC_[0-9]' >/dev/null; then
  say "refers to versioned C++ runtime or libgcc symbols:"
  readelf --dyn-syms -W "$lib" | grep -E 'GLIBCXX|CXXABI|GCC_[0-9]' | head
  fail=1
fi

if [ $fail -eq 0 ]; then say "ok: $want, exports $entry only, needs: $(echo $needed)"; fi
exit $fail
