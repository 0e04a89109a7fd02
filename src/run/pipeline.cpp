#include "run/pipeline.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "common/bounded_queue.hpp"
#include "common/byte_source.hpp"
#include "common/output_file.hpp"
#include "common/thread_start.hpp"
#include "convert/tga_convert.hpp"
#include "image/tga_reader.hpp"
#include "palette/parallel_quantizer.hpp"
#include "palette/quantizer.hpp"
#include "run/messages.hpp"
#include "run/thread_setting.hpp"

namespace dorvex {

namespace {

// Pixels handed to the quantizer at a time: long enough for every thread of
// the team to get a segment worth its start-up, short enough that reading,
// quantizing and writing overlap on a single large image.
constexpr std::size_t kSpanPixels = std::size_t{1} << 20;
// Spans when the quantizer runs on the calling thread alone: shorter, so
// that the writer starts soon after the first rows and finishes soon after
// the last, but long enough that hand-overs stay rare.
constexpr std::size_t kSoloSpanPixels = std::size_t{1} << 19;
// The run's first span goes on before it is full, once it holds this many
// pixels, if the quantizer is waiting for it, so that the pipeline fills
// sooner. (Later spans go on full: each hand-over wakes a thread, which costs
// more than it gains once every stage has work.)
constexpr std::size_t kEarlySpanPixels = std::size_t{1} << 17;
// Bytes read at a time when rows go straight into a span.
constexpr std::uint32_t kDirectReadBytes = 256 * 1024;
// One span being read, one quantized, one written.
constexpr std::size_t kSpans = 3;
// Files read ahead of the one being written, each with its output open, at
// most: their output buffers take 128 KiB each (8 MiB in all); the output
// layer keeps a clean-up slot for each of their named temporary files.
constexpr std::size_t kFilesInFlight = 64;
// Threads that remove the files outputs replaced: freeing a large file's
// blocks can take the file system longer than converting a small file.
constexpr unsigned kFinishers = 2;
// Descriptors the one-thread path holds at once: the standard streams, the
// searched directory, an input, an output and the output's directory.
constexpr rlim_t kOneThreadDescriptors = 7;
// An output's buffer: the widest row coded at its worst (two bytes a pixel).
constexpr std::size_t kOutputBufferBytes = 2 * kTgaMaxWidth;
static_assert(kSoloSpanPixels >= kTgaMaxWidth, "a span holds at least one row");
// Input bytes below which a batch runs faster on one thread than the threads
// take to start and stop (measured whole-process on two and on 15 cores),
// dithered and plain: the plain match does so little a pixel that only large
// inputs repay the threads.
constexpr std::uint64_t kThreadedBatchBytes = 1u << 20;
constexpr std::uint64_t kThreadedPlainBatchBytes = 8u << 20;

// One found file on its way through the pipeline. The reader fills it in
// and creates its output; the writer takes it over with the span that holds
// its first rows, and gives it back when the file is done.
struct FileSlot {
  FileSlot() : output(kOutputBufferBytes) {}
  std::string found_name;  // as found, printed before its message
  std::string name;        // upper-cased, as the messages give it
  ConvertResult result;    // `converted` while its rows are coming
  bool output_open = false;
  std::uint16_t width = 0;  // columns converted
  OutputFile output;
};

// The rows of one file that a span holds, in the span's order.
struct Piece {
  FileSlot* file = nullptr;
  std::uint32_t rows = 0;
  bool first = false;  // the file starts here: its name is printed
  bool last = false;   // the file ends here: its output is finished
};

// Consecutive pixels of the batch, with the files whose rows they are.
struct Span {
  std::uint8_t* words = nullptr;    // 2 x capacity bytes
  PaletteIndex* indices = nullptr;  // capacity
  std::size_t capacity = 0;         // pixels it can hold
  std::size_t pixels = 0;
  std::vector<Piece> pieces;
};

// Old files that outputs replaced, at their temporary names, waiting for the
// finishers to remove them. Guarded by `mutex`; an entry is taken and removed
// with the pipeline's output guard held, so that the signal watcher finds
// every one that is still there.
struct Removals {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<OutputFile::Replaced> pending;
  bool closed = false;
};

// A block of memory on 2 MiB pages where the kernel gives them (on request:
// madvise), so that filling the spans costs a few hundred page faults rather
// than thousands.
struct HugePageBlock {
  static constexpr std::size_t kPage = std::size_t{2} << 20;
  explicit HugePageBlock(std::size_t size)
      : bytes(static_cast<std::uint8_t*>(std::aligned_alloc(kPage, (size + kPage - 1) / kPage * kPage))) {
    if (bytes == nullptr) throw std::bad_alloc();
    ::madvise(bytes, (size + kPage - 1) / kPage * kPage, MADV_HUGEPAGE);
  }
  HugePageBlock(const HugePageBlock&) = delete;
  HugePageBlock& operator=(const HugePageBlock&) = delete;
  ~HugePageBlock() { std::free(bytes); }
  std::uint8_t* const bytes;
};

// Everything the three stages share. The queues hand spans and files from
// one stage to the next; what is in a span or a file belongs to the stage
// that last took it.
struct Pipeline {
  Pipeline(const SearchResult& found, const std::string& dir, const RunSetup& run_setup, RunCarried& run_carried,
           std::FILE* out, std::size_t span_pixels, std::size_t file_slots)
      : search(found),
        output_dir(dir),
        setup(run_setup),
        carried(run_carried),
        console(out),
        span_memory(kSpans * 3 * span_pixels),
        slots(new std::unique_ptr<FileSlot>[file_slots]),
        slot_count(file_slots),
        free_slots(file_slots) {
    for (std::size_t i = 0; i < kSpans; ++i) {
      spans[i].words = span_memory.bytes + i * 3 * span_pixels;
      spans[i].indices = spans[i].words + 2 * span_pixels;
      spans[i].capacity = span_pixels;
      spans[i].pieces.reserve(file_slots + 1);
    }
  }

