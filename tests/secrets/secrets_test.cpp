// The secrets store on the simulated keychain, through the commands where the behaviour is the
// commands' own.
#include "src/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/platform.h"
#include "platform/sim/keychain.h"
#include "platform/utf8.h"
#include "tests/secrets/harness.h"
#include "tests/support/temp_dir.h"

namespace {

using shell::json;
namespace ks = platform::keychain_status;
// Runs the secret commands through the dispatcher, and in places the store directly, against a
// simulated keychain whose raw items can be read back. HOME decides which keychain is used, so the
// fixture points it at a temporary directory and restores it afterwards. The simulated keychain is
// shared by the whole process and is therefore reset before and after a test. The last test leaves
// the keychain aside and checks the UTF-8 error texts and lossy decoding by themselves.
constexpr const char* kName = "talvo:norik:norik_access";

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::select(platform::Kind::Sim);
    platform::sim::keychain().reset();
    const char* old = std::getenv("HOME");
    // Copied into a string at once, because the setenv below may invalidate the pointer from
    // getenv.
    if (old) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  // A HOME that was unset before is unset again, not left empty. The keychain file variable is
  // removed before the reset, so that the keychain does not start over tied to a file in the
  // temporary directory.
  void TearDown() override {
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    ::unsetenv("TALVO_SIM_KEYCHAIN_FILE");
    platform::sim::keychain().reset();
  }
  std::string keychain_path() const {
    return home_.string() + "/Library/Keychains/login.keychain-db";
  }
  // Stores bytes directly, so that items can hold data that is not valid UTF-8. It adds and does
  // not replace: callers make sure that no item of that name exists. A failing ASSERT here leaves
  // this helper but not the test that called it.
  void put_raw(const std::string& name, std::string_view bytes) {
    auto kc = platform::open_keychain(keychain_path());
    ASSERT_TRUE(kc);
    auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE((*kc)->add_generic_password("talvo", name, data));
  }

  talvo_test::AppHarness h_;
  testing_support::TempDir home_dir_{"secrets"};
  // Initialized from home_dir_, which must therefore stay declared above it.
  std::filesystem::path home_ = home_dir_.path;
  std::optional<std::string> old_home_;
};

TEST_F(SecretsTest, AbsentNameReadsAsNullAndDeletesFine) {
  EXPECT_EQ(h_.call("secret_get", {{"name", kName}}), json(nullptr));
  EXPECT_EQ(h_.call("secret_delete", {{"name", kName}}), json(nullptr));
  // The empty name is a name like any other.
  EXPECT_EQ(h_.call("secret_get", {{"name", ""}}), json(nullptr));
}

TEST_F(SecretsTest, SetGetDeleteRoundTrip) {
  ASSERT_EQ(h_.call("secret_set", {{"name", kName}, {"value", "tok-1"}}), json(nullptr));
  ASSERT_EQ(h_.call("secret_set", {{"name", kName}, {"value", "tok-2 ✓"}}), json(nullptr));
  auto items = platform::sim::keychain().items(keychain_path());
  // Two sets, one item: the second changed the first in place.
  ASSERT_EQ(items.size(), 1u);
  std::string stored(items.begin()->second.begin(), items.begin()->second.end());
  EXPECT_EQ(items.begin()->first, (std::pair<std::string, std::string>{"talvo", kName}));
  EXPECT_EQ(stored, "tok-2 ✓");
  EXPECT_EQ(h_.call("secret_get", {{"name", kName}}), json("tok-2 ✓"));
  EXPECT_EQ(h_.call("secret_delete", {{"name", kName}}), json(nullptr));
  EXPECT_EQ(h_.call("secret_get", {{"name", kName}}), json(nullptr));
  EXPECT_TRUE(platform::sim::keychain().items(keychain_path()).empty());
}

TEST_F(SecretsTest, EmptyValueIsZeroLengthDataAndReadsBackEmpty) {
  ASSERT_EQ(h_.call("secret_set", {{"name", kName}, {"value", ""}}), json(nullptr));
  auto items = platform::sim::keychain().items(keychain_path());
  ASSERT_EQ(items.size(), 1u);
  // The item exists with no bytes in it, which is why the read below answers "" and not null.
  EXPECT_TRUE(items.begin()->second.empty());
  EXPECT_EQ(h_.call("secret_get", {{"name", kName}}), json(""));
}

