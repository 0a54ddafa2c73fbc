// The test runtime: WebView2Loader.dll made from the fake web view, so the real program
// runs whole under Wine against a web view that keeps WebView2's documented contract. A
// test drives it from outside through the control channel (control.hpp) named in the
// program's environment; without that name the runtime is not there.

#include <windows.h>

#include <shlobj.h>

#include <WebView2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/windows/wide_text.hpp"
#include "platform/windows/win_handles.hpp"
#include "windows/runtime/control.hpp"
#include "windows/webview2/fake_webview2.hpp"

namespace velmar::wintest::runtime {
namespace {

using nlohmann::json;
using win::ComRef;

constexpr wchar_t kWindowClass[] = L"VelmarTestRuntime";
constexpr UINT kRunJob = WM_APP;
constexpr UINT kJobLimitMs = 60000;

std::string apartment_name() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (FAILED(CoGetApartmentType(&type, &qualifier))) return "none";
  switch (type) {
    case APTTYPE_STA:
    case APTTYPE_MAINSTA:
      return "sta";
    case APTTYPE_MTA:
      return "mta";
    default:
      return "other";
  }
}

unsigned long long process_created() {
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

HWND to_hwnd(const json& value) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(value.get<unsigned long long>()));
}

COREWEBVIEW2_PROCESS_FAILED_KIND failure_kind(const std::string& name) {
  if (name == "render_exited") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  if (name == "unresponsive") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
  if (name == "frame_exited") return COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED;
  throw std::runtime_error("no such failure: " + name);
}

std::string utf8(const std::wstring& text) {
  return win::to_utf8(text);
}

json texts(const std::vector<std::wstring>& list) {
  json out = json::array();
  for (const auto& t : list) out.push_back(utf8(t));
  return out;
}

