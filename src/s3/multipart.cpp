/*
 * Sends one large object as a multipart upload, and finds and aborts uploads that earlier runs
 * left behind. The calling thread creates the upload, reads the body part by part into memory and
 * queues the parts; sender threads PUT them and note their ETags, and the calling thread joins
 * them before it completes or aborts the upload. Queue, ETags and the first failure are shared
 * under one mutex, while part memory is drawn from a PartBudget that several uploads may share.
 * Budget is taken before a buffer is allocated and given back after it is freed.
 */
#include "s3/multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <system_error>
#include <utility>

#include "core/crypto.h"
#include "core/text.h"
#include "core/thread.h"
#include "mirror/checked.h"
#include "net/xml.h"
#include "s3/list_xml.h"
#include "s3/provider.h"

namespace sw::s3 {

// Takes a ticket and waits until it is this caller's turn and n bytes fit. With 256 MiB of
// capacity and 240 held, 16 more fit exactly and 32 wait. A large request at the head of the line
// holds back smaller ones behind it, so they cannot starve it. With nothing held the size is not
// compared, which lets in a part larger than the whole budget. Each acquire needs one release of
// the same n.
void PartBudget::acquire(int64_t n) {
    MutexLock lock(mu_);
    const uint64_t ticket = nextTicket_++;
    while (ticket != serving_ || (held_ > 0 && held_ + n > capacity_)) cv_.wait(mu_);
    serving_++;
    held_ += n;
    peak_ = std::max(peak_, held_);
    cv_.notify_all();  // the next in line may fit as well
}

void PartBudget::release(int64_t n) {
    MutexLock lock(mu_);
    held_ -= n;
    // Wakes every waiter, because only the one whose ticket is being served can go on and
    // notify_one might pick another.
    cv_.notify_all();
}

int64_t PartBudget::held() const {
    MutexLock lock(mu_);
    return held_;
}

int64_t PartBudget::peak() const {
    MutexLock lock(mu_);
    return peak_;
}

PartBudget& partBudget() {
    static PartBudget budget(defaultPartBudget);
    return budget;
}

// need is size divided by maxParts, rounded up. An object of 200 GiB needs about 20.48 MiB a part,
// more than the default 16 MiB, so parts become 21 MiB and the object takes 9,753 of them. A want
// below 1 stands for the default.
int64_t partSizeFor(int64_t size, int64_t want) {
    if (want < 1) want = defaultPartSize;
    const int64_t need = (size + maxParts - 1) / maxParts;
    if (need <= want) return want;
    constexpr int64_t mib = int64_t(1) << 20;
    return (need + mib - 1) / mib * mib;
}

namespace {

// The user metadata field that holds the whole body's MD5.
constexpr std::string_view md5Field = "x-amz-meta-md5";

// Reads from memory it does not own, so the bytes must outlive the reader. At the end it returns
// 0, which is how a Reader reports the end of its data.
class bytesReader final : public Reader {
public:
    explicit bytesReader(std::span<const char> bytes) : left_(bytes) {}
    Result<size_t> read(std::span<char> buf) override {
        const size_t n = std::min(buf.size(), left_.size());
        std::memcpy(buf.data(), left_.data(), n);
        left_ = left_.subspan(n);
        return n;
    }

private:
    std::span<const char> left_;
};

// The root element of an XML answer and the text of its child name; empty when absent.
struct xmlAnswer {
    std::string root;
    pugi::xml_document doc;
    std::string field(std::string_view name) const { return xml::text(xml::child(doc.document_element(), name)); }
};

// Text that does not parse is no error here: root stays empty, and complete() then fails because
// the root is not the one it expects.
std::unique_ptr<xmlAnswer> parseAnswer(std::string_view text) {
    auto a = std::make_unique<xmlAnswer>();
    if (a->doc.load_buffer(text.data(), text.size())) a->root = std::string(xml::localName(a->doc.document_element()));
    return a;
}

// One part, held until the service has it.
struct heldPart {
    int64_t number = 0;  // from 1
    std::unique_ptr<char[]> bytes;
    int64_t len = 0;
};

// One multipart upload: the calling thread reads the parts, up to PartsAtOnce senders send them.
class multipartUpload {
public:
    // parts_ rounds up, so 40 MiB in parts of 16 MiB makes 3 parts. The members are initialised in
    // the order they are declared, and parts_ needs size_ and partSize_ before it.
    multipartUpload(const Provider& p, std::string_view key, int64_t size)
        : p_(p),
          key_(key),
          size_(size),
          partSize_(partSizeFor(size, p.PartSize)),
          parts_((size + partSize_ - 1) / partSize_),
          budget_(p.Parts ? *p.Parts : partBudget()),
          atOnce_(std::max(1, p.PartsAtOnce)) {}

