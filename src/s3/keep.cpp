// Earlier objects of a bucket: kept by the service's own copy, or by its versioning.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <pugixml.hpp>

#include "core/mutex.h"
#include "core/text.h"
#include "mirror/earlier.h"
#include "net/xml.h"
#include "s3/multipart.h"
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

// The root element's name of a service's answer and the text of one of its children.
struct xmlAnswer {
    std::string root, field;
};
xmlAnswer answerOf(std::string_view text, std::string_view child) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) return {};
    pugi::xml_node root = doc.document_element();
    return {std::string(xml::localName(root)), xml::text(xml::child(root, child))};
}

}  // namespace

Status Provider::copyInParts(std::string_view from, const std::string& to, const std::string& source) {
    auto refused = [&](std::string_view step, int status, std::string_view answer) {
        return fail(errorf("{}: копия {} в {} ({}): {} {}", Name, from, to, step, status, truncChars(answer, 120)));
    };
    // The object's size now, and the MD5 a multipart object keeps beside it, which goes along.
    auto head = Do("HEAD", from, {}, {});
    if (!head) return fail(head.error());
    (void)head->body->close();
    if (head->status != 200 || head->contentLength < 0) return refused("размер", head->status, "");
    const int64_t size = head->contentLength;
    net::Headers meta;
    if (std::string md5 = head->headers.get("x-amz-meta-md5"); !md5.empty()) meta.set("x-amz-meta-md5", md5);

    auto begun = doWith(smallClient(), "POST", to, {{"uploads", ""}}, meta, {});
    if (!begun) return fail(begun.error());
    std::string text = readAnswer(*begun);
    const std::string id = answerOf(text, "UploadId").field;
    if (begun->status != 200 || id.empty()) return refused("начало", begun->status, text);
    auto abort = [&] {
        if (auto r = doWith(smallClient(), "DELETE", to, {{"uploadId", id}}, {}, {})) (void)readAnswer(*r);
    };

    const int64_t part = std::max(CopyPartSize, (size + maxParts - 1) / maxParts);
    std::string doc = "<CompleteMultipartUpload>";
    int number = 0;
    for (int64_t at = 0; at < size; at += part) {
        number++;
        net::Headers range{{"x-amz-copy-source", source},
                           {"x-amz-copy-source-range", fmt::format("bytes={}-{}", at, std::min(size, at + part) - 1)}};
        auto copied =
            doWith(streamClient(), "PUT", to, {{"partNumber", std::to_string(number)}, {"uploadId", id}}, range, {});
        if (!copied) {
            abort();
            return fail(copied.error());
        }
        text = readAnswer(*copied);
        const xmlAnswer a = answerOf(text, "ETag");
        if (copied->status != 200 || a.root != "CopyPartResult" || a.field.empty()) {
            abort();
            return refused(fmt::format("часть {}", number), copied->status, text);
        }
        doc += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number, a.field);
    }
    doc += "</CompleteMultipartUpload>";
    auto done = doWith(streamClient(), "POST", to, {{"uploadId", id}}, {}, doc);
    if (!done) {
        abort();
        return fail(done.error());
    }
    text = readAnswer(*done);
    if (done->status != 200 || answerOf(text, "Key").root != "CompleteMultipartUploadResult") {
        abort();
        return refused("сборка", done->status, text);
    }
    return {};
}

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
    const std::string source = "/" + Bucket + "/" + enc(key, true);
    if (listedSize > CopyInPartsAbove) {
        if (auto st = copyInParts(key, to, source); !st) return fail(st.error());
        return mirror::Kept{true, listedSize};
    }
    net::Headers extra{{"x-amz-copy-source", source}};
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
