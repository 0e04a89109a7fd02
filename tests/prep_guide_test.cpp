// The guide's recipes with dorvex-prep, run as docs/GUIDE.md prints them:
// "png-folder" (a folder of PNG files to a folder of PCX files),
// "game-palette" (a GIMP or ACT palette to -f) and "imagemagick-palette" (a
// palette file from a grayscale picture through ImageMagick), each by
// /bin/sh in a scratch folder, with the built programs first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "support/image_tools.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::Bytes;
using test::ScratchDir;

// The guide's recipe `name`: the block of lines indented by four blanks
// after the line "<!-- recipe: NAME -->" (blank lines before it aside),
// without the indent.
std::string guide_recipe(const std::string& name) {
  std::ifstream in(DORVEX_SOURCE_DIR "/docs/GUIDE.md");
  const std::string tag = "<!-- recipe: " + name + " -->";
  std::string line, block;
  bool after_tag = false;
  while (std::getline(in, line)) {
    if (!after_tag) {
      after_tag = line == tag;
    } else if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!line.empty() || !block.empty()) {
      break;
    }
  }
  return block;
}

// Runs `script` with /bin/sh in `dir`: its exit status and standard error.
test::ToolResult run_script_with_notes(const std::string& dir, const std::string& script) {
  const test::ExternalTool sh{{"/bin/sh"}, ""};
  const std::string path_setting = "PATH='" DORVEX_PREP_DIR "':\"$PATH\"; export PATH; cd '" + dir + "' || exit 9\n";
  return test::run_tool(sh, {"-c", path_setting + script});
}

// Runs `script` with /bin/sh in `dir`, which must write nothing to standard
// error; the exit status.
int run_script(const std::string& dir, const std::string& script) {
  const test::ToolResult r = run_script_with_notes(dir, script);
  if (!r.err.empty()) ADD_FAILURE() << "the recipe wrote to standard error: " << r.err;
  return r.exit_status;
}

// The photos of the recipe: three PNG files made by Pillow.
void make_photos(const std::string& folder) {
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "for i, size in enumerate(((40, 30), (64, 16), (10, 10))):\n"
      "    im = Image.new('RGB', size)\n"
      "    im.putdata([((x * 9 + i * 50) % 256, (y * 17) % 256, (x * y + 30) % 256)\n"
      "                for y in range(size[1]) for x in range(size[0])])\n"
      "    im.save('%s/shot%d.png' % (sys.argv[1], i))\n";
  ASSERT_EQ(test::run_tool(test::pillow(), {"-c", script, folder}).exit_status, 0);
}

// The PCX files of pcx/: each shot's, with `palette` as its trailer.
void expect_outputs(const std::string& dir, const Bytes& palette) {
  EXPECT_EQ(test::list_dir(dir + "/pcx"), (std::vector<std::string>{"SHOT0.pcx", "SHOT1.pcx", "SHOT2.pcx"}));
  const unsigned widths[] = {40, 64, 10}, heights[] = {30, 16, 10};
  for (unsigned i = 0; i < 3; ++i) {
    const auto pcx = test::decode_pcx(test::read_file(dir + "/pcx/SHOT" + std::to_string(i) + ".pcx"));
    ASSERT_TRUE(pcx);
    EXPECT_EQ(pcx->width, widths[i]);
    EXPECT_EQ(pcx->height, heights[i]);
    Bytes trailer = {0x0C};
    trailer.insert(trailer.end(), palette.begin(), palette.end());
    EXPECT_EQ(pcx->trailer, trailer);
  }
}

TEST(PrepGuide, PngFolderToPcxFolder) {
  DORVEX_REQUIRE_TOOL(test::pillow(), "python3-pil");
  const std::string recipe = guide_recipe("png-folder");
  ASSERT_NE(recipe.find("dorvex-prep"), std::string::npos) << "no recipe found: " << recipe;
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.file("photos").c_str(), 0777), 0);
  make_photos(dir.file("photos"));
  run_script(dir.path(), recipe);
  expect_outputs(dir.path(), test::default_palette_bytes());
}

