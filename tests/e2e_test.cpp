#include <gtest/gtest.h>

#include "run/driver.hpp"
#include "support/test_support.hpp"

namespace dorvex {
namespace {

using test::ScratchDir;

TEST(EndToEnd, NoArgumentPrintsUsageAndExitsZero) {
  ScratchDir dir;
  const auto r = test::run_dorvex({}, test::in_dir(dir.path()));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "TARGA to PCX converter by Vostrel\n"
            "usage: dorvex filename.tga [options]\n"
            "options:\n"
            "-ffile.pcx     get the palette from 256c PCX file\n"
            "-nd            no dithering, only color match\n"
            "wildcard '?' or '*' is Ok.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

}  // namespace
}  // namespace dorvex
