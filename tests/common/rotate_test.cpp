/*
 * Runs RotatingFile in temporary directories and checks which files remain and what they hold.
 * Each test sets limits and writes records of known size, so the points of rotation can be worked
 * out by hand. WaitIdle comes before the directory is inspected, so that work on the backups has
 * settled. Listing returns the names sorted and Gunzip reads compressed backups back.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/rotate.h"
#include "support/testutil.h"

using namespace zorvane;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, and the tests compare whole lists and pick backups by
  // position.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Gunzip(const std::string& path) {
  gzFile g = gzopen(path.c_str(), "rb");
  // EXPECT, because ASSERT needs a function returning void; after a failed open gzread returns -1,
  // so the loop ends at once.
  EXPECT_NE(g, nullptr);
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, n);
  // gzread returns 0 at the end of the data and -1 on an error, so a decoding failure does not
  // pass as short content.
  EXPECT_EQ(n, 0);
  gzclose(g);
  return out;
}

TEST(RotatingFile, RotatesBeforeExceedingAndKeepsNewestBackupsCompressed) {
  zvtest::TempDir dir;
  RotatingFileOptions o;
  o.max_size_bytes = 100;
  o.max_backups = 2;
  std::string path = dir / "app.log";
  {
    RotatingFile f(path, o);
    // 40-byte records: two fit in 100 bytes, the third starts a new file.
    for (int i = 0; i < 10; ++i) {
      // 38 letters, one digit and a newline make 40 bytes; the digit stays single because i stops
      // at 9.
      std::string rec = std::string(38, char('a' + i)) + std::to_string(i) + "\n";
      ASSERT_EQ(f.Write(rec).value(), 40u);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct name stamps
    }
    f.WaitIdle();
  }
  auto files = Listing(dir.path());
  // Ten records at two per file fill five files; the current one and two backups stay, so records
  // 0 to 3 are gone.
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  // '-' sorts before '.', which puts the stamped backups ahead of the current file.
  EXPECT_EQ(files[2], "app.log");
  std::regex backup_re(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  EXPECT_TRUE(std::regex_match(files[0], backup_re)) << files[0];
  EXPECT_TRUE(std::regex_match(files[1], backup_re)) << files[1];
  // Records 8 and 9 are current; 6-7 and 4-5 are the two kept backups, oldest first.
  EXPECT_EQ(zvtest::ReadFile(path), std::string(38, 'i') + "8\n" + std::string(38, 'j') + "9\n");
  EXPECT_EQ(Gunzip(dir / files[1]), std::string(38, 'g') + "6\n" + std::string(38, 'h') + "7\n");
  EXPECT_EQ(Gunzip(dir / files[0]), std::string(38, 'e') + "4\n" + std::string(38, 'f') + "5\n");
}

TEST(RotatingFile, NumberedAfterNewlineWithExistingFile) {
  zvtest::TempDir dir;
  std::string path = dir / "svc.out";
  zvtest::WriteFile(path, "old-content\n");  // 12 bytes already there
  RotatingFileOptions o;
  o.max_size_bytes = 20;
  o.max_backups = 3;
  o.naming = RotatingFileOptions::Naming::Numbered;
  o.rotate_after_newline = true;
  RotatingFile f(path, o);
  ASSERT_TRUE(f.Write("partial line "));  // 25 bytes, no newline: no rotation
  ASSERT_TRUE(f.Write("end\n"));          // rotation after this chunk
  // The chunk before brought the file to 12 + 13 + 4 = 29 bytes and made backup 1. Each of these
  // 26-byte lines passes the limit of 20 by itself and ends in a newline, so they make backups 2
  // to 5, of which the newest three stay.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.Write(std::string(25, 'z') + "\n"));
  f.WaitIdle();
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::string>{"svc.out", "svc.out.3.gz", "svc.out.4.gz", "svc.out.5.gz"}));
  EXPECT_EQ(zvtest::ReadFile(path), "");
  EXPECT_EQ(Gunzip(dir / "svc.out.5.gz"), std::string(25, 'z') + "\n");
}

// Output that never ends a line rolls at the hard cap; a line end past the limit still rolls
// before it.
TEST(RotatingFile, AfterNewlineAlsoRollsAtHardCap) {
  zvtest::TempDir dir;
  std::string path = dir / "svc.out";
  RotatingFileOptions o;
  o.max_size_bytes = 20;
  o.hard_max_size_bytes = 40;
  o.compress = false;
  o.naming = RotatingFileOptions::Naming::Numbered;
  o.rotate_after_newline = true;
  RotatingFile f(path, o);
  // A "\r" does not count as a line end: the file stays in place at 32 bytes, past the limit of
  // 20, and rolls only when the third write brings it to 48, past the cap of 40. That write is
  // kept whole in the backup.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.Write(std::string(15, 'a' + i) + "\r"));  // 16 bytes each
  ASSERT_TRUE(f.Write("tail\r"));
  // 5 + 20 = 25 bytes are past the limit but below the cap, so the roll waits for the newline that
  // follows.
  ASSERT_TRUE(f.Write(std::string(20, 'n')));
  ASSERT_TRUE(f.Write("\n"));
  f.WaitIdle();
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"svc.out", "svc.out.1", "svc.out.2"}));
  EXPECT_EQ(zvtest::ReadFile(dir / "svc.out.1"),
            std::string(15, 'a') + "\r" + std::string(15, 'b') + "\r" + std::string(15, 'c') + "\r");
  EXPECT_EQ(zvtest::ReadFile(dir / "svc.out.2"), "tail\r" + std::string(20, 'n') + "\n");
  EXPECT_EQ(zvtest::ReadFile(path), "");
}

TEST(RotatingFile, ReadsBackupsLeftByEarlierRun) {
  zvtest::TempDir dir;
  std::string path = dir / "x.log";
  // An uncompressed backup from an interrupted run gets compressed on open.
  zvtest::WriteFile(dir / "x-2020-01-01T00-00-00.000.log", "left behind\n");
  RotatingFileOptions o;
  // Zero sets no age limit: the backup stamped 2020 has to survive.
  o.max_age_days = 0;
  RotatingFile f(path, o);
  ASSERT_TRUE(f.Write("a\n"));
  f.WaitIdle();
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::string>{"x-2020-01-01T00-00-00.000.log.gz", "x.log"}));
  EXPECT_EQ(Gunzip(dir / "x-2020-01-01T00-00-00.000.log.gz"), "left behind\n");
}

}  // namespace
