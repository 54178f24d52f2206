// The application loop: tasks from other threads, run events, labels,
// managed state.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "gui_harness.hpp"

namespace velmora::webview {
namespace {

constexpr const char* kPage = "<!doctype html><title>t</title><body>page</body>";

// Throws so that a failed creation stops the test with the creation error, since an App is
// returned by value.
App make_app() {
  auto app = App::create(gui::test_settings({{"/index.html", kPage}}));
  if (!app) throw std::runtime_error(app.error());
  return *app;
}

// run_with_body runs the body off the main thread, as the first check confirms. Each post queues a
// task for the main thread.
TEST(AppLoop, TasksFromOtherThreadsRunOnTheMainThreadInOrder) {
  App app = make_app();
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  gui::run_with_body(app, [&](App& a) {
    EXPECT_FALSE(a.is_main_thread());
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(a.post([&, i] {
        if (!a.is_main_thread()) all_on_main = false;
        order.push_back(i);
      }));
    }
    // post_and_wait blocks the calling thread until the task has run on the main thread and hands
    // back its return value. 42 shows that it ran there.
    auto value = a.post_and_wait([&] { return a.is_main_thread() ? 42 : -1; });
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, 42);
    // post_and_wait runs after everything posted before it.
    auto seen = a.post_and_wait([&] { return order; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (std::vector<int>{0, 1, 2, 3, 4}));
  });
  EXPECT_TRUE(all_on_main);
}

TEST(AppLoop, PostingFailsCleanlyOnceTheLoopHasEnded) {
  App app = make_app();
  std::atomic<bool> stop{false};
  std::string last_error;
  // A thread that keeps waiting on tasks while the loop ends must get an
  // error back, never hang.
  std::thread poster;
  app.run(
      [&](App& a) {
        // The thread holds its own copy of the App and posts again and again, so a wait that is in
        // flight when the loop ends must also come back with an error.
        poster = std::thread([a, &last_error] {
          while (true) {
            auto r = a.post_and_wait([] {});
            if (!r) {
              last_error = r.error();
              return;
            }
          }
        });
        (void)a.request_exit(0);
      },
      nullptr);
  // run has already returned here, so this join returns only if the poster was given an error.
  poster.join();
  EXPECT_EQ(last_error, "the event loop has ended");
  // A task posted after the end must be refused and never run. ADD_FAILURE would flag it if it
  // ran.
  auto posted = app.post([] { ADD_FAILURE() << "ran after the loop ended"; });
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), "the event loop has ended");
  std::thread other([&] {
    auto waited = app.post_and_wait([] { return 1; });
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "the event loop has ended");
  });
  other.join();
  // Exit requests and window creation also fail once the loop has ended.
  EXPECT_FALSE(app.request_exit(1));
  EXPECT_FALSE(app.create_window({.label = "late"}));
}

// One observed run event: its kind, exit code and label, compared as a list against the expected
// sequence.
struct SeenEvent {
  RunEvent::Kind kind;
  std::optional<int> code;
  std::string label;
  friend bool operator==(const SeenEvent&, const SeenEvent&) = default;
};

TEST(AppLoop, AnExitRequestCanBePreventedAndALaterOnePasses) {
  App app = make_app();
  std::vector<SeenEvent> events;
  std::thread worker;
  // The first exit request, with code 3, is prevented, so the loop keeps running. The second, with
  // code 4, passes, and run returns 4. Events: two ExitRequested, then one Exit with no code.
  int code = app.run(
      [&](App& a) {
        worker = std::thread([a] {
          ASSERT_TRUE(a.request_exit(3));
          // Still running: a task posted after the request, and so carried
          // out after it was prevented, runs.
          auto alive = a.post_and_wait([] { return true; });
          EXPECT_TRUE(alive);
          ASSERT_TRUE(a.request_exit(4));
        });
      },
      [&](App&, RunEvent& e) {
        events.push_back({e.kind(), e.exit_code(), e.label()});
        // Only the request carrying code 3 is prevented.
        if (e.kind() == RunEvent::Kind::ExitRequested && e.exit_code() == 3) e.prevent();
      });
  worker.join();
  EXPECT_EQ(code, 4);
  std::vector<SeenEvent> want{{RunEvent::Kind::ExitRequested, 3, ""},
                              {RunEvent::Kind::ExitRequested, 4, ""},
                              {RunEvent::Kind::Exit, std::nullopt, ""}};
  EXPECT_EQ(events, want);
}

