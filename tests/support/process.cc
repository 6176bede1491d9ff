/*
 * Runs programs as child processes for tests and judges them from outside, by exit status,
 * captured output and HTTP replies. Start redirects a child's output to numbered files, and the
 * wait helpers poll by reading those files again from the beginning. StartService builds on this:
 * it picks a port, starts the sim binary in a prepared directory and asks through Curl, itself
 * another child, until the service answers. PrepareServiceDir has to fill that directory before
 * the service starts. MotorStands and LatestArrival work on text the service has left behind and
 * need no running child.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/wiring.h"

extern char** environ;

namespace kestrava::testing {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string. Stderr() relies on this when standard
// error went to a broken pipe and no file was made.
std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts without overlap, since each search resumes behind the last hit: "aa" occurs once in
// "aaa". The needle must not be empty, or the search would stay on the same spot.
int CountOf(const std::string& hay, std::string_view needle) {
  int n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

fs::path MakeTempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string, and the same string then
  // holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "kestrava-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

// Puts together environment, arguments, file actions and signal state in this process, then hands
// them to posix_spawn in one call. Failures throw; on success the caller owns the child through
// the returned object.
std::unique_ptr<Process> Process::Start(const std::string& exe, const ProcessOptions& opts) {
  std::unique_ptr<Process> p(new Process());
  static int counter = 0;
  // Shared by all children of this test binary. The counter keeps their files apart: the third
  // start writes out-3 and err-3.
  static fs::path out_dir = MakeTempDir();
  int n = ++counter;
  p->out_path_ = out_dir / ("out-" + std::to_string(n));
  p->err_path_ = out_dir / ("err-" + std::to_string(n));

  // The map lets a later entry replace an earlier one: the inherited environment first, then
  // opts.env, then LD_PRELOAD. With A=1 inherited and A=2 in opts.env the child sees just A=2.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : opts.env) env[k] = v;
  const char* emulator = std::getenv("KESTRAVA_TEST_EMULATOR");
  const bool emulated = emulator && *emulator && (exe == SimBinary() || exe == RealBinary());
  if (!opts.preload.empty() && !emulated) env["LD_PRELOAD"] = opts.preload;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into env_strings, so that vector must be complete before the first is
  // taken and stay untouched until the spawn; growing it could move the strings. The same holds
  // for argv_strings and argv below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // A cross-built test cannot exec the cross-built program directly (no binfmt
  // handler here), so KESTRAVA_TEST_EMULATOR (e.g. /usr/bin/qemu-arm) runs it.
  // The host's own tools (curl, openssl) still start as they are.
  std::string program = exe;
  std::vector<std::string> argv_strings{exe};
  if (emulated) {
    program = emulator;
    argv_strings.insert(argv_strings.begin(), program);
    // Set for the emulator itself, the variable would load the guest's
    // library into the host's program.
    if (!opts.preload.empty()) {
      // Goes between the emulator and the program, giving emulator, -E, LD_PRELOAD=lib, exe, then
      // the test's arguments.
      argv_strings.insert(argv_strings.begin() + 1, {"-E", "LD_PRELOAD=" + opts.preload});
    }
  }
  argv_strings.insert(argv_strings.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipe_fds[2] = {-1, -1};
  if (opts.stdin_pipe) {
    // Close-on-exec removes both original descriptors in the child, while the copy made by dup2 as
    // descriptor 0 stays open. Without the flag the child would hold a write end of its own input
    // and not see end of file after CloseStdin.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, opts.stdin_file.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, p->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  int err_fds[2] = {-1, -1};
  if (opts.stderr_broken_pipe) {
    if (pipe2(err_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Closed before the spawn, so the child's very first write to standard error already meets a
    // pipe without a reader.
    close(err_fds[0]);  // nobody reads
    posix_spawn_file_actions_adddup2(&fa, err_fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, p->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // File actions run in the order they were added, so a relative stdin_file is still opened from
  // the test's directory. A relative program path, however, is looked up from the new one, because
  // exec comes after all of them.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  // The child starts with the default signal dispositions and an empty mask,
  // whatever the test runner has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags posix_spawn ignores the two signal sets stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies by now. If this process kept the read end, writing to a child
  // that has exited would fill the pipe instead of failing.
  if (opts.stdin_pipe) close(pipe_fds[0]);
  if (opts.stderr_broken_pipe) close(err_fds[1]);
  // posix_spawn returns the error number itself, so rc is used here rather than errno. The
  // clean-up above comes first so that it also happens on this path.
  if (rc != 0) throw std::runtime_error("posix_spawn " + exe + ": " + std::strerror(rc));
  p->pid_ = pid;
  // Stays -1 without stdin_pipe, which the destructor, CloseStdin and WaitReadingStdin take to
  // mean that there is no pipe.
  p->stdin_fd_ = pipe_fds[1];
  return p;
}

// Ends and reaps the child before its standard error is read, so the check sees all that the child
// wrote.
Process::~Process() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(5s);
  }
  // In a sanitizer build the programs under test report memory errors and
  // undefined behaviour on standard error; such a report fails the test that
  // started the program, whatever the test checks otherwise.
  const std::string err = Stderr();
  for (std::string_view report :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
    if (err.find(report) != std::string::npos) {
      ADD_FAILURE() << "sanitizer report from the program under test:\n" << err;
      break;
    }
  }
}

void Process::Signal(int sig) {
  kill(pid_, sig);
}

// Also collects the exit status, which Wait depends on. waitpid hands out a child's status once,
// so it is kept in status_ and later calls return early. An exit with 3 is stored as 3, a death by
// SIGKILL (9) as 128 + 9 = 137. If waitpid fails, the result is false and status_ stays empty.
bool Process::Running() {
  if (status_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

// Looks at the child before the clock, so one that has already ended yields its status even with a
// zero timeout, and again on later calls.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

std::string Process::Stdout() const {
  return ReadWhole(out_path_);
}
std::string Process::Stderr() const {
  return ReadWhole(err_path_);
}

// Counts over the whole output since the start, not since the call: to wait for a second
// occurrence, pass count 2.
bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout, int count) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountOf(Stderr(), needle) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Stdout().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A pipe may take just part of the text, so the rest is offered again, and the call blocks while
// the pipe is full. A failed write ends the loop.
void Process::WriteStdin(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(stdin_fd_, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool Process::WaitReadingStdin(std::chrono::milliseconds timeout) {
  const fs::path wchan = fs::path("/proc") / std::to_string(pid_) / "wchan";
  return WaitUntil(
      [&] {
        int queued = -1;
        // The queue is checked before the sleep. The other way round, the child could be seen
        // waiting, then take the text, and the empty queue would pass for done while it still
        // works on it.
        if (stdin_fd_ < 0 || ioctl(stdin_fd_, FIONREAD, &queued) != 0 || queued != 0) return false;
        // The kernel's name of where the main thread sleeps: a pipe's read
        // ("pipe_read", "anon_pipe_read", "pipe_wait" on older kernels).
        const std::string where = ReadWhole(wchan);
        return where.find("pipe_read") != std::string::npos ||
               where.find("pipe_wait") != std::string::npos;
      },
      timeout);
}

void Process::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // Marks the pipe as closed, so a second call or the destructor does not close a number that has
  // since been given to another file.
  stdin_fd_ = -1;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  // The condition is tested before the deadline, so it runs at least once, even with a zero
  // timeout. The time `done` itself takes is not cut short.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

bool MotorStands(const std::string& log, const fs::path& trace) {
  // Pin lines are "ms pin level angle"; a conversion's line has two fields.
  std::map<int, bool> high;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double ms, angle;
    int pin, level;
    // Later lines overwrite earlier ones, leaving the last level of each pin. A two-field line
    // fails at the third extraction and is skipped.
    if (fields >> ms >> pin >> level >> angle) high[pin] = level != 0;
  }
  // A pin that is missing from the trace gets a false entry here and so counts as low.
  for (int pin : {wiring::kIn1, wiring::kIn2, wiring::kEnable})
    if (high[pin]) return false;
  const int started = CountOf(log, "🔄 PWM-Loop gestartet");
  // A run ends with one of two lines. Three starts match two "beendet" and one "Endanschlag"; with
  // one of those lacking, a run is still open.
  const int ended = CountOf(log, "🛑 PWM-Loop beendet") + CountOf(log, "🏁 Endanschlag erreicht.");
  return started == ended;
}

double LatestArrival(const std::string& log) {
  static constexpr std::string_view kArrived = "✅ Ziel erreicht bei ";
  const std::size_t at = log.rfind(kArrived);
  // Searches from the latest arrival onwards, so an earlier move's closing line does not count for
  // it.
  if (at == std::string::npos || log.find("🏁 Bewegung abgeschlossen.", at) == std::string::npos)
    return NAN;
  // strtod stops at the first character that is not part of a number: "123.4°" gives 123.4.
  return std::strtod(log.c_str() + at + kArrived.size(), nullptr);
}

ScratchDir::ScratchDir() : path_(MakeTempDir()) {}
ScratchDir::~ScratchDir() {
  // The error-code overloads keep file system errors from throwing out of a destructor.
  std::error_code ec;
  // A test may have made a directory read-only; give the rights back first.
  for (auto& e : fs::recursive_directory_iterator(path_, ec))
    if (e.is_directory(ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  // The iterator visits what lies below path_, not path_ itself.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// Replaces an existing file and makes missing parents, so a name such as "web/static/a.txt" works
// directly.
void ScratchDir::Write(std::string_view name, std::string_view content) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ScratchDir::Read(std::string_view name) const {
  return ReadWhole(path_ / name);
}

namespace {

// One certificate for all tests of a test binary: openssl takes a while.
const fs::path& TestCertificateDir() {
  // Initialised on first use and kept. If openssl fails, the exception leaves it uninitialised and
  // the next call tries again.
  static fs::path dir = [] {
    fs::path d = MakeTempDir();
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        " -keyout '" +
        (d / "server.key").string() + "' -out '" + (d / "server.crt").string() +
        "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    return d;
  }();
  return dir;
}

}  // namespace

// May be repeated on the same directory, since copies overwrite. An empty calibration writes
// nothing and leaves a file that is already there.
void PrepareServiceDir(const ScratchDir& dir, std::string_view calibration) {
  const fs::path& certs = TestCertificateDir();
  fs::copy_file(certs / "server.crt", dir / "server.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(certs / "server.key", dir / "server.key", fs::copy_options::overwrite_existing);
  fs::create_directories(dir / "web");
  fs::copy(SourceDir() / "web" / "static", dir / "web" / "static",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  if (!calibration.empty()) dir.Write("calibration.json", calibration);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took. The socket never
  // listens and is closed before returning, so the service can bind the port.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Makes up to five attempts, each with a new port and up to 20 s of polling. A child that exits
// early, as when its port is taken, ends its attempt at once. Assigning the next process destroys
// the previous one, which kills it if it still runs. After the fifth attempt the last process and
// port are returned without an answer.
Service StartService(const ScratchDir& dir, std::map<std::string, std::string> env,
                     std::vector<std::string> extra_args) {
  Service s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    s.port = FreePort();
    ProcessOptions o;
    o.args = {"-addr", "127.0.0.1:" + std::to_string(s.port)};
    o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
    o.env = env;
    o.cwd = dir.path();
    s.proc = Process::Start(SimBinary(), o);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && s.proc->Running()) {
      if (Curl(s.port, "/version").status == 200) return s;
      std::this_thread::sleep_for(50ms);
    }
    // The port may have been taken between FreePort and the bind: try another.
  }
  return s;
}

double PageAngle(int port) {
  const HttpReply r = Curl(port, "/angle");
  // sscanf leaves this untouched when the body does not begin as expected, so an empty reply gives
  // NAN, while {"angle":181.5} gives 181.5.
  double angle = NAN;
  std::sscanf(r.body.c_str(), "{\"angle\":%lf", &angle);
  return angle;
}

std::string HttpReply::Header(const std::string& lower_name) const {
  // The names are stored in lower case and compared exactly, so a name with capitals finds
  // nothing.
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpReply Curl(int port, std::string_view path_and_query, std::string_view method,
               std::vector<std::string> extra_args) {
  ProcessOptions o;
  // Headers and body both go to standard output, headers first, and are split apart below. The 30
  // s limit is shorter than the 40 s wait, so curl gives up by itself before the wait does.
  o.args = {"-k", "-s", "-S", "--max-time", "30", "-D", "-", "-o", "-"};
  if (method == "HEAD") {
    o.args.push_back("-I");
  } else if (method != "GET") {
    o.args.push_back("-X");
    o.args.push_back(std::string(method));
  }
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.args.push_back("https://127.0.0.1:" + std::to_string(port) + std::string(path_and_query));
  // -I writes the headers once with -D - as well; keep only the first copy.
  auto p = Process::Start("/usr/bin/curl", o);
  p->Wait(40s);
  std::string out = p->Stdout();
  HttpReply r;
  size_t head_end = out.find("\r\n\r\n");
  // Without a complete header block the status stays 0, which StartService takes as not answering
  // yet.
  if (head_end == std::string::npos) return r;
  std::string head = out.substr(0, head_end);
  r.body = out.substr(head_end + 4);
  if (method == "HEAD") r.body.clear();
  std::istringstream hs(head);
  std::string line;
  bool first = true;
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      auto sp = line.find(' ');
      // The status is the number after the first space: "HTTP/1.1 404 Not Found" gives 404.
      if (sp != std::string::npos) r.status = std::atoi(line.c_str() + sp + 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // tolower is undefined for negative values, which a plain char can have, hence the cast.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A header sent several times keeps an entry for each, as the container is a multimap.
    r.headers.emplace(name, value);
  }
  return r;
}

std::string SimBinary() {
  // This path and the two below are macros that must be defined when this is compiled, so they are
  // fixed per build.
  return KESTRAVA_SIM_BIN;
}
std::string RealBinary() {
  return KESTRAVA_REAL_BIN;
}
fs::path SourceDir() {
  return KESTRAVA_SOURCE_DIR;
}

}  // namespace kestrava::testing
