// Helpers for tests that start the real binaries: a child process with its
// own environment, working directory and captured output; a scratch working
// directory laid out like the one on the board; and curl as the real client.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::vector<std::string> args;           // without argv[0]
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::filesystem::path cwd;               // empty: the test's own
  std::filesystem::path stdin_file = "/dev/null";
  bool stdin_pipe = false;  // WriteStdin/CloseStdin instead of stdin_file
  // Standard error is a pipe whose reader has already gone, as for `… | head`
  // once head has ended; Stderr() then stays empty.
  bool stderr_broken_pipe = false;
  // A shared object loaded into the program under test before its libraries
  // (LD_PRELOAD; under KESTRAVA_TEST_EMULATOR passed to the emulated program).
  std::string preload;
};

class Process {
 public:
  static std::unique_ptr<Process> Start(const std::string& exe, const ProcessOptions& opts);
  ~Process();  // kills a child still running

  int pid() const { return pid_; }
  void Signal(int sig);
  // Exit status, or 128 + signal number; nullopt if still running at the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 30s);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error holds `needle` (count times); false at the timeout.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout = 10s,
                     int count = 1);
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout = 10s);

  void WriteStdin(std::string_view text);
  void CloseStdin();
  // Waits until the child has taken everything written to its standard
  // input (the pipe is empty) and waits in a read for more: it has dealt
  // with what it read. False at the timeout.
  bool WaitReadingStdin(std::chrono::milliseconds timeout = 10s);

 private:
  Process() = default;
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_, err_path_;
};

// Polls `done` (every `every`) until it holds; false at the timeout.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s,
               std::chrono::milliseconds every = 10ms);

// Whether the simulated rig's motor stands, by the service's own record:
// the trace of its lines (`trace`, KESTRAVA_SIM_TRACE, written as the lines
// are set) ends with all three low, and every PWM run that its log shows
// started has ended (the PWM thread writes its last line before it says
// so). A run's lines go high on the loop before its thread starts, so a run
// under way or about to begin never counts as standing.
bool MotorStands(const std::string& log, const std::filesystem::path& trace);

// The reading named by the service's latest "✅ Ziel erreicht bei X°", if
// the move it belongs to has ended after it ("🏁 Bewegung abgeschlossen.");
// NAN otherwise. Where the mast then stands also depends on how far it
// coasts while the ramp-down runs, and on a loaded or emulated machine the
// loop's ramp steps run late; the landing itself is checked on simulated
// time, so process tests judge an arrival by this record.
double LatestArrival(const std::string& log);

// A temporary directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  // One owner: a copy would remove the directory when it goes away.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  void Write(std::string_view name, std::string_view content) const;
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Fills `dir` like the board's working directory: a self-signed certificate
// for localhost ("server.crt", "server.key"), "web/static" (a copy of the
// page) and, unless empty, "calibration.json" with the given content.
void PrepareServiceDir(
    const ScratchDir& dir,
    std::string_view calibration = "{\n  \"min_voltage\": 1,\n  \"max_voltage\": 3\n}");

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The sim binary with the service on a free port in `dir`; returns once the
// service answers. `env` adds KESTRAVA_SIM_* settings.
struct Service {
  std::unique_ptr<Process> proc;
  int port = 0;
};
Service StartService(const ScratchDir& dir, std::map<std::string, std::string> env = {},
                     std::vector<std::string> extra_args = {});

// The mast's angle as the page reads it (GET /angle); NAN without one.
double PageAngle(int port);

struct HttpReply {
  int status = 0;                                   // 0: no reply (connection failed)
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const;
  bool HasHeader(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

// One request with the curl command line tool (-k, the given method).
HttpReply Curl(int port, std::string_view path_and_query, std::string_view method = "GET",
               std::vector<std::string> extra_args = {});

// Path of the two binaries under test.
std::string SimBinary();
std::string RealBinary();
std::filesystem::path SourceDir();

}  // namespace kestrava::testing
