#include "imapsrc/conn.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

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
    auto digits = line.substr(open + 1, line.size() - open - 2);
    for (char ch : digits)
        if (ch < '0' || ch > '9') return std::nullopt;
    return std::pair{open, digits};
}

Error closedByServer() { return Error("сервер закрыл соединение"); }

// The text after "TAG " decides: OK is success, anything else the server's refusal.
Status tagged(std::string_view rest) {
    if (rest.size() > 1 && rest.starts_with("OK")) return {};
    return fail(errorf("сервер ответил: {}", rest));
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    std::string out;
    size_t pos = 0;
    for (;;) {
        auto hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos);
    return out;
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

}  // namespace

// ---- buffered reader ----

bufReader::bufReader(net::Conn& c) : c_(c), buf_(std::make_unique<char[]>(bufSize)) {}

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

void conn::renewDeadline() {
    c->setDeadline(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(commandTimeout));
}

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
    }
    if (!login) return fail(wrapf(login.error(), "вход не принят: {}", login.error()));
    return c;
}

Result<std::string> conn::sendLine(std::string_view command) {
    if (breaksLine(command)) return fail(Error("команда не отправлена: в ней есть перевод строки или нулевой байт"));
    std::string t = nextTag();
    renewDeadline();
    auto st = c->write(fmt::format("{} {}\r\n", t, command));
    if (!st) return fail(st.error());
    return t;
}

Result<std::string> conn::readLine() { return r.readLine(); }

Result<respLine> conn::readResponse() {
    auto line = r.readLine();
    if (!line) return fail(line.error());
    respLine out;
    if (auto lit = literalAt(*line)) {
        uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(lit->second.data(), lit->second.data() + lit->second.size(), n);
        if (ec != std::errc())
            return fail(errorf("сервер объявил литерал неверной длины: {}", truncChars(lit->second, 40)));
        out.literal = n;
    }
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
    auto t = sendLine(command);
    if (!t) return fail(t.error());
    std::string prefix = *t + " ";
    std::vector<std::string> lines;
    for (;;) {
        auto line = readResponse();
        if (!line) return fail(line.error());
        // A name sent as a literal is joined back into its line as a quoted string, so the
        // line patterns need not know literals.
        while (line->literal) {
            auto data = readSmallLiteral(*line->literal);
            if (!data) return fail(data.error());
            auto next = readResponse();
            if (!next) return fail(next.error());
            std::string joined = line->text.substr(0, line->text.rfind('{'));
            joined += quote(*data);
            joined += next->text;
            if (joined.size() > maxJoinedLine)
                return fail(errorf("сервер прислал слишком длинную строку (больше {} байт)", maxJoinedLine));
            line->text = std::move(joined);
            line->literal = next->literal;
        }
        if (line->text.starts_with(prefix)) {
            auto st = tagged(std::string_view(line->text).substr(prefix.size()));
            if (!st) return fail(st.error());
            return lines;
        }
        lines.push_back(std::move(line->text));
    }
}

Status conn::xoauth2(std::string_view user, std::string_view token) {
    std::string ir = fmt::format(
        "user={}\x01"
        "auth=Bearer {}\x01\x01",
        user, token);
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
        if (line->starts_with(prefix)) return tagged(std::string_view(*line).substr(prefix.size()));
    }
}

Result<std::vector<Folder>> conn::folders() {
    auto lines = cmd("LIST \"\" \"*\"");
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
            e.exists = (ec == std::errc() && p == w[1].data() + w[1].size()) ? n : 0;
        }
    }
    if (!found) return fail(errorf("папка {}: сервер не сообщил UIDVALIDITY", raw));
    return e;
}

std::optional<std::string> uidValidityIn(std::string_view line) {
    auto at = line.find("UIDVALIDITY ");
    if (at == std::string_view::npos) return std::nullopt;
    auto words = fields(line.substr(at + 12));
    if (words.empty()) return std::nullopt;
    auto v = words[0];
    while (!v.empty() && v.back() == ']') v.remove_suffix(1);
    // The value becomes part of every key of the folder: only a number is taken.
    if (!allDigits(v)) return std::nullopt;
    return std::string(v);
}

// ---- names ----

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char ch : s) {
        if (ch == '\\' || ch == '"') out += '\\';
        out += ch;
    }
    out += '"';
    return out;
}

