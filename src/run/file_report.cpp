#include "run/file_report.hpp"

#include <poll.h>
#include <stdio_ext.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "common/cleanup_signals.hpp"
#include "run/messages.hpp"

namespace dorvex {

namespace {

// One step of ending a file, kept whole against the clean-up signals (see
// report_file).
class OutputStep {
 public:
  explicit OutputStep(std::shared_mutex* output_guard) {
    if (output_guard != nullptr) {
      shared_.emplace(*output_guard);
    } else {
      blocked_.emplace();
    }
  }

 private:
  std::optional<CleanupSignalsBlocked> blocked_;
  std::optional<std::shared_lock<std::shared_mutex>> shared_;
};

// Waits until the console takes what is buffered for it without blocking.
// One file's lines fit the stream's buffer, which a pipe with room takes in
// one write (at most PIPE_BUF bytes go in whole); a file or a closed pipe is
// always ready.
void wait_for_console(std::FILE* console) {
  const int fd = ::fileno(console);
  if (fd < 0 || ::__fpending(console) == 0) return;
  pollfd ready{fd, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void report_found(std::FILE* console, std::string_view found_name) {
  say(console, found_name);
  say(console, "\n");
}

void report_file(OutputFile& out, ConvertResult& result, std::string_view name, const OutputPalette& palette,
                 std::FILE* console, std::shared_mutex* output_guard, UniqueFd* replaced) {
  if (result.status == ConvertStatus::converted) {
    const OutputStep step(output_guard);
    result.status = finish_conversion(out, palette, true);
  } else if (out.in_progress()) {
    const OutputStep step(output_guard);
    out.discard();
  }
  say(console, convert_text(result.status), names_output(result.status) ? result.output_name : name);
  if (result.status != ConvertStatus::converted) {
    // No output of this file is in place, whatever becomes of its lines.
    std::fflush(console);
    return;
  }
  wait_for_console(console);
  const OutputStep step(output_guard);
  std::fflush(console);
  out.settle(true, replaced);
}

}  // namespace dorvex
