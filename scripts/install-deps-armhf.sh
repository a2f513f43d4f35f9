#!/usr/bin/env bash
# The board build's packages: Debian's armhf cross toolchain, qemu-user to run the
# armhf unit tests, and the armhf libraries the application links against, next to
# their amd64 twins (multiarch). Idempotent; run as `scripts/install-deps.sh armhf`.
#
# A few armhf packages cannot sit next to their amd64 twins (not multiarch):
#   - OpenCV's image codecs (libopencv-imgcodecs406 pulls in GDAL): the board build
#     uses compat/imgcodecs_lite.cpp instead (JPEG through libjpeg-turbo, PNG
#     through libpng);
#   - the -dev packages of gst-plugins-base and gst-rtsp-server: their runtime
#     libraries are used with the amd64 headers (arch-independent), and
#     libgstrtspserver-1.0-0:armhf is unpacked into $QOR_ARMHF_EXTRA instead of
#     being installed.
# $QOR_ARMHF_EXTRA also holds the link-time names (lib*.so) and pkg-config files
# those runtime-only libraries lack.
set -euo pipefail

EXTRA="${QOR_ARMHF_EXTRA:-/opt/qor-armhf}"
MA=/usr/lib/arm-linux-gnueabihf
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

HOST_PKGS=(crossbuild-essential-armhf qemu-user pkg-config cmake ninja-build
  libopencv-imgcodecs-dev libopencv-objdetect-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev)
ARMHF_PKGS=(
  libsqlite3-dev libcjson-dev libiniparser-dev libcurl4-openssl-dev libssl-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-objdetect406
  librabbitmq-dev libxlsxwriter-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  liborc-0.4-dev libx264-dev libturbojpeg0-dev libpng-dev
  libgtest-dev libgmock-dev
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  $SUDO apt-get update -qq
fi

missing=()
for p in "${HOST_PKGS[@]}"; do installed "$p" || missing+=("$p"); done
for p in "${ARMHF_PKGS[@]}"; do installed "$p:armhf" || missing+=("$p:armhf"); done
if [ ${#missing[@]} -gt 0 ]; then
  # An armhf library must match its amd64 twin's version; a stale list would miss it.
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  echo "install-deps armhf: installed ${#missing[@]} packages"
fi

# gst-rtsp-server's armhf runtime library, unpacked next to the system's.
rtsp_ver="$(dpkg-query -W -f='${Version}' libgstrtspserver-1.0-dev)"
stamp="$EXTRA/.rtspserver-$rtsp_ver"
if [ ! -e "$stamp" ]; then
  tmp="$(mktemp -d)"
  chmod 755 "$tmp"  # apt downloads as its own user
  (cd "$tmp" && apt-get download -qq "libgstrtspserver-1.0-0:armhf=$rtsp_ver")
  $SUDO mkdir -p "$EXTRA/lib" "$EXTRA/pkgconfig"
  $SUDO dpkg -x "$tmp"/libgstrtspserver-1.0-0_*_armhf.deb "$tmp/x"
  $SUDO cp -a "$tmp"/x/usr/lib/arm-linux-gnueabihf/libgstrtspserver-1.0.so.0* "$EXTRA/lib/"
  rm -rf "$tmp"
  $SUDO rm -f "$EXTRA"/.rtspserver-*
  $SUDO touch "$stamp"
fi

# Link-time names for runtime-only libraries.
$SUDO mkdir -p "$EXTRA/lib" "$EXTRA/pkgconfig"
for l in gstapp gstvideo gstrtsp gstrtp gstsdp gstpbutils gstaudio gsttag gstallocators; do
  $SUDO ln -sfn "$MA/lib$l-1.0.so.0" "$EXTRA/lib/lib$l-1.0.so"
done
$SUDO ln -sfn "$EXTRA/lib/libgstrtspserver-1.0.so.0" "$EXTRA/lib/libgstrtspserver-1.0.so"
$SUDO ln -sfn "$MA/libopencv_objdetect.so.406" "$EXTRA/lib/libopencv_objdetect.so"

# pkg-config files of those libraries: the amd64 ones with the armhf library folder.
for pc in /usr/lib/x86_64-linux-gnu/pkgconfig/gstreamer-{app,video,rtsp,rtp,sdp,pbutils,audio,tag,allocators,plugins-base,rtsp-server}-1.0.pc; do
  sed -e "s|^libdir=.*|libdir=$EXTRA/lib|" "$pc" | $SUDO tee "$EXTRA/pkgconfig/$(basename "$pc")" >/dev/null
done
echo "install-deps armhf: ready ($EXTRA)"
