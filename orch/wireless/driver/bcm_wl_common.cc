// Radio bring-up, /var/wlan.conf's radio section, transmit power and the
// driver queries of the Broadcom backend.
#include "bcm_wl_common.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bcm_wllib.h"
#include "exec.h"
#include "gw/root.h"
#include "log.h"
#include "nvs.h"
#include "timer.h"
#include "wl_common.h"

// Brings the Broadcom radio up and down, writes the radio section of the configuration file, sets
// transmit power and puts single questions to the driver. WlCoreConfigure keeps one append stream
// open while it runs the wl and chanpick commands, and stores a picked channel in the caller's
// settings before the lines that depend on it are written. Because the file is opened for
// appending, its lines pile up until RemoveConf deletes it, which WlUnloadModules and
// WlCorePostRestart do. The queries pass wl_ioctl a writable copy of the interface name and read
// fixed positions of the answer.
const uint32_t wl_txpower_dbmtomw[21] = {1, 1, 2, 2, 3, 3, 4, 5, 6, 8, 10, 13, 16, 20, 25, 32, 40, 50, 63, 80, 100};

namespace {

const char kConf[] = "/var/wlan.conf";

// Loads the driver for ifname; 2 when the interface did not appear.
int Load(const char *ifname, bool loud) {
  // The returned string is released with free on both exits; a null result becomes an empty string
  // for LoadModules, and free accepts null.
  char *mac = BSDGet("MAC_WLAN_0");
  if (loud) printf("QUELMAR:loading wl module..\n");
  LoadModules(mac ? mac : "", ifname);
  // Success is judged by whether the interface exists: if_nametoindex gives 0 for a name the
  // system does not know.
  if (if_nametoindex(ifname) == 0) {
    if (loud) printf("QUELMAR:loading wl module, failed.\n");
    free(mac);
    fflush(stdout);
    return 2;
  }
  if (loud) printf("QUELMAR:loaded wl module.\n");
  free(mac);
  if (loud) printf("QUELMAR:loaded wl module, success.\n");
  fflush(stdout);
  return 0;
}

// Removes /var/wlan.conf; a file already gone counts as removed.
int RemoveConf() {
  if (unlink(gw::path(kConf).c_str()) != 0 && errno != ENOENT) {
    OrchLog(3, "Removing wlconf file failed!\n");
    return 2;
  }
  return 0;
}

// The number after the first "-" of an instance name.
int InstNumber(const char *inst) {
  const char *dash = strchr(inst, '-');
  // "x-2" gives 2. Without a dash, or with text that is not a number after it, the result is 0,
  // the same as for instance 0.
  return dash ? atoi(dash + 1) : 0;
}

// An interface name into a caller's 16-byte buffer.
void CopyName(char *out, const std::string &name) { snprintf(out, 16, "%s", name.c_str()); }

// A negative dfs_mode decides first; fcc_reg matters only when dfs_mode is zero or more.
const char *CountryCode() {
  if (dfs_mode < 0) return "TRA";
  return fcc_reg ? "US" : "TR";
}

// Writes 1 when the channel was picked automatically and 0 when it was configured. A failed open
// is ignored, and the "e" flag keeps the descriptor out of commands started meanwhile.
void WriteAutoChannelFlag(int on) {
  if (FILE *f = fopen(gw::path("/proc/sys/qel_config/qel_mesh_autoch_enabled").c_str(), "we")) {
    fprintf(f, "%d\n", on);
    fclose(f);
  }
}

}  // namespace

int WlLoadModules(void) {
  WL_TRACE_START();
  int ret = Load("wl0", true);
  WL_TRACE_END(ret);
  return ret;
}

// The result tells only whether the configuration file was removed; nothing is learned here about
// the unloading itself.
int WlUnloadModules(void) {
  WL_TRACE_START();
  UnloadModules();
  int ret = RemoveConf();
  WL_TRACE_END(ret);
  return ret;
}

int WlLoadSTAModules(void) {
  WL_TRACE_START();
  int ret = Load("sta0", false);
  WL_TRACE_END(ret);
  return ret;
}

