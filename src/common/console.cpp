/*
 * Writes message pieces to a stdio stream by length, so none needs a terminating null.
 */
#include "common/console.hpp"

namespace dorvex {

void say(std::FILE* out, std::string_view text) {
  // An empty view may hold a null pointer, which must not reach fwrite.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
}

void say_name(std::FILE* out, std::string_view before, std::string_view name, std::string_view after) {
  say(out, before);
  say(out, name);
  say(out, after);
}

}  // namespace dorvex