std::string unquote(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
    s = s.substr(1, s.size() - 2);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
            out += s[i + 1];
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string decodeUTF7(std::string_view raw) {
    std::string out;
    size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        auto dash = raw.find('-', i + 1);
        if (dash == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        if (dash == i + 1) {
            out += '&';
            i = dash + 1;
            continue;
        }
        std::string b64(raw.substr(i + 1, dash - i - 1));
        std::replace(b64.begin(), b64.end(), ',', '/');
        // Written without fill characters; one left over after whole groups is no byte at all.
        std::optional<std::string> bytes;
        if (b64.find('=') == std::string::npos && b64.size() % 4 != 1) bytes = base64Decode(b64);
        if (bytes && bytes->size() % 2 == 0) {
            std::u16string units;
            for (size_t k = 0; k < bytes->size(); k += 2)
                units += static_cast<char16_t>((static_cast<unsigned char>((*bytes)[k]) << 8) |
                                               static_cast<unsigned char>((*bytes)[k + 1]));
            out += utf16ToUTF8(units);
        } else {
            out.append(raw.substr(i, dash - i + 1));
        }
        i = dash + 1;
    }
    return out;
}

std::string_view digitsAfter(std::string_view line, std::string_view word, bool whole) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isWordChar = [&](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    std::string needle = std::string(word) + " ";
    for (size_t at = line.find(needle); at != std::string_view::npos; at = line.find(needle, at + 1)) {
        if (whole && at > 0 && isWordChar(line[at - 1])) continue;
        size_t b = at + needle.size(), e = b;
        while (e < line.size() && isDigit(line[e])) ++e;
        if (e > b) return line.substr(b, e - b);
        if (!whole) return {};
    }
    return {};
}

bool breaksLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::optional<Folder> parseListLine(std::string_view line) {
    constexpr std::string_view head = "* LIST (";
    if (!line.starts_with(head)) return std::nullopt;
    auto rest = line.substr(head.size());
    auto close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string flags = toLower(rest.substr(0, close));
    rest = rest.substr(close);
    if (!rest.starts_with(") ")) return std::nullopt;
    rest = rest.substr(2);

    std::string_view delim;
    if (rest.starts_with("NIL")) {
        delim = rest.substr(0, 3);
    } else if (rest.starts_with("\"")) {
        size_t i = 1;
        for (; i < rest.size(); ++i) {
            if (rest[i] == '\\') {
                ++i;
                continue;
            }
            if (rest[i] == '"') break;
        }
        if (i >= rest.size()) return std::nullopt;
        delim = rest.substr(0, i + 1);
    } else {
        return std::nullopt;
    }
    rest = rest.substr(delim.size());
    if (!rest.starts_with(" ") || rest.size() < 2) return std::nullopt;
    auto name = rest.substr(1);

    if (flags.find("\\noselect") != std::string::npos) return std::nullopt;
    Folder f;
    f.Raw = unquote(trimSpace(name));
    f.delim = unquote(delim);
    std::string decoded = decodeUTF7(f.Raw);
    if (!f.delim.empty() && f.delim != "NIL" && f.delim != "/")
        decoded = replaceAll(replaceAll(std::move(decoded), "/", "_"), f.delim, "/");
    f.Name = std::move(decoded);
    static const std::string skipNames[] = {"spam", "trash", "спам", "удалённые", "удаленные"};
    std::string lower = toLower(f.Name);
    f.Skip = flags.find("\\junk") != std::string::npos || flags.find("\\trash") != std::string::npos ||
             std::find(std::begin(skipNames), std::end(skipNames), lower) != std::end(skipNames);
    return f;
}

std::optional<Time> parseInternalDate(std::string_view s) {
    // "17-Jul-1996 02:44:25 -0700"; the day may be one digit, with or without a leading blank.
    if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    auto num = [](std::string_view t, int& out) {
        if (!allDigits(t)) return false;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        return ec == std::errc();
    };
    auto dash1 = s.find('-');
    if (dash1 == std::string_view::npos || dash1 < 1 || dash1 > 2) return std::nullopt;
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
    if (!num(s.substr(0, dash1), day)) return std::nullopt;
    s.remove_prefix(dash1 + 1);
    // "Jul-1996 02:44:25 -0700"
    if (s.size() != 3 + 1 + 4 + 1 + 8 + 1 + 5 || s[3] != '-' || s[8] != ' ' || s[11] != ':' || s[14] != ':' ||
        s[17] != ' ')
        return std::nullopt;
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    for (int k = 0; k < 12; ++k)
        if (s.substr(0, 3) == months[k]) month = k + 1;
    if (month == 0) return std::nullopt;
    char sign = s[18];
    if (!num(s.substr(4, 4), year) || !num(s.substr(9, 2), hh) || !num(s.substr(12, 2), mm) ||
        !num(s.substr(15, 2), ss) || (sign != '+' && sign != '-') || !num(s.substr(19, 2), zh) ||
        !num(s.substr(21, 2), zm))
        return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60 || zm > 59) return std::nullopt;
    auto local = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss);
    auto offset = hours(zh) + minutes(zm);
    auto utc = sign == '+' ? local - offset : local + offset;
    return timeFromSeconds(utc);
}

}  // namespace sw::imapsrc
