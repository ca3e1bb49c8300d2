#!/usr/bin/env bash
# The captive portal in the sandbox of scripts/run.sh, as a browser on
# lanhost0 sees it. The provider (isp) answers DNS for example.com with its
# own web server. With the WAN up, http://example.com/ is the provider's
# page; with the WAN released (dhcpc-0's "release") the gateway's DNS
# answers every name with the gateway, and any page of any name leads,
# through a redirect, to the gateway's "Internet connection is down" page;
# renewed, the provider's page is back. lanhost0 resolves through the
# gateway in a mount namespace of its own, where its own resolv.conf is
# bound over the machine's.
# usage: captive_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

sandbox_start || fail "the sandbox did not come up"
wan_is() { [ "$("$root/cli" query wan-0:ConnectionStatus 2>/dev/null)" = "wan-0:ConnectionStatus=$1" ]; }
within 120 wan_is Connected || fail "wan-0 is not connected: $("$root/cli" query wan-0:ConnectionStatus 2>&1)"

# The provider's DNS and web server, ended with the test (their process
# ids, in the provider's own namespace).
cat >"$test_tmp/isp-page" <<'PAGE'
#!/bin/sh
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nprovider page\n'
PAGE
chmod 755 "$test_tmp/isp-page"
echo "nameserver 192.168.1.1" >"$test_tmp/resolv.conf"
lan_ip=192.168.1.250
cleanup() {
  local f
  for f in "$test_tmp"/isp-*.pid; do
    [ ! -s "$f" ] || "$root/in" isp kill "$(cat "$f")" 2>/dev/null || true
  done
  "$root/in" lanhost0 ip addr del "$lan_ip/24" dev eth0 2>/dev/null || true
  # The WAN as the next test of a shared sandbox expects it.
  wan_is Connected || "$root/cli" command dhcpc-0:renew >/dev/null 2>&1 || true
}
trap 'cleanup; sandbox_stop' EXIT
(exec "$root/in" isp sh -c 'echo $$ >"$1"; exec /usr/bin/socat TCP-LISTEN:80,fork,reuseaddr EXEC:"$2"' \
  sh "$test_tmp/isp-web.pid" "$test_tmp/isp-page") >/dev/null 2>&1 &
(exec "$root/in" isp sh -c 'echo $$ >"$1"; exec /usr/sbin/dnsmasq -k --conf-file=/dev/null --pid-file= \
  --port=53 --listen-address=10.0.0.1 --bind-interfaces --no-resolv --no-hosts \
  --address=/example.com/10.0.0.1 --log-facility=-' sh "$test_tmp/isp-dns.pid") >/dev/null 2>&1 &
"$root/in" lanhost0 ip addr add "$lan_ip/24" dev eth0
"$root/in" lanhost0 ip route replace default via 192.168.1.1

# lanhost0 with the gateway as its DNS server: "$@" there.
at_lan() {
  "$root/in" lanhost0 unshare -m sh -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' \
    sh "$test_tmp/resolv.conf" "$@"
}
# A browser's fetch of $1, links followed: the page in $test_tmp/page, the
# address it came from in $url.
url=
fetched() {
  url=$(at_lan curl -s -L -m 5 -o "$test_tmp/page" -w '%{url_effective}' "$1") || url="curl failed: $url"
}
shows() {  # shows URL PAGE-FILE FINAL-URL
  fetched "$1" && [ "$url" = "$3" ] && cmp -s "$test_tmp/page" "$2"
}
echo "provider page" >"$test_tmp/provider"
within 60 shows http://example.com/ "$test_tmp/provider" http://example.com/ ||
  fail "with the WAN up: $url: $(cat "$test_tmp/page" 2>/dev/null)"

"$root/cli" command dhcpc-0:release >/dev/null || fail "dhcpc-0:release"
within 30 wan_is Disconnected || fail "wan-0 stays up after the release"
answer=
resolves_to_gateway() { answer=$(at_lan getent ahostsv4 "$1") && [ "$(awk 'NR == 1 { print $1 }' <<<"$answer")" = 192.168.1.1 ]; }
down=http://192.168.1.1/errors/auto_wan_down/index.html
for name in example.com www.nowhere.test; do
  within 30 resolves_to_gateway "$name" || fail "the gateway's DNS with the WAN down, $name: $answer"
  within 30 shows "http://$name/any/page?q=1" "$root/webs/errors/auto_wan_down/index.html" "$down" ||
    fail "with the WAN down, $name: $url: $(cat "$test_tmp/page" 2>/dev/null)"
done
grep -q "The Internet connection is down" "$test_tmp/page" || fail "the error page's text: $(cat "$test_tmp/page")"

"$root/cli" command dhcpc-0:renew >/dev/null || fail "dhcpc-0:renew"
within 120 wan_is Connected || fail "wan-0 is not connected again"
within 60 shows http://example.com/ "$test_tmp/provider" http://example.com/ ||
  fail "with the WAN back: $url: $(cat "$test_tmp/page" 2>/dev/null)"
echo PASS
