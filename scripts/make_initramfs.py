#!/usr/bin/env python3
# Writes the test initramfs: a newc cpio archive with Debian's static busybox for arm64, the
# device node /dev/console, and an /init that mounts /proc, prints a marker line and the kernel
# command line it was given, and powers the machine off. Relies on Python alone (no root: the
# device node is written into the archive, not made on disk).
import argparse
import os
import stat
import sys

MARKER = "BOOTKITE-INITRAMFS-REACHED"

INIT = f"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc
/bin/busybox mount -t proc proc /proc
echo "{MARKER}"
echo "cmdline: $(/bin/busybox cat /proc/cmdline)"
/bin/busybox poweroff -f
"""


def entry(out, name, mode, data=b"", rdev=(0, 0), ino=[1]):
    """One newc record: header, name and data, each padded to four bytes."""
    name_bytes = name.encode() + b"\0"
    fields = [0, ino[0], mode, 0, 0, 1, 0, len(data), 0, 0,
              rdev[0], rdev[1], len(name_bytes), 0]
    ino[0] += 1
    header = b"070701" + b"".join(b"%08x" % f for f in fields[1:])
    out.write(header + name_bytes)
    out.write(b"\0" * ((4 - (len(header) + len(name_bytes)) % 4) % 4))
    out.write(data)
    out.write(b"\0" * ((4 - len(data) % 4) % 4))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--busybox", required=True, help="the static arm64 busybox binary")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    with open(args.busybox, "rb") as f:
        busybox = f.read()
    if busybox[:4] != b"\x7fELF" or busybox[18:20] != b"\xb7\x00":
        sys.exit(f"{args.busybox} is no arm64 ELF program")
    with open(args.output, "wb") as out:
        entry(out, "bin", stat.S_IFDIR | 0o755)
        entry(out, "dev", stat.S_IFDIR | 0o755)
        entry(out, "dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1))
        entry(out, "proc", stat.S_IFDIR | 0o755)
        entry(out, "bin/busybox", stat.S_IFREG | 0o755, busybox)
        entry(out, "bin/sh", stat.S_IFLNK | 0o777, b"busybox")
        entry(out, "init", stat.S_IFREG | 0o755, INIT.encode())
        entry(out, "TRAILER!!!", 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
