// tls_probe.cpp - why a TLS connection to the broker failed: one handshake of our own with the same settings.
// Paho reports every TLS failure as "TCP/TLS connect failure"; OpenSSL, asked directly, says which part failed.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/text.h"
#include "mqtt/mqtt.h"

namespace rk {

namespace {

// The whole probe, name lookup aside, ends within this time.
constexpr auto kProbeTime = std::chrono::seconds(3);
using Deadline = std::chrono::steady_clock::time_point;

int msLeft(Deadline d) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// OpenSSL's reason for the oldest queued error, cleared afterwards.
std::string sslReason() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "";
    if (ERR_SYSTEM_ERROR(e)) return errnoText(ERR_GET_REASON(e));
    const char* r = ERR_reason_error_string(e);
    return r ? r : strf("код %lu", e);
}

// A TCP connection within the probe's time, or -1.
int dialWithin(const std::string& host, const std::string& port, Deadline d) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (errno != EINPROGRESS || ::poll(&p, 1, msLeft(d)) != 1 ||
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    ::freeaddrinfo(res);
    return fd;
}

// Drives one non-blocking OpenSSL step to its end before the deadline; the step's result, 0 when time ran out.
template <class Step>
int drive(SSL* ssl, int fd, Deadline d, Step step) {
    for (int rounds = 0; rounds < 100; ++rounds) {
        int r = step();
        if (r > 0) return r;
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return r;
        pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, msLeft(d)) != 1) return 0;
    }
    return 0;
}

}  // namespace

std::string tlsDiagnosis(const BrokerConfig& b, const std::string& libraryText) {
    const std::string addr = clientAddress(b.URL).substr(6);  // after "ssl://"
    auto hp = splitHostPort(addr);  // the address always carries a port here
    if (!hp) return libraryText;
    std::string host = hp->host, port = hp->port;
    if (size_t slash = port.find('/'); slash != std::string::npos) port.resize(slash);

    ERR_clear_error();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return libraryText;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (b.CAFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) != 1
                         : SSL_CTX_load_verify_locations(ctx.get(), b.CAFile.c_str(), nullptr) != 1)
        return "caFile " + b.CAFile + " не читается (" + sslReason() + ")";
    if (!b.CertFile.empty() && !b.KeyFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), b.CertFile.c_str()) != 1)
            return "certFile " + b.CertFile + " не читается (" + sslReason() + ")";
        if (SSL_CTX_use_PrivateKey_file(ctx.get(), b.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return "keyFile " + b.KeyFile + " не читается (" + sslReason() + ")";
        if (SSL_CTX_check_private_key(ctx.get()) != 1) return "ключ keyFile не подходит к сертификату certFile";
    }

    const Deadline deadline = std::chrono::steady_clock::now() + kProbeTime;
    int fd = dialWithin(host, port, deadline);
    if (fd < 0) return libraryText;  // not a TLS matter: the port does not answer
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    std::string why;
    if (ssl) {
        SSL_set_fd(ssl.get(), fd);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
            SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        }
        if (drive(ssl.get(), fd, deadline, [&] { return SSL_connect(ssl.get()); }) != 1) {
            long v = SSL_get_verify_result(ssl.get());
            if (v != X509_V_OK)
                why = std::string("сертификат брокера не принят: ") + X509_verify_cert_error_string(v);
            else if (auto r = sslReason(); !r.empty())
                why = "брокер прервал рукопожатие: " + r;
        } else {
            // With TLS 1.3 the broker judges the client's certificate after the handshake and answers with an alert.
            char byte;
            if (drive(ssl.get(), fd, deadline, [&] { return SSL_read(ssl.get(), &byte, 1); }) <= 0) {
                if (auto r = sslReason(); !r.empty()) why = "брокер отказал после рукопожатия: " + r;
            }
        }
    }
    ::close(fd);
    ERR_clear_error();
    return why.empty() ? libraryText : why;
}

}  // namespace rk
