// How the pipeline's threads share their work (pipeline.hpp says what each
// stage does).
//
// Ownership. Each part of RunCarried has the one stage that changes it
// (run_records.hpp); the writer alone writes rows and trailers into outputs;
// the namer alone puts them in place (or drops them) and prints, or the
// writer in a run without a namer (below, "the namer" stands for the
// writer there); the run's own thread alone starts threads. A span, with its
// pixels, indices and pieces, belongs to the stage that last popped it (one
// exception: its chunks, Span::chunks); a file slot to the reader until the
// span with the file's first piece is handed on, then to the writer until it
// pushes the slot on to the namer, then to the namer until it pushes the
// slot back (one exception: FileSlot::result).
// A queue's lock orders what a stage wrote before its push with what the next
// reads after its pop. The shared fields below are tagged: who writes, who
// reads => what orders the two.
//
// Why nothing waits forever. Three spans circulate, free_spans -> reader ->
// read_spans -> quantizing stage -> quantized_spans -> writer -> free_spans,
// the file slots free_slots -> reader -> (in the spans) writer ->
// written_files -> namer -> free_slots, and every queue has room for all it
// can hold: no push ever waits. A stage waits only to pop, for the stage
// before it, which finishes its span or file without waiting for the stage
// after. The reader alone waits for something else (a free slot, or the
// namer's files_done), and first hands on the span it holds unless that has
// no piece: the earlier files' pieces are then on their way. The maker
// waits only for room among its files, or while the reader holds it; the
// reader waits for the maker only to finish the one file it is making, which
// takes no lock. No lock is taken
// twice or held while another is taken; the watcher takes output_guard
// exclusively only to end the process, and the namer holds no lock while a
// console takes no more text, so a stalled console holds up the run but never
// the watcher.
//
// Shutdown, in this order. The reader closes read_spans after the last file
// and stops the looker; the quantizing stage drains read_spans and closes
// quantized_spans; the writer drains that and closes written_files. The
// run's thread releases the team and joins the reader; the namer, after its
// last file, releases the helpers. The run's thread joins the looker, the
// maker (once stopped; the files it made and no output took are closed with
// the pipeline), the writer, the namer, the finishers (every replaced file is freed before the
// run returns), then the watcher, and only then gives back its signal mask,
// so that a clean-up signal that came after the watcher went ends the
// process with every output in place. stop() does the same where the
// pipeline cannot start.
//
// Signals. run_pipeline blocks the clean-up signals and the watcher's stop
// signal before it starts any thread, the team's included (each inherits the
// mask of the thread that starts it): a signal sent to the process reaches
// only the watcher. Every step that creates, places, settles (flushing the
// file's lines with it) or removes an output holds output_guard shared; the
// watcher takes it exclusively, for good, before it undoes anything.
#include "run/pipeline.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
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
#include "common/cleanup_signals.hpp"
#include "common/output_file.hpp"
#include "common/thread_start.hpp"
#include "convert/tga_convert.hpp"
#include "image/pcx_row_chunks.hpp"
#include "image/pcx_writer.hpp"
#include "image/tga_reader.hpp"
#include "quantize/parallel_quantizer.hpp"
#include "quantize/quantizer.hpp"
#include "run/file_report.hpp"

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
// Spans in batches of small files (those with a namer that average
// kLookerFileBytes or less as found): long enough for the span rule below
// (kSlotsPerSpanShare) to hand them on after half the slots of 64x48 files,
// short enough that the three fit in one 2 MiB page where they go on such
// pages (spans_on_huge_pages): full spans' five took up to 57 ms of CPU to
// clear in a run of 2,000 files of 64x48 after a pause, though such a span
// uses a tenth of them.
constexpr std::size_t kSmallFileSpanPixels = std::size_t{1} << 17;
// The run's first span goes on before it is full, once it holds this many
// pixels, if the quantizer is waiting for it, so that the pipeline fills
// sooner. (Later spans go on full: each hand-over wakes a thread, which costs
// more than it gains once every stage has work.)
constexpr std::size_t kEarlySpanPixels = std::size_t{1} << 17;
// Bytes read at a time when rows go straight into a span.
constexpr std::uint32_t kDirectReadBytes = 256 * 1024;
// On two cores, the calling thread's segment of a span against the other
// thread's, in per cent (see team_tuning).
constexpr std::size_t kTwoCoreLeadPercent = 200;
// One span being read, one quantized, one written.
constexpr std::size_t kSpans = 3;
// Files read ahead of the one being written, each with its output open, at
// most: their output buffers take 128 KiB each (8 MiB in all), and each
// output holds a clean-up slot.
constexpr std::size_t kFilesInFlight = 64;
static_assert(kFilesInFlight * kOutputRowBufferBytes <= std::size_t{8} << 20, "the buffers of the files in flight");
static_assert(kFilesInFlight <= kCleanupSlots, "a clean-up slot for each file in flight");
// The same in batches of small files (see kSmallFileSpanPixels), where a
// file's way from the reader through the quantizer, the writer and the namer
// back to its slot takes longer than reading 64 files: with fewer slots the
// reader waits for them, however fast it reads. A small output touches a
// page or two of its buffer.
constexpr std::size_t kSmallFileSlots = 128;
static_assert(kSmallFileSlots * kOutputRowBufferBytes <= std::size_t{16} << 20, "the buffers of small files in flight");
static_assert(kSmallFileSlots <= kCleanupSlots, "a clean-up slot for each small file in flight");
// Unnamed files made ahead for the reader's outputs, at most (see
// make_spares): enough that the reader seldom finds none, few enough that
// the ones left over at the run's end cost little to drop.
constexpr std::size_t kSpareFiles = 16;
// A span goes on once it holds a kSlotsPerSpanShare-th of the file slots (32
// of 64, or at least one file), even if it has room for more pixels, where
// the file just read is so small that a full span would hold more than a
// kSpans-th of the slots: the slots, not the pixels, would fill it, and a
// span that holds every slot leaves the reader waiting for one until the
// quantizer, the writer and the namer are through it, while they in turn
// wait for the reader. (Larger
// files keep their spans full: each span handed to the team costs its
// start. An eighth measured as fast on three cores, but its spans of small
// files were too short for the team to share.)
constexpr std::size_t kSlotsPerSpanShare = 2;
// A namer for batches of more files than this: it takes a small file's
// naming off the writer, but each file handed to it may wake it, which in a
// batch of few files (large ones, or one) costs more than it gains; without
// it the writer names each file itself.
constexpr std::size_t kNamerFiles = 64;
// A thread of its own, the looker, looks up the outputs' names ahead of the
// reader (see look_up_names) in batches with a namer whose files are this
// small on average, as found: in larger files the reader's looks seldom
// meet the namer's links, and the looker only competes for a core (200 files
// of 320x200, -nd, three cores: 0.94 of the time without it).
constexpr std::uint64_t kLookerFileBytes = 32 * 1024;
// Threads that remove the files outputs replaced: freeing a large file's
// blocks can take the file system longer than converting a small file.
constexpr unsigned kFinishers = 2;
// Descriptors the one-thread path holds at once: the standard streams, the
// searched directory, an input, an output and the output's directory.
constexpr rlim_t kOneThreadDescriptors = 7;
// The rows of a file that a span holds are coded in chunks of about this many
// pixels, which the quantizing stage's threads may code while they have
// nothing else to do (the writer codes those left and writes them in order),
// where they come to at least kSharedPiecePixels: the rows of a small file
// are the writer's alone, since coding them takes less time than handing
// them over.
constexpr std::size_t kChunkPixels = std::size_t{1} << 15;
constexpr std::size_t kSharedPiecePixels = 2 * kChunkPixels;
static_assert(kSharedPiecePixels >= kChunkPixels, "PcxRowChunks::most_chunks bounds a span's chunks");
// The reader puts a row into a span only whole, and a new span must take it.
static_assert(kSpanPixels >= kTgaMaxWidth && kSoloSpanPixels >= kTgaMaxWidth && kSmallFileSpanPixels >= kTgaMaxWidth,
              "a span holds at least one row");
