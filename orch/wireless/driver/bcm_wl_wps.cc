// WPS toolbox of the Broadcom backend.
#include "wl_wps.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "bcm_wllib.h"
#include "exec.h"
#include "gw/md5.h"
#include "gw/root.h"
#include "log.h"
#include "nvs.h"
#include "orch.h"
#include "timer.h"
#include "wl_common.h"
#include "wl_wds.h"

#ifndef GW_WPS_DEFAULT_PIN
// Runs Wi-Fi Protected Setup for the radio and keeps its lasting marks. A button press or PIN
// request sets wps_busy and then follows wps_role: role 1 goes to hostapd through hostapd_cli,
// role 0 starts wpa_supplicant on wl0 with an emptied configuration. The inform functions put the
// outcome into wps_status and on the LED. The configured and locked states are files whose
// existence is the value, and ASDStore follows each successful write of these marks and of the
// last error code.
#define GW_WPS_DEFAULT_PIN "86194020"
#endif
#ifndef GW_WPS_UUID_KEY
#define GW_WPS_UUID_KEY "BrimlowUidSeed"
#endif

// Set back to 0 whenever WlInitWPS starts the mesh timer afresh.
uint32_t WaitMeshLinkCount = 0;

namespace {

const char kSupplicantConf[] = "/var/wpa_supplicant.conf";
const char kConfigured[] = "/var/asd/wireless_configured";
const char kLock[] = "/var/asd/wps_setup_lock";
const char kConfigError[] = "/var/asd/wps_config_error";
const char kButton[] = "/proc/driver/wpsbutton";

// Core timers of the WPS machinery.
enum { kButtonPoll = 21, kConfigPoll = 25, kWalk = 26, kMeshWait = 32, kTimer33 = 33 };
// 130 seconds, ten more than the two-minute walk time of WPS, so the protocol's own limit runs out
// first.
constexpr int32_t kWalkMs = 130000;

WirelessCorePrivate_s *Core(Instance_s *core) { return static_cast<WirelessCorePrivate_s *>(core->private_data); }

void RunningPattern(Instance_s *core) { WlLedOperation(core, WL_LED_WPS, WL_LED_BLUE, WL_LED_BLINK_ON_OFF, 2000, 1000); }

void Pause100ms() {
  timespec t = {0, 100 * 1000 * 1000};
  // When a signal interrupts the sleep, nanosleep stores the remaining time in t, and the loop
  // sleeps just that rest.
  while (nanosleep(&t, &t) != 0) {
  }
}

// An empty string passes, so a caller that needs content tests for it separately. The loop ends
// before the terminator, which strchr would otherwise find in any extra set.
bool AllOf(const char *s, const char *extra) {
  for (; *s; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (!(c >= '0' && c <= '9') && !strchr(extra, c)) return false;
  }
  return true;
}

// Tests for digits only, not for length or check digit.
bool ValidPin(const char *pin) { return *pin && AllOf(pin, ""); }

bool ValidPeer(const char *peer) {
  // The letters admit the word "any" as well as hexadecimal digits. Quotes, spaces and other shell
  // characters stay out, which the quoted command in WlHandleWPSPIN relies on.
  return AllOf(peer, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-:");
}

void RunPbc() {
  const char *argv[] = {"/sbin/hostapd_cli", "wps_pbc", "-i", "wl0", nullptr};
  ExecTimedArgv(__FILE__, __LINE__, argv);
}

bool CreateEmpty(const char *device_path) {
  // O_TRUNC lets an existing marker pass as success and leaves it empty.
  int fd = open(gw::path(device_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Status 2 stands for a time-out and 3 for an overlap; 1 is set by WlWPS_InformSuccess and 0 when
// an operation begins.
void Outcome(Instance_s *core, uint32_t status, const char *text) {
  Core(core)->wps_status = status;
  OrchLog(3, "%s", text);
  OrchLog(7, "%s", text);
}

}  // namespace

extern "C" {

const char *WlWpsDefaultPin(void) { return GW_WPS_DEFAULT_PIN; }
const char *WlWpsUuidKey(void) { return GW_WPS_UUID_KEY; }

// The first press starts an operation in the current role. During one, a press in role 1 opens
// push-button mode again and renews the walk timer, while in role 0 it is dropped, as a second
// supplicant start would disturb the running one.
void WlHandleWPSButton(Instance_s *core) {
  WL_TRACE_START();
  WirelessCorePrivate_s *p = Core(core);
  if (!p->wps_busy) {
    if (p->wps_role != 0 && p->wps_role != 1) {
      OrchLog(3, "WPS: Undefined WPS Role request\n");
      return;
    }
    p->wps_busy = 1;
    p->wps_status = 0;
    RunningPattern(core);
    if (p->wps_role == 1) {
      RunPbc();
    } else {
      // Has to be set before the start, because WlStartClientDaemon copies it into the
      // supplicant's command line.
      snprintf(p->sta.supplicant_wps_arg, sizeof p->sta.supplicant_wps_arg, "%s", "-ewps_pbc");
      WlStartWpsSupplicant(core);
    }
    return;
  }
  if (p->wps_role == 1) {
    RunPbc();
    // The old timer goes first, so the full 130 seconds count from this press.
    TimerDelete(core->name, kWalk);
    TimerCreate(core->name, kWalk, kWalkMs, 0);
  } else if (p->wps_role == 0) {
    OrchLog(7, "There is a pending WPS operation. Discarding new event!\n");
  }
}

// A missing peer means "any" and a missing PIN the default one. Returns 1 only for refused text; a
// request during a running operation is dropped with 0.
int WlHandleWPSPIN(Instance_s *core, const char *peer, const char *pin, uint32_t client) {
  WL_TRACE_START();
  WirelessCorePrivate_s *p = Core(core);
  if (p->wps_busy) {
    OrchLog(6, "There is a pending WPS operation. Discarding new event!");
    WL_TRACE_END(0);
    return 0;
  }
  const char *who = peer ? peer : "any";
  const char *code = pin ? pin : WlWpsDefaultPin();
  // Tested before wps_busy is set, so a refused request leaves state and LED alone and the next
  // one can start.
  if (!ValidPin(code) || !ValidPeer(who)) {
    OrchLog(3, "WPS: refused PIN request: the PIN must be decimal digits, the peer letters, digits, '-' or ':'\n");
    WL_TRACE_END(1);
    return 1;
  }
  if (p->wps_role == 1) {
    p->wps_busy = 1;
    p->wps_status = 0;
    RunningPattern(core);
    // Kept in a named string because argv points into it until the command returns.
    const std::string secret = ExecSecret(code);
    const char *argv[] = {"/sbin/hostapd_cli", "-i", "wl0", "wps_pin", who, secret.c_str(), nullptr};
    ExecTimedArgv(__FILE__, __LINE__, argv);
  } else if (p->wps_role == 0) {
    p->wps_busy = 1;
    p->wps_status = 0;
    WlLedOperation(core, WL_LED_WPS, WL_LED_BLUE, WL_LED_ON, 0, 0);
    RunningPattern(core);
    // Clears the push-button argument an earlier button press may have left, so the supplicant
    // does not start in that mode.
    p->sta.supplicant_wps_arg[0] = '\0';
    WlStartWpsSupplicant(core);
    // The supplicant needs a moment before it takes the PIN: the shell hands
    // it over in the background. Both texts passed the character test.
    // wpa_cli prints the supplicant's answer, which is the PIN: it goes to
    // /dev/null, not to the console.
    if (client == 1)
      ExecTimedCommand(__FILE__, __LINE__,
                       "(sleep 3; \"$GW_ROOT\"/sbin/wpa_cli wps_pin '%s' '" EXEC_SECRET("%s") "' >/dev/null) &", who,
                       code);
  } else {
    OrchLog(3, "WPS: Undefined WPS Role request\n");
  }
  WL_TRACE_END(0);
  return 0;
}

// Overwrites the file that WlStartClientDaemon names with -c. Earlier networks are gone
// afterwards; only the control directory through which wpa_cli reaches the supplicant remains.
int generate_empty_wps_config(void) {
  FILE *f = fopen(gw::path(kSupplicantConf).c_str(), "w");
  if (!f) {
    OrchLog(3, "Fatal error on creating wpa_supplicant conf file!\n");
    return -1;
  }
  fputs("ctrl_interface=/var/run/wpa_supplicant\n", f);
  fclose(f);
  return 0;
}

int WlStartWpsSupplicant(Instance_s *core) {
  WL_TRACE_START();
  WirelessCorePrivate_s *p = Core(core);
  snprintf(p->sta.ifname, sizeof p->sta.ifname, "%s", "wl0");
  // The precision bounds the read to the field, so a bridge name that fills it without a
  // terminator is not overrun.
  snprintf(p->sta.bridge_name, sizeof p->sta.bridge_name, "%.*s", int(sizeof p->radio_bridge), p->radio_bridge);
  // Comes before the radio is switched: on failure the mode, the supplicant and wps_role are as
  // they were.
  if (generate_empty_wps_config() != 0) {
    OrchLog(7, "WPS: Failed to start wps supplicant\n");
    WL_TRACE_END(1);
    return 1;
  }
  WlApStaMode(1);
  WlStartClientDaemon(core);
  // Role 0 is what makes WlWPS_InformError stop this supplicant after a time-out.
  p->wps_role = 0;
  OrchLog(6, "WPS: WPS ROLE %d\n", int(p->wps_role));
  WL_TRACE_END(0);
  return 0;
}

int WlStopWpsSupplicant(Instance_s *core) {
  WL_TRACE_START();
  // The supplicant goes first, so it is not left working on wl0 while the interface is taken down.
  WlStopSTADaemon(core);
  WlApStaMode(0);
  WL_TRACE_END(0);
  return 0;
}

// Any nonzero mode clears the WDS links and brings the radio up; 0 turns apsta off with wl0 down
// around the change. Either way the caller is blocked for two pauses, 200 ms, plus the commands.
int WlApStaMode(uint32_t mode) {
  WL_TRACE_START();
  if (mode != 0) {
    ExecTimedCommand(__FILE__, __LINE__, "wl wds clear");
    Pause100ms();
    ExecTimedCommand(__FILE__, __LINE__, "wl up");
  } else {
    ExecTimedCommand(__FILE__, __LINE__, "ifconfig wl0 down");
    ExecTimedCommand(__FILE__, __LINE__, "wl apsta 0");
    Pause100ms();
    ExecTimedCommand(__FILE__, __LINE__, "ifconfig wl0 up");
  }
  Pause100ms();
  WL_TRACE_END(0);
  return 0;
}

void WlWPS_InformError(Instance_s *core) {
  WL_TRACE_START();
  Outcome(core, 2, "WPS Operation Timed out!\n");
  // Only role 0 started a supplicant; in role 1 hostapd goes on serving the access point.
  if (Core(core)->wps_role == 0) WlStopWpsSupplicant(core);
  // The running blink is ended before the error pattern is set.
  WlLedOperation(core, WL_LED_WPS, WL_LED_RED, WL_LED_BLINK_OFF, 0, 0);
  WlLedOperation(core, WL_LED_WPS, WL_LED_RED, WL_LED_BLINK_ON_OFF, 250, 250);
  WL_TRACE_END(0);
}

void WlWPS_InformOverlap(Instance_s *core) {
  WL_TRACE_START();
  Outcome(core, 3, "WPS Session overlap error occured!\n");
  WlLedOperation(core, WL_LED_WPS, WL_LED_RED, WL_LED_BLINK_OFF, 0, 0);
  WlLedOperation(core, WL_LED_WPS, WL_LED_RED, WL_LED_BLINK_ON_OFF, 250, 250);
  WL_TRACE_END(0);
}

void WlWPS_InformSuccess(Instance_s *core) {
  WL_TRACE_START();
  Core(core)->wps_status = 1;
  OrchLog(7, "WPS transaction is completed successfuly!\n");
  WlLedOperation(core, WL_LED_WPS, WL_LED_RED, WL_LED_BLINK_OFF, 0, 0);
  WlLedOperation(core, WL_LED_WPS, WL_LED_RED, WL_LED_ON, 0, 0);
  WL_TRACE_END(0);
}

// Can be called again at any time: each timer it creates is deleted first, so none runs twice. The
// mesh timer depends only on the station setting, not on wps_enabled.
void WlInitWPS(Instance_s *core) {
  WL_TRACE_START();
  WirelessCorePrivate_s *p = Core(core);
  if (p->wps_enabled == 1) {
    WlLedOperation(core, WL_LED_WPS, WL_LED_RED, WL_LED_OFF, 0, 0);
    WlLedOperation(core, WL_LED_WPS, WL_LED_RED, WL_LED_ON, 0, 0);
    TimerDelete(core->name, kConfigPoll);
    TimerDelete(core->name, kButtonPoll);
    // With the station enabled, the configuration poll has just been deleted and stays off; the
    // button is still polled every second.
    if (!p->sta.enabled) {
      TimerCreate(core->name, kConfigPoll, 2000, 1);
      OrchLog(7, "Config Update Poll Timer is Created\n");
    }
    TimerCreate(core->name, kButtonPoll, 1000, 1);
  }
  TimerDelete(core->name, kTimer33);
  if (!p->sta.enabled) {
    WaitMeshLinkCount = 0;
    TimerDelete(core->name, kMeshWait);
    TimerCreate(core->name, kMeshWait, 5000, 1);
  }
  WL_TRACE_END(0);
}

int WlWPSButtonState(void) {
  int fd = open(gw::path(kButton).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    OrchLog(3, "Failed to open %s\n", kButton);
    return 0;
  }
  char c = 0;
  ssize_t n = read(fd, &c, 1);
  close(fd);
  if (n < 0) {
    OrchLog(3, "Failed to open %s\n", kButton);
    return 0;
  }
  // Only the character '1' counts as pressed. An empty read gives 0, the same as a file that
  // cannot be opened or read.
  return n == 1 && c == '1';
}

// text needs 18 bytes, 17 characters and the terminator. It is written only when the driver
// reports something; a failed request and a zero status both give -1.
int WlGetConfigUpdateNotify(const char *ifname, char *text) {
  unsigned char buf[32] = {};
  PrivIoctlReq_s req;
  memset(&req, 0, sizeof req);
  req.cmd = WL_PRIV_CFG_NOTIFY;
  req.data = reinterpret_cast<uintptr_t>(buf);
  if (quel_ioctl(ifname, &req) != 0 || req.status == 0) return -1;
  // Bit 0x02 of the first octet marks a locally administered address, whose first octet is written
  // as 00: 06:11:22:33:44:55 becomes 00:11:22:33:44:55.
  if (buf[0] & 0x02)
    snprintf(text, 18, "00:%02X:%02X:%02X:%02X:%02X", buf[1], buf[2], buf[3], buf[4], buf[5]);
  else
    snprintf(text, 18, "%02X:%02X:%02X:%02X:%02X:%02X", buf[0], buf[1], buf[2], buf[3], buf[4], buf[5]);
  return 0;
}

int WlSetConfigUuidMask(const char *ifname, uint8_t *block) {
  PrivIoctlReq_s req;
  memset(&req, 0, sizeof req);
  req.cmd = WL_PRIV_UUID_MASK;
  // The driver gets the address of block itself, so it must stay valid until the request returns.
  req.data = reinterpret_cast<uintptr_t>(block);
  if (quel_ioctl(ifname, &req) != 0) {
    perror("Quelmar ioctl failed");
    return -1;
  }
  return 0;
}

// Moves the eight hexadecimal digits in csn forward by a random step and writes back exactly eight
// characters; a terminator behind them is neither needed nor touched.
void WlUpdateConfigUUID_CSN(char *csn) {
  char text[9];
  memcpy(text, csn, 8);
  text[8] = '\0';
  uint32_t value = uint32_t(strtoul(text, nullptr, 16));
  // A generator of its own: the process-wide one is left alone.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::minstd_rand gen(uint32_t(now.tv_nsec));
  uint32_t r = uint32_t(gen() % 2147483648u);
  // The step lies between 1 and 1000, so the value changes each time. For r = 1073741824 it is 500
  // + 1 = 501, which turns 000000ff into 000002f4.
  uint32_t step = uint32_t(r / 2147483648.0 * 1000.0) + 1;
  // The sum wraps at 32 bits, so it fits eight digits: ffffffff plus 1 gives 00000000.
  snprintf(text, sizeof text, "%08x", value + step);
  memcpy(csn, text, 8);
}

int WlGenerateUuid(char *out, const char *mac) {
  const char *key = WlWpsUuidKey();
  unsigned char d[16];
  // The digest covers at most 17 characters of the MAC text, so the same text gives the same UUID,
  // but a change of letter case gives another.
  hmac_md5(reinterpret_cast<const unsigned char *>(mac), unsigned(strnlen(mac, 17)),
           reinterpret_cast<const unsigned char *>(key), unsigned(strlen(key)), d);
  // The 16 bytes make 32 digits and four hyphens; with the terminator out needs 37 bytes.
  snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0], d[1], d[2], d[3],
           d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return 0;
}

// Any name other than exactly "enrollee" selects role 1, the hostapd side.
uint32_t WlNameToWPSRole(const char *name) { return strcmp(name, "enrollee") == 0 ? 0 : 1; }

// Anything but the exact text "2" counts as state 1.
uint32_t WlNameToWPSState(const char *name) { return strcmp(name, "2") == 0 ? 2 : 1; }

int file_exists(const char *path) {
  // Existence is tested by opening for reading, so a file that cannot be read counts as absent.
  FILE *f = fopen(gw::path(path).c_str(), "r");
  if (!f) return 0;
  fclose(f);
  return 1;
}

int IsWirelessDefaultConfig(void) { return file_exists(kConfigured) ? 0 : 1; }

void SetWirelessConfigured(void) {
  WL_TRACE_START();
  // An existing marker ends the call here, which spares a needless ASDStore.
  if (!IsWirelessDefaultConfig()) {
    WL_TRACE_END(-1);
    return;
  }
  if (!CreateEmpty(kConfigured)) {
    OrchLog(7, "Fatal error on creating wireless_configured file!\n");
    WL_TRACE_END(-1);
    return;
  }
  ASDStore();
  WL_TRACE_END(0);
}

int WlSetWpsSetupLockState(uint32_t state) {
  WL_TRACE_START();
  if (state == 1) {
    if (!CreateEmpty(kLock)) {
      OrchLog(7, "Fatal error on creating wps_setup_lock file!\n");
      WL_TRACE_END(1);
      return 1;
    }
  } else {
    // Any state other than 1 unlocks. The result is not looked at, since a lock that was not there
    // is the wanted end state.
    unlink(gw::path(kLock).c_str());
  }
  ASDStore();
  WL_TRACE_END(0);
  return 0;
}

int WlIsWpsSetupLocked(void) { return file_exists(kLock); }

int WlSetLastWpsConfigError(int32_t code) {
  WL_TRACE_START();
  FILE *f = fopen(gw::path(kConfigError).c_str(), "w");
  if (!f) {
    OrchLog(7, "Fatal error on writing wps_config_error!\n");
    WL_TRACE_END(1);
    return 1;
  }
  fprintf(f, "%i\n", int(code));
  fclose(f);
  ASDStore();
  WL_TRACE_END(0);
  return 0;
}

// Gives 0 for a missing or unreadable value too, so 0 does not prove that a code was saved.
int WlRetrieveLastWpsConfigError(void) {
  FILE *f = fopen(gw::path(kConfigError).c_str(), "r");
  if (!f) {
    OrchLog(7, "Fatal error on reading wps_config_error!\n");
    return 0;
  }
  int code = 0;
  // The writer stores plain decimal text, so negative codes come back unchanged, -5 as -5.
  if (fscanf(f, "%i", &code) != 1) code = 0;
  fclose(f);
  return code;
}

}  // extern "C"
