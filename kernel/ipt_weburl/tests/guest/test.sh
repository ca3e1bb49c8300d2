# ipt_weburl under Debian's iptables (legacy) with our libxt_weburl.so: a
# rule "-m weburl ... -j REJECT --reject-with tcp-reset" on OUTPUT, HTTP
# requests from the guest to busybox httpd behind a veth in another
# namespace, matched or not by Host and path as the control file says; the
# rule's counter, the status text, and the unload once the rule is gone.
. /kguest/lib.sh
klog_start
P=/proc/net/netfilter/ipt_weburl
export XTABLES_LIBDIR=/usr/lib/x86_64-linux-gnu/xtables
probe() { http_probe 10.9.0.2 80 "$@"; }
ctl() { printf '%s' "$*" >$P; }
# the status text with the two values that vary (source port, age) masked
status() { sed 's/Src Port: [0-9]*/Src Port: P/; s/Last access [0-9]* secs/Last access N secs/' $P; }

check "netfilter modules" sh -c 'modprobe iptable_filter && modprobe xt_tcpudp && modprobe ipt_REJECT'
mkdir -p /www
echo hello >/www/index.html
ip netns add srv
ip link add w0 type veth peer name w1
ip link set w1 netns srv
ip addr add 10.9.0.1/24 dev w0
ip link set w0 up
ip netns exec srv ip addr add 10.9.0.2/24 dev w1
ip netns exec srv ip link set w1 up
ip netns exec srv ip link set lo up
check "httpd in the server namespace" ip netns exec srv httpd -p 80 -h /www
check "server reachable" wait_for 10 sh -c 'http_probe 10.9.0.2 80 / "Host: x" | grep -q answered'

check "insmod ipt_weburl" insmod $KMOD/ipt_weburl.ko
expect "control file mode" 644 stat -c %a $P
expect "empty list after load" "URL Match List:" cat $P
check "rule with -m weburl" iptables -w -A OUTPUT -d 10.9.0.2 -m tcp -p tcp --dport 80 \
  -m weburl -j REJECT --reject-with tcp-reset
expect "empty list: nothing matches" answered probe /index.html "Host: media.example"

ctl url add blocked.example/bad
ctl url add other.example/x
ctl url del other.example/x
expect "list after add and del" "URL Match List:
$(printf '\t')blocked.example/bad" sh -c "grep -A9 'URL Match List' $P"
expect "host and path listed" reset probe /bad/x "Host: blocked.example"
expect "path not listed" answered probe /good "Host: blocked.example"
expect "host not listed" answered probe /bad/x "Host: other.example"
expect "list entries are case-sensitive" answered probe /bad/x "Host: BLOCKED.example"
expect "header names are not" reset probe /bad/x "HOST: blocked.example"
expect "absolute target, other Host" reset probe http://blocked.example/bad "Host: other.example"
expect "rule counter: one packet per match" 3 sh -c \
  "iptables -w -L OUTPUT -v -x -n | awk '/REJECT/ { print \$1 }'"

# Answered connections stay followed (one request each), matched ones not.
record="IP Ver: 4, Buflen: 0, Reqnum: 1
Last access N secs before
$(printf '\t')Src IP: 10.9.0.1
$(printf '\t')Dst IP: 10.9.0.2
$(printf '\t')Src Port: P
$(printf '\t')Dst Port: 80
"
expect "status text" "$record
$record
$record
$record
URL Match List:
$(printf '\t')blocked.example/bad" status
ctl url purge
expect "purge" "URL Match List:" sh -c "grep -A9 'URL Match List' $P"

check "module held by its rule" sh -c '! rmmod ipt_weburl 2>/dev/null'
iptables -w -F OUTPUT
klog >/dev/null
unload ipt_weburl
ip netns exec srv killall httpd
ip link del w0
result ipt_weburl