static_assert(kEarlySpanPixels < kSoloSpanPixels && kSoloSpanPixels <= kSpanPixels, "the first span can go early");

// One found file on its way through the pipeline, from free_slots through
// the reader, the writer and the namer back to free_slots.
struct FileSlot {
  FileSlot() : output(kOutputRowBufferBytes) {}
  // The next four: set by the reader, then read by the writer => ordered by
  // the hand-over of the span with the file's first piece; read by the namer
  // => ordered by written_files.
  std::string found_name;  // as found, printed before its message
  std::string name;        // upper-cased, as the messages give it
  // `converted` while its rows come; the reader may still set `truncated` up
  // to the span with the last piece, where alone the writer reads it; the
  // namer may set `cannot_write`.
  ConvertResult result;
  std::uint16_t width = 0;  // columns converted; also read by the quantizing stage => likewise
  // Created by the reader, written to its last byte by the writer, then
  // named and closed or dropped by the namer => ordered by the span
  // hand-over, then by written_files; every step but the writes under
  // output_guard shared; undone by the watcher under output_guard exclusive,
  // after every step.
  OutputFile output;
};

// The rows of one file that a span holds, in the span's order. Set by the
// reader, then read by the writer => ordered by the span hand-over.
struct Piece {
  FileSlot* file = nullptr;
  std::uint32_t rows = 0;
  bool last = false;  // the file ends here: its output is ended
  // Set by the quantizing stage, read by the writer => ordered by the span
  // hand-over: the chunks of the span's table that hold the piece's rows, in
  // order after those of the pieces before; 0: the writer codes them itself.
  std::uint32_t chunks = 0;
};

// Consecutive pixels of the batch, with the files whose rows they are; every
// field is ordered by the span hand-over. The pointers and `capacity` are set
// when the pipeline is made, read-only after.
struct Span {
  std::uint8_t* words = nullptr;    // 2 x capacity bytes: reader => quantizing stage
  PaletteIndex* indices = nullptr;  // quantizing stage => writer
  std::size_t capacity = 0;         // pixels it can hold
  // Set by the reader, read by the quantizing stage (`pixels`) and the writer
  // (`pieces`), cleared by the writer before it pushes the span back.
  std::size_t pixels = 0;
  // At most one piece for each file slot: a file holds its slot from its
  // first piece to its last, and has at most one piece in a span.
  std::vector<Piece> pieces;
  // The pieces' rows as chunks, coded into `words` (free once quantized):
  // laid out by the quantizing stage where it shares rows (else never used),
  // then coded by its threads and the writer at once (pcx_row_chunks.hpp
  // says how), appended by the writer. The quantizing stage codes chunks
  // only until its team's run returns, before it pops another span, so the
  // span is free of them when the writer pushes it back. Made with the
  // pipeline.
  std::unique_ptr<PcxRowChunks> chunks;
};

