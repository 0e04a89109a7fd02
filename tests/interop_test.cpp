// Interoperability with independent tools: the PCX files dorvex writes must
// decode in netpbm, ImageMagick and Pillow to the colors of their palette
// indices, with the palette exactly as written; and those tools must see the
// same color levels in the same places of a TGA file as dorvex's reader.
//
// Without a tool its tests are skipped, saying why; in CI (CI=true) a missing
// tool fails them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "palette/default_palette.hpp"
#include "palette/nearest_map.hpp"
#include "support/image_tools.hpp"
#include "support/test_support.hpp"
#include "support/tga_fixtures.hpp"

namespace dorvex {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ScratchDir;
using test::TgaParts;
using test::Words;

// ---------------------------------------------------------------------------
// A representative batch of outputs.

struct Output {
  std::string path;
  Bytes palette;  // the 768 bytes its trailer must hold
};

// A palette no tool would sort into: values that are not multiples of 4, no
// order, and a block of duplicate entries.
Bytes scrambled_palette() {
  Bytes p(768);
  for (unsigned n = 0; n < 256; ++n) {
    p[3 * n] = static_cast<std::uint8_t>((n * 37 + 11) % 256);
    p[3 * n + 1] = static_cast<std::uint8_t>((n * 101 + 3) % 256);
    p[3 * n + 2] = static_cast<std::uint8_t>(255 - n);
  }
  for (unsigned n = 200; n < 210; ++n) {
    p[3 * n] = 17;
    p[3 * n + 1] = 130;
    p[3 * n + 2] = 251;
  }
  return p;
}

// A minimal PCX file holding `palette`: a 2 x 1 image and the trailer.
Bytes palette_file(const Bytes& palette) {
  Bytes f(128, 0);
  f[0] = 10;
  f[1] = 5;
  f[2] = 1;
  f[3] = 8;
  f[8] = 1;   // xmax 1
  f[65] = 1;  // one plane
  f[66] = 2;  // bytes per line
  f[68] = 1;  // color palette
  f.push_back(0xC2);
  f.push_back(0);
  f.push_back(12);
  f.insert(f.end(), palette.begin(), palette.end());
  return f;
}

void write_parts(const std::string& path, const TgaParts& parts) { test::write_file(path, test::make_tga_file(parts)); }

struct Batch {
  ScratchDir dir;
  std::vector<Output> outputs;
  std::string reuse_console;  // console of the run that took its palette from an output
};

std::vector<std::string> pcx_files_in(const std::string& dir) {
  std::vector<std::string> paths;
  for (const std::string& name : test::list_dir(dir)) {
    if (name.size() > 4 && name.substr(name.size() - 4) == ".pcx") paths.push_back(dir + "/" + name);
  }
  return paths;
}

// The bundled samples plus fixtures for the corners of the format (odd and
// wide images, both row orders, runs longer than 63, single pixels of
// indices 192 and above, compressed and color-mapped input), converted
// dithered, plainly, with a scrambled imported palette, and with a palette
// taken from one of the outputs.
const Batch& batch() {
  // Made once for all the tests, and removed with its scratch directory when
  // the test program ends.
  static const std::unique_ptr<const Batch> made([] {
    auto b = std::make_unique<Batch>();
    const std::string in = b->dir.file("in");
    fs::create_directory(in);
    for (const auto& entry : fs::directory_iterator(DORVEX_SOURCE_DIR "/samples")) {
      fs::copy_file(entry.path(), in + "/" + entry.path().filename().string());
    }
    write_parts(in + "/odd.tga", [] {
      TgaParts p = test::tga_parts(33, 21, 15, 0x00, test::sample_words(33, 21, 15, 1));
      p.fields.id_length = 5;
      return p;
    }());
    write_parts(in + "/wide.tga", test::tga_parts(700, 12, 16, 0x20, test::sample_words(700, 12, 16, 2)));
    {
      // White (index 255 in the built-in palette) in runs of 140, 64 and 63,
      // and alone between black pixels.
      Words w;
      for (unsigned x = 0; x < 140; ++x) w.push_back(0x7FFF);
      for (unsigned x = 0; x < 140; ++x) w.push_back(x < 64 ? 0x7FFF : (x < 76 ? 0x0000 : (x < 139 ? 0x7FFF : 0)));
      for (unsigned x = 0; x < 140; ++x) w.push_back(x % 2 ? 0x7FFF : 0x0000);
      write_parts(in + "/runs.tga", test::tga_parts(140, 3, 16, 0x20, w));
    }
    write_parts(in + "/packed.tga", test::tga_parts(64, 40, 16, 0x08, test::sample_words(64, 40, 16, 3), true));
    {
      TgaParts p = test::tga_parts(30, 20, 16, 0x20, test::sample_words(30, 20, 16, 4));
      p.color_map_type = 1;
      p.color_map_length = 16;
      p.color_map_entry_bits = 24;
      p.color_map = Bytes(48, 0x99);
      write_parts(in + "/mapped.tga", p);
    }
    test::write_file(b->dir.file("scrambled.pcx"), palette_file(scrambled_palette()));

    const std::string pattern = in + "/*.tga";
    const struct {
      const char* dir;
      std::vector<std::string> switches;
      Bytes palette;
    } runs[] = {
        {"dithered", {}, test::default_palette_bytes()},
        {"plain", {"-nd"}, test::default_palette_bytes()},
        {"scrambled", {"-f" + b->dir.file("scrambled.pcx"), "-nd"}, scrambled_palette()},
        {"scrambled_dithered", {"-f" + b->dir.file("scrambled.pcx")}, scrambled_palette()},
        {"reused", {"-f" + b->dir.file("plain/SPHERES.pcx")}, test::default_palette_bytes()},
    };
    for (const auto& run : runs) {
      const std::string out = b->dir.file(run.dir);
      fs::create_directory(out);
      std::vector<std::string> args = {pattern};
      args.insert(args.end(), run.switches.begin(), run.switches.end());
      const auto r = test::run_dorvex(args, test::in_dir(out));
      if (std::string(run.dir) == "reused") b->reuse_console = r.out;
      for (const std::string& path : pcx_files_in(out)) b->outputs.push_back({path, run.palette});
    }
    return b;
  }());
  return *made;
}

constexpr std::size_t kFilesPerRun = 8;  // 3 samples + 5 fixtures

// Compares a decoded RGB image with the colors of the palette indices of our
// own decoding of the same file; returns an empty string if they agree.
std::string compare_colors(const test::RgbImage& img, const test::DecodedPcx& pcx, const Bytes& palette) {
  std::ostringstream why;
  if (img.width != pcx.width || img.height != pcx.height) {
    why << "size " << img.width << "x" << img.height << ", not " << pcx.width << "x" << pcx.height;
    return why.str();
  }
  std::size_t wrong = 0;
  for (unsigned y = 0; y < pcx.height; ++y) {
    for (unsigned x = 0; x < pcx.width; ++x) {
      const unsigned index = pcx.rows[y][x];
      const auto got = img.pixel(x, y);
      const std::array<unsigned, 3> want = {palette[3 * index] * img.maxval / 255u,
                                            palette[3 * index + 1] * img.maxval / 255u,
                                            palette[3 * index + 2] * img.maxval / 255u};
      if (got != want && wrong++ == 0) {
        why << "pixel (" << x << "," << y << ") index " << index << " is (" << got[0] << "," << got[1] << "," << got[2]
            << "), palette says (" << want[0] << "," << want[1] << "," << want[2] << ")";
      }
    }
  }
  if (wrong) why << "; " << wrong << " pixels wrong";
  return why.str();
}

// Runs `check` on every output of the batch after checking it with our own
// decoder.
template <typename Check>
void for_each_output(Check check) {
  const Batch& b = batch();
  ASSERT_EQ(b.outputs.size(), 5 * kFilesPerRun);
  for (const Output& o : b.outputs) {
    SCOPED_TRACE(o.path);
    const Bytes file = test::read_file(o.path);
    const auto pcx = test::decode_pcx(file);
    ASSERT_TRUE(pcx.has_value());
    Bytes trailer = {12};
    trailer.insert(trailer.end(), o.palette.begin(), o.palette.end());
    ASSERT_EQ(pcx->trailer, trailer);
    ScratchDir work;
    check(o, *pcx, work.path());
  }
}

TEST(PcxInterop, NetpbmDecodesEveryOutputToItsPaletteColors) {
  DORVEX_REQUIRE_TOOL(test::netpbm("pcxtoppm"), "netpbm");
  for_each_output([](const Output& o, const test::DecodedPcx& pcx, const std::string& work) {
    const auto img = test::decode_with_netpbm("pcxtoppm", o.path, work);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(compare_colors(*img, pcx, o.palette), "");
  });
}

TEST(PcxInterop, ImageMagickDecodesEveryOutputToItsPaletteColorsAndKeepsThePalette) {
  DORVEX_REQUIRE_TOOL(test::imagemagick(), "imagemagick");
  for_each_output([](const Output& o, const test::DecodedPcx& pcx, const std::string& work) {
    const auto img = test::decode_with_imagemagick(o.path, work);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(compare_colors(*img, pcx, o.palette), "");
    const auto colormap = test::imagemagick_colormap(o.path);
    ASSERT_TRUE(colormap.has_value());
    EXPECT_TRUE(*colormap == o.palette) << "ImageMagick's color map differs (" << colormap->size() << " bytes)";
  });
}

TEST(PcxInterop, PillowReadsEveryOutputAsItsIndicesAndPalette) {
  DORVEX_REQUIRE_TOOL(test::pillow(), "python3-pil");
  for_each_output([](const Output& o, const test::DecodedPcx& pcx, const std::string& work) {
    const auto img = test::decode_with_pillow(o.path, work);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->mode, "P");
    EXPECT_TRUE(img->palette == o.palette) << "Pillow's palette differs (" << img->palette.size() << " bytes)";
    Bytes indices;
    for (const Bytes& row : pcx.rows) indices.insert(indices.end(), row.begin(), row.end());
    EXPECT_TRUE(img->indices == indices) << "Pillow's indices differ";
    EXPECT_EQ(compare_colors(img->rgb, pcx, o.palette), "");
  });
}

