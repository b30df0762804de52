#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kovard needs, if any is missing.
set -euo pipefail
pkgs=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      python3 python3-olefile libgsf-bin p7zip-full
      pybind11-dev python3-dev python3-numpy python3-pytest
      libhdf5-dev hdf5-tools python3-h5py python3-matplotlib python3-pil python3-pandas zlib1g-dev
      libcairo2-dev fonts-dejavu-core libcpp-httplib-dev libjs-dygraphs
      chromium chromium-driver python3-selenium
      python3-xarray python3-dask python3-distributed python3-h5netcdf
      clang libclang-rt-14-dev clang-format ninja-build)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
