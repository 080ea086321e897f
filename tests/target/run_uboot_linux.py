#!/usr/bin/env python3
# Boots Debian's arm64 kernel with the test initramfs on U-Boot under QEMU's virt machine, started
# by Bootkite.efi in boot-option mode (U-Boot passes bootargs as its load options; the tree is
# U-Boot's own, from the configuration table), and checks the serial output: the loader's
# hand-off, the kernel reaching the initramfs at the expected exception level, and our command
# line in /proc/cmdline. With --compare-booti the same files are booted by U-Boot's own booti
# too, and the time from the boot command to the initramfs marker is given for both. Relies on
# run_uboot_image.py (disk, skips), QEMU, u-boot-qemu, u-boot-tools and mtools; exits 77 (skip)
# when one of them or the payload (scripts/fetch_boot_payload_arm64.sh) is missing.
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_uboot_image as base  # noqa: E402

MARKER = "BOOTKITE-INITRAMFS-REACHED"
START_MARKER = "uboot: boot starts"
# The MBR partition run_uboot_image.make_disk writes: number 1, its signature, first LBA, size.
PARTITION = "HD(1,MBR,0x4B544F42,0x800,0x1F800)"


def make_flash(path, work, bootcmd, bootargs):
    """pflash unit 1 with a whole environment: no boot delay, the boot command and bootargs."""
    lines = ["bootdelay=0", "baudrate=115200", "stdin=serial", "stdout=serial",
             "stderr=serial", f"kernel_addr_r={base.LOAD_ADDRESS}", "ramdisk_addr_r=0x44000000",
             "bootcmd=" + bootcmd]
    if bootargs:
        lines.append("bootargs=" + bootargs)
    text = os.path.join(work, "env.txt")
    with open(text, "w") as env:
        env.write("\n".join(lines) + "\n")
    blob = os.path.join(work, "env.bin")
    base.run(["mkenvimage", "-s", hex(base.ENV_SIZE), "-o", blob, text])
    with open(blob, "rb") as source, open(path, "wb") as flash:
        flash.write(source.read())
        flash.truncate(base.FLASH_SIZE)


def bootefi_command():
    load = "load virtio 0:1 ${kernel_addr_r} %s && bootefi ${kernel_addr_r} ${fdtcontroladdr}"
    return "; ".join(["virtio scan", load % "PlatformSupport.efi", f"echo {START_MARKER}",
                      load % "Bootkite.efi", "echo uboot: bootefi returned", "poweroff"])


def booti_command(cmdline):
    return "; ".join(["virtio scan", f"echo {START_MARKER}",
                      "load virtio 0:1 ${kernel_addr_r} Image",
                      "load virtio 0:1 ${ramdisk_addr_r} initrd.cpio",
                      f"setenv bootargs {cmdline}",
                      "booti ${kernel_addr_r} ${ramdisk_addr_r}:${filesize} ${fdtcontroladdr}",
                      "poweroff"])