TEST(PcxInterop, OutputServesAsThePaletteSourceOfALaterRun) {
  const Batch& b = batch();
  EXPECT_NE(b.reuse_console.find("Using palette from PCX file.\n"), std::string::npos) << b.reuse_console;
  const Bytes source = test::read_file(b.dir.file("plain/SPHERES.pcx"));
  const Bytes source_palette(source.end() - 768, source.end());
  std::size_t reused = 0;
  for (const Output& o : b.outputs) {
    if (o.path.find("/reused/") == std::string::npos) continue;
    ++reused;
    const Bytes file = test::read_file(o.path);
    EXPECT_TRUE(Bytes(file.end() - 768, file.end()) == source_palette) << o.path;
  }
  EXPECT_EQ(reused, kFilesPerRun);
}

TEST(PcxInterop, PaletteFileWrittenByPillowServesAsPaletteSource) {
  DORVEX_REQUIRE_TOOL(test::pillow(), "python3-pil");
  ScratchDir dir;
  // Pillow writes a 16 x 16 palette image with the scrambled palette.
  const Bytes palette = scrambled_palette();
  test::write_file(dir.file("pal.bin"), palette);
  const test::ToolResult made =
      test::run_tool(test::pillow(), {"-c",
                                      "import sys\nfrom PIL import Image\n"
                                      "im = Image.frombytes('P', (16, 16), bytes(range(256)))\n"
                                      "im.putpalette(open(sys.argv[1], 'rb').read())\n"
                                      "im.save(sys.argv[2])\n",
                                      dir.file("pal.bin"), dir.file("pillow.pcx")});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const Bytes pillow_file = test::read_file(dir.file("pillow.pcx"));
  ASSERT_TRUE(Bytes(pillow_file.end() - 768, pillow_file.end()) == palette);

  write_parts(dir.file("pic.tga"), test::tga_parts(40, 30, 16, 0x20, test::sample_words(40, 30, 16, 8)));
  const auto r = test::run_dorvex({"pic.tga", "-fpillow.pcx", "-nd"}, test::in_dir(dir.path()));
  EXPECT_NE(r.out.find("Using palette from PCX file.\n"), std::string::npos) << r.out;
  const Bytes out = test::read_file(dir.file("PIC.pcx"));
  EXPECT_TRUE(Bytes(out.end() - 768, out.end()) == palette);
  const auto pcx = test::decode_pcx(out);
  ASSERT_TRUE(pcx.has_value());
  const auto img = test::decode_with_pillow(dir.file("PIC.pcx"), dir.path());
  ASSERT_TRUE(img.has_value());
  EXPECT_TRUE(img->palette == palette);
  EXPECT_EQ(compare_colors(img->rgb, *pcx, palette), "");
}

