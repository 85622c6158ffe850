/*
 * Checks the daily transcript files: appending entries, reading the newest days back and opening
 * their folder. An append checks the date, formats the entry and adds it to a file named after
 * that date; a read picks dated names, newest first, and returns their texts. Most tests go
 * through the commands and then look at the disk, while formatting and name filtering are also
 * called directly, where no files are needed.
 */
#include "src/transcripts.h"

#include <sys/stat.h>

#include "files_fixture.h"
#include "platform/opener.h"

namespace files_test {
namespace {

using Transcripts = FilesTest;

shell::json entry_args(const std::string& date, const std::string& time, const std::string& app,
                       const std::string& text) {
  return {{"dateStr", date}, {"timeStr", time}, {"appName", app}, {"text", text}};
}

// Only the shape counts, four, two and two digits with dashes, not the calendar, so month 13
// passes. Several refused values, "../../x.md" among them, are ten characters long like a real
// date, so a length check alone would let them become part of a path.
TEST_F(Transcripts, DateShape) {
  struct Case {
    const char* date;
    bool accepted;
  } cases[] = {
      {"2025-01-05", true},   {"2025-13-45", true},  {"0000-00-00", true},
      {"2025-1-05", false},   {"2025/01/05", false}, {"2025-01-05 ", false},
      {" 2025-01-05", false}, {"", false},           {"2025-01-0a", false},
      {"20250-1-05", false},  {"../../x.md", false}, {"2025-01-05.md", false},
  };
  for (const auto& c : cases) {
    auto r = invoke("append_transcript", entry_args(c.date, "10:00:00", "", "hi"));
    if (c.accepted) {
      ASSERT_TRUE(r) << c.date << ": " << r.error();
      EXPECT_TRUE(fs::exists(data_dir() / "transcripts" / (std::string(c.date) + ".md"))) << c.date;
    } else {
      ASSERT_FALSE(r) << c.date;
      EXPECT_EQ(r.error(), std::string("invalid date_str: ") + c.date);
    }
  }
}

TEST_F(Transcripts, RefusedDateTouchesNoDisk) {
  EXPECT_FALSE(invoke("append_transcript", entry_args("2025/01/05", "t", "", "x")));
  // Not even the data directory exists afterwards: the date has to be refused before any folder is
  // created.
  EXPECT_FALSE(fs::exists(data_dir()));
}

// The bytes C2 B7 are the middle dot between time and application; with no application the dot
// goes too. Trimming affects only the end of the text and knows Unicode white space such as the
// no-break and ideographic spaces. In the heading each line break character becomes one space, so
// "\r\n" leaves two.
TEST_F(Transcripts, EntryBytes) {
  struct Case {
    const char* name;
    const char* app;
    const char* text;
    const char* expected;
  } cases[] = {
      {"with app", "Notes", "Привет", "## 10:11:12 \xC2\xB7 Notes\nПривет\n\n"},
      {"empty app", "", "hello", "## 10:11:12\nhello\n\n"},
      {"trailing white space", "", "hi \t\r\n\n \xC2\xA0\xE3\x80\x80\xE2\x80\xA8",
       "## 10:11:12\nhi\n\n"},
      {"leading and inner kept", "", "  a\n\nb  ", "## 10:11:12\n  a\n\nb\n\n"},
      {"white space only", "", " \n\t ", "## 10:11:12\n\n\n"},
      {"zero width space is not white space", "", "x\xE2\x80\x8B",
       "## 10:11:12\nx\xE2\x80\x8B\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcripts::format_entry("10:11:12", c.app, c.text), c.expected) << c.name;
  }
  // Line breaks in the heading fields cannot fake another entry's heading.
  EXPECT_EQ(
      transcripts::format_entry("10:11\n## 09:00", "Mail\r\n## 08:00 \xC2\xB7 X\xE2\x80\xA8", "t"),
      "## 10:11 ## 09:00 \xC2\xB7 Mail  ## 08:00 \xC2\xB7 X \nt\n\n");
}

TEST_F(Transcripts, AppendsAfterTheFirstEntry) {
  // The umask belongs to the whole process and decides the modes checked below, so it is fixed for
  // the two appends and then put back. With 022, 0666 becomes 0644 and 0777 becomes 0755.
  const mode_t old = umask(022);
  ASSERT_TRUE(
      invoke("append_transcript", entry_args("2025-01-05", "09:00:00", "Mail", "first  \n")));
  ASSERT_TRUE(invoke("append_transcript", entry_args("2025-01-05", "09:05:00", "", "second")));
  umask(old);
  const auto file = data_dir() / "transcripts" / "2025-01-05.md";
  EXPECT_EQ(read_file(file), "## 09:00:00 \xC2\xB7 Mail\nfirst\n\n## 09:05:00\nsecond\n\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Transcripts, OpenFailureIsNamed) {
  // A directory cannot be opened for writing, so the append gets past its date check and fails at
  // the open.
  fs::create_directories(data_dir() / "transcripts" /
                         "2025-01-05.md");  // a folder in the file's place
  auto r = invoke("append_transcript", entry_args("2025-01-05", "t", "", "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("open " +
                                    (data_dir() / "transcripts" / "2025-01-05.md").string() + ": "))
      << r.error();
}

// Order comes from the names, not from file times or the order of writing. "2025-01-04.md.md" is
// still read as a dated name, while the upper-case "2025-01-09.MD" is not.
TEST_F(Transcripts, ReadsRecentFilesNewestFirst) {
  const auto dir = data_dir() / "transcripts";
  write_file(dir / "2025-01-03.md", "three");
  write_file(dir / "2025-01-05.md", "five");
  write_file(dir / "2025-01-04.md.md", "four");
  write_file(dir / "2025-01-06.md", std::string("bad \xFF\xFE utf-8"));
  for (const char* ignored :
       {"notes.md", "2025-01-07.txt", "25-01-05.md", "2025-01-08", ".md", "2025-01-09.MD"})
    write_file(dir / ignored, "ignored");
  fs::create_directories(dir / "2025-01-10.md");  // unreadable as a file: skipped

  // 60 is more than the five matching names, so the limit plays no part; the folder and the file
  // with invalid UTF-8 drop out and three texts remain.
  auto all = invoke("read_recent_transcripts", {{"days", 60}});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (shell::json{"five", "four", "three"}));
  // `days` counts names: the folder and the non-UTF-8 file take the two newest places.
  auto three = invoke("read_recent_transcripts", {{"days", 3}});
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (shell::json{"five"}));
  auto none = invoke("read_recent_transcripts", {{"days", 0}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, shell::json::array());
}

// An unreadable entry is passed over and must not end the loop, or "2025-01-05.md" would be lost.
// The names come back in listing order; sorting is not part of this step.
TEST_F(Transcripts, UnreadableEntriesAreSkippedAndTheListingGoesOn) {
  using transcripts::ListedEntry;
  std::vector<ListedEntry> entries = {{ListedEntry::Kind::Name, "2025-01-03.md"},
                                      {ListedEntry::Kind::Unreadable, ""},
                                      {ListedEntry::Kind::Name, "notes.md"},
                                      {ListedEntry::Kind::Unreadable, ""},
                                      {ListedEntry::Kind::Name, "2025-01-05.md"}};
  size_t at = 0;
  // Hands out one entry per call. After the last one it returns a default ListedEntry, which tells
  // dated_names to stop.
  auto names =
      transcripts::dated_names([&] { return at < entries.size() ? entries[at++] : ListedEntry{}; });
  EXPECT_EQ(names, (std::vector<std::string>{"2025-01-03.md", "2025-01-05.md"}));
}

TEST_F(Transcripts, MissingFolderReadsEmpty) {
  auto r = invoke("read_recent_transcripts", {{"days", 60}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, shell::json::array());
  // Reading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(data_dir() / "transcripts"));
}

// Records each target instead of starting a program, and fails on demand once error is set. Both
// calls go through open_detached, so either one is recorded.
class FakeOpener final : public platform::Opener {
 public:
  platform::Result<int> open_and_wait(const std::string& target) override {
    if (auto r = open_detached(target); !r) return platform::fail(r.error());
    return 0;
  }
  platform::Status open_detached(const std::string& target) override {
    // Recorded before the error check, so a failed attempt is listed too.
    opened.push_back(target);
    if (!error.empty()) return platform::fail(error);
    return {};
  }
  std::vector<std::string> opened;
  std::string error;
};

TEST_F(Transcripts, OpensTheFolderWithTheOpener) {
  auto opener = std::make_shared<FakeOpener>();
  platform::set_opener(opener);
  auto r = invoke("open_transcripts_folder", shell::json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  // The folder did not exist before, so the command has to create it before handing it to the
  // opener.
  EXPECT_TRUE(fs::is_directory(data_dir() / "transcripts"));
  EXPECT_EQ(opener->opened, std::vector<std::string>{(data_dir() / "transcripts").string()});

  opener->error = "No such file or directory";
  r = invoke("open_transcripts_folder", shell::json::object());
  // The fake is taken out before the last assertions, so a failure there cannot leave it in place
  // for later tests.
  platform::set_opener(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open transcripts folder: No such file or directory");
}

}  // namespace
}  // namespace files_test
