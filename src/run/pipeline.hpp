// The threaded batch: one thread reads and checks the files in found order
// and decodes their rows into long spans of pixels, the calling thread
// quantizes each span with the whole team (it alone touches the dither's
// error), and one thread run-length codes the rows, writes them, finishes
// each output and prints every line, so that the console text is the
// one-thread path's. The reader creates each output itself, so no file waits
// on another thread's round trip. The clean-up signals (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) are blocked in every thread; one more thread waits for
// them and, on one, keeps out every step that creates, finishes or removes an
// output, removes the named temporary files in flight and lets the signal end
// the process, so no output step is ever cut in half and the console has the
// lines of exactly the outputs in place.
//
// Reading ahead changes no outcome: the files kept open ahead follow the
// open-file limit, a file that cannot be opened or whose output cannot be
// created while earlier files are in flight is tried again once they are
// done, and a found name that is a symbolic link (or may be an earlier file's
// output) is opened only once every earlier file is done.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "convert/run_records.hpp"
#include "run/file_search.hpp"

namespace dorvex {

// The thread count for the files of `search` when none was asked for: as many as the
// affinity mask allows, but one when the files hold too few bytes to repay
// the start of the threads (more bytes for the plain match, `no_dither`).
unsigned default_thread_count(const SearchResult& search, bool no_dither);

// Converts the files `search` found, in order, into `output_dir` with
// `threads` threads (at least 2) as run_batch's one-thread path does, to the
// byte: the same outputs, the same console text, the same dither error and
// outputs made left in `carried`. False, with nothing done or printed, if the
// threads of the stages or their memory cannot be had (a worker of the team
// that cannot be started only makes the team smaller).
bool run_pipeline(const SearchResult& search, const std::string& output_dir, const RunSetup& setup, RunCarried& carried,
                  unsigned threads, std::FILE* console);

}  // namespace dorvex
