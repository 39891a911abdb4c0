#include "imapsrc/conn.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>

#include "core/crypto.h"
#include "core/text.h"

namespace sw::imapsrc {
namespace {

constexpr size_t bufSize = 65536;

// A line ending in an IMAP literal announcement "{123}": where the "{" stands and the digits.
std::optional<std::pair<size_t, std::string_view>> literalAt(std::string_view line) {
    if (line.size() < 3 || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos || open + 2 > line.size() - 1) return std::nullopt;
    // In "x {12}" open is 2 and the size is 6, so 6 - 2 - 2 = 2 digits are taken from index 3.
    auto digits = line.substr(open + 1, line.size() - open - 2);
    for (char ch : digits)
        if (ch < '0' || ch > '9') return std::nullopt;
    return std::pair{open, digits};
}

Error closedByServer() { return Error("сервер закрыл соединение"); }

// The text after "TAG " decides: OK is success, anything else the server's refusal.
// A tagged NO: the server refused the command itself (rather than not understanding it).
const Error& errRefused() {
    static const Error e = Error::fixed("сервер отказал");
    return e;
}

Status tagged(std::string_view rest) {
    if (rest.size() > 1 && rest.starts_with("OK")) return {};
    std::string message = fmt::format("сервер ответил: {}", rest);
    if (rest.starts_with("NO")) return fail(Error::wrap(std::move(message), errRefused()));
    return fail(Error(std::move(message)));
}

}  // namespace

// ---- buffered reader ----

bufReader::bufReader(net::Conn& c) : c_(c), buf_(std::make_unique<char[]>(bufSize)) {}

// Callers drain the buffer first, so there is room to read into. The end of input is an error here
// because a line or literal is still owed; read() reports it as 0 instead.
Status bufReader::fill() {
    if (pos_ > 0 && pos_ == end_) pos_ = end_ = 0;
    auto n = c_.read(std::span<char>(buf_.get() + end_, bufSize - end_));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(closedByServer());
    end_ += *n;
    return {};
}

Result<std::string> bufReader::readLine(size_t limit) {
    std::string line;
    for (;;) {
        auto* begin = buf_.get() + pos_;
        auto* nl = static_cast<char*>(std::memchr(begin, '\n', end_ - pos_));
        size_t take = nl ? static_cast<size_t>(nl - begin) + 1 : end_ - pos_;
        // The two extra bytes allow for CR LF. Testing before the append keeps a line that never
        // ends from growing without bound.
        if (line.size() + take > limit + 2)
            return fail(errorf("сервер прислал слишком длинную строку (больше {} байт)", limit));
        line.append(begin, take);
        pos_ += take;
        if (nl) break;
        pos_ = end_ = 0;
        if (auto st = fill(); !st) return fail(st.error());
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The caller must bound n, since that much is reserved before any byte arrives. Bytes past n stay
// buffered for the next read.
Result<std::string> bufReader::readFull(size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        if (pos_ == end_) {
            if (auto st = fill(); !st) return fail(st.error());
        }
        size_t take = std::min(n - out.size(), end_ - pos_);
        out.append(buf_.get() + pos_, take);
        pos_ += take;
    }
    return out;
}

Result<size_t> bufReader::read(std::span<char> buf) {
    if (buf.empty()) return size_t{0};
    // Buffered bytes go out first, even to a large request, because they precede what the
    // connection still holds.
    if (pos_ == end_) {
        pos_ = end_ = 0;
        // A large request bypasses the buffer: nothing is buffered that would need copying.
        if (buf.size() >= bufSize) return c_.read(buf);
        auto n = c_.read(std::span<char>(buf_.get(), bufSize));
        if (!n) return fail(n.error());
        if (*n == 0) return size_t{0};
        end_ = *n;
    }
    size_t take = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), buf_.get() + pos_, take);
    pos_ += take;
    return take;
}

// ---- connection ----

conn::conn(net::ConnPtr nc, Duration timeout) : commandTimeout(timeout), c(std::move(nc)), r(*c) {}

conn::~conn() {
    if (c) c->close();
}

void conn::close() {
    if (c) c->close();
}

void conn::renewDeadline() { c->setTimeout(commandTimeout); }

