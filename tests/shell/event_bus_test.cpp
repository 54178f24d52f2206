// Who receives an event, event names and targets as pages send them.

#include "shell/event_bus.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace velmora::shell {
namespace {

// Parse failures become non-fatal expectations, and a default EventTarget is returned, so one bad
// row is reported without stopping the loop.
EventTarget target(const std::string& json) {
  auto value = base::parse_json(json);
  EXPECT_TRUE(value) << json;
  auto parsed = parse_event_target(*value);
  EXPECT_TRUE(parsed) << json << ": " << parsed.error();
  return parsed.value_or(EventTarget{});
}

// A bare JSON string means AnyLabel with that label. Objects need a known kind, and kinds that
// carry a label need it as a string. Numbers, null, a missing kind, an unknown kind, a missing
// label and a numeric label are all refused.
TEST(EventBus, TargetsAsPagesSendThem) {
  using K = EventTarget::Kind;
  const std::vector<std::tuple<std::string, K, std::string>> good{
      {R"({"kind":"Any"})", K::Any, ""},
      {R"("main")", K::AnyLabel, "main"},
      {R"({"kind":"AnyLabel","label":"x"})", K::AnyLabel, "x"},
      {R"({"kind":"App"})", K::App, ""},
      {R"({"kind":"Window","label":"main"})", K::Window, "main"},
      {R"({"kind":"Webview","label":"main"})", K::Webview, "main"},
      {R"({"kind":"WebviewWindow","label":"startup-error"})", K::WebviewWindow, "startup-error"},
  };
  for (const auto& [json, kind, label] : good) {
    EventTarget t = target(json);
    EXPECT_EQ(t.kind, kind) << json;
    EXPECT_EQ(t.label, label) << json;
  }
  for (const char* bad : {R"({"kind":"Window"})", R"({"kind":"Nope"})", R"({"label":"x"})", "7", "null",
                          R"({"kind":"Webview","label":3})"}) {
    auto value = base::parse_json(bad);
    ASSERT_TRUE(value) << bad;
    EXPECT_FALSE(parse_event_target(*value)) << bad;
  }
}

TEST(EventBus, EventNames) {
  // Names may hold only ASCII letters, digits, '-', '/', ':' and '_'. The empty name, a space, a
  // dot, a non-ASCII letter, '*' and a newline are refused, and the dot case checks the exact
  // error text.
  for (const char* name : {"a", "update:ready", "app/tab-1_changed", "Z9"}) EXPECT_TRUE(check_event_name(name)) << name;
  for (const char* name : {"", "a b", "a.b", "é", "a*", "x\n"}) {
    auto checked = check_event_name(name);
    EXPECT_FALSE(checked) << name;
  }
  EXPECT_EQ(check_event_name("a.b").error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names");
}

// A nullopt emission and Any on either side always match. App matches only App. Otherwise the
// labels must be equal and the kinds compatible: AnyLabel matches every labelled kind,
// WebviewWindow matches Window and Webview, but Window and Webview never match each other.
TEST(EventBus, WhichListenersAnEmissionReaches) {
  using K = EventTarget::Kind;
  const EventTarget any{K::Any, ""};
  const EventTarget app{K::App, ""};
  const EventTarget main_label{K::AnyLabel, "main"};
  const EventTarget main_window{K::Window, "main"};
  const EventTarget main_webview{K::Webview, "main"};
  const EventTarget main_both{K::WebviewWindow, "main"};
  const EventTarget other_window{K::Window, "other"};
  struct Case {
    EventTarget listening;
    std::optional<EventTarget> emitted_to;
    bool receives;
  };
  const std::vector<Case> cases{
      // A plain emit reaches everyone.
      {any, std::nullopt, true},
      {app, std::nullopt, true},
      {other_window, std::nullopt, true},
      // Listening to any target hears every emission.
      {any, main_window, true},
      {any, app, true},
      // An emission to any target reaches everyone.
      {other_window, any, true},
      // Labels must agree.
      {main_window, main_window, true},
      {other_window, main_window, false},
      {main_label, main_webview, true},
      {main_window, main_label, true},
      {main_both, main_window, true},
      {main_webview, main_both, true},
      {main_window, main_webview, false},
      {main_webview, main_window, false},
      // The application target only meets itself.
      {app, app, true},
      {app, main_window, false},
      {main_window, app, false},
  };
  // Failures name the row index, since the targets themselves print no readable form.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(target_receives(cases[i].listening, cases[i].emitted_to), cases[i].receives) << "case " << i;
}

}  // namespace
}  // namespace velmora::shell
