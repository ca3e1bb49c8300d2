// ledctl: the LED tool of the start-up scripts and daemons ("ledctl blinkon
// power"). Each call is appended to /var/log/ledctl.log, so tests of other
// programs can see what was asked, and then carried out through the LED
// library.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gw/root.h"
#include "gw/shellarg.h"
#include "led_ioctl.h"
#include "ledlib.h"
#include "gw/hostsafe.h"

namespace {

// Turns one command line into one call of the LED library. main logs the words, finds the LED or
// button number through lookup and picks the call by command and argument count, so a surplus word
// leads to the usage text. The exit status is 2 for words it cannot use, 1 when the library call
// fails and 0 otherwise.
struct Name {
  const char *name;
  int value;
};

// usage() spells out the words of these tables by hand, so a new entry has to be added there as
// well.
const Name kLeds[] = {{"power", LED_ID_POWER}, {"dsl", LED_ID_DSL}, {"internet", LED_ID_INTERNET},
                      {"wlan", LED_ID_WLAN},   {"wps", LED_ID_WPS}};
const Name kColours[] = {{"green", 1}, {"red", 2}, {"blue", 3}, {"white", 5}, {"amber", 6}};
const Name kButtons[] = {{"reset", LED_BUTTON_RESET}, {"wps", LED_BUTTON_WPS},
                         {"dect", LED_BUTTON_DECT},   {"wlan", LED_BUTTON_WLAN}};

// Tries the table first, then a plain number up to max, so an LED without a name here can still be
// asked for: "99" gives 99, and the library decides whether it exists. On failure *out keeps its
// value.
template <size_t N>
bool lookup(const Name (&table)[N], const char *word, unsigned long max, int *out) {
  for (const Name &n : table)
    if (strcmp(n.name, word) == 0) {
      *out = n.value;
      return true;
    }
  unsigned long v = 0;
  if (!gw_valid_uint(word, 0, max, &v)) return false;
  *out = int(v);
  return true;
}

void usage() {
  fputs("usage: ledctl on <led> [colour] | off <led> | blinkon <led> | blinkoff <led>\n"
        "              | interval <led> <on-ms> <off-ms> | flash <led>\n"
        "              | press <button> | release <button> | state <led>\n"
        "  led: power dsl internet wlan wps or a number; colour: green red blue white amber\n"
        "  or a number; button: reset wps dect wlan\n",
        stderr);
}

// One line per call; control characters are shown as '?' so a word cannot
// forge another line.
void log_call(int argc, char **argv) {
  std::string path = gw::path("/var/log/ledctl.log");
  // Starts at 1 to skip the leading slash, then makes each parent in turn:
  // /tmp/r/var/log/ledctl.log gives /tmp, /tmp/r, /tmp/r/var and /tmp/r/var/log. For a directory
  // that exists mkdir just fails.
  for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; p++)
    mkdir(path.substr(0, p).c_str(), 0755);
  std::string line;
  for (int i = 1; i < argc; i++) {
    if (i > 1) line += ' ';
    // Without the cast, a byte above 0x7f would be negative where char is signed and would turn
    // into '?'.
    for (const char *c = argv[i]; *c; c++) line += (unsigned char)*c < 0x20 || *c == 0x7f ? '?' : *c;
  }
  line += '\n';
  if (FILE *f = fopen(path.c_str(), "a")) {
    fputs(line.c_str(), f);
    fclose(f);
  }
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("ledctl");
  if (argc < 3) {
    usage();
    return 2;
  }
  const std::string cmd = argv[1];
  int a = 0, b = 0;
  unsigned long on_ms = 0, off_ms = 0;
  // Logged before the words are checked, so refused commands show up too; state only asks and is
  // left out.
  if (cmd != "state") log_call(argc, argv);

  int r;
  // A word that is no button falls through to the LED lookup and ends in the usage text either
  // way.
  if ((cmd == "press" || cmd == "release") && argc == 3 && lookup(kButtons, argv[2], 255, &a)) {
    r = LEDButtonPress(a, cmd == "press");
  } else if (!lookup(kLeds, argv[2], 0x7fffffff, &a)) {
    usage();
    return 2;
  } else if (cmd == "on" && (argc == 3 || (argc == 4 && lookup(kColours, argv[3], 0x7fffffff, &b)))) {
    r = LEDTurnOn(a, argc == 4 ? b : 1);
  } else if (cmd == "off" && argc == 3) {
    r = LEDTurnOff(a);
  } else if (cmd == "blinkon" && argc == 3) {
    r = LEDBlinkOn(a);
  } else if (cmd == "blinkoff" && argc == 3) {
    r = LEDBlinkOff(a);
  } else if (cmd == "flash" && argc == 3) {
    r = LEDFlashOn(a);
  } else if (cmd == "interval" && argc == 5 && gw_valid_uint(argv[3], 0, 0x7fffffff, &on_ms) &&
             gw_valid_uint(argv[4], 0, 0x7fffffff, &off_ms)) {
    r = __LEDSetInterval(a, int(on_ms), int(off_ms));
  } else if (cmd == "state" && argc == 3) {
    int lit = 0, blinking = 0;
    r = LEDGetState(a, &lit, &blinking);
    // A blinking LED caught in its off phase prints "dark blinking".
    if (r == 0) printf("%s%s\n", lit ? "lit" : "dark", blinking ? " blinking" : "");
  } else {
    usage();
    return 2;
  }
  if (r != 0) {
    fprintf(stderr, "ledctl: %s %s failed\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
