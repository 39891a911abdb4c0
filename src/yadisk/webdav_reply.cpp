// Reading WebDAV replies: escaping of paths, HTTP dates, multistatus documents and what one
// directory listing means.
#include <charconv>
#include <pugixml.hpp>

#include "core/text.h"
#include "core/time.h"
#include "net/url.h"
#include "net/xml.h"
#include "yadisk/webdav.h"

namespace sw::yadisk::webdav {

// Leading, doubled and trailing slashes survive: "/a/b/" is cut into "", "a", "b" and "", and a
// slash goes back after each of the first three.
std::string encodePath(std::string_view path) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        // Without a further slash the count is npos, so substr takes the rest of the path. After a
        // trailing slash start equals path.size(), which substr still allows; it gives an empty
        // last piece.
        out += net::pathEscape(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// ---- HTTP dates ---------------------------------------------------------------------------------

Time parseHTTPDate(std::string_view s) { return sw::parseHTTPDate(s).value_or(Time()); }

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
    // In "HTTP/1.1 200 OK" the first space is at 8 and the three characters from 9 are "200". A
    // status with no space, or with fewer than three characters after it, is not a success.
    size_t sp = t.find(' ');
    if (sp == std::string_view::npos) return false;
    auto code = t.substr(sp + 1, 3);
    return code.size() == 3 && code[0] == '2';
}

}  // namespace

Result<std::vector<Entry>> parseMultistatus(std::string_view xml) {
    pugi::xml_document doc;
    auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
    // An empty body ends here too: pugixml reports a document without a root element as an error.
    if (!res) return fail(errorf("ответ не разбирается как XML (байт {})", res.offset));
    auto root = doc.document_element();
    // Being well-formed is not enough: some other XML document must fail here and not pass for a
    // folder with no entries.
    if (localName(root) != "multistatus") return fail(Error("в ответе нет элемента multistatus"));

    std::vector<Entry> out;
    for (auto resp : root.children()) {
        if (resp.type() != pugi::node_element || localName(resp) != "response") continue;
        Entry e;
        e.href = std::string(trimSpace(text(child(resp, "href"))));
        // For each property the first successful propstat that holds it decides, and later ones
        // are ignored. An empty getcontentlength counts as found as well, so the size stays 0 even
        // if a later block has a number.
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
                    // The whole text must be a number that fits int64_t: "12x" stops before the
                    // end, "-1" parses but is negative, and a longer number sets ec. One bad size
                    // fails the whole reply, so no partial listing comes out of it.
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
    // The closing slash is taken off both sides of the comparison, so an entry sent as "/Фото" or
    // "/Фото/" is recognised as the folder "/Фото/" itself. For the root "/" self becomes empty,
    // which also matches a full address without a path.
    std::string_view self = dir;
    if (self.ends_with('/')) self.remove_suffix(1);

    Listing out;
    for (const auto& e : entries) {
        // An href that cannot be unescaped is used as it was sent; it does not fail the listing.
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
            // The slash is put back whether or not the server sent one, so the result has the form
            // this function expects of dir.
            out.dirs.push_back(std::string(bare) + "/");
            continue;
        }
        mirror::Object o;
        o.Key = path.starts_with('/') ? path.substr(1) : path;
        o.Size = e.size;
        o.ETag = std::string(trimChar(e.etag, '"'));
        // A missing or unreadable date leaves the zero time; the file is still listed.
        o.LastModified = parseHTTPDate(e.lastModified);
        out.files.push_back(std::move(o));
    }
    return out;
}

}  // namespace sw::yadisk::webdav