  const SearchResult& search;
  const std::string& output_dir;
  const RunSetup& setup;
  // Each part changed by one stage alone: the dither error by the quantizing
  // stage, the outputs begun by the reader; the thread starts by
  // run_pipeline before the stages start and after they end.
  RunCarried& carried;
  std::FILE* console;
  // The spans' memory in one block: each block given back to the system costs
  // every thread of the process a flush of its address translations.
  HugePageBlock span_memory;
  Span spans[kSpans];
  // The file slots, made as the reader first needs them (a batch of one
  // file makes one): slots[0, slots_made) exist. Made by the reader (the
  // first by run_pipeline), read by the signal watcher.
  std::unique_ptr<std::unique_ptr<FileSlot>[]> slots;
  std::size_t slot_count;
  std::atomic<std::size_t> slots_made{0};
  TgaBuffers input;
  BoundedQueue<Span*> free_spans{kSpans};
  BoundedQueue<Span*> read_spans{kSpans};
  BoundedQueue<Span*> quantized_spans{kSpans};
  BoundedQueue<FileSlot*> free_slots;
  std::atomic<bool> quantizer_waiting{false};
  // Held shared by a thread that creates, finishes or removes an output
  // (finishing includes printing the file's lines); exclusively by the signal
  // watcher, which then ends the process: no clean-up signal comes between
  // the steps of one of those.
  std::shared_mutex output_guard;
  // Files the writer is done with (output in place or removed, message
  // printed): written by the writer, read by the reader.
  std::atomic<std::size_t> files_done{0};
  Removals removals;
  unsigned finishers = 0;  // finishers started; set before the writer starts
  // Set by whoever sends the watcher the stop signal (the writer once it is
  // done, or run_pipeline), before it does, so that the same signal from
  // outside still ends the process; the one that sets it sends the signal.
  std::atomic<bool> watcher_stopping{false};
  // The watcher, once started: set before the writer starts.
  std::optional<pthread_t> watcher;
};

// The files read ahead, each with its output open: as many as the open-file
// limit leaves room for beside what one thread holds (half of the rest, since
// the process may hold other descriptors), at least one, at most
// kFilesInFlight. A shortage all the same makes the reader wait (see
// Reader::open_file).
std::size_t files_in_flight() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kFilesInFlight;
  const rlim_t spare = limit.rlim_cur > kOneThreadDescriptors ? (limit.rlim_cur - kOneThreadDescriptors) / 2 : 0;
  return static_cast<std::size_t>(std::min<rlim_t>(spare + 1, kFilesInFlight));
}

// A new file slot, if fewer than `slot_count` exist and memory allows; only
// the reader (or run_pipeline before it starts) makes them.
FileSlot* make_slot(Pipeline& p) {
  const std::size_t made = p.slots_made.load(std::memory_order_relaxed);
  if (made == p.slot_count) return nullptr;
  try {
    p.slots[made] = std::make_unique<FileSlot>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  p.slots_made.store(made + 1, std::memory_order_release);
  return p.slots[made].get();
}

// Completes a file: finishes its output, or removes it if the file failed,
// prints the file's message and sends its lines on, so that a log or a pipe
// has the lines of every file that is done, and of none that is not.
void complete(Pipeline& p, FileSlot& file) {
  const std::shared_lock<std::shared_mutex> guard(p.output_guard);
  ConvertResult& result = file.result;
  if (file.output_open) {
    if (result.status == ConvertStatus::converted) {
      OutputFile::Replaced replaced;
      result.status =
          finish_conversion(file.output, p.setup.output_palette, true, p.finishers > 0 ? &replaced : nullptr);
      if (replaced.name[0] != '\0') {
        const std::lock_guard<std::mutex> lock(p.removals.mutex);
        p.removals.pending.push_back(std::move(replaced));
        p.removals.ready.notify_one();
      }
    } else {
      file.output.discard();
    }
  }
  say(p.console, convert_text(result.status), names_output(result.status) ? result.output_name : file.name);
  std::fflush(p.console);
}

// A finisher: removes the old files that outputs replaced, off the writer's
// way, until the run is over and none is left.
void remove_replaced(Pipeline& p) {
  Removals& r = p.removals;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      r.ready.wait(lock, [&] { return r.closed || !r.pending.empty(); });
      if (r.pending.empty()) return;
    }
    const std::shared_lock<std::shared_mutex> guard(p.output_guard);
    OutputFile::Replaced old;
    {
      const std::lock_guard<std::mutex> lock(r.mutex);
      if (r.pending.empty()) continue;
      old = std::move(r.pending.front());
      r.pending.pop_front();
    }
    ::unlinkat(old.directory.valid() ? old.directory.get() : AT_FDCWD, old.name, 0);
  }
}

