#!/usr/bin/env bash
# Fetches the payload the loader boots in the tests and the demo: Debian's arm64 Linux kernel
# (the package linux-image-arm64 currently depends on) and busybox-static for arm64, unpacked
# into build/deps/kernel-arm64 and build/deps/busybox-arm64 with apt-get download and dpkg-deb.
# Leaves build/deps/kernel-arm64/Image (the raw kernel image). Safe to run again: it does
# nothing when both are already unpacked.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${1:-${root}/build/deps}"
kernel_dir="${deps}/kernel-arm64"
busybox_dir="${deps}/busybox-arm64"

if [[ -f "${kernel_dir}/Image" && -x "${busybox_dir}/bin/busybox" ]]; then
  echo "arm64 kernel and busybox already present in ${deps}"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
# apt-get download writes into the current directory; the _apt user must be able to write there.
chmod 0777 "${work}"

# The meta package names the kernel of the day; its first linux-image dependency is the image.
kernel_package="$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*-arm64\).*/\1/p' | head -n 1)"
if [[ -z "${kernel_package}" ]]; then
  echo "no arm64 kernel package found (is the arm64 architecture enabled?" \
    "dpkg --add-architecture arm64 && apt-get update)" >&2
  exit 1
fi

if [[ ! -f "${kernel_dir}/Image" ]]; then
  (cd "${work}" && apt-get download "${kernel_package}:arm64")
  deb="$(ls "${work}"/linux-image-*_arm64.deb | head -n 1)"
  rm -rf "${kernel_dir}"
  mkdir -p "${kernel_dir}"
  dpkg-deb --fsys-tarfile "${deb}" | tar -x -C "${kernel_dir}" --wildcards './boot/vmlinuz-*'
  image="$(ls "${kernel_dir}"/boot/vmlinuz-* | head -n 1)"
  # Debian's arm64 vmlinuz is the raw Image (with its EFI stub), not a compressed file.
  if [[ "$(od -An -c -j 56 -N 4 "${image}" | tr -d ' ')" != 'ARMd' ]]; then
    echo "${image} is no raw arm64 Image (no ARM\\x64 magic at byte 56)" >&2
    exit 1
  fi
  ln -sf "boot/$(basename "${image}")" "${kernel_dir}/Image"
  echo "${kernel_package}" >"${kernel_dir}/package"
fi

if [[ ! -x "${busybox_dir}/bin/busybox" ]]; then
  (cd "${work}" && apt-get download busybox-static:arm64)
  deb="$(ls "${work}"/busybox-static_*_arm64.deb | head -n 1)"
  rm -rf "${busybox_dir}"
  mkdir -p "${busybox_dir}"
  dpkg-deb -x "${deb}" "${busybox_dir}"
fi
echo "arm64 kernel (${kernel_package}) and busybox unpacked into ${deps}"
