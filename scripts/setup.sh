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
  # ZQ_CONFIGURE_ARGS: further -D options for this configure (e.g. where to take the resources from).
  cmake --preset "$preset" -S "$ZQ_ROOT" ${ZQ_CONFIGURE_ARGS:-} >/dev/null
  cmake --build --preset "$preset" -j "$ZQ_JOBS" ${1:+--target "$@"}
}

# zq_build_with_progress <preset> [targets...]: configures and builds (the targets named, else all),
# saying what it does in a few lines: one progress line that counts the build's steps, and how long the
# build took. The tools' whole output goes to build/<preset>-build.log and is shown only when something
# fails (or with ZQ_VERBOSE=1).
zq_build_with_progress() {
  local preset=$1 log="$ZQ_ROOT/build/$1-build.log" started rc line
  shift
  mkdir -p "$ZQ_ROOT/build"
  if [ -n "${ZQ_VERBOSE:-}" ] && [ "${ZQ_VERBOSE}" != 0 ]; then
    zq_build "$preset" "$@"
    return
  fi
  [ -f "$ZQ_ROOT/build/$preset/build.ninja" ] || echo "Configuring the $preset build (cmake)"
  if ! cmake --preset "$preset" -S "$ZQ_ROOT" >"$log" 2>&1; then
    echo "Configuring failed; its output ($log):"
    tail -n 40 "$log"
    return 1
  fi
  started=$(date +%s)
  rc=0
  set +e
  cmake --build --preset "$preset" -j "$ZQ_JOBS" ${1:+--target "$@"} 2>&1 | tee -a "$log" | {
    shown=0
    while IFS= read -r line; do
      if [[ $line =~ ^\[([1-9][0-9]*)/([0-9]+)\] ]]; then
        shown=1
        printf '\rBuilding: step %s of %s ' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
      fi
    done
    [ $shown -eq 1 ] && printf '\n'
  }
  rc=${PIPESTATUS[0]}
  set -e
  local took=$(( $(date +%s) - started ))
  if [ "$rc" -ne 0 ]; then
    echo "The build failed after $((took / 60)) min $((took % 60)) s; its errors ($log):"
    grep -E -A5 'error|FAILED' "$log" | head -n 60
    return 1
  fi
  if [ "$took" -ge 5 ]; then
    echo "Built in $((took / 60)) min $((took % 60)) s (its output: $log)"
  fi
}
