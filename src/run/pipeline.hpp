// The threaded batch: the files in found order through these stages, with
// the outputs, the console text and the dither error of the one-thread path:
//  - the reader (a thread) checks each file, creates its output and decodes
//    its rows into long spans of pixels, so that no file waits on another
//    thread's round trip;
//  - the quantizing stage, on the calling thread with the quantizer's team,
//    maps each span to palette indices, carrying the dither error from each
//    span to the next; while no span waits for it, the team run-length codes
//    rows of the large files for the writer;
//  - the writer (a thread) run-length codes the rows (those the team has not
//    coded) and writes them in order, then each output's trailer;
//  - the namer (a thread, in a batch of many files; otherwise the writer
//    does its work) puts each output in place or drops it and prints every
//    line (file_report.hpp), file after file, so that the console text is
//    the one-thread path's;
//  - the maker (a thread, in a batch of small files) makes unnamed files
//    in the current directory ahead of the reader, which takes them for its
//    outputs in place of making each one itself (nothing names them until
//    then, so they vanish with the process);
//  - the finishers (up to two threads) close the last descriptors of the old
//    files that outputs replaced, which frees their blocks (their names are
//    gone already);
//  - the signal watcher (a thread): the clean-up signals (cleanup_signals())
//    are blocked in every thread, and it waits for them. On one it keeps out
//    every step that creates, puts in place, settles or removes an output,
//    removes the named temporary files in flight, takes back an output whose
//    lines the console has not taken yet and lets the signal end the
//    process, so no output step is ever cut in half and the console has the
//    lines of exactly the outputs in place, however long the console stalls.
// pipeline.cpp tells who touches what, how the stages hand work on, why they
// cannot wait for each other forever and in which order they stop.
//
// Reading ahead changes no outcome: the files kept open ahead follow the
// open-file limit, a file that cannot be opened or whose output cannot be
// created while earlier files are in flight or files are made ahead is tried
// again once they are done and dropped, and a found name that is a symbolic
// link (or may be an earlier file's output) is opened only once every
// earlier file is done.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "convert/run_records.hpp"
#include "run/file_search.hpp"

namespace dorvex {

// Converts the files `search` found, in order, into `output_dir` with
// `threads` threads (at least 2) as run_batch's one-thread path does, to the
// byte: the same outputs, the same console text, the same dither error and
// outputs made left in `carried`. False, with nothing done or printed, if the
// threads of the stages or their memory cannot be had (a worker of the team
// that cannot be started only makes the team smaller).
bool run_pipeline(const SearchResult& search, const std::string& output_dir, const RunSetup& setup, RunCarried& carried,
                  unsigned threads, std::FILE* console);

}  // namespace dorvex
