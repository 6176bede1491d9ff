// Saving the calibration file: whole records only, whatever happens to the
// process or the directory, with the mode, links and leftovers handled.
#include "hardware/calibration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "calibration_files.h"
#include "support/process.h"

namespace kestrava::hardware {
namespace {

TEST(CalibrationSaveTest, WritesFourLinesThatLoadBackBitForBit) {
  ScratchDir dir;
  const double lo = 12000 * 4.096 / 32767, hi = 29876 * 4.096 / 32767;
  dir.Write("calibration.json", std::string(500, ' ') + "{}");  // a longer old text
  Calibration cal(lo, hi);
  ASSERT_FALSE(cal.Save(dir / "calibration.json"));
  EXPECT_EQ(dir.Read("calibration.json"),
            "{\n  \"min_voltage\": 1.500045777764214,\n  \"max_voltage\": 3.7346139713736384\n}");
  Loaded got = LoadCapturingLog(dir / "calibration.json");
  EXPECT_EQ(Bits(got.min), Bits(lo));
  EXPECT_EQ(Bits(got.max), Bits(hi));
  EXPECT_EQ(got.log, "");
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"calibration.json"});

  ASSERT_FALSE(DefaultCalibration()->Save(dir / "calibration.json"));
  EXPECT_EQ(dir.Read("calibration.json"), "{\n  \"min_voltage\": 0,\n  \"max_voltage\": 3.3\n}");
}

TEST(CalibrationSaveTest, KeepsTheModeOfAnExistingFileAndGivesANewOne0644LessUmask) {
  ScratchDir dir;
  const fs::path file = dir / "calibration.json";
  dir.Write("calibration.json", "{}");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_FALSE(DefaultCalibration()->Save(file));
  EXPECT_EQ(ModeOf(file), 0600u);

  for (auto [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}}) {
    fs::remove(file);
    const mode_t old_mask = ::umask(mask);
    Error err = DefaultCalibration()->Save(file);
    ::umask(old_mask);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ModeOf(file), mode) << "umask " << mask;
  }
}

TEST(CalibrationSaveTest, ALinkStaysAndTheFileItNamesIsReplaced) {
  ScratchDir dir;
  dir.Write("real.json", "{}");
  fs::create_symlink("real.json", dir / "calibration.json");
  ASSERT_FALSE(DefaultCalibration()->Save(dir / "calibration.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "calibration.json"));
  EXPECT_EQ(dir.Read("real.json"), "{\n  \"min_voltage\": 0,\n  \"max_voltage\": 3.3\n}");
}

// Runs Save in a child process as an unprivileged user (root may write into
// any directory) and returns its error text, "" on success.
std::string SaveAsUnprivileged(const fs::path& file) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    Error err = Calibration(1, 2).Save(file);
    ssize_t n = ::write(pipe_fds[1], err.Text().data(), err.Text().size());
    ::_exit(n < 0 ? 4 : 0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST(CalibrationSaveTest, ReadOnlyDirectoryFallsBackToWritingInPlace) {
  ScratchDir scratch;
  const fs::path dir = scratch / "ro";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const fs::path writable = dir / "calibration.json", read_only = dir / "locked.json";
  scratch.Write("ro/calibration.json", "{}");
  scratch.Write("ro/locked.json", "{}");
  ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);

  EXPECT_EQ(SaveAsUnprivileged(writable), "");
  EXPECT_EQ(scratch.Read("ro/calibration.json"),
            "{\n  \"min_voltage\": 1,\n  \"max_voltage\": 2\n}");
  EXPECT_EQ(SaveAsUnprivileged(read_only), "open " + read_only.string() + ": Permission denied");
  EXPECT_EQ(scratch.Read("ro/locked.json"), "{}");
  EXPECT_EQ(DirEntries(dir), (std::vector<std::string>{"calibration.json", "locked.json"}));
}

// The atomic replace needs only the directory's write permission, but a file
// the process may not write stays as it is, with the error the in-place write
// would give.
TEST(CalibrationSaveTest, AFileThatMayNotBeWrittenIsLeftAlone) {
  ScratchDir scratch;
  const fs::path dir = scratch / "rw";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  scratch.Write("rw/locked.json", "{}");
  ASSERT_EQ(::chmod((dir / "locked.json").c_str(), 0444), 0);
  std::vector<std::string> files = {"locked.json"};
  if (::geteuid() == 0) {
    // Another owner's file (root's, mode 0644) in a directory open to all.
    scratch.Write("rw/foreign.json", "{}");
    ASSERT_EQ(::chmod((dir / "foreign.json").c_str(), 0644), 0);
    files.push_back("foreign.json");
  }
  for (const auto& name : files) {
    const fs::path file = dir / name;
    EXPECT_EQ(SaveAsUnprivileged(file), "open " + file.string() + ": Permission denied");
    EXPECT_EQ(scratch.Read("rw/" + name), "{}") << name;
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(DirEntries(dir), files);
}

// A save killed between creating its temporary file and the rename leaves
// that file behind; the next load or save removes such leftovers, and only
// those: names of other patterns, and the file of a save that runs right now
// in another process, stay.
TEST(CalibrationSaveTest, LeftoversOfKilledSavesAreRemoved) {
  ScratchDir dir;
  const std::string live = std::to_string(::getppid());  // a process that surely runs
  const std::vector<std::string> kept = {
      "calibration.json",
      "calibration.json.tmp",
      "calibration.json.12.tmp",
      "calibration.json.12.3.tmp.bak",
      "calibration.json.x12.3.tmp",
      "calibration.json.+12.3.tmp",
      "calibration.json.12.3.4.tmp",
      "calibration.json..3.tmp",
      "calibrationXjson.4194304.3.tmp",
      "other.json.4194304.3.tmp",
      "calibration.json." + live + ".0.tmp",
  };
  const std::vector<std::string> leftovers = {
      // Above the largest pid Linux hands out: no such process.
      "calibration.json.4194305.0.tmp",
      "calibration.json.4194306.17.tmp",
      "calibration.json." + std::to_string(::getpid()) + ".99999.tmp",
  };
  auto lay_out = [&] {
    for (const auto& name : kept) dir.Write(name, "{}");
    for (const auto& name : leftovers) dir.Write(name, "{}");
    dir.Write("calibration.json", "{\"min_voltage\": 1, \"max_voltage\": 2}");
  };
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());

  lay_out();
  auto cal = LoadCalibration(dir / "calibration.json");
  EXPECT_EQ(cal->MaxVoltage(), 2);
  EXPECT_EQ(DirEntries(dir.path()), want) << "after loading";

  lay_out();
  ASSERT_FALSE(cal->Save(dir / "calibration.json"));
  EXPECT_EQ(DirEntries(dir.path()), want) << "after saving";
}

// Saves killed at any moment: the file always holds one whole record, and
// the next load clears what the killed saves left.
TEST(CalibrationSaveTest, KilledSavesNeverLeaveABrokenFile) {
  ScratchDir dir;
  const fs::path file = dir / "calibration.json";
  ASSERT_FALSE(Calibration(1, 2).Save(file));
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      Calibration cal(1, 2);
      for (int n = 0;; ++n) {
        cal.SetMinVoltage(n % 2 ? 0.5 : 1);
        (void)cal.Save(file);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 397 * i % 4000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string text = dir.Read("calibration.json");
    EXPECT_TRUE(text == EncodeCalibration(1, 2).text || text == EncodeCalibration(0.5, 2).text)
        << text;
  }
  const Loaded loaded = LoadCapturingLog(file);
  EXPECT_EQ(loaded.log, "");
  EXPECT_EQ(loaded.max, 2);
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"calibration.json"});
}

