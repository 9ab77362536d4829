# Shared by scripts/run and scripts/test: install what is missing, then configure and build a preset.
# Sourced, not run.

DVNT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Let ccache share results between checkouts of the tree (a fresh clone rebuilds from the cache).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$DVNT_ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

DVNT_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libssl-dev libsecp256k1-dev libgmp-dev librocksdb-dev
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

# Installs the packages that are not installed yet; apt-get update runs only when one is missing.
dvnt_install_missing() {
  local missing=() pkg
  for pkg in "${DVNT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
}

# Configures the preset on first use, then builds it; prints nothing when there is nothing to do.
dvnt_build() {
  local preset="$1"
  cd "$DVNT_ROOT"
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" >/dev/null
  fi
  local log
  log="$(mktemp)"
  if ! cmake --build --preset "$preset" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  grep -v -e '^ninja: no work to do\.$' -e '^\[[0-9]*/[0-9]*\] ' "$log" >&2 || true
  rm -f "$log"
}
