#!/usr/bin/env bash
# Installs every Debian package the camera-unit application, its simulated board,
# its tests and its benchmarks need. Idempotent: packages already present are skipped.
set -euo pipefail
# `install-deps.sh armhf`: the board build's cross toolchain and armhf libraries.
if [ "${1:-}" = armhf ]; then
  exec bash "$(dirname "$0")/install-deps-armhf.sh"
fi

PKGS=(
  # toolchain
  build-essential cmake pkg-config ninja-build git ca-certificates ccache
  # application libraries
  libsqlite3-dev sqlite3 libcjson-dev libiniparser-dev libcurl4-openssl-dev libssl-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-objdetect-dev opencv-data
  librabbitmq-dev libxlsxwriter-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-tools
  libx264-dev libturbojpeg0-dev
  # fuzz targets (preset fuzz: clang with libFuzzer and the sanitizer runtimes)
  clang-14 libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pika python3-openpyxl python3-pil python3-pyftpdlib python3-pytest
  rabbitmq-server amqp-tools socat curl nginx-light ffmpeg iproute2 procps
  # the sim console's browser test: headless Chromium driven through chromedriver
  chromium chromium-driver python3-selenium fonts-dejavu-core
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq || true
# The broker's package tries to start its service; on a machine without a running
# init that fails harmlessly, and our scripts start their own private node anyway.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${#missing[@]} packages"
