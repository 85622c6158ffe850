// Updates and launch at login: minisign verification against good and tampered signatures, the
// versioned install with its atomic switch (interrupted at each step), archives that try to
// leave the install folder, the updater plug-in against a local manifest server, and the
// autostart entries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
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

namespace fs = std::filesystem;
using shell::json;

namespace {

// ---- A signer, made for the tests -----------------------------------------------------------

struct Signer {
  std::array<uint8_t, 8> id{0x42, 0xC0, 0x86, 0x58, 0x17, 0x16, 0xD5, 0x35};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  Signer() {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key.reset(k);
  }
  std::string raw_public() const {
    std::string pk(32, '\0');
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<uint8_t*>(pk.data()), &n);
    return pk;
  }
  std::string sign(std::string_view msg) const {
    std::string sig(64, '\0');
    size_t n = 64;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<uint8_t*>(sig.data()), &n,
                   reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    return sig;
  }
  std::string ids() const { return std::string(reinterpret_cast<const char*>(id.data()), 8); }
  std::string public_text() const {
    return "untrusted comment: minisign public key\n" + shell::base64_encode("Ed" + ids() + raw_public()) + "\n";
  }
  struct Options {
    bool prehashed = true;
    std::string trusted = "timestamp:1700000000\tfile:talvo.tar.gz";
    std::string signed_trusted;  // the comment the global signature covers; empty: `trusted`
  };
  std::string signature(std::string_view data, const Options& o) const {
    std::string message(data);
    if (o.prehashed) {
      unsigned char d[64];
      unsigned int len = 0;
      EVP_Digest(data.data(), data.size(), d, &len, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(d), 64);
    }
    const std::string sig = sign(message);
    const std::string global = sign(sig + (o.signed_trusted.empty() ? o.trusted : o.signed_trusted));
    return "untrusted comment: signature from minisign secret key\n" +
           shell::base64_encode(std::string(o.prehashed ? "ED" : "Ed") + ids() + sig) + "\ntrusted comment: " +
           o.trusted + "\n" + shell::base64_encode(global) + "\n";
  }
  std::string signature(std::string_view data) const { return signature(data, Options{}); }
};

