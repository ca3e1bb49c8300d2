# leddrv over its register window (a plain buffer on this kernel, which has
# no 63xx GPIOs, gpio-sim or gpio-mockup): the ioctl table through /dev/led,
# the pins it drives, blink timing, the button /proc files, a clean unload.
. /kguest/lib.sh
klog_start
lvl() { led_drv level "$1"; }
req() { led_drv ioctl "$@"; }

check "insmod leddrv" insmod $KMOD/leddrv.ko
check "node /dev/led" wait_for 5 test -c /dev/led
expect "/dev/led node" "10:151 600" sh -c 'printf "%d:%d %s\n" 0x$(stat -c "%t" /dev/led) 0x$(stat -c "%T" /dev/led) $(stat -c %a /dev/led)'
expect "non-root open (node mode)" "errno 13" led_drv open-as 65534
chmod 666 /dev/led
expect "non-root open (capability)" "errno 1" led_drv open-as 65534
chmod 600 /dev/led

# At load only LED 0 is lit, on its second GPIO (47); all LEDs are active-low.
expect "pins at load (11 47 8 49 10 3 12)" "1 0 1 1 1 1 1" sh -c \
  'echo $(led_drv level 11) $(led_drv level 47) $(led_drv level 8) $(led_drv level 49) $(led_drv level 10) $(led_drv level 3) $(led_drv level 12)'
expect "LED pins are outputs, buttons inputs" "0x00001d08 0x00028000" sh -c \
  'printf "0x%08x 0x%08x\n" $(cat /sys/kernel/debug/leddrv/dir_lo) $(cat /sys/kernel/debug/leddrv/dir_hi)'
expect "pin set-up word" 0x000000f0 cat /sys/kernel/debug/leddrv/setup_a

expect "ON value 2 on LED 0" ok req 0x40184501 0 2
expect "GPIO 11 lit, 47 still lit" "0 0" sh -c 'echo $(led_drv level 11) $(led_drv level 47)'
expect "OFF on LED 0" ok req 0x40184502 0
expect "both pins of LED 0 dark" "1 1" sh -c 'echo $(led_drv level 11) $(led_drv level 47)'
expect "ON value 6 on LED 0" ok req 0x40184501 0 6
expect "GPIO 47 lit, 11 dark" "1 0" sh -c 'echo $(led_drv level 11) $(led_drv level 47)'
expect "ON on LED 7" ok req 0x40184501 7
expect "LED 7 lit on GPIO 3" 0 lvl 3
expect "unsupported request" "errno 1" req 0x40184506 7
expect "unknown LED" "errno 1" req 0x40184501 99
expect "request number out of the table" "errno 1" req 0x40184509 7
expect "OFF on LED 7" ok req 0x40184502 7

# Buttons pull their pin low while held.
for b in hwreset:34 wpsbutton:33 wlanbutton:1; do
  f=/proc/driver/${b%:*} g=${b#*:}
  expect "$f released" 0 cat $f
  led_drv drive $g 0
  expect "$f held" 1 cat $f
  led_drv drive $g 1
  expect "$f released again" 0 cat $f
done
expect "read past the character" "" sh -c "dd if=/proc/driver/hwreset bs=1 skip=1 2>/dev/null"
check "no DECT button on this board" sh -c '! test -e /proc/driver/dectbutton'

# Blink LED 1 (GPIO 8) 200 ms lit / 100 ms dark: phases of 21 and 11 ticks
# of 10 ms. The lower bounds are strict; the upper ones allow twice the time
# (each tick is re-armed from the time it ran, so a loaded emulator's late
# ticks add up), still far below the 4 times a wrong tick rate would give.
out=$(led_drv blink 1 8 200 100 4)
echo "leddrv: blink 200/100 ms measured: $out"
set -- $out
if [ "$1" = lit ] && [ "$2" -ge 195 ] && [ "$2" -le $((420 * KGUEST_SCALE)) ] &&
  [ "$4" -ge 100 ] && [ "$4" -le $((220 * KGUEST_SCALE)) ]; then :; else
  fail "blink 200/100 ms measured: $out (wanted about 210/110)"
fi
expect "LINK_ENABLE refused while blinking" "errno 1" req 0x40184503 1
expect "OFF while blinking" ok req 0x40184502 1
check "blink goes on after OFF" led_drv blink 1 8 200 100 1
expect "SET_INTERVAL 0 stops the blink" ok req 0x40184505 1 0 0 0
usleep 100000
expect "LED 1 ends dark" 1 lvl 8

unload leddrv
check "release message" grep -q "led: misc_deregister successfully" /tmp/klog.test
check "/dev/led gone" sh -c '! test -e /dev/led'
check "button files gone" sh -c '! test -e /proc/driver/hwreset'
check "register window gone" sh -c '! test -e /sys/kernel/debug/leddrv'
result leddrv
