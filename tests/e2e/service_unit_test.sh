#!/usr/bin/env bash
# The shipped systemd unit: systemd accepts it as written, and the server can
# write its configuration file. The unit runs the service as a dynamic user that
# owns nothing but its state directory, so the configuration must live there.
# Usage: service_unit_test.sh <unit file> <server binary>
set -euo pipefail
unit=$1
binary=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
check() {  # check <name> <message if failed> <command...>
  local name=$1 message=$2
  shift 2
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name: $message"; failed=$((failed + 1)); fi
}

# systemd-analyze checks that the program exists: point it at the built one.
sed "s#^ExecStart=/usr/local/bin/vorlane-server #ExecStart=$binary #" "$unit" >"$tmp/vorlane-server.service"
verify() {
  local out
  out=$(systemd-analyze verify "$tmp/vorlane-server.service" 2>&1) || { echo "$out"; return 1; }
  [[ -z "$out" ]] || { echo "$out"; return 1; }
}
check "systemd-analyze verify" "systemd does not accept the unit as written" verify

state=/var/lib/$(sed -n 's/^StateDirectory=//p' "$unit")
config=$(sed -n 's/^ExecStart=.* -config \([^ ]*\).*/\1/p' "$unit")
data=$(sed -n 's/^ExecStart=.* -data \([^ ]*\).*/\1/p' "$unit")
inside() { [[ "$1" == "$2"/* || "$1" == "$2" ]]; }
check "configuration writable" "-config $config is outside the state directory $state" inside "$config" "$state"
check "data writable" "-data $data is outside the state directory $state" inside "$data" "$state"
noConfigDir() { ! grep -q '^ConfigurationDirectory=' "$unit"; }
check "no root-owned configuration directory" "ConfigurationDirectory stays root-owned under DynamicUser" noConfigDir

echo "$((4 - failed)) passed, $failed failed"
((failed == 0))
