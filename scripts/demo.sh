#!/usr/bin/env bash
# The main job: build everything, show the PE headers of the AArch64 images, boot Debian's arm64
# kernel with a busybox initramfs through Bootkite on the host platform (the firmware model,
# with the hand-off report and the final device tree), then through Bootkite.efi on U-Boot under
# QEMU (timed against U-Boot's own booti of the same files), and run the network front end.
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

echo "== The network front end"
build/host/platform/hosts/host_demo "$@"
