// dorvex-prep on crafted files that cost much or deceive: each run in a
// child process under a CPU limit, with the child's peak memory measured,
// so that a reader whose cost does not follow the data in the file fails.
// Also the streamed conversion of pictures too large to hold whole, and the
// command line's smaller forms.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "prep/prep_run.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::ScratchDir;

// Far more than these runs need once the cost follows the data, far less
// than any of the crafted files cost a reader that does not bound it.
constexpr long kMemoryBoundKb = 24 * 1024;
constexpr rlim_t kCpuSeconds = 1;

struct Bounded {
  int status = -1;          // the exit status of run_prep, -1 if the child died
  std::string err;          // what it printed on standard error
  long peak_growth_kb = 0;  // peak resident memory over what the child began with
};

// Runs dorvex-prep's command line `args` in a forked child limited to
// `cpu_seconds` of CPU, with `file_limit` bytes as the largest file it may
// write (0: no limit).
Bounded run_bounded(const std::vector<std::string>& args, rlim_t file_limit = 0, rlim_t cpu_seconds = kCpuSeconds) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const rlimit cpu{cpu_seconds, cpu_seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    if (file_limit != 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit size{file_limit, file_limit};
      ::setrlimit(RLIMIT_FSIZE, &size);
    }
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::vector<std::string> all = {"dorvex-prep"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const auto& a : all) argv.push_back(a.c_str());
    char* err_text = nullptr;
    std::size_t err_size = 0;
    std::FILE* err = open_memstream(&err_text, &err_size);
    std::FILE* out = std::fopen("/dev/null", "w");
    const int status = run_prep(static_cast<int>(argv.size()), argv.data(), out, err);
    std::fclose(err);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const std::string report = std::to_string(status) + " " + std::to_string(after.ru_maxrss - before.ru_maxrss) +
                               "\n" + std::string(err_text, err_size);
    const ssize_t written = ::write(pipe_fds[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  Bounded b;
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    ADD_FAILURE() << "the child died (signal " << (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0)
                  << "; SIGXCPU is " << SIGXCPU << ": more than " << cpu_seconds << " s of CPU)";
    return b;
  }
  const std::size_t line = report.find('\n');
  std::sscanf(report.c_str(), "%d %ld", &b.status, &b.peak_growth_kb);
  b.err = report.substr(line + 1);
  return b;
}

// --- PNG files, chunk by chunk ------------------------------------------

void put_u32be(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& png, const char* kind, const Bytes& data) {
  put_u32be(png, static_cast<std::uint32_t>(data.size()));
  Bytes body(kind, kind + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put_u32be(png, static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG file: IHDR of the given fields, `extra` chunks (already coded), one
// IDAT chunk of `idat`, IEND.
Bytes png_file(std::uint32_t width, std::uint32_t height, int depth, int color_type, bool interlaced, const Bytes& idat,
               const Bytes& extra = {}) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_u32be(ihdr, width);
  put_u32be(ihdr, height);
  for (const int v : {depth, color_type, 0, 0, interlaced ? 1 : 0}) ihdr.push_back(static_cast<std::uint8_t>(v));
  put_chunk(png, "IHDR", ihdr);
  png.insert(png.end(), extra.begin(), extra.end());
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", {});
  return png;
}

// The zlib stream of `raw`.
Bytes deflated(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

// The zlib stream of `raw` followed by `mebibytes` MiB of zero bytes,
// coded without ever holding the zeros: after a full flush the coder starts
// afresh, so every further MiB of zeros codes to the same bytes.
Bytes deflated_with_zeros(const Bytes& raw, unsigned mebibytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes out;
  const auto feed = [&](const Bytes& in, int flush) {
    Bytes piece(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(piece.size());
    deflate(&z, flush);
    piece.erase(piece.end() - static_cast<std::ptrdiff_t>(z.avail_out), piece.end());
    return piece;
  };
  out = feed(raw, Z_FULL_FLUSH);
  const Bytes zeros(1u << 20, 0);
  const Bytes mib = feed(zeros, Z_FULL_FLUSH);
  EXPECT_EQ(feed(zeros, Z_FULL_FLUSH), mib);
  for (unsigned k = 2; k < mebibytes; ++k) out.insert(out.end(), mib.begin(), mib.end());
  out.insert(out.end(), mib.begin(), mib.end());
  const Bytes end = feed({}, Z_FINISH);
  out.insert(out.end(), end.begin(), end.end());
  deflateEnd(&z);
  return out;
}

// --- JPEG files, coded here ---------------------------------------------

enum class Coding { arithmetic, arithmetic_restarts, progressive };

// A `width` x `height` RGB JPEG file, arithmetic-coded (with a restart
// marker after each row of blocks, or none) or progressive (Huffman-coded): random pixels above row `flat_from`, mid
// gray from there down.
Bytes coded_jpeg(unsigned width, unsigned height, unsigned flat_from, Coding coding = Coding::arithmetic) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  if (coding != Coding::progressive) {
    c.arith_code = TRUE;
    if (coding == Coding::arithmetic_restarts) c.restart_in_rows = 1;
  } else {
    jpeg_simple_progression(&c);
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(std::size_t{width} * 3);
  std::uint32_t seed = 1;
  while (c.next_scanline < height) {
    for (JSAMPLE& s : row) {
      seed = seed * 1103515245u + 12345u;
      s = c.next_scanline >= flat_from ? 128 : static_cast<JSAMPLE>(seed >> 16);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  Bytes file(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return file;
}

// `jpeg` with its scan cut to its first quarter, then an EOI marker.
Bytes cut_scan(const Bytes& jpeg) {
  std::size_t sos = 0;
  while (!(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA)) ++sos;
  const std::size_t data = sos + 2 + (jpeg[sos + 2] << 8 | jpeg[sos + 3]);
  Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(data + (jpeg.size() - 2 - data) / 4));
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  return cut;
}

// `jpeg` up to its `scans`-th scan (SOS marker), then an EOI marker.
Bytes first_scans(const Bytes& jpeg, int scans) {
  std::size_t at = 0;
  for (int seen = 0; seen <= scans; ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA) ++seen;
  }
  Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at - 1));
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  return cut;
}

// `jpeg` with the frame (SOF) stating `width` x `height`.
Bytes with_frame(Bytes jpeg, unsigned width, unsigned height) {
  std::size_t sof = 0;
  while (!(jpeg[sof] == 0xFF && jpeg[sof + 1] >= 0xC0 && jpeg[sof + 1] <= 0xCF && jpeg[sof + 1] != 0xC4 &&
           jpeg[sof + 1] != 0xC8 && jpeg[sof + 1] != 0xCC)) {
    ++sof;
  }
  jpeg[sof + 5] = static_cast<std::uint8_t>(height >> 8);
  jpeg[sof + 6] = static_cast<std::uint8_t>(height & 0xFF);
  jpeg[sof + 7] = static_cast<std::uint8_t>(width >> 8);
  jpeg[sof + 8] = static_cast<std::uint8_t>(width & 0xFF);
  return jpeg;
}

// The pixels libjpeg decodes from `jpeg`, RGB rows top first.
Bytes libjpeg_pixels(const Bytes& jpeg) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr errors{};
  d.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  Bytes pixels(std::size_t{d.output_width} * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW rows[1] = {pixels.data() + std::size_t{d.output_scanline} * d.output_width * 3};
    jpeg_read_scanlines(&d, rows, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return pixels;
}

// The words of a 16-bit uncompressed TGA file as dorvex-prep writes it, rows
// top first; empty if its header is not that form.
std::vector<std::uint16_t> tga_words(const Bytes& tga) {
  if (tga.size() < 18 || tga[2] != 2 || tga[16] != 16) return {};
  const std::size_t width = tga[12] | tga[13] << 8, height = tga[14] | tga[15] << 8;
  if (tga.size() != 18 + 2 * width * height) return {};
  std::vector<std::uint16_t> words(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    const std::size_t from = (tga[17] & 0x20) != 0 ? y : height - 1 - y;
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t at = 18 + 2 * (from * width + x);
      words[y * width + x] = static_cast<std::uint16_t>((tga[at] | tga[at + 1] << 8) & 0x7FFF);
    }
  }
  return words;
}

// The word of each RGB pixel, the nearest 5-bit level of each channel.
std::vector<std::uint16_t> nearest_words(const Bytes& rgb) {
  std::vector<std::uint16_t> words;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const auto level = [](unsigned v) { return (62 * v + 255) / 510; };
    words.push_back(static_cast<std::uint16_t>(level(rgb[i]) << 10 | level(rgb[i + 1]) << 5 | level(rgb[i + 2])));
  }
  return words;
}

// --- The crafted files --------------------------------------------------

struct Crafted {
  std::string name;
  Bytes bytes;
  std::string text;  // the one line after "dorvex-prep: NAME: "
};

TEST(PrepLimits, CraftedFilesAreRefusedAtTheCostOfTheirData) {
  const Bytes noise = coded_jpeg(64, 48, 48);
  const Bytes progressive = coded_jpeg(64, 48, 48, Coding::progressive);
  const Bytes tiny_idat = deflated(Bytes(10, 0));
  const Bytes two_colors = [] {
    Bytes plte;
    put_chunk(plte, "PLTE", {255, 0, 0, 0, 255, 0});
    return plte;
  }();
  const std::string ends = "file ends before its image data does";
  const std::vector<Crafted> cases = {
      {"arith_cut.jpg", cut_scan(noise), ends},
      {"arith_cut_big.jpg", with_frame(cut_scan(noise), 8192, 4096), ends},
      // Whole scans, but not every one the progression needs.
      {"progressive_cut.jpg", first_scans(progressive, 3), ends},
      // libjpeg holds a progressive picture whole: 8192 x 4096 would take
      // 100 MB, for a file of 3 kB.
      {"progressive_big.jpg", with_frame(progressive, 8192, 4096), ends},
      {"interlaced.png", png_file(5000, 5000, 16, 6, true, tiny_idat), ends},
      {"plain.png", png_file(5000, 5000, 16, 6, false, tiny_idat), ends},
      {"index.png", png_file(4, 1, 8, 3, false, deflated({0, 0, 1, 2, 3}), two_colors),
       "damaged PNG file (palette index beyond the PLTE)"},
  };
  ScratchDir dir;
  for (const Crafted& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir.file(c.name), c.bytes);
    const Bounded r = run_bounded({"-o", dir.file("out"), dir.file(c.name)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dorvex-prep: " + dir.file(c.name) + ": " + c.text + "\n");
    EXPECT_LT(r.peak_growth_kb, kMemoryBoundKb);
    EXPECT_FALSE(test::file_exists(dir.file("out/" + c.name.substr(0, c.name.find('.')) + ".tga")));
  }
}

TEST(PrepLimits, ImageDataBeyondTheLastRowIsNotInflated) {
  Bytes rows;
  for (unsigned y = 0; y < 16; ++y) {
    rows.push_back(0);  // filter: none
    for (unsigned x = 0; x < 48; ++x) rows.push_back(static_cast<std::uint8_t>(x * 5 + y * 16));
  }
  ScratchDir dir;
  // 2 MB of file whose image data inflates to 2 GiB.
  test::write_file(dir.file("bomb.png"), png_file(16, 16, 8, 2, false, deflated_with_zeros(rows, 2048)));
  const Bounded r = run_bounded({"-o", dir.path(), dir.file("bomb.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.peak_growth_kb, kMemoryBoundKb);
  Bytes rgb;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 49 != 0) rgb.push_back(rows[i]);
  }
  EXPECT_EQ(tga_words(test::read_file(dir.file("bomb.tga"))), nearest_words(rgb));
}

TEST(PrepLimits, ArithmeticJpegWithAFlatEndIsWholeAndRead) {
  // The coder writes nothing for the flat bottom rows, so the decoder meets
  // the end of the data well before the last row: no damage. Restart
  // markers end each row of blocks' data, flat or not, just as early.
  struct Case {
    unsigned height, flat_from;
    Coding coding;
  };
  ScratchDir dir;
  for (const Case& c : std::vector<Case>{{48, 48, Coding::arithmetic},
                                         {480, 240, Coding::arithmetic},
                                         {480, 0, Coding::arithmetic},
                                         {480, 480, Coding::arithmetic_restarts},
                                         {480, 240, Coding::arithmetic_restarts}}) {
    SCOPED_TRACE(std::to_string(c.height) + " rows, flat from " + std::to_string(c.flat_from) +
                 (c.coding == Coding::arithmetic_restarts ? ", restarts" : ""));
    const Bytes jpeg = coded_jpeg(64, c.height, c.flat_from, c.coding);
    test::write_file(dir.file("a.jpg"), jpeg);
    const Bounded r = run_bounded({"-o", dir.path(), dir.file("a.jpg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tga_words(test::read_file(dir.file("a.tga"))), nearest_words(libjpeg_pixels(jpeg)));
  }
  // Cut short, a file with restart markers is refused too.
  const Bytes restarts = coded_jpeg(64, 48, 48, Coding::arithmetic_restarts);
  test::write_file(dir.file("cut.jpg"), cut_scan(restarts));
  const Bounded r = run_bounded({"-o", dir.path(), dir.file("cut.jpg")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cut.jpg: "), std::string::npos) << r.err;
  EXPECT_FALSE(test::file_exists(dir.file("cut.tga")));
}

TEST(PrepLimits, PicturesTooLargeToHoldWholeAreStreamed) {
  // 8200 x 4100 pixels (above the 33,554,432 a whole image may have), of
  // 1-bit gray stripes; run-length coded, the output is small too.
  constexpr std::uint32_t kW = 8200, kH = 4100;
  Bytes raw;
  for (std::uint32_t y = 0; y < kH; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < kW / 8; ++x) raw.push_back(y % 3 == 0 ? 0xF0 : 0x0F);
  }
  ScratchDir dir;
  test::write_file(dir.file("big.png"), png_file(kW, kH, 1, 0, false, deflated(raw)));
  // Not a bound on the CPU: room for a sanitizer's build.
  const Bounded r = run_bounded({"--rle", "-o", dir.path(), dir.file("big.png")}, 0, 60);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.peak_growth_kb, kMemoryBoundKb);
  const Bytes tga = test::read_file(dir.file("big.tga"));
  ASSERT_GE(tga.size(), 18u);
  EXPECT_EQ(Bytes(tga.begin(), tga.begin() + 18),
            (Bytes{0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, kW & 0xFF, kW >> 8, kH & 0xFF, kH >> 8, 16, 0x20}));
  // Each row: its 8200 pixels in runs of four, 2050 packets of 3 bytes.
  EXPECT_EQ(tga.size(), 18u + std::size_t{kH} * 2050 * 3);
  EXPECT_EQ(Bytes(tga.begin() + 18, tga.begin() + 24), (Bytes{0x83, 0xFF, 0xFF, 0x83, 0x00, 0x80}));

  // An interlaced one is held whole, so that limit stays.
  const Bytes interlaced = png_file(8193, 4096, 1, 0, true, Bytes(8192, 0));
  test::write_file(dir.file("wide.png"), interlaced);
  const Bounded w = run_bounded({"-o", dir.path(), dir.file("wide.png")});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err, "dorvex-prep: " + dir.file("wide.png") +
                       ": interlaced PNG image too large (one is held whole: at most 33,554,432 pixels)\n");
}

// A 2 x 2 TGA header of `depth` bits a pixel and `descriptor`, then `pixels`.
Bytes tga_2x2(std::uint8_t depth, std::uint8_t descriptor, const Bytes& pixels) {
  Bytes b(18, 0);
  b[2] = 2;  // true-color
  b[12] = b[14] = 2;
  b[16] = depth;
  b[17] = descriptor;
  for (const std::uint8_t v : pixels) b.push_back(v);
  return b;
}

TEST(PrepLimits, BottomFirstTgaStaysBottomFirst) {
  // Bottom row red, green; top row blue, white (24-bit pixels are BGR).
  const Bytes input = tga_2x2(24, 0x00, {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255});
  ScratchDir dir;
  test::write_file(dir.file("in.tga"), input);
  const Bounded r = run_bounded({"-o", dir.file("out"), dir.file("in.tga")});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes red_green = {0x00, 0xFC, 0xE0, 0x83}, blue_white = {0x1F, 0x80, 0xFF, 0xFF};
  Bytes bottom_first = red_green, top_first = blue_white;
  for (const std::uint8_t v : blue_white) bottom_first.push_back(v);
  for (const std::uint8_t v : red_green) top_first.push_back(v);
  EXPECT_EQ(test::read_file(dir.file("out/in.tga")), tga_2x2(16, 0x00, bottom_first));
  // dorvex makes of it what it makes of the same picture stored top first.
  ::mkdir(dir.file("top").c_str(), 0777);
  test::write_file(dir.file("top/in.tga"), tga_2x2(16, 0x20, top_first));
  for (const char* folder : {"out", "top"}) test::run_dorvex({"in.tga"}, test::in_dir(dir.file(folder)));
  const Bytes pcx = test::read_file(dir.file("top/IN.pcx"));
  EXPECT_GT(pcx.size(), 128u + 769u);
  EXPECT_EQ(test::read_file(dir.file("out/IN.pcx")), pcx);
}

TEST(PrepLimits, SlipsHaveTheirTrueReasons) {
  ScratchDir dir;
  // A text palette over 1 MiB, of a single color.
  std::string long_palette = "GIMP Palette\n";
  while (long_palette.size() <= 1048576) long_palette += "# a comment line of the palette\n";
  long_palette += "1 2 3\n";
  test::write_file(dir.file("long.gpl"), Bytes(long_palette.begin(), long_palette.end()));
  const Bounded p = run_bounded({"-o", dir.path(), dir.file("long.gpl")});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "dorvex-prep: " + dir.file("long.gpl") + ": text palette file longer than 1,048,576 bytes\n");

  // An output beyond the largest file the process may write.
  std::string ppm = "P6\n64 64\n255\n";
  ppm.append(64 * 64 * 3, 'x');
  test::write_file(dir.file("in.ppm"), Bytes(ppm.begin(), ppm.end()));
  const Bounded w = run_bounded({"-o", dir.file("out"), dir.file("in.ppm")}, 4096);
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err,
            "dorvex-prep: " + dir.file("in.ppm") + ": cannot write " + dir.file("out/in.tga") + ": File too large\n");

  // The palette PNG refused above, with all four of its colors given, is
  // read: the refusal was the index's.
  Bytes four;
  put_chunk(four, "PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  test::write_file(dir.file("index.png"), png_file(4, 1, 8, 3, false, deflated({0, 0, 1, 2, 3}), four));
  const Bounded i = run_bounded({"-o", dir.path(), dir.file("index.png")});
  EXPECT_EQ(i.status, 0) << i.err;
  EXPECT_EQ(tga_words(test::read_file(dir.file("index.tga"))),
            (std::vector<std::uint16_t>{0x7C00, 0x03E0, 0x001F, 0x7FFF}));
}

TEST(PrepLimits, CommandLineForms) {
  ScratchDir dir;
  // Three pixels, the middle one transparent.
  std::string pam = "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  pam += std::string("\x00\x00\x00\xFF\x12\x34\x56\x00\xFF\xFF\xFF\xFF", 12);
  test::write_file(dir.file("odd.pam"), Bytes(pam.begin(), pam.end()));
  // -oDIR glued as getopt takes it, and a background given as #RRGGBB.
  const Bounded r = run_bounded({"-o" + dir.file("glued"), "--background", "#FF8000", dir.file("odd.pam")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "dorvex-prep: " + dir.file("odd.pam") +
                       ": note: odd width; dorvex keeps an even number of columns and drops the last column of "
                       "every row\n");
  EXPECT_EQ(tga_words(test::read_file(dir.file("glued/odd.tga"))),
            (std::vector<std::uint16_t>{0x0000, 31 << 10 | 16 << 5, 0x7FFF}));
  const Bounded bad = run_bounded({"--background", "#FF80", dir.file("odd.pam")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "dorvex-prep: bad color '#FF80' (six hexadecimal digits, RRGGBB)\n");
}

}  // namespace
}  // namespace dorvex
