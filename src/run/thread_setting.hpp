// How many threads a dorvex run uses: the project's count
// (common/thread_count.hpp), where by default a small batch, or a lone file
// whose pixels one thread dithers mostly from cycles, takes one.
#pragma once

#include "common/thread_count.hpp"
#include "convert/run_records.hpp"
#include "quantize/quantizer.hpp"
#include "run/file_search.hpp"

namespace dorvex {

// Whether one thread converts the files of `search` at least as fast as
// more would, whatever the processors: where they hold too few bytes to repay
// the start of the threads (more bytes for the plain match, `no_dither`), and
// where a lone file of any size, dithered through `table`, has a sample
// (read_file_sample) that repeats cheaply (repeats_cheaply): the team would
// stay idle, and the stages' hand-overs cost more than they overlap.
bool one_thread_pays(const SearchResult& search, bool no_dither, const DitherTable& table);

// The thread count for the files of `search` when none was asked for: one
// where one_thread_pays with `setup`'s mode and table, else the affinity
// mask's count. Decided before any thread starts.
unsigned default_thread_count(const SearchResult& search, const RunSetup& setup);

}  // namespace dorvex
