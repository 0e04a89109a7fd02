#include "run/file_report.hpp"

#include <optional>

#include "common/cleanup_signals.hpp"
#include "run/messages.hpp"

namespace dorvex {

void report_found(std::FILE* console, std::string_view found_name) {
  say(console, found_name);
  say(console, "\n");
}

void report_file(OutputFile& out, ConvertResult& result, std::string_view name, const OutputPalette& palette,
                 std::FILE* console, bool signals_held, OutputFile::Replaced* replaced) {
  std::optional<CleanupSignalsBlocked> blocked;
  if (!signals_held) blocked.emplace();
  if (result.status == ConvertStatus::converted) {
    result.status = finish_conversion(out, palette, true, replaced);
  } else if (out.in_progress()) {
    out.discard();
  }
  say(console, convert_text(result.status), names_output(result.status) ? result.output_name : name);
  std::fflush(console);
}

}  // namespace dorvex
