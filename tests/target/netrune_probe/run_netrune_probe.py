#!/usr/bin/env python3
# Runs Netrune on U-Boot's UEFI under QEMU against Linux: PlatformSupport, Netrune and
# NetruneProbe are started in turn by bootefi; QEMU's NIC is a TAP device in a network namespace
# this script makes for itself (it starts itself again inside one), whose Linux side waits for
# the probe's ready line on the serial console, pings the probe (56 and 3000 bytes), exchanges
# 100 and 3000-byte UDP datagrams with its echo service and sends "stop". Then it checks the
# serial output (the probe's lines, a line of Netrune's own, no assertion, no failure) and the
# capture of the NIC (tshark: our replies with good checksums, nothing flagged). Relies on
# run_uboot_image.py beside it for the disk, the environment and the skips; exits 77 (skip)
# when QEMU, U-Boot, mtools, tshark or a network namespace cannot be had.
import argparse
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import run_uboot_image as uboot  # noqa: E402

IN_NAMESPACE = "NETRUNE_PROBE_IN_NAMESPACE"
TAP = "nrq0"
LINUX = "10.91.0.1"
PROBE = "10.91.0.2"
PROBE_MAC = "52:54:00:12:34:56"
ECHO_PORT = 7
LINUX_PORT = 40000
READY = f"NetruneProbe: ready at {PROBE}, echo on UDP port {ECHO_PORT}"
# A line that only Netrune's debug output writes: its Stop took back the datagram the probe held.
NETRUNE_LINE = "Ip4: a delivered datagram was never recycled"
TSHARK_CHECKS = ["-o", "ip.check_checksum:TRUE", "-o", "ip.defragment:TRUE",
                 "-o", "udp.check_checksum:TRUE"]


def pattern(length, seed):
    return bytes((seed + i * 31 + (i >> 8)) & 0xFF for i in range(length))


def sh(*argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr}")


def enter_namespace(args):
    """Starts this script again in a network namespace of its own and returns its exit code."""
    if shutil.which("tshark") is None:
        uboot.skip("tshark is not installed (package tshark): the capture cannot be checked")
    if shutil.which("ip") is None:
        uboot.skip("ip is not installed (package iproute2)")
    if shutil.which("ping") is None:
        uboot.skip("ping is not installed (package iputils-ping)")
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        uboot.skip("no /dev/net/tun: QEMU's NIC needs a TAP device")
    prefix = uboot.namespace_prefix()
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    return subprocess.run(prefix + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=env).returncode


def linux_side_up():
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "tuntap", "add", "dev", TAP, "mode", "tap")
    subprocess.run(["sysctl", "-qw", f"net.ipv6.conf.{TAP}.disable_ipv6=1"], capture_output=True)
    sh("ip", "link", "set", TAP, "up")
    sh("ip", "addr", "add", f"{LINUX}/24", "dev", TAP)


class Console:
    """QEMU's serial output, read by a thread so that the peer can act while the machine runs."""

    def __init__(self, process):
        self.lines = []
        self.queue = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(process,), daemon=True)
        self.thread.start()

    def _read(self, process):
        for raw in iter(process.stdout.readline, b""):
            line = raw.decode("utf-8", errors="replace")
            self.lines.append(line)
            self.queue.put(line)
        self.queue.put(None)

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                return False
            if line is None:
                return False
            if text in line:
                return True

    def text(self):
        self.thread.join(timeout=5)
        return "".join(self.lines)


def peer(failures):
    """What Linux does once the probe is ready: pings, then the UDP exchange and the stop."""
    for size in (56, 3000):
        result = subprocess.run(["ping", "-c", "5", "-i", "0.2", "-W", "3", "-s", str(size), PROBE],
                                capture_output=True, text=True)
        print(f"--- ping -c 5 -s {size} {PROBE}: exit {result.returncode}\n{result.stdout}")
        if result.returncode != 0:
            failures.append(f"ping -s {size} of the probe exited with {result.returncode}")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind((LINUX, LINUX_PORT))
        udp.settimeout(5)
        for size in (100, 3000):
            data = pattern(size, size & 0xFF)
            udp.sendto(data, (PROBE, ECHO_PORT))
            try:
                echo, sender = udp.recvfrom(65536)
            except socket.timeout:
                failures.append(f"no echo of the {size}-byte datagram within 5 s")
                continue
            print(f"--- UDP: {len(echo)} bytes back from {sender}")
            if echo != data:
                failures.append(f"the echo of the {size}-byte datagram differs ({len(echo)} bytes)")
            if sender != (PROBE, ECHO_PORT):
                failures.append(f"the echo of the {size}-byte datagram came from {sender}")
        udp.sendto(b"stop", (PROBE, ECHO_PORT))


def tshark_fields(pcap, display_filter, fields):
    argv = ["tshark", "-n", "-r", pcap] + TSHARK_CHECKS + ["-Y", display_filter, "-T", "fields",
                                                          "-E", "occurrence=f"]
    for field in fields:
        argv += ["-e", field]
    result = subprocess.run(argv, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"tshark failed: {result.stderr}")
    return [line for line in result.stdout.splitlines() if line.strip()]


