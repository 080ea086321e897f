#!/usr/bin/env bash
# The main job on the host platform: build everything, show the PE headers of the two AArch64
# images, and run the host front end. So far Netrune's entry only runs the library set-up and
# Bootkite checks its start-up (output, relocations) without booting a kernel; the front end says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)
cmake --build --preset host -j "$JOBS"
cmake --build --preset target -j "$JOBS"
for image in build/target/Netrune.efi build/target/Bootkite.efi; do
  echo "== $image"
  llvm-readobj-14 --file-headers "$image" | grep -E 'Machine|Subsystem|AddressOfEntryPoint|ImageBase|SizeOfImage'
done
build/host/platform/hosts/host_demo "$@"