// Old files that outputs replaced, nameless already, waiting for the
// finishers to close their last descriptors, which frees their blocks.
struct Removals {
  std::mutex mutex;
  std::condition_variable ready;  // `pending` grew or `closed` was set
  std::deque<UniqueFd> pending;   // pushed by the namer, taken by the finishers => mutex
  // Set by release_helpers, read by the finishers => mutex; they end once it
  // is set and `pending` is empty.
  bool closed = false;
};

// The unnamed files made ahead in the current directory (make_spares), each
// for the reader to take as a new output's file in place of making one
// itself (OutputFile::make_spare): in a batch of small files, making them
// is a third of the reader's time (2,000 files of 64x48: 33 of 65 ms).
// Nothing names them, so they vanish with the process, and no signal rule
// concerns them. Every field => mutex.
struct Spares {
  std::mutex mutex;
  std::condition_variable changed;  // a file was taken, `making` ended, or `held` or `stopped` changed
  std::deque<UniqueFd> files;       // pushed by the maker, taken by the reader
  // The maker makes one, outside the lock: set and cleared by it. While it
  // is set, the maker may hold one more descriptor.
  bool making = false;
  // Set and cleared by the reader: the maker makes none meanwhile, and drops
  // the one it was making.
  bool held = false;
  // Set by the reader or the run's thread: the maker makes no more.
  bool stopped = false;
};

// A block of memory aligned to 2 MiB; with `huge`, on 2 MiB pages where the
// kernel gives them (on request: madvise), so that filling it costs a few
// faults rather than hundreds.
struct SpanBlock {
  static constexpr std::size_t kPage = std::size_t{2} << 20;
  // `size` rounded up to whole pages, as aligned_alloc wants it.
  static std::size_t whole_pages(std::size_t size) { return (size + kPage - 1) / kPage * kPage; }
  SpanBlock(std::size_t size, bool huge)
      : bytes(static_cast<std::uint8_t*>(std::aligned_alloc(kPage, whole_pages(size)))) {
    if (bytes == nullptr) throw std::bad_alloc();
    if (huge) ::madvise(bytes, whole_pages(size), MADV_HUGEPAGE);
  }
  SpanBlock(const SpanBlock&) = delete;
  SpanBlock& operator=(const SpanBlock&) = delete;
  ~SpanBlock() { std::free(bytes); }
  std::uint8_t* const bytes;
};

// Everything the stages share. Made by the run's thread before it starts any
// other => ordered by the threads' starts.
struct Pipeline {
  Pipeline(const SearchResult& found, const std::string& dir, const RunSetup& run_setup, RunCarried& run_carried,
           std::FILE* out, std::size_t span_pixels, bool huge_pages, std::size_t file_slots)
      : search(found),
        output_dir(dir),
        setup(run_setup),
        carried(run_carried),
        console(out),
        span_memory(kSpans * 3 * span_pixels, huge_pages),
        slots(new std::unique_ptr<FileSlot>[file_slots]),
        slot_count(file_slots),
        free_slots(file_slots),
        written_files(file_slots) {
    for (std::size_t i = 0; i < kSpans; ++i) {
      spans[i].words = span_memory.bytes + i * 3 * span_pixels;
      spans[i].indices = spans[i].words + 2 * span_pixels;
      spans[i].capacity = span_pixels;
      spans[i].pieces.reserve(file_slots);
      spans[i].chunks = std::make_unique<PcxRowChunks>(PcxRowChunks::most_chunks(span_pixels, kChunkPixels));
    }
  }

  // Read-only while the stages run.
  const SearchResult& search;
  const std::string& output_dir;
  const RunSetup& setup;
  RunCarried& carried;  // each part by its one stage alone (run_records.hpp)
  std::FILE* console;   // the namer's alone
  // The spans' memory in one block: each block given back to the system costs
  // every thread of the process a flush of its address translations.
  SpanBlock span_memory;
  Span spans[kSpans];
  // The file slots, made as the reader first needs them (a batch of one file
  // makes one): slots[0, slots_made) exist. The reader's alone (the first is
  // made by the run's thread before the reader starts).
  std::unique_ptr<std::unique_ptr<FileSlot>[]> slots;
  std::size_t slot_count;  // read-only
  std::size_t slots_made = 0;
  TgaBuffers input;  // the reader's alone
  // The hand-overs (see the top of this file).
  BoundedQueue<Span*> free_spans{kSpans};
  BoundedQueue<Span*> read_spans{kSpans};
  BoundedQueue<Span*> quantized_spans{kSpans};
  BoundedQueue<FileSlot*> free_slots;
  // The files whose outputs are ended, in found order: pushed by the writer,
  // popped by the namer.
  BoundedQueue<FileSlot*> written_files;
  // Set by the quantizing stage while it waits, read by the reader => relaxed:
  // a hint about when to hand on the first span, which changes no outcome.
  std::atomic<bool> quantizer_waiting{false};
  // Spans pushed to read_spans: counted by the reader before each push, read
  // by the quantizing stage's threads while they code rows => relaxed: a
  // hint to stop as soon as a span waits, which changes no outcome.
  std::atomic<std::size_t> spans_read{0};
  // Shared: each output step (see the top of this file); exclusive: the
  // watcher, which then ends the process.
  std::shared_mutex output_guard;
  // Files done (output in place or removed, line printed, descriptors
  // closed): counted by the namer, read by the reader => release/acquire, so
  // the reader sees them as one thread would have left them.
  std::atomic<std::size_t> files_done{0};
  Removals removals;
  Spares spares;
  // Files the maker makes at most, 0 without a maker; its files' permission
  // bits (OutputFile::new_file_mode): set by the run's thread before the
  // maker starts, read-only after.
  std::size_t spares_to_make = 0;
  unsigned spare_mode = 0;
  // Set by the reader or the run's thread, read by the looker => relaxed: a
  // hint to stop early, which changes no outcome.
  std::atomic<bool> looker_stop{false};
  // Finishers started: set by the run's thread, then read by the namer =>
  // ordered by the namer's start (with none, the namer frees them itself).
  unsigned finishers = 0;
  // Whether the run has a namer: set by the run's thread, then read by the
  // writer => ordered by the writer's start.
  bool namer = false;
  // Set by the namer or the run's thread before it sends the watcher the
  // stop signal (whoever sets it sends it), read by the watcher on that
  // signal => the same signal from outside still ends the process.
  std::atomic<bool> watcher_stopping{false};
  // Set by the run's thread, then read by release_helpers => ordered by the
  // namer's start.
  std::optional<pthread_t> watcher;
};

