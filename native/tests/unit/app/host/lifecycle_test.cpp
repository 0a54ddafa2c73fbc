// Second starts, links, the main window's close, the deep-link facility's checks and
// the start-up threads, on the fake window framework.

#include <gtest/gtest.h>
#include <pthread.h>

#include "app/host/lifecycle.hpp"
#include "app/see_act/watcher.hpp"
#include "fakes/fake_app.hpp"
#include "shell/deep_link.hpp"
#include "shell/thread.hpp"

namespace velmar {
namespace {

using fake::FakeApp;
using Strings = std::vector<std::string>;

// A link is answered only when the arguments are the program path plus exactly one more, and that
// one parses as a URL with a listed scheme. The scheme comparison ignores case, while a host with
// a space, a port above range or a scheme starting with a digit does not count. An empty list
// answers nothing.
TEST(DeepLinkArguments, OnlyExactlyOneLinkOfTheSchemeCounts) {
  const Strings schemes{"velmar"};
  struct Case {
    Strings args;
    std::optional<std::string> link;
  } cases[] = {
      {{"/opt/velmar"}, std::nullopt},
      {{"/opt/velmar", "velmar://open"}, "velmar://open"},
      {{"/opt/velmar", "velmar:task/1?x=%20"}, "velmar:task/1?x=%20"},
      {{"/opt/velmar", "VELMAR://Open"}, "VELMAR://Open"},  // schemes are case-insensitive
      {{"/opt/velmar", "velmar://open", "more"}, std::nullopt},
      {{"/opt/velmar", "https://velmar.ai/"}, std::nullopt},
      {{"/opt/velmar", "velmarx://open"}, std::nullopt},
      {{"/opt/velmar", "not a url"}, std::nullopt},
      {{"/opt/velmar", "--automation"}, std::nullopt},
      {{"/opt/velmar", "velmar://bad host/"}, std::nullopt},
      {{"/opt/velmar", "velmar://host:99999/"}, std::nullopt},
      {{"/opt/velmar", "velmar://[::1]:8080/x"}, "velmar://[::1]:8080/x"},
      {{"/opt/velmar", "1velmar://x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::link_from_arguments(c.args, schemes), c.link) << c.args.back();
  }
}

// The Exec line is the quoted executable followed by %u, leaving the launcher to fill in the link.
// MimeType has one x-scheme-handler entry per scheme, each ended by ';'.
TEST(DesktopEntry, QuotesTheExecutableAndLeavesTheLinkToTheLauncher) {
  EXPECT_EQ(shell::desktop_exec_argument("/opt/Velmar App/velmar"), "\"/opt/Velmar App/velmar\"");
  // `"`, `$`, `` ` `` and `\` get a backslash inside the quotes, then `\` is doubled for
  // the string value; `%` is doubled as it is no field code.
  EXPECT_EQ(shell::desktop_exec_argument(R"(/a"b$c`d\e%f)"), R"("/a\\"b\\$c\\`d\\\\e%%f")");
  EXPECT_EQ(shell::desktop_entry_text("Velmar", "/opt/velmar", {"velmar"}),
            "[Desktop Entry]\nType=Application\nName=Velmar\nExec=\"/opt/velmar\" %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/velmar;\n");
}

// A newline or carriage return in the path is written as a \n or \r escape inside the quotes. So
// the entry keeps its seven lines with a single Exec= line.
TEST(DesktopEntry, LineEndsOfThePathStayInsideTheExecValue) {
  EXPECT_EQ(shell::desktop_exec_argument("/opt/a\nExec=/tmp/x\rb"), R"("/opt/a\nExec=/tmp/x\rb")");
  const std::string text = shell::desktop_entry_text("Velmar", "/opt/v\nExec=evil\r", {"velmar"});
  size_t lines = 0, exec_lines = 0;
  // The text ends in '\n', so each find hits a newline and the loop stops exactly at the end.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    ++lines;
    exec_lines += line.starts_with("Exec=");
    EXPECT_EQ(line.find('\r'), std::string::npos);
    start = end + 1;
  }
  EXPECT_EQ(lines, 7u);
  EXPECT_EQ(exec_lines, 1u);
}

// SetUp adds main, then agent, sets the link scheme, and wires the deep-link listener and the
// agent's window events to the lifecycle handlers.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = app_.add_window("main");
    agent_ = app_.add_window("agent");
    app_.set_link_schemes({"velmar"});
    // As setup_app wires it.
    app_.listen(shell::kDeepLinkEvent, [this](const std::string& p) { on_deep_link(app_, p); });
    agent_->on_window_event([this](shell::WindowEvent e) { on_agent_window_event(app_, e); });
  }
  // WATCHING is a global that some tests set, and clearing it here keeps it from reaching the next
  // test.
  void TearDown() override { WATCHING = false; }
  FakeApp app_;
  std::shared_ptr<fake::FakeWindow> main_, agent_;
};

// With no link, only main is brought forward, through unminimize, show and focus in that order. No
// event is emitted.
TEST_F(Lifecycle, ASecondStartBringsTheMainWindowForward) {
  main_->minimized = true;
  on_second_instance(app_, {"/opt/velmar"}, "/home/me");
  EXPECT_EQ(main_->ops(), (Strings{"unminimize", "show", "focus"}));
  EXPECT_FALSE(main_->minimized);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(agent_->ops().empty());
}

TEST_F(Lifecycle, ALinkIsEmittedOnceAndBringsTheWindowForwardTwice) {
  on_second_instance(app_, {"/opt/velmar", "velmar://open"}, "/");
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].target, "*");
  EXPECT_EQ(app_.events()[0].event, "deep-link://new-url");
  EXPECT_EQ(app_.events()[0].payload, Json::array({"velmar://open"}));
  EXPECT_EQ(main_->ops(), (Strings{"unminimize", "show", "focus", "unminimize", "show", "focus"}));
  EXPECT_EQ(app_.current_link(), "velmar://open");
}