    // Runs the upload once, from create() to complete() or abort(). A failed create() returns at
    // once, since there is no upload id to abort with; any later failure, one in complete()
    // included, ends in abort().
    Status run(Reader& body, std::string_view contentType, std::string_view md5) {
        if (auto st = create(contentType, md5); !st) return st;
        {
            MutexLock lock(mu_);
            // Sized before the senders start, so that each part has its slot and parts may finish
            // in any order.
            etags_.resize(static_cast<size_t>(parts_));
        }
        startSenders();
        Status st = readParts(body);
        {
            MutexLock lock(mu_);
            // The first failure wins: when readParts stopped because a sender failed, failed_
            // already holds the cause.
            if (!st && !failed_) failed_ = st.error();
            // Set even after a failure, or the senders would wait for parts forever and the join
            // below would not return.
            closed_ = true;
            cv_.notify_all();
        }
        senders_.clear();  // joins
        {
            MutexLock lock(mu_);
            // Looked at again after the join, because the last parts may fail after readParts has
            // returned without an error.
            if (failed_) st = sw::fail(*failed_);
        }
        if (st) st = complete();
        if (!st) abort();
        return st;
    }

private:
    // Builds the error for an unwelcome status. It also reads the start of the answer and closes
    // its body, so the caller must not touch the body afterwards.
    Status refused(std::string_view what, net::Response& resp) const {
        std::string answer = answerStart(resp);
        return sw::fail(errorf("{}: запись {}{}: {} {}", p_.Name, key_, what, resp.status, answer));
    }

    Status create(std::string_view contentType, std::string_view md5) {
        net::Headers extra;
        if (!contentType.empty()) extra.set("Content-Type", std::string(contentType));
        // The metadata goes with this first request, as S3 takes an object's metadata when the
        // upload is created and not when it is completed.
        if (std::string hex = mirror::md5OfETag(md5); !hex.empty()) extra.set(std::string(md5Field), hex);
        auto resp = p_.doWith(smallClient(), "POST", key_, {{"uploads", ""}}, extra, "");
        if (!resp) return sw::fail(resp.error());
        if (resp->status != 200) return refused("", *resp);
        std::string text;
        if (auto st = readUpTo(*resp->body, 64 * 1024, text); !st) return st;
        (void)resp->body->close();
        uploadId_ = parseAnswer(text)->field("UploadId");
        if (uploadId_.empty())
            return sw::fail(errorf("{}: запись {}: служба не назвала номер составной загрузки", p_.Name, key_));
        return {};
    }

    void startSenders() {
        // No more senders than parts: a 3-part object with atOnce_ at 4 starts 3 threads.
        const int64_t count = std::min<int64_t>(atOnce_, parts_);
        for (int64_t i = 0; i < count; i++) {
            try {
                senders_.emplace_back([this] { sendQueued(); });
            } catch (const std::system_error&) {
                break;  // the reading thread sends whatever no sender takes
            }
        }
    }

