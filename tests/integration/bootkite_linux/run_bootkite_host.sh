#!/usr/bin/env bash
# bootkite-host really run on Debian's kernel with the test initramfs and the qemu-virt-like
# tree, in boot-option mode: its report must show the kernel placed with its arm64 header, the
# RAM disk, the registers, the processor state and the final tree through dtc. Skips (77) when
# the payload has not been fetched. Arguments: the front end, the payload directory, the
# initramfs tool and the tree source.
set -euo pipefail
host="$1" payload="$2" tool="$3" dts="$4"
if [[ ! -f "${payload}/kernel-arm64/Image" || ! -x "${payload}/busybox-arm64/bin/busybox" ]]; then
  echo "SKIP: no payload in ${payload} (scripts/fetch_boot_payload_arm64.sh fetches it)"
  exit 77
fi
volume="$(mktemp -d)"
trap 'rm -rf "${volume}"' EXIT
# The volume follows no links: the kernel is copied in.
cp "${payload}/kernel-arm64/Image" "${volume}/Image"
python3 "${tool}" --busybox "${payload}/busybox-arm64/bin/busybox" --output "${volume}/initrd"
dtc -q -I dts -O dtb -o "${volume}/virt.dtb" "${dts}"
volume_path='VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)'
"${host}" --el 2 --volume "${volume}" --options "${volume_path}/\\Image -f ${volume_path}/\\initrd -d ${volume_path}/\\virt.dtb -c \"console=ttyAMA0 rdinit=/init\""