TEST(PrepGuide, GamePaletteToF) {
  DORVEX_REQUIRE_TOOL(test::pillow(), "python3-pil");
  const std::string recipe = guide_recipe("game-palette");
  ASSERT_NE(recipe.find("game.gpl"), std::string::npos) << "no recipe found: " << recipe;
  Bytes colors(768);
  for (std::size_t i = 0; i < 768; ++i) colors[i] = static_cast<std::uint8_t>((i * 89 + 3) % 256);
  // Pure black and white among them, which the built-in palette lacks.
  std::fill(colors.begin(), colors.begin() + 3, 0);
  std::fill(colors.begin() + 3, colors.begin() + 6, 255);
  std::string gpl = "GIMP Palette\nName: game\nColumns: 16\n# exported\n";
  for (std::size_t i = 0; i < 256; ++i) {
    gpl += std::to_string(colors[3 * i]) + " " + std::to_string(colors[3 * i + 1]) + " " +
           std::to_string(colors[3 * i + 2]) + "\tIndex " + std::to_string(i) + "\n";
  }
  // The same recipe with the palette as an Adobe color table instead.
  std::string act_recipe = recipe;
  for (std::size_t at; (at = act_recipe.find("game.gpl")) != std::string::npos;) act_recipe.replace(at, 8, "game.act");
  for (const auto& [name, file, script] :
       {std::tuple{"game.gpl", Bytes(gpl.begin(), gpl.end()), recipe}, std::tuple{"game.act", colors, act_recipe}}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.file("photos").c_str(), 0777), 0);
    make_photos(dir.file("photos"));
    test::write_file(dir.file(name), file);
    run_script(dir.path(), script);
    expect_outputs(dir.path(), colors);
  }
}

// The ImageMagick palette, on a grayscale picture (for which ImageMagick's
// own PCX file has three planes): a one-plane, 256-color PCX file of gray
// colors, which dorvex takes as the palette of its outputs. ImageMagick picks
// fewer than 256 colors for such a picture, so dorvex-prep's only words are
// its note on the black it fills up with.
TEST(PrepGuide, ImageMagickPaletteOfAGrayPicture) {
  DORVEX_REQUIRE_TOOL(test::pillow(), "python3-pil");
  DORVEX_REQUIRE_TOOL(test::imagemagick(), "imagemagick");
  const std::string recipe = guide_recipe("imagemagick-palette");
  ASSERT_NE(recipe.find("dorvex-prep"), std::string::npos) << "no recipe found: " << recipe;
  ScratchDir dir;
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.new('L', (48, 36))\n"
      "im.putdata([(x * 5 + y * 3 + (x * y) % 7) % 256 for y in range(36) for x in range(48)])\n"
      "im.save(sys.argv[1])\n";
  ASSERT_EQ(test::run_tool(test::pillow(), {"-c", script, dir.file("photo.png")}).exit_status, 0);

  const test::ToolResult r = run_script_with_notes(dir.path(), recipe);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::istringstream notes(r.err);
  for (std::string line; std::getline(notes, line);) {
    EXPECT_NE(line.find("dorvex-prep: palette.png: note: "), std::string::npos) << line;
  }
  const Bytes file = test::read_file(dir.file("palette.pcx"));
  ASSERT_GE(file.size(), 128u + 769u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{10, 5, 1, 8})) << "manufacturer, version, encoding, bits";
  EXPECT_EQ(file[65], 1) << "planes";
  EXPECT_EQ(file[file.size() - 769], 12) << "palette marker";
  const Bytes palette(file.end() - 768, file.end());
  std::set<std::uint8_t> grays;
  for (std::size_t i = 0; i < 768; i += 3) {
    EXPECT_TRUE(palette[i] == palette[i + 1] && palette[i] == palette[i + 2]) << "entry " << i / 3 << " is no gray";
    grays.insert(palette[i]);
  }
  EXPECT_GT(grays.size(), 16u) << "ImageMagick's colors did not reach the palette";

  ASSERT_EQ(run_script(dir.path(), "dorvex-prep photo.png"), 0);
  const test::RunResult run = test::run_dorvex({"photo.tga", "-fpalette.pcx"}, test::in_dir(dir.path()));
  EXPECT_EQ(run.out.find("Using palette from PCX file.\n"), 0u) << run.out;
  const auto pcx = test::decode_pcx(test::read_file(dir.file("PHOTO.pcx")));
  ASSERT_TRUE(pcx);
  Bytes trailer = {0x0C};
  trailer.insert(trailer.end(), palette.begin(), palette.end());
  EXPECT_EQ(pcx->trailer, trailer);
}

}  // namespace
}  // namespace dorvex