// The files read ahead, each with its output open: as many as the open-file
// limit leaves room for beside what one thread holds (half of the rest, since
// the process may hold other descriptors), at least one, at most
// `most`. A shortage all the same makes the reader wait (see
// Reader::open_file).
std::size_t files_in_flight(std::size_t most) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  const rlim_t spare = limit.rlim_cur > kOneThreadDescriptors ? (limit.rlim_cur - kOneThreadDescriptors) / 2 : 0;
  return static_cast<std::size_t>(std::min<rlim_t>(spare + 1, most));
}

// Whether the open-file limit leaves room for kSpareFiles made ahead beside
// `slots` files in flight, in the share files_in_flight gives them.
bool descriptors_for_spares(std::size_t slots) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY) return true;
  return limit.rlim_cur > kOneThreadDescriptors && (limit.rlim_cur - kOneThreadDescriptors) / 2 >= slots + kSpareFiles;
}

// A new file slot, if fewer than `slot_count` exist and memory allows.
FileSlot* make_slot(Pipeline& p) {
  const std::size_t made = p.slots_made;
  if (made == p.slot_count) return nullptr;
  try {
    p.slots[made] = std::make_unique<FileSlot>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  p.slots_made = made + 1;
  return p.slots[made].get();
}

// Ends a file whose output the writer has ended (report_written_file), then
// hands the old file its output replaced, if any, on to the finishers.
void complete(Pipeline& p, FileSlot& file) {
  UniqueFd replaced;
  report_written_file(file.output, file.result, file.name, p.console, &p.output_guard,
                      p.finishers > 0 ? &replaced : nullptr);
  if (replaced.valid()) {
    const std::lock_guard<std::mutex> lock(p.removals.mutex);
    p.removals.pending.push_back(std::move(replaced));
    p.removals.ready.notify_one();
  }
}

// A finisher: frees the old files that outputs replaced, off the namer's
// way, until the run is over and none is left.
void free_replaced(Pipeline& p) {
  Removals& r = p.removals;
  for (;;) {
    UniqueFd old;
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      r.ready.wait(lock, [&] { return r.closed || !r.pending.empty(); });
      if (r.pending.empty()) return;
      old = std::move(r.pending.front());
      r.pending.pop_front();
    }
    old.close();
  }
}

// The looker: looks up each output's name once, in found order, and forgets
// what it saw, so that the reader's own look at the name (OutputFile::open),
// which decides, finds the name's entry (or that it has none) in the
// kernel's cache. Uncached, that look takes the directory's lock, and waits
// for the namer's links, which take it exclusively (2,000 files of 64x48 on
// three cores: 59 of the reader's 145 ms, most of it asleep); ahead, the
// looker's looks mostly come before the first link. Outputs go to the
// current directory in the pipeline.
void look_up_names(Pipeline& p) {
  for (const FoundFile& file : p.search.files) {
    if (p.looker_stop.load(std::memory_order_relaxed)) return;
    const std::string name = output_name_for(upper_case_ascii(file.name));
    struct stat seen {};
    if (!name.empty()) ::fstatat(AT_FDCWD, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW);
  }
}

// The maker: keeps up to kSpareFiles unnamed files made ahead for the
// reader, p.spares_to_make in all, until it is stopped or one cannot be made
// (the file system has no unnamed files, or the descriptors ran out). While
// the reader holds it, it makes none, and drops the one it was making, so
// that the reader can try an open again with the descriptors one thread
// would have free.
void make_spares(Pipeline& p) {
  Spares& s = p.spares;
  for (std::size_t made = 0; made < p.spares_to_make; ++made) {
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.changed.wait(lock, [&] { return s.stopped || (!s.held && s.files.size() < kSpareFiles); });
      if (s.stopped) return;
      s.making = true;
    }
    UniqueFd file = OutputFile::make_spare(p.spare_mode);
    const std::lock_guard<std::mutex> lock(s.mutex);
    const bool valid = file.valid();
    if (s.held || s.stopped) {
      file.close();
    } else if (valid) {
      s.files.push_back(std::move(file));
    }
    s.making = false;
    s.changed.notify_all();
    if (!valid) return;
  }
}

