// Console messages. Every message of the program goes to one stream (standard
// output in the program, a capture in tests). File names are written as raw
// bytes, never interpreted as a format.
#pragma once

#include <cstdio>
#include <string_view>

namespace dorvex {

// Writes `text` to `out` as it stands.
void say(std::FILE* out, std::string_view text);

// Writes `before`, the file name and `after`: the program's "%s" messages.
void say_name(std::FILE* out, std::string_view before, std::string_view name, std::string_view after);

}  // namespace dorvex