    // Reads the body in order, one part at a time, and hands each part to the senders, or sends it
    // itself when no sender could be started. On failure it returns with the earlier parts still
    // queued; run() closes the queue and the senders empty it.
    Status readParts(Reader& body) {
        for (int64_t n = 1, done = 0; n <= parts_; n++) {
            // The last part takes what is left: 40 MiB in parts of 16 MiB gives 16, 16 and 8.
            const int64_t len = std::min(partSize_, size_ - done);
            {
                // Waits for a free place before asking for budget, so an upload with slow senders
                // does not sit on memory that others could use. Queued parts and parts being sent
                // count together against atOnce_.
                MutexLock lock(mu_);
                while (!failed_ && std::ssize(queue_) + sending_ >= atOnce_) cv_.wait(mu_);
                if (failed_) return sw::fail(*failed_);
            }
            // Taken without mu_ held: a sender locks mu_ before it gives its budget back, so
            // waiting here under the lock could block both for good.
            budget_.acquire(len);
            heldPart part{n, std::make_unique_for_overwrite<char[]>(static_cast<size_t>(len)), len};
            if (auto st = fill(body, part, done); !st) {
                // The part never reached sendAndRelease, so its memory and budget are given back
                // here.
                part.bytes.reset();
                budget_.release(len);
                return st;
            }
            done += len;
            if (senders_.empty()) {
                if (auto st = sendAndRelease(std::move(part)); !st) return st;
                continue;
            }
            MutexLock lock(mu_);
            queue_.push_back(std::move(part));
            cv_.notify_all();
        }
        // The stream must end with the declared size; this read also sees the source's proof.
        char spare = 0;
        auto more = body.read(std::span<char>(&spare, 1));
        // A failure here comes with all parts queued or sent, and still keeps run() from
        // completing the upload.
        if (!more) return sw::fail(more.error());
        if (*more != 0)
            return sw::fail(errorf("{}: запись {}: источник отдал больше объявленных {} байт", p_.Name, key_, size_));
        return {};
    }

    // Fills the whole part, since one read may return less than asked. An end of data before that
    // is an error; before is the count of bytes in earlier parts and serves the message only.
    Status fill(Reader& body, heldPart& part, int64_t before) const {
        for (int64_t got = 0; got < part.len;) {
            auto r = body.read(std::span<char>(part.bytes.get() + got, static_cast<size_t>(part.len - got)));
            if (!r) return sw::fail(r.error());
            if (*r == 0)
                return sw::fail(errorf("{}: запись {}: источник отдал {} байт вместо объявленных {}", p_.Name, key_,
                                       before + got, size_));
            got += static_cast<int64_t>(*r);
        }
        return {};
    }

    // A sender: takes queued parts until the reading ends; after a failure drops them unsent.
    void sendQueued() {
        for (;;) {
            heldPart part;
            {
                MutexLock lock(mu_);
                while (queue_.empty() && !closed_) cv_.wait(mu_);
                // Checked after the wait: the sender leaves only when the queue is closed and
                // empty, so each queued part still passes through sendAndRelease and returns its
                // budget.
                if (queue_.empty()) return;
                part = std::move(queue_.front());
                queue_.pop_front();
                sending_++;
            }
            (void)sendAndRelease(std::move(part));
            MutexLock lock(mu_);
            // The reading thread may be waiting for this place or for news of a failure. It shares
            // cv_ with the idle senders, hence notify_all.
            sending_--;
            cv_.notify_all();
        }
    }

    // Sends one part unless the upload has already failed, and gives back its memory and budget in
    // either case. The lock is not held during the request, so parts travel in parallel and one
    // already under way finishes after another has failed.
    Status sendAndRelease(heldPart part) {
        bool skip = false;
        {
            MutexLock lock(mu_);
            skip = failed_.has_value();
        }
        auto etag = skip ? Result<std::string>() : sendPart(part);
        const int64_t len = part.len;
        // The buffer is freed before the budget is released, so that the next holder does not
        // allocate while this memory is still in use.
        part.bytes.reset();
        budget_.release(len);
        MutexLock lock(mu_);
        if (!etag) {
            if (!failed_) failed_ = etag.error();
            return sw::fail(etag.error());
        }
        // A skipped part has no ETag to store; part numbers start at 1 and slots at 0.
        if (!skip) etags_[static_cast<size_t>(part.number - 1)] = std::move(*etag);
        return {};
    }

