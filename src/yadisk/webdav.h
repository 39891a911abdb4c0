// Yandex Disk over WebDAV, for accounts without a Disk token: the login and an application
// password, basic authentication on every request. List walks the folder tree with parallel
// PROPFIND listings (Depth 1); Open downloads one file with GET, and a body that breaks off
// goes on from there with a Range request (resume.h). Keys are Disk paths without the leading
// slash, unescaped.
//
// Shape:
//   yadisk::WebDAV src(base, "login", "app-password", net::Client(transport));
//   src.Progress = [](int dirs, int files) { ... };
//   auto objects = src.List("Фото");     // everything below /Фото/
//   auto opened = src.Open("Фото/a.jpg");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/time.h"
#include "mirror/object.h"
#include "net/http.h"
#include "net/watchdog.h"

namespace sw::yadisk {

namespace webdav {

// The request body of every directory listing: the four properties the walk uses.
inline constexpr std::string_view propfindBody =
    R"(<?xml version="1.0" encoding="utf-8"?><propfind xmlns="DAV:"><prop><getcontentlength/>)"
    R"(<getlastmodified/><getetag/><resourcetype/></prop></propfind>)";

// Escapes each "/"-separated piece of path as one path segment; the slashes stay.
std::string encodePath(std::string_view path);

// An HTTP date in any of the three forms HTTP allows (RFC 1123, RFC 850, asctime); the zero
// time when none fits.
Time parseHTTPDate(std::string_view s);

// One entry of a directory listing as the server sent it.
struct Entry {
    std::string href;          // escaped, a path or a full address
    int64_t size = 0;          // getcontentlength, 0 when absent
    std::string lastModified;  // getlastmodified, as sent
    std::string etag;          // getetag, as sent
    bool collection = false;   // resourcetype holds collection
};

// Reads a multistatus reply by local element names (namespaces are not compared). Properties
// come only from propstat blocks whose status is a success (or that carry no status), so the
// "not found" block a server adds for a folder's missing length does not count.
Result<std::vector<Entry>> parseMultistatus(std::string_view xml);

// What one directory listing gives.
struct Listing {
    std::vector<mirror::Object> files;  // in reply order
    std::vector<std::string> dirs;      // subdirectory paths, each beginning and ending with "/"
};

// Turns a listing reply of directory dir (beginning and ending with "/") into files and
// subdirectories; the directory's own entry is skipped.
Listing interpret(std::string_view dir, const std::vector<Entry>& entries);

}  // namespace webdav

class WebDAV final : public mirror::Source {
public:
    // base: the server's scheme and host, chosen by the caller (the program's service address,
    // or a test's server).
    WebDAV(std::string base, std::string user, std::string pass, net::Client http)
        : Base(std::move(base)), User(std::move(user)), Pass(std::move(pass)), HTTP(std::move(http)) {}

    // Every file below the folder named by prefix (slashes at its ends do not matter; empty is
    // the whole Disk). A folder that fails to list fails the whole listing, after the walk.
    Result<mirror::Listing> List(std::string_view prefix) override;
    // The file's content, its declared length (-1 when none) and its content type.
    Result<mirror::Opened> Open(std::string_view key) override;

    std::string Base;  // scheme and host, no trailing slash
    std::string User;
    std::string Pass;
    net::Client HTTP;
    // Told after each directory: directories done, files collected so far. Called one call at
    // a time, from the listing tasks.
    std::function<void(int dirs, int files)> Progress;
    Duration RetryDelay = std::chrono::seconds(2);  // try k+1 of a request waits k*k*RetryDelay
    Clock* clock = &realClock();                    // the retries' waits
    std::function<bool()> Stop;                     // optional: once true, a retry wait ends and no retry follows
    // The longest a download may wait for its reply, or its body go without a byte, before it is
    // given up (zero or negative: 60 s); a listing's body is watched the same way. Nothing else
    // would end a server that stops sending in mid-reply.
    Duration Idle{};
    Duration idleLimit() const;

    // Requests with retries: 429 and 5xx answers and transport failures are tried again, up to
    // 5 attempts; any other answer comes back with its body open. cancel, when given, goes with
    // every attempt, and once it is cancelled nothing is tried again; watch, when given, is
    // given the idle limit anew as each attempt starts.
    Result<net::Response> doRequest(std::string_view method, std::string_view path, const net::Headers& headers,
                                    std::string_view body, std::shared_ptr<net::CancelToken> cancel = nullptr,
                                    net::Watchdog* watch = nullptr) const;
    // A reply's body under the idle limit; a stall fails a read with the error stalled makes.
    std::unique_ptr<ReadCloser> watched(net::Response& resp, std::shared_ptr<net::CancelToken> cancel,
                                        std::function<Error()> stalled) const;
    // One GET of the file key with headers, its body under the idle limit; the answer's status
    // and headers land in *resp. Only 200, or 206 when a Range was asked for, is a piece.
    Result<ReadCloserPtr> piece(const std::string& key, const net::Headers& headers, net::Response* resp) const;
    // One PROPFIND of dir (beginning and ending with "/").
    Result<webdav::Listing> listDir(std::string_view dir) const;

    // Listing tasks running at once.
    static constexpr int maxListings = 6;
};

}  // namespace sw::yadisk
