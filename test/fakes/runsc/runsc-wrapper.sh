#!/bin/sh
# Runs the machine's runsc with the command lines of the daemon's runsc client, mapped to what
# that older build understands: any platform becomes ptrace, "-network=sandbox" (which fails on
# current kernels in that build) becomes --network=none, and the overlay form
# "root:dir=<d>[,size=<s>]" becomes "root:<d>". RUNSC_REAL names the program (default: runsc).
real=${RUNSC_REAL:-runsc}
for a; do
  shift
  case $a in
    --platform=*) a=--platform=ptrace ;;
    -network=sandbox) a=--network=none ;;
    --overlay2=root:dir=*) d=${a#--overlay2=root:dir=}; a=--overlay2=root:${d%%,size=*} ;;
  esac
  set -- "$@" "$a"
done
exec "$real" "$@"
