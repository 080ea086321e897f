#!/usr/bin/env bash
# The whole test suite: host tests, the same under AddressSanitizer/UBSan, the AArch64 images
# for both boards, and the target test on U-Boot under QEMU.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)
cmake --build --preset host -j "$JOBS"
ctest --preset host -j "$JOBS"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$JOBS"
ctest --preset asan -j "$JOBS"

cmake --build --preset target -j "$JOBS"
cmake --build --preset target-qemu-virt -j "$JOBS"
ctest --test-dir build/target-qemu-virt --output-on-failure -j 2

ls -l build/target/Netrune.efi build/target/Bootkite.efi
