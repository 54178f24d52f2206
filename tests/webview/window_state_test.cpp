// Window-state persistence: what is saved, when, and how it comes back.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "gui_harness.hpp"
#include "webview/placement.hpp"
#include "webview/window_state_file.hpp"

namespace velmora::webview {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder under the build tree, named after the test and emptied in SetUp,
// so a window-state file left by an earlier run or test never leaks in.
class WindowState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(VELMORA_BINARY_DIR) / "test-output" / "window-state" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "window-state.json";
  }

  void write_file(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

  // A file that fails to decode is flagged as a test failure, yet an empty map is returned so the
  // function still has a value to give back.
  SavedWindowStates read_file() {
    std::ifstream in(file_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto states = decode_window_states(text);
    EXPECT_TRUE(states) << states.error() << " in " << text;
    return states ? *states : SavedWindowStates{};
  }

  // "startup-error" is denied by name, any label starting with "workspace-popout-" is filtered
  // out, and "main" is kept from restoring at creation, so it comes back only through
  // restore_state.
  WindowStateSettings settings() {
    WindowStateSettings s;
    s.file = file_;
    s.flags = StateFlags::All;
    s.denylist = {"startup-error"};
    s.filter = [](std::string_view label) { return !label.starts_with("workspace-popout-"); };
    s.skip_initial_restore = {"main"};
    return s;
  }

  // Throws instead of asserting, because gtest's ASSERT macros only work in functions that return
  // void.
  App make_app() {
    auto app = App::create(gui::test_settings({{"/index.html", "<!doctype html><title>t</title>"}}));
    if (!app) throw std::runtime_error(app.error());
    return *app;
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(WindowState, SavedPlaceAndSizeComeBackWhenAWindowIsCreated) {
  write_file(encode_window_states({{"editor", {100, 120, 500, 300, false}}, {"main", {300, 200, 640, 480, false}}}));
  App app = make_app();
  ASSERT_TRUE(app.use_window_state(settings()));
  gui::run_with_body(app, [&](App& a) {
    // The saved 500 x 300 replaces the requested 800 x 600 as soon as the window exists, while the
    // saved position arrives later, hence the wait.
    auto editor = a.create_window({.label = "editor", .inner_size = Size{800, 600}});
    ASSERT_TRUE(editor) << editor.error();
    EXPECT_EQ(*editor->inner_size(), (Size{500, 300}));
    EXPECT_TRUE(gui::wait_until([&] {
      return editor->outer_position() == Position{100, 120};
    })) << editor->outer_position()->x
        << "," << editor->outer_position()->y;

    // "main" is restored only when asked to.
    auto main = a.create_window({.label = "main", .inner_size = Size{1000, 720}, .visible = false});
    ASSERT_TRUE(main) << main.error();
    EXPECT_EQ(*main->inner_size(), (Size{1000, 720}));
    // The window is kept hidden until it is restored, so it first appears at its saved place and
    // size.
    ASSERT_TRUE(main->restore_state(StateFlags::All));
    EXPECT_EQ(*main->inner_size(), (Size{640, 480}));
    ASSERT_TRUE(main->show());
    EXPECT_TRUE(gui::wait_until([&] { return main->outer_position() == Position{300, 200}; }));
  });
}

TEST_F(WindowState, OnlyTheAskedAspectsAreRestored) {
  write_file(encode_window_states({{"main", {300, 200, 640, 480, false}}}));
  App app = make_app();
  ASSERT_TRUE(app.use_window_state(settings()));
  gui::run_with_body(app, [&](App& a) {
    auto main = a.create_window({.label = "main", .inner_size = Size{1000, 720}, .position = Position{10, 10}});
    ASSERT_TRUE(main) << main.error();
    ASSERT_TRUE(main->restore_state(StateFlags::Size));
    // A shown window takes its new size when the display server confirms it.
    EXPECT_TRUE(gui::wait_until([&] { return main->inner_size() == Size{640, 480}; }));
    // The pause gives a wrongly applied saved position time to show up before checking that the
    // window stayed at 10, 10.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(*main->outer_position(), (Position{10, 10}));
  });
}

TEST_F(WindowState, APlaceOffEveryScreenIsNotRestoredAndTheSizeIsCut) {
  // At 5000, 4000, "far" lies off the test display, so its requested position stays while its
  // saved size is still taken; "huge" at 9000 x 9000 is cut to the display.
  write_file(encode_window_states({{"far", {5000, 4000, 700, 500, false}}, {"huge", {0, 0, 9000, 9000, false}}}));
  App app = make_app();
  ASSERT_TRUE(app.use_window_state(settings()));
  gui::run_with_body(app, [&](App& a) {
    auto far = a.create_window({.label = "far", .position = Position{40, 50}});
    ASSERT_TRUE(far) << far.error();
    EXPECT_EQ(*far->inner_size(), (Size{700, 500}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(*far->outer_position(), (Position{40, 50}));
    auto huge = a.create_window({.label = "huge"});
    ASSERT_TRUE(huge) << huge.error();
    auto size = *huge->inner_size();
    // The test display is 1600 x 1000.
    EXPECT_LE(size.width, 1600u);
    EXPECT_LE(size.height, 1000u);
  });
}

TEST_F(WindowState, ATinySavedSizeIsRaisedToTheFloor) {
  write_file(encode_window_states({{"main", {300, 200, 1, 1, false}}, {"small", {300, 200, 1, 1, false}}}));
  App app = make_app();
  ASSERT_TRUE(app.use_window_state(settings()));
  gui::run_with_body(app, [&](App& a) {
    auto main = a.create_window({.label = "main", .inner_size = Size{1000, 720}, .visible = false});
    ASSERT_TRUE(main) << main.error();
    ASSERT_TRUE(main->restore_state(StateFlags::All));
    // The 1 x 1 saved size rises to the floor, since "main" was created at 1000 x 720, which is
    // above it.
    EXPECT_EQ(*main->inner_size(), kMinimumRestoredSize);
    // A window asked for below the floor is not made larger than it asked.
    auto small = a.create_window({.label = "small", .inner_size = Size{100, 80}, .visible = false});
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(*small->inner_size(), (Size{100, 80}));
  });
}

TEST_F(WindowState, DeniedAndFilteredWindowsAreNeitherRestoredNorSaved) {
  write_file(encode_window_states({{"startup-error", {100, 100, 300, 200, false}},
                                   {"workspace-popout-0", {100, 100, 300, 200, false}},
                                   {"gone", {1, 2, 3, 4, false}}}));
  App app = make_app();
  ASSERT_TRUE(app.use_window_state(settings()));
  gui::run_with_body(app, [&](App& a) {
    // Each label shows one rule: denied by name, filtered by prefix, the bare prefix itself (which
    // starts_with also matches), and "keep" with no saved entry; all of them open at the asked
    // size.
    for (const char* label : {"startup-error", "workspace-popout-0", "workspace-popout-", "keep"}) {
      auto w = a.create_window({.label = label, .inner_size = Size{760, 480}, .position = Position{20, 30}});
      ASSERT_TRUE(w) << w.error();
      EXPECT_EQ(*w->inner_size(), (Size{760, 480})) << label;
      ASSERT_TRUE(w->set_inner_size({520, 410}));
      ASSERT_TRUE(gui::wait_until([&] { return w->inner_size() == Size{520, 410}; })) << label;
    }
    // Destroying every window and waiting for the list to empty makes sure each close-time save is
    // done before the file is read.
    for (auto& [label, w] : a.windows()) ASSERT_TRUE(w.destroy());
    ASSERT_TRUE(gui::wait_until([&] { return a.windows().empty(); }));
  });
  SavedWindowStates saved = read_file();
  // Entries of windows that were not open stay as they were.
  EXPECT_EQ(saved.at("gone"), (SavedWindowState{1, 2, 3, 4, false}));
  EXPECT_EQ(saved.at("startup-error"), (SavedWindowState{100, 100, 300, 200, false}));
  EXPECT_EQ(saved.at("workspace-popout-0"), (SavedWindowState{100, 100, 300, 200, false}));
  EXPECT_FALSE(saved.contains("workspace-popout-"));
  ASSERT_TRUE(saved.contains("keep"));
  // Only "keep" is written, with its created position and the size it was changed to.
  EXPECT_EQ(saved.at("keep"), (SavedWindowState{20, 30, 520, 410, false}));
}

TEST_F(WindowState, TheStateIsWrittenWhenAWindowGoesAndAtExit) {
  // Text that is not JSON counts as no saved state and is replaced by the first save.
  write_file("not json at all");
  App app = make_app();
  ASSERT_TRUE(app.use_window_state(settings()));
  gui::run_with_body(app, [&](App& a) {
    auto first = a.create_window({.label = "first", .inner_size = Size{400, 300}, .position = Position{11, 12}});
    auto second = a.create_window({.label = "second", .inner_size = Size{500, 350}, .position = Position{60, 70}});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(gui::wait_until([&] { return first->outer_position() == Position{11, 12}; }));
    ASSERT_TRUE(first->set_position({33, 44}));
    ASSERT_TRUE(gui::wait_until([&] { return first->outer_position() == Position{33, 44}; }));
    ASSERT_TRUE(first->destroy());
    // The window leaves the application's list once its state is written.
    ASSERT_TRUE(gui::wait_until([&] { return !a.get_window("first"); }));
    // The file is read while "second" is still open, so closing "first" alone wrote it.
    SavedWindowStates after_close = read_file();
    ASSERT_TRUE(after_close.contains("first"));
    EXPECT_EQ(after_close.at("first"), (SavedWindowState{33, 44, 400, 300, false}));
    ASSERT_TRUE(second->set_inner_size({610, 420}));
    ASSERT_TRUE(gui::wait_until([&] { return second->inner_size() == Size{610, 420}; }));
  });
  // The loop ended with "second" still open.
  SavedWindowStates at_exit = read_file();
  ASSERT_TRUE(at_exit.contains("second"));
  // The size set just before the loop ended reaches the file, so state is also saved at exit.
  EXPECT_EQ(at_exit.at("second"), (SavedWindowState{60, 70, 610, 420, false}));
  // Written by rename over the old file: nothing else is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  // Any temporary file left beside the state file would show up here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"window-state.json"});
}

// Windows made before the persistence is configured (the desktop makes
// "main" while it still checks its installation) are taken in as if made
// after it: restored unless their owner restores them, and saved.
TEST_F(WindowState, WindowsMadeBeforeThePersistenceAreTakenIn) {
  // Same saved data as the first test, but the windows exist before use_window_state is called.
  write_file(encode_window_states({{"editor", {100, 120, 500, 300, false}}, {"main", {300, 200, 640, 480, false}}}));
  App app = make_app();
  gui::run_with_body(app, [&](App& a) {
    auto editor = a.create_window({.label = "editor", .inner_size = Size{800, 600}, .visible = false});
    auto main = a.create_window({.label = "main", .inner_size = Size{1000, 720}, .visible = false});
    auto popout = a.create_window({.label = "workspace-popout-1", .inner_size = Size{300, 200}, .visible = false});
    ASSERT_TRUE(editor && main && popout);
    // Configuring now restores "editor" on the spot, leaves "main" for restore_state, and never
    // saves the filtered popout.
    ASSERT_TRUE(a.use_window_state(settings()));
    EXPECT_EQ(*editor->inner_size(), (Size{500, 300}));
    EXPECT_EQ(*main->inner_size(), (Size{1000, 720}));
    ASSERT_TRUE(main->restore_state(StateFlags::All));
    EXPECT_EQ(*main->inner_size(), (Size{640, 480}));
    ASSERT_TRUE(main->set_inner_size({700, 500}));
    ASSERT_TRUE(gui::wait_until([&] { return main->inner_size() == Size{700, 500}; }));
  });
  // The later resize of "main" reaches the exit save, so windows made before configuring are saved
  // too.
  SavedWindowStates at_exit = read_file();
  ASSERT_TRUE(at_exit.contains("main"));
  EXPECT_EQ(at_exit.at("main").width, 700u);
  EXPECT_EQ(at_exit.at("main").height, 500u);
  EXPECT_TRUE(at_exit.contains("editor"));
  EXPECT_FALSE(at_exit.contains("workspace-popout-1"));
}

TEST_F(WindowState, RestoringWithoutPersistenceConfiguredFails) {
  App app = make_app();
  gui::run_with_body(app, [&](App& a) {
    auto w = a.create_window({.label = "main"});
    ASSERT_TRUE(w) << w.error();
    auto restored = w->restore_state(StateFlags::All);
    ASSERT_FALSE(restored);
    // With no configuration, both restoring and saving fail, and restoring names the reason.
    EXPECT_EQ(restored.error(), "window-state persistence is not configured");
    EXPECT_FALSE(a.save_window_state());
  });
}

// What someone else may have put where the window-state file belongs: each
// is taken as no saved state, and the window opens as asked.
struct UnusableFile {
  // Shown in test names and in failure output.
  const char* name;
  // Puts something at the file's path before the app starts.
  void (*place)(const fs::path& file);
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const UnusableFile& c, std::ostream* os) { *os << c.name; }

class UnusableWindowStateFile : public WindowState, public ::testing::WithParamInterface<UnusableFile> {};

// Each case must leave the window at its requested 800 x 600 with the page loaded, as if no file
// were there.
TEST_P(UnusableWindowStateFile, CountsAsNoSavedState) {
  GetParam().place(file_);
  App app = make_app();
  ASSERT_TRUE(app.use_window_state(settings()));
  gui::run_with_body(app, [&](App& a) {
    auto editor = a.create_window({.label = "editor", .inner_size = Size{800, 600}});
    ASSERT_TRUE(editor) << editor.error();
    EXPECT_EQ(*editor->inner_size(), (Size{800, 600}));
    // A loaded page shows that the window still works, not just that it was created.
    ASSERT_TRUE(gui::wait_for_script(*editor, "document.title", "\"t\""));
  });
}

// A state that would be restored were the file read.
std::string editor_state() { return encode_window_states({{"editor", {100, 120, 500, 300, false}}}); }

// Names each instance after its case. The cases are a FIFO, which under POSIX blocks a reader
// until a writer opens it, a folder, a link to the endless /dev/zero, and a valid but padded file.
INSTANTIATE_TEST_SUITE_P(
    Placed, UnusableWindowStateFile,
    ::testing::Values(UnusableFile{"Fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }},
                      UnusableFile{"Folder", [](const fs::path& f) { fs::create_directory(f); }},
                      UnusableFile{"LinkToDevZero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
                      // Valid, but padded far beyond any saved state.
                      UnusableFile{"Oversized",
                                   [](const fs::path& f) {
                                     // 1 << 20 gives 1,048,576 spaces. Whitespace after a JSON
                                     // value is allowed, and the check below confirms the text
                                     // decodes, so only its size can make it count as unusable.
                                     const std::string text = editor_state() + std::string(1 << 20, ' ');
                                     ASSERT_TRUE(decode_window_states(text));
                                     std::ofstream(f, std::ios::binary) << text;
                                   }}),
    [](const ::testing::TestParamInfo<UnusableFile>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velmora::webview