// One per process: the channel to the test, the loop thread's message window through
// which the test's requests run there, and every environment made.
class Runtime {
 public:
  // On the thread of the first environment, where the test's requests run.
  explicit Runtime(win::Handle pipe) : pipe_(std::move(pipe)) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }

  void send(const json& message) {
    std::lock_guard lock(write_mu_);
    write_line(pipe_.get(), message);
  }

  // Answers the test's requests, each run on the loop thread, until the pipe ends.
  void serve() {
    LineReader reader(pipe_.get());
    while (auto request = reader.next()) {
      json answer = {{"id", request->value("id", 0)}};
      std::function<void()> job = [&] {
        try {
          answer["ok"] = run(*request);
        } catch (const std::exception& e) {
          answer["error"] = e.what();
        }
      };
      DWORD_PTR result = 0;
      if (!SendMessageTimeoutW(window_, kRunJob, 0, reinterpret_cast<LPARAM>(&job), SMTO_NORMAL,
                               kJobLimitMs, &result)) {
        answer["error"] = "the program's loop thread did not take the request";
      }
      send(answer);
    }
  }

  HRESULT create(const std::wstring& folder,
                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    ComRef<FakeEnvironment> environment;
    *environment.put() = new FakeEnvironment;
    // The fake refuses what the runtime refuses: a thread that is not an STA.
    const HRESULT started = environment->start(done, folder);
    send({{"event", "environment"},
          {"apartment", apartment_name()},
          {"thread", GetCurrentThreadId()},
          {"folder", utf8(folder)},
          {"result", static_cast<long>(started)}});
    if (FAILED(started)) return started;
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    // The test hears when the browser process ends, before the program does.
    auto& rules = environment->rules();
    rules.all_closed = [this, ended = std::move(rules.all_closed)] {
      send({{"event", "browser_exited"}, {"at", precise_now()}});
      if (ended) ended();
    };
    environments_.push_back(std::move(environment));
    return S_OK;
  }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != kRunJob) return DefWindowProcW(hwnd, msg, wp, lp);
    (*reinterpret_cast<std::function<void()>*>(lp))();
    return 0;
  }

  FakeWebView* view(const json& request) {
    const HWND parent = to_hwnd(request.at("parent"));
    for (auto it = environments_.rbegin(); it != environments_.rend(); ++it) {
      if (FakeWebView* v = (*it)->view_of(parent)) return v;
    }
    throw std::runtime_error("no web view in that window");
  }
  FakeController* controller(const json& request) {
    const HWND parent = to_hwnd(request.at("parent"));
    for (auto it = environments_.rbegin(); it != environments_.rend(); ++it) {
      if (FakeController* c = (*it)->controller_of(parent)) return c;
    }
    throw std::runtime_error("no web view in that window");
  }

  json run(const json& request) {
    const std::string op = request.at("op");
    if (op == "view") {
      FakeController* c = controller(request);
      FakeWebView* v = view(request);
      json scripts_run = json::array();
      for (const auto& run : v->navigation_scripts) scripts_run.push_back(run.size());
      return {{"visible", c->visible},
              {"visibility", c->visibility},
              {"focus_moves", c->focus_moves.size()},
              {"closed", c->closed || v->closed()},
              {"bounds", {c->bounds.left, c->bounds.top, c->bounds.right, c->bounds.bottom}},
              {"source", utf8(v->source)},
              {"navigated", texts(v->navigated)},
              {"scripts", v->scripts.size()},
              {"navigation_scripts", scripts_run},
              {"filters", texts(v->filters)},
              {"posted", texts(v->posted)},
              {"executed", texts(v->executed)}};
    }
    if (op == "request") {
      auto response = view(request)->request(win::to_wide(request.at("uri").get<std::string>()));
      if (!response) return {{"answered", false}};
      return {{"answered", true},
              {"status", response->status},
              {"headers", utf8(response->headers)},
              {"size", response->body.size()}};
    }
    if (op == "post") {
      view(request)->page_posts(win::to_wide(request.at("source").get<std::string>()),
                                win::to_wide(request.at("text").get<std::string>()));
      return json::object();
    }
    if (op == "process_fails") {
      view(request)->process_fails(failure_kind(request.at("kind")));
      return json::object();
    }
    if (op == "browser_exits") {
      if (environments_.empty()) throw std::runtime_error("no environment");
      environments_.back()->browser_exits();
      return json::object();
    }
    throw std::runtime_error("no such request: " + op);
  }

  win::Handle pipe_;
  std::mutex write_mu_;
  HWND window_ = nullptr;
  std::vector<ComRef<FakeEnvironment>> environments_;
};

// The process's runtime: the loader's entry points are plain functions, so the one
// runtime of the process is kept here. Its reader thread holds it too, so it outlives the
// DLL's static objects at the process's end.
std::shared_ptr<Runtime>& process_runtime() {
  static std::shared_ptr<Runtime> runtime;
  return runtime;
}

std::wstring control_name() {
  wchar_t name[256];
  const DWORD n = GetEnvironmentVariableW(kControlVariable, name, 256);
  return n > 0 && n < 256 ? std::wstring(name, n) : std::wstring();
}

win::Handle connect(const std::wstring& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    win::Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    if (pipe) return pipe;
    if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), 1000)) break;
  }
  return {};
}

// The folder the documentation names when none is given: beside the executable.
std::wstring default_folder() {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return std::wstring(exe) + L".WebView2";
}

}  // namespace
}  // namespace velmar::wintest::runtime

using velmar::wintest::runtime::Runtime;

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  namespace rt = velmar::wintest::runtime;
  if (!done) return E_POINTER;
  if (browser_folder && *browser_folder) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const std::wstring folder =
      user_data_folder && *user_data_folder ? user_data_folder : rt::default_folder();
  auto& runtime = rt::process_runtime();
  if (!runtime) {
    const std::wstring name = rt::control_name();
    if (name.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    velmar::win::Handle pipe = rt::connect(name);
    if (!pipe) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    runtime = std::make_shared<Runtime>(std::move(pipe));
    runtime->send({{"event", "hello"},
                   {"pid", GetCurrentProcessId()},
                   {"created", rt::process_created()},
                   {"at", rt::precise_now()}});
    std::thread([held = runtime] { held->serve(); }).detach();
  }
  return runtime->create(folder, done);
}