def boot(args, work, disk, bootcmd, bootargs, el2):
    """Runs QEMU once; returns (output, exit code or None on a time-out, seconds from the start
    marker to the initramfs marker or None)."""
    flash = os.path.join(work, "flash.bin")
    make_flash(flash, work, bootcmd, bootargs)
    machine = "virt,virtualization=on" if el2 else "virt"
    argv = [args.qemu, "-M", machine, "-cpu", "cortex-a57", "-m", "1G", "-bios", args.uboot,
            "-nographic", "-no-reboot", "-nic", "none",
            "-drive", f"if=pflash,unit=1,format=raw,file={flash}",
            "-drive", f"if=none,file={disk},format=raw,id=disk0",
            "-device", "virtio-blk-device,drive=disk0"]
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    lines = []
    stamps = {}

    started = time.monotonic()

    def reader():
        for raw in process.stdout:
            line = raw.decode("utf-8", errors="replace")
            if args.line_times:
                line = f"[{time.monotonic() - started:7.3f}] {line}"
            lines.append(line)
            for marker in (START_MARKER, MARKER):
                if marker in line and marker not in stamps:
                    stamps[marker] = time.monotonic()

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    try:
        code = process.wait(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        code = None
    thread.join(timeout=5)
    elapsed = None
    if START_MARKER in stamps and MARKER in stamps:
        elapsed = stamps[MARKER] - stamps[START_MARKER]
    return "".join(lines), code, elapsed


def check(text, code, cmdline, el, loader):
    failures = []
    if code is None:
        failures.append("QEMU did not power off in time (killed)")
    elif code != 0:
        failures.append(f"QEMU exited with {code}")
    wanted = [MARKER, f"cmdline: {cmdline}", f"CPU: All CPU(s) started at EL{el}",
              "Machine model: linux,dummy-virt"]
    if loader:
        wanted += ["PlatformSupport: device path from text", "Total Time = "]
    for line in wanted:
        if line not in text:
            failures.append(f"missing from the serial output: {line!r}")
    unwanted = list(base.CRASH_MARKERS) + ["ASSERT [", "Kernel panic", "uboot: bootefi returned",
                                           "Linux boot loader error"]
    for line in unwanted:
        if line in text:
            failures.append(f"present in the serial output: {line!r}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--loader", required=True, help="Bootkite.efi")
    parser.add_argument("--support", required=True, help="PlatformSupport.efi")
    parser.add_argument("--payload", required=True, help="build/deps with kernel-arm64, busybox")
    parser.add_argument("--initramfs-tool", required=True, help="scripts/make_initramfs.py")
    parser.add_argument("--el2", action="store_true", help="virtualization on: EL2")
    parser.add_argument("--compare-booti", action="store_true",
                        help="also boot the same files with U-Boot's booti and compare times")
    parser.add_argument("--line-times", action="store_true",
                        help="prefix every serial line with the seconds since QEMU started")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--uboot", default=base.UBOOT_DEFAULT)
    parser.add_argument("--qemu", default="qemu-system-aarch64")
    args = parser.parse_args()

    if shutil.which(args.qemu) is None:
        base.skip(f"{args.qemu} is not installed (package qemu-system-arm)")
    if not os.path.isfile(args.uboot):
        base.skip(f"{args.uboot} is missing (package u-boot-qemu)")
    for tool, package in (("mkenvimage", "u-boot-tools"), ("mformat", "mtools")):
        if shutil.which(tool) is None:
            base.skip(f"{tool} is not installed (package {package})")
    kernel = os.path.join(args.payload, "kernel-arm64", "Image")
    busybox = os.path.join(args.payload, "busybox-arm64", "bin", "busybox")
    for name in (kernel, busybox):
        if not os.path.isfile(name):
            base.skip(f"{name} is missing (scripts/fetch_boot_payload_arm64.sh fetches it)")
    for name in (args.loader, args.support):
        if not os.path.isfile(name):
            sys.exit(f"{name} is missing: build the target first")

    el = 2 if args.el2 else 1
    cmdline = f"console=ttyAMA0 rdinit=/init bootkite.test=el{el}"
    load_options = (f"{PARTITION}/\\Image -f {PARTITION}/\\initrd.cpio "
                    f"-c \"{cmdline}\"")
    failures = []
    with tempfile.TemporaryDirectory(prefix="uboot-linux-") as work:
        files = []
        for source, name in ((kernel, "Image"), (args.loader, "Bootkite.efi"),
                             (args.support, "PlatformSupport.efi")):
            target = os.path.join(work, name)
            shutil.copyfile(source, target)
            files.append(target)
        initrd = os.path.join(work, "initrd.cpio")
        base.run([sys.executable, args.initramfs_tool, "--busybox", busybox, "--output", initrd])
        files.append(initrd)
        disk = os.path.join(work, "disk.img")
        base.make_disk(disk, files)

        text, code, ours = boot(args, work, disk, bootefi_command(), load_options, args.el2)
        print(text)
        print(f"--- Bootkite: QEMU exit code {code}")
        failures += check(text, code, cmdline, el, True)
        theirs = None
        if args.compare_booti:
            text, code, theirs = boot(args, work, disk, booti_command(cmdline), "", args.el2)
            print(text)
            print(f"--- booti: QEMU exit code {code}")
            failures += [f"booti: {f}" for f in check(text, code, cmdline, el, False)]
    if ours is not None:
        print(f"TIMING: bootefi Bootkite.efi to the initramfs marker: {ours:.3f} s")
    if theirs is not None:
        print(f"TIMING: booti to the initramfs marker: {theirs:.3f} s")
    if ours is not None and theirs:
        print(f"TIMING: ratio Bootkite / booti = {ours / theirs:.2f}")
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