// ---------------------------------------------------------------------------
// TGA fixtures read by dorvex and by the tools.

enum Reader : unsigned { kNetpbm = 1, kMagick = 2, kPillow = 4, kAll = 7 };
enum class Form { plain, packets, packets_within_rows };

struct TgaFixture {
  const char* name;
  std::uint16_t width, height;
  std::uint8_t depth, descriptor, id_length;
  Form form;
  bool color_map;
  bool footer;
  // Readers that handle this kind of file at all. Pillow reads no 15-bit
  // files and no packets that run across rows; ImageMagick and Pillow take a
  // color map in a true-color file for a palette.
  unsigned readers;
};

const TgaFixture kTgaFixtures[] = {
    {"T16ODD.TGA", 33, 20, 16, 0x20, 9, Form::plain, false, false, kAll},
    {"B15.TGA", 32, 17, 15, 0x00, 0, Form::plain, false, false, kNetpbm | kMagick},
    {"B16X08.TGA", 7, 5, 16, 0x08, 2, Form::plain, false, false, kAll},
    {"RLEX.TGA", 21, 13, 16, 0x20, 0, Form::packets, false, false, kNetpbm | kMagick},
    {"RLEROW.TGA", 41, 10, 16, 0x00, 4, Form::packets_within_rows, false, false, kAll},
    {"RLE15.TGA", 64, 32, 15, 0x00, 0, Form::packets, false, false, kNetpbm | kMagick},
    {"RLE16B.TGA", 150, 9, 16, 0x08, 1, Form::packets, false, false, kNetpbm | kMagick},
    {"MAP.TGA", 12, 9, 16, 0x20, 3, Form::plain, true, false, kNetpbm},
    {"RLEMAP.TGA", 13, 9, 15, 0x00, 0, Form::packets, true, false, kNetpbm},
    {"FOOT.TGA", 10, 6, 16, 0x00, 0, Form::packets_within_rows, false, true, kAll},
};

