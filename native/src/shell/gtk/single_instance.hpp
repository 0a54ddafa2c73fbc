#pragma once
// One running instance per user and identifier. The first start holds a lock file and
// listens on a Unix socket beside it (a folder only the user can enter); a later start
// hands its arguments and working folder over that socket and waits for the answer.
// Both sides check that the peer is the same user. Every peer is read beside the others
// until its own deadline, however many there are, so idle ones hold back no real one.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/gtk/fd.hpp"
#include "shell/hand_over.hpp"

namespace velmar::shell::gtk {

using shell::HandOver;

// The folder the guard's files live in: $XDG_RUNTIME_DIR, or a private folder in /tmp.
std::expected<std::string, std::string> instance_folder();

class SingleInstance {
 public:
  enum class Outcome { primary, handed_over, unreachable };

  // Claims `identifier`. When another instance holds it, hands `hand` to it (waiting at
  // most `wait` for it to be taken) and answers handed_over, or unreachable when that
  // instance cannot be reached or closes the connection without taking the hand-over.
  static std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> claim(
      const std::string& identifier, const HandOver& hand,
      std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Serves later starts on a thread of its own. `deliver` gets each hand-over and a
  // function to call once it is taken (from any thread).
  using Deliver = std::function<void(HandOver, std::function<void()> taken)>;
  void serve(Deliver deliver);
  // Stops serving and gives the identifier up (removes the socket, drops the lock).
  void release();

 private:
  SingleInstance(std::string socket_path, Fd lock, Fd listener);
  void serve_loop(const Deliver& deliver);

  std::string socket_path_;
  Fd lock_;
  Fd listener_;
  Fd wake_;  // eventfd that ends the serving thread
  std::thread thread_;
};

using shell::decode_hand_over;
using shell::encode_hand_over;

}  // namespace velmar::shell::gtk
