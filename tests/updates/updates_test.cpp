// Updates and launch at login: minisign verification against good and tampered signatures, the
// versioned install with its atomic switch (interrupted at each step), archives that try to
// leave the install folder, the updater plug-in against a local manifest server and against the
// update stand-in's spoilt offers, the --update-settings file, and the autostart entries.
#include "tools/services/updates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "platform/base64.h"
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

// Each row pairs a signature with the data it is checked against. Most rows spoil one thing and
// leave the rest sound, so the expected message shows which check refused it.
TEST(Minisign, AcceptsGoodSignaturesAndRefusesTamperedOnes) {
  const Signer signer;
  auto key = shell::minisign::parse_public_key(signer.public_text());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->id_text(), signer.id_text());
  const std::string data = "the update archive's bytes";
  Signer same_id_other_key;  // another key carrying the same id
  // With the ids equal the key id check passes, and the refusal has to come from the signature
  // itself.
  same_id_other_key.id = signer.id;
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string error;  // empty: accepted
  };
  // Both words are nine characters long, so the signature text keeps its shape and the archive's
  // own signature still holds. What breaks is the second signature, the one that covers the
  // trusted comment.
  std::string swapped_comment = signer.sign(data);
  swapped_comment.replace(swapped_comment.find("timestamp"), 9, "TIMESTAMP");
  Signer wrong_id = signer;
  // Flips one bit of the id in a copy that otherwise matches signer. The refusal must therefore
  // name the key id, and the message quotes the id that was expected.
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
  // An empty error means the row must be accepted. In that case verify returns the trusted
  // comment, here the text that sign uses when the row gives no comment of its own.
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
  EXPECT_TRUE(shell::minisign::parse_public_key_base64(base64::encode(signer.public_text())));
  // A comment line with no key line after it is not a key.
  EXPECT_FALSE(shell::minisign::parse_public_key("untrusted comment: x\n"));
}

// ---- The versioned install ------------------------------------------------------------------

using testing_support::TempDir;

// Reads the bytes as they are. A missing file reads as an empty string and does not throw, so a
// wrong path shows up as a failed comparison in the calling test.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bin/talvo that answers --version as the application does, told apart by its marker.
std::string script(const std::string& marker, const std::string& version = "1.0.3") {
  // The marker sits in a shell comment: two scripts of one version differ in their bytes but print
  // the same answer, so a test can tell which install is current without upsetting the --version
  // check.
  return "#!/bin/sh\n# " + marker + "\necho 'Talvo " + version + "'\n";
}

// An entry lists its name, whether it is a folder, whether it is executable, and its data. The
// marker goes into both the script and the notes file, so either can identify the archive after
// unpacking.
std::string app_archive(const std::string& marker, const std::string& version = "1.0.3") {
  return shell::updates::make_archive({{"bin", true, false, ""},
                                       {"bin/talvo", false, true, script(marker, version)},
                                       {"share/talvo/notes.txt", false, false, marker}});
}

// A root with version 1.0.2 installed and current.
void install_old(const fs::path& root) {
  // The version is passed twice on purpose: the installer compares the script's answer with the
  // version being installed, and the script's default of 1.0.3 would be refused here.
  auto r = shell::updates::install_archive(root, "1.0.2", app_archive("old", "1.0.2"));
  ASSERT_TRUE(r) << r.error();
}

// Installs 1.0.3 over 1.0.2 and then 1.0.3 once more, looking after each step at where the
// "current" link points.
TEST(UpdateInstall, InstallsIntoAVersionedFolderAndSwitchesCurrent) {
  TempDir t;
  install_old(t.path);
  auto r = shell::updates::install_archive(t.path, "1.0.3", app_archive("new"));
  ASSERT_TRUE(r) << r.error();
  // read_symlink gives the link's stored target without resolving it, so this also fixes that the
  // target is relative to the install root.
  EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.3"));
  EXPECT_EQ(read(t.path / "current/bin/talvo"), script("new"));
  // The executable flag of the archive entry has to reach the file's mode, or the launcher could
  // not start the new version.
  EXPECT_NE(fs::status(t.path / "current/bin/talvo").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_EQ(read(t.path / "versions/1.0.2/share/talvo/notes.txt"), "old");  // kept as it was
  // The same version again never replaces the current folder in place.
  r = shell::updates::install_archive(t.path, "1.0.3", app_archive("again"));
  ASSERT_TRUE(r) << r.error();
  // The name versions/1.0.3 is taken by the running copy, so the second install goes to a folder
  // with the suffix ".1" and the link moves there.
  EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.3.1"));
}

// Installs of one version running at once (two processes, or a test driving the installer
// directly) each get a folder of their own: none fails because another took its name, and
// "current" names a complete one.
TEST(UpdateInstall, InstallsRunningAtOnceEachGetTheirOwnFolder) {
  // Whether the installs really overlap is a matter of timing, hence six threads and ten rounds,
  // each round with a fresh root.
  constexpr int kInstalls = 6;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TempDir t;
    install_old(t.path);
    std::latch start(kInstalls);
    std::vector<std::future<shell::Result<fs::path>>> done;
    for (int i = 0; i < kInstalls; ++i) {
      // The lambda uses t and start by reference but copies i, which changes while the threads
      // run. The futures from std::async wait in their destructors, so an early return from a
      // failed assertion does not leave a thread using a dead root.
      done.push_back(std::async(std::launch::async, [&, i] {
        const std::string archive = app_archive("new " + std::to_string(i));
        // The archive is built before this point, so the threads leave the latch together and go
        // straight into the contest for the name 1.0.3.
        start.arrive_and_wait();
        return shell::updates::install_archive(t.path, "1.0.3", archive);
      }));
    }
    std::set<fs::path> folders;
    for (auto& d : done) {
      auto r = d.get();
      ASSERT_TRUE(r) << r.error();
      folders.insert(*r);
    }
    // A set drops duplicates: six entries mean that no two installs returned the same folder.
    EXPECT_EQ(folders.size(), size_t(kInstalls));
    // rfind with position 0 is a starts-with test. Any of the six may have switched last, so the
    // check is for the shared prefix "# new " and not for a number; the old script has "# old"
    // there.
    EXPECT_EQ(read(t.path / "current/bin/talvo").rfind("#!/bin/sh\n# new ", 0), 0u);
  }
}

