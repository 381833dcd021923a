#!/usr/bin/env bash
# Runs a test command with an empty directory over its own process's task
# list (/proc/PID/task), in a private mount namespace, as some sandboxes hide
# it. Exits 77 (skipped) where that cannot be done: it needs root and mount
# namespaces.
set -euo pipefail
if [[ "$(id -u)" != 0 ]] || ! command -v unshare >/dev/null || ! unshare -m true 2>/dev/null; then
  echo "skipped: hiding the task list needs root and mount namespaces" >&2
  exit 77
fi
# The leak checker stops the process's threads through that very list.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
exec unshare -m --propagation private sh -c \
  'mount -t tmpfs none "/proc/$$/task" && [ -z "$(ls "/proc/$$/task")" ] && exec "$@"' \
  hide-task-list "$@"
