// A batch run in this test's own process, for the tests that call the run's
// loops directly rather than the program.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "convert/run_records.hpp"
#include "convert/tga_convert.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"

namespace dorvex::test {

// What a run in this process needs: a fresh directory holding `files`, a
// console whose text can be read back, the run's state and its scratch.
struct InProcessRun {
  explicit InProcessRun(const std::map<std::string, Bytes>& files) {
    for (const auto& [name, bytes] : files) write_file(dir.file(name), bytes);
    EXPECT_NE(console.file(), nullptr);
  }

  ScratchDir dir;
  Capture console;
  std::unique_ptr<RunState> run = std::make_unique<RunState>();
  std::unique_ptr<ConvertScratch> scratch = std::make_unique<ConvertScratch>();
};

}  // namespace dorvex::test