// The three lists are an extra argument after the link, a URL of another scheme and a plain word.
// None of them yields a link.
TEST_F(Lifecycle, OtherArgumentsOnlyBringTheWindowForward) {
  for (const Strings& args :
       {Strings{"/opt/velmar", "velmar://open", "x"}, Strings{"/opt/velmar", "https://velmar.ai"},
        Strings{"/opt/velmar", "plain"}}) {
    main_->clear_ops();
    on_second_instance(app_, args, "/");
    EXPECT_EQ(main_->ops(), (Strings{"unminimize", "show", "focus"})) << args[1];
  }
  EXPECT_TRUE(app_.events().empty());
}

// The test passes if nothing throws. With failing setters each step is still tried, and with no
// main window the calls return without doing anything.
TEST_F(Lifecycle, EveryStepIsSentEvenWhenOneFails) {
  main_->fail_setters = "the event loop no longer accepts work";
  show_main_window(app_);  // nothing to see but no stop either
  main_->fail_setters.reset();
  FakeApp empty;
  show_main_window(empty);  // no main window: nothing happens
  on_second_instance(empty, {"/opt/velmar"}, "/");
}

// Only a JSON array of URL strings brings main forward. An object, text that is not JSON, an array
// of numbers and a bare string are ignored.
TEST_F(Lifecycle, OnlyAListOfUrlsBringsTheWindowForward) {
  for (const char* payload : {"{}", "not json", "[1]", "\"velmar://x\""}) {
    on_deep_link(app_, payload);
  }
  EXPECT_TRUE(main_->ops().empty());
  on_deep_link(app_, R"(["velmar://x"])");
  EXPECT_EQ(main_->ops(), (Strings{"unminimize", "show", "focus"}));
}

// Focus, move and destroy leave the exit code unset, and only close_requested sets it, to 0.
TEST_F(Lifecycle, OnlyTheCloseRequestEndsTheProgram) {
  for (auto e :
       {shell::WindowEvent::focused, shell::WindowEvent::moved, shell::WindowEvent::destroyed}) {
    on_main_window_event(app_, e);
  }
  EXPECT_FALSE(app_.exit_code);
  on_main_window_event(app_, shell::WindowEvent::close_requested);
  EXPECT_EQ(app_.exit_code, 0);
}

// A reload of the agent page ends a task when the bar is shown, the watcher is on, a frame window
// is up or a task is in hand. It then stops watching, closes the frame, hides the agent, brings
// main forward and sends main one "agent" event with the stopped result. It also holds that text
// for main and clears task_in_hand. Each case resets this state, because one fixture runs all
// five.
TEST_F(Lifecycle, ALostAgentPageEndsItsTaskAsStopped) {
  // What shows that the page had a task in hand.
  struct Case {
    const char* name;
    bool shown, watching, framed, in_hand;
  } cases[] = {
      {"the bar shown", true, false, false, false},
      {"the watcher on", false, true, false, false},
      {"the frame up", false, false, true, false},
      {"sent and not closed, its window hidden", false, false, false, true},
      {"all of it", true, true, true, true},
  };
  const JsonIn stopped = {{"type", "done"}, {"status", "stopped"}, {"summary", "کار متوقف شد."}};
  for (const auto& c : cases) {
    agent_->visible = c.shown;
    WATCHING = c.watching;
    app_.app_state().task_in_hand = c.in_hand;
    // A frame window exists only in the framed case, where its single close operation is checked.
    auto bar = c.framed ? app_.add_window("frame-t") : nullptr;
    main_->minimized = true;
    main_->clear_ops();
    agent_->clear_ops();
    app_.clear_events();

    // page_reloaded is fired on the agent window, which reaches on_agent_window_event through the
    // handler wired in SetUp.
    agent_->fire(shell::WindowEvent::page_reloaded);
    EXPECT_FALSE(WATCHING) << c.name;
    if (bar) {
      EXPECT_EQ(bar->ops(), Strings{"close"}) << c.name;
    }
    EXPECT_FALSE(agent_->visible) << c.name;
    EXPECT_EQ(main_->ops(), (Strings{"unminimize", "show", "focus"})) << c.name;
    ASSERT_EQ(app_.events().size(), 1u) << c.name;
    EXPECT_EQ(app_.events()[0].target, "main");
    EXPECT_EQ(app_.events()[0].event, "agent");
    EXPECT_EQ(JsonIn::parse(app_.events()[0].payload.dump()), stopped);
    // The main page, lost with the same process, gets it once it listens again.
    EXPECT_EQ(app_.take_held_event("main", "agent"), stopped.dump()) << c.name;
    EXPECT_FALSE(app_.app_state().task_in_hand) << c.name;
  }
}

// With no sign of a task, a reload changes nothing. Focus, close-request and destroy events on the
// agent change nothing either, even while it is visible.
TEST_F(Lifecycle, AnIdleAgentPageLostOrOtherEventsChangeNothing) {
  agent_->visible = false;
  WATCHING = false;
  app_.app_state().task_in_hand = false;
  agent_->fire(shell::WindowEvent::page_reloaded);
  agent_->visible = true;
  for (auto e : {shell::WindowEvent::focused, shell::WindowEvent::close_requested,
                 shell::WindowEvent::destroyed}) {
    agent_->fire(e);
  }
  EXPECT_TRUE(main_->ops().empty());
  EXPECT_EQ(agent_->ops(), Strings{});
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(app_.take_held_event("main", "agent"), std::nullopt);
}

// run_thread_for answers an outer result for creating the thread, holding the body's value or
// nothing. The stack may be rounded up, hence the >= check. Thread names fit in 16 bytes including
// the terminator, so "velmar-context" (14 characters) is read back whole.
TEST(StartupThread, RunsNamedWithItsOwnStackAndAnswersTheBodysResult) {
  size_t stack = 0;
  char name[16] = {};
  auto answer = shell::run_thread_for<int>("velmar-context", 8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return 42;
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 42);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "velmar-context");

  // A body that fails answers nothing; the thread itself was created.
  auto failed = shell::run_thread_for<int>("x", 1 << 20, []() -> int { throw 1; });
  // The outer answer being present shows the thread was created, while the empty inner answer is
  // the body's throw.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);

  // A stack the system refuses is the creation's error.
  EXPECT_FALSE(shell::run_thread("x", 1, [] {}));
}

}  // namespace
}  // namespace velmar