TEST(AppLoop, DestroyingTheLastWindowRequestsAnExitWithoutCode) {
  App app = make_app();
  std::vector<SeenEvent> events;
  // The only window is destroyed, which gives WindowDestroyed, then an exit request with no code,
  // then Exit, and run returns 0.
  int code = app.run(
      [&](App& a) {
        auto w = a.create_window({.label = "only"});
        ASSERT_TRUE(w) << w.error();
        ASSERT_TRUE(w->destroy());
        // Destroy is carried out after the caller returns.
        EXPECT_TRUE(a.get_window("only").has_value());
      },
      [&](App&, RunEvent& e) {
        events.push_back({e.kind(), e.exit_code(), e.label()});
      });
  EXPECT_EQ(code, 0);
  std::vector<SeenEvent> want{{RunEvent::Kind::WindowDestroyed, std::nullopt, "only"},
                              {RunEvent::Kind::ExitRequested, std::nullopt, ""},
                              {RunEvent::Kind::Exit, std::nullopt, ""}};
  EXPECT_EQ(events, want);
}

TEST(AppLoop, ACloseRequestCanBePrevented) {
  App app = make_app();
  std::atomic<int> close_requests{0};
  // The first close request is prevented and the window stays. The second passes and the window is
  // destroyed, after which the handle's calls return an error.
  gui::run_with_body(
      app,
      [&](App& a) {
        auto w = a.create_window({.label = "w"});
        ASSERT_TRUE(w) << w.error();
        ASSERT_TRUE(w->close());
        ASSERT_TRUE(gui::wait_until([&] { return close_requests == 1; }));
        // Looked up through post_and_wait so that the check runs on the main thread after the
        // prevented close was handled.
        auto still = a.post_and_wait([&] { return a.get_window("w").has_value(); });
        EXPECT_TRUE(still && *still);
        ASSERT_TRUE(w->close());
        ASSERT_TRUE(gui::wait_until([&] { return w->is_destroyed(); }));
        EXPECT_EQ(close_requests, 2);
        EXPECT_FALSE(a.get_window("w"));
        auto gone = w->title();
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error(), "the window has been destroyed");
      },
      [&](App&, RunEvent& e) {
        // The pre-increment makes only the first close request for "w" be prevented.
        if (e.kind() == RunEvent::Kind::WindowCloseRequested && e.label() == "w" && ++close_requests == 1) e.prevent();
      });
}

TEST(AppLoop, WindowLabelsAreUnique) {
  App app = make_app();
  // Labels are compared case-sensitively, so "Main" is a separate window. A refused duplicate
  // leaves the first window's title untouched. Once the window is destroyed, its label can be used
  // again.
  gui::run_with_body(app, [&](App& a) {
    auto first = a.create_window({.label = "main", .title = "first"});
    ASSERT_TRUE(first) << first.error();
    auto second = a.create_window({.label = "main", .title = "second"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a window with the label \"main\" already exists");
    EXPECT_EQ(*first->title(), "first");
    auto other = a.create_window({.label = "Main"});
    ASSERT_TRUE(other) << other.error();
    auto labels = a.windows();
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_TRUE(labels.contains("main") && labels.contains("Main"));

    ASSERT_TRUE(first->destroy());
    // Destroy is carried out later, so the test waits until the label is gone before reusing it.
    ASSERT_TRUE(gui::wait_until([&] { return !a.get_window("main"); }));
    auto again = a.create_window({.label = "main", .title = "again"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*a.get_window("main")->title(), "again");
  });
}

TEST(AppLoop, WindowSettingsAreApplied) {
  App app = make_app();
  // Title, size and visibility are read back straight after creation. The position is polled with
  // wait_until rather than read once.
  gui::run_with_body(app, [&](App& a) {
    auto hidden = a.create_window({.label = "hidden",
                                   .title = "Окно",
                                   .inner_size = Size{640, 400},
                                   .position = Position{30, 40},
                                   .visible = false});
    ASSERT_TRUE(hidden) << hidden.error();
    EXPECT_EQ(*hidden->is_visible(), false);
    EXPECT_EQ(*hidden->title(), "Окно");
    EXPECT_EQ(*hidden->inner_size(), (Size{640, 400}));
    ASSERT_TRUE(hidden->show());
    EXPECT_EQ(*hidden->is_visible(), true);
    ASSERT_TRUE(gui::wait_until([&] { return hidden->outer_position() == Position{30, 40}; }));
  });
}

TEST(AppLoop, ManagedStateIsFoundByType) {
  // manage keeps one shared_ptr per type. A second one for the same type is refused, and the first
  // is kept. state<T> returns that same pointer, returns nullptr for a type never managed, and can
  // be called from another thread.
  App app = make_app();
  auto number = std::make_shared<int>(7);
  EXPECT_TRUE(app.manage(number));
  EXPECT_FALSE(app.manage(std::make_shared<int>(8)));
  EXPECT_EQ(app.state<int>(), number);
  EXPECT_EQ(app.state<std::string>(), nullptr);
  std::thread other([&] { EXPECT_EQ(*app.state<int>(), 7); });
  other.join();
}

}  // namespace
}  // namespace velmora::webview
