#!/usr/bin/env python3
"""Checks one Debian package of Velmora against what it must hold.

  check_package.py DEB ARCH VERSION EPOCH INSTALL_PREFIX [--lv2]

DEB is the package, ARCH its Debian architecture, VERSION the project's version, EPOCH the
time stamp every member must carry, INSTALL_PREFIX a folder into which the same build tree
was installed with `cmake --install --prefix INSTALL_PREFIX --strip`; --lv2 when the LV2
bundle must be in it. Checked:
- the control fields: Package, Version, Architecture, and that Depends names exactly the
  packages of that architecture which own the shared libraries the binaries need;
- the members: exactly the expected files, with their modes, owned by root, at EPOCH;
- that the files are the ones `cmake --install` puts at the same relative paths.
Prints what it found; exits non-zero with one line per failed check.
"""
import io
import os
import re
import subprocess
import sys
import tarfile

TRIPLETS = {"amd64": "x86_64-linux-gnu", "arm64": "aarch64-linux-gnu", "armhf": "arm-linux-gnueabihf"}
MACHINES = {"amd64": "Advanced Micro Devices X86-64", "arm64": "AArch64", "armhf": "ARM"}
# Every file of the package with its mode; the LV2 bundle's files are checked apart.
FILES = {
    "usr/bin/velmora-render": 0o755,
    "usr/lib/vst/Velmora.so": 0o644,
    "usr/share/doc/velmora/README.md": 0o644,
    "usr/share/doc/velmora/changelog.gz": 0o644,
    "usr/share/doc/velmora/copyright": 0o644,
    "usr/share/man/man1/velmora-render.1.gz": 0o644,
}
LV2_BUNDLE = "usr/lib/lv2/velmora.lv2/"

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
    return ok


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def owner_of(library, arch):
    """The package of ARCH that installs LIBRARY in the architecture's library folders."""
    triplet = TRIPLETS[arch]
    found = subprocess.run(["dpkg", "-S", f"*/{triplet}/{library}"], capture_output=True, text=True).stdout
    for line in found.splitlines():
        packages, _, path = line.partition(": ")
        if not re.fullmatch(rf"(/usr)?/lib/{re.escape(triplet)}/{re.escape(library)}", path):
            continue
        for package in packages.split(", "):
            name, _, package_arch = package.partition(":")
            if package_arch in (arch, "") and not name.endswith("-cross"):
                return name
    return None


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 5:
        sys.exit(__doc__)
    deb, arch, version, epoch, prefix = args
    epoch = int(epoch)
    with_lv2 = "--lv2" in sys.argv
    name = os.path.basename(deb)
    expect(name == f"velmora_{version}_{arch}.deb", f"file name {name}")

    fields = dict(re.findall(r"^(\S+): (.*)$", run("dpkg-deb", "-f", deb), re.M))
    for key, want in [("Package", "velmora"), ("Version", version), ("Architecture", arch)]:
        expect(fields.get(key) == want, f"{key} is {fields.get(key)!r}, expected {want!r}")
    depends = fields.get("Depends", "")
    print(f"  {name}: Version {fields.get('Version')}, Architecture {fields.get('Architecture')}")
    print(f"  Depends: {depends}")

    tar = tarfile.open(fileobj=io.BytesIO(subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True,
                                                         capture_output=True).stdout))
    members = {m.name[2:] if m.name.startswith("./") else m.name: m for m in tar.getmembers()}
    files = {n: m for n, m in members.items() if m.isfile()}
    others = [n for n, m in members.items() if not m.isfile() and not m.isdir()]
    expect(not others, f"members that are neither files nor folders: {others}")
    for n, m in members.items():
        expect(m.uid == 0 and m.gid == 0 and m.uname == "root" and m.gname == "root",
               f"{n} owned by {m.uname}:{m.gname} ({m.uid}:{m.gid})")
        expect(m.mtime == epoch, f"{n} has time stamp {m.mtime}, expected {epoch}")
        if m.isdir():
            expect(m.mode == 0o755, f"folder {n} has mode {m.mode:o}")
    wanted = dict(FILES)
    bundle = sorted(n for n in files if n.startswith(LV2_BUNDLE))
    if with_lv2:
        expect(LV2_BUNDLE + "manifest.ttl" in bundle, f"no {LV2_BUNDLE}manifest.ttl")
        expect(any(n.endswith(".so") for n in bundle), f"no library in {LV2_BUNDLE}")
    for n in bundle:
        wanted[n] = 0o644
    for n, mode in sorted(wanted.items()):
        if expect(n in files, f"missing {n}"):
            expect(files[n].mode == mode, f"{n} has mode {files[n].mode:o}, expected {mode:o}")
    unexpected = sorted(set(files) - set(wanted))
    expect(not unexpected, f"unexpected files {unexpected}")
    print(f"  {len(files)} files ({len(bundle)} in the LV2 bundle), all owned by root, time stamp {epoch}")

    # The installed tree: the same paths, the same bytes.
    installed = set()
    for folder, _, names in os.walk(prefix):
        for f in names:
            installed.add(os.path.relpath(os.path.join(folder, f), prefix))
    in_package = {n[len("usr/"):] for n in files}
    expect(installed == in_package,
           f"cmake --install lays out {sorted(installed ^ in_package)} differently from the package")
    for n in sorted(installed & in_package):
        with open(os.path.join(prefix, n), "rb") as f:
            expect(f.read() == tar.extractfile(members["usr/" + n]).read(),
                   f"{n} differs between the package and cmake --install")

    # Depends: exactly the owners of the libraries the binaries need, for this architecture.
    needed = {}
    for n in sorted(files):
        data = tar.extractfile(members[n]).read()
        if not data.startswith(b"\x7fELF"):
            continue
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"velmora-package-check-{os.getpid()}")
        with open(path, "wb") as f:
            f.write(data)
        try:
            header = run("readelf", "-h", path)
            expect(MACHINES[arch] in header, f"{n} is not built for {arch}")
            for library in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", path)):
                needed.setdefault(library, []).append(n)
        finally:
            os.unlink(path)
    owners = {}
    for library, users in sorted(needed.items()):
        owner = owner_of(library, arch)
        expect(owner is not None, f"no {arch} package installs {library} (needed by {users})")
        if owner:
            owners.setdefault(owner, []).append(library)
    named = {re.split(r"[\s(]", d.strip(), 1)[0] for d in depends.split(",") if d.strip()}
    expect(named == set(owners), f"Depends names {sorted(named)}; the libraries needed belong to {sorted(owners)}")
    for owner, libraries in sorted(owners.items()):
        print(f"    {owner}: {', '.join(libraries)}")
    expect(not any(d.endswith("-cross") for d in named), "Depends names a cross-compiler package")

    if failures:
        for f in failures:
            print(f"  FAILED: {f}")
        sys.exit(1)
    print(f"  {name}: all checks passed")


if __name__ == "__main__":
    main()