// For the signal watcher: removes every replaced file still waiting.
void remove_all_replaced(Pipeline& p) {
  const std::lock_guard<std::mutex> lock(p.removals.mutex);
  for (const OutputFile::Replaced& old : p.removals.pending) {
    ::unlinkat(old.directory.valid() ? old.directory.get() : AT_FDCWD, old.name, 0);
  }
}

// The signal by which run_pipeline stops the watcher (a real-time one, which
// the watcher otherwise takes as any other).
int watcher_stop_signal() { return SIGRTMIN + 1; }

// The signal watcher: the clean-up signals are blocked in every thread of the
// pipeline, and this one waits for them. On one it keeps every output step
// out, removes the named temporary files in flight and lets the signal end
// the process, as it would have without the pipeline. A signal ignored from
// the start is left alone (it stays pending, then is dropped).
void watch_signals(Pipeline& p) {
  sigset_t wanted = cleanup_signals();
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigismember(&wanted, sig) == 1 && ::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ::sigdelset(&wanted, sig);
    }
  }
  ::sigaddset(&wanted, watcher_stop_signal());
  for (;;) {
    int sig = 0;
    if (::sigwait(&wanted, &sig) != 0) return;
    if (sig == watcher_stop_signal() && p.watcher_stopping.load()) return;
    p.output_guard.lock();  // never given back: the process ends here
    const std::size_t made = p.slots_made.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < made; ++i) p.slots[i]->output.remove_temporary_now();
    remove_all_replaced(p);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::raise(sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  }
}

