#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when missing.
# As root it installs them; otherwise it prints the exact command to run.
set -euo pipefail

packages=(
  cmake ninja-build g++ python3 binutils pkg-config
  crossbuild-essential-armhf crossbuild-essential-arm64 qemu-user
  doctest-dev libbenchmark-dev
  libsndfile1-dev libcairo2-dev
  clang libclang-rt-14-dev
  locales
  lv2-dev sordi lilv-utils jalv jackd2
  ardour debootstrap
  dpkg-dev lintian
)
# velmora-render for the ARM packages links Debian's own arm64 and armhf builds of its
# libraries (multiarch): those architectures are added to dpkg once.
foreign_architectures=(arm64 armhf)
for a in "${foreign_architectures[@]}"; do
  packages+=("libsndfile1-dev:$a" "libcairo2-dev:$a")
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

add_architectures=()
for a in "${foreign_architectures[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$a" || add_architectures+=("$a")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    for a in "${add_architectures[@]}"; do
      echo "install-deps: adding the $a architecture to dpkg"
      dpkg --add-architecture "$a"
    done
    echo "install-deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "install-deps: missing packages; run:"
    for a in "${add_architectures[@]}"; do echo "  sudo dpkg --add-architecture $a"; done
    [ ${#add_architectures[@]} -gt 0 ] && echo "  sudo apt-get update"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

# The parameter-text tests run under a locale with a comma decimal separator.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "install-deps: generating the de_DE.UTF-8 locale"
    sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null
  else
    echo "install-deps: the de_DE.UTF-8 locale is missing; run:"
    echo "  sudo sed -i 's/^# *de_DE.UTF-8/de_DE.UTF-8/' /etc/locale.gen && sudo locale-gen"
    exit 1
  fi
fi
