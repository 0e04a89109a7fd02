// How many threads a run uses: by default as many as the processor affinity
// mask lets the process run on (one for a small batch, or for a lone file
// whose pixels one thread dithers mostly from cycles); DORVEX_THREADS=N asks
// for N.
#pragma once

#include <cstddef>

#include "convert/run_records.hpp"
#include "quantize/quantizer.hpp"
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

// Stands for "as many threads as are worth it" (default_thread_count).
inline constexpr unsigned kDefaultThreads = 0;

// The thread count asked for by DORVEX_THREADS, or kDefaultThreads if it is
// unset or not valid.
unsigned thread_count_from_environment();

// Whether one thread converts the files of `search` at least as fast as
// more would, whatever the processors: where they hold too few bytes to repay
// the start of the threads (more bytes for the plain match, `no_dither`), and
// where a lone file, dithered through `table`, holds fewer than the plain
// match needs and its sample (read_file_sample) repeats cheaply
// (repeats_cheaply): the team would stay idle, and the stages' hand-overs
// cost more than they overlap.
bool one_thread_pays(const SearchResult& search, bool no_dither, const DitherTable& table);

// The thread count for the files of `search` when none was asked for: one
// where one_thread_pays with `setup`'s mode and table, else the affinity
// mask's count. Decided before any thread starts.
unsigned default_thread_count(const SearchResult& search, const RunSetup& setup);

}  // namespace dorvex