Result<std::unique_ptr<conn>> conn::dial(const dialParams& p) {
    // A line break in a login field would end the command early and let the rest reach the
    // server as a command of its own; such a field is refused before anything is sent.
    if (breaksLine(p.user))
        return fail(Error("имя пользователя содержит перевод строки или нулевой байт, его нельзя отправить серверу"));
    if (breaksLine(p.secret))
        return fail(Error(p.oauth ? "OAuth-токен содержит перевод строки или нулевой байт, его нельзя отправить серверу"
                                  : "пароль содержит перевод строки или нулевой байт, его нельзя отправить серверу"));

    auto nc = p.dialFn ? p.dialFn() : net::dialTLS(p.addr, p.dialTimeout);
    if (!nc) return fail(nc.error());
    auto c = std::make_unique<conn>(std::move(*nc), p.commandTimeout);
    c->renewDeadline();
    if (auto greeting = c->readLine(); !greeting) return fail(greeting.error());

    Status login;
    if (p.oauth) {
        login = c->xoauth2(p.user, p.secret);
    } else {
        auto lines = c->cmd("LOGIN {} {}", quote(p.user), quote(p.secret));
        if (!lines) login = fail(lines.error());
        // What the greeting announced no longer holds after login: only the login's answer counts.
        if (lines)
            for (auto& l : *lines) c->noteCapabilities(l);
    }
    if (!login) {
        std::string message = fmt::format("вход не принят: {}", login.error());
        // A NO to the login is the server refusing these credentials (a wrong password, a token
        // it no longer takes, mail programs switched off for the account), which trying again
        // does not mend; only a NO that says the server cannot answer for now may pass.
        const std::string said = toLower(login.error().message());
        const bool no = login.error().is(errRefused());
        const bool forNow = said.find("[unavailable]") != std::string::npos ||
                            said.find("[serverbug]") != std::string::npos || said.find("[inuse]") != std::string::npos;
        if ((no && !forNow) || said.find("imap is disabled") != std::string::npos)
            return fail(Error::wrap(std::move(message), login.error(), errSignInRefused()));
        return fail(Error::wrap(std::move(message), login.error()));
    }
    c->noteCapabilities(c->lastStatus);
    return c;
}

// Returns the tag that the caller must look for at the start of the line ending the reply.
Result<std::string> conn::sendLine(std::string_view command) {
    if (breaksLine(command)) return fail(Error("команда не отправлена: в ней есть перевод строки или нулевой байт"));
    std::string t = nextTag();
    renewDeadline();
    auto st = c->write(fmt::format("{} {}\r\n", t, command));
    if (!st) return fail(st.error());
    return t;
}

Result<std::string> conn::readLine() { return r.readLine(); }

// When literal is set, that many raw bytes follow the line. The caller must read them before the
// next line, or they would be parsed as protocol text.
Result<respLine> conn::readResponse() {
    auto line = r.readLine();
    if (!line) return fail(line.error());
    respLine out;
    if (auto lit = literalAt(*line)) {
        uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(lit->second.data(), lit->second.data() + lit->second.size(), n);
        // literalAt() lets only digits through, so a failure here means a number too large for 64
        // bits.
        if (ec != std::errc())
            return fail(errorf("сервер объявил литерал неверной длины: {}", truncChars(lit->second, 40)));
        out.literal = n;
    }
    // lit->second points into this string, so it is moved out only after the number is parsed.
    out.text = std::move(*line);
    return out;
}

Result<std::string> conn::readSmallLiteral(uint64_t n) {
    if (n > maxLiteral) return fail(errorf("сервер объявил слишком длинный литерал ({} байт) вне текста письма", n));
    return r.readFull(static_cast<size_t>(n));
}

Result<size_t> conn::readSome(std::span<char> buf) { return r.read(buf); }

Status conn::writeRaw(std::string_view lines) { return c->write(lines); }

std::string conn::nextTag() { return fmt::format("a{}", ++tag); }

Result<std::vector<std::string>> conn::cmdLine(std::string_view command) {
    std::vector<std::string> lines;
    // cmdEach() lends the line only for the length of the call, so it is copied.
    auto st = cmdEach(command, [&](std::string_view line) { lines.emplace_back(line); });
    if (!st) return fail(st.error());
    return lines;
}

Status conn::cmdEach(std::string_view command, const std::function<void(std::string_view line)>& each) {
    refused = false;
    auto t = sendLine(command);
    if (!t) return fail(t.error());
    return answer(*t, each);
}

Status conn::joinLiterals(respLine& line) {
    while (line.literal) {
        auto data = readSmallLiteral(*line.literal);
        if (!data) return fail(data.error());
        auto next = readResponse();
        if (!next) return fail(next.error());
        std::string joined = line.text.substr(0, line.text.rfind('{'));
        joined += quote(*data);
        joined += next->text;
        if (joined.size() > maxJoinedLine)
            return fail(errorf("сервер прислал слишком длинную строку (больше {} байт)", maxJoinedLine));
        line.text = std::move(joined);
        line.literal = next->literal;
    }
    return {};
}

