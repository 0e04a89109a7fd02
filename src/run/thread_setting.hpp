// How many threads a dorvex run uses: the project's count
// (common/thread_count.hpp), where by default a small batch takes one.
#pragma once

#include "common/thread_count.hpp"
#include "run/file_search.hpp"

namespace dorvex {

// The thread count for the files of `search` when none was asked for: the
// affinity mask's count, but one when the files hold too few bytes to repay
// the start of the threads (more bytes for the plain match, `no_dither`).
unsigned default_thread_count(const SearchResult& search, bool no_dither);

}  // namespace dorvex
