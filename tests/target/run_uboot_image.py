#!/usr/bin/env python3
# Starts one of our AArch64 images on U-Boot's UEFI under QEMU's virt machine and checks the
# serial output for the expected lines. Relies on qemu-system-aarch64, u-boot-qemu, u-boot-tools
# (mkenvimage) and mtools; exits 77 (skip) when one of them is missing. Boot-service drivers named
# with --driver are started first, each with its own bootefi, and stay resident for the image.
# With --netns QEMU runs in a network namespace of its own (nothing it sends can leave the
# machine); with --pcap-netdev the frames of that netdev are captured and, when tshark is
# installed, --expect-arp checks the capture for an ARP request and its reply.
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
# What U-Boot prints when an image takes an exception or the machine resets under it.
CRASH_MARKERS = ("Synchronous Abort", "SError Interrupt", "Resetting CPU")
# What U-Boot prints when it refuses an image or a started image returns an error status.
FAILED_MARKERS = ("No UEFI binary known", "Loading image failed", "## Application failed")
# Echoed by the boot command once bootefi is back: the image returned instead of hanging.
RETURNED_MARKER = "uboot: bootefi returned"
BROADCAST = "ff:ff:ff:ff:ff:ff"
UBOOT_DEFAULT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
LOAD_ADDRESS = "0x40400000"  # U-Boot's kernel_addr_r on this machine
PARTITION_OFFSET = 1024 * 1024
DISK_SIZE = 64 * 1024 * 1024
FLASH_SIZE = 64 * 1024 * 1024
ENV_SIZE = 0x40000


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


def make_disk(path, files):
    """A raw disk with one MBR partition (FAT32, LBA) that holds the files at its root."""
    first = PARTITION_OFFSET // 512
    count = DISK_SIZE // 512 - first
    # status, first CHS (unused: LBA only), type 0x0c FAT32 LBA, last CHS, first LBA, sectors
    entry = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", 0x0C, b"\xfe\xff\xff", first, count)
    with open(path, "wb") as disk:
        disk.truncate(DISK_SIZE)
        disk.seek(440)
        disk.write(struct.pack("<I", 0x4B544F42))  # disk signature
        disk.seek(446)
        disk.write(entry)
        disk.seek(510)
        disk.write(b"\x55\xaa")
    target = f"{path}@@{PARTITION_OFFSET}"
    run(["mformat", "-i", target, "-F", "-v", "IMAGES", "::"])
    for name in files:
        run(["mcopy", "-i", target, name, "::/" + os.path.basename(name)])


def boot_command(image_names):
    """Loads and starts each image in turn; the echo after each bootefi shows it came back."""
    steps = ["virtio scan"]
    for name in image_names:
        steps.append(f"load virtio 0:1 ${{kernel_addr_r}} {name} && "
                     "bootefi ${kernel_addr_r} ${fdtcontroladdr}")
        steps.append(f"echo {RETURNED_MARKER}")
    steps.append("poweroff")
    return "; ".join(steps)


def make_flash(path, work, image_names, load_options):
    """pflash unit 1 with an environment that replaces U-Boot's default: no boot delay, and a
    boot command that loads and starts the images, then powers the machine off."""
    lines = [
        "bootdelay=0",
        "baudrate=115200",
        "stdin=serial",
        "stdout=serial",
        "stderr=serial",
        f"kernel_addr_r={LOAD_ADDRESS}",
        "bootcmd=" + boot_command(image_names),
    ]
    if load_options:
        lines.append(f"bootargs={load_options}")
    text = os.path.join(work, "env.txt")
    with open(text, "w") as env:
        env.write("\n".join(lines) + "\n")
    blob = os.path.join(work, "env.bin")
    run(["mkenvimage", "-s", hex(ENV_SIZE), "-o", blob, text])
    with open(blob, "rb") as source, open(path, "wb") as flash:
        flash.write(source.read())
        flash.truncate(FLASH_SIZE)


def namespace_prefix():
    """The command prefix that runs QEMU in a fresh network namespace (only a loopback, down),
    or a skip when this machine does not allow one."""
    unshare = shutil.which("unshare")
    if unshare is None:
        skip("unshare is not installed (package util-linux): no network namespace for QEMU")
    # As root a network namespace alone; otherwise inside a user namespace of our own, where
    # the machine allows those.
    reasons = []
    for prefix in ([unshare, "--net"], [unshare, "--user", "--map-root-user", "--net"]):
        probe = subprocess.run(prefix + ["true"], capture_output=True, text=True)
        if probe.returncode == 0:
            return prefix
        reasons.append(f"{' '.join(prefix[1:])}: {probe.stderr.strip()}")
    skip("a network namespace cannot be made here (needs root or user namespaces): "
         + "; ".join(reasons))


