// support.cpp - test helpers built on plain POSIX calls.
#include "support/support.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

// The parent's environment, copied into each child by Process.
extern char** environ;

namespace rktest {

// mkdtemp replaces the X's and creates the directory with mode 0700.
TempDir::TempDir() {
    char tmpl[] = "/tmp/rktest-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// Errors go to ec, so the destructor never throws. The added permissions apply to the top
// directory only.
TempDir::~TempDir() {
    std::error_code ec;
    // Restore write access first: tests make directories read-only.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

// The kernel picks a loopback port for a bind to port 0. The socket is closed before returning, so
// nothing holds the port afterwards.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A blocking connect to 127.0.0.1. It returns -1 on failure, otherwise a descriptor the caller
// must close. CLOEXEC keeps it out of spawned children.
int rawConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Once construction finishes, a client's connect to port_ gets no handshake and stays pending
// until the client's own timeout.
DeafListener::DeafListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("deaf listener: " + std::string(std::strerror(errno)));
    port_ = ntohs(a.sin_port);
    // With a backlog of 0 the queue holds one connection; the kernel drops SYNs beyond it.
    for (int i = 0; i < 2; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fill_.push_back(c);
    }
    // The pause lets those handshakes finish before the constructor returns.
    std::this_thread::sleep_for(100ms);  // the handshakes on loopback take microseconds
}

// The filler sockets are closed before the listener.
DeafListener::~DeafListener() {
    for (int c : fill_) ::close(c);
    ::close(fd_);
}

// A missing or unreadable file yields "". Bytes are read unchanged.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// An existing file is truncated. Failures are silent.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// True for any kind of entry. stat follows symbolic links.
bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Names only, in readdir order (unsorted), without "." and "..". A missing directory gives an
// empty list.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

std::string base64(const std::string& in) { return rk::base64Encode(in); }

// The pattern is compiled on every call with the default ECMAScript grammar. regexMatch needs the
// whole text to match, while regexSearch accepts any substring.
bool regexMatch(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

bool regexSearch(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

std::string regexReplace(const std::string& text, const std::string& pattern, const std::string& with) {
    return std::regex_replace(text, std::regex(pattern), with);
}

// The predicate is checked before the deadline, so even a zero timeout gets one check. Checks
// repeat every 10 ms: a 50 ms timeout gives about six.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// In a cross build (RK_EMULATOR: the emulator command with a full path, ";"-separated) the project's own
// binaries are foreign code on the build machine and start through the emulator that runs the tests; host
// programs such as mosquitto start directly.
static std::vector<std::string> launchArgs(const std::vector<std::string>& argv) {
#ifdef RK_EMULATOR
    // Only an exact match of argv[0] against the configured binary paths counts as the project's
    // own binary.
    bool own = !argv.empty() && (argv[0] == RK_BINARY
#ifdef RK_SIM_BINARY
                                 || argv[0] == RK_SIM_BINARY
#endif
                                );
    if (own) {
        std::vector<std::string> out;
        // RK_EMULATOR "/opt/emu;-L;/sysroot" turns argv {bin, x} into {/opt/emu, -L, /sysroot,
        // bin, x}.
        std::stringstream emulator(RK_EMULATOR);
        for (std::string part; std::getline(emulator, part, ';');) out.push_back(part);
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
#endif
    return argv;
}

// Inherited variables whose names appear in opt.env are dropped, then opt.env is appended, so
// WATCHDOG_USEC=200000 replaces any inherited value. Everything is built before fork, so the child
// only opens files, changes descriptors and execs.
Process::Process(const std::vector<std::string>& argv, const Options& opt) {
    outPath_ = dir_.file("stdout");
    errPath_ = dir_.file("stderr");
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos && opt.env.count(kv.substr(0, eq))) continue;
        envStore.push_back(kv);
    }
    for (auto& [k, v] : opt.env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore = launchArgs(argv);
    for (auto& s : argStore) args.push_back(s.data());
    args.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // The child's stdout and stderr go to files in the Process's own temporary directory. That
        // is how out() and err() read them at any time.
        int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (opt.stdinNull) {
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
        }
        // A failed chdir exits with 126 and a failed execve with 127, so wait() and runCommand
        // report them as ordinary statuses.
        if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) _exit(126);
        // Children of a test must not inherit a blocked or ignored signal set.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp.data());
        _exit(127);
    }
}

// A child not yet reaped is killed and reaped, so a failing test leaves no process behind.
Process::~Process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

// After the child is reaped this does nothing, so a reused PID never gets a stray signal.
void Process::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// waitpid is polled every 5 ms. The first status is cached and returned on later calls. A normal
// exit gives its code, and death by signal gives 128 plus the signal: SIGKILL gives 137, SIGTERM
// 143. nullopt means the child is still running.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// A zero-timeout wait, which also reaps the child if it has exited.
bool Process::running() { return !wait(0ms).has_value(); }

// Each call reads the whole file again, so waitForOutput searches all output so far every 10 ms.
std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return out().find(text) != std::string::npos; }, timeout);
}

// On timeout the child is killed and given 5 s more. If it still isn't reaped, the status is -1.
RunResult runCommand(const std::vector<std::string>& argv, const Process::Options& opt,
                     std::chrono::milliseconds timeout) {
    Process p(argv, opt);
    auto st = p.wait(timeout);
    if (!st) {
        p.signal(SIGKILL);
        st = p.wait(5s);
    }
    return {st.value_or(-1), p.out(), p.err()};
}

// A stale socket file from an earlier run is removed, or bind would fail. The length check leaves
// room for the terminating NUL in sun_path.
NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path_.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long: " + path_);
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("notify socket " + path_ + ": " + std::strerror(errno));
}

// The file is removed too, since an AF_UNIX bind leaves it in place.
NotifySocket::~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

// Each call returns one datagram as sent, up to 256 bytes; longer ones are cut. Timeout or error
// gives "".
std::string NotifySocket::Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[256];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The ServiceProcess owns the socket, so its path stays bound for as long as the service can send
// to it.
ServiceProcess::ServiceProcess(const std::vector<std::string>& argv, Options opt,
                               std::unique_ptr<NotifySocket> notify)
    : Process(argv, opt), notify_(std::move(notify)) {}

// Both phases share one deadline: first the running line in stdout, then notify messages until
// "READY=1". Up to 100 other messages are skipped.
bool ServiceProcess::waitRunning(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!waitForOutput("Работаем. Выход — Ctrl+C.\n", timeout)) return false;
    for (int i = 0; i < 100; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        if (notify_->Next(left) == "READY=1") return true;
    }
    return false;
}

// The config file is written as config.json and goes last on the command line, after extra. Each
// start in the same directory overwrites it.
std::unique_ptr<ServiceProcess> startService(const TempDir& dir, const std::string& cfgText,
                                             const std::vector<std::string>& extra, const Process::Options& opt) {
    std::string path = dir.file("config.json");
    writeFile(path, cfgText);
    std::vector<std::string> argv{RK_BINARY};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path);
    // One socket per start: a test may start several services from one directory.
    static std::atomic<int> started{0};
    // The counter is shared by every call in the process: the second start gives "notify-2",
    // whatever the directory.
    auto notify = std::make_unique<NotifySocket>(dir.file("notify-" + std::to_string(++started)));
    Process::Options o = opt;
    o.env["NOTIFY_SOCKET"] = notify->path();
    return std::make_unique<ServiceProcess>(argv, std::move(o), std::move(notify));
}

}  // namespace rktest
