// Updates and launch at login: minisign verification against good and tampered signatures, the
// versioned install with its atomic switch (interrupted at each step), archives that try to
// leave the install folder, the updater plug-in against a local manifest server and against the
// update stand-in's spoilt offers, the --update-settings file, and the autostart entries.
#include "tools/services/updates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "shell/base64.h"
#include "shell/headless.h"
#include "shell/minisign.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/updater.h"
#include "shell/update_install.h"
#include "tests/support/temp_dir.h"
#include "tools/services/update_signing.h"

namespace fs = std::filesystem;
using shell::json;

namespace {

// Signatures come from the update stand-in's throwaway key (tools/services/update_signing.h).
using Signer = stand_in::UpdateKey;

TEST(Minisign, AcceptsGoodSignaturesAndRefusesTamperedOnes) {
  const Signer signer;
  auto key = shell::minisign::parse_public_key(signer.public_text());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->id_text(), signer.id_text());
  const std::string data = "the update archive's bytes";
  Signer same_id_other_key;  // another key carrying the same id
  same_id_other_key.id = signer.id;
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string error;  // empty: accepted
  };
  std::string swapped_comment = signer.sign(data);
  swapped_comment.replace(swapped_comment.find("timestamp"), 9, "TIMESTAMP");
  Signer wrong_id = signer;
  wrong_id.id[0] ^= 1;
  const Case cases[] = {
      {"prehashed", signer.sign(data), data, ""},
      {"legacy", signer.sign(data, {.prehashed = false}), data, ""},
      {"one byte changed", signer.sign(data), "the update archive's byteS",
       "does not match its signature"},
      {"truncated download", signer.sign(data), data.substr(0, 10), "does not match its signature"},
      {"another key with the same id", same_id_other_key.sign(data), data,
       "does not match its signature"},
      {"another key id", wrong_id.sign(data), data,
       "made with another key than " + signer.id_text()},
      {"edited trusted comment", swapped_comment, data, "trusted comment does not match"},
      {"comment signed apart", signer.sign(data, {.signed_trusted = "other"}), data,
       "trusted comment does not match"},
      {"three lines", "untrusted comment: x\nAAAA\ntrusted comment: y\n", data,
       "malformed signature"},
      {"not Base64", "untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n", data,
       "malformed signature line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shell::minisign::verify(*key, c.signature, c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "timestamp:1700000000\tfile:talvo.tar.gz");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  // The deployment's form: Base64 of the key text.
  EXPECT_TRUE(shell::minisign::parse_public_key_base64(shell::base64_encode(signer.public_text())));
  EXPECT_FALSE(shell::minisign::parse_public_key("untrusted comment: x\n"));
}

// ---- The versioned install ------------------------------------------------------------------

using testing_support::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string app_archive(const std::string& marker) {
  return shell::updates::make_archive(
      {{"bin", true, false, ""},
       {"bin/talvo", false, true, "#!/bin/sh\necho " + marker + "\n"},
       {"share/talvo/notes.txt", false, false, marker}});
}

// A root with version 1.0.2 installed and current.
void install_old(const fs::path& root) {
  auto r = shell::updates::install_archive(root, "1.0.2", app_archive("old"));
  ASSERT_TRUE(r) << r.error();
}

TEST(UpdateInstall, InstallsIntoAVersionedFolderAndSwitchesCurrent) {
  TempDir t;
  install_old(t.path);
  auto r = shell::updates::install_archive(t.path, "1.0.3", app_archive("new"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.3"));
  EXPECT_EQ(read(t.path / "current/bin/talvo"), "#!/bin/sh\necho new\n");
  EXPECT_NE(fs::status(t.path / "current/bin/talvo").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_EQ(read(t.path / "versions/1.0.2/share/talvo/notes.txt"), "old");  // kept as it was
  // The same version again never replaces the current folder in place.
  r = shell::updates::install_archive(t.path, "1.0.3", app_archive("again"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.3.1"));
}

TEST(UpdateInstall, AnInterruptedInstallLeavesTheRunningVersionCurrent) {
  for (auto step : {shell::updates::Step::Extracted, shell::updates::Step::Linked}) {
    TempDir t;
    install_old(t.path);
    ASSERT_TRUE(shell::updates::install_archive(t.path, "1.0.3", app_archive("new"), step));
    EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.2"));
    EXPECT_EQ(read(t.path / "current/bin/talvo"), "#!/bin/sh\necho old\n");
    // The next install still succeeds.
    auto r = shell::updates::install_archive(t.path, "1.0.3", app_archive("new"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(t.path / "current/bin/talvo"), "#!/bin/sh\necho new\n");
  }
}

TEST(UpdateInstall, RefusesArchivesThatLeaveTheInstallFolder) {
  using E = shell::updates::Entry;
  struct Case {
    const char* name;
    std::string archive;
    const char* error;
  };
  const Case cases[] = {
      {"parent folder", shell::updates::make_archive({{"../evil", false, false, "x"}}),
       "leaves the install folder"},
      {"deep parent", shell::updates::make_archive({{"bin/../../evil", false, false, "x"}}),
       "leaves the install folder"},
      {"absolute", shell::updates::make_archive({{"/tmp/evil", false, false, "x"}}),
       "is not relative"},
      {"symbolic link", shell::updates::make_archive({E{"bin/link", false, false, "", '2'}}),
       "not a file or folder"},
      {"hard link", shell::updates::make_archive({E{"bin/link", false, false, "", '1'}}),
       "not a file or folder"},
      {"long name outside",
       shell::updates::make_archive({{std::string(120, 'a') + "/../../evil", false, false, "x"}}),
       "leaves the install folder"},
      {"truncated", app_archive("new").substr(0, 40), "archive:"},
      {"not gzip", "plain text", "not a gzip stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    install_old(t.path);
    auto r = shell::updates::install_archive(t.path, "1.0.3", c.archive);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.2"));
    EXPECT_FALSE(fs::exists(t.path / "evil"));
    EXPECT_FALSE(fs::exists(t.path / "versions/1.0.3"));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path / "versions")) ++entries;
    EXPECT_EQ(entries, 1u);  // no staging folder left behind
  }
  TempDir t;
  EXPECT_FALSE(shell::updates::install_archive(t.path, "../1.0.3", app_archive("x")));
}

// ---- The updater plug-in against a local server ---------------------------------------------

// Serves fixed bodies by path on 127.0.0.1, one request per connection.
class Server {
 public:
  std::map<std::string, std::string> bodies;
  bool announce_length = true;
  Server() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      const auto sp = req.find(' ');
      const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      auto it = bodies.find(path);
      std::string answer;
      if (it == bodies.end()) {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (announce_length)
          answer += "Content-Length: " + std::to_string(it->second.size()) + "\r\n";
        answer += "\r\n" + it->second;
      }
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct AllowAll final : shell::AccessControl {
  std::vector<Grant> grants(std::string_view, std::string_view) const override { return {Grant{}}; }
};

class UpdaterTest : public ::testing::Test {
 protected:
  Signer signer;
  Server server;
  TempDir root;
  std::unique_ptr<shell::App> app;
  std::shared_ptr<shell::HeadlessWindow> main;

  // Against the fixture's server and signer unless told otherwise.
  void start(std::string endpoint = "", std::string pubkey = "") {
    if (endpoint.empty()) endpoint = server.url("/latest.json");
    if (pubkey.empty()) pubkey = shell::base64_encode(signer.public_text());
    shell::Context ctx;
    ctx.identifier = "app.talvo.test";
    ctx.package.version = *shell::SemVer::parse("1.0.2");
    ctx.acl = std::make_shared<AllowAll>();
    shell::WindowConfig w;
    w.label = "main";
    ctx.windows = {w};
    auto backend = std::make_unique<shell::HeadlessBackend>();
    auto built = shell::Builder()
                     .backend(std::move(backend))
                     .plugin(shell::plugins::updater(
                         {.endpoints = {endpoint}, .pubkey = pubkey, .install_root = root.path}))
                     .build(ctx);
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    auto created = app->create_window(w);
    ASSERT_TRUE(created) << created.error();
    main = std::dynamic_pointer_cast<shell::HeadlessWindow>(*created);
  }
  void offer(const std::string& version, const std::string& archive, const std::string& signature) {
    server.bodies["/app.tar.gz"] = archive;
    json m = {
        {"version", version},
        {"notes", "Fixes"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server.url("/app.tar.gz")}, {"signature", shell::base64_encode(signature)}}}}}};
    server.bodies["/latest.json"] = m.dump();
  }
  shell::Result<json> call(const std::string& cmd, json args = json::object()) {
    auto done = std::make_shared<std::promise<shell::Result<json>>>();
    auto f = done->get_future();
    app->handle_invoke(
        {"main", "plugin:updater|" + cmd, std::move(args),
         shell::Responder([done](shell::Result<json> r) { done->set_value(std::move(r)); })});
    return f.get();
  }
  std::vector<json> channel_messages() {
    std::vector<json> out;
    for (const auto& [name, payload] : main->record().events) {
      if (name == "__channel:7") out.push_back(payload);
    }
    return out;
  }
};

TEST_F(UpdaterTest, OffersOnlyANewerVersion) {
  start();
  const std::string archive = app_archive("new");
  for (const char* version : {"1.0.2", "1.0.1", "1.0.3-beta.1+b"}) {
    offer(version, archive, signer.sign(archive));
    auto r = call("check");
    ASSERT_TRUE(r) << r.error();
    if (std::string(version) == "1.0.3-beta.1+b") {
      EXPECT_EQ((*r)["version"], "1.0.3-beta.1+b");
      EXPECT_EQ((*r)["currentVersion"], "1.0.2");
      EXPECT_EQ((*r)["body"], "Fixes");
    } else {
      EXPECT_TRUE(r->is_null()) << version;
    }
  }
  // The manifest is bounded as every JSON text from outside is, before a value is built.
  const std::pair<std::string, std::string> spoilt[] = {
      {"not json", "update manifest: not JSON"},
      {R"({"version":"1.0.3","notes":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "update manifest: JSON nested deeper than 128 levels"},
  };
  for (const auto& [body, error] : spoilt) {
    server.bodies["/latest.json"] = body;
    EXPECT_EQ(call("check").error(), error) << body.substr(0, 40);
  }
  server.bodies.erase("/latest.json");
  EXPECT_NE(call("check").error().find("404"), std::string::npos);
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsTheSameBytes) {
  start();
  const std::string archive = app_archive("new");
  offer("1.0.3", archive, signer.sign(archive));
  auto update = call("check");
  ASSERT_TRUE(update) << update.error();
  auto r =
      call("download_and_install", {{"rid", (*update)["rid"]}, {"onEvent", {{"__channel", 7}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::read_symlink(root.path / "current"), fs::path("versions/1.0.3"));
  auto events = channel_messages();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
  EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
  size_t total = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<size_t>();
  }
  EXPECT_EQ(total, archive.size());
}

TEST_F(UpdaterTest, RefusesATamperedArchiveAfterDownloadingIt) {
  start();
  const std::string archive = app_archive("new");
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 1;
  offer("1.0.3", tampered, signer.sign(archive));
  auto update = call("check");
  ASSERT_TRUE(update) << update.error();
  auto r =
      call("download_and_install", {{"rid", (*update)["rid"]}, {"onEvent", {{"__channel", 7}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature: the update does not match its signature");
  EXPECT_EQ(channel_messages().back(), json({{"event", "Finished"}}));
  EXPECT_FALSE(fs::exists(root.path / "current"));
  EXPECT_EQ(call("download_and_install", {{"rid", 999}}).error(), "unknown update; check again");
}

// The update stand-in's switches, as the updater meets them: each spoilt offer is refused after
// its download (or, when older, not offered) and installs nothing; the sound one installs.
TEST_F(UpdaterTest, RefusesEachSpoiltOfferOfTheUpdateStandIn) {
  httplib::Server http;
  int port = 0;
  ASSERT_TRUE(stand_in::bind_loopback(http, port));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  stand_in::UpdateStandIn updates(
      http, {origin, "/updates/latest.json", "1.0.3", "1.0.1", "none", false});
  std::thread serving = stand_in::serve(http);
  start(origin + "/updates/latest.json", updates.key().public_base64());
  struct Case {
    const char* tamper;
    std::optional<std::string> error;  // none: nothing offered; "": installed
  };
  const Case cases[] = {
      {"bad-signature", "signature: the update does not match its signature"},
      {"wrong-key", "signature: made with another key than " + updates.key().id_text()},
      {"edited-comment", "signature: the trusted comment does not match its signature"},
      {"truncated", "transfer closed with"},
      {"older", std::nullopt},
      {"none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tamper);
    std::string bad;
    ASSERT_TRUE(updates.set("", c.tamper, bad)) << bad;
    auto update = call("check");
    ASSERT_TRUE(update) << update.error();
    if (!c.error) {
      EXPECT_TRUE(update->is_null()) << update->dump();
      continue;
    }
    ASSERT_EQ((*update)["version"], "1.0.3");
    EXPECT_EQ((*update)["body"], "Test build 1.0.3 from the update stand-in");
    auto r = call("download_and_install", {{"rid", (*update)["rid"]}});
    if (c.error->empty()) {
      ASSERT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(*c.error), std::string::npos) << r.error();
      EXPECT_FALSE(fs::exists(root.path / "current"));
    }
  }
  EXPECT_EQ(fs::read_symlink(root.path / "current"), fs::path("versions/1.0.3"));
  EXPECT_NE(read(root.path / "current/bin/talvo").find("Talvo 1.0.3 (update stand-in)"),
            std::string::npos);
  std::string bad;
  EXPECT_FALSE(updates.set("", "sideways", bad));
  EXPECT_EQ(bad, "update: unknown tamper \"sideways\"");
  http.stop();
  serving.join();
}

// ---- The test option --update-settings -----------------------------------------------------

TEST(UpdaterSettingsFile, ReadsTheEndpointAndKeyAndRefusesAnythingElse) {
  TempDir dir;
  const std::string key = stand_in::UpdateKey().public_base64();
  struct Case {
    const char* name;
    std::string text;   // empty: no file
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {"endpoint and key",
       json({{"updater_endpoint", "http://127.0.0.1:1/latest.json"}, {"updater_pubkey", key}})
           .dump(),
       ""},
      {"no file", "", "cannot read the file"},
      {"not JSON", "{", "not JSON"},
      {"a list", "[]", "not a JSON object"},
      {"no key", json({{"updater_endpoint", "http://127.0.0.1:1/latest.json"}}).dump(),
       "needs updater_endpoint and updater_pubkey"},
      {"another setting",
       json({{"updater_endpoint", "http://x/"}, {"updater_pubkey", key}, {"client_id", "x"}})
           .dump(),
       "\"client_id\" is not read at run time"},
      {"a file URL",
       json({{"updater_endpoint", "file:///tmp/latest.json"}, {"updater_pubkey", key}}).dump(),
       "not an http or https URL"},
      {"a broken key",
       json({{"updater_endpoint", "https://x/latest.json"}, {"updater_pubkey", "QUJD"}}).dump(),
       "update key: not a minisign public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path / c.name;
    if (!c.text.empty()) std::ofstream(file) << c.text;
    auto r = shell::plugins::updater_config_file(file);
    if (!*c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->endpoints, std::vector<std::string>{"http://127.0.0.1:1/latest.json"});
      EXPECT_EQ(r->pubkey, key);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// ---- Launch at login ------------------------------------------------------------------------

TEST(Autostart, WritesAndRemovesTheEntry) {
  for (auto kind :
       {shell::plugins::AutostartKind::XdgAutostart, shell::plugins::AutostartKind::LaunchAgent}) {
    TempDir t;
    shell::Context ctx;
    ctx.identifier = "app.talvo.desktop";
    ctx.product_name = "Talvo";
    ctx.acl = std::make_shared<AllowAll>();
    auto plugin = shell::plugins::autostart(
        {.kind = kind, .folder = t.path, .executable = "/opt/Talvo $1/bin/talvo"});
    auto built = shell::Builder()
                     .backend(std::make_unique<shell::HeadlessBackend>())
                     .plugin(plugin)
                     .build(ctx);
    ASSERT_TRUE(built) << built.error();
    auto call = [&](const std::string& cmd) {
      auto done = std::make_shared<std::promise<shell::Result<json>>>();
      auto f = done->get_future();
      (*built)->handle_invoke(
          {"main", "plugin:autostart|" + cmd, json::object(),
           shell::Responder([done](shell::Result<json> r) { done->set_value(std::move(r)); })});
      return f.get();
    };
    EXPECT_EQ(*call("is_enabled"), false);
    ASSERT_TRUE(call("enable"));
    ASSERT_TRUE(call("enable"));  // twice: the same entry
    EXPECT_EQ(*call("is_enabled"), true);
    const std::string text = read(plugin->entry_path());
    if (kind == shell::plugins::AutostartKind::XdgAutostart) {
      EXPECT_EQ(plugin->entry_path(), t.path / "app.talvo.desktop.desktop");
      EXPECT_NE(text.find("Exec=\"/opt/Talvo \\\\$1/bin/talvo\"\n"), std::string::npos) << text;
      std::ofstream(plugin->entry_path(), std::ios::app) << "Hidden=true\n";
      EXPECT_EQ(*call("is_enabled"), false);  // switched off by the desktop's settings
    } else {
      EXPECT_EQ(plugin->entry_path(), t.path / "app.talvo.desktop.plist");
      EXPECT_NE(text.find("<string>/opt/Talvo $1/bin/talvo</string>"), std::string::npos) << text;
    }
    ASSERT_TRUE(call("disable"));
    ASSERT_TRUE(call("disable"));
    EXPECT_EQ(*call("is_enabled"), false);
    size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path)) ++left;
    EXPECT_EQ(left, 0u);  // no temporary files
  }
}

}  // namespace
