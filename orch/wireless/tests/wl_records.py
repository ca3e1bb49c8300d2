#!/usr/bin/python3
"""Driver records for the wireless tests, in the host's native byte order.

  wl_records.py scan CASE FILE   a scan-results answer (see SCANS)
  wl_records.py sta DIR N        N stations: DIR/sta<i>.bin and DIR/stations
                                 ("MAC RSSI FILE" lines)
"""
import struct
import sys

WPA = bytes([221, 6, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00])
WPS = bytes([221, 5, 0x00, 0x50, 0xF2, 0x04, 0x10])
RSN = bytes([48, 2, 0x01, 0x00])
BG = [0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24]


def mac(i):
    return bytes([0x00, 0x11, 0x22, 0x33, 0x44, i])


def bss(i, ssid, channel, rates=BG, ncap=0, cap=0, ies=b"", version=109, rssi=-50,
        length=None, ie_len=None):
    """One BSS record. length and ie_len replace the true values."""
    fixed = 124 if version == 109 else 88
    r = bytearray(fixed)
    struct.pack_into("=I", r, 0, version)
    r[8:14] = mac(i)
    struct.pack_into("=H", r, 16, cap)
    s = ssid.encode()
    r[18] = len(s)
    r[19:19 + len(s)] = s
    struct.pack_into("=I", r, 52, len(rates))
    r[56:56 + len(rates)] = bytes(rates)
    struct.pack_into("=h", r, 78, rssi)
    if version == 109:
        struct.pack_into("=H", r, 72, channel | 0x0B00 | (0x2000 if channel < 15 else 0x1000))
        r[81] = ncap
        struct.pack_into("=H", r, 116, fixed)
        struct.pack_into("=I", r, 120, len(ies) if ie_len is None else ie_len)
    else:
        r[72] = channel
        struct.pack_into("=I", r, 84, len(ies) if ie_len is None else ie_len)
    r += ies
    struct.pack_into("=I", r, 4, len(r) if length is None else length)
    return bytes(r)


def results(records, version=109, count=None, length=None, pad=0):
    body = b"".join(records)
    total = 12 + len(body)
    head = struct.pack("=III", total if length is None else length, version,
                       len(records) if count is None else count)
    return head + body + bytes(pad)


SCANS = {
    # Hidden networks first, in the middle and last; a repeated BSSID.
    "order": lambda: results([
        bss(1, "", 2), bss(2, "eleven", 11), bss(3, "one-a", 1), bss(4, "", 5),
        bss(5, "six", 6), bss(6, "one-b", 1), bss(2, "again", 3), bss(7, "", 9)]),
    "modes": lambda: results([
        bss(1, "bgn", 6, ncap=1), bss(2, "bg", 6), bss(3, "b", 6, rates=[0x82, 0x84]),
        bss(4, "gn", 6, rates=[0x0C, 0x12], ncap=1), bss(5, "an", 36, rates=[0x0C], ncap=1),
        bss(6, "wep", 1, cap=0x10), bss(7, "wpa", 1, ies=WPS + WPA), bss(8, "wpa2", 1, ies=RSN),
        bss(9, "both", 1, cap=0x10, ies=WPA + RSN), bss(10, "open", 1, ies=WPS),
        bss(11, "old6", 6, version=107, ncap=1), bss(12, "old36", 36, version=107, ies=RSN)]),
    # A record shorter than its fixed fields is skipped; elements running
    # past their record are cut there; a length of 0 ends the walk.
    "short": lambda: results([
        bss(1, "first", 1), bss(2, "short", 1)[:40] + b"", bss(3, "longie", 1, ies=RSN, ie_len=5000),
        bss(4, "zero", 1, length=0), bss(5, "never", 1)], count=5),
    # The last record claims more than the answer holds.
    "past": lambda: results([bss(1, "first", 1), bss(2, "past", 1, length=4000)]),
    # The answered length is larger than the records, the count larger too.
    "count": lambda: results([bss(1, "only", 1)], count=1000, length=130048),
    "version": lambda: results([bss(1, "v", 1)], version=108),
    # Neighbours for the pages of the core's ap_list: NET01 to NET20 or
    # NET01 to NET14, each on a channel of its own order, RSSI -40 - i.
    "twenty": lambda: results([bss(i, "NET%02d" % i, 1 + (i - 1) % 13, rssi=-40 - i) for i in range(1, 21)]),
    "fourteen": lambda: results([bss(i, "NET%02d" % i, 1 + (i - 1) % 13, rssi=-40 - i) for i in range(1, 15)]),
}



def sta_record(i):
    r = bytearray(400)
    flags = 0x10 | (0x08 if i % 2 == 0 else 0)
    if i == 29:
        flags = 0  # not associated: no time
    struct.pack_into("=I", r, 8, flags)
    struct.pack_into("=I", r, 44, 100 + i)
    struct.pack_into("=I", r, 52, 1000 + i)
    struct.pack_into("=I", r, 56, 2000 + i)
    struct.pack_into("=I", r, 80, 30 + i)
    struct.pack_into("=I", r, 84, 40 + i)
    struct.pack_into("=I", r, 88, 5000 + i)
    struct.pack_into("=I", r, 92, 54000 + i * 1000 + 999)
    return bytes(r)


def main():
    if sys.argv[1] == "scan":
        buf = SCANS[sys.argv[2]]()
        if sys.argv[2] == "short":
            # The short record's own length says 40.
            buf = bytearray(buf)
            off = 12 + 124
            struct.pack_into("=I", buf, off + 4, 40)
            buf = bytes(buf)
        open(sys.argv[3], "wb").write(buf)
    elif sys.argv[1] == "sta":
        d, n = sys.argv[2], int(sys.argv[3])
        with open(d + "/stations", "w") as out:
            for i in range(n):
                p = "%s/sta%d.bin" % (d, i)
                open(p, "wb").write(sta_record(i))
                m = "02:00:00:00:%02x:%02x" % (i // 256, (i * 37) % 256)
                out.write("%s %d %s\n" % (m, -40 - i, p))


if __name__ == "__main__":
    main()
