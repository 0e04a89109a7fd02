#include "run/file_report.hpp"

#include <poll.h>
#include <stdio_ext.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "common/cleanup_signals.hpp"
#include "image/pcx_writer.hpp"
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

// True if the console takes what is buffered for it without blocking; with
// `wait`, waits until it does. One file's lines fit the stream's buffer,
// which a pipe with room takes in one write (at most PIPE_BUF bytes go in
// whole); a file or a closed pipe is always ready.
bool console_ready(std::FILE* console, bool wait) {
  const int fd = ::fileno(console);
  if (fd < 0 || ::__fpending(console) == 0) return true;
  pollfd ready{fd, POLLOUT, 0};
  int n = 0;
  while ((n = ::poll(&ready, 1, wait ? -1 : 0)) < 0 && errno == EINTR) {
  }
  return n != 0;
}

}  // namespace

void report_found(std::FILE* console, std::string_view found_name) {
  say(console, found_name);
  say(console, "\n");
}

void end_output(OutputFile& out, const ConvertResult& result, const OutputPalette& palette) {
  if (result.status != ConvertStatus::converted) return;
  write_pcx_trailer(out, palette);
  out.flush();
}

void report_file(OutputFile& out, ConvertResult& result, std::string_view name, const OutputPalette& palette,
                 std::FILE* console) {
  end_output(out, result, palette);
  report_written_file(out, result, name, console);
}

void report_written_file(OutputFile& out, ConvertResult& result, std::string_view name, std::FILE* console,
                         std::shared_mutex* output_guard, UniqueFd* replaced) {
  if (result.status == ConvertStatus::converted && console_ready(console, false)) {
    // The lines go out at once: the output goes in place for good with them.
    const OutputStep step(output_guard);
    if (!out.finish(true, replaced)) result.status = ConvertStatus::cannot_write;
    say(console, convert_text(result.status), names_output(result.status) ? result.output_name : name);
    std::fflush(console);
    return;
  }
  if (result.status == ConvertStatus::converted) {
    const OutputStep step(output_guard);
    if (!out.place(true)) result.status = ConvertStatus::cannot_write;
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
  console_ready(console, true);
  const OutputStep step(output_guard);
  std::fflush(console);
  out.settle(true, replaced);
}

}  // namespace dorvex
