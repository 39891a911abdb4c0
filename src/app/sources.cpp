/*
 * Turns one settings record into ready clients: the mailbox, the Disk over REST or WebDAV, and the
 * destinations of a copy. For both sources a filled-in token decides the branch, and the password
 * serves only when that token is empty. diskSource builds on diskREST and adds the stop and
 * progress callbacks, while dests builds on provider and opens the folder. Nothing is kept between
 * calls, so each one makes new objects that belong to the caller.
 */
#include "app/sources.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "app/services.h"
#include "localfs/dir.h"
#include "yadisk/webdav.h"

namespace sw::app {

using namespace std::chrono_literals;

std::unique_ptr<imapsrc::Source> mailSource(const config& cfg) {
    std::string addr = cfg.Mail.Host.empty() ? imapAddress() : cfg.Mail.Host;
    if (!cfg.Mail.Token.empty()) return imapsrc::Source::NewOAuth(std::move(addr), cfg.Login, cfg.Mail.Token);
    return imapsrc::Source::New(std::move(addr), cfg.Login, cfg.Mail.Password);
}

std::unique_ptr<yadisk::REST> diskREST(std::string token) {
    auto rest = std::make_unique<yadisk::REST>(std::move(token), diskAPIBase());
    rest->RetryDelay = 2s;
    rest->PageSize = 1000;
    rest->FirstByte = 8s;
    rest->NodePause = 5min;
    return rest;
}

diskReader diskSource(const config& cfg, std::function<void(std::string_view)> listing, std::function<bool()> stop) {
    if (!cfg.Disk.Token.empty()) {
        auto rest = diskREST(cfg.Disk.Token);
        rest->Stop = std::move(stop);
        // Calling an empty std::function throws, so Progress is set only when there is a listing
        // to call.
        if (listing)
            rest->Progress = [listing](int64_t n) { listing(fmt::format("читаю список файлов Диска: {}…", n)); };
        // Taken before rest is moved from; the raw pointer stays valid for as long as src owns the
        // object.
        yadisk::REST* view = rest.get();
        return {std::move(rest), view};
    }
    auto dav =
        std::make_unique<yadisk::WebDAV>(webdavBase(), cfg.Login, cfg.Disk.Password, yadisk::defaultRESTClient());
    dav->RetryDelay = 2s;
    dav->Idle = idleLimitFrom(std::getenv("STASHWELL_TEST_STALL_MS"), dav->idleLimit());
    dav->Stop = std::move(stop);
    if (listing) {
        dav->Progress = [listing](int dirs, int files) {
            // Passes on the counts at folder 20, 40, 60 and so on; folders 21 to 39 report
            // nothing.
            if (dirs % 20 == 0) listing(fmt::format("обхожу Диск: папок {}, файлов {}…", dirs, files));
        };
    }
    return {std::move(dav), nullptr};
}

s3::Provider provider(const config& cfg) {
    std::string_view endpoint = cfg.Bucket.Endpoint;
    if (endpoint.starts_with("https://")) endpoint.remove_prefix(8);
    if (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    s3::Provider p;
    p.Name = "бакет";
    p.Endpoint = std::string(endpoint);
    p.Region = cfg.Bucket.Region;
    p.Bucket = cfg.Bucket.Name;
    p.Access = cfg.Bucket.Access;
    p.Secret = cfg.Bucket.Secret;
    p.VHost = cfg.Bucket.Addressing == "vhost";
    // A test of large objects asks for parts of N KiB for everything above N KiB
    // (STASHWELL_TEST_PART_KB, from 64 up); it can only lower the sizes.
    if (const char* kb = std::getenv("STASHWELL_TEST_PART_KB")) {
        // With 64 the limit is 65536 bytes; 63, or text that atoll reads as 0, falls under the
        // lower bound and changes nothing.
        const int64_t n = std::atoll(kb) * 1024;
        if (n >= 64 * 1024 && n < p.MultipartAbove) p.MultipartAbove = p.PartSize = n;
    }
    return p;
}

Result<preparedDests> dests(const config& cfg) {
    preparedDests out;
    if (useBucket(cfg)) {
        out.list.push_back({destKind::bucket, cfg.Bucket.Name, std::make_unique<s3::Provider>(provider(cfg))});
    }
    // Kept aside because a folder that does not open ends the run only when there is no bucket;
    // beside a bucket it becomes the warning.
    std::optional<Error> folderError;
    if (useLocal(cfg)) {
        auto dir = localfs::New(cfg.Local.Path);
        if (dir) {
            // Copied out first, since *dir is moved into the new Dir on the next line.
            std::string root = dir->Root;
            out.list.push_back({destKind::folder, std::move(root), std::make_unique<localfs::Dir>(std::move(*dir))});
        } else {
            out.warning = "Папка для копии недоступна: " + dir.error().message();
            folderError = dir.error();
        }
    }
    if (!out.list.empty()) return out;
    if (!folderError) return fail("не выбрано, куда копировать: укажите бакет или папку");
    return fail(*folderError);
}

}  // namespace sw::app
