#!/bin/bash
# inbed.sh PROGRAM [ARG]...: runs a test program that also runs on this
# machine once more in the bed, where what it checks against stand-ins
# elsewhere is real (GW_BED=1 tells it so); skipped (77) outside the bed.
. "$(dirname "$0")/lib.sh"
trap - EXIT
exec "$@"
