// LED control library over the LED device. The one seam: device_ioctl()
// either calls /dev/led (gateway) or runs the LED driver core in-process
// over the emulated state under $GW_ROOT.
#include "ledlib.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/root.h"
#include "kl_chardev.h"
#include "kl_gpio.h"
#include "kl_log.h"
#include "kl_proc.h"
#include "led_ioctl.h"
#include "leddrv.h"

namespace {

bool emulated() { return gw_root()[0] != '\0'; }

struct Button {
  uint32_t type;
  const char *proc;
};
const Button kButtons[] = {
    {LED_BUTTON_RESET, "/proc/driver/hwreset"},
    {LED_BUTTON_WPS, "/proc/driver/wpsbutton"},
    {LED_BUTTON_DECT, "/proc/driver/dectbutton"},
    {LED_BUTTON_WLAN, "/proc/driver/wlanbutton"},
};

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// Blink ticks the emulation catches up at most when it was idle for long;
// the phase then is as good as any.
constexpr uint64_t kMaxCatchUp = 100000;

std::mutex emu_mutex;  // the driver core's state is process-wide

bool make_dirs(const std::string &file) {
  for (size_t p = 1; (p = file.find('/', p)) != std::string::npos; p++) {
    std::string d = file.substr(0, p);
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

int gpio_of_button(uint32_t type) {
  for (uint32_t i = 0; i < LEDHALNumberofInputs(); i++)
    if (astBoardInput[i].type == type) return int(astBoardInput[i].gpio);
  return -1;
}

// Button files say what the driver shows; a test may have written "1" into
// one to hold the button, so they are read back as pin levels first.
void load_buttons() {
  for (const Button &b : kButtons) {
    int gpio = gpio_of_button(b.type);
    if (gpio < 0) continue;
    std::string path = gw::path(b.proc);
    char c = '0';
    if (FILE *f = fopen(path.c_str(), "r")) {
      if (fread(&c, 1, 1, f) != 1) c = '0';
      fclose(f);
    }
    kl_gpio_sim_drive(unsigned(gpio), c == '1' ? 0 : 1);  // pressed pulls low
  }
}

void save_buttons() {
  for (const Button &b : kButtons) {
    std::string path = gw::path(b.proc);
    char *text = kl_proc_read(b.proc);
    if (!text) {
      unlink(path.c_str());  // no such button on this board
      continue;
    }
    // Rewritten in place: readers keep the file open and read it again at
    // offset 0, as they would a /proc file.
    int fd = make_dirs(path) ? open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd >= 0) {
      size_t n = strlen(text);
      bool written = pwrite(fd, text, n, 0) == ssize_t(n) && ftruncate(fd, off_t(n)) == 0;
      (void)written;  // a button file left as it was only delays a reader
      close(fd);
    }
    free(text);
  }
}

// State file: text, one record per line, so nothing binary reaches disk.
bool load_state(int fd, uint64_t *saved_ms) {
  std::string text;
  char buf[512];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
  if (text.empty()) return false;
  std::istringstream in(text);
  std::string word;
  uint32_t regs[KL_GPIO_NREGS];
  if (!(in >> word) || word != "leddrv-state") return false;
  if (!(in >> word >> *saved_ms) || word != "time") return false;
  if (!(in >> word) || word != "regs") return false;
  for (uint32_t &r : regs)
    if (!(in >> r)) return false;
  LedState_s recs[LED_MAX];
  for (uint32_t i = 0; i < stLedDriver.count; i++) {
    LedState_s &s = recs[i];
    if (!(in >> word >> s.id >> s.flags >> s.phase >> s.on_ms >> s.off_ms >> s.countdown >> s.value) ||
        word != "led" || s.id != stLedDriver.leds[i]->id)
      return false;
  }
  // Applied only when the whole file read well.
  for (uint32_t i = 0; i < stLedDriver.count; i++) *stLedDriver.leds[i] = recs[i];
  kl_gpio_sim_load(regs);
  return true;
}

void save_state(int fd) {
  std::ostringstream out;
  uint32_t regs[KL_GPIO_NREGS];
  kl_gpio_sim_save(regs);
  out << "leddrv-state\ntime " << now_ms() << "\nregs";
  for (uint32_t r : regs) out << ' ' << r;
  out << '\n';
  for (uint32_t i = 0; i < stLedDriver.count; i++) {
    const LedState_s &s = *stLedDriver.leds[i];
    out << "led " << s.id << ' ' << s.flags << ' ' << s.phase << ' ' << s.on_ms << ' ' << s.off_ms << ' '
        << s.countdown << ' ' << s.value << '\n';
  }
  std::string t = out.str();
  if (ftruncate(fd, 0) == 0 && pwrite(fd, t.data(), t.size(), 0) == ssize_t(t.size())) fsync(fd);
}

// Runs op with the driver core loaded over the emulated state, under the
// state file's lock, then stores the state and the button files again.
template <typename Op>
int with_emulated_driver(Op op) {
  std::lock_guard<std::mutex> guard(emu_mutex);
  std::string state = gw::path("/dev/led.state");
  if (!make_dirs(state)) return -1;
  int fd = open(state.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX) != 0) {
    close(fd);
    return -1;
  }
  kl_gpio_sim_reset();
  for (const Button &b : kButtons) {
    int gpio = gpio_of_button(b.type);
    if (gpio >= 0) kl_gpio_sim_drive(unsigned(gpio), 1);
  }
  int r = -1;
  if (LedInit() == 0) {
    uint64_t saved = 0;
    if (load_state(fd, &saved)) {
      uint64_t ticks = (now_ms() - saved) / 10;
      for (uint64_t t = 0; t < ticks && t < kMaxCatchUp; t++) BlinkHandlerTick();
    }
    load_buttons();
    r = op();
    save_state(fd);
    save_buttons();
    LedExit();
  }
  kl_log_clear();  // nobody reads the emulated kernel log
  flock(fd, LOCK_UN);
  close(fd);
  return r;
}

int device_ioctl(unsigned int cmd, const LedIoctl_s &rq) {
  if (emulated()) {
    return with_emulated_driver([&] {
      LedIoctl_s copy = rq;
      return kl_dev_ioctl(LED_DEVICE_NAME, cmd, (unsigned long)&copy) == 0 ? 0 : -1;
    });
  }
  int fd = open("/dev/led", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  LedIoctl_s copy = rq;
  int r = ioctl(fd, cmd, &copy);
  close(fd);
  return r == 0 ? 0 : -1;
}

// Emulated device: every call of the library is also appended to the
// call log /var/log/ledlib.calls, as name and decimal arguments, so tests
// of the daemons see which calls were made and in what order.
void log_call(const char *name, std::initializer_list<int> args) {
  if (!emulated()) return;
  std::vector<std::string> fields{name};
  for (int a : args) fields.push_back(std::to_string(a));
  (void)gw::AppendLogLine(LEDLIB_CALL_LOG, fields);  // a lost line only hides a call from tests
}

LedIoctl_s record(int led) {
  LedIoctl_s rq{};
  rq.led = led;
  return rq;
}

}  // namespace

extern "C" {

int LEDTurnOn(int led, int colour) {
  log_call("LEDTurnOn", {led, colour});
  LedIoctl_s rq = record(led);
  rq.value = colour;
  return device_ioctl(LEDIOC_ON, rq);
}

int LEDTurnOff(int led) {
  log_call("LEDTurnOff", {led});
  return device_ioctl(LEDIOC_OFF, record(led));
}

int LEDBlinkOn(int led) {
  log_call("LEDBlinkOn", {led});
  LedIoctl_s rq = record(led);
  rq.interval = LEDLIB_BLINK_MS;
  return device_ioctl(LEDIOC_SET_INTERVAL, rq);
}

int LEDBlinkOff(int led) {
  log_call("LEDBlinkOff", {led});
  return device_ioctl(LEDIOC_SET_INTERVAL, record(led));
}

int __LEDSetInterval(int led, int on_ms, int off_ms) {
  log_call("__LEDSetInterval", {led, on_ms, off_ms});
  LedIoctl_s rq = record(led);
  rq.on = on_ms;
  rq.off = off_ms;
  return device_ioctl(LEDIOC_SET_ON_OFF_INTERVAL, rq);
}

int LEDFlashOn(int led) {
  log_call("LEDFlashOn", {led});
  LedIoctl_s rq = record(led);
  rq.interval = LEDLIB_FLASH_MS;
  return device_ioctl(LEDIOC_SET_INTERVAL, rq);
}

int LEDButtonPress(int type, int pressed) {
  if (!emulated()) return -1;
  return with_emulated_driver([&] {
    int gpio = gpio_of_button(uint32_t(type));
    if (gpio < 0) return -1;
    kl_gpio_sim_drive(unsigned(gpio), pressed ? 0 : 1);
    return 0;
  });
}

int LEDGetState(int led, int *lit, int *blinking) {
  if (!emulated() || !lit || !blinking) return -1;
  return with_emulated_driver([&] {
    LedState_s *rec = nullptr;
    int idx = SelectLedId(led, &rec);
    if (!rec) return -1;
    const BoardOutput_s &row = astBoardOutput[idx];
    auto pin_lit = [&](uint32_t gpio) { return kl_gpio_sim_level(gpio) == (row.active_low ? 0 : 1); };
    *lit = pin_lit(row.gpio) || (row.kind == LED_KIND_TWO_GPIO && pin_lit(row.gpio2));
    *blinking = (rec->flags & LED_FLAG_BLINK) != 0;
    return 0;
  });
}

}  // extern "C"
