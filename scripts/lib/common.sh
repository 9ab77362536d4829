# Shared by scripts/run, scripts/test, scripts/bench and scripts/package: install what is missing,
# then configure and build a preset.
# Sourced, not run.

DVNT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Let ccache share results between checkouts of the tree (a fresh clone rebuilds from the cache).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$DVNT_ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

DVNT_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libssl-dev libsecp256k1-dev libgmp-dev librocksdb-dev
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev
  ocl-icd-opencl-dev opencl-headers
)

# Installs the packages that are not installed yet, and any extra ones named as arguments;
# apt-get update runs only when one is missing.
dvnt_install_missing() {
  local missing=() pkg
  for pkg in "${DVNT_PACKAGES[@]}" "$@"; do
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

# Seconds between progress lines when the output is not a terminal (a log or CI).
DVNT_PROGRESS_INTERVAL="${DVNT_PROGRESS_INTERVAL:-15}"

# Formats a number of seconds as 1h2m3s, 4m5s or 6s.
dvnt_duration() {
  local s="$1"
  if [ "$s" -ge 3600 ]; then
    printf '%dh%dm%ds' $((s / 3600)) $((s % 3600 / 60)) $((s % 60))
  elif [ "$s" -ge 60 ]; then
    printf '%dm%ds' $((s / 60)) $((s % 60))
  else
    printf '%ds' "$s"
  fi
}

# Prints one progress line for dvnt_progress (done, total, start and now in seconds).
dvnt_progress_line() {
  local label="$1" done="$2" total="$3" start="$4" now="$5" elapsed rate left
  elapsed=$((now - start))
  rate=$((done * 10 / (elapsed > 0 ? elapsed : 1)))
  if [ "$done" -gt 0 ]; then
    left="about $(dvnt_duration $(((total - done) * elapsed / done))) to go"
  else
    left="starting"
  fi
  printf 'build %s: %d/%d steps after %s, %d.%d steps/s, %s\n' "$label" "$done" "$total" \
    "$(dvnt_duration "$elapsed")" $((rate / 10)) $((rate % 10)) "$left"
}

# Filters the build tool's output (ninja's "[done/total] ..." lines and everything the compiler
# says) into progress. On a terminal the latest step is shown on one line that rewrites itself; in
# a log a line with the steps done, the rate and the time left comes every DVNT_PROGRESS_INTERVAL
# seconds, also while one long step runs. Every other line (warnings, errors, the failing command)
# passes through unchanged.
dvnt_progress() {
  local label="$1" line partial="" done=0 total=0 start now last shown=0 tty=0 cols=80 eof=0
  if [ -t 1 ]; then
    tty=1
    # The terminal's width, so the status line never wraps (which would defeat the rewrite).
    local size
    size="$(stty size </dev/tty 2>/dev/null)" || size=""
    if [[ "$size" =~ ^[0-9]+\ ([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -gt 1 ]; then
      cols="${BASH_REMATCH[1]}"
    fi
  fi
  printf -v start '%(%s)T' -1
  last="$start"
  while [ "$eof" -eq 0 ]; do
    # A read that times out keeps what it got of the line; the next read goes on from there.
    if IFS= read -r -t 1 line; then
      line="$partial$line"
      partial=""
    else
      if [ $? -gt 128 ]; then
        partial="$partial$line"
        line=""
      else
        eof=1
        line="$partial$line"
        partial=""
        [ -z "$line" ] && line=$'\x01'
      fi
      if [ "$tty" -eq 0 ] && [ "$total" -gt 0 ]; then
        printf -v now '%(%s)T' -1
        if [ $((now - last)) -ge "$DVNT_PROGRESS_INTERVAL" ]; then
          last="$now"
          dvnt_progress_line "$label" "$done" "$total" "$start" "$now"
        fi
      fi
      [ -z "$line" ] && continue
      [ "$line" = $'\x01' ] && continue
    fi
    if [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
      done="${BASH_REMATCH[1]}"
      total="${BASH_REMATCH[2]}"
      if [ "$tty" -eq 1 ]; then
        printf '\r\033[K%s' "${line:0:cols-1}"
        shown=1
      fi
      continue
    fi
    [ "$line" = 'ninja: no work to do.' ] && continue
    if [ "$shown" -eq 1 ]; then
      printf '\r\033[K'
      shown=0
    fi
    printf '%s\n' "$line"
  done
  [ "$shown" -eq 1 ] && printf '\r\033[K'
  if [ "$done" -gt 0 ]; then
    printf -v now '%(%s)T' -1
    printf 'build %s: %d/%d steps in %s\n' "$label" "$done" "$total" \
      "$(dvnt_duration $((now - start)))"
  fi
  return 0
}

# Configures the preset on first use, then builds it showing its progress on standard error;
# prints nothing when there is nothing to do.
dvnt_build() {
  local preset="$1" status=0
  local -
  set -o pipefail
  cd "$DVNT_ROOT"
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" >/dev/null
  fi
  # A fixed status format, whatever the caller's environment says, so the filter can read it.
  NINJA_STATUS='[%f/%t] ' cmake --build --preset "$preset" 2>&1 | dvnt_progress "$preset" >&2 ||
    status=$?
  if [ "$status" -ne 0 ]; then
    echo "build $preset failed (status $status)" >&2
    return "$status"
  fi
}
