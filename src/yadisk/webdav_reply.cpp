// Reading WebDAV replies: escaping of paths, HTTP dates, multistatus documents and what one
// directory listing means.
#include <array>
#include <cctype>
#include <charconv>
#include <pugixml.hpp>

#include "core/text.h"
#include "net/url.h"
#include "net/xml.h"
#include "yadisk/webdav.h"

namespace sw::yadisk::webdav {

std::string encodePath(std::string_view path) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        out += net::pathEscape(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// ---- HTTP dates ---------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> shortDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};

// A strict left-to-right reader over one date text.
struct Cursor {
    std::string_view s;
    bool ok = true;

    void lit(std::string_view want) {
        if (ok && s.starts_with(want))
            s.remove_prefix(want.size());
        else
            ok = false;
    }
    // Exactly n digits, or (n == 0) one or two.
    int num(size_t n) {
        size_t len = 0;
        size_t max = n ? n : 2;
        while (len < max && len < s.size() && std::isdigit(static_cast<unsigned char>(s[len]))) ++len;
        if (!ok || len == 0 || (n && len != n)) {
            ok = false;
            return 0;
        }
        int v = 0;
        for (size_t i = 0; i < len; ++i) v = v * 10 + (s[i] - '0');
        s.remove_prefix(len);
        return v;
    }
    template <size_t N>
    int word(const std::array<std::string_view, N>& names) {
        for (size_t i = 0; ok && i < N; ++i)
            if (s.starts_with(names[i])) {
                s.remove_prefix(names[i].size());
                return int(i);
            }
        ok = false;
        return 0;
    }
    void clock(int& h, int& m, int& sec) {
        h = num(2);
        lit(":");
        m = num(2);
        lit(":");
        sec = num(2);
    }
};

std::optional<Time> makeTime(int year, int month, int day, int h, int m, int sec) {
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
    if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
    return timeFromSeconds(sys_days(ymd) + hours(h) + minutes(m) + seconds(sec));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Time> rfc1123(std::string_view s) {
    Cursor c{s};
    int h, m, sec;
    c.word(shortDays);
    c.lit(", ");
    int day = c.num(2);
    c.lit(" ");
    int month = c.word(monthNames) + 1;
    c.lit(" ");
    int year = c.num(4);
    c.lit(" ");
    c.clock(h, m, sec);
    c.lit(" GMT");
    if (!c.ok || !c.s.empty()) return std::nullopt;
    return makeTime(year, month, day, h, m, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Time> rfc850(std::string_view s) {
    Cursor c{s};
    int h, m, sec;
    c.word(longDays);
    c.lit(", ");
    int day = c.num(2);
    c.lit("-");
    int month = c.word(monthNames) + 1;
    c.lit("-");
    int yy = c.num(2);
    c.lit(" ");
    c.clock(h, m, sec);
    c.lit(" ");
    if (!c.ok || (c.s != "GMT" && c.s != "UTC")) return std::nullopt;
    return makeTime(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, h, m, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Time> asctime(std::string_view s) {
    Cursor c{s};
    int h, m, sec;
    c.word(shortDays);
    c.lit(" ");
    int month = c.word(monthNames) + 1;
    c.lit(" ");
    if (c.ok && c.s.starts_with(' ')) c.s.remove_prefix(1);
    int day = c.num(0);
    c.lit(" ");
    c.clock(h, m, sec);
    c.lit(" ");
    int year = c.num(4);
    if (!c.ok || !c.s.empty()) return std::nullopt;
    return makeTime(year, month, day, h, m, sec);
}

}  // namespace

Time parseHTTPDate(std::string_view s) {
    for (auto form : {rfc1123, rfc850, asctime})
        if (auto t = form(s)) return *t;
    return Time();
}

// ---- Multistatus --------------------------------------------------------------------------------

namespace {

using xml::child;
using xml::localName;
using xml::text;

// "HTTP/1.1 200 OK" and the like: a 2xx code. A missing status counts as success.
bool successful(const pugi::xml_node& propstat) {
    auto st = child(propstat, "status");
    if (!st) return true;
    std::string raw = text(st);
    auto t = trimSpace(raw);
    size_t sp = t.find(' ');
    if (sp == std::string_view::npos) return false;
    auto code = t.substr(sp + 1, 3);
    return code.size() == 3 && code[0] == '2';
}

}  // namespace

Result<std::vector<Entry>> parseMultistatus(std::string_view xml) {
    pugi::xml_document doc;
    auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
    if (!res) return fail(errorf("ответ не разбирается как XML (байт {})", res.offset));
    auto root = doc.document_element();
    if (localName(root) != "multistatus") return fail(Error("в ответе нет элемента multistatus"));

    std::vector<Entry> out;
    for (auto resp : root.children()) {
        if (resp.type() != pugi::node_element || localName(resp) != "response") continue;
        Entry e;
        e.href = std::string(trimSpace(text(child(resp, "href"))));
        bool haveSize = false, haveTime = false, haveTag = false, haveType = false;
        for (auto ps : resp.children()) {
            if (ps.type() != pugi::node_element || localName(ps) != "propstat" || !successful(ps)) continue;
            auto prop = child(ps, "prop");
            if (auto n = child(prop, "getcontentlength"); n && !haveSize) {
                haveSize = true;
                std::string raw = text(n);
                auto t = trimSpace(raw);
                if (!t.empty()) {
                    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), e.size);
                    if (ec != std::errc() || end != t.data() + t.size() || e.size < 0)
                        return fail(errorf("неверный размер «{}» у {}", truncChars(t, 40), truncChars(e.href, 200)));
                }
            }
            if (auto n = child(prop, "getlastmodified"); n && !haveTime) {
                haveTime = true;
                e.lastModified = std::string(trimSpace(text(n)));
            }
            if (auto n = child(prop, "getetag"); n && !haveTag) {
                haveTag = true;
                e.etag = std::string(trimSpace(text(n)));
            }
            if (auto n = child(prop, "resourcetype"); n && !haveType) {
                haveType = true;
                e.collection = bool(child(n, "collection"));
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

// ---- One directory --------------------------------------------------------------------------------

Listing interpret(std::string_view dir, const std::vector<Entry>& entries) {
    std::string_view self = dir;
    if (self.ends_with('/')) self.remove_suffix(1);

    Listing out;
    for (const auto& e : entries) {
        std::string path = net::pathUnescape(e.href).value_or(e.href);
        if (size_t scheme = path.find("://"); scheme != std::string::npos) {
            // A full address: only its path counts. One without any path is the server's root.
            size_t slash = path.find('/', scheme + 3);
            path = slash == std::string::npos ? std::string() : path.substr(slash);
        }
        std::string_view bare = path;
        if (bare.ends_with('/')) bare.remove_suffix(1);
        if (bare == self) continue;

        if (e.collection) {
            out.dirs.push_back(std::string(bare) + "/");
            continue;
        }
        mirror::Object o;
        o.Key = path.starts_with('/') ? path.substr(1) : path;
        o.Size = e.size;
        o.ETag = std::string(trimChar(e.etag, '"'));
        o.LastModified = parseHTTPDate(e.lastModified);
        out.files.push_back(std::move(o));
    }
    return out;
}

}  // namespace sw::yadisk::webdav
