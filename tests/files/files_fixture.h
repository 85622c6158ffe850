// An application over the headless window host whose data directory is a fresh temporary folder,
// and a way to call the own commands the way a page does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shell/app.h"
#include "shell/headless.h"
#include "src/command_table.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_app.h"

namespace files_test {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    shell::Context ctx;
    ctx.product_name = "Talvo";
    ctx.identifier = "dev.talvo.test";
    app_ = testing_support::headless_app(std::move(ctx));
  }
  void TearDown() override { app_.reset(); }

  fs::path data_dir() const { return root_ / "dev.talvo.test"; }

  // Runs one own command through the dispatcher; synchronous commands answer at once.
  shell::Result<shell::json> invoke(const std::string& command, shell::json args) {
    shell::Result<shell::json> answer = shell::fail("no answer");
    shell::Invoke call{
        "main", command, std::move(args),
        shell::Responder([&](shell::Result<shell::json> r) { answer = std::move(r); })};
    EXPECT_TRUE(commands::dispatch(commands::table(), *app_, call));
    return answer;
  }

  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  testing_support::TempDir tmp_{"files"};
  fs::path root_ = tmp_.path;
  std::unique_ptr<shell::App> app_;
};

}  // namespace files_test