// Stops the maker, if any, for good (the run's thread, before it joins it).
void stop_spares(Spares& s) {
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.stopped = true;
  s.changed.notify_all();
}

// The bytes of the files found, as found.
std::uint64_t found_bytes(const SearchResult& search) {
  std::uint64_t bytes = 0;
  for (const FoundFile& file : search.files) bytes += file.bytes;
  return bytes;
}
// Whether the files found are more than kNamerFiles, kLookerFileBytes or
// fewer on average.
bool small_files(const SearchResult& search) {
  return search.files.size() > kNamerFiles && found_bytes(search) <= kLookerFileBytes * search.files.size();
}

// Whether the run makes its outputs' files ahead (see OutputsAhead): by the
// batch, where its files are small and the open-file limit leaves room
// beside its `slots` files in flight; in larger files creating an output is
// a small part of the reader's time.
bool outputs_ahead(const SearchResult& search, OutputsAhead choice, std::size_t slots) {
  switch (choice) {
    case OutputsAhead::always:
      return true;
    case OutputsAhead::never:
      return false;
    case OutputsAhead::by_batch:
      break;
  }
  return small_files(search) && descriptors_for_spares(slots);
}

// Pixels a span of the run holds (see kSpanPixels, kSmallFileSpanPixels).
std::size_t span_pixels(const SearchResult& search, unsigned team_threads) {
  if (small_files(search)) return kSmallFileSpanPixels;
  return team_threads > 1 ? kSpanPixels : kSoloSpanPixels;
}
// Whether the spans' memory goes on 2 MiB pages: but for a dithered run
// whose input, as found, fills the spans' `span_bytes` more than once on a
// team of more than two threads. Why: a 2 MiB page costs one fault instead
// of 512, but the kernel takes it from free blocks it may have handed back
// to the host, whose first touch then stalls for 10 to 60 ms; small pages
// come from recently freed memory. Where the run is short (the input fills
// the spans once, or -nd), the faults saved weigh more at the median (13
// cores: a 1920x1080 photo 6.9 ms on 2 MiB pages, 8.9 ms on small ones,
// though 2 MiB pages stalled 1 run in 5 to 10; a 4096x4096 photo with -nd
// 14.6 and 20.8 ms), and so they do on two cores (4096x4096 -nd: 1.48 times
// one thread on 2 MiB pages, 1.21 on small ones); beyond, the stalls weigh
// more (a dithered 4096x4096 photo: 26.5 ms on small pages, 47.2 ms on 2
// MiB ones).
bool spans_on_huge_pages(const SearchResult& search, bool no_dither, unsigned team_threads, std::size_t span_bytes) {
  return no_dither || team_threads <= 2 || found_bytes(search) <= span_bytes;
}

// The signal by which run_pipeline stops the watcher (a real-time one, which
// the watcher otherwise takes as any other).
int watcher_stop_signal() { return SIGRTMIN + 1; }