// The reading stage: every file in found order, its checks and its output's
// creation before any of its pixels go on, then its rows.
class Reader {
 public:
  explicit Reader(Pipeline& p) : p_(p), span_(*p.free_spans.pop()) {}

  void run() {
    for (const FoundFile& file : p_.search.files) read_file(file);
    if (span_->pieces.empty()) {
      p_.free_spans.push(span_);
    } else {
      p_.read_spans.push(span_);
    }
    p_.read_spans.close();
  }

 private:
  void read_file(const FoundFile& file) {
    FileSlot* slot = take_slot();
    ++files_started_;
    slot->found_name = file.name;
    slot->name = upper_case_ascii(file.name);
    // A link may lead to an earlier file's output, and a ".pcx" name may be
    // one: one thread would find that output in place.
    if (file.linked || file.name.ends_with(".pcx")) wait_for_writer();
    OpenInput in;
    if (!open_file(*slot, in) && files_started_ - 1 > p_.files_done.load(std::memory_order_acquire)) {
      // The files in flight may hold the descriptors one thread would have
      // had: again once they are done, for the outcome one thread gives.
      wait_for_writer();
      in = OpenInput();
      open_file(*slot, in);
    }
    slot->output_open = slot->result.status == ConvertStatus::converted;
    span_->pieces.push_back({slot, 0, true, false});
    if (slot->output_open) read_rows(*slot, in);
    span_->pieces.back().last = true;
  }

  void read_rows(FileSlot& slot, const OpenInput& in) {
    const ByteSource source = file_source(in.file);
    const TgaLayout& tga = in.tga;
    slot.width = tga.even_width;
    // Plain rows stored as converted are read straight into the span, a
    // block of rows at a time; others a row at a time through the reader's
    // buffers.
    const bool direct = tga_rows_contiguous(tga);
    const std::uint32_t block_rows = std::max<std::uint32_t>(1, kDirectReadBytes / (2u * slot.width));
    for (std::uint32_t y = 0; y < tga.height;) {
      if (span_->capacity - span_->pixels < slot.width) {
        next_span();
        span_->pieces.push_back({&slot, 0, false, false});
      }
      std::uint8_t* const to = span_->words + 2 * span_->pixels;
      std::uint32_t want = 1;
      std::uint32_t got = 0;
      if (direct) {
        const std::size_t room = (span_->capacity - span_->pixels) / slot.width;
        want = std::min({block_rows, tga.height - y, static_cast<std::uint32_t>(room)});
        got = read_tga_rows(source, tga, y, want, to);
      } else if (const std::uint8_t* words = read_tga_row(source, tga, p_.input, y)) {
        std::memcpy(to, words, 2 * std::size_t{slot.width});
        got = 1;
      }
      span_->pixels += std::size_t{got} * slot.width;
      span_->pieces.back().rows += got;
      y += got;
      if (got < want) {
        // The file shrank or changed after it was checked: its rows so far
        // are quantized all the same, as one thread does.
        slot.result.status = ConvertStatus::truncated;
        return;
      }
      if (first_span_ && span_->pixels >= kEarlySpanPixels && p_.quantizer_waiting.load(std::memory_order_relaxed) &&
          y < tga.height) {
        next_span();
        span_->pieces.push_back({&slot, 0, false, false});
      }
    }
  }

  // Checks the file of `slot` and creates its output; false where that
  // failed for what may be a shortage of descriptors or memory (the input
  // could not be opened, or the output not created though no earlier file of
  // the run made it).
  bool open_file(FileSlot& slot, OpenInput& in) {
    slot.result = check_input(p_.search.directory.get(), slot.found_name, slot.name, p_.output_dir, p_.input, in);
    if (slot.result.status == ConvertStatus::cannot_open) return false;
    if (slot.result.status != ConvertStatus::converted) return true;
    const bool made_before = p_.carried.outputs.created.count(in.output_path) != 0;
    {
      const std::shared_lock<std::shared_mutex> guard(p_.output_guard);
      slot.result.status = create_output(in, p_.carried.outputs, slot.output);
    }
    return slot.result.status != ConvertStatus::cannot_create || made_before;
  }

