// mosquitto.h - a real mosquitto broker on a loopback port, for tests that need one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/support.h"

namespace rktest {

// A mosquitto started on 127.0.0.1; stopped (by its PID) on destruction. It can be stopped and started
// again on the same port to show reconnection.
class Mosquitto {
public:
    // port 0 picks a free one; extraConf is appended to the generated configuration
    // ("%DIR%" in it is replaced by the broker's own temporary directory); prepare, when given, runs with
    // that directory before the start (to write ACL or password files).
    explicit Mosquitto(int port = 0, std::string extraConf = "",
                       const std::function<void(const std::string& dir)>& prepare = {});
    ~Mosquitto();

    void start();  // returns once the port accepts connections
    void stop();   // SIGTERM, then waits for the exit
    int port() const { return port_; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Process> proc_;
};

// Throw-away certificates made with the openssl command in a directory of the test: a CA, a server
// certificate it signs for 127.0.0.1, one for another host name, a client certificate it signs, and an
// unrelated second CA. The directory and files are left readable for mosquitto's own user.
struct TestCerts {
    explicit TestCerts(const std::string& dir);
    std::string ca, caKey, server, serverKey, wrongHost, wrongHostKey, client, clientKey, otherCA;
};

// A broker with its plain listener and a TLS listener on tlsPort serving cert/key, signed by certs.ca;
// requireClientCert asks every TLS client for a certificate signed by that CA.
Mosquitto tlsBroker(const TestCerts& certs, int tlsPort, bool requireClientCert = false, const std::string& cert = "",
                    const std::string& key = "");

// A broker whose dynamic-security plugin refuses subscriptions matching denyPattern (SUBACK 0x80).
Mosquitto refusingBroker(const std::string& denyPattern);

// A TCP listener on 127.0.0.1 that takes connections into its backlog and never answers: a broker
// that does not respond, or simply a busy port.
struct SilentServer {
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }
    int fd = -1;
    int port = 0;
};

// Port of the broker the test step started (RK_MQTT_PORT), or of one started for this test process.
int sharedBrokerPort();
inline std::string sharedBrokerURL() { return "tcp://127.0.0.1:" + std::to_string(sharedBrokerPort()); }

// Publishes one message with mosquitto_pub (the real command-line client).
void publish(int port, const std::string& topic, const std::string& payload, bool retain = false);

}  // namespace rktest