TEST_F(SecretsTest, KeychainIsChosenByHome) {
  ASSERT_TRUE(h_.call("secret_set", {{"name", kName}, {"value", "a"}}));
  // HOME changes while the application is running, so this shows that it is looked up per call and
  // not kept from the start.
  auto other = home_ / "other";
  ::setenv("HOME", other.c_str(), 1);
  EXPECT_EQ(h_.call("secret_get", {{"name", kName}}), json(nullptr));
  // Reading an absent name must not create an item in the other keychain.
  EXPECT_EQ(platform::sim::keychain()
                .items(other.string() + "/Library/Keychains/login.keychain-db")
                .size(),
            0u);
}

TEST_F(SecretsTest, HomeUnsetOrNotUnicodeFailsEveryCommand) {
  struct Row {
    std::optional<std::string> home;
    std::string cause;
  };
  const Row rows[] = {{std::nullopt, "environment variable not found"},
                      {std::string("/tmp/\xff"), "environment variable was not valid unicode"}};
  for (const auto& row : rows) {
    if (row.home)
      ::setenv("HOME", row.home->c_str(), 1);
    else
      ::unsetenv("HOME");
    // The three commands share one text, because HOME is needed to open the keychain, before they
    // differ in what they do.
    const std::string expected = std::string("keychain entry '") + kName + "': HOME: " + row.cause;
    for (const char* command : {"secret_get", "secret_set", "secret_delete"}) {
      // One set of arguments serves the three commands, though the value matters to secret_set
      // alone.
      auto r = h_.call(command, {{"name", kName}, {"value", "v"}});
      ASSERT_FALSE(r) << command;
      EXPECT_EQ(r.error(), expected) << command;
    }
  }
}

