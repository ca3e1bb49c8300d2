// The product manager from outside: orch-probe in a namespace box, the DSL
// and route events sent by the probe, the LEDs read through the LED
// library over the box's emulated driver, boxtrack in orch's command trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ledlib.h"
#include "services_gateway.h"

namespace {

const char kBoxtrack[] = "boxtrack allow-stb-wless-passw allow-stb-wless-passw allow-stb-wless-passw-po &";

struct Leds {
  int dsl_lit, dsl_blink, inet_lit, inet_blink;
  bool operator==(const Leds &o) const {
    return dsl_lit == o.dsl_lit && dsl_blink == o.dsl_blink && inet_lit == o.inet_lit && inet_blink == o.inet_blink;
  }
};
std::ostream &operator<<(std::ostream &os, const Leds &l) {
  return os << "dsl lit " << l.dsl_lit << " blink " << l.dsl_blink << ", internet lit " << l.inet_lit << " blink "
            << l.inet_blink;
}

// LEDs 1 (DSL) and 2 (Internet) of the root GW_ROOT names; a blinking LED
// counts as lit, whatever its phase.
Leds Read() {
  Leds l{};
  EXPECT_EQ(LEDGetState(1, &l.dsl_lit, &l.dsl_blink), 0);
  EXPECT_EQ(LEDGetState(2, &l.inet_lit, &l.inet_blink), 0);
  if (l.dsl_blink) l.dsl_lit = 1;
  return l;
}

size_t Count(const std::vector<std::string> &lines, const std::string &line) {
  size_t n = 0;
  for (auto &l : lines) n += l == line;
  return n;
}

struct Step {
  const char *event, *from;
  Leds after;
};

// Sends each event and checks both LEDs after it was handled.
void Play(svctest::Gateway &g, const std::vector<Step> &steps) {
  for (const Step &s : steps) {
    ASSERT_EQ(g.Send(std::string("type=") + s.event + " from=" + s.from), 0);
    g.Settle();
    EXPECT_EQ(Read(), s.after) << s.event;
  }
}

const Leds kOff{0, 0, 0, 0}, kDsl{1, 0, 0, 0}, kInternet{0, 0, 1, 0}, kTraining{1, 1, 0, 0};

class Product : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_ = new svctest::Gateway("<product><product-0><settings><router_mode>router</router_mode></settings>"
                              "</product-0></product>");
  }
  static void TearDownTestSuite() {
    delete g_;
    g_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(g_->ready()); }
  static svctest::Gateway *g_;
};
svctest::Gateway *Product::g_ = nullptr;

TEST_F(Product, LedsFollowTheLineAndTheDefaultGateway) {
  EXPECT_EQ(Count(g_->Commands(), kBoxtrack), 1u);
  Play(*g_, {{"EVT_DSL_UP", "dsl-0", kDsl},
             {"EVT_DEFAULT_GW_ASSIGNED", "route-0", kInternet},
             {"EVT_DEFAULT_GW_RELEASED", "route-0", kDsl},
             {"EVT_DSL_DOWN", "dsl-0", kOff},
             {"EVT_DEFAULT_GW_RELEASED", "route-0", kOff},
             {"EVT_DSL_TRAINING", "dsl-0", kTraining},
             {"EVT_DEFAULT_GW_RELEASED", "route-0", kTraining},
             // Only the line's own events count: dsl-1 is not subscribed.
             {"EVT_DSL_UP", "dsl-1", kTraining}});
  // The LEDs are blue.
  std::vector<gw::LoggedCall> calls = g_->Calls("ledlib.calls");
  size_t blue = 0;
  for (auto &c : calls) blue += c.argv.size() == 3 && c.argv[0] == "LEDTurnOn" && c.argv[2] == "3";
  EXPECT_EQ(blue, 3u);
}

// The mode is one of its two words; any other text is refused and the
// stored one stays.
TEST_F(Product, RouterModeStoresItsWords) {
  for (const char *mode : {"ap", "neither;one", "Router", "", "router"}) {
    SCOPED_TRACE(mode);
    const bool word = !std::strcmp(mode, "ap") || !std::strcmp(mode, "router");
    Answer set = g_->Tx("product-0", {{UIKEY_SET, "product-0:router_mode", mode}}, true);
    ASSERT_EQ(set.status, word ? 0 : 22);
    EXPECT_EQ(set.items, (word ? lantest::Items{} : lantest::Items{{"refusal", "not one of router, ap"}}));
    Answer a = g_->Tx("product-0", {{UIKEY_GET, "product-0:router_mode", ""}});
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.items[0].second, word ? mode : "ap");
  }
  EXPECT_EQ(g_->Tx("product-0", {{UIKEY_SET, "product-0:mode", "x"}}).status, 1);
  EXPECT_EQ(g_->Tx("product-0", {{UIKEY_GET, "product-0:mode", ""}}).status, 1);
}

// Its own gateway: the configuration holds no product element, so GW_ROOT
// names this root from here on.
TEST(ProductWithoutSettings, AnswersOneRunsNoBoxtrackAndStillDrivesTheLeds) {
  svctest::Gateway g("");
  ASSERT_TRUE(g.ready());
  EXPECT_EQ(Count(g.Commands(), kBoxtrack), 0u);
  EXPECT_NE(g.Log().find("Couldn't read instance(product-0)'s config"), std::string::npos);
  Play(g, {{"EVT_DSL_UP", "dsl-0", kDsl}, {"EVT_DEFAULT_GW_ASSIGNED", "route-0", kInternet}});
}

}  // namespace
