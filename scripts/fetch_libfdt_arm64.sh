#!/usr/bin/env bash
# Fetches Debian's libfdt-dev for arm64 (static libfdt.a and its headers) into
# build/deps/libfdt-arm64 for the AArch64 build; relies on apt-get download and dpkg-deb.
# Safe to run again: it does nothing when the library is already unpacked.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="${1:-${root}/build/deps/libfdt-arm64}"
lib="${dest}/usr/lib/aarch64-linux-gnu/libfdt.a"

if [[ -f "${lib}" && -f "${dest}/usr/include/libfdt.h" ]]; then
  echo "libfdt for arm64 already present in ${dest}"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
# apt-get download writes into the current directory; the _apt user must be able to write there.
chmod 0777 "${work}"
(cd "${work}" && apt-get download libfdt-dev:arm64)
deb="$(ls "${work}"/libfdt-dev_*_arm64.deb 2>/dev/null | head -n 1)"
if [[ -z "${deb}" ]]; then
  echo "apt-get download libfdt-dev:arm64 left no package (is the arm64 architecture enabled?" \
    "dpkg --add-architecture arm64 && apt-get update)" >&2
  exit 1
fi
mkdir -p "${dest}"
dpkg-deb -x "${deb}" "${dest}"
if [[ ! -f "${lib}" ]]; then
  echo "${deb} holds no ${lib#"${dest}"/}" >&2
  exit 1
fi
echo "libfdt for arm64 unpacked into ${dest}"