def check_capture(pcap):
    """Failures of the capture: our echo replies and UDP datagrams with a checksum that is not
    good, fewer of them than sent, no fragments, or anything of ours tshark flags."""
    if not os.path.isfile(pcap):
        return [f"no capture written to {pcap}"]
    failures = []
    ours = f"eth.src == {PROBE_MAC}"
    for what, display_filter, fields, count in (
            ("echo replies", f"{ours} && icmp.type == 0",
             ["ip.checksum.status", "icmp.checksum.status"], 10),
            ("UDP echoes", f"{ours} && udp.srcport == {ECHO_PORT}",
             ["ip.checksum.status", "udp.checksum.status"], 2)):
        lines = tshark_fields(pcap, display_filter, fields)
        print(f"capture: {len(lines)} {what} from the probe")
        if len(lines) != count:
            failures.append(f"the capture has {len(lines)} {what} from the probe, not {count}")
        for line in lines:
            if line.split("\t") != ["1"] * len(fields):
                failures.append(f"{what}: checksum status {line!r} (1 is good)")
    fragments = tshark_fields(pcap, f"{ours} && ip.flags.mf == 1", ["ip.id"])
    print(f"capture: {len(fragments)} fragments with more to follow from the probe")
    # Five large echo replies and one large UDP echo, each in three pieces.
    if len(fragments) != 12:
        failures.append(f"the capture has {len(fragments)} leading fragments from the probe, not 12")
    headers = tshark_fields(pcap, f"{ours} && ip", ["ip.checksum.status"])
    if any(line != "1" for line in headers):
        failures.append("an IPv4 header from the probe has a bad checksum")
    expert = subprocess.run(["tshark", "-n", "-r", pcap] + TSHARK_CHECKS +
                            ["-q", "-z", f"expert,warn,{ours}"], capture_output=True, text=True)
    if "Warnings (" in expert.stdout or "Errors (" in expert.stdout:
        failures.append("tshark flags frames from the probe:\n" + expert.stdout)
    return failures


def run_inside(args):
    linux_side_up()
    images = [args.platform_support, args.netrune, args.probe]
    for name in images:
        if not os.path.isfile(name):
            sys.exit(f"{name} is missing: build the target first")
    with tempfile.TemporaryDirectory(prefix="uboot-netrune-") as work:
        disk = os.path.join(work, "disk.img")
        flash = os.path.join(work, "flash.bin")
        pcap = os.path.join(work, "net.pcap")
        uboot.make_disk(disk, images)
        uboot.make_flash(flash, work, [os.path.basename(name) for name in images], "")
        argv = [args.qemu, "-M", "virt", "-cpu", "cortex-a57", "-m", "1G", "-bios", args.uboot,
                "-nographic", "-no-reboot",
                "-drive", f"if=pflash,unit=1,format=raw,file={flash}",
                "-drive", f"if=none,file={disk},format=raw,id=disk0",
                "-device", "virtio-blk-device,drive=disk0",
                # Without a virtio header the kernel completes every checksum it hands the TAP.
                "-netdev", f"tap,id=n0,ifname={TAP},script=no,downscript=no,vnet_hdr=off",
                "-device", f"virtio-net-device,netdev=n0,mac={PROBE_MAC}",
                "-object", f"filter-dump,id=capture0,netdev=n0,file={pcap}"]
        started = time.monotonic()
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        console = Console(process)
        failures = []
        if console.wait_for(READY, args.timeout / 2):
            peer(failures)
        else:
            failures.append(f"the probe never said {READY!r}")
        try:
            process.wait(timeout=max(5, args.timeout - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            failures.append(f"QEMU did not power off within {args.timeout:.0f} s (killed)")
        text = console.text()
        print(text)
        print(f"--- QEMU ran {time.monotonic() - started:.2f} s, exit code {process.returncode}")
        if process.returncode not in (0, -9):
            failures.append(f"QEMU exited with {process.returncode}")
        failures += check_capture(pcap)

    for name in images:
        if "Booting /" + os.path.basename(name) not in text:
            failures.append(f"missing from the serial output: 'Booting /{os.path.basename(name)}'")
    if text.count(uboot.RETURNED_MARKER + "\n") + text.count(uboot.RETURNED_MARKER + "\r\n") < 3:
        failures.append("bootefi did not come back for each of the three images")
    for wanted in ("PlatformSupport: DPC, MNP and ARP installed",
                   f"has {PROBE}, 1 routes",
                   READY,
                   f"NetruneProbe: echoed 100 bytes to {LINUX}:{LINUX_PORT}",
                   f"NetruneProbe: echoed 3000 bytes to {LINUX}:{LINUX_PORT}",
                   f"NetruneProbe: stop from {LINUX}:{LINUX_PORT} after 2 echoes (3100 bytes)",
                   "NetruneProbe: DisconnectController: Success",
                   NETRUNE_LINE,
                   "NetruneProbe: no IPv4 service or child left",
                   "NetruneProbe: Netrune unloaded: Success",
                   ": all given back",
                   "NetruneProbe: done: Success"):
        if wanted not in text:
            failures.append(f"missing from the serial output: {wanted!r}")
    for unwanted in list(uboot.CRASH_MARKERS) + list(uboot.FAILED_MARKERS) + ["ASSERT [", "FAIL"]:
        if unwanted in text:
            failures.append(f"present in the serial output: {unwanted!r}")
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--platform-support", required=True)
    parser.add_argument("--netrune", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--uboot", default=uboot.UBOOT_DEFAULT)
    parser.add_argument("--qemu", default="qemu-system-aarch64")
    args = parser.parse_args()
    if os.environ.get(IN_NAMESPACE) == "1":
        return run_inside(args)
    if shutil.which(args.qemu) is None:
        uboot.skip(f"{args.qemu} is not installed (package qemu-system-arm)")
    if not os.path.isfile(args.uboot):
        uboot.skip(f"{args.uboot} is missing (package u-boot-qemu)")
    for tool, package in (("mkenvimage", "u-boot-tools"), ("mformat", "mtools"),
                          ("mcopy", "mtools")):
        if shutil.which(tool) is None:
            uboot.skip(f"{tool} is not installed (package {package})")
    return enter_namespace(args)


if __name__ == "__main__":
    sys.exit(main())