    Result<std::string> sendPart(const heldPart& part) const {
        const std::string_view bytes(part.bytes.get(), static_cast<size_t>(part.len));
        net::Headers extra;
        // The signature does not cover the payload (unsignedPayload), so this digest is what lets
        // the service check the part's bytes.
        extra.set("Content-MD5", base64Encode(md5(bytes)));
        Params query{{"partNumber", std::to_string(part.number)}, {"uploadId", uploadId_}};
        net::Request req = p_.signedRequest("PUT", key_, query, extra, unsignedPayload);
        // The request only points to r and, through it, to the part's buffer; both stay alive
        // until send returns.
        bytesReader r(bytes);
        req.bodyReader = &r;
        req.bodyLength = part.len;
        auto resp = streamClient().send(std::move(req));
        if (!resp) return sw::fail(resp.error());
        if (resp->status != 200)
            return sw::fail(refused(fmt::format(", часть {} из {}", part.number, parts_), *resp).error());
        std::string etag = resp->headers.get("ETag");
        (void)answerStart(*resp);
        // Without its ETag the part could not be named in the document complete() sends.
        if (etag.empty())
            return sw::fail(errorf("{}: запись {}, часть {} из {}: служба не назвала ETag части", p_.Name, key_,
                                   part.number, parts_));
        return etag;
    }

    // Lists the parts in ascending number, as S3 requires, each with the ETag the service gave it.
    // It runs after the join and only without a failure, so each slot has been filled.
    Status complete() {
        std::string doc = "<CompleteMultipartUpload>";
        {
            MutexLock lock(mu_);
            for (size_t i = 0; i < etags_.size(); i++)
                doc += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etags_[i]);
        }
        doc += "</CompleteMultipartUpload>";
        // Assembling a large object may take the service a while: no limit on the whole request.
        auto resp = p_.doWith(streamClient(), "POST", key_, {{"uploadId", uploadId_}}, {}, doc);
        if (!resp) return sw::fail(resp.error());
        if (resp->status != 200) return refused(fmt::format(" (сборка из {} частей)", parts_), *resp);
        std::string text;
        if (auto st = readUpTo(*resp->body, 64 * 1024, text); !st) return st;
        (void)resp->body->close();
        // S3 may answer 200 and still report a failure in the document it sends.
        if (parseAnswer(text)->root != "CompleteMultipartUploadResult")
            return sw::fail(errorf("{}: запись {} (сборка из {} частей): {}", p_.Name, key_, parts_,
                                   oneLine(truncChars(text, 120))));
        return {};
    }

    // Best effort: an upload that stays behind is found and aborted by the next run.
    void abort() const {
        auto resp = p_.doWith(smallClient(), "DELETE", key_, {{"uploadId", uploadId_}}, {}, "");
        if (resp) (void)answerStart(*resp);
    }

    const Provider& p_;
    const std::string key_;
    const int64_t size_, partSize_, parts_;
    PartBudget& budget_;
    const int atOnce_;
    std::string uploadId_;
    std::vector<sw::Thread> senders_;

    Mutex mu_;
    CondVar cv_;
    std::deque<heldPart> queue_ GUARDED_BY(mu_);  // read, not yet taken by a sender
    int64_t sending_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;  // no more parts come
    std::optional<Error> failed_ GUARDED_BY(mu_);
    std::vector<std::string> etags_ GUARDED_BY(mu_);  // by part number, as the service named them
};

}  // namespace

