# Sourced by the other scripts: installs the missing Debian packages and provides helpers.
set -euo pipefail
ZQ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZQ_JOBS=${ZQ_JOBS:-$(nproc)}

zq_install_packages() {
  local wanted missing=()
  wanted=$(grep -v -E '^\s*(#|$)' "$ZQ_ROOT/scripts/debian-packages.txt")
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

zq_build() { # zq_build <preset> [targets...]
  local preset=$1; shift
  cmake --preset "$preset" -S "$ZQ_ROOT" >/dev/null
  cmake --build --preset "$preset" -j "$ZQ_JOBS" ${1:+--target "$@"}
}