// The signal watcher: on a clean-up signal it keeps every output step out and
// ends the process by it (end_process_by). A signal that would not have ended
// the process is left alone: one ignored from the start stays pending, then
// is dropped; one that a handler of the program's host takes (a fuzzing
// engine's timer) stays pending until the calling thread gets its mask back,
// and that handler takes it there.
void watch_signals(Pipeline& p) {
  const sigset_t wanted = watched_cleanup_signals(watcher_stop_signal());
  for (;;) {
    int sig = 0;
    if (::sigwait(&wanted, &sig) != 0) return;
    if (sig == watcher_stop_signal() && p.watcher_stopping.load()) return;
    p.output_guard.lock();  // never given back: the process ends here
    end_process_by(sig);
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
      p_.spans_read.fetch_add(1, std::memory_order_relaxed);
      p_.read_spans.push(span_);
    }
    p_.read_spans.close();
    p_.looker_stop.store(true, std::memory_order_relaxed);
  }

 private:
  void read_file(const FoundFile& file) {
    FileSlot* slot = take_slot();
    ++files_started_;
    slot->found_name = file.name;
    slot->name = upper_case_ascii(file.name);
    // A link may lead to an earlier file's output, and a ".pcx" name may be
    // one: one thread would find that output in place.
    if (file.linked || file.name.ends_with(".pcx")) wait_for_earlier_files();
    OpenInput in;
    if (!open_file(*slot, in)) {
      // The files in flight, and those made ahead, may hold the descriptors
      // one thread would have had: again once they are done and dropped, for
      // the outcome one thread gives.
      const bool held = drop_spares(false);
      if (held || files_started_ - 1 > p_.files_done.load(std::memory_order_acquire)) {
        wait_for_earlier_files();
        in = OpenInput();
        open_file(*slot, in);
      }
      if (held) resume_spares();
    }
    span_->pieces.push_back({slot, 0, false});
    if (slot->result.status == ConvertStatus::converted) read_rows(*slot, in);
    span_->pieces.back().last = true;
    // (The run's last span goes on as the reader ends.)
    if (span_->pieces.size() >= files_per_span_ && files_started_ < p_.search.files.size() && slots_fill_span(in.tga)) {
      in.file.fd.close();  // not held while the reader waits for a span
      next_span();
    }
  }

  // Whether a span full of files of this size would hold more than its
  // share of the slots (see kSlotsPerSpanShare).
  bool slots_fill_span(const TgaLayout& tga) const {
    const std::size_t pixels = std::max<std::size_t>(1, std::size_t{tga.even_width} * tga.height);
    return span_->capacity / pixels > p_.slot_count / kSpans;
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
        span_->pieces.push_back({&slot, 0, false});
      }
      std::uint8_t* const to = span_->words + 2 * span_->pixels;
      std::uint32_t want = 1;
      std::uint32_t got = 0;
      if (direct) {
        const std::size_t room = (span_->capacity - span_->pixels) / slot.width;
        want = std::min({block_rows, tga.height - y, static_cast<std::uint32_t>(room)});
        got = read_tga_rows(source, tga, y, want, to);
      } else {
        const std::uint8_t* words = nullptr;
        got = read_tga_row(source, tga, p_.input, y, words);
        if (got == 1) std::memcpy(to, words, 2 * std::size_t{slot.width});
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
        span_->pieces.push_back({&slot, 0, false});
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
    UniqueFd spare = take_spare();
    const bool offered = spare.valid();
    {
      const std::shared_lock<std::shared_mutex> guard(p_.output_guard);
      slot.result.status = create_output(in, p_.carried.outputs, slot.output, offered ? &spare : nullptr);
    }
    if (spare.valid()) {
      give_back(std::move(spare));
    } else if (offered) {
      ++p_.carried.outputs_begun_ahead;
    }
    // Where outputs replace files, new files are made beside the ones the
    // finishers free, and two threads making them measured slower than one
    // (2,000 files of 64x48, four cores: 0.93 of the reader alone).
    if (spares_ && slot.result.status == ConvertStatus::converted && !slot.output.name_was_free()) drop_spares(true);
    return slot.result.status != ConvertStatus::cannot_create || made_before;
  }

  // A file made ahead, if the maker has one ready; the reader makes its own
  // otherwise, rather than wait.
  UniqueFd take_spare() {
    if (!spares_) return UniqueFd();
    const std::lock_guard<std::mutex> lock(p_.spares.mutex);
    if (p_.spares.files.empty()) return UniqueFd();
    UniqueFd file = std::move(p_.spares.files.front());
    p_.spares.files.pop_front();
    p_.spares.changed.notify_all();
    return file;
  }

  // Puts back a file that an output did not take, for the next one.
  void give_back(UniqueFd file) {
    const std::lock_guard<std::mutex> lock(p_.spares.mutex);
    p_.spares.files.push_front(std::move(file));
  }

  // Closes every file made ahead, once the maker is making none, and keeps
  // it from making more: until resume_spares(), or with `for_good`, for the
  // rest of the run. False if the run has no maker.
  bool drop_spares(bool for_good) {
    if (!spares_) return false;
    std::deque<UniqueFd> dropped;
    {
      std::unique_lock<std::mutex> lock(p_.spares.mutex);
      p_.spares.held = true;
      if (for_good) p_.spares.stopped = true;
      p_.spares.changed.notify_all();
      p_.spares.changed.wait(lock, [&] { return !p_.spares.making; });
      dropped.swap(p_.spares.files);
    }
    if (for_good) spares_ = false;
    return true;
  }

  void resume_spares() {
    const std::lock_guard<std::mutex> lock(p_.spares.mutex);
    p_.spares.held = false;
    p_.spares.changed.notify_all();
  }

  // Waits until the namer is done with every file before the current one:
  // their outputs are in place and their descriptors closed, as one thread
  // would have them. The span read so far goes on first.
  void wait_for_earlier_files() {
    const std::size_t earlier = files_started_ - 1;
    std::size_t done = p_.files_done.load(std::memory_order_acquire);
    if (done == earlier) return;
    if (!span_->pieces.empty()) next_span();
    for (; done != earlier; done = p_.files_done.load(std::memory_order_acquire)) {
      p_.files_done.wait(done, std::memory_order_acquire);
    }
  }

  // A free file slot; the span read so far goes on first if none is free,
  // since the namer frees slots only as the spans before reach the writer.
  FileSlot* take_slot() {
    if (const auto slot = p_.free_slots.try_pop()) return *slot;
    if (FileSlot* made = make_slot(p_)) return made;
    if (!span_->pieces.empty()) next_span();
    return *p_.free_slots.pop();
  }

  void next_span() {
    first_span_ = false;
    p_.spans_read.fetch_add(1, std::memory_order_relaxed);
    p_.read_spans.push(span_);
    span_ = *p_.free_spans.pop();
  }

  Pipeline& p_;
  Span* span_;
  // Whether the reader takes files made ahead: the run has a maker, not
  // stopped for good.
  bool spares_ = p_.spares_to_make > 0;
  // Files after which a span goes on (see kSlotsPerSpanShare).
  const std::size_t files_per_span_ = std::max<std::size_t>(1, p_.slot_count / kSlotsPerSpanShare);
  bool first_span_ = true;
  std::size_t files_started_ = 0;
};

// Lets the finishers end once no replaced file is left, and the watcher end:
// called when no more outputs are finished. Why here: each of those threads
// sleeps, and waking one takes a while, so the run's end does not wait for
// them one after another.
void release_helpers(Pipeline& p) {
  {
    const std::lock_guard<std::mutex> lock(p.removals.mutex);
    p.removals.closed = true;
    p.removals.ready.notify_all();
  }
  if (p.watcher && !p.watcher_stopping.exchange(true)) ::pthread_kill(*p.watcher, watcher_stop_signal());
}

