# bootenv on a real MTD: mtdram of four 64 KiB erase blocks with the
# partition "BootloaderConfig" over blocks 1 to 3, the module loaded with its
# parameters, the ioctls with their literal numbers, values kept across a
# reload, the fall-back to the other slot when one is corrupt, and the bytes
# on flash in the slot format the user-space tests check.
. /kguest/lib.sh

klog_start
mtd=/dev/mtd1
size=16384
drv() { bootenv_drv "$@" 2>&1; }

check "modprobe mtdram" modprobe mtdram total_size=256 erase_size=64
check "partition BootloaderConfig" bootenv_drv addpart /dev/mtd0 BootloaderConfig 65536 196608
check "node $mtd" wait_for 5 test -c $mtd
expect "slot 0 written" ok drv format $mtd 0 $size PRODUCT_ID=GW100 MAC_ETH_0=00:11:22:33:44:55 env_revision=7
expect "slot 1 written" ok drv format $mtd 1 $size PRODUCT_ID=GW200 SERIAL_NUMBER=S1 env_revision=9

check "insmod bootenv" insmod $KMOD/bootenv.ko env_size=$size env_offset=0
expect "env_size parameter" $size cat /sys/module/bootenv/parameters/env_size
klog >/tmp/load.log
check "partition selected" grep -q "ENV: MTD device (dev:mtd1, name:BootloaderConfig, size:0x00030000) selected." /tmp/load.log
check "newer slot current" grep -q "ENV idx: 1, rev: 9" /tmp/load.log
expect "/dev/bootenv node" "c 600 247:0" sh -c 'stat -c "%F %a %t:%T" /dev/bootenv | sed "s/character special file/c/; s/f7:/247:/"'
expect "non-root open (node mode)" "errno 13" drv open-as 65534
chmod 666 /dev/bootenv
expect "non-root open (capability)" "errno 1" drv open-as 65534
chmod 600 /dev/bootenv
check "/proc/env is a directory" test -d /proc/env
expect "/proc/env/env reads empty" "" cat /proc/env/env

expect "get from slot 1" "value GW200" drv get PRODUCT_ID
expect "get of a missing name" "errno 14" drv get NOPE
expect "unknown request" "errno 14" drv raw 0xC4004507
expect "request from a bad pointer" "errno 14" drv badptr 0xC4004501
expect "set in memory" ok drv set FCC_REG 1
expect "get after set" "value 1" drv get FCC_REG
expect "set deletes with an empty value" ok drv set SERIAL_NUMBER ""
expect "deleted" "errno 14" drv get SERIAL_NUMBER
expect "save" ok drv save
expect "both slots saved" "slot0 valid rev 10 PRODUCT_ID=GW200 FCC_REG=1
slot1 valid rev 11 PRODUCT_ID=GW200 FCC_REG=1" drv slots $mtd $size
expect "setsave" ok drv setsave WPS_PIN_0 12345670

unload bootenv
check "insmod bootenv again" insmod $KMOD/bootenv.ko env_size=$size
expect "value kept over a reload" "value 12345670" drv get WPS_PIN_0
expect "set before the reload was saved" "value 1" drv get FCC_REG
klog >/tmp/reload.log
check "current slot after reload" grep -q "ENV idx: 1, rev: 13" /tmp/reload.log

check "corrupt the current slot" bootenv_drv corrupt $mtd 1
expect "slot 1 corrupt on flash" "slot1 invalid" sh -c "bootenv_drv slots $mtd $size | grep slot1"
# Released and taken again, the driver wants a slot newer than any it
# accepted since load: the corrupt one was, so nothing is there.
expect "uninit" ok drv uninit
expect "reinit" ok drv reinit
expect "no environment after reinit" "errno 14" drv get WPS_PIN_0
unload bootenv
check "insmod bootenv a third time" insmod $KMOD/bootenv.ko env_size=$size
klog >/tmp/fallback.log
check "falls back to slot 0" grep -q "ENV idx: 0, rev: 12" /tmp/fallback.log
expect "values from slot 0" "value 12345670" drv get WPS_PIN_0
expect "save repairs" ok drv save
expect "both slots valid again" "slot0 valid rev 14 PRODUCT_ID=GW200 FCC_REG=1 WPS_PIN_0=12345670
slot1 valid rev 13 PRODUCT_ID=GW200 FCC_REG=1 WPS_PIN_0=12345670" drv slots $mtd $size

unload bootenv
check "/dev/bootenv gone" sh -c '! test -e /dev/bootenv'
check "/proc/env gone" sh -c '! test -e /proc/env'
result bootenv