def arp_frames(pcap):
    """The ARP frames of the capture as (source MAC, opcode, sender IP, target IP, target MAC,
    destination MAC)."""
    result = run(["tshark", "-n", "-r", pcap, "-Y", "arp", "-T", "fields", "-E", "separator=,",
                  "-e", "eth.src", "-e", "arp.opcode", "-e", "arp.src.proto_ipv4",
                  "-e", "arp.dst.proto_ipv4", "-e", "arp.dst.hw_mac", "-e", "eth.dst"])
    frames = []
    for line in result.stdout.splitlines():
        fields = line.strip().split(",")
        if len(fields) == 6:
            frames.append((fields[0].lower(), fields[1], fields[2], fields[3], fields[4].lower(),
                           fields[5].lower()))
    return frames


def check_arp(pcap, answered, unanswered):
    """Failures of the capture: for each (mac, address) answered no request for address from
    mac or no reply from address to mac; for each (mac, address, count) unanswered another
    number of requests than count, or a reply. Requests count only when sent to the Ethernet
    broadcast address, since no other station would see them."""
    if shutil.which("tshark") is None:
        print("NOTE: tshark is not installed (package tshark): the capture is not checked")
        return []
    if not os.path.isfile(pcap):
        return [f"no capture written to {pcap}"]
    frames = arp_frames(pcap)
    for frame in frames:
        print(f"capture: ARP {frame}")
    failures = []

    def requests(mac, address):
        return sum(1 for f in frames if f[0] == mac and f[1] == "1" and f[3] == address
                   and f[5] == BROADCAST)

    def replied(mac, address):
        return any(f[1] == "2" and f[2] == address and f[4] == mac for f in frames)

    for mac, address in answered:
        mac = mac.lower()
        if requests(mac, address) == 0:
            failures.append(f"the capture has no broadcast ARP request for {address} from {mac}")
        if not replied(mac, address):
            failures.append(f"the capture has no ARP reply from {address} to {mac}")
    for mac, address, count in unanswered:
        mac = mac.lower()
        sent = requests(mac, address)
        if sent != int(count):
            failures.append(f"the capture has {sent} broadcast ARP requests for {address} "
                            f"from {mac}, not {count}")
        if replied(mac, address):
            failures.append(f"the capture has an ARP reply from {address}, which nothing answers")
    return failures


