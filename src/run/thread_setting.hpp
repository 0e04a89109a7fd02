// How many threads a run uses: by default as many as the processor affinity
// mask lets the process run on (one for a small batch); DORVEX_THREADS=N asks
// for N.
#pragma once

#include <cstddef>

#include "run/file_search.hpp"

namespace dorvex {

// More threads than this are never started, whatever is asked for.
inline constexpr unsigned kMaxThreads = 64;

// The processors this process may run on (its affinity mask), 1 to
// kMaxThreads; 1 if the mask cannot be read.
unsigned affinity_thread_count();

// The thread count for the value of DORVEX_THREADS (null when unset): a
// decimal number of 1 or more is taken, capped at kMaxThreads; anything else
// (empty, 0, a sign, other characters) is ignored and `fallback` returned.
unsigned thread_count_from_setting(const char* value, unsigned fallback);

// Stands for "as many threads as are worth it": the affinity mask's count, or
// one thread for a batch too small to gain from more.
inline constexpr unsigned kDefaultThreads = 0;

// The thread count asked for by DORVEX_THREADS, or kDefaultThreads if it is
// unset or not valid.
unsigned thread_count_from_environment();

// The thread count for the files of `search` when none was asked for: the
// affinity mask's count, but one when the files hold too few bytes to repay
// the start of the threads (more bytes for the plain match, `no_dither`).
unsigned default_thread_count(const SearchResult& search, bool no_dither);

}  // namespace dorvex