// The stop_after option makes the installer return after the given step, which leaves the disk as
// a kill at that moment would. The last rename of "current" has not happened in either case.
TEST(UpdateInstall, AnInterruptedInstallLeavesTheRunningVersionCurrent) {
  for (auto step : {shell::updates::Step::Extracted, shell::updates::Step::Linked}) {
    TempDir t;
    install_old(t.path);
    // Stopping early counts as success, so the result says nothing about the switch; the link has
    // to be read to know which version is current.
    ASSERT_TRUE(
        shell::updates::install_archive(t.path, "1.0.3", app_archive("new"), {.stop_after = step}));
    EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.2"));
    EXPECT_EQ(read(t.path / "current/bin/talvo"), script("old", "1.0.2"));
    // The next install still succeeds.
    auto r = shell::updates::install_archive(t.path, "1.0.3", app_archive("new"));
    ASSERT_TRUE(r) << r.error();
    // Leftovers of the stopped attempt must not block a later one of the same version.
    EXPECT_EQ(read(t.path / "current/bin/talvo"), script("new"));
  }
}

// Each archive is offered to a fresh root that has 1.0.2 installed, and a refusal must leave that
// root as it was: the same link, no new version folder and no half-unpacked files.
TEST(UpdateInstall, RefusesArchivesThatLeaveTheInstallFolder) {
  using E = shell::updates::Entry;
  struct Case {
    const char* name;
    std::string archive;
    const char* error;
  };
  // The depth is what counts, not the mere presence of "..": "bin/../../evil" goes down one level,
  // back up to the top, and then out. The flags '2' and '1' are tar's types for symbolic and hard
  // links. The 120-character name is longer than the 100 bytes of a tar header's name field, so
  // the check must also hold for names stored outside it.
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
    // An exact count catches more than a forgotten staging folder: a file written one level above
    // staging would land in versions too. The one entry expected is 1.0.2.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path / "versions")) ++entries;
    EXPECT_EQ(entries, 1u);  // no staging folder left behind
  }
  TempDir t;
  // Here the version is at fault, not the archive: it becomes a folder name, and "../1.0.3" would
  // climb out of versions.
  EXPECT_FALSE(shell::updates::install_archive(t.path, "../1.0.3", app_archive("x")));
}

// A signed archive that would leave the launcher with nothing to start is refused before the
// switch: bin/talvo must be a non-empty regular file with its executable bit.
TEST(UpdateInstall, RefusesAnArchiveWithoutARunnableExecutable) {
  using E = shell::updates::Entry;
  // Gives the archive some content, so that the "missing" row is refused for lacking bin/talvo and
  // not for being empty.
  const E notes{"share/talvo/notes.txt", false, false, "x"};
  struct Case {
    const char* name;
    std::vector<E> entries;
    const char* error;
  };
  // Fields not given keep the entry's defaults, so {"bin", true} is a plain folder. In the last
  // row "bin" itself is a file, nothing can lie beneath it, and the lookup of bin/talvo therefore
  // reports it as missing.
  const Case cases[] = {
      {"missing", {notes}, "the update has no bin/talvo"},
      {"empty", {{"bin", true}, {"bin/talvo", false, true, ""}}, "bin/talvo is empty"},
      {"not executable",
       {{"bin", true}, {"bin/talvo", false, false, "#!/bin/sh\n"}},
       "bin/talvo is not executable"},
      {"a folder", {{"bin/talvo", true}, notes}, "bin/talvo is not a file"},
      {"bin a file", {{"bin", false, true, "#!/bin/sh\n"}}, "the update has no bin/talvo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    install_old(t.path);
    auto r =
        shell::updates::install_archive(t.path, "1.0.3", shell::updates::make_archive(c.entries));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.2"));
    // Comparing the list of names with exactly {"1.0.2"} shows on failure what was left behind,
    // which a count would not.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(t.path / "versions"))
      left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"1.0.2"});
  }
}

// A signed archive whose bin/talvo is a file that cannot run here (damaged bytes, another
// architecture, a missing library, a crash, a hang, another version) never becomes current: the
// installer starts it with --version first, and the running version stays current.
TEST(UpdateInstall, RefusesAVersionThatDoesNotStart) {
  // The 64-byte header of an ELF executable for 64-bit ARM.
  std::string arm(64, '\0');
  // After the four magic bytes come 2 for 64-bit, 1 for little-endian and 1 for the format
  // version. The literal is split after \x7f because E is a hexadecimal digit and would otherwise
  // be read as part of the escape.
  arm.replace(0, 7,
              "\x7f"
              "ELF\x02\x01\x01");
  // These header fields are little-endian, so for small values setting the low byte is enough: 183
  // fits in one byte and the zero after it completes the number.
  arm[16] = 2;          // ET_EXEC
  arm[18] = char(183);  // EM_AARCH64
  arm[20] = 1;          // EV_CURRENT
  // The pid file needs a folder that outlives the loop, because each case's own root is removed at
  // the end of its round.
  TempDir pids;
  const std::string pid_file = (pids.path / "hung.pid").string();
  struct Case {
    const char* name;
    std::string exe;
    const char* error;
  };
  // The damaged bytes contain a zero byte, so their length of 11 is given explicitly; without it
  // the string would end there. The hanging script writes its pid before it sleeps, which lets the
  // end of the test look for the process. The two last rows run well and exit with 0, yet are
  // refused for what they print.
  const Case cases[] = {
      {"damaged bytes", std::string("\x13\x37garbage\x00\x01", 11), "Exec format error"},
      {"another architecture", arm, "Exec format error"},
      {"a missing interpreter", "#!/nonexistent/sh\necho 'Talvo 1.0.3'\n",
       "No such file or directory"},
      {"a missing library",
       "#!/bin/sh\necho 'talvo: error while loading shared libraries: libgone.so.1' >&2\n"
       "exit 127\n",
       "--version ended with status 127 (talvo: error while loading shared libraries: "
       "libgone.so.1)"},
      {"a crash", "#!/bin/sh\nkill -SEGV $$\n", "ended by signal 11 (Segmentation fault)"},
      {"a hang", "#!/bin/sh\necho $$ > " + pid_file + "\nsleep 30\necho 'Talvo 1.0.3'\n",
       "no answer to --version within 0.5 s"},
      {"another version", script("x", "1.0.1"),
       "it says \"Talvo 1.0.1\" to --version, not Talvo 1.0.3"},
      {"another program", "#!/bin/sh\necho 'Tal 1.0.3'\n",
       "it says \"Tal 1.0.3\" to --version, not Talvo 1.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    install_old(t.path);
    // Half a second instead of the default keeps the hanging case short, and it is the same 0.5 s
    // that the expected message names.
    auto r = shell::updates::install_archive(
        t.path, "1.0.3",
        shell::updates::make_archive({{"bin", true}, {"bin/talvo", false, true, c.exe}}),
        {.start_deadline = std::chrono::milliseconds(500)});
    ASSERT_FALSE(r);
    // The whole message is compared, so the program's own error output and exit status must be
    // passed on exactly.
    EXPECT_EQ(r.error(), std::string("install: the new version does not start: ") + c.error);
    EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.2"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(t.path / "versions"))
      left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"1.0.2"});
  }
  // The hung program was killed at the deadline, not left running.
  std::ifstream in(pid_file);
  pid_t hung = 0;
  // Reading a number proves that the hanging script really started; without this the next check
  // could pass for a program that never ran.
  ASSERT_TRUE(in >> hung);
  // Signal 0 delivers nothing and just asks whether the process exists. An ended child that was
  // not waited for would still count as existing, so the installer must both kill it and collect
  // it.
  EXPECT_NE(::kill(hung, 0), 0);
}

