#!/usr/bin/env bash
# Runs an armhf program of the board build on this machine under qemu-user. The armhf
# loader and libraries are the multiarch ones (libc6:armhf), not the cross
# toolchain's copy, whose glibc build differs; the extra folder holds the armhf
# libraries unpacked beside the system's (see scripts/install-deps-armhf.sh).
exec qemu-arm -E "LD_LIBRARY_PATH=${QOR_ARMHF_EXTRA:-/opt/qor-armhf}/lib" "$@"
