#!/bin/bash
# Two mac80211_hwsim radios: Debian's hostapd with WPA2-PSK on one in the
# gateway, wpa_supplicant on the other in a LAN host, up to COMPLETED and a
# ping across.
. "$(dirname "$0")/lib.sh"
bed_box lanhost0
check "modprobe mac80211_hwsim radios=2" modprobe mac80211_hwsim radios=2
wait_for 10 test -e /sys/class/ieee80211/phy1 || bad "no radios"
ap=$(ls /sys/class/ieee80211/phy0/device/net/) sta=$(ls /sys/class/ieee80211/phy1/device/net/)
check "radio 0 to the gateway" iw phy phy0 set netns "$NSBOX_PID"
check "radio 1 to lanhost0" iw phy phy1 set netns "${NSBOX_PEER[lanhost0]}"
cat >/tmp/hostapd.conf <<EOC
interface=$ap
driver=nl80211
ctrl_interface=/tmp/hostapd
ssid=bed
hw_mode=g
channel=1
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=bedpassphrase
EOC
cat >/tmp/wpa.conf <<EOC
ctrl_interface=/tmp/wpa
network={
  ssid="bed"
  key_mgmt=WPA-PSK
  psk="bedpassphrase"
  scan_freq=2412
}
EOC
bg gw hostapd /tmp/hostapd.conf >/tmp/hostapd.log 2>&1

wait_for 20 gw sh -c "hostapd_cli -p /tmp/hostapd -i $ap status | grep -q state=ENABLED" ||
  bad "hostapd not enabled: $(tail -n 5 /tmp/hostapd.log | tr '\n' '|')"
bg on lanhost0 wpa_supplicant -D nl80211 -i "$sta" -c /tmp/wpa.conf >/tmp/wpa.log 2>&1
if wait_for 40 on lanhost0 sh -c "wpa_cli -p /tmp/wpa -i $sta status | grep -q wpa_state=COMPLETED"; then
  ok "wpa_supplicant reached COMPLETED with WPA2-PSK"
else
  bad "no association: $(tail -n 8 /tmp/wpa.log | tr '\n' '|')"
fi
gw ip addr add 192.168.2.1/24 dev "$ap"
on lanhost0 ip addr add 192.168.2.10/24 dev "$sta"
check "ping across the radios" on lanhost0 /usr/bin/ping -c 2 -i 0.2 -W "$((2 * scale))" 192.168.2.1
bed_end