TEST(CalibrationSaveTest, NonFiniteValuesAreRefusedAndTheFileIsLeftAlone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> cases[] = {{nan, 3.3}, {0, nan}, {inf, 1}, {1, -inf}};
  ScratchDir dir;
  dir.Write("calibration.json", "keep");
  for (auto [lo, hi] : cases) {
    SCOPED_TRACE(::testing::Message() << lo << " " << hi);
    EXPECT_TRUE(EncodeCalibration(lo, hi).err);
    Error err = Calibration(lo, hi).Save(dir / "calibration.json");
    EXPECT_TRUE(err);
    EXPECT_EQ(dir.Read("calibration.json"), "keep");
  }
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"calibration.json"});
}

// Two writers at once (the console and the web endpoint): the file always
// holds one whole record and no temporary file is left behind.
TEST(CalibrationSaveTest, OverlappingSavesLeaveOneWholeRecord) {
  ScratchDir dir;
  const fs::path file = dir / "calibration.json";
  Calibration a(0.125, 3.0), b(1.0000000000000002, 2.9999999999999996);
  auto writer = [&file](const Calibration& cal) {
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(cal.Save(file));
  };
  std::thread ta(writer, std::cref(a)), tb(writer, std::cref(b));
  ta.join();
  tb.join();
  const std::string text = dir.Read("calibration.json");
  EXPECT_TRUE(text == EncodeCalibration(0.125, 3.0).text ||
              text == EncodeCalibration(1.0000000000000002, 2.9999999999999996).text)
      << text;
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"calibration.json"});
}

// The two web calibration points set at once: whichever save writes last
// writes the latest pair, so the file always ends up as the live record. A
// third record saved elsewhere meanwhile keeps the save lock busy, so that
// both saves queue for it and either may come last.
TEST(CalibrationSaveTest, ConcurrentPointsLeaveTheLiveRecordInTheFile) {
  ScratchDir dir;
  const fs::path file = dir / "calibration.json";
  std::atomic<bool> done{false};
  std::thread busy([&] {
    Calibration other(1, 2);
    while (!done) EXPECT_FALSE(other.Save(dir / "other.json"));
  });
  Calibration cal(0, 0);
  int stale = 0;
  for (int round = 1; round <= 60; ++round) {
    std::thread lo([&] {
      cal.SetMinVoltage(round);
      EXPECT_FALSE(cal.Save(file));
    });
    std::thread hi([&] {
      cal.SetMaxVoltage(round + 0.5);
      EXPECT_FALSE(cal.Save(file));
    });
    lo.join();
    hi.join();
    if (dir.Read("calibration.json") != EncodeCalibration(round, round + 0.5).text) ++stale;
  }
  done = true;
  busy.join();
  EXPECT_EQ(stale, 0) << "of 60 rounds";
}

}  // namespace
}  // namespace kestrava::hardware
