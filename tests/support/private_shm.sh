#!/bin/sh
# private_shm.sh <command...>: runs the command with a /dev/shm of its own (a
# fresh tmpfs in a private mount namespace), where the program's fixed-name
# shared-memory block and semaphore meet no other test's or a running
# program's. Without root it enters a user namespace as its root; the
# configure step uses this launcher only where a probe run succeeded.
set -e
if [ "$(id -u)" = 0 ]; then
  ns="--mount"
else
  ns="--map-root-user --mount"
fi
# shellcheck disable=SC2086
exec unshare $ns --propagation private \
  sh -c 'mount -t tmpfs -o mode=1777 kxshm /dev/shm && exec "$@"' private_shm "$@"