  // Waits until the writer is done with every file before the current one:
  // their outputs are in place and their descriptors closed, as one thread
  // would have them. The span read so far goes on first.
  void wait_for_writer() {
    const std::size_t earlier = files_started_ - 1;
    std::size_t done = p_.files_done.load(std::memory_order_acquire);
    if (done == earlier) return;
    if (!span_->pieces.empty()) next_span();
    for (; done != earlier; done = p_.files_done.load(std::memory_order_acquire)) {
      p_.files_done.wait(done, std::memory_order_acquire);
    }
  }

  // A free file slot; the span read so far goes on first if none is free,
  // since the writer frees slots only as the spans before reach it.
  FileSlot* take_slot() {
    if (const auto slot = p_.free_slots.try_pop()) return *slot;
    if (FileSlot* made = make_slot(p_)) return made;
    if (!span_->pieces.empty()) next_span();
    return *p_.free_slots.pop();
  }

  void next_span() {
    first_span_ = false;
    p_.read_spans.push(span_);
    span_ = *p_.free_spans.pop();
  }

  Pipeline& p_;
  Span* span_;
  bool first_span_ = true;
  std::size_t files_started_ = 0;
};

// Lets the finishers end once no replaced file is left, and the watcher end:
// called when no more outputs are finished. Why here: each of those threads
// sleeps, and waking one takes a while, so the run's end does not wait for
// them one after another. A clean-up signal that comes after the watcher is
// gone stays blocked until the finishers are done, then ends the process,
// with every output in place and nothing else left behind.
void release_helpers(Pipeline& p) {
  {
    const std::lock_guard<std::mutex> lock(p.removals.mutex);
    p.removals.closed = true;
    p.removals.ready.notify_all();
  }
  if (p.watcher && !p.watcher_stopping.exchange(true)) ::pthread_kill(*p.watcher, watcher_stop_signal());
}

// The writing stage: the rows' codes, the outputs and every line printed.
void write_spans(Pipeline& p) {
  while (const auto next = p.quantized_spans.pop()) {
    Span& span = **next;
    const PaletteIndex* indices = span.indices;
    for (const Piece& piece : span.pieces) {
      FileSlot& file = *piece.file;
      if (piece.first) {
        say(p.console, file.found_name);
        say(p.console, "\n");
      }
      for (std::uint32_t row = 0; row < piece.rows; ++row) {
        write_pcx_row(file.output, indices, file.width);
        indices += file.width;
      }
      if (!piece.last) continue;
      complete(p, file);
      p.free_slots.push(&file);
      p.files_done.fetch_add(1, std::memory_order_release);
      p.files_done.notify_all();
    }
    span.pixels = 0;
    span.pieces.clear();
    p.free_spans.push(&span);
  }
  release_helpers(p);
}

// The quantizing stage, on the calling thread: the spans in order, through
// the team, carrying the dither's error from each to the next.
void quantize_spans(Pipeline& p, ParallelQuantizer* team) {
  for (;;) {
    std::optional<Span*> next = p.read_spans.try_pop();
    if (!next) {
      p.quantizer_waiting.store(true, std::memory_order_relaxed);
      next = p.read_spans.pop();
      p.quantizer_waiting.store(false, std::memory_order_relaxed);
      if (!next) break;
    }
    Span& span = **next;
    if (span.pixels > 0 && team != nullptr) {
      team->quantize(span.words, span.pixels, span.indices, p.setup.map, p.setup.dither_table,
                     p.setup.settings.no_dither, p.carried.dither_error);
    } else if (span.pixels > 0) {
      quantize_span(span.words, span.pixels, span.indices, p.setup.map, p.setup.dither_table,
                    p.setup.settings.no_dither, p.carried.dither_error);
    }
    p.quantized_spans.push(&span);
  }
  p.quantized_spans.close();
}

