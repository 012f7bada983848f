// broker.cpp - checks of the broker's TLS and status settings, and topic-filter matching.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.h"

namespace rk {

bool brokerUsesTLS(const std::string& url) { return url.starts_with("mqtts://") || url.starts_with("ssl://"); }

bool topicMatches(std::string_view filter, std::string_view topic) {
    // Wildcards in the first level never match the broker's own "$..." topics.
    if (topic.starts_with('$') && (filter.starts_with('+') || filter.starts_with('#'))) return false;
    for (;;) {
        const size_t fe = filter.find('/');
        const std::string_view f = filter.substr(0, fe);
        if (f == "#") return true;  // also matches the parent level itself ("a/#" takes "a")
        const size_t te = topic.find('/');
        const std::string_view t = topic.substr(0, te);
        if (f != "+" && f != t) return false;
        if (fe == std::string_view::npos || te == std::string_view::npos) {
            // One side ends: a match only when both end here, or the filter goes on with "/#" alone.
            if (fe == std::string_view::npos && te == std::string_view::npos) return true;
            return te == std::string_view::npos && filter.substr(fe) == "/#";
        }
        filter.remove_prefix(fe + 1);
        topic.remove_prefix(te + 1);
    }
}

namespace {

// The first watched filter that matches one of the status topics, or empty.
std::string statusTopicCatcher(const BrokerConfig& b) {
    if (!b.Topics) return "";
    for (const auto& f : *b.Topics) {
        if (topicMatches(f, b.StatusTopic + "/state") || topicMatches(f, b.StatusTopic + "/result")) return f;
    }
    return "";
}

// Empty when the file can be opened for reading, else why not.
std::string unreadable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoText(errno);
    ::close(fd);
    return "";
}

}  // namespace

std::string statusTopicProblem(const BrokerConfig& b) {
    if (b.StatusTopic.empty()) return "";
    if (b.StatusTopic.find_first_of("+#") != std::string::npos)
        return "брокер: в ветке статуса " + b.StatusTopic + " не может быть + или # — статус не публикуется";
    if (auto f = statusTopicCatcher(b); !f.empty()) {
        return "брокер: ветку статуса " + b.StatusTopic + " ловит подписка " + f +
               " — статус не публикуется, иначе каждый итог запускал бы новую рассылку";
    }
    return "";
}

std::vector<std::string> BrokerProblems(const BrokerConfig& b) {
    std::vector<std::string> out;
    if (b.URL.empty()) return out;  // no broker at all: nothing of it is used
    const bool tls = brokerUsesTLS(b.URL);
    const std::pair<const char*, const std::string*> files[] = {
        {"caFile", &b.CAFile}, {"certFile", &b.CertFile}, {"keyFile", &b.KeyFile}};
    for (const auto& [key, path] : files) {
        if (path->empty()) continue;
        if (!tls) {
            out.push_back(strf("брокер: %s задан, а адрес %s без TLS — нужен mqtts:// или ssl://", key, b.URL.c_str()));
        } else if (auto why = unreadable(*path); !why.empty()) {
            out.push_back(strf("брокер: %s %s не читается: %s", key, path->c_str(), why.c_str()));
        }
    }
    if (b.CertFile.empty() != b.KeyFile.empty())
        out.push_back("брокер: certFile и keyFile задаются только вместе — клиентский сертификат не отправляется");
    if (auto p = statusTopicProblem(b); !p.empty()) out.push_back(std::move(p));
    return out;
}

}  // namespace rk
