#!/usr/bin/env python3
# Checks a built PE32+ image the way a UEFI loader first looks at it, through llvm-readobj: the
# AArch64 machine, the expected subsystem, 4 KiB alignment and a non-empty set of DIR64 base
# relocations. Exits 77 (skip) when llvm-readobj is missing.
import argparse
import re
import shutil
import subprocess
import sys

SUBSYSTEMS = {
    10: "IMAGE_SUBSYSTEM_EFI_APPLICATION",
    11: "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER",
    12: "IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", required=True)
    parser.add_argument("--subsystem", type=int, required=True, choices=sorted(SUBSYSTEMS))
    parser.add_argument("--readobj", default="llvm-readobj")
    args = parser.parse_args()

    readobj = shutil.which(args.readobj) or shutil.which("llvm-readobj-14")
    if readobj is None:
        print(f"SKIP: {args.readobj} is not installed (package llvm-14)")
        return 77
    result = subprocess.run([readobj, "--file-headers", "--coff-basereloc", args.image],
                            capture_output=True, text=True)
    if result.returncode != 0:
        print(result.stdout + result.stderr)
        print(f"FAIL: llvm-readobj cannot read {args.image}")
        return 1
    text = result.stdout
    failures = []
    required = [
        "Machine: IMAGE_FILE_MACHINE_ARM64 (0xAA64)",
        f"Subsystem: {SUBSYSTEMS[args.subsystem]} ",
        "SectionAlignment: 4096",
        "FileAlignment: 4096",
    ]
    for line in required:
        if line not in text:
            failures.append(f"missing: {line!r}")
    if "IMAGE_FILE_RELOCS_STRIPPED" in text:
        failures.append("relocations are marked stripped")
    size = re.search(r"BaseRelocationTableSize: (0x[0-9A-Fa-f]+)", text)
    if size is None or int(size.group(1), 16) == 0:
        failures.append("no base relocation directory")
    types = re.findall(r"Type: (\w+)", text)
    if "DIR64" not in types:
        failures.append("no DIR64 base relocation")
    unexpected = sorted(set(types) - {"DIR64", "ABSOLUTE"})
    if unexpected:
        failures.append(f"base relocations of other types: {unexpected}")
    for failure in failures:
        print(f"FAIL: {args.image}: {failure}")
    if not failures:
        print(f"{args.image}: ARM64, {SUBSYSTEMS[args.subsystem]}, "
              f"{types.count('DIR64')} DIR64 relocations")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
