// How many threads a program of the project uses: by default as many as the
// processor affinity mask lets the process run on; DORVEX_THREADS=N asks for
// N. At any count every result is what one thread gives.
#pragma once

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

// Stands for "as many threads as are worth it", which each program decides.
inline constexpr unsigned kDefaultThreads = 0;

// The thread count asked for by DORVEX_THREADS, or kDefaultThreads if it is
// unset or not valid.
unsigned thread_count_from_environment();

}  // namespace dorvex
