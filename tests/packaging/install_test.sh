#!/usr/bin/env bash
# Installs the build into a scratch root as a package would (prefix /usr) and checks the file list,
# that the installed node runs, and that the service unit passes `systemd-analyze verify` (when the
# tool is there), with ExecStart pointed at the scratch-installed binary.
#
# Usage: install_test.sh <build dir> <1 if the build has dorvante-cli, else 0>
set -euo pipefail

build_dir="$1"
expect_cli="$2"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR="$scratch/root" cmake --install "$build_dir" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
root="$scratch/root"

# Every installed file outside the documentation, exactly.
expected=(
  etc/default/dorvante-node
  etc/dorvante/dorvante.conf
  usr/bin/dorvante-node
  usr/lib/systemd/system/dorvante-node.service
)
[ "$expect_cli" = 1 ] && expected+=(usr/bin/dorvante-cli)
actual="$(cd "$root" && find . \( -type f -o -type l \) ! -path './usr/share/doc/*' |
  sed 's|^\./||' | LC_ALL=C sort)"
wanted="$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)"
if [ "$actual" != "$wanted" ]; then
  diff <(echo "$wanted") <(echo "$actual") >&2 || true
  fail "installed files differ from the expected list (- expected, + installed)"
fi

for doc in README.md ARCHITECTURE.md grafana/dorvante-grafana-dashboard.json; do
  [ -s "$root/usr/share/doc/dorvante-node/$doc" ] || fail "usr/share/doc/dorvante-node/$doc missing"
done

for program in dorvante-node dorvante-cli; do
  [ -e "$root/usr/bin/$program" ] || continue
  [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
done
# The installed node runs from where it was put (no path into the build tree) and knows its flags.
"$root/usr/bin/dorvante-node" -h >"$scratch/help.txt" 2>&1 ||
  fail "installed dorvante-node -h failed"
grep -q -- 'data-dir' "$scratch/help.txt" || fail "dorvante-node -h does not list --data-dir"

unit="$root/usr/lib/systemd/system/dorvante-node.service"
# The unit must start the binary at the path the package installs it to, with the data under
# /var/lib, as the user the package creates, and stop it with a signal the node handles in order.
for line in \
  'ExecStart=/usr/bin/dorvante-node --conf /etc/dorvante/dorvante.conf --data-dir /var/lib/dorvante $DORVANTE_OPTS' \
  'StateDirectory=dorvante' 'User=dorvante' 'KillSignal=SIGINT' 'Restart=on-failure' \
  'EnvironmentFile=-/etc/default/dorvante-node'; do
  grep -qxF -- "$line" "$unit" || fail "unit lacks the line: $line"
done
grep -q '^DORVANTE_OPTS=' "$root/etc/default/dorvante-node" ||
  fail "etc/default/dorvante-node does not set DORVANTE_OPTS"

# The example settings file: a conffile, kept from other users (it may hold the RPC password),
# and one the node reads as it is.
conf="$root/etc/dorvante/dorvante.conf"
conffiles="$(dirname "${BASH_SOURCE[0]}")/../../packaging/conffiles"
for file in /etc/default/dorvante-node /etc/dorvante/dorvante.conf; do
  grep -qxF "$file" "$conffiles" || fail "packaging/conffiles does not list $file"
done
[ "$(stat -c %a "$conf")" = 640 ] || fail "etc/dorvante/dorvante.conf has mode $(stat -c %a "$conf"), not 640"
grep -q '^#rpc-pass = ' "$conf" || fail "etc/dorvante/dorvante.conf does not show rpc-pass"
"$root/usr/bin/dorvante-node" --conf "$conf" --network testnet --data-dir "$scratch/data" \
  --p2p-addr 127.0.0.1:0 --rpc-addr 127.0.0.1:0 --metrics-addr= \
  >"$scratch/node.out" 2>"$scratch/node.err" &
node=$!
for _ in $(seq 600); do
  grep -q 'Settings read from' "$scratch/node.err" && break
  kill -0 "$node" 2>/dev/null || break
  sleep 0.1
done
kill -INT "$node" 2>/dev/null || true
node_status=0
wait "$node" || node_status=$?
grep -qF "Settings read from $conf" "$scratch/node.err" ||
  { cat "$scratch/node.err" >&2; fail "the node did not start from the example settings file"; }
[ "$node_status" -eq 0 ] || { cat "$scratch/node.err" >&2; fail "the node exited with $node_status"; }

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not available: unit verification skipped"
  exit 0
fi
# verify reports unknown keys and bad values as warnings with exit status 0, so any line naming
# the unit counts as a failure too.
mkdir "$scratch/unit"
sed "s|/usr/bin/dorvante-node|$root/usr/bin/dorvante-node|" "$unit" \
  >"$scratch/unit/dorvante-node.service"
status=0
systemd-analyze verify --man=no "$scratch/unit/dorvante-node.service" >"$scratch/verify.log" 2>&1 ||
  status=$?
cat "$scratch/verify.log"
[ "$status" -eq 0 ] || fail "systemd-analyze verify exited with status $status"
if grep -q 'dorvante-node' "$scratch/verify.log"; then
  fail "systemd-analyze verify reported problems with the unit"
fi
echo "install tree and unit OK"
