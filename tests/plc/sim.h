// sim.h - starts kavro-sim on a free loopback port for a test and reads what it saw.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kavro/hexline.h"
#include "plc/net.h"
#include "support/support.h"

namespace rktest {

// One valid command frame (set, ID 7, command 0x35) as the operator writes it; the simulator answers it OK.
inline std::string sampleFrameHex() {
    rk::Frame f;
    f.Flag = rk::kFlagSet;
    f.ID = 7;
    f.Cmd = 0x35;
    f.Payload = {0x00, 0x0A};
    return rk::FormatHex(f.Encode());
}

class Sim {
public:
    explicit Sim(std::vector<std::string> args = {}) {
        std::vector<std::string> argv{RK_SIM_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<Process>(argv);
        bool up = proc_->waitForOutput("\n", 10s);
        EXPECT_TRUE(up) << "kavro-sim did not start: " << proc_->err();
        std::string first = proc_->out().substr(0, proc_->out().find('\n'));
        port_ = std::stoi(first.substr(first.rfind(':') + 1));
    }
    int port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string out() const { return proc_->out(); }
    // Lines of its output that contain the text.
    int count(const std::string& text) const {
        int n = 0;
        std::string o = out();
        for (size_t p = o.find(text); p != std::string::npos; p = o.find(text, p + text.size())) ++n;
        return n;
    }

private:
    std::unique_ptr<Process> proc_;
    int port_ = 0;
};

// Both ends of one loopback TCP connection: {client, server}.
inline std::pair<std::shared_ptr<rk::TcpConn>, std::shared_ptr<rk::TcpConn>> loopbackPair() {
    auto l = rk::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().text());
    auto c = rk::Dial("127.0.0.1:" + std::to_string((*l)->Port()), 2s);
    if (!c) throw std::runtime_error(c.error().text());
    auto s = (*l)->Accept(rk::Clock::now() + 2s);
    if (!s) throw std::runtime_error(s.error().text());
    return {*c, *s};
}

}  // namespace rktest
