// The pppd stand-in's option and scenario reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pppd_opts.h"

namespace {

using Words = std::vector<std::string>;

// The second argument tells command-line words (true) from the words of an option file (false). On
// the command line a bare word such as nas0 or USB0 is taken as the interface. Each row holds the
// words, the expected result and, for a refusal, the word that must be reported.
TEST(PppdOpts, TakesTheOptionsTheManagersPass) {
  struct Case {
    Words words;
    bool ok;
    std::string bad;
  };
  const Case cases[] = {
      {{"plugin", "pppoe", "nodetach", "user", "u", "file", "/var/f", "usepeerdns", "lcp-echo-interval", "60",
        "lcp-echo-failure", "10", "debug", "demand", "validrx", "idle", "600", "nas0"},
       true, ""},
      {{"plugin", "pppoe", "nodetach", "call", "serialchat", "noipdefault", "noauth", "USB0"}, true, ""},
      {{"plugin", "pppoa", "0.0.35", "nodetach", "user", "", "file", "/var/f", "usepeerdns"}, true, ""},
      {{"plugin", "pptp", "pptp_server", "vpn.example", "name", "n", "remotename", "r", "call", "pptp0"}, true, ""},
      // The VPN line with options a connection added; an option with a value
      // or one that runs a program is still refused.
      {{"noauth", "name", "u", "file", "/var/f", "remotename", "PPTP", "plugin", "pptp", "pptp_server", "192.0.2.7",
        "nodetach", "refuse-eap", "require-mppe-128", "novj", "nodefaultroute", "persist"},
       true, ""},
      {{"plugin", "pptp", "pptp_server", "s", "connect", "/bin/sh"}, false, "connect"},
      {{"plugin", "pptp", "pptp_server", "s", "init"}, false, "init"},
      {{"plugin", "pppoe", "bogus", "nas0"}, false, "bogus"},
      {{"plugin", "pppoe", "nas0", "nas1"}, false, "nas0"},
      {{"plugin", "pppoe.so", "nas0"}, false, "plugin pppoe.so"},
      {{"plugin", "pppoe", "lcp-echo-interval", "x", "nas0"}, false, "lcp-echo-interval"},
      {{"plugin", "pppoe", "user"}, false, "user"},
      {{"plugin", "pppoa", "0.0", "nodetach"}, false, "0.0"},
  };
  for (const Case &c : cases) {
    // Options are new for each row, so an interface or flag taken from one row can't change the
    // next.
    PppdOptions o;
    std::string bad;
    // The third word labels a failure, so each row needs at least three words.
    EXPECT_EQ(PppdParseWords(c.words, true, &o, &bad), c.ok) << c.words[2];
    if (!c.ok) {
      // The report isn't always the last word read: with nas0 and nas1 it names nas0, and a
      // refused plugin is reported together with the word "plugin".
      EXPECT_EQ(bad, c.bad);
    }
  }
  // Rows 0, 2 and 4 are parsed again to look at the fields they fill. The rows are picked by
  // index, so a row inserted above them shifts these checks.
  PppdOptions o;
  std::string bad;
  ASSERT_TRUE(PppdParseWords(cases[0].words, true, &o, &bad));
  EXPECT_EQ(o.lower, "nas0");
  EXPECT_EQ(o.idle, 600);
  EXPECT_EQ(o.lcp_echo_failure, 10);
  EXPECT_EQ(o.files, Words{"/var/f"});
  // The assignment inside the argument empties o before the parse, so nothing from the row before
  // is left in it.
  ASSERT_TRUE(PppdParseWords(cases[2].words, true, &(o = PppdOptions()), &bad));
  EXPECT_EQ(o.vc, "0.0.35");
  ASSERT_TRUE(PppdParseWords(cases[4].words, true, &(o = PppdOptions()), &bad));
  // The flags keep the order of the command line, and noauth and nodetach from the same row are
  // not among them.
  EXPECT_EQ(o.flags, (Words{"refuse-eap", "require-mppe-128", "novj", "nodefaultroute", "persist"}));
  EXPECT_EQ(o.pptp_server, "192.0.2.7");
}

TEST(PppdOpts, ReadsAnOptionFileAsPppdQuotesIt) {
  EXPECT_EQ(PppdSplitOptionFile("password \"a \\\"b\\\\ c\"  # note\nnoauth\n"),
            (Words{"password", "a \"b\\ c", "noauth"}));
  PppdOptions o;
  std::string bad;
  EXPECT_TRUE(PppdParseWords(PppdSplitOptionFile("password \"x y\"\n"), false, &o, &bad));
  EXPECT_EQ(o.password, "x y");
  // A bare word in a file is never an interface.
  EXPECT_FALSE(PppdParseWords(PppdSplitOptionFile("plugin pppoe nas0"), false, &o, &bad));
  // Text that ends inside quotes still gives its word, and a backslash with nothing after it stays
  // as a backslash.
  EXPECT_EQ(PppdSplitOptionFile("\"unterminated \\"), Words{"unterminated \\"});
}

TEST(PppdOpts, ReadsAScenario) {
  PppdScenario s = PppdParseScenario(
      "# comment\nlocal=10.9.0.10\nremote=10.9.0.1\ndns1=10.9.0.53\ndns2=bad\nsession=0x1f\r\nfail=11\n"
      "delay=2\nidle_after=-1\nnoecho=99999\nwhat=ever\n");
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.local, "10.9.0.10");
  EXPECT_EQ(s.remote, "10.9.0.1");
  EXPECT_EQ(s.dns1, "10.9.0.53");
  // A value that is no address leaves the field empty and doesn't stop the lines after it from
  // being read.
  EXPECT_EQ(s.dns2, "");
  // The session stays text as written, without the carriage return that ended its line.
  EXPECT_EQ(s.session, "0x1f");
  EXPECT_EQ(s.fail, 11);
  EXPECT_EQ(s.delay, 2);
  EXPECT_EQ(s.idle_after, -1);
  // 99999 is not taken and the field reads -1; the unknown key on the last line is passed over.
  EXPECT_EQ(s.noecho, -1);
}

}  // namespace