TEST(Minisign, AcceptsGoodSignaturesAndRefusesTamperedOnes) {
  const Signer signer, other;
  auto key = shell::minisign::parse_public_key(signer.public_text());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->id_text(), "35D516175886C042");
  const std::string data = "the update archive's bytes";
  Signer same_id_other_key;  // another key carrying the same id
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;  // empty: accepted
  };
  std::string swapped_comment = signer.signature(data);
  swapped_comment.replace(swapped_comment.find("timestamp"), 9, "TIMESTAMP");
  Signer wrong_id;
  wrong_id.id[0] ^= 1;
  const Case cases[] = {
      {"prehashed", signer.signature(data), data, ""},
      {"legacy", signer.signature(data, {.prehashed = false}), data, ""},
      {"one byte changed", signer.signature(data), "the update archive's byteS", "does not match its signature"},
      {"truncated download", signer.signature(data), data.substr(0, 10), "does not match its signature"},
      {"another key with the same id", same_id_other_key.signature(data), data, "does not match its signature"},
      {"another key id", wrong_id.signature(data), data, "made with another key than 35D516175886C042"},
      {"edited trusted comment", swapped_comment, data, "trusted comment does not match"},
      {"comment signed apart", signer.signature(data, {.signed_trusted = "other"}), data,
       "trusted comment does not match"},
      {"three lines", "untrusted comment: x\nAAAA\ntrusted comment: y\n", data, "malformed signature"},
      {"not Base64", "untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n", data, "malformed signature line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shell::minisign::verify(*key, c.signature, c.data);
    if (!*c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "timestamp:1700000000\tfile:talvo.tar.gz");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  (void)other;
  // The deployment's form: Base64 of the key text.
  EXPECT_TRUE(shell::minisign::parse_public_key_base64(shell::base64_encode(signer.public_text())));
  EXPECT_FALSE(shell::minisign::parse_public_key("untrusted comment: x\n"));
}

// ---- The versioned install ------------------------------------------------------------------

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/talvo-updates-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string app_archive(const std::string& marker) {
  return shell::updates::make_archive({{"bin", true, false, ""},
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
  EXPECT_NE(fs::status(t.path / "current/bin/talvo").permissions() & fs::perms::owner_exec, fs::perms::none);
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
      {"parent folder", shell::updates::make_archive({{"../evil", false, false, "x"}}), "leaves the install folder"},
      {"deep parent", shell::updates::make_archive({{"bin/../../evil", false, false, "x"}}), "leaves the install folder"},
      {"absolute", shell::updates::make_archive({{"/tmp/evil", false, false, "x"}}), "is not relative"},
      {"symbolic link", shell::updates::make_archive({E{"bin/link", false, false, "", '2'}}), "not a file or folder"},
      {"hard link", shell::updates::make_archive({E{"bin/link", false, false, "", '1'}}), "not a file or folder"},
      {"long name outside", shell::updates::make_archive({{std::string(120, 'a') + "/../../evil", false, false, "x"}}),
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
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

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
        if (announce_length) answer += "Content-Length: " + std::to_string(it->second.size()) + "\r\n";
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

  void start() {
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
                     .plugin(shell::plugins::updater({.endpoints = {server.url("/latest.json")},
                                                      .pubkey = shell::base64_encode(signer.public_text()),
                                                      .install_root = root.path}))
                     .build(ctx);
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    auto created = app->create_window(w);
    ASSERT_TRUE(created) << created.error();
    main = std::dynamic_pointer_cast<shell::HeadlessWindow>(*created);
  }
  void offer(const std::string& version, const std::string& archive, const std::string& signature) {
    server.bodies["/app.tar.gz"] = archive;
    json m = {{"version", version},
              {"notes", "Fixes"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms",
               {{"linux-x86_64", {{"url", server.url("/app.tar.gz")}, {"signature", shell::base64_encode(signature)}}}}}};
    server.bodies["/latest.json"] = m.dump();
  }
  shell::Result<json> call(const std::string& cmd, json args = json::object()) {
    auto done = std::make_shared<std::promise<shell::Result<json>>>();
    auto f = done->get_future();
    app->handle_invoke({"main", "plugin:updater|" + cmd, std::move(args),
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
    offer(version, archive, signer.signature(archive));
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
  server.bodies["/latest.json"] = "not json";
  EXPECT_EQ(call("check").error(), "update manifest: not JSON");
  server.bodies.erase("/latest.json");
  EXPECT_NE(call("check").error().find("404"), std::string::npos);
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsTheSameBytes) {
  start();
  const std::string archive = app_archive("new");
  offer("1.0.3", archive, signer.signature(archive));
  auto update = call("check");
  ASSERT_TRUE(update) << update.error();
  auto r = call("download_and_install", {{"rid", (*update)["rid"]}, {"onEvent", {{"__channel", 7}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::read_symlink(root.path / "current"), fs::path("versions/1.0.3"));
  auto events = channel_messages();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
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
  offer("1.0.3", tampered, signer.signature(archive));
  auto update = call("check");
  ASSERT_TRUE(update) << update.error();
  auto r = call("download_and_install", {{"rid", (*update)["rid"]}, {"onEvent", {{"__channel", 7}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature: the update does not match its signature");
  EXPECT_EQ(channel_messages().back(), json({{"event", "Finished"}}));
  EXPECT_FALSE(fs::exists(root.path / "current"));
  EXPECT_EQ(call("download_and_install", {{"rid", 999}}).error(), "unknown update; check again");
}

// ---- Launch at login ------------------------------------------------------------------------

TEST(Autostart, WritesAndRemovesTheEntry) {
  for (auto kind : {shell::plugins::AutostartKind::XdgAutostart, shell::plugins::AutostartKind::LaunchAgent}) {
    TempDir t;
    shell::Context ctx;
    ctx.identifier = "app.talvo.desktop";
    ctx.product_name = "Talvo";
    ctx.acl = std::make_shared<AllowAll>();
    auto plugin = shell::plugins::autostart({.kind = kind, .folder = t.path, .executable = "/opt/Talvo $1/bin/talvo"});
    auto built = shell::Builder().backend(std::make_unique<shell::HeadlessBackend>()).plugin(plugin).build(ctx);
    ASSERT_TRUE(built) << built.error();
    auto call = [&](const std::string& cmd) {
      auto done = std::make_shared<std::promise<shell::Result<json>>>();
      auto f = done->get_future();
      (*built)->handle_invoke({"main", "plugin:autostart|" + cmd, json::object(),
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