Bytes fixture_file(const TgaFixture& f) {
  const Words words = test::sample_words(f.width, f.height, f.depth, f.width * 31u + f.height * 7u + f.depth);
  TgaParts p = test::tga_parts(f.width, f.height, f.depth, f.descriptor, words);
  p.fields.id_length = f.id_length;
  if (f.form != Form::plain) {
    p.fields.image_type = 10;
    p.data = test::packet_bytes(test::pack_words(words, 128, f.form == Form::packets_within_rows ? f.width : 0));
  }
  if (f.color_map) {
    p.color_map_type = 1;
    p.color_map_length = 7;
    p.color_map_entry_bits = 24;
    p.color_map = Bytes(21, 0x5A);
  }
  const Bytes bare = test::make_tga_file(p);
  if (f.footer) p.tail = test::tga2_extension_and_footer(static_cast<std::uint32_t>(bare.size()));
  return test::make_tga_file(p);
}

// Compares the levels `img` shows with the rows dorvex's reader delivers.
std::string compare_levels(const test::RgbImage& img, const std::vector<Words>& rows, unsigned width) {
  std::ostringstream why;
  if (img.width != width || img.height != rows.size()) {
    why << "size " << img.width << "x" << img.height << ", not " << width << "x" << rows.size();
    return why.str();
  }
  std::size_t wrong = 0;
  for (unsigned y = 0; y < rows.size(); ++y) {
    for (unsigned x = 0; x < rows[y].size(); ++x) {
      const unsigned w = rows[y][x];
      const std::array<unsigned, 3> want = {(w >> 10) & 31u, (w >> 5) & 31u, w & 31u};
      const auto s = img.pixel(x, y);
      const std::array<unsigned, 3> got = {test::to_level(s[0], img.maxval), test::to_level(s[1], img.maxval),
                                           test::to_level(s[2], img.maxval)};
      if (got != want && wrong++ == 0) {
        why << "pixel (" << x << "," << y << ") levels (" << got[0] << "," << got[1] << "," << got[2]
            << "), dorvex reads (" << want[0] << "," << want[1] << "," << want[2] << ")";
      }
    }
  }
  if (wrong) why << "; " << wrong << " pixels differ";
  return why.str();
}

