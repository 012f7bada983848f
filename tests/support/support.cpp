// support.cpp - test helpers built on plain POSIX calls.
#include "support/support.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rktest {

TempDir::TempDir() {
    char tmpl[] = "/tmp/rktest-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write access first: tests make directories read-only.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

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

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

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
    bool own = !argv.empty() && (argv[0] == RK_BINARY
#ifdef RK_SIM_BINARY
                                 || argv[0] == RK_SIM_BINARY
#endif
                                );
    if (own) {
        std::vector<std::string> out;
        std::stringstream emulator(RK_EMULATOR);
        for (std::string part; std::getline(emulator, part, ';');) out.push_back(part);
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
#endif
    return argv;
}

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
        int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (opt.stdinNull) {
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
        }
        if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) _exit(126);
        // Children of a test must not inherit a blocked or ignored signal set.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp.data());
        _exit(127);
    }
}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

void Process::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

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

bool Process::running() { return !wait(0ms).has_value(); }

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return out().find(text) != std::string::npos; }, timeout);
}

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

}  // namespace rktest