// A kill during an install leaves its staging folder (and maybe a "current" link in the
// making); the next install, or the next start, removes them, but never those of an install
// that runs now.
TEST(UpdateInstall, ClearsWhatKilledInstallsLeftButNotARunningOne) {
  // Runs through three situations on one root: clearing at start, clearing as part of the next
  // install, and clearing while another install is at work.
  TempDir t;
  install_old(t.path);
  // Puts down by hand what a kill would leave: a partly filled staging folder and a "current" link
  // that was not yet renamed into place.
  auto leave_leftovers = [&] {
    fs::create_directories(t.path / "versions/.staging-1.0.3-0badf00d/bin");
    std::ofstream(t.path / "versions/.staging-1.0.3-0badf00d/bin/talvo") << std::string(4096, 'x');
    fs::create_symlink("versions/1.0.2", t.path / ".current-0badf00d");
  };
  // True while either of the two remains. The link is tested with is_symlink, which looks at the
  // link itself and not at the folder it points to.
  auto leftovers = [&] {
    return fs::exists(t.path / "versions/.staging-1.0.3-0badf00d") ||
           fs::is_symlink(t.path / ".current-0badf00d");
  };
  leave_leftovers();
  // The first way is the direct call, which must remove the leftovers without touching the real
  // "current" link.
  shell::updates::clear_leftovers(t.path);
  EXPECT_FALSE(leftovers());
  EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.2"));

  // The second way is an ordinary install, which must clear the same leftovers on its own.
  leave_leftovers();
  auto r = shell::updates::install_archive(t.path, "1.0.3", app_archive("new"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(leftovers());

  // An install that is still running (here waiting for its new version to answer) keeps its
  // staging folder.
  const std::string slow = "#!/bin/sh\nsleep 1\necho 'Talvo 1.0.4'\n";
  // The new version's script sleeps for a second before it answers, which keeps this install in
  // its --version check with the staging folder still on disk.
  auto running = std::async(std::launch::async, [&] {
    return shell::updates::install_archive(
        t.path, "1.0.4",
        shell::updates::make_archive({{"bin", true}, {"bin/talvo", false, true, slow}}));
  });
  // The end of a staging folder's name varies from install to install, so the folder is found by
  // its prefix. An empty path means that it does not exist yet.
  auto staging = [&] {
    for (const auto& e : fs::directory_iterator(t.path / "versions")) {
      if (e.path().filename().string().starts_with(".staging-1.0.4-")) return e.path();
    }
    return fs::path();
  };
  fs::path folder;
  // Polls up to 500 times with 2 ms between tries, so for about one second, and stops as soon as
  // the folder appears. Calling clear_leftovers earlier would prove nothing, as there would be no
  // running install to spare.
  for (int i = 0; i < 500 && (folder = staging()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(folder.empty());
  shell::updates::clear_leftovers(t.path);
  EXPECT_TRUE(fs::exists(folder / "bin/talvo"));
  // The install finishing well shows that the clearing took nothing it still needed.
  r = running.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::read_symlink(t.path / "current"), fs::path("versions/1.0.4"));
}

// Runs a program (the real tar) and waits for it; true when it exited with 0.
bool run(const std::vector<std::string>& argv) {
  // execvp wants an array of writable char pointers closed by a null pointer. The pointers refer
  // to the strings in argv, which stay alive because the caller waits in waitpid.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    // Reached if execvp fails. _exit leaves the child at once, without running the exit handlers
    // and flushing the buffers that it inherited from the test program.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal counts as failed, because WEXITSTATUS has a meaning just for a
  // normal exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Archives as the publisher's tar writes them: "./" names from `tar -C dir .`, pax extended
// headers from --format=posix (a long path in a "path" record), ustar and GNU long names. The
// install folder's protections hold for what the pax records say as for the plain header.
TEST(UpdateInstall, InstallsArchivesMadeByTar) {
  // The path has 6 + 60 + 1 + 60 = 127 characters, more than the 100 bytes of the header's name
  // field, so each tar format has to use its own way of storing long names.
  const std::string deep = "share/" + std::string(60, 'a') + "/" + std::string(60, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> tar;  // after "tar -czf <archive>"; "{t}" is the tree's parent
    const char* extra;             // what the tree holds besides the app: "", "link", "fifo", ...
    const char* error;             // empty: installed
  };
  // The option -P stops tar from stripping a leading "/" or ".." from names, so that the bad names
  // reach the archive. The long path has three components: three ".." lead back to app, and the
  // fourth reaches its parent, where the file "evil" lies.
  const Case cases[] = {
      {"dot, GNU format", {"-C", "{t}/app", "."}, "", ""},
      {"dot, posix format", {"--format=posix", "-C", "{t}/app", "."}, "", ""},
      {"named, posix format", {"--format=posix", "-C", "{t}/app", "bin", "share"}, "", ""},
      {"dot, ustar format", {"--format=ustar", "-C", "{t}/app", "."}, "", ""},
      {"link out, posix", {"--format=posix", "-C", "{t}/app", "."}, "link", "not a file or folder"},
      {"hard link, posix",
       {"--format=posix", "-C", "{t}/app", "."},
       "hard",
       "not a file or folder"},
      {"fifo, posix", {"--format=posix", "-C", "{t}/app", "."}, "fifo", "not a file or folder"},
      {"absolute, posix", {"--format=posix", "-P", "{t}/app/bin/talvo"}, "", "is not relative"},
      {"parent in a pax path",
       {"--format=posix", "-P", "-C", "{t}/app", deep + "/../../../../evil"},
       "",
       "leaves the install folder"},
      {"parent in a GNU long name",
       {"--format=gnu", "-P", "-C", "{t}/app", deep + "/../../../../evil"},
       "",
       "leaves the install folder"},
  };
  // Each round builds a tree, packs it with the real tar, and installs the result into a separate
  // root that already has 1.0.2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path app = t.path / "app";
    fs::create_directories(app / "bin");
    fs::create_directories(app / deep);
    std::ofstream(app / "bin/talvo") << script("tar");
    // A file made through ofstream has no execute bits. tar stores the mode it finds, so without
    // this the installer would refuse bin/talvo as not executable.
    fs::permissions(app / "bin/talvo", fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
    std::ofstream(app / deep / "notes.txt") << "deep";
    // The file has to exist outside the app tree, or tar itself would fail on the two rows that
    // name it and no archive would reach the installer.
    std::ofstream(t.path / "evil") << "evil";
    const std::string extra = c.extra;
    if (extra == "link") fs::create_symlink("/etc/passwd", app / "bin/link");
    // With two names for one file, tar writes the content once and the second name as a hard link
    // entry, which is the entry that must be refused.
    if (extra == "hard") fs::create_hard_link(app / "bin/talvo", app / "bin/again");
    if (extra == "fifo") {
      ASSERT_EQ(mkfifo((app / "bin/pipe").c_str(), 0644), 0);
    }
    std::vector<std::string> argv = {"tar", "-czf", (t.path / "a.tar.gz").string()};
    // Takes each argument by value because it may be rewritten: "{t}" is three characters long, so
    // "{t}/app" becomes the temporary path followed by "/app".
    for (std::string a : c.tar) {
      if (a.starts_with("{t}")) a = t.path.string() + a.substr(3);
      argv.push_back(a);
    }
    ASSERT_TRUE(run(argv));
    // The install root lies beside the packed tree, so a file "evil" found under it could come
    // just from the archive.
    const fs::path root = t.path / "root";
    install_old(root);
    auto r = shell::updates::install_archive(root, "1.0.3", read(t.path / "a.tar.gz"));
    if (!*c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read(root / "current/bin/talvo"), script("tar"));
      EXPECT_NE(fs::status(root / "current/bin/talvo").permissions() & fs::perms::owner_exec,
                fs::perms::none);
      // Shows that the long path was put together correctly from whichever form the format used,
      // since a shortened name would leave nothing to read here.
      EXPECT_EQ(read(root / "current" / deep / "notes.txt"), "deep");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/1.0.2"));
      EXPECT_FALSE(fs::exists(root / "evil"));
    }
  }
}

// A pax "size" record overrides the header's size field; one that does not parse is refused.
TEST(UpdateInstall, AppliesThePaxSizeRecord) {
  using E = shell::updates::Entry;
  const std::string pax_script = script("pax");
  // The length counts its own digits, so it is found by trying: it starts at the size for one
  // digit, a space and a newline, and grows until it fits. For "size=x1" it starts at 10, which
  // needs two digits and so 11 bytes; 11 fits and gives "11 size=x1\n". For "size" the first try,
  // 7, already fits.
  auto record = [](const std::string& kv) {
    // "<length> key=value\n", the length counting itself.
    size_t n = kv.size() + 3;
    while (std::to_string(n).size() + kv.size() + 2 != n) ++n;
    return std::to_string(n) + " " + kv + "\n";
  };
  // The script is 35 bytes long, so the record reads "11 size=35\n".
  const std::string size = record("size=" + std::to_string(pax_script.size()));
  struct Case {
    const char* name;
    std::string records;
    const char* header_name;  // the name in the entry's own header
    const char* error;
  };
  // The second row names the entry bin/wrong in its own header, so the install succeeds only if
  // the path record wins. "99 size=1\n" claims 99 bytes but has 10, and must be refused without
  // reading past the end.
  const Case cases[] = {
      {"size", size, "bin/talvo", ""},
      {"size and path", size + record("path=bin/talvo"), "bin/wrong", ""},
      {"length past the end", "99 size=1\n", "bin/talvo", "damaged extended header"},
      {"no equals sign", record("size"), "bin/talvo", "damaged extended header"},
      {"size not a number", record("size=x1"), "bin/talvo", "damaged extended header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    install_old(t.path);
    // Type 'x' marks an extended header, whose records apply to the entry that follows. The last
    // entry's final value puts a size of 0 in its header: if the size record were ignored,
    // bin/talvo would come out empty and its data would be taken for further headers.
    const std::string archive = shell::updates::make_archive({
        {"bin", true, false, ""},
        E{"PaxHeaders/talvo", false, false, c.records, 'x'},
        // The header itself says 0 bytes; the data follows all the same.
        E{c.header_name, false, true, pax_script, 0, 0},
    });
    auto r = shell::updates::install_archive(t.path, "1.0.3", archive);
    if (!*c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read(t.path / "current/bin/talvo"), pax_script);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// ---- The updater plug-in against a local server ---------------------------------------------

// Serves fixed bodies by path on 127.0.0.1, one request per connection.
class Server {
 public:
  std::map<std::string, std::string> bodies;
  // When false, the answer has no Content-Length and the client learns the end of the body from
  // the closing connection.
  bool announce_length = true;
  std::set<std::string> trickle;  // paths whose body is sent a byte at a time, 20 ms apart
  std::set<std::string> stall;    // paths whose body stops halfway for 1 s
  // Called with each request's path before it is answered (a test may hold the answer there).
  std::function<void(const std::string&)> on_request;
  // Returns a copy taken under the lock, because the server's thread may add a path while a test
  // looks at the list.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The port is left at 0, so the system picks a free one and getsockname reads it back for url().
  // The socket listens before the thread starts, so a request made right after construction waits
  // in the queue and is not refused.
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
  // The flag is set first, so that a slow answer in progress ends early. shutdown then wakes the
  // thread out of accept, whose error ends the loop, and join can return.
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
  // Answers one connection after another on a single thread. While on_request or a slow body holds
  // one answer, later connections wait in the listen queue.
  void loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the request's headers; a request may arrive in
      // several pieces. A closed connection or an error ends the reading too.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      // Takes the text between the first two spaces. In "GET /latest.json HTTP/1.1" they are at 3
      // and 16, which leaves the 12 characters of "/latest.json".
      const auto sp = req.find(' ');
      const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      {
        // The path is noted before on_request may hold the answer, so a test can see a request
        // that is still waiting. The lock is released before that call, so requests() does not
        // block meanwhile.
        std::lock_guard lock(mutex_);
        requests_.push_back(path);
      }
      if (on_request) on_request(path);
      auto it = bodies.find(path);
      std::string answer;
      if (it == bodies.end()) {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (announce_length)
          answer += "Content-Length: " + std::to_string(it->second.size()) + "\r\n";
        answer += "\r\n";
        // Half of the body goes out under the full Content-Length, so the client goes on waiting
        // for bytes that do not come. A trickled body adds nothing here and follows byte by byte
        // below.
        if (stall.contains(path)) {
          answer += it->second.substr(0, it->second.size() / 2);
        } else if (!trickle.contains(path)) {
          answer += it->second;
        }
      }
      // A client that gives up closes its end. MSG_NOSIGNAL turns the write to it into an error,
      // where a SIGPIPE would end the whole test program.
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Keeps the connection open without data for up to 100 waits of 10 ms, so one second, and
      // looks at stop_ in between so that the destructor is not held up.
      for (int i = 0; it != bodies.end() && stall.contains(path) && !stop_ && i < 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (it != bodies.end() && trickle.contains(path)) {
        // Stops as soon as a byte cannot be sent, since a client that hit its deadline is gone and
        // the rest of the body would just keep the server busy.
        for (char byte : it->second) {
          if (stop_ || send(c, &byte, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      close(c);
    }
  }
  std::mutex mutex_;
  std::vector<std::string> requests_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct AllowAll final : shell::AccessControl {
  // Answers with one default grant whatever is asked, so the tests reach the plug-ins' commands
  // without setting up permissions.
  std::vector<Grant> grants(std::string_view, std::string_view) const override { return {Grant{}}; }
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the application goes before the root folder it
  // installs into and the server it downloads from.
  Signer signer;
  Server server;
  TempDir root;
  std::unique_ptr<shell::App> app;
  std::shared_ptr<shell::HeadlessWindow> main;

  // Against the fixture's server and signer unless told otherwise; `installed` false: a copy
  // that does not run from an install root.
  void start(std::string endpoint = "", std::string pubkey = "", bool installed = true,
             std::chrono::milliseconds deadline = {},
             std::chrono::milliseconds stall = std::chrono::minutes(1)) {
    // An empty endpoint or key stands for the fixture's own, and a zero deadline for the long
    // defaults of one minute for the manifest and six hours for the archive. A given deadline
    // applies to both. The running version is fixed at 1.0.2, which is what offers are compared
    // with.
    if (endpoint.empty()) endpoint = server.url("/latest.json");
    if (pubkey.empty()) pubkey = base64::encode(signer.public_text());
    shell::Context ctx;
    ctx.identifier = "app.talvo.test";
    ctx.package.version = *shell::SemVer::parse("1.0.2");
    ctx.acl = std::make_shared<AllowAll>();
    shell::WindowConfig w;
    w.label = "main";
    ctx.windows = {w};
    auto host = std::make_unique<shell::HeadlessWindowHost>();
    auto built =
        shell::Builder()
            .window_host(std::move(host))
            .plugin(shell::plugins::updater(
                {.endpoints = {endpoint},
                 .pubkey = pubkey,
                 .install_root = installed ? std::optional(root.path) : std::nullopt,
                 .manifest_deadline = deadline.count() ? deadline : std::chrono::minutes(1),
                 .download_deadline = deadline.count() ? deadline : std::chrono::hours(6),
                 .stall_deadline = stall}))
            .build(ctx);
    ASSERT_TRUE(built) << built.error();
    // A test may call start again: the new application then replaces the one before it, while the
    // server, the signer and the root stay as they are.
    app = std::move(*built);
    auto created = app->create_window(w);
    ASSERT_TRUE(created) << created.error();
    // Kept as the headless type because its record of events is what channel_messages reads.
    main = std::dynamic_pointer_cast<shell::HeadlessWindow>(*created);
  }
  // A signature whose trusted comment names the archive as the publisher signs it (minisign's
  // "timestamp:<t>\tfile:<name>\thashed").
  std::string sign_as(const std::string& version, const std::string& archive) {
    // For "1.0.3" the file part becomes "talvo-1.0.3-linux-x86_64.tar.gz". The version a test
    // passes here need not be the offered one, which is how mislabelled archives are made.
    return signer.sign(archive, {.trusted = "timestamp:1700000000\tfile:talvo-" + version +
                                            "-linux-x86_64.tar.gz\thashed"});
  }
  // Puts up one archive and the manifest that points to it, replacing the previous offer. Version,
  // archive and signature are taken as given and not checked against each other, so a test can
  // combine ones that do not belong together.
  void offer(const std::string& version, const std::string& archive, const std::string& signature) {
    server.bodies["/app.tar.gz"] = archive;
    json m = {{"version", version},
              {"notes", "Fixes"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms",
               {{"linux-x86_64",
                 {{"url", server.url("/app.tar.gz")}, {"signature", base64::encode(signature)}}}}}};
    server.bodies["/latest.json"] = m.dump();
  }
  // Sends the command as the window "main" would and returns at once. The promise is shared with
  // the responder, so it lives until the answer comes, even when the answer arrives on another
  // thread after this method has returned.
  std::future<shell::Result<json>> call_async(const std::string& cmd, json args = json::object()) {
    auto done = std::make_shared<std::promise<shell::Result<json>>>();
    auto f = done->get_future();
    app->handle_invoke(
        {"main", "plugin:updater|" + cmd, std::move(args),
         shell::Responder([done](shell::Result<json> r) { done->set_value(std::move(r)); })});
    return f;
  }
  // Blocks until the plug-in answers, so it must not be used while the test itself holds back the
  // server's answer.
  shell::Result<json> call(const std::string& cmd, json args = json::object()) {
    return call_async(cmd, std::move(args)).get();
  }
  // Collects the payloads sent on channel 7, the number that the tests pass as onEvent, in the
  // order in which the window recorded them.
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
  // An equal and a lower version come first, then a pre-release. 1.0.3-beta.1 counts as newer than
  // 1.0.2 because the patch number decides before the pre-release part is looked at.
  for (const char* version : {"1.0.2", "1.0.1", "1.0.3-beta.1+b"}) {
    offer(version, archive, sign_as(version, archive));
    auto r = call("check");
    ASSERT_TRUE(r) << r.error();
    if (std::string(version) == "1.0.3-beta.1+b") {
      EXPECT_EQ((*r)["version"], "1.0.3-beta.1+b");
      EXPECT_EQ((*r)["currentVersion"], "1.0.2");
      EXPECT_EQ((*r)["body"], "Fixes");
    } else {
      // Having nothing to offer is a successful check with a null answer, not an error.
      EXPECT_TRUE(r->is_null()) << version;
    }
  }
  // The manifest is bounded as every JSON text from outside is, before a value is built.
  const std::pair<std::string, std::string> spoilt[] = {
      {"not json", "update manifest: not JSON"},
      {R"({"version":"1.0.3","notes":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "update manifest: JSON nested deeper than 128 levels"},
  };
  // The 200 open brackets lie inside an object and so pass the limit of 128 levels. They are
  // properly closed, which means that the depth is the reason for the refusal and not broken
  // syntax.
  for (const auto& [body, error] : spoilt) {
    server.bodies["/latest.json"] = body;
    EXPECT_EQ(call("check").error(), error) << body.substr(0, 40);
  }
  // Without a body for the path the server answers 404, and the status must appear in the error.
  server.bodies.erase("/latest.json");
  EXPECT_NE(call("check").error().find("404"), std::string::npos);
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsTheSameBytes) {
  start();
  const std::string archive = app_archive("new");
  offer("1.0.3", archive, sign_as("1.0.3", archive));
  // The check's answer carries "rid", the handle by which the install command finds this offer
  // again.
  auto update = call("check");
  ASSERT_TRUE(update) << update.error();
  auto r =
      call("download_and_install", {{"rid", (*update)["rid"]}, {"onEvent", {{"__channel", 7}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::read_symlink(root.path / "current"), fs::path("versions/1.0.3"));
  auto events = channel_messages();
  // Started, at least one Progress and Finished; the checks below rely on a first and a last event
  // that differ.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
  EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
  size_t total = 0;
  // Skips the first and the last event. The chunk lengths between them must add up to the
  // archive's size, so progress is neither counted twice nor left out.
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
  // One changed bit in the middle keeps the length the same, so the download itself completes and
  // the signature has to catch the change.
  tampered[tampered.size() / 2] ^= 1;
  offer("1.0.3", tampered, sign_as("1.0.3", archive));
  auto update = call("check");
  ASSERT_TRUE(update) << update.error();
  auto r =
      call("download_and_install", {{"rid", (*update)["rid"]}, {"onEvent", {{"__channel", 7}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature: the update does not match its signature");
  // Finished reports the end of the download, not of the install: it is sent here although the
  // archive is refused afterwards.
  EXPECT_EQ(channel_messages().back(), json({{"event", "Finished"}}));
  // The root starts out empty in this fixture, so the mere existence of "current" would mean that
  // something was installed.
  EXPECT_FALSE(fs::exists(root.path / "current"));
  EXPECT_EQ(call("download_and_install", {{"rid", 999}}).error(), "unknown update; check again");
}

// The signature covers the archive and its trusted comment, not the manifest: the archive
// installs only as the version its signed comment names, and never below the running one.
TEST_F(UpdaterTest, InstallsAnArchiveOnlyAsTheVersionItIsSignedAs) {
  start();
  using Sign = std::function<std::string(const std::string& archive)>;
  // Both helpers return a function because the archive does not exist yet when the table is built.
  // The version is captured by value, since the function outlives the argument it was made from.
  auto as = [&](const std::string& version) -> Sign {
    return [this, version](const std::string& archive) { return sign_as(version, archive); };
  };
  auto comment = [&](const std::string& trusted) -> Sign {
    return [this, trusted](const std::string& archive) {
      return signer.sign(archive, {.trusted = trusted});
    };
  };
  struct Case {
    const char* name;
    std::string offered;
    Sign sign;
    std::string error;  // empty: installed
  };
  // The signed version is held against the running one and against the offered one. Signed 1.0.5
  // offered as 1.0.9 passes the first test, as it is above 1.0.2, and fails the second. The row
  // with 1.0.10 also needs numbers compared as numbers: as text it would sort before 1.0.2. Rows
  // that install come last, because the root is shared and refused rows expect it to be empty.
  const Case cases[] = {
      {"an older archive offered as newer", "1.0.9", as("1.0.1"),
       "install: the signed archive is version 1.0.1, not newer than the running 1.0.2"},
      {"the running version offered as newer", "1.0.9", as("1.0.2"),
       "install: the signed archive is version 1.0.2, not newer than the running 1.0.2"},
      {"a newer archive offered as another", "1.0.9", as("1.0.5"),
       "signature: the archive is signed as version 1.0.5, not the offered 1.0.9"},
      {"no file in the comment", "1.0.9", comment("timestamp:1700000000"),
       "signature: the trusted comment names no Talvo archive for linux-x86_64"},
      {"another file", "1.0.9", comment("timestamp:1700000000\tfile:talvo.tar.gz"),
       "signature: the trusted comment names no Talvo archive for linux-x86_64"},
      {"another platform", "1.0.9",
       comment("timestamp:1700000000\tfile:talvo-1.0.9-windows-x86_64.tar.gz"),
       "signature: the trusted comment names no Talvo archive for linux-x86_64"},
      {"the version signed", "1.0.9", as("1.0.9"), ""},
      {"without the hashed field", "1.0.10",
       comment("timestamp:1700000000\tfile:talvo-1.0.10-linux-x86_64.tar.gz"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script inside answers with the offered version, so the start check would let it through
    // and the refusal must come from the signed comment.
    const std::string archive = app_archive("signed", c.offered);
    offer(c.offered, archive, c.sign(archive));
    auto update = call("check");
    ASSERT_TRUE(update) << update.error();
    auto r = call("download_and_install", {{"rid", (*update)["rid"]}});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(fs::read_symlink(root.path / "current"), fs::path("versions") / c.offered);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(root.path / "versions"));
    }
  }
}

// One install at a time: a second "download_and_install" while one runs is refused at once,
// without a second download, and the next one after it ends runs again.
TEST_F(UpdaterTest, RefusesASecondInstallWhileOneRuns) {
  start();
  const std::string archive = app_archive("new");
  offer("1.0.3", archive, sign_as("1.0.3", archive));
  // Two signals between the test and the server's thread: asked says that the archive was
  // requested, and release lets the answer go out. The future is shared so that the callback can
  // wait on it by reference.
  std::promise<void> asked, release;
  auto released = release.get_future().share();
  // A promise can be set just once, and the second install at the end asks for the archive again,
  // so the hold applies to the first request alone. The flag sits behind a shared pointer because
  // std::function needs a callable that can be copied, and a once_flag cannot be.
  server.on_request = [&, once = std::make_shared<std::once_flag>()](const std::string& path) {
    if (path != "/app.tar.gz") return;
    std::call_once(*once, [&] {
      asked.set_value();
      released.wait();
    });
  };
  auto update = call("check");
  ASSERT_TRUE(update) << update.error();
  const json args = {{"rid", (*update)["rid"]}};
  auto first = call_async("download_and_install", args);
  asked.get_future().wait();  // the first one is downloading
  auto second_call = call_async("download_and_install", args);
  // The limit of ten seconds is for the failing case, in which the second call would wait for the
  // first for ever. The result is kept and not asserted yet.
  const bool answered = second_call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Comes before the assertion on purpose: a failed ASSERT returns from the test, and the server's
  // thread would still be waiting for the release, so its destructor could not join it.
  release.set_value();
  ASSERT_TRUE(answered) << "the second request waited for the first";
  auto second = second_call.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "install: an update is already being installed");
  auto r = first.get();
  ASSERT_TRUE(r) << r.error();
  const auto reqs = server.requests();
  // A single request for the archive shows that the second call was refused before it downloaded
  // anything.
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "/app.tar.gz"), 1);
  EXPECT_EQ(fs::read_symlink(root.path / "current"), fs::path("versions/1.0.3"));

  // The application still counts as 1.0.2 until it is started anew, so the same offer is found
  // again. Its folder name is taken by now, hence the suffix ".1".
  update = call("check");
  ASSERT_TRUE(update) << update.error();
  r = call("download_and_install", {{"rid", (*update)["rid"]}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::read_symlink(root.path / "current"), fs::path("versions/1.0.3.1"));
}

// A copy that does not run from an installed folder (a build tree) says so in the check's
// answer and refuses the install before any byte of the archive is fetched.
TEST_F(UpdaterTest, AnUninstalledCopySaysSoBeforeDownloading) {
  ::unsetenv("TALVO_UPDATE_ROOT");
  // The case without an install root comes first: the server's list of requests spans both rounds,
  // and the check below expects the manifest to be the one request so far.
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    start("", "", installed);
    const std::string archive = app_archive("new");
    offer("1.0.3", archive, sign_as("1.0.3", archive));
    auto update = call("check");
    ASSERT_TRUE(update) << update.error();
    // The check succeeds in both cases, and the flag tells the window whether an install makes
    // sense.
    EXPECT_EQ((*update)["installable"], installed);
    if (installed) continue;
    auto r = call("download_and_install", {{"rid", (*update)["rid"]}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "install: this copy of Talvo does not run from an installed folder");
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/latest.json"});
  }
}

// A server that keeps the connection alive with a byte now and then never holds the row in
// "Проверяю…" or "Загрузка…" for ever: the manifest and the archive each have a deadline in all.
// A slow link that keeps moving is not cut off by it; one that moves nothing for the stall time
// ends sooner, and the message says which of the two ended it.
TEST_F(UpdaterTest, EndsADownloadThatOutlastsItsDeadlineOrStalls) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline, stall;
    bool trickle;  // else: stops halfway
    std::string error;
  };
  // At 20 ms a byte, 300 ms is enough for about 15 bytes, far less than either body. In the last
  // row the gaps of 20 ms are well below the 900 ms allowed, while an archive of more than 45
  // bytes takes longer than that in all; a stall timer that did not start again with each piece
  // would cut it off.
  const Case cases[] = {
      {"trickles past the deadline", std::chrono::milliseconds(300), std::chrono::minutes(1), true,
       ": not finished within 300 ms"},
      {"stops halfway", std::chrono::minutes(1), std::chrono::milliseconds(300), false,
       ": stalled: no data for 300 ms"},
      {"trickles within the stall time", std::chrono::minutes(1), std::chrono::milliseconds(900),
       true, ""},  // slower in all than the stall time, each piece within it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("", "", true, c.deadline, c.stall);
    const std::string archive = app_archive("slow");
    offer("1.0.3", archive, sign_as("1.0.3", archive));
    // Slows one of the two paths at a time. With the archive slow, the manifest arrives at full
    // speed, so the check succeeds and the error comes from the install command.
    for (const std::string slow : {"/latest.json", "/app.tar.gz"}) {
      SCOPED_TRACE(slow);
      if (c.error.empty() && slow == "/latest.json") continue;  // the archive is enough
      // Clears what the previous round set, so that a path is not slowed down in both ways at
      // once.
      server.trickle.clear();
      server.stall.clear();
      (c.trickle ? server.trickle : server.stall) = {slow};
      auto update = call("check");
      if (slow == "/latest.json") {
        ASSERT_FALSE(update);
        // The manifest's error starts with its URL, while the archive's has "download: " before
        // it, so the message also tells which of the two transfers ended.
        EXPECT_EQ(update.error(), server.url(slow) + c.error);
        continue;
      }
      ASSERT_TRUE(update) << update.error();
      auto r = call("download_and_install", {{"rid", (*update)["rid"]}});
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error();
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "download: " + server.url(slow) + c.error);
      // Holds because the one row that installs comes last; the root is shared by the rows.
      EXPECT_FALSE(fs::exists(root.path / "current"));
    }
  }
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
  // The optional has three meanings: no value for a check that offers nothing, an empty text for
  // an install that succeeds, and otherwise a part of the expected error. The sound offer stands
  // last, since the refused ones expect that no "current" exists.
  const Case cases[] = {
      {"bad-signature", "signature: the update does not match its signature"},
      {"wrong-key", "signature: made with another key than " + updates.key().id_text()},
      {"edited-comment", "signature: the trusted comment does not match its signature"},
      {"truncated", "transfer closed with"},
      {"older", std::nullopt},
      {"relabelled",
       "install: the signed archive is version 1.0.1, not newer than the running 1.0.2"},
      {"unrunnable", "install: the new version does not start: Exec format error"},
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
    // The manifest still says 1.0.3 for the spoilt offers, so what is wrong with them shows up
    // after the user has accepted.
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
  // An unknown switch is refused with a message and not taken for "none", which would let a
  // misspelt test pass.
  EXPECT_FALSE(updates.set("", "sideways", bad));
  EXPECT_EQ(bad, "update: unknown tamper \"sideways\"");
  // The serving thread ends when the server is stopped, so joining it first would wait for ever.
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
  // Each refused file lacks or breaks one thing. A further setting such as client_id is an error
  // and not ignored, so nobody believes that it took effect. The endpoint must be http or https,
  // which rules out reading a manifest from the disk.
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
    // A row with no text writes no file, so the path given to the reader does not exist.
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
  // Runs the same steps for both kinds of entry, each in an empty folder. The kind decides the
  // file's name and format, while the commands and their answers stay the same.
  for (auto kind :
       {shell::plugins::AutostartKind::XdgAutostart, shell::plugins::AutostartKind::LaunchAgent}) {
    TempDir t;
    shell::Context ctx;
    ctx.identifier = "app.talvo.desktop";
    ctx.product_name = "Talvo";
    ctx.acl = std::make_shared<AllowAll>();
    // The path has a space and a dollar sign because both need care in a desktop entry's Exec
    // line.
    auto plugin = shell::plugins::autostart(
        {.kind = kind, .folder = t.path, .executable = "/opt/Talvo $1/bin/talvo"});
    auto built = shell::Builder()
                     .window_host(std::make_unique<shell::HeadlessWindowHost>())
                     .plugin(plugin)
                     .build(ctx);
    ASSERT_TRUE(built) << built.error();
    // Sends a command and waits for its answer, in the same way as the updater's fixture.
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
      EXPECT_EQ(plugin->entry_path(), t.path / "talvo.desktop");
      // The dollar sign is escaped with a backslash inside the quotes, and that backslash is
      // itself escaped in the file, so the file holds two backslashes before $1; the C++ literal
      // doubles them again. The property list below takes the same path unchanged.
      EXPECT_NE(text.find("Exec=\"/opt/Talvo \\\\$1/bin/talvo\"\n"), std::string::npos) << text;
      // Hidden=true is how a desktop marks an entry as switched off without deleting it. The file
      // is still there, so is_enabled has to read its content.
      std::ofstream(plugin->entry_path(), std::ios::app) << "Hidden=true\n";
      EXPECT_EQ(*call("is_enabled"), false);  // switched off by the desktop's settings
    } else {
      EXPECT_EQ(plugin->entry_path(), t.path / "app.talvo.desktop.plist");
      EXPECT_NE(text.find("<string>/opt/Talvo $1/bin/talvo</string>"), std::string::npos) << text;
    }
    ASSERT_TRUE(call("disable"));
    // Disabling what is already gone succeeds, so the switch can be set without asking for its
    // state first.
    ASSERT_TRUE(call("disable"));
    EXPECT_EQ(*call("is_enabled"), false);
    size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path)) ++left;
    EXPECT_EQ(left, 0u);  // no temporary files
  }
}

// An entry another build or installation wrote (its Exec starts another executable) is not this
// one's launch at login: the switch shows it off, and switching it on writes this one's.
TEST(Autostart, AnEntryStartingAnotherExecutableIsNotThisOnes) {
  TempDir t;
  // Lays out an install as the updater does, with a version folder and a "current" link to it. The
  // executable may be empty because it is not started here, but it must exist for two paths to be
  // recognised as the same file.
  const fs::path exe = t.path / "versions" / "1.0.2" / "bin" / "talvo";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "";
  fs::create_directory_symlink("versions/1.0.2", t.path / "current");
  const fs::path folder = t.path / "autostart";
  shell::Context ctx;
  ctx.identifier = "app.talvo.desktop";
  ctx.product_name = "Talvo";
  ctx.acl = std::make_shared<AllowAll>();
  auto plugin = shell::plugins::autostart({.kind = shell::plugins::AutostartKind::XdgAutostart,
                                           .folder = folder,
                                           .executable = t.path / "current" / "bin" / "talvo"});
  auto built = shell::Builder()
                   .window_host(std::make_unique<shell::HeadlessWindowHost>())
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
  const std::string own = (t.path / "current" / "bin" / "talvo").string();
  // What counts is the file that the first word of the Exec line leads to. Arguments after it do
  // not matter, and the path through versions/1.0.2 is the same file as the one through "current".
  // With "env LANG=C" the first word is env, so the row is off although our path follows.
  struct Case {
    const char* name;
    std::string exec;  // the Exec line's value; none: no Exec line
    bool on;
  } cases[] = {
      {"this one's, quoted", "\"" + own + "\"", true},
      {"this one's, bare, with an argument", own + " --minimized", true},
      {"the same file by another path", "\"" + exe.string() + "\"", true},
      {"a development build", "\"/home/u/talvo/build/src/talvo\"", false},
      {"another installation", "/usr/local/lib/talvo/current/bin/talvo", false},
      {"through another program", "env LANG=C " + own, false},
      {"an unclosed quote", "\"" + own, false},
      {"empty", "", false},
  };
  fs::create_directories(folder);
  // Opening the stream empties the file, so each row's entry replaces the one before it.
  for (const auto& c : cases) {
    std::ofstream(plugin->entry_path())
        << "[Desktop Entry]\nType=Application\nName=Talvo\nExec=" << c.exec << "\n";
    EXPECT_EQ(*call("is_enabled"), c.on) << c.name;
  }
  std::ofstream(plugin->entry_path()) << "[Desktop Entry]\nType=Application\nName=Talvo\n";
  EXPECT_EQ(*call("is_enabled"), false) << "no Exec line";

  std::ofstream(plugin->entry_path()) << "[Desktop Entry]\nExec=/home/u/talvo/build/src/talvo\n";
  // Enabling must overwrite the foreign entry, since a file that merely exists does not mean that
  // this copy starts at login.
  ASSERT_TRUE(call("enable"));
  EXPECT_EQ(*call("is_enabled"), true);
  // The entry names the path through "current" and not the version folder behind it, so it stays
  // valid after an update moves the link.
  EXPECT_NE(read(plugin->entry_path()).find("\nExec=\"" + own + "\"\n"), std::string::npos);
}

TEST(Autostart, TakesOverTheEntryAnEarlierVersionNamedAfterTheIdentifier) {
  TempDir t;
  // The old name is the identifier with ".desktop" added, which gives the doubled ending. The file
  // has to be there before the application is built.
  std::ofstream(t.path / "app.talvo.desktop.desktop")
      << "[Desktop Entry]\nType=Application\nName=Talvo\nExec=/old/talvo\n";
  shell::Context ctx;
  ctx.identifier = "app.talvo.desktop";
  ctx.product_name = "Talvo";
  ctx.acl = std::make_shared<AllowAll>();
  auto plugin = shell::plugins::autostart({.kind = shell::plugins::AutostartKind::XdgAutostart,
                                           .folder = t.path,
                                           .executable = "/opt/talvo/bin/talvo"});
  auto built = shell::Builder()
                   .window_host(std::make_unique<shell::HeadlessWindowHost>())
                   .plugin(plugin)
                   .build(ctx);
  ASSERT_TRUE(built) << built.error();
  // No command has been sent at this point: building the application with the plug-in is enough to
  // move the entry to its new name. The old Exec line names another path, and the entry is taken
  // over all the same.
  EXPECT_EQ(plugin->entry_path(), t.path / "talvo.desktop");
  EXPECT_TRUE(fs::exists(t.path / "talvo.desktop"));
  EXPECT_FALSE(fs::exists(t.path / "app.talvo.desktop.desktop"));
}

}  // namespace
