#pragma once
// One running instance per user and identifier. The first start holds a named mutex and
// serves a named pipe, both named after the identifier and the user's SID; the pipe
// admits this user alone and no remote client. A later start hands its arguments and
// working folder over the pipe, lets the running instance take the foreground and waits
// for the answer. Both sides check that the peer runs as the same user; each peer is
// read on its own until its deadline, however many there are, so idle ones hold back no
// real one.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/windows/win_handles.hpp"
#include "shell/hand_over.hpp"

namespace velmar::shell::windows {

class SingleInstance {
 public:
  enum class Outcome { primary, handed_over, unreachable };

  // Claims `identifier`. When another instance holds it, hands `hand` to it (waiting at
  // most `wait` for it to be taken) and answers handed_over, or unreachable when that
  // instance cannot be reached or closes the connection without taking the hand-over.
  static std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> claim(
      const std::string& identifier, const HandOver& hand,
      std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

  // The names of the mutex and the pipe for `identifier` and this user; an error for an
  // identifier that cannot name them. Exposed for the tests.
  struct Names {
    std::wstring sid, mutex, pipe;
  };
  static std::expected<Names, std::string> names_for(const std::string& identifier);
  // `claim` under given names: `sid` is the one user admitted as a peer. For the tests,
  // which have no second user to run a peer as.
  static std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> claim(
      const Names& names, const HandOver& hand, std::chrono::milliseconds wait);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Serves later starts on a thread of its own. `deliver` gets each hand-over and a
  // function to call once it is taken (from any thread).
  using Deliver = std::function<void(HandOver, std::function<void()> taken)>;
  void serve(Deliver deliver);
  // Stops serving and gives the identifier up.
  void release();

 private:
  SingleInstance(std::wstring sid, std::wstring pipe_name, win::Handle mutex,
                 win::Handle first_pipe);
  void serve_loop(const Deliver& deliver);
  // Reads one peer's hand-over, until its deadline or the stop event.
  void serve_peer(const std::shared_ptr<win::Handle>& conn, const Deliver& deliver);

  std::wstring sid_;  // this user's
  std::wstring pipe_name_;
  win::Handle mutex_;
  win::Handle pipe_;  // the instance waiting for the next client
  win::Handle stop_;  // manual-reset event that ends the serving thread
  std::thread thread_;
};

}  // namespace velmar::shell::windows