// Shares the access point unload, so it deletes /var/wlan.conf as well, and returns 0 whatever
// that removal returned.
int WlUnloadSTAModules(void) {
  WL_TRACE_START();
  WlUnloadModules();
  WL_TRACE_END(0);
  return 0;
}

int WlGetWifiIFaceNameFromInstID(const char *inst, char *out) {
  CopyName(out, "wl" + std::to_string(InstNumber(inst)));
  return 0;
}

// Instance 0 is the main interface and has no dot: "x-0" gives "wl0", while "x-2" gives "wl0.2".
int WlGetAPIFaceNameFromInstID(const char *inst, char *out) {
  WL_TRACE_START();
  int n = InstNumber(inst);
  CopyName(out, (n == 0 ? "wl" : "wl0.") + std::to_string(n));
  WL_TRACE_END(0);
  return 0;
}

int WlGetAPIFPrefix(const char *ifname, char *out) {
  WL_TRACE_START();
  // Set first, because sscanf leaves the buffer untouched when the name does not start with "wl".
  // "wl0.1" gives "0.1"; the width of 15 leaves room for the terminator in 16 bytes.
  out[0] = '\0';
  sscanf(ifname, "wl%15s", out);
  WL_TRACE_END(0);
  return 0;
}

// These interfaces count from 1, so instance 0 becomes "wds0.1".
int WlGetWDSIFaceNameFromInstID(const char *inst, char *out) {
  WL_TRACE_START();
  CopyName(out, "wds0." + std::to_string(InstNumber(inst) + 1));
  WL_TRACE_END(0);
  return 0;
}

int WlGetSTAIFaceNameFromInstID(const char *inst, char *out) {
  WL_TRACE_START();
  CopyName(out, "sta" + std::to_string(InstNumber(inst)));
  WL_TRACE_END(0);
  return 0;
}

