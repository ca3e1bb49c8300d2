// The emulated Wi-Fi radio: one state under the device root that the seam,
// the stand-ins (insmod wl.ko, wl, wlconf, iwpriv, iwlist) and the control
// tool wlradioctl share. Everything lives in /var/wlradio of the root:
//   state              key=value lines (up, band, country, txpwr, channel,
//                      chipid, spect, ap_rssi, micfail, ...)
//   stations           "MAC RSSI" lines, associated stations
//   sta_<mac>.bin      the raw sta_info answer of a station (native order)
//   wds                "MAC RSSI" lines, WDS peers
//   chan               "CHANNEL VALUE" lines, per_chan_info answers
//   scan.bin           the raw scan-results answer (command 51)
//   bss                neighbour BSS lines for iwlist: "MAC CHANNEL RSSI SSID"
//   uuid.bin           the config UUID block of private sub-command 4
//   cfgupd             MAC of a station asking for a configuration update
// Failure switches are the words and command numbers of /var/run/wl_fail:
// "load" (insmod wl.ko), "scan" (command 50 and iwlist), "fetch" (command
// 51), a driver variable name ("per_chan_info", "counters", "sta_info"),
// "priv" (the private request) or a command number.
#ifndef WLRADIO_H
#define WLRADIO_H

#include <string>
#include <utility>
#include <vector>

namespace wlradio {

// Device path of a file of the radio's state.
std::string File(const std::string &name);
// Whole file, or empty.
std::string Read(const std::string &name);
// Writes the whole file (owner only); false on error.
bool Write(const std::string &name, const std::string &data);

// A value of the state file, or dflt.
std::string Get(const std::string &key, const std::string &dflt = "");
long GetNum(const std::string &key, long dflt);
bool Set(const std::string &key, const std::string &value);

// Lines of a list file split at the first blank: (first word, rest).
std::vector<std::pair<std::string, std::string>> List(const std::string &name);

// True when a failure switch (word or number) is set.
bool Fails(const std::string &what);

// True when the interface exists in the calling process's network.
bool IfaceExists(const std::string &ifname);

// Runs /usr/sbin/ip with the arguments, in the device root's own network
// namespace only; its exit status, or -1 when refused or not started.
int Ip(const std::vector<std::string> &args);

// Parses "aa:bb:cc:dd:ee:ff" (or dashes); false when malformed.
bool ParseMac(const std::string &text, unsigned char mac[6]);
std::string MacText(const unsigned char mac[6]);

// The address the driver gives wl0 when none is set: universally
// administered, of the driver's own.
extern const char kDriverMac[];
// Peer of wl0: the air the stations are on.
extern const char kAirIface[];

// Loads the driver as "insmod wl.ko name=IF" does: creates IF as a veth
// whose peer is the air. 0, or 1 with a message on stderr.
int LoadDriver(const std::string &ifname);
// Removes the driver: IF (wl0), its virtual BSS and WDS interfaces. 0, or -1
// with errno set (ENOENT when not loaded, EPERM outside the namespace).
int UnloadDriver();

// Answers one driver command as the emulated radio: 0 or -1 with errno.
int Answer(const char *ifname, unsigned cmd, void *buf, unsigned len, int set);
// Answers the private request.
int AnswerPriv(const char *ifname, void *request);

}  // namespace wlradio

#endif