Status conn::answer(std::string_view tag, const std::function<void(std::string_view line)>& each) {
    refused = false;
    std::string prefix = std::string(tag) + " ";
    for (;;) {
        auto line = readResponse();
        if (!line) return fail(line.error());
        if (auto st = joinLiterals(*line); !st) return st;
        if (line->text.starts_with(prefix)) {
            lastStatus = line->text.substr(prefix.size());
            auto st = tagged(lastStatus);
            refused = !st;
            return st;
        }
        each(line->text);
    }
}

Status conn::xoauth2(std::string_view user, std::string_view token) {
    std::string ir = fmt::format(
        "user={}\x01"
        "auth=Bearer {}\x01\x01",
        user, token);
    refused = false;
    auto t = send("AUTHENTICATE XOAUTH2 {}", base64Encode(ir, true));
    if (!t) return fail(t.error());
    std::string prefix = *t + " ";
    for (;;) {
        auto line = readLine();
        if (!line) return fail(line.error());
        if (!line->empty() && (*line)[0] == '+') {
            // The server's error details come as a challenge; an empty answer lets it finish.
            if (auto st = c->write("\r\n"); !st) return fail(st.error());
            continue;
        }
        if (line->starts_with(prefix)) {
            lastStatus = line->substr(prefix.size());
            auto st = tagged(lastStatus);
            refused = !st;
            return st;
        }
        noteCapabilities(*line);
    }
}

void conn::noteCapabilities(std::string_view line) {
    if (auto words = capabilitiesIn(line)) caps_ = std::move(*words);
}

Result<bool> conn::capable(std::string_view name) {
    if (!caps_) {
        auto lines = cmd("CAPABILITY");
        // A server that will not say is taken to have no extensions.
        if (!lines && !refused) return fail(lines.error());
        caps_.emplace();
        if (lines)
            for (auto& l : *lines) noteCapabilities(l);
    }
    auto want = toUpper(name);
    return std::find(caps_->begin(), caps_->end(), want) != caps_->end();
}

Result<std::vector<Folder>> conn::folders() {
    auto special = capable("SPECIAL-USE");
    if (!special) return fail(special.error());
    if (!*special) {
        auto extended = capable("LIST-EXTENDED");
        if (!extended) return fail(extended.error());
        special = *extended;
    }
    constexpr std::string_view plain = R"(LIST "" "*")";
    auto lines = cmdLine(*special ? R"(LIST "" "*" RETURN (SPECIAL-USE))" : plain);
    // A server that announces the extension but refuses the question is asked the plain way.
    if (!lines && refused && *special) lines = cmdLine(plain);
    if (!lines) return fail(lines.error());
    std::vector<Folder> out;
    for (auto& l : *lines)
        if (auto f = parseListLine(l)) out.push_back(std::move(*f));
    return out;
}

Result<conn::examined> conn::examine(const std::string& raw) {
    auto lines = cmd("EXAMINE {}", quote(raw));
    if (!lines) return fail(lines.error());
    selected = raw;
    // Cleared before parsing, so a reply without UIDVALIDITY leaves it empty instead of keeping
    // the previous folder's value.
    selectedValidity.clear();
    auto e = examinedFrom(raw, *lines);
    if (e) selectedValidity = e->uidValidity;
    return e;
}

Result<conn::examined> conn::examinedFrom(const std::string& raw, const std::vector<std::string>& lines) {
    examined e;
    bool found = false;
    for (auto& l : lines) {
        std::string_view line = l;
        if (auto v = uidValidityIn(line)) {
            e.uidValidity = std::move(*v);
            found = true;
        }
        auto w = fields(line);
        if (w.size() == 3 && w[0] == "*" && w[2] == "EXISTS") {
            int64_t n = 0;
            auto [p, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), n);
            // In "* 23 EXISTS" the count is the middle field; one that is not wholly a number, or
            // overflows, is taken as 0.
            e.exists = (ec == std::errc() && p == w[1].data() + w[1].size()) ? n : 0;
        }
    }
    // A UID identifies a message only together with UIDVALIDITY, so a reply without it is refused.
    if (!found) return fail(errorf("папка {}: сервер не сообщил UIDVALIDITY", raw));
    return e;
}

}  // namespace sw::imapsrc
