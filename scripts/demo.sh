#!/usr/bin/env bash
# The main job: build everything, show the PE headers of the AArch64 images, boot Debian's arm64
# kernel with a busybox initramfs through Bootkite on the host platform (the firmware model,
# with the hand-off report and the final device tree), then through Bootkite.efi on U-Boot under
# QEMU (timed against U-Boot's own booti of the same files); then Netrune: netrune-host on the
# in-memory hub and on a TAP device (with a lease from dnsmasq) that Linux pings, and
# Netrune.efi on U-Boot serving Linux.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)
cmake --build --preset host -j "$JOBS"
cmake --build --preset target -j "$JOBS"
cmake --build --preset target-qemu-virt -j "$JOBS"
for image in build/target/Netrune.efi build/target/Bootkite.efi; do
  echo "== $image"
  llvm-readobj-14 --file-headers "$image" | grep -E 'Machine|Subsystem|AddressOfEntryPoint|ImageBase|SizeOfImage'
done

# A volume with the kernel, the initramfs and a qemu-virt-like tree for the model.
volume="$(mktemp -d)"
trap 'rm -rf "${volume}"' EXIT
cp build/deps/kernel-arm64/Image "${volume}/Image"
python3 scripts/make_initramfs.py --busybox build/deps/busybox-arm64/bin/busybox \
  --output "${volume}/initrd.cpio"
dtc -q -I dts -O dtb -o "${volume}/virt.dtb" tests/integration/bootkite_linux/qemu_virt.dts
echo "== Bootkite on the firmware model, started from the shell"
build/host/platform/hosts/bootkite-host --volume "${volume}" \
  --shell 'Bootkite fs0:Image -f fs0:initrd.cpio -d fs0:virt.dtb -c "console=ttyAMA0 rdinit=/init"'

echo "== Bootkite.efi on U-Boot under QEMU, as a boot option, then U-Boot's booti"
python3 tests/target/run_uboot_linux.py --loader build/target-qemu-virt/Bootkite.efi \
  --support build/target-qemu-virt/PlatformSupport.efi --payload build/deps \
  --initramfs-tool scripts/make_initramfs.py --compare-booti |
  grep -aE 'Booting /|Machine model|Kernel command line|started at EL|BOOTKITE-INITRAMFS|cmdline:|TIMING|FAIL'

echo "== Netrune on the firmware model: netrune-host on the in-memory hub, pinged by a scripted peer"
build/host/platform/hosts/netrune-host --address 10.0.0.1/24 --join 239.1.2.3 \
  --peer 10.0.0.2 --peer-pings 4 -v --duration 30

if [ "$(id -u)" -eq 0 ] && [ -c /dev/net/tun ] && unshare --net true 2>/dev/null; then
  echo "== netrune-host on a TAP device: a lease from dnsmasq, then Linux pings it" \
    "(in a network namespace of its own)"
  unshare --net bash -c '
    set -euo pipefail
    ip link set lo up
    ip tuntap add dev nrdemo0 mode tap
    sysctl -qw net.ipv6.conf.nrdemo0.disable_ipv6=1 || true
    ip link set nrdemo0 up
    ip addr add 10.93.0.1/24 dev nrdemo0
    work="$(mktemp -d)"
    dnsmasq --no-daemon --port=0 --interface=nrdemo0 --bind-interfaces --no-ping \
      --dhcp-range=10.93.0.2,10.93.0.2,255.255.255.0,1h --dhcp-option=3,10.93.0.1 \
      --dhcp-option=6,10.93.0.1 --dhcp-leasefile="${work}/leases" --pid-file="${work}/pid" \
      --user=root 2>/dev/null &
    server=$!
    build/host/platform/hosts/netrune-host --tap nrdemo0 --dhcp -v &
    host=$!
    for try in $(seq 20); do ping -q -c 1 -W 1 10.93.0.2 >/dev/null 2>&1 && break; done
    ping -c 3 -i 0.3 10.93.0.2
    ping -c 2 -i 0.3 -s 3000 10.93.0.2
    kill -INT "${host}"
    wait "${host}"
    kill "${server}"
    rm -rf "${work}"'

  echo "== Netrune.efi on U-Boot under QEMU, serving Linux over a TAP device"
  python3 tests/target/netrune_probe/run_netrune_probe.py \
    --platform-support build/target-qemu-virt/PlatformSupport.efi \
    --netrune build/target-qemu-virt/Netrune.efi --probe build/target-qemu-virt/NetruneProbe.efi |
    grep -aE 'Booting /|NetruneProbe:|Ip4:|ping -c|packets transmitted|UDP:|capture:|FAIL'
else
  echo "== (netrune-host on a TAP device and Netrune.efi on U-Boot against Linux need root:" \
    "a network namespace and a TAP device)"
fi
