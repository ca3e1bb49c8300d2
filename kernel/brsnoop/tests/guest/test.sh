# brsnoop on a real bridge: br0 (the bridge's own snooping off) with the veth
# ports v1..v3, whose far ends p1..p3 stand for hosts. IGMPv2 and v3 reports
# sent from the hosts register members, the dump shows them in the exact
# text, reports leave through router ports only, data is forwarded by
# membership or as unicast copies, and leaves and query time-outs remove
# members on the real clock.
. /kguest/lib.sh
klog_start
P=/proc/igmp_snoop_info
M1=02:00:00:00:00:01 M2=02:00:00:00:00:02 M22=02:00:00:00:00:22 M3=02:00:00:00:00:03
send() { brsnoop_drv send "$@"; }
# frames seen on p1 and p2 (and p3) within 400 ms of sending one
seen() { brsnoop_drv send "$@" listen 400 p1 p2 p3 | sort; }
ctl() { printf '%s' "$*" >$P; }
block() { awk -v h="$1: " 'index($0, h) == 1 { p = 1 } p { print } p && /^$/ { exit }' $P; }
no_group() { ! grep -q "group $1 " $P; }

check "bridge and veth modules" sh -c 'modprobe bridge && modprobe veth'
ip link add br0 type bridge mcast_snooping 0
for i in 1 2 3; do
  ip link add v$i type veth peer name p$i
  ip link set v$i master br0
  ip link set v$i up
  ip link set p$i up
done
ip link set br0 up
check "insmod brsnoop" insmod $KMOD/brsnoop.ko
check "load message" sh -c 'dmesg | grep -q "igmp snoop module is loaded"'
expect "status after load" "igmp_join_filter: enabled
detect_router_port: disabled
flood_when_no_router_port: disabled
early_drop: enabled
drop_all_mcast: enabled
igmp query timeout: 60
igmp leave timeout: 10
igmp querier port expire: 0
running_state_tracking_timeout: 30
ignorelist:
$(printf '\t')224.0.0.0/255.255.255.0" cat $P
for i in 1 2 3; do ctl iface add v$i; done
ctl iface add nosuchdev
expect "v1 registered" "$(printf 'v1: \n\tgroups:')" block v1
expect "three ports" 3 sh -c "grep -c '^v[0-9]: ' $P"

# Reports: members learned, and held back from every port while no router
# port is known (join filter).
expect "v2 report leaves through no port" "p1 none
p2 none
p3 none" seen p1 $M1 10.1.0.1 v2report:239.1.1.1
expect "member from the v2 report" "$(printf 'v1: \n\tgroups:\n\t\tgroup 239.1.1.1 :\n\t\t\t02:00:00:00:00:01 - 10.1.0.1 - 0')" block v1
ctl ifaceflags v3 enable routerport
expect "v3 report leaves through the router port only" "p1 none
p2 none
p3 01:00:5e:00:00:16 2 224.0.0.22" seen p2 $M2 10.1.0.2 v3report:2/239.2.2.2,4/239.3.3.3,6/239.4.4.4/1,3/239.5.5.5
expect "members from the v3 records" "$(printf 'v2: \n\tgroups:\n\t\tgroup 239.3.3.3 :\n\t\t\t02:00:00:00:00:02 - 10.1.0.2 - 0\n\t\tgroup 239.2.2.2 :\n\t\t\t02:00:00:00:00:02 - 10.1.0.2 - 0')" block v2
ctl help # its usage text ends the log line the record left open (no line end)
check "source-specific leave only reported" sh -c 'dmesg | grep -q "group-and-source-specific IGMP leave. Not handling!"'
check "usage text" sh -c 'dmesg | grep -q "usage: echo cmd \[ params .. \] > /proc/igmp_snoop_info"'
send p2 $M22 10.1.0.22 v2report:239.2.2.2
expect "router port shown" "$(printf 'v3: routerport(0) \n\tgroups:')" block v3

# Data: dropped on arrival by default; with dropallmcast off, forwarded to
# the ports that joined, and as unicast copies where mcast2ucast is set.
expect "data dropped by default" "p1 none
p2 none
p3 none" seen p3 $M3 10.1.0.3 data:239.1.1.1
ctl dropallmcast disable
expect "data to members of 239.1.1.1 only" "p1 01:00:5e:01:01:01 17 239.1.1.1
p2 none
p3 none" seen p3 $M3 10.1.0.3 data:239.1.1.1
expect "data nobody joined dropped early" "p1 none
p2 none
p3 none" seen p3 $M3 10.1.0.3 data:239.9.9.9
expect "ignored destination floods" "p1 01:00:5e:00:00:fb 17 224.0.0.251
p2 01:00:5e:00:00:fb 17 224.0.0.251
p3 none" seen p3 $M3 10.1.0.3 data:224.0.0.251
ctl ifaceflags v2 enable mcast2ucast
expect "one unicast copy per member on v2 only" "p1 none
p2 02:00:00:00:00:02 17 239.2.2.2
p2 02:00:00:00:00:22 17 239.2.2.2
p3 none" seen p3 $M3 10.1.0.3 data:239.2.2.2

# Leave and query time-outs on the real clock (one check tick a second).
ctl igmpleavetimeout 2
send p1 $M1 10.1.0.1 v2leave:239.1.1.1
check "leave starts the countdown" grep -q "02:00:00:00:00:01 - 10.1.0.1 - [123]" $P
check "member gone after the leave time-out" wait_for 6 no_group 239.1.1.1
ctl igmpquerytimeout 2
send p3 $M3 10.1.0.3 query
check "query leaving through v2 starts its countdowns" grep -q "02:00:00:00:00:22 - 10.1.0.22 - [123]" $P
check "v2 members gone after the query time-out" wait_for 6 sh -c "! grep -q 'group 239.[23]' $P"
expect "v2 empty" "$(printf 'v2: mcast2ucast \n\tgroups:')" block v2

# A registered device that goes away is let go; unloading lets the rest go.
send p1 $M1 10.1.0.1 v2report:239.1.1.1
check "v1 deleted while registered" timeout "$(scaled 10)" ip link del v1
check "v1 forgotten" sh -c "! grep -q '^v1: ' $P"
ctl iface del v3
expect "iface del" 1 sh -c "grep -c '^v[0-9]: ' $P"
unload brsnoop
check "v2 released by the unload" timeout "$(scaled 10)" ip link del v2
ip link del v3
ip link del br0
result brsnoop
