# Namespace box for shell scripts (run.sh, shell tests): source this file,
# then
#   nsbox_start [-r ROOT] [-R] [-i] [-u HOSTNAME] [-p PEER]...
#       makes the box (see `nsbox` in the build's bin folder): NSBOX_PID is
#       the box's holder, NSBOX_PEER[name] a peer's holder as seen here and
#       NSBOX_INNER[name] the peer's network namespace as a path the box's
#       processes open (the peer's processes are not in the box's PID
#       namespace); with -r the device root's
#       etc/netns.inode names the box's network namespace.
#   nsbox_in [-p PEER] PROGRAM [ARG]...   runs a program in the box (or peer)
#   nsbox_veth HERE PEER THERE            a veth pair, both ends up
#   nsbox_stop                            ends the box and all in it
# The box ends with the script too, even when the script is killed.
# NSBOX_BIN names the folder of the built nsbox program (default: the
# build/bin folder beside this script's folder).
NSBOX_BIN=${NSBOX_BIN:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/bin}
NSBOX_PID= NSBOX_KEEPER=
declare -gA NSBOX_PEER=() NSBOX_INNER=()

nsbox_start() {
  local kind a b c d
  coproc NSBOX_CO { exec "$NSBOX_BIN/nsbox" hold "$@"; }
  NSBOX_KEEPER=$NSBOX_CO_PID
  while read -r -u "${NSBOX_CO[0]}" kind a b c d; do
    case $kind in
      box) NSBOX_PID=$a ;;
      peer) NSBOX_PEER[$a]=$b NSBOX_INNER[$a]=$c ;;
      ready) return 0 ;;
    esac
  done
  echo "nsbox: the box could not be made" >&2
  return 1
}

nsbox_in() {
  local target=$NSBOX_PID
  if [ "${1:-}" = -p ]; then
    target=${NSBOX_PEER[$2]:-}
    shift 2
  fi
  [ -n "$target" ] || { echo "nsbox: no such box" >&2; return 1; }
  "$NSBOX_BIN/nsbox" exec "$target" -- "$@"
}

# Made from the box's network only, so that ip names the peer by the pid
# this shell sees.
nsbox_veth() {
  nsenter --net="/proc/$NSBOX_PID/ns/net" /sbin/ip link add "$1" type veth peer name "$3" netns "${NSBOX_PEER[$2]}" &&
    nsbox_in /sbin/ip link set "$1" up && nsbox_in -p "$2" /sbin/ip link set "$3" up
}

nsbox_stop() {
  [ -n "$NSBOX_KEEPER" ] || return 0
  kill -TERM "$NSBOX_KEEPER" 2>/dev/null || true
  wait "$NSBOX_KEEPER" 2>/dev/null || true
  NSBOX_KEEPER= NSBOX_PID=
}