// The quantizer's team for a run of `threads` threads: the reader and the
// writer together keep about one core busy, so the team gets the others (the
// calling thread included). On two cores this beats a team of two, whose
// guessed chains would have to share a core with reading and writing.
unsigned team_size(unsigned threads) { return threads > 2 ? threads - 1 : 1; }

}  // namespace

unsigned default_thread_count(const SearchResult& search, bool no_dither) {
  const std::uint64_t enough = no_dither ? kThreadedPlainBatchBytes : kThreadedBatchBytes;
  std::uint64_t bytes = 0;
  for (const FoundFile& file : search.files) {
    struct stat st {};
    if (::fstatat(search.directory.get(), file.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
    if (bytes >= enough) return affinity_thread_count();
  }
  return 1;
}

bool run_pipeline(const SearchResult& search, const std::string& output_dir, const RunSetup& setup, RunCarried& carried,
                  unsigned threads, std::FILE* console) {
  // Every thread keeps the clean-up signals blocked, the watcher waits for
  // them; the threads inherit this thread's mask, which is given back at the
  // end (a signal that came in the meantime then takes its course).
  sigset_t caller_mask;
  sigset_t blocked = cleanup_signals();
  ::sigaddset(&blocked, watcher_stop_signal());
  ::pthread_sigmask(SIG_BLOCK, &blocked, &caller_mask);

  std::unique_ptr<Pipeline> p;
  std::thread watcher, writer, reader;
  std::thread finishers[kFinishers];
  const auto stop = [&] {
    if (p) p->quantized_spans.close();
    if (writer.joinable()) writer.join();
    if (p) release_helpers(*p);
    for (std::thread& finisher : finishers) {
      if (finisher.joinable()) finisher.join();
    }
    if (watcher.joinable()) watcher.join();
    ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  };
  const unsigned team_threads = team_size(threads);
  try {
    p = std::make_unique<Pipeline>(search, output_dir, setup, carried, console,
                                   team_threads > 1 ? kSpanPixels : kSoloSpanPixels, files_in_flight());
    for (Span& span : p->spans) p->free_spans.push(&span);
    FileSlot* const first = make_slot(*p);
    if (first == nullptr) throw std::bad_alloc();
    p->free_slots.push(first);
    // A finisher that cannot be started leaves the finishers fewer (with
    // none, the writer frees replaced files itself); without the watcher or
    // one of the stages the pipeline cannot run.
    Pipeline& pipe = *p;
    for (std::thread& finisher : finishers) {
      if (!start_thread(carried.thread_starts, finisher, [&pipe] { remove_replaced(pipe); })) break;
      ++pipe.finishers;
    }
    if (!start_thread(carried.thread_starts, watcher, [&pipe] { watch_signals(pipe); })) {
      stop();
      return false;
    }
    pipe.watcher = watcher.native_handle();
    if (!start_thread(carried.thread_starts, writer, [&pipe] { write_spans(pipe); }) ||
        !start_thread(carried.thread_starts, reader, [&pipe] { Reader(pipe).run(); })) {
      stop();
      return false;
    }
  } catch (const std::bad_alloc&) {
    stop();
    return false;
  }
  // The team is made while the reader reads the first file, so that its
  // threads' start does not hold the first rows up. A worker that cannot be
  // started leaves the team smaller; without memory for a team at all, this
  // thread quantizes alone. Its sleeping workers are joined while the writer
  // writes the last rows.
  std::unique_ptr<ParallelQuantizer> team;
  try {
    team = std::make_unique<ParallelQuantizer>(team_threads, ParallelTuning{}, carried.thread_starts);
  } catch (const std::bad_alloc&) {
    team.reset();
  }
  quantize_spans(*p, team.get());
  team.reset();
  reader.join();
  stop();
  return true;
}

}  // namespace dorvex
