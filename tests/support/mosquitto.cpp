// mosquitto.cpp - starting and stopping a real broker for the tests.
#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace rktest {

namespace {

// A single blocking connect probe on loopback. The descriptor is closed at once.
bool portAccepts(int port) {
    int fd = rawConnect(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// scanned again. "%DIR%/a %DIR%" has both occurrences replaced.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

}  // namespace

// dir_ is declared before port_, so the temporary directory exists when the configuration is
// built. The generated part binds the listener to loopback only, admits anonymous clients and
// keeps nothing on disk. prepare runs after the configuration file is written and before the
// start, so the files it writes exist when mosquitto reads them.
Mosquitto::Mosquitto(int port, std::string extraConf, const std::function<void(const std::string&)>& prepare)
    : port_(port ? port : freePort()) {
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\n" +
                       "persistence false\nuser root\n" + replaceAll(extraConf, "%DIR%", dir_.path()) + "\n";
    writeFile(dir_.file("mosquitto.conf"), conf);
    if (prepare) prepare(dir_.path());
    start();
}

Mosquitto::~Mosquitto() { stop(); }

// Calling this while the broker runs does nothing. After stop() it starts a new process on the
// same port_ and configuration.
void Mosquitto::start() {
    if (proc_ && proc_->running()) return;
    proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")});
    // The wait ends early if the process dies, so a bad configuration fails in well under 10 s. It
    // throws with mosquitto's stderr when the process exits or the port never accepts.
    if (!waitUntil([&] { return portAccepts(port_) || !proc_->running(); }, 10s) || !proc_->running())
        throw std::runtime_error("mosquitto did not start: " + proc_->err());
}

// SIGTERM gets a 5 s grace period, then SIGKILL and another wait. proc_ is cleared so start() can
// launch again, and a second stop() does nothing.
void Mosquitto::stop() {
    if (!proc_) return;
    proc_->signal(SIGTERM);
    if (!proc_->wait(5s)) proc_->signal(SIGKILL);
    proc_->wait(5s);
    proc_.reset();
}

// The plugin's file lives in the broker's own directory via %DIR%. Default access allows
// everything, and anonymous clients land in group "anon", whose single role denies subscriptions
// matching denyPattern. denyPattern is pasted into the JSON verbatim, so it must not contain a
// quote or a backslash.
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

namespace {

// The command runs inside dir, so the relative file names in args land there. A non-zero status
// throws, and so does a timeout, since runCommand then reports -1.
void openssl(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process::Options opt;
    opt.cwd = dir;
    auto r = runCommand(argv, opt, 30s);
    if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
}

// A new EC key and a certificate for it: self-signed when caName is empty, else signed by that CA.
void makeCert(const std::string& dir, const std::string& name, const std::string& subject, const std::string& caName,
              const std::string& altName) {
    // A P-256 key, written unencrypted (-nodes), with CN set to subject.
    const std::vector<std::string> newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                          "-keyout", name + ".key", "-subj", "/CN=" + subject};
    if (caName.empty()) {
        // Self-signed, valid for 2 days.
        std::vector<std::string> a{"req", "-x509", "-days", "2", "-out", name + ".pem"};
        a.insert(a.end(), newKey.begin(), newKey.end());
        openssl(a, dir);
        return;
    }
    // The signed path runs in three steps: a CSR, an extension file, then signing with caName.pem
    // and caName.key. -CAcreateserial creates the CA's serial file on first use.
    std::vector<std::string> a{"req", "-out", name + ".csr"};
    a.insert(a.end(), newKey.begin(), newKey.end());
    openssl(a, dir);
    writeFile(dir + "/" + name + ".ext", altName.empty() ? "basicConstraints=CA:FALSE\n" : "subjectAltName=" + altName + "\n");
    openssl({"x509", "-req", "-in", name + ".csr", "-CA", caName + ".pem", "-CAkey", caName + ".key", "-CAcreateserial",
             "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"},
            dir);
}

}  // namespace

// The CAs are made first because the later certificates are signed with ca.pem and ca.key.
TestCerts::TestCerts(const std::string& dir) {
    ::chmod(dir.c_str(), 0755);
    makeCert(dir, "ca", "rk-test-ca", "", "");
    makeCert(dir, "other-ca", "rk-other-ca", "", "");
    makeCert(dir, "server", "127.0.0.1", "ca", "IP:127.0.0.1");
    makeCert(dir, "wrong-host", "broker.example", "ca", "DNS:broker.example");
    makeCert(dir, "client", "rk-client", "ca", "");
    // This covers every file made, including keys, CSRs, extension and serial files, so
    // mosquitto's own user can read them.
    for (const auto& f : listDir(dir)) ::chmod((dir + "/" + f).c_str(), 0644);
    auto at = [&](const char* n) { return dir + "/" + n; };
    ca = at("ca.pem");
    caKey = at("ca.key");
    server = at("server.pem");
    serverKey = at("server.key");
    wrongHost = at("wrong-host.pem");
    wrongHostKey = at("wrong-host.key");
    client = at("client.pem");
    clientKey = at("client.key");
    otherCA = at("other-ca.pem");
}

// Empty cert or key fall back to the server pair issued for 127.0.0.1. conf supplies only the TLS
// listener. The plain one comes from the Mosquitto constructor on a free port.
Mosquitto tlsBroker(const TestCerts& certs, int tlsPort, bool requireClientCert, const std::string& cert,
                    const std::string& key) {
    std::string conf = "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + certs.ca + "\ncertfile " +
                       (cert.empty() ? certs.server : cert) + "\nkeyfile " + (key.empty() ? certs.serverKey : key) +
                       "\nrequire_certificate " + (requireClientCert ? "true" : "false") + "\n";
    // mosquitto opens all its listeners before it serves any: the plain port's readiness covers this one.
    return Mosquitto(0, conf);
}

// Binding port 0 lets the kernel choose, and getsockname reads the choice back. accept is never
// called, so connects complete in the kernel and then sit.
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

// Closing the descriptor drops the listener and any queued connections.
SilentServer::~SilentServer() { ::close(fd); }

// A non-empty RK_MQTT_PORT wins. Otherwise a function-local broker starts on the first call and
// serves every test in the process until exit.
int sharedBrokerPort() {
    if (const char* p = std::getenv("RK_MQTT_PORT"); p && *p) return std::atoi(p);
    static Mosquitto own;
    return own.port();
}

void publish(int port, const std::string& topic, const std::string& payload, bool retain) {
    std::vector<std::string> argv{"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                  "-t", topic};
    // An empty payload is sent with -n as a zero-length message. With retain set, MQTT treats that
    // as clearing the topic's retained message.
    if (payload.empty()) {
        argv.push_back("-n");
    } else {
        argv.push_back("-m");
        argv.push_back(payload);
    }
    if (retain) argv.push_back("-r");
    // A 10 s limit. A non-zero status, including -1 after a timeout, throws with the tool's
    // stderr.
    auto r = runCommand(argv, {}, 10s);
    if (r.status != 0) throw std::runtime_error("mosquitto_pub failed: " + r.err);
}

}  // namespace rktest
