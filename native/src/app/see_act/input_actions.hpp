#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "app/host/command_context.hpp"
#include "app/host/state.hpp"
#include "app/see_act/action.hpp"

namespace velmar {

class Clock;
class InputDevice;

// A scroll's steps and a wait's pause in seconds are held to these.
inline constexpr int32_t MIN_SCROLL = 1;
inline constexpr int32_t MAX_SCROLL = 15;
inline constexpr double MIN_WAIT_S = 0.5;
inline constexpr double MAX_WAIT_S = 10.0;
// A text goes to the desktop in pieces of this many characters, a few more where a cut
// would part a letter from its marks or its joiner (never past the most): a stop is
// looked at between two, and a piece is typed well within the stop's 100 ms even where
// each of its characters needs a key bound first (about 6 ms each on X).
inline constexpr size_t TYPE_PIECE_CHARS = 4;
inline constexpr size_t TYPE_PIECE_MOST_CHARS = 16;

// Carries out one action in screenshot coordinates; answers the result sentence.
Reply perform(CommandContext& ctx, const Action& action);

// The action itself, on the calling (blocking-pool) thread: one input connection, the
// watcher's stamps and the pauses. Answers the result sentence or an error text. A
// `watched` action (asked for while the watcher was on) ends at a stop, the watcher
// going off: before it begins it does nothing, after it lets go of what it holds at its
// next pause or piece of text; both answer the stopped text.
std::expected<std::string, std::string> perform_action(InputDevice& input, Clock& clock,
                                                       const CaptureGeometry& geometry,
                                                       const Action& action, bool watched = false);

// `seconds` as the `Wait` sentence writes it: shortest, no exponent, no fraction when whole.
std::string seconds_text(double seconds);

}  // namespace velmar
