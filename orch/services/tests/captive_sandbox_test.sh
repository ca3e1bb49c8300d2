#!/usr/bin/env bash
# The captive portal in the sandbox of scripts/run.sh, as a browser on
# lanhost0 sees it (resolving through the gateway, as run.sh sets its
# hosts). The provider (isp) answers DNS for www.isp.test with its own web
# server. With the WAN up, http://www.isp.test/ is the provider's page and
# the gateway's own name answers every type at once; with the WAN released
# (dhcpc-0's "release") the gateway's DNS answers every name with the
# gateway (no data for other types), and any page of any name leads,
# through a redirect, to the gateway's "Internet connection is down" page,
# while the gateway's own pages and CGIs are served; renewed, the
# provider's page is back.
# usage: captive_sandbox_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
. "$src/scripts/sandbox_lib.sh"
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && cat "$log"; exit 1; }

sandbox_start || fail "the sandbox did not come up"
wan_is() { [ "$("$root/cli" query wan-0:ConnectionStatus 2>/dev/null)" = "wan-0:ConnectionStatus=$1" ]; }
within 120 wan_is Connected || fail "wan-0 is not connected: $("$root/cli" query wan-0:ConnectionStatus 2>&1)"

# A CGI of the gateway's pages that shows the signals its web server
# (busybox httpd, its parent) ignores.
cgi=$root/webs/cgi-bin/captive-test.cgi
lan_ip=192.168.1.250
cleanup() {
  rm -rf -- "$root/webs/cgi-bin"
  "$root/in" lanhost0 ip addr del "$lan_ip/24" dev eth0 2>/dev/null || true
  # The WAN as the next test of a shared sandbox expects it.
  wan_is Connected || "$root/cli" command dhcpc-0:renew >/dev/null 2>&1 || true
}
trap 'cleanup; sandbox_stop' EXIT
mkdir -p "$root/webs/cgi-bin"
cat >"$cgi" <<'CGI'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n'
sed -n 's/^SigIgn:\t//p' "/proc/$PPID/status"
CGI
chmod 755 "$cgi"
"$root/in" lanhost0 ip addr add "$lan_ip/24" dev eth0
"$root/in" lanhost0 ip route replace default via 192.168.1.1

at_lan() { "$root/in" lanhost0 "$@"; }
# The gateway's DNS answer to one question, as "RCODE ANSWERS".
dns_answer=
asks() {  # asks NAME TYPE ANSWER
  dns_answer=$(at_lan /usr/bin/python3 "$src/orch/lan/tests/dns_query.py" 192.168.1.1 "$1" "$2" 2) &&
    [ "$dns_answer" = "$3" ]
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
provider=$root/isp/www/index.html
within 60 shows http://www.isp.test/ "$provider" http://www.isp.test/ ||
  fail "with the WAN up: $url: $(cat "$test_tmp/page" 2>/dev/null)"
# The gateway's own name: an address, and no data for other types, at once
# (never the provider's NXDOMAIN).
asks modem A "NOERROR 1" || fail "modem A with the WAN up: $dns_answer"
for type in AAAA MX TXT; do asks modem "$type" "NOERROR 0" || fail "modem $type with the WAN up: $dns_answer"; done
asks nowhere.isp.test A "NXDOMAIN 0" || fail "the provider's NXDOMAIN: $dns_answer"

"$root/cli" command dhcpc-0:release >/dev/null || fail "dhcpc-0:release"
within 30 wan_is Disconnected || fail "wan-0 stays up after the release"
answer=
resolves_to_gateway() { answer=$(at_lan getent ahostsv4 "$1") && [ "$(awk 'NR == 1 { print $1 }' <<<"$answer")" = 192.168.1.1 ]; }
down=http://192.168.1.1/errors/auto_wan_down/index.html
for name in www.isp.test www.nowhere.test; do
  within 30 resolves_to_gateway "$name" || fail "the gateway's DNS with the WAN down, $name: $answer"
  within 30 shows "http://$name/any/page?q=1" "$root/webs/errors/auto_wan_down/index.html" "$down" ||
    fail "with the WAN down, $name: $url: $(cat "$test_tmp/page" 2>/dev/null)"
done
grep -q "The Internet connection is down" "$test_tmp/page" || fail "the error page's text: $(cat "$test_tmp/page")"
for type in AAAA MX TXT; do
  asks www.nowhere.test "$type" "NOERROR 0" || fail "www.nowhere.test $type with the WAN down: $dns_answer"
done
# The gateway's web server waits for its children: SIGCHLD (17) is not
# ignored, or a CGI's waitpid and system() would fail.
ignored=$(at_lan curl -s -m 10 http://192.168.1.1/cgi-bin/captive-test.cgi) || true
[[ $ignored =~ ^[0-9a-f]{16}$ ]] || fail "the CGI with the WAN down: $ignored"
(((16#$ignored & 0x10000) == 0)) || fail "the web server ignores SIGCHLD: SigIgn $ignored"

"$root/cli" command dhcpc-0:renew >/dev/null || fail "dhcpc-0:renew"
within 120 wan_is Connected || fail "wan-0 is not connected again"
within 60 shows http://www.isp.test/ "$provider" http://www.isp.test/ ||
  fail "with the WAN back: $url: $(cat "$test_tmp/page" 2>/dev/null)"
echo PASS
