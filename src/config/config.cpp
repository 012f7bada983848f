// config.cpp - defaults, normalisation, the task list and the store with its atomic save.
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "config/migrate.h"
#include "kavro/hexline.h"

namespace rk {

// Normalize resets a non-positive delay, wait or timeout to these same values, so a record missing
// them behaves like a fresh one.
Config DefaultConfig() {
    Config c;
    c.Web.Listen = kDefaultListen;
    c.Broker.URL = "tcp://127.0.0.1:1883";
    c.Broker.QoS = 0;
    c.Options.TriggerDelaySec = 5;
    c.Options.DelayMs = 200;
    c.Options.WaitMs = 2000;
    c.Options.TimeoutMs = 5000;
    c.Options.SendOnStart = true;
    return c;
}

// An address that already contains a colon is kept as it is, and otherwise kDefaultPort is
// appended. An empty address stays empty so that Tasks can report it.
std::string normalizeAddr(const std::string& addr) {
    if (addr.empty() || addr.find(':') != std::string::npos) return addr;
    return addr + kDefaultPort;
}

void Normalize(Config& c) {
    if (c.Web.Listen.empty()) c.Web.Listen = kDefaultListen;
    if (c.Options.DelayMs <= 0) c.Options.DelayMs = 200;
    if (c.Options.WaitMs <= 0) c.Options.WaitMs = 2000;
    if (c.Options.TimeoutMs <= 0) c.Options.TimeoutMs = 5000;
    if (c.Options.TriggerDelaySec < 0) c.Options.TriggerDelaySec = 0;
    if (c.Broker.QoS > 2) c.Broker.QoS = 0;

    // Topics are trimmed and blank ones dropped. A list left empty becomes absent rather than
    // empty.
    std::vector<std::string> topics;
    if (c.Broker.Topics) {
        for (const auto& t : *c.Broker.Topics) {
            std::string_view v = trimSpace(t);
            if (!v.empty()) topics.emplace_back(v);
        }
    }
    if (topics.empty()) {
        c.Broker.Topics.reset();
    } else {
        c.Broker.Topics = std::move(topics);
    }

    if (c.Controllers) {
        for (auto& ctl : *c.Controllers) {
            ctl.Addr = normalizeAddr(std::string(trimSpace(ctl.Addr)));
            // The name is compared with the already normalised address. A name that only repeats
            // the address is cleared, and Title then shows the address.
            if (trimSpace(ctl.Name) == ctl.Addr) ctl.Name.clear();
        }
    }
}

std::string Controller::Title() const {
    std::string_view n = trimSpace(Name);
    return n.empty() ? Addr : std::string(n);
}

// With KeepCRC the parsed bytes go out exactly as given. Otherwise the frame is re-encoded, and
// CRCFixed records whether the frame's CRC differs from the last two bytes of the re-encoded
// output.
Expected<Task> Config::prepare(const Controller& c, const CmdItem& cmd) const {
    auto raw = ParseHexLine(cmd.Hex);
    if (!raw) return fail(raw.error());
    auto frame = ParseFrame(*raw);
    if (!frame) return fail(frame.error());
    Task t;
    t.Ctrl = c.Title();
    t.Addr = c.Addr;
    t.Comment = cmd.Comment;
    if (Options.KeepCRC) {
        t.Out = std::move(*raw);
        t.CRCFixed = false;
    } else {
        t.Out = frame->Encode();
        t.CRCFixed = frame->CRC != beUint16(ByteView(t.Out).last(2));
    }
    t.Frame = std::make_shared<const rk::Frame>(std::move(*frame));
    return t;
}

std::pair<std::vector<Task>, std::vector<std::string>> Config::Tasks() const {
    std::vector<Task> tasks;
    std::vector<std::string> problems;
    if (!Controllers) return {tasks, problems};
    for (const auto& c : *Controllers) {
        if (!c.Enabled) continue;
        // Disabled controllers are skipped without a report. An enabled controller without an
        // address is reported and yields no tasks.
        if (c.Addr.empty()) {
            problems.push_back(strf("%s: не указан адрес", c.Title().c_str()));
            continue;
        }
        if (!c.Voverizu) continue;
        // n also counts disabled commands, so a reported number is the command's 1-based place in
        // the list. A failing command is reported and skipped, and the others still yield tasks.
        int n = 0;
        for (const auto& cmd : *c.Voverizu) {
            ++n;
            if (!cmd.Enabled) continue;
            auto t = prepare(c, cmd);
            if (t) {
                tasks.push_back(std::move(*t));
            } else {
                problems.push_back(strf("%s, команда %d: %s", c.Title().c_str(), n, t.error().text().c_str()));
            }
        }
    }
    return {std::move(tasks), std::move(problems)};
}

// ---- Store ----

namespace {

// Directory part of a path, "." when it has none.
std::string dirOf(const std::string& path) {
    // "/a.json" yields "/" and a bare "a.json" yields ".", so the temporary file is made in the
    // target's own directory.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void printLine(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Lists that are empty in the published record come back absent, as in a fresh record.
template <class T>
void dropEmpty(std::optional<std::vector<T>>& v) {
    if (v && v->empty()) v.reset();
}

}  // namespace

// The defaults are published at construction, so Get has a record to return before Load runs.
Store::Store(std::string path) : path_(std::move(path)), cfg_(std::make_shared<const Config>(DefaultConfig())) {}

std::shared_ptr<Store> NewStore(std::string path) { return std::make_shared<Store>(std::move(path)); }

void Store::publish(std::shared_ptr<const Config> c) {
    std::unique_lock lock(mu_);
    cfg_ = std::move(c);
}

Config Store::Get() const {
    std::shared_ptr<const Config> cur;
    {
        // Only the pointer is taken under the shared lock. Writers replace the pointer and never
        // the record, so the copy below sees one whole version.
        std::shared_lock lock(mu_);
        cur = cfg_;
    }
    // The published record is immutable, so copying outside the lock is safe.
    Config c = *cur;
    dropEmpty(c.Broker.Topics);
    dropEmpty(c.Controllers);
    if (c.Controllers)
        for (auto& ctl : *c.Controllers) dropEmpty(ctl.Voverizu);
    return c;
}

Expected<> Store::Load() {
    int err = 0;
    auto text = readWholeFile(path_, &err);
    if (!text) {
        // Any read error other than a missing file is returned. A missing file leads either to a
        // legacy import or to a fresh default file.
        if (err != ENOENT) return fail(text.error());
        if (auto legacy = findLegacyFile(path_)) {
            auto imported = ImportLegacy(*legacy);
            if (!imported) return fail(imported.error().wrap("импорт " + *legacy));
            Normalize(*imported);
            // The imported record is published before it is saved, so it is in use even when
            // writing the new file fails.
            publish(std::make_shared<const Config>(*imported));
            printLine(strf("Импортирован старый файл команд %s\n", legacy->c_str()));
            return Save(std::move(*imported));
        }
        printLine(strf("Файл %s не найден — создаю с настройками по умолчанию\n", path_.c_str()));
        return Save(DefaultConfig());
    }
    auto cfg = DecodeConfig(*text, DefaultConfig());
    if (!cfg) return fail(cfg.error().wrap(path_ + ": не разбирается как JSON"));
    Normalize(*cfg);
    publish(std::make_shared<const Config>(std::move(*cfg)));
    return {};
}

Expected<> Store::Save(Config c) {
    Normalize(c);
    std::string text = EncodeConfigFile(c);
    // Normalising and encoding run before the lock. saveMu_ then allows only one writeFile plus
    // publish at a time, so the published record matches the file last written. A failed write
    // leaves the published record as it was.
    std::lock_guard saveLock(saveMu_);
    if (auto w = writeFile(text); !w) return w;
    publish(std::make_shared<const Config>(std::move(c)));
    return {};
}

// Writes text to a temporary file beside path_ and renames it over path_, so the file is always
// either the old or the new one. The temporary file never outlives this call.
Expected<> Store::writeFile(const std::string& text) {
    const std::string dir = dirOf(path_);
    std::string tmp = dir + "/.kavrocmd-XXXXXX.tmp";
    // mkostemps replaces the six X's to make a unique name, and the 4 keeps the ".tmp" suffix
    // after them.
    int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0) return fail(fsError("создание временного файла в", dir, errno));
    bool open = true;
    auto cleanup = [&](Error e) -> Expected<> {
        if (open) ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };

    for (size_t off = 0; off < text.size();) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cleanup(fsError("запись", tmp, errno));
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return cleanup(fsError("сброс на диск", tmp, errno));
    // open is cleared before close so that cleanup does not close the descriptor a second time
    // after a failed close.
    open = false;
    if (::close(fd) != 0) return cleanup(fsError("закрытие", tmp, errno));

    // The new file takes the permission bits of the file it replaces, or 0640 when that file does
    // not exist yet.
    mode_t mode = 0640;
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 0777;
    (void)::chmod(tmp.c_str(), mode);  // a failure here is not worth losing the save

    // Renaming within one directory replaces path_ in a single step. A failed rename still goes
    // through cleanup, which removes the temporary file.
    if (::rename(tmp.c_str(), path_.c_str()) != 0)
        return cleanup(Error(strf("переименование %s в %s: %s", tmp.c_str(), path_.c_str(), errnoText(errno).c_str())));

    // Make the rename itself durable; some file systems cannot sync a directory, which is no failure.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace rk
