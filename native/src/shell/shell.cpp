/*
 * Converts logical values to clamped physical pixels, and lets a Responder deliver its answer at
 * most once, answering with an error when it is destroyed unanswered.
 */
#include "shell/shell.hpp"

#include <cmath>
#include <limits>

namespace velmar::shell {

int32_t to_physical_coord(double logical, double scale) {
  const double v = std::round(logical * scale);  // std::round: half away from zero
  // The negated comparison sends NaN to the minimum too. Example: 1.5 logical at scale 1.25 is
  // 1.875, which rounds to 2.
  if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

uint32_t to_physical_length(double logical, double scale) {
  const double v = std::round(logical * scale);
  // Negative, zero and NaN products all give 0.
  if (!(v > 0)) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

Responder::~Responder() {
  if (sink_) answer(std::unexpected(std::string("the command ended without an answer")));
}

void Responder::answer(Result<Json> r) {
  if (!sink_) return;
  // The sink is taken out before it runs, so a second answer, or one made from inside the sink,
  // finds it empty.
  auto sink = std::move(sink_);
  sink_.reset();
  (*sink)(std::move(r));
}

}  // namespace velmar::shell
