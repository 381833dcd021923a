#!/usr/bin/env bash
# Runs a test command in a private network namespace when possible, so that
# the program's fixed port 5500 cannot clash with anything else on the
# machine. Falls back to the shared loopback where namespaces are unavailable.
# VELMARIN_SERVER_UNDER_TEST, when set, replaces the binary that ctest names
# in VELMARIN_SERVER, so that the same tests can run against another build
# (scripts/repeat-tests --build release).
set -euo pipefail
if [[ -n "${VELMARIN_SERVER_UNDER_TEST:-}" ]]; then
  export VELMARIN_SERVER="$VELMARIN_SERVER_UNDER_TEST"
fi
if [[ "$(id -u)" == 0 ]] && command -v unshare >/dev/null && command -v ip >/dev/null &&
   unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
echo "note: no private network namespace here; using the shared loopback" >&2
exec "$@"