def check_frames(pcap, filters):
    """Failures: a tshark display filter that no frame of the capture matches."""
    if not filters:
        return []
    if shutil.which("tshark") is None:
        print("NOTE: tshark is not installed (package tshark): the capture is not checked")
        return []
    if not os.path.isfile(pcap):
        return [f"no capture written to {pcap}"]
    failures = []
    for wanted in filters:
        result = run(["tshark", "-n", "-r", pcap, "-Y", wanted])
        matched = [line for line in result.stdout.splitlines() if line.strip()]
        print(f"capture: {len(matched)} frames match {wanted!r}")
        if not matched:
            failures.append(f"no frame of the capture matches {wanted!r}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", required=True, help="PE32+ image to start with bootefi")
    parser.add_argument("--expect", action="append", default=[],
                        help="text that must appear in the serial output (repeatable)")
    parser.add_argument("--reject", action="append", default=[],
                        help="text that must not appear in the serial output (repeatable)")
    parser.add_argument("--load-options", default="", help="bootargs: the image's load options")
    parser.add_argument("--file", action="append", default=[],
                        help="another file for the root of the disk (repeatable)")
    parser.add_argument("--qemu-arg", action="append", default=[],
                        help="one more QEMU argument (repeatable), e.g. a -device")
    parser.add_argument("--driver", action="append", default=[],
                        help="boot-service driver started with bootefi before the image "
                             "(repeatable, in order)")
    parser.add_argument("--own-nic", action="store_true",
                        help="leave out -nic none: the NIC comes from --qemu-arg")
    parser.add_argument("--netns", action="store_true",
                        help="run QEMU in a network namespace of its own (skip when not allowed)")
    parser.add_argument("--pcap-netdev", default="",
                        help="capture the frames of this netdev id (filter-dump)")
    parser.add_argument("--expect-arp", nargs=2, metavar=("MAC", "ADDRESS"), action="append",
                        default=[],
                        help="the capture shows an ARP request for ADDRESS from MAC and the "
                             "reply (repeatable; checked when tshark is installed)")
    parser.add_argument("--expect-arp-unanswered", nargs=3, metavar=("MAC", "ADDRESS", "COUNT"),
                        action="append", default=[],
                        help="the capture shows exactly COUNT ARP requests for ADDRESS from MAC "
                             "and no reply (repeatable; checked when tshark is installed)")
    parser.add_argument("--expect-frames", action="append", default=[], metavar="FILTER",
                        help="at least one captured frame matches this tshark display filter "
                             "(repeatable; checked when tshark is installed)")
    parser.add_argument("--el2", action="store_true",
                        help="start U-Boot (and so the image) at EL2: virt,virtualization=on")
    parser.add_argument("--expect-error-status", action="store_true",
                        help="the image is meant to return an error status: U-Boot's report "
                             "of it is required instead of refused")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--uboot", default=UBOOT_DEFAULT)
    parser.add_argument("--qemu", default="qemu-system-aarch64")
    args = parser.parse_args()

    qemu = shutil.which(args.qemu)
    if qemu is None:
        skip(f"{args.qemu} is not installed (package qemu-system-arm)")
    if not os.path.isfile(args.uboot):
        skip(f"{args.uboot} is missing (package u-boot-qemu)")
    for tool, package in (("mkenvimage", "u-boot-tools"), ("mformat", "mtools"),
                          ("mcopy", "mtools")):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (package {package})")
    capture_checked = args.expect_arp or args.expect_arp_unanswered or args.expect_frames
    if capture_checked and not args.pcap_netdev:
        sys.exit("--expect-arp, --expect-arp-unanswered and --expect-frames need --pcap-netdev")
    prefix = namespace_prefix() if args.netns else []
    images = args.driver + [args.image]
    for name in images + args.file:
        if not os.path.isfile(name):
            sys.exit(f"{name} is missing: build the target first")

    with tempfile.TemporaryDirectory(prefix="uboot-image-") as work:
        disk = os.path.join(work, "disk.img")
        flash = os.path.join(work, "flash.bin")
        pcap = os.path.join(work, "net.pcap")
        make_disk(disk, images + args.file)
        make_flash(flash, work, [os.path.basename(name) for name in images], args.load_options)
        machine = "virt,virtualization=on" if args.el2 else "virt"
        argv = prefix + [qemu, "-M", machine, "-cpu", "cortex-a57", "-m", "1G",
                         "-bios", args.uboot, "-nographic", "-no-reboot"]
        if not args.own_nic:
            argv += ["-nic", "none"]
        argv += ["-drive", f"if=pflash,unit=1,format=raw,file={flash}",
                 "-drive", f"if=none,file={disk},format=raw,id=disk0",
                 "-device", "virtio-blk-device,drive=disk0"] + args.qemu_arg
        if args.pcap_netdev:
            argv += ["-object", f"filter-dump,id=capture0,netdev={args.pcap_netdev},file={pcap}"]
        started = time.monotonic()
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        try:
            output, _ = process.communicate(timeout=args.timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate()
            timed_out = True
        elapsed = time.monotonic() - started
        capture_failures = []
        if args.expect_arp or args.expect_arp_unanswered:
            capture_failures += check_arp(pcap, args.expect_arp, args.expect_arp_unanswered)
        capture_failures += check_frames(pcap, args.expect_frames)

    text = output.decode("utf-8", errors="replace")
    print(text)
    print(f"--- QEMU ran {elapsed:.2f} s, exit code {process.returncode}")
    failures = []
    if timed_out:
        failures.append(f"QEMU did not power off within {args.timeout:.0f} s (killed)")
    elif process.returncode != 0:
        failures.append(f"QEMU exited with {process.returncode}")
    for name in images:
        started_marker = "Booting /" + os.path.basename(name)
        if started_marker not in text:
            failures.append(f"missing from the serial output: {started_marker!r}")
    returned = len(re.findall(r"^" + re.escape(RETURNED_MARKER) + r"\s*$", text, re.MULTILINE))
    if returned < len(images):
        failures.append(f"bootefi came back {returned} times for {len(images)} images")
    for wanted in args.expect:
        if wanted not in text:
            failures.append(f"missing from the serial output: {wanted!r}")
    failed_markers = list(FAILED_MARKERS)
    if args.expect_error_status:
        failed_markers.remove("## Application failed")
        if "## Application failed" not in text:
            failures.append("U-Boot reported no error status of the image")
    for unwanted in list(CRASH_MARKERS) + failed_markers + args.reject:
        if unwanted in text:
            failures.append(f"present in the serial output: {unwanted!r}")
    failures += capture_failures
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