FILE *WlConfOpen(void) {
  int fd = open(gw::path(kConf).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // The mode passed to open applies only when the file is created; this call tightens a file that
  // already existed.
  fchmod(fd, 0600);
  FILE *f = fdopen(fd, "a");
  // fdopen takes over the descriptor only when it succeeds, so on failure it must be closed here.
  if (!f) close(fd);
  return f;
}

// Returns 1 when the file or the picker cannot be opened, else 0. Channel 0 in the settings asks
// for an automatic choice, and the number found replaces it in radio, so the channel and sideband
// lines further down must stay after that step.
int WlCoreConfigure(WirelessRadioSettings_s *radio, const char *ifname) {
  WL_TRACE_START();
  static const char unit[] = "0";  // the radio section always uses unit 0
  FILE *f = WlConfOpen();
  if (!f) {
    OrchLog(3, "%s: Couldn't open file %s\n", "WlCoreConfigure", kConf);
    WL_TRACE_END(1);
    return 1;
  }
  fprintf(f, "wl_unit=%s\n", unit);
  // Clears the result of an earlier run. The channel used below is read from the picker's standard
  // output, not from this file.
  unlink(gw::path("/tmp/chanpick.out").c_str());
  if (radio->channel == 0) {
    // Band and country are changed while the radio is down, and it is up again before the picker
    // runs.
    ExecTimedCommand(__FILE__, __LINE__, "wl down");
    ExecTimedCommand(__FILE__, __LINE__, radio->freq == 2400 ? "wl band b" : "wl band a");
    const char *country = CountryCode();
    if (!strcmp(country, "US"))
      ExecTimedCommand(__FILE__, __LINE__, "wl country US");
    else
      ExecTimedCommand(__FILE__, __LINE__, "wl country %s", country);
    ExecTimedCommand(__FILE__, __LINE__, "wl up");
    // The device path: chanpick opens it under the device root itself.
    char cmd[128];
    snprintf(cmd, sizeof cmd, "chanpick %s -f /tmp/chanpick.out%s", radio->freq == 2400 ? "-b" : "-a",
             radio->chanbw == 40 ? " -w" : "");
    // popen starts a child process, so all buffered output, including the lines already in f, is
    // written out first and cannot appear twice.
    fflush(nullptr);
    // pclose has to collect the picker's exit itself, so the hold lasts from before popen until
    // after pclose. Both the failure path and the normal path must release it.
    ChildReaperHold();
    FILE *p = popen(cmd, "r");
    if (!p) {
      ChildReaperRelease();
      printf("\033[32;2m%s: Couldn't open popen! cmd=%s\033[0m", "WlCoreConfigure", cmd);
      OrchLog(3, "%s: Couldn't open popen!\n", "WlCoreConfigure");
      fclose(f);
      WL_TRACE_END(1);
      return 1;
    }
    unsigned picked = 0;  // no number from the picker: channel 0
    if (fscanf(p, "%u", &picked) != 1) picked = 0;
    pclose(p);
    ChildReaperRelease();
    radio->channel = picked;
    WriteAutoChannelFlag(1);
  } else {
    WriteAutoChannelFlag(0);
  }
  fprintf(f, "wl%s_channel=%u\n", unit, radio->channel);

  // One row per txmode. A mode without a row writes none of these lines, and a null nprot leaves
  // out the nmode_protection line, as in the three rows whose nmode is "0".
  static const struct {
    const char *txmode, *gmode, *gprot, *nmode, *nreqd, *nprot;
  } kModes[] = {
      {"11bg", "1", "auto", "0", "0", nullptr},  {"11b", "0", "auto", "0", "0", nullptr},
      {"11g", "2", "off", "0", "0", nullptr},    {"11bgn", "1", "auto", "-1", "0", "auto"},
      {"11n", "1", "auto", "1", "1", "off"},     {"11an", "1", "auto", "1", "0", "auto"},
  };
  for (const auto &m : kModes) {
    if (strcmp(m.txmode, radio->txmode) != 0) continue;
    fprintf(f, "wl%s_gmode=%s\n", unit, m.gmode);
    fprintf(f, "wl%s_gmode_protection=%s\n", unit, m.gprot);
    fprintf(f, "wl%s_nmode=%s\n", unit, m.nmode);
    fprintf(f, "wl%s_nreqd=%s\n", unit, m.nreqd);
    if (m.nprot) fprintf(f, "wl%s_nmode_protection=%s\n", unit, m.nprot);
  }
  fprintf(f, "wl%s_nbw_cap=%d\n", unit, radio->chanbw == 40 ? 1 : 0);
  // The configured obss_coex value counts only for 40 MHz on 2.4 GHz. In other cases 0 goes into
  // the file and is also sent to the driver at once.
  if (radio->freq == 2400 && radio->chanbw == 40) {
    fprintf(f, "wl%s_obss_coex=%d\n", unit, radio->obss_coex);
  } else {
    fprintf(f, "wl%s_obss_coex=0\n", unit);
    fflush(f);
    ExecTimedCommand(__FILE__, __LINE__, "wl obss_coex 0");
  }
  uint32_t ch = radio->channel;
  if (radio->freq == 2400) {
    // Channel 4 writes "lower" and channel 5 "upper"; a failed pick, which leaves channel 0, also
    // writes "lower".
    fprintf(f, "wl%s_nctrlsb=%s\n", unit, ch < 5 ? "lower" : "upper");
  } else if (radio->freq == 5000) {
    // Neighbouring channels form a pair, such as 36 in the lower list and 40 in the upper one. A
    // channel found in neither list gets no nctrlsb line.
    static const uint32_t lower[] = {36, 44, 52, 60, 100, 108, 116, 124, 132, 149, 157, 165};
    static const uint32_t upper[] = {40, 48, 56, 64, 104, 112, 120, 128, 136, 153, 161};
    for (uint32_t c : lower)
      if (c == ch) fprintf(f, "wl%s_nctrlsb=lower\n", unit);
    for (uint32_t c : upper)
      if (c == ch) fprintf(f, "wl%s_nctrlsb=upper\n", unit);
  }
  if (radio->freq == 5000) {
    fprintf(f, "wl%s_nband=1\n", unit);
    fprintf(f, "wl%s_reg_mode=%s\n", unit, dfs_mode > 0 ? "h" : "off");
  } else {
    fprintf(f, "wl%s_nband=2\n", unit);
    fprintf(f, "wl%s_reg_mode=off\n", unit);
  }
  fprintf(f, "wl%s_band=0\n", unit);
  fprintf(f, "wl%s_dfs_channel_forced=%s\n", unit, radio->chanbw == 20 ? "36" : "36l");
  // Puts the lines written so far into the file before the transmit power command starts.
  fflush(f);
  WlChipSetTXpower(ifname, radio);
  fprintf(f, "wl%s_vifs=wl0.1 wl0.2 wl0.3\n", unit);
  fclose(f);
  WL_TRACE_END(0);
  return 0;
}

// Chooses the base power for set_txpower: 15 dBm with a negative sign for the 2.4 GHz modes, 18
// for the 5 GHz ones. 11n needs freq to tell them apart. An unknown mode leaves the power as it is
// and still returns 0.
int WlChipSetTXpower(const char *ifname, const WirelessRadioSettings_s *radio) {
  WL_TRACE_START();
  const char *m = radio->txmode;
  bool set = true;
  int base = 0;
  if (!strcmp(m, "11b") || !strcmp(m, "11g") || !strcmp(m, "11bg") || !strcmp(m, "11bgn"))
    base = -15;
  else if (!strcmp(m, "11n") && radio->freq == 2400)
    base = -15;
  else if (!strcmp(m, "11n") && radio->freq == 5000)
    base = 18;
  else if (!strcmp(m, "11an"))
    base = 18;
  else
    set = false;
  if (set) set_txpower(ifname, radio->txpower, base);
  WL_TRACE_END(0);
  return 0;
}

// The interface name is ignored, and an offset above zero changes nothing. Base -15 with offset 0
// sends "wl txpwr1 -1"; with offset -3 it becomes 12 dBm, table entry 16, so "wl txpwr 16" is
// sent. Base 18 with offset 0 sends 63.
int set_txpower(const char *, int offset, int base) {
  // A negative base lets the driver choose its own power unless lowered.
  bool driver_own = base < 0;
  if (driver_own) base = -base;
  int dbm = base;
  if (offset < 0) {
    dbm = base + offset;
    driver_own = false;
  }
  // The table ends at index 20, so a larger value would read past it. From 21 up the value drops
  // to 19, while 20 itself is accepted.
  if (dbm >= 21) {
    printf("\033[32;2mWireless Tx Power value is too high ( = %i) to be set by manager, using max. feasible "
           "value (19dBm)\033[0m",
           dbm);
    fflush(stdout);
    dbm = 19;
  }
  if (dbm < 0) dbm = 0;  // below the table: its lowest step
  if (driver_own)
    ExecTimedCommand(__FILE__, __LINE__, "wl txpwr1 -1");
  else
    ExecTimedCommand(__FILE__, __LINE__, "wl txpwr %i", static_cast<int>(wl_txpower_dbmtomw[dbm]));
  return 0;
}

int WlCorePostRestart(void) {
  WL_TRACE_START();
  // Later writers append, so without this removal the next configuration would follow the old
  // lines.
  int ret = RemoveConf();
  WL_TRACE_END(ret);
  return ret;
}

// ---- Driver queries ----

uint32_t WlGetChipIDFromDriver(const char *ifname) {
  WL_TRACE_START();
  uint32_t id = get_chip_id(ifname);
  WL_TRACE_END(static_cast<int>(id));
  return id;
}

namespace {
// "per_chan_info" of a channel: 0 and the answer word, or -1.
int PerChanInfo(const char *ifname, uint32_t channel, uint32_t *answer) {
  char buf[200];
  memset(buf, 0, sizeof buf);
  strcpy(buf, "per_chan_info");
  // Only the low byte of the channel is kept: channel 52 gives 0x1034.
  uint32_t chanspec = (channel & 0xFF) | 0x1000;
  // The argument starts right after the name's terminating zero, which sizeof counts, so at byte
  // 14.
  memcpy(buf + sizeof "per_chan_info", &chanspec, 4);
  char name[IFNAMSIZ];
  snprintf(name, sizeof name, "%s", ifname);
  if (wl_ioctl(name, WLC_GET_VAR, buf, sizeof buf) != 0) {
    OrchLog(3, "DFS GET VAR FAILED\n");
    return -1;
  }
  // The driver answers in the same buffer, overwriting the name; the copy avoids reading a word
  // from an unaligned char array.
  memcpy(answer, buf, 4);
  return 0;
}
}  // namespace

// Returns the time at which the channel can be used again, or 0 when it can be used now or the
// driver query failed. available_at serves as a cache, and the driver is asked only while it is 0.
// With 29 in the answer's top byte and now at 1000, it becomes 30 * 60 + 1000 = 2800; calls return
// that until now reaches 2800 and the field goes back to 0.
uint32_t WlGetDFSInfoFromDriver(const char *ifname, WlChannelEntry_s *row) {
  WL_TRACE_START();
  uint32_t now = TimerTickCount(29);
  if (row->available_at == 0) {
    uint32_t answer;
    if (PerChanInfo(ifname, row->channel, &answer) != 0) return 0;
    int m = static_cast<int>(answer >> 24);
    if (m > 0) {
      row->available_at = static_cast<uint32_t>((m + 1) * 60) + now;
      OrchLog(7,
              "minutes = %i | seconds = %i | Current Time(secs) = %u | Time when that channel [%i] is available "
              "again(secs) = %u\n",
              m, (m + 1) * 60, now, static_cast<int>(row->channel), row->available_at);
    }
  }
  if (row->available_at != 0 && now >= row->available_at) row->available_at = 0;
  return row->available_at;
}

// Returns 1 only when the channel's radar bit is set and the spectrum management mode is neither 0
// nor 3, and -1 when either query fails. So 0 can also mean a radar channel whose current mode
// does not call for DFS.
int WlIsRadarSensitive(const char *ifname, uint32_t channel) {
  WL_TRACE_START();
  uint32_t answer;
  if (PerChanInfo(ifname, channel, &answer) != 0) return -1;
  if (!(answer & 0x08)) return 0;
  int32_t mode = 0;
  char name[IFNAMSIZ];
  snprintf(name, sizeof name, "%s", ifname);
  if (wl_ioctl(name, WLC_GET_SPECT_MANAGMENT, &mode, sizeof mode) != 0) {
    OrchLog(3, "DFS GET SPECT MGMT FAILED\n");
    return -1;
  }
  if (mode != 0 && mode != 3) {
    OrchLog(7, "Radar sensitive channel with spect mgmt (%i) covering 11h!\n", mode);
    return 1;
  }
  OrchLog(7, "Spect mgmt (%i) doesnt cover 11h. Ignoring DFS\n", mode);
  return 0;
}

int WlDeinitScanIface(void) { return 0; }

// The argument is ignored and wl0 is asked in every case. The channel is the first of the three
// answer words; a failed query returns 11 instead of an error code.
int WlGetCurrentChannel(const char *) {
  WL_TRACE_START();
  uint32_t ci[3] = {0, 0, 0};
  char name[] = "wl0";
  int ret;
  if (wl_ioctl(name, WLC_GET_CHANNEL, ci, sizeof ci) != 0) {
    OrchLog(3, "Failed to get channel via wl_ioctl\n");
    ret = 11;
  } else {
    ret = static_cast<int>(ci[0]);
    OrchLog(7, "Received channel = %i\n", ret);
  }
  WL_TRACE_END(ret);
  return ret;
}

// Fetches the whole counters block to read one word of it, and returns -1 on failure. The offset
// plus 4 bytes must stay within the 1500-byte buffer.
int WlTotalMicFailures(const char *ifname) {
  WL_TRACE_START();
  char buf[1500];
  memset(buf, 0, sizeof buf);
  strcpy(buf, "counters");
  char name[IFNAMSIZ];
  snprintf(name, sizeof name, "%s", ifname);
  int ret;
  if (wl_ioctl(name, WLC_GET_VAR, buf, sizeof buf) != 0) {
    OrchLog(3, "Failed to get counters via wl_ioctl\n");
    ret = -1;
  } else {
    uint32_t mic;
    memcpy(&mic, buf + WL_CNT_MICFAIL_OFFSET, 4);
    ret = static_cast<int>(mic);
  }
  WL_TRACE_END(ret);
  return ret;
}
