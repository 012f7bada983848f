// mosquitto.cpp - starting and stopping a real broker for the tests.
#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace rktest {

namespace {

bool portAccepts(int port) {
    int fd = rawConnect(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

}  // namespace

Mosquitto::Mosquitto(int port, std::string extraConf, const std::function<void(const std::string&)>& prepare)
    : port_(port ? port : freePort()) {
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\n" +
                       "persistence false\nuser root\n" + replaceAll(extraConf, "%DIR%", dir_.path()) + "\n";
    writeFile(dir_.file("mosquitto.conf"), conf);
    if (prepare) prepare(dir_.path());
    start();
}

Mosquitto::~Mosquitto() { stop(); }

void Mosquitto::start() {
    if (proc_ && proc_->running()) return;
    proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")});
    if (!waitUntil([&] { return portAccepts(port_) || !proc_->running(); }, 10s) || !proc_->running())
        throw std::runtime_error("mosquitto did not start: " + proc_->err());
}

void Mosquitto::stop() {
    if (!proc_) return;
    proc_->signal(SIGTERM);
    if (!proc_->wait(5s)) proc_->signal(SIGKILL);
    proc_->wait(5s);
    proc_.reset();
}

Mosquitto refusingBroker(const std::string& denyPattern) {
    return Mosquitto(0,
                     "plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so\n"
                     "plugin_opt_config_file %DIR%/dynsec.json",
                     [denyPattern](const std::string& dir) {
                         writeFile(dir + "/dynsec.json", R"({
  "defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true, "subscribe": true, "unsubscribe": true},
  "clients": [], "groups": [{"groupname": "anon", "roles": [{"rolename": "r"}]}],
  "roles": [{"rolename": "r", "acls": [{"acltype": "subscribePattern", "topic": ")" + denyPattern +
                                                             R"(", "priority": 0, "allow": false}]}],
  "anonymousGroup": "anon"})");
                     });
}

SilentServer::SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("silent server: bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

SilentServer::~SilentServer() { ::close(fd); }

int sharedBrokerPort() {
    if (const char* p = std::getenv("RK_MQTT_PORT"); p && *p) return std::atoi(p);
    static Mosquitto own;
    return own.port();
}

void publish(int port, const std::string& topic, const std::string& payload, bool retain) {
    std::vector<std::string> argv{"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                  "-t", topic};
    if (payload.empty()) {
        argv.push_back("-n");
    } else {
        argv.push_back("-m");
        argv.push_back(payload);
    }
    if (retain) argv.push_back("-r");
    auto r = runCommand(argv, {}, 10s);
    if (r.status != 0) throw std::runtime_error("mosquitto_pub failed: " + r.err);
}

}  // namespace rktest
