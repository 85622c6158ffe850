// An application over the headless backend whose data directory is a fresh temporary folder,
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

namespace files_test {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvo-files-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    shell::Context ctx;
    ctx.product_name = "Talvo";
    ctx.identifier = "dev.talvo.test";
    auto app =
        shell::Builder().backend(std::make_unique<shell::HeadlessBackend>()).build(std::move(ctx));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }
  void TearDown() override {
    app_.reset();
    std::error_code ec;
    fs::permissions(root_, fs::perms::all, ec);
    fs::remove_all(root_, ec);
  }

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

  fs::path root_;
  std::unique_ptr<shell::App> app_;
};

}  // namespace files_test
