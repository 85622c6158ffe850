// The Secret Service keychain and the secrets store over it, against a private
// gnome-keyring-daemon (run by tests/secrets/run-secret-service), and without any bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/keychain.h"
#include "platform/platform.h"
#include "src/secrets.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ks = platform::keychain_status;

// Runs the secrets store against a live Secret Service daemon and looks at the result from three
// sides: the store, the keychain opened directly, and libsecret's own search. Tests that store
// something delete it at the end, because items stay in the daemon between tests. The keychain is
// opened under a path built from HOME, which must be set, yet no file is expected at that path.
// The last test needs an environment without a bus and moves HOME to an empty directory.
std::string keychain_path() {
  return std::string(std::getenv("HOME")) + "/Library/Keychains/login.keychain-db";
}

// Items with service "talvo" and an account, counted by libsecret itself in every collection.
size_t count_items(const std::string& account) {
  // No destroy functions are given, so the table merely borrows its strings; account has to stay
  // alive until the search is over.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("talvo"));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  // The schema's name is left out of the match, so items stored under another schema name are
  // counted as well.
  static const SecretSchema any = {"any",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL the search would return a single match and hide duplicates.
  GList* found = secret_password_searchv_sync(&any, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  EXPECT_EQ(error, nullptr);
  if (error) g_error_free(error);
  // No match gives a null list, whose length is 0.
  size_t n = g_list_length(found);
  g_list_free_full(found, g_object_unref);
  return n;
}

TEST(SecretServiceTest, SetGetDeleteAndEdgeCases) {
  platform::select(platform::Kind::Native);
  const std::string name = "talvo:norik:norik_refresh";
  // An absent item is a successful read of nothing, and deleting it succeeds too.
  EXPECT_EQ(secrets::imp::get(name).value(), std::nullopt);
  EXPECT_TRUE(secrets::imp::delete_(name));

  ASSERT_TRUE(secrets::imp::set(name, "first")) << secrets::imp::set(name, "first").error();
  ASSERT_TRUE(secrets::imp::set(name, "second ✓"));
  // The second set replaced the value of the first instead of adding an item beside it.
  EXPECT_EQ(count_items(name), 1u);
  EXPECT_EQ(secrets::imp::get(name).value(), std::optional<std::string>("second ✓"));

  ASSERT_TRUE(secrets::imp::set(name, ""));
  // An empty value is distinct from an absent one: the optional holds "" here and is nullopt after
  // the deletion below.
  EXPECT_EQ(secrets::imp::get(name).value(), std::optional<std::string>(""));

  ASSERT_TRUE(secrets::imp::delete_(name));
  EXPECT_EQ(count_items(name), 0u);
  EXPECT_EQ(secrets::imp::get(name).value(), std::nullopt);
}

TEST(SecretServiceTest, NonUtf8DataAndDuplicateAdd) {
  platform::select(platform::Kind::Native);
  const std::string name = "raw";
  auto kc = platform::open_keychain(keychain_path());
  ASSERT_TRUE(kc) << kc.error().message;
  // 0xff cannot occur in UTF-8, and the zero in the middle shows that the data is kept by its
  // length, not cut at a terminator.
  const uint8_t bad[] = {0xff, 0x00, 0xfe};
  ASSERT_TRUE((*kc)->add_generic_password("talvo", name, bad));
  auto dup = (*kc)->add_generic_password("talvo", name, bad);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().status, ks::kDuplicateItem);
  auto found = (*kc)->find_generic_password("talvo", name);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->data(), std::vector<uint8_t>(std::begin(bad), std::end(bad)));
  // Gives up the directly opened keychain before the store opens its own.
  kc->reset();

  auto r = secrets::imp::get(name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keychain get 'raw': invalid utf-8 sequence of 1 bytes from index 0");
  // Replacing does not depend on the old bytes being readable as text.
  ASSERT_TRUE(secrets::imp::set(name, "replaced"));
  EXPECT_EQ(secrets::imp::get(name).value(), std::optional<std::string>("replaced"));
  EXPECT_EQ(count_items(name), 1u);
  ASSERT_TRUE(secrets::imp::delete_(name));
}

TEST(SecretServiceTest, OverlappingOperationsOnManyThreads) {
  platform::select(platform::Kind::Native);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      // With its own name, a thread must read back exactly what it wrote last; another thread's
      // value would count as a failure.
      const std::string name = "thread-" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string value = name + "-" + std::to_string(i);
        // Failures are counted and checked after the join. Each thread makes 5 * 2 + 1 = 11
        // checks, 66 in total, and the count must stay 0.
        if (!secrets::imp::set(name, value)) ++failures;
        auto got = secrets::imp::get(name);
        if (!got || *got != std::optional<std::string>(value)) ++failures;
      }
      if (!secrets::imp::delete_(name)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Nothing of a value is written in the clear: the keyring file is encrypted, and nothing else
// appears under HOME.
TEST(SecretServiceTest, ValueNeverStoredInTheClear) {
  platform::select(platform::Kind::Native);
  const std::string value = "plain-text-marker-7f3a9c";
  ASSERT_TRUE(secrets::imp::set("marker", value));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::getenv("HOME"))) {
    if (!entry.is_regular_file()) continue;
    // Read whole and in binary, so the marker is found wherever it stands in a file.
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(value), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(std::filesystem::exists(keychain_path()));
  ASSERT_TRUE(secrets::imp::delete_("marker"));
}

// With no bus at all the keychain cannot be opened, and every command says so; nothing falls
// back to a file.
TEST(NoBusTest, EveryOperationFailsWithTheEntryMessage) {
  platform::select(platform::Kind::Native);
  const testing_support::TempDir home("nobus");
  ::setenv("HOME", home.path.c_str(), 1);
  // Opened directly first to learn the platform's message, which the store's get must repeat after
  // its own prefix.
  auto kc = platform::open_keychain(keychain_path());
  ASSERT_FALSE(kc);
  EXPECT_FALSE(kc.error().message.empty());
  const std::string prefix = "keychain entry 'n': ";
  auto g = secrets::imp::get("n");
  auto s = secrets::imp::set("n", "v");
  auto d = secrets::imp::delete_("n");
  ASSERT_FALSE(g);
  ASSERT_FALSE(s);
  ASSERT_FALSE(d);
  EXPECT_EQ(g.error(), prefix + kc.error().message);
  EXPECT_TRUE(s.error().starts_with(prefix)) << s.error();
  EXPECT_TRUE(d.error().starts_with(prefix)) << d.error();
  // HOME began empty, so a leftover entry here would mean that an operation had written something
  // in place of the keychain.
  EXPECT_TRUE(std::filesystem::is_empty(home.path));
}

}  // namespace
