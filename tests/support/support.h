// support.h - helpers shared by the tests: temp dirs, free ports, child processes, files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rktest {

using namespace std::chrono_literals;

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
std::vector<std::string> listDir(const std::string& path);

// A raw TCP connection to a loopback port, for clients no HTTP library would make; -1 on failure.
int rawConnect(int port);

// A loopback listener that never accepts and whose queue is already full: a connect to it neither
// succeeds nor fails until the connecting side gives up (a controller that never answers a SYN).
class DeafListener {
public:
    DeafListener();
    ~DeafListener();
    DeafListener(const DeafListener&) = delete;
    DeafListener& operator=(const DeafListener&) = delete;
    int port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fill_;
};

// Standard base64 with padding, for building Basic credentials by hand.
std::string base64(const std::string& in);

// ECMAScript regular expressions, built here once rather than in every test program that needs one
// (std::regex is one of the slowest parts of the standard library to compile).
bool regexMatch(const std::string& text, const std::string& pattern);   // the whole text
bool regexSearch(const std::string& text, const std::string& pattern);  // anywhere in it
std::string regexReplace(const std::string& text, const std::string& pattern, const std::string& with);

// Polls pred every 10 ms until it holds or the timeout passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A child process whose standard output and error go to files that can be read at any time.
class Process {
public:
    struct Options {
        std::string cwd;                          // empty: inherit
        std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
        bool stdinNull = true;
    };
    Process(const std::vector<std::string>& argv, const Options& opt);
    explicit Process(const std::vector<std::string>& argv) : Process(argv, Options{}) {}
    ~Process();  // kills (SIGKILL) and reaps a child that still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Exit status (0-255), 128+signal when killed, nullopt when still running at the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    std::string out() const;
    std::string err() const;
    // Waits until stdout contains the text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outPath_, errPath_;
    TempDir dir_;
};

// A datagram socket standing in for the service manager's NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(std::string path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    const std::string& path() const { return path_; }
    // The next message, or "" when none came in time.
    std::string Next(std::chrono::milliseconds timeout);

private:
    std::string path_;
    int fd_ = -1;
};

// The service binary, started with NOTIFY_SOCKET set to a socket of the test's own.
class ServiceProcess : public Process {
public:
    ServiceProcess(const std::vector<std::string>& argv, Options opt, std::unique_ptr<NotifySocket> notify);
    // Waits for the running line, then for "READY=1", which the service sends once it catches SIGINT and
    // SIGTERM: a signal sent after this is handled, not fatal. (The SigCgt mask in /proc cannot tell: under
    // qemu-user it shows the emulator's own handlers from the start.)
    bool waitRunning(std::chrono::milliseconds timeout = 20s);
    NotifySocket& notify() { return *notify_; }

private:
    std::unique_ptr<NotifySocket> notify_;
};

// Writes cfgText to dir/config.json and starts the service binary on it, extra flags first.
std::unique_ptr<ServiceProcess> startService(const TempDir& dir, const std::string& cfgText,
                                             const std::vector<std::string>& extra = {},
                                             const Process::Options& opt = {});

// Runs a command to its end (bounded by the timeout, then killed) and returns status, stdout, stderr.
struct RunResult {
    int status = -1;
    std::string out, err;
};
RunResult runCommand(const std::vector<std::string>& argv, const Process::Options& opt = {},
                     std::chrono::milliseconds timeout = 30s);

}  // namespace rktest