// Prints the lines of a file whose output the writer has ended, puts the
// output in place or drops it, and gives its slot back.
void name_file(Pipeline& p, FileSlot& file) {
  report_found(p.console, file.found_name);
  complete(p, file);
  p.free_slots.push(&file);
  p.files_done.fetch_add(1, std::memory_order_release);
  p.files_done.notify_all();
}

// The writing stage: the rows' codes and every byte of the outputs, each
// file handed on to the namer once its output is ended (or named here where
// the run has no namer).
void write_spans(Pipeline& p) {
  while (const auto next = p.quantized_spans.pop()) {
    Span& span = **next;
    const PaletteIndex* indices = span.indices;
    std::size_t chunk = 0;
    for (const Piece& piece : span.pieces) {
      FileSlot& file = *piece.file;
      if (piece.chunks > 0) {
        span.chunks->append(chunk, piece.chunks, file.output);
        chunk += piece.chunks;
        indices += std::size_t{piece.rows} * file.width;
      } else {
        for (std::uint32_t row = 0; row < piece.rows; ++row) {
          write_pcx_row(file.output, indices, file.width);
          indices += file.width;
        }
      }
      if (!piece.last) continue;
      end_output(file.output, file.result, p.setup.output_palette);
      if (p.namer) {
        p.written_files.push(&file);
      } else {
        name_file(p, file);
      }
    }
    span.pixels = 0;
    span.pieces.clear();
    p.free_spans.push(&span);
  }
  p.written_files.close();
  if (!p.namer) release_helpers(p);
}

// The naming stage: each file in found order, its lines printed and its
// output put in place or dropped, off the writer's way (the names, the close
// and the console's flush take a small file longer than its rows). Why one
// thread: the lines and the outputs in place then follow the found order by
// themselves.
void name_outputs(Pipeline& p) {
  while (const auto next = p.written_files.pop()) name_file(p, **next);
  release_helpers(p);
}

// Lays out the rows of the span's larger pieces as chunks (see Span::chunks).
void plan_chunks(Span& span) {
  span.chunks->clear();
  const PaletteIndex* indices = span.indices;
  for (Piece& piece : span.pieces) {
    piece.chunks = 0;
    if (piece.rows == 0) continue;
    const std::size_t width = piece.file->width;
    const std::size_t pixels = width * piece.rows;
    if (pixels >= kSharedPiecePixels) {
      std::uint8_t* const room = span.words + pcx_row_bound(static_cast<std::size_t>(indices - span.indices));
      piece.chunks = static_cast<std::uint32_t>(span.chunks->add(indices, width, piece.rows, kChunkPixels, room));
    }
    indices += pixels;
  }
}

// The chunks of the spans handed to the writer, as the quantizing stage's
// threads code them: the last kSpans handed (every span the writer may still
// be on), oldest first, since the writer needs them in that order.
struct ChunkHelp {
  PcxRowChunks* handed[kSpans] = {};
  const std::atomic<std::size_t>* spans_read = nullptr;
  std::size_t spans_taken = 0;  // spans the quantizing stage has popped
};

// Codes chunks until none is left or a span waits to be quantized: the
// quantizing stage comes first.
void code_chunks(void* context, std::size_t, unsigned) {
  const ChunkHelp& help = *static_cast<const ChunkHelp*>(context);
  for (PcxRowChunks* chunks : help.handed) {
    if (chunks == nullptr) continue;
    for (;;) {
      if (help.spans_read->load(std::memory_order_relaxed) != help.spans_taken) return;
      if (!chunks->code_next()) break;
    }
  }
}

// The quantizing stage, on the calling thread: the spans in order, through
// the team. While no span waits, the team codes rows for the writer; a team
// without threads of its own leaves them to the writer, since coding them on
// this thread alone measured slower (the reader and the writer keep the other
// cores busy, and each chunk coded here costs the writer a copy).
void quantize_spans(Pipeline& p, ParallelQuantizer* team) {
  const bool share_rows = team != nullptr && team->threads() > 1;
  ChunkHelp help;
  help.spans_read = &p.spans_read;
  for (;;) {
    std::optional<Span*> next = p.read_spans.try_pop();
    if (next) {
      ++help.spans_taken;
    } else {
      p.quantizer_waiting.store(true, std::memory_order_relaxed);
      next = p.read_spans.pop();
      p.quantizer_waiting.store(false, std::memory_order_relaxed);
      if (!next) break;
      ++help.spans_taken;
    }
    Span& span = **next;
    if (span.pixels > 0 && team != nullptr) {
      team->quantize(span.words, span.pixels, span.indices, p.setup.map, p.setup.dither_table,
                     p.setup.settings.no_dither, p.carried.dither_error);
    } else if (span.pixels > 0) {
      quantize_span(span.words, span.pixels, span.indices, p.setup.map, p.setup.dither_table,
                    p.setup.settings.no_dither, p.carried.dither_error);
    }
    if (share_rows) plan_chunks(span);
    p.quantized_spans.push(&span);
    // The span is the writer's now but for its chunks, which the team may
    // code until its run returns, if no span waits.
    std::copy(help.handed + 1, help.handed + kSpans, help.handed);
    help.handed[kSpans - 1] = span.chunks.get();
    if (share_rows && span.chunks->size() > 0 &&
        p.spans_read.load(std::memory_order_relaxed) == help.spans_taken) {
      team->run_tasks(team->threads(), {code_chunks, &help});
    }
  }
  p.quantized_spans.close();
}