TEST_F(SecretsTest, NonUtf8DataFailsGetWhileDeleteAndSetStillWork) {
  put_raw(kName, "\xff\xfe");
  auto r = h_.call("secret_get", {{"name", kName}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("keychain get '") + kName +
                           "': invalid utf-8 sequence of 1 bytes from index 0");
  // Deleting does not decode the data, so an unreadable item can still be removed.
  EXPECT_EQ(h_.call("secret_delete", {{"name", kName}}), json(nullptr));
  EXPECT_TRUE(platform::sim::keychain().items(keychain_path()).empty());

  // The data breaks off inside a three-byte character; set must replace it without reading it as
  // text.
  put_raw(kName, "ok\xe2\x82");
  ASSERT_EQ(h_.call("secret_set", {{"name", kName}, {"value", "fixed"}}), json(nullptr));
  EXPECT_EQ(h_.call("secret_get", {{"name", kName}}), json("fixed"));
  EXPECT_EQ(platform::sim::keychain().items(keychain_path()).size(), 1u);
}

// Keychain failures reach the caller with the operation, the quoted name and the status's text;
// the item stays as it was.
TEST_F(SecretsTest, KeychainFailuresNameOperationAndStatus) {
  struct Row {
    // The keychain step made to fail. The message names the command's operation instead: a failing
    // "find" reads "keychain get" under secret_get and "keychain delete" under secret_delete.
    const char* op;
    // A status without a text of its own is reported by number, as -4242 is.
    platform::OSStatus status;
    const char* command;
    std::string expected;
  };
  const std::string n = std::string("'") + kName + "'";
  const Row rows[] = {
      {"open", ks::kNoSuchKeychain, "secret_get",
       "keychain entry " + n + ": The specified keychain could not be found."},
      {"open", ks::kAuthFailed, "secret_set",
       "keychain entry " + n + ": The user name or passphrase you entered is not correct."},
      {"find", ks::kNotAvailable, "secret_get",
       "keychain get " + n + ": No keychain is available. You may need to restart your computer."},
      {"find", -4242, "secret_delete", "keychain delete " + n + ": error code -4242"},
      {"modify", ks::kInteractionNotAllowed, "secret_set",
       "keychain set " + n + ": User interaction is not allowed."},
      {"delete", ks::kIO, "secret_delete", "keychain delete " + n + ": I/O error."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    platform::sim::keychain().reset();
    put_raw(kName, "before");
    // Planned after put_raw, which opens the keychain itself and would use up a failure meant for
    // the command's "open".
    platform::sim::keychain().fail_next(row.op, row.status);
    auto r = h_.call(row.command, {{"name", kName}, {"value", "after"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.expected);
    auto items = platform::sim::keychain().items(keychain_path());
    ASSERT_EQ(items.size(), 1u);
    // secret_set was given "after", so finding "before" shows that the failed command changed
    // nothing.
    EXPECT_EQ(std::string(items.begin()->second.begin(), items.begin()->second.end()), "before");
  }
  // A failed addition (no item before) leaves nothing behind.
  platform::sim::keychain().reset();
  // The "add" step is reached when the name has no item yet; with one present, set goes through
  // "modify" as in the rows above.
  platform::sim::keychain().fail_next("add", ks::kReadOnly);
  auto r = secrets::imp::set(kName, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keychain set " + n + ": This keychain cannot be modified.");
  EXPECT_TRUE(platform::sim::keychain().items(keychain_path()).empty());
}

// Calls run on their own pool tasks; overlapping calls on different names do not disturb each
// other.
TEST_F(SecretsTest, OverlappingCallsFromManyTasks) {
  std::vector<std::future<shell::Result<json>>> sets;
  // The 16 commands are started before the first answer is awaited, so that they can overlap.
  for (int i = 0; i < 16; ++i)
    sets.push_back(h_.start(
        "secret_set", {{"name", "n" + std::to_string(i)}, {"value", "v" + std::to_string(i)}}));
  // Waits for the writes to finish before a read starts; otherwise a read could overtake its write
  // and answer null.
  for (auto& f : sets) ASSERT_EQ(f.get(), json(nullptr));
  std::vector<std::future<shell::Result<json>>> gets;
  for (int i = 0; i < 16; ++i)
    gets.push_back(h_.start("secret_get", {{"name", "n" + std::to_string(i)}}));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(gets[size_t(i)].get(), json("v" + std::to_string(i)));
}

TEST_F(SecretsTest, MessagesNeverCarryTheValue) {
  // The name is new, so set fails while adding, at a point where it already holds the value that
  // must stay out of the message.
  platform::sim::keychain().fail_next("add", ks::kIO);
  auto r = h_.call("secret_set", {{"name", "n"}, {"value", "s3cr3t-value"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("s3cr3t-value"), std::string::npos);
}

TEST_F(SecretsTest, FileKeptStoreSurvivesARestartOwnerOnly) {
  auto file = home_ / "sim-keychain";
  ::setenv("TALVO_SIM_KEYCHAIN_FILE", file.c_str(), 1);
  // Reset after the variable is set, so that the keychain starts over with the file in use.
  platform::sim::keychain().reset();
  ASSERT_TRUE(secrets::imp::set(kName, "kept"));
  // A zero-length value has to survive the file as well, and come back as empty instead of absent.
  ASSERT_TRUE(secrets::imp::set("empty", ""));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits: 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  platform::sim::keychain().reset();  // a new process
  EXPECT_EQ(secrets::imp::get(kName).value(), std::optional<std::string>("kept"));
  EXPECT_EQ(secrets::imp::get("empty").value(), std::optional<std::string>(""));
  ASSERT_TRUE(secrets::imp::delete_(kName));
  // Starting over once more shows that the deletion reached the file and not just the memory.
  platform::sim::keychain().reset();
  EXPECT_EQ(secrets::imp::get(kName).value(), std::nullopt);
}

TEST(Utf8Test, FaultsAndLossyDecoding) {
  struct Row {
    std::string bytes;
    // Describes the first fault alone, and is nullopt for valid input. "\xe2\x82x" reports 2
    // bytes, since both fit a longer character until the x; "ok\xe2\x82" is called incomplete
    // because the input ends there.
    std::optional<std::string> error;
    // A broken but plausible start becomes one U+FFFD, so "\xe2\x82x" gives one mark and the x.
    // Bytes that cannot belong together are replaced singly: "\xed\xa0\x80" gives three marks.
    std::string lossy;
  };
  // The literal "a\x80" is kept apart from "b", because a hex escape would take the b as another
  // digit. The row with a NUL passes its length of 6, as the string would otherwise end at the
  // NUL.
  const Row rows[] = {
      {"plain ✓ 𝄞", std::nullopt, "plain ✓ 𝄞"},
      {"a\x80"
       "b",
       "invalid utf-8 sequence of 1 bytes from index 1", "a\uFFFDb"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", "\uFFFDx"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2", "ok\uFFFD"},
      {std::string("nul\0ok", 6), std::nullopt, std::string("nul\0ok", 6)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(utf8::error_text(row.bytes), row.error) << row.bytes;
    EXPECT_EQ(utf8::lossy(row.bytes), row.lossy) << row.bytes;
  }
}

}  // namespace