Status putMultipart(const Provider& p, std::string_view key, Reader& body, int64_t size, std::string_view contentType,
                    std::string_view md5) {
    // The upload object lives for this call only; it keeps references to p and to the budget. size
    // must be above zero, which PutStreamMD5 checks, as zero would give no parts.
    return multipartUpload(p, key, size).run(body, contentType, md5);
}

Result<std::string> keptMD5(const Provider& p, std::string_view key) {
    auto resp = p.Do("HEAD", key, {}, {});
    if (!resp) return sw::fail(resp.error());
    (void)resp->body->close();
    if (resp->status != 200) return sw::fail(errorf("{}: чтение {}: {}", p.Name, key, resp->status));
    // Goes through the same md5OfETag that create() applied before storing the value.
    return mirror::md5OfETag(resp->headers.get(md5Field));
}

Result<LeftUploads> abortLeftUploads(const Provider& p, std::string_view prefix) {
    LeftUploads out;
    // Collected over all pages before the first DELETE, so a listing that fails halfway aborts
    // nothing.
    std::vector<uploadsResult::Upload> found;
    Params query{{"uploads", ""}, {"prefix", std::string(prefix)}};
    for (;;) {
        auto resp = p.Do("GET", "", query, {});
        if (!resp) return sw::fail(resp.error());
        auto read = readAll(*resp->body, size_t(16) << 20);
        (void)resp->body->close();
        if (!read) return sw::fail(read.error());
        const std::string& text = *read;
        // Decoded before the status is looked at, because a 200 needs the root's name to tell the
        // two kinds of listing apart. A decoding error counts only once the status has proved to
        // be 200.
        auto page = decodeUploads(text);
        // Services without the listing answer 501 (not implemented), 405, 400 with that code, or
        // take the request for a listing of objects.
        if (resp->status == 501 || resp->status == 405 ||
            (resp->status == 400 && text.find("<Code>NotImplemented</Code>") != std::string::npos) ||
            (resp->status == 200 && page && !page->IsUploads)) {
            out.unlisted = true;
            out.why = std::to_string(resp->status);
            return out;
        }
        if (resp->status != 200)
            return sw::fail(errorf("{}: список незавершённых загрузок: {} {}", p.Name, resp->status,
                                   oneLine(truncChars(text, 120))));
        if (!page) return sw::fail(wrapf(page.error(), "{}: список незавершённых загрузок: {}", p.Name, page.error()));
        for (auto& u : page->Uploads) {
            // A plain text-prefix match, as the listing of objects: never a key outside the stage.
            if (!u.UploadId.empty() && u.Key.starts_with(prefix)) found.push_back(std::move(u));
        }
        if (!page->IsTruncated) break;
        // Both markers are compared: one key may have several unfinished uploads, so the key
        // marker can stay the same while the upload id marker moves on.
        if (page->NextKeyMarker.empty() ||
            (query["key-marker"] == page->NextKeyMarker && query["upload-id-marker"] == page->NextUploadIdMarker))
            return sw::fail(errorf("{}: список незавершённых загрузок: служба снова отдала ту же страницу", p.Name));
        query["key-marker"] = page->NextKeyMarker;
        query["upload-id-marker"] = page->NextUploadIdMarker;
    }
    out.found = static_cast<int64_t>(found.size());
    for (const auto& u : found) {
        auto resp = p.Do("DELETE", u.Key, {{"uploadId", u.UploadId}}, {});
        if (!resp) {
            // One failure does not stop the rest. Each upload found ends up either in aborted or
            // as one entry in errors.
            out.errors.push_back(resp.error());
            continue;
        }
        std::string answer = answerStart(*resp);
        // Gone already (another run finished or aborted it) is as good as aborted.
        if (resp->status == 204 || resp->status == 200 || resp->status == 404) {
            out.aborted++;
        } else {
            out.errors.push_back(
                errorf("{}: отмена незавершённой загрузки {}: {} {}", p.Name, u.Key, resp->status, answer));
        }
    }
    return out;
}

}  // namespace sw::s3
