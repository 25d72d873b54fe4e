#!/bin/sh
# Runs squid in the foreground as a peer of program.py: run.sh DIR PORT.
# Started as root, squid works as its own user, which must be able to write DIR. Its shared
# memory is named after the port, so that squids of tests running at once stay apart, and is
# removed again (squid leaves it behind).
dir=$1
name=drubase$2
rm -f /dev/shm/"$name"-*
chmod 1777 "$dir"
/usr/sbin/squid -N -n "$name" -f "$dir/squid.conf" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid"; rm -f /dev/shm/"$name"-*; exit 0' TERM
wait "$pid"
rm -f /dev/shm/"$name"-*