template <typename Decode>
void compare_tga_reader(unsigned reader, Decode decode) {
  std::size_t compared = 0;
  for (const TgaFixture& f : kTgaFixtures) {
    if (!(f.readers & reader)) continue;
    SCOPED_TRACE(f.name);
    ScratchDir dir;
    const std::string path = dir.file(f.name);
    test::write_file(path, fixture_file(f));
    const auto ours = test::read_with_library(path);
    ASSERT_TRUE(ours.has_value());
    const std::optional<test::RgbImage> theirs = decode(path, dir.path());
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(compare_levels(*theirs, *ours, f.width), "");
    ++compared;
  }
  EXPECT_GE(compared, 4u);
}

TEST(TgaInterop, NetpbmSeesTheLevelsDorvexReads) {
  DORVEX_REQUIRE_TOOL(test::netpbm("tgatoppm"), "netpbm");
  compare_tga_reader(kNetpbm, [](const std::string& path, const std::string& work) {
    return test::decode_with_netpbm("tgatoppm", path, work);
  });
}

TEST(TgaInterop, ImageMagickSeesTheLevelsDorvexReads) {
  DORVEX_REQUIRE_TOOL(test::imagemagick(), "imagemagick");
  compare_tga_reader(kMagick, [](const std::string& path, const std::string& work) {
    return test::decode_with_imagemagick(path, work);
  });
}

TEST(TgaInterop, PillowSeesTheLevelsDorvexReads) {
  DORVEX_REQUIRE_TOOL(test::pillow(), "python3-pil");
  compare_tga_reader(kPillow, [](const std::string& path, const std::string& work) -> std::optional<test::RgbImage> {
    auto img = test::decode_with_pillow(path, work);
    if (!img) return std::nullopt;
    return img->rgb;
  });
}

