#!/usr/bin/env bash
# Everything a fresh Debian machine needs to build and test the project: the apt packages
# (installed only when missing), arm64 multiarch for the AArch64 libfdt, the unpacked libfdt,
# and the configured build trees. Safe to run again; it does only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # toolchain
  clang-14 lld-14 llvm-14 llvm cmake ninja-build python3 clang-format-14
  # host test and benchmark libraries
  libgtest-dev libgmock-dev libbenchmark-dev libfdt-dev
  # AArch64 images on U-Boot under QEMU
  qemu-system-arm u-boot-qemu u-boot-tools mtools dosfstools fdisk device-tree-compiler
  # the AArch64 build's own objects run as Linux programs (the checksum test)
  qemu-user-static
  # peers of the network tests
  iproute2 tshark iputils-ping dnsmasq-base
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ] || [ ! -d /var/lib/apt/lists ] ||
   ! ls /var/lib/apt/lists/*arm64_Packages* >/dev/null 2>&1; then
  $SUDO apt-get update
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # No recommends: qemu-system-arm recommends virtual-machine firmware we do not use.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

bash scripts/fetch_libfdt_arm64.sh
# The payload the loader boots in the tests and the demo: the arm64 kernel and busybox.
bash scripts/fetch_boot_payload_arm64.sh

cmake --preset host >/dev/null
cmake --preset target >/dev/null
cmake --preset target-qemu-virt >/dev/null
echo "setup: done"