// The pipeline's threads but the calling one.
struct Stages {
  std::thread looker;
  std::thread maker;
  std::thread watcher;
  std::thread namer;
  std::thread writer;
  std::thread reader;
  std::thread finishers[kFinishers];
};

// Joins the stages that were started, other than the reader (done or never
// started), with `p` made or not: the writer once it has no more spans to
// wait for, the namer once it has no more files, then the finishers once
// released, then the watcher.
void stop(Pipeline* p, Stages& stages) {
  if (p != nullptr) {
    p->looker_stop.store(true, std::memory_order_relaxed);
    stop_spares(p->spares);
  }
  if (stages.looker.joinable()) stages.looker.join();
  if (stages.maker.joinable()) stages.maker.join();
  if (p != nullptr) p->quantized_spans.close();
  if (stages.writer.joinable()) stages.writer.join();
  if (p != nullptr) p->written_files.close();
  if (stages.namer.joinable()) stages.namer.join();
  if (p != nullptr) release_helpers(*p);
  for (std::thread& finisher : stages.finishers) {
    if (finisher.joinable()) finisher.join();
  }
  if (stages.watcher.joinable()) stages.watcher.join();
}

// The quantizer's team for a run of `threads` threads: the reader, the writer
// and the namer together keep about one core busy, so the team gets the
// others (the calling thread included).
unsigned team_size(unsigned threads) { return threads > 2 ? threads - 1 : threads; }

// How the team shares out its spans. On two cores its second thread shares
// its core with the reader and the writer, so the calling thread's segment
// is the longer one, and a span is cut in two only (four measured slower).
ParallelTuning team_tuning(unsigned threads) {
  ParallelTuning tuning;
  if (threads == 2) {
    tuning.lead_percent = kTwoCoreLeadPercent;
    tuning.segments_per_thread = 1;
  }
  return tuning;
}

}  // namespace

bool run_pipeline(const SearchResult& search, const std::string& output_dir, const RunSetup& setup, RunCarried& carried,
                  unsigned threads, std::FILE* console) {
  assert(threads >= 2);
  std::unique_ptr<Pipeline> p;
  // Before any thread starts; given back once every thread is joined, before
  // `p` goes. The stop signal is named since sigwait needs it blocked.
  const CleanupSignalsBlocked blocked(watcher_stop_signal());
  Stages stages;
  const unsigned team_threads = team_size(threads);
  try {
    const std::size_t pixels = span_pixels(search, team_threads);
    p = std::make_unique<Pipeline>(
        search, output_dir, setup, carried, console, pixels,
        spans_on_huge_pages(search, setup.settings.no_dither, team_threads, kSpans * 3 * pixels),
        files_in_flight(small_files(search) ? kSmallFileSlots : kFilesInFlight));
    for (Span& span : p->spans) p->free_spans.push(&span);
    FileSlot* const first = make_slot(*p);
    if (first == nullptr) throw std::bad_alloc();
    p->free_slots.push(first);
    // A finisher that cannot start leaves fewer; without the watcher or a
    // stage the pipeline cannot run.
    Pipeline& pipe = *p;
    for (std::thread& finisher : stages.finishers) {
      if (!start_thread(carried.thread_starts, finisher, [&pipe] { free_replaced(pipe); })) break;
      ++pipe.finishers;
    }
    // Without the looker the reader's looks find nothing cached, as before.
    if (output_dir.empty() && small_files(search)) {
      start_thread(carried.thread_starts, stages.looker, [&pipe] { look_up_names(pipe); });
    }
    // Made ahead in the current directory only, where outputs go by
    // themselves; without a maker the reader makes every file itself.
    if (output_dir.empty() && outputs_ahead(search, carried.outputs_ahead, pipe.slot_count)) {
      pipe.spares_to_make = search.files.size();
      pipe.spare_mode = first->output.new_file_mode();
      if (!start_thread(carried.thread_starts, stages.maker, [&pipe] { make_spares(pipe); })) pipe.spares_to_make = 0;
    }
    if (!start_thread(carried.thread_starts, stages.watcher, [&pipe] { watch_signals(pipe); })) {
      stop(p.get(), stages);
      return false;
    }
    pipe.watcher = stages.watcher.native_handle();
    pipe.namer = search.files.size() > kNamerFiles;
    if ((pipe.namer && !start_thread(carried.thread_starts, stages.namer, [&pipe] { name_outputs(pipe); })) ||
        !start_thread(carried.thread_starts, stages.writer, [&pipe] { write_spans(pipe); }) ||
        !start_thread(carried.thread_starts, stages.reader, [&pipe] { Reader(pipe).run(); })) {
      stop(p.get(), stages);
      return false;
    }
  } catch (const std::bad_alloc&) {
    stop(p.get(), stages);
    return false;
  }
  // The team is made while the reader reads the first file, so that its
  // threads' start does not hold the first rows up; without memory for a team
  // at all, this thread quantizes alone. Its sleeping workers are joined while
  // the writer writes the last rows.
  std::unique_ptr<ParallelQuantizer> team;
  try {
    team = std::make_unique<ParallelQuantizer>(team_threads, team_tuning(threads), carried.thread_starts);
  } catch (const std::bad_alloc&) {
    team.reset();
  }
  quantize_spans(*p, team.get());
  team.reset();
  stages.reader.join();
  stop(p.get(), stages);
  return true;
}

}  // namespace dorvex