// The plain-match index of every pixel, from levels an independent tool decoded.
std::vector<Bytes> expected_indices(const test::RgbImage& img, unsigned even_width) {
  WorkingPalette palette;
  build_default_palette(palette);
  InverseColorMap map;
  build_inverse_map_exhaustive(palette, map);
  std::vector<Bytes> rows;
  for (unsigned y = 0; y < img.height; ++y) {
    Bytes row;
    for (unsigned x = 0; x < even_width; ++x) {
      const auto s = img.pixel(x, y);
      const unsigned color = test::to_level(s[0], img.maxval) << 10 | test::to_level(s[1], img.maxval) << 5 |
                             test::to_level(s[2], img.maxval);
      row.push_back(map.entries[color]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(TgaInterop, PlainMatchOfEveryFixtureFollowsTheLevelsNetpbmSees) {
  DORVEX_REQUIRE_TOOL(test::netpbm("tgatoppm"), "netpbm");
  for (const TgaFixture& f : kTgaFixtures) {
    SCOPED_TRACE(f.name);
    ScratchDir dir;
    test::write_file(dir.file(f.name), fixture_file(f));
    const auto r = test::run_dorvex({f.name, "-nd"}, test::in_dir(dir.path()));
    const std::string out_name = std::string(f.name).replace(std::string(f.name).find(".TGA"), 4, ".pcx");
    ASSERT_TRUE(test::file_exists(dir.file(out_name))) << r.out;
    const auto pcx = test::decode_pcx(test::read_file(dir.file(out_name)));
    ASSERT_TRUE(pcx.has_value());
    const auto img = test::decode_with_netpbm("tgatoppm", dir.file(f.name), dir.path());
    ASSERT_TRUE(img.has_value());
    EXPECT_TRUE(pcx->rows == expected_indices(*img, f.width & ~1u));
  }
}

// A compressed 16-bit TGA written by ImageMagick from a PPM converts to the
// indices of the levels ImageMagick itself decodes, and exactly as the
// uncompressed file ImageMagick writes from the same PPM.
TEST(TgaInterop, CompressedFileWrittenByImageMagickConverts) {
  DORVEX_REQUIRE_TOOL(test::imagemagick(), "imagemagick");
  ScratchDir dir;
  const unsigned width = 45, height = 30;
  const Words words = test::sample_words(width, height, 15, 77);
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (std::uint16_t w : words) {
    for (unsigned shift : {10u, 5u, 0u}) ppm.push_back(static_cast<char>(((w >> shift) & 31u) * 255u / 31u));
  }
  test::write_file(dir.file("in.ppm"), Bytes(ppm.begin(), ppm.end()));
  for (const char* compress : {"RLE", "None"}) {
    const std::string name = std::string(compress) == "RLE" ? "rle/PIC.TGA" : "raw/PIC.TGA";
    fs::create_directories(fs::path(dir.file(name)).parent_path());
    const auto r = test::run_tool(test::imagemagick(),
                                  {dir.file("in.ppm"), "-depth", "5", "-compress", compress, "tga:" + dir.file(name)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  const Bytes rle = test::read_file(dir.file("rle/PIC.TGA"));
  ASSERT_GE(rle.size(), 18u);
  ASSERT_EQ(rle[2], 10) << "ImageMagick did not write a run-length file";
  ASSERT_EQ(rle[16], 16) << "ImageMagick did not write 16 bits per pixel";
  ASSERT_LT(rle.size(), test::read_file(dir.file("raw/PIC.TGA")).size());

  std::vector<Bytes> outputs;
  for (const char* sub : {"rle", "raw"}) {
    const std::string cwd = dir.file(sub);
    const auto r = test::run_dorvex({"PIC.TGA", "-nd"}, test::in_dir(cwd));
    ASSERT_TRUE(test::file_exists(cwd + "/PIC.pcx")) << r.out;
    outputs.push_back(test::read_file(cwd + "/PIC.pcx"));
  }
  EXPECT_TRUE(outputs[0] == outputs[1]) << "compressed and uncompressed files convert differently";
  const auto pcx = test::decode_pcx(outputs[0]);
  ASSERT_TRUE(pcx.has_value());
  const auto img = test::decode_with_imagemagick(dir.file("rle/PIC.TGA"), dir.path());
  ASSERT_TRUE(img.has_value());
  EXPECT_TRUE(pcx->rows == expected_indices(*img, width & ~1u));
  const auto ours = test::read_with_library(dir.file("rle/PIC.TGA"));
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(compare_levels(*img, *ours, width), "");
}

}  // namespace
}  // namespace dorvex
