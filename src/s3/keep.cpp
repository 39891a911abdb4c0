// Earlier objects of a bucket: kept by the service's own copy, or by its versioning.
#include <fmt/format.h>

#include <optional>
#include <pugixml.hpp>

#include "core/mutex.h"
#include "core/text.h"
#include "mirror/earlier.h"
#include "net/xml.h"
#include "s3/provider.h"

namespace sw::s3 {

struct Provider::versioningMemo {
    Mutex mu;
    std::optional<bool> enabled GUARDED_BY(mu);
};

std::shared_ptr<Provider::versioningMemo> Provider::newVersioningMemo() { return std::make_shared<versioningMemo>(); }

namespace {

// A service's answer is an XML document; anything longer than this is no answer of interest.
constexpr size_t answerLimit = 65536;

// The status of a GetBucketVersioning answer: "Enabled", "Suspended", or empty for a bucket that
// never had versioning (or an answer that is not one).
std::string versioningStatus(std::string_view answer) {
    pugi::xml_document doc;
    if (!doc.load_buffer(answer.data(), answer.size())) return {};
    pugi::xml_node root = doc.document_element();
    if (xml::localName(root) != "VersioningConfiguration") return {};
    return std::string(trimSpace(xml::text(xml::child(root, "Status"))));
}

// A CopyObject answer of 200 may still carry an error the service met while copying.
bool copyDone(std::string_view answer) {
    pugi::xml_document doc;
    if (!doc.load_buffer(answer.data(), answer.size())) return false;
    return xml::localName(doc.document_element()) == "CopyObjectResult";
}

std::string readAnswer(net::Response& resp) {
    std::string out;
    (void)readUpTo(*resp.body, answerLimit, out);
    (void)resp.body->close();
    return out;
}

}  // namespace

bool Provider::Versioned() const {
    {
        MutexLock lock(versioning_->mu);
        if (versioning_->enabled) return *versioning_->enabled;
    }
    bool enabled = false;
    if (auto resp = Do("GET", "", {{"versioning", ""}}, {})) {
        const std::string answer = readAnswer(*resp);
        enabled = resp->status == 200 && versioningStatus(answer) == "Enabled";
    }
    MutexLock lock(versioning_->mu);
    versioning_->enabled = enabled;
    return enabled;
}

Result<mirror::Kept> Provider::KeepEarlier(std::string_view key, int64_t listedSize, Time runTime) {
    if (Versioned()) return mirror::Kept{true, listedSize};
    const std::string to = mirror::earlierKey(key, runTime);
    // The source as S3 documents it: bucket and key, URL-encoded.
    net::Headers extra{{"x-amz-copy-source", "/" + Bucket + "/" + enc(key, true)}};
    // A copy of a large object takes the service a while: no limit on the whole request.
    auto resp = doWith(streamClient(), "PUT", to, {}, extra, {});
    if (!resp) return fail(resp.error());
    const std::string answer = readAnswer(*resp);
    if (resp->status != 200 || !copyDone(answer))
        return fail(errorf("{}: копия {} в {}: {} {}", Name, key, to, resp->status, truncChars(answer, 120)));
    return mirror::Kept{true, listedSize};
}

std::string Provider::KeptWhere(Time runTime) {
    if (Versioned()) return "их хранит версионирование бакета";
    return fmt::format("в бакете {}/{}/{}/", Bucket, mirror::earlierFolder, mirror::earlierStamp(runTime));
}

}  // namespace sw::s3
