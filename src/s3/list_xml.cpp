/*
 * Turns the XML of one listing page into plain structs, for objects (decodeList) and for
 * unfinished multipart uploads (decodeUploads). Both parse the text into a local document with
 * loadRoot and walk the root's direct children with eachElement, whose callback picks the elements
 * it knows and passes over the rest. An absent element leaves its field at the default, while an
 * unreadable size, time or IsTruncated fails the whole page.
 */
#include "s3/list_xml.h"

#include <charconv>
#include <pugixml.hpp>

#include "core/text.h"
#include "core/time.h"
#include "net/xml.h"

namespace sw::s3 {

namespace {

using xml::localName;
using xml::text;

// An empty element counts as 0, as the services' own SDKs read it.
bool parseSize(std::string_view s, int64_t& out) {
    s = trimSpace(s);
    if (s.empty()) {
        out = 0;
        return true;
    }
    // from_chars takes a minus sign but no plus, so "+12" is cut to "12" first.
    if (s.front() == '+') s.remove_prefix(1);
    // A size below zero is no size: the plan would compare it as one.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The number must use up the text: "12x" stops at the x and is refused, as is a value too
    // large for int64_t.
    return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

// Accepts just these spellings: "yes" or "tRUE" is refused and out stays as it was. Empty text
// reads as false.
bool parseBool(std::string_view s, bool& out) {
    s = trimSpace(s);
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
        return true;
    }
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
        return true;
    }
    return false;
}

// The answer's root element, parsed into doc.
Result<pugi::xml_node> loadRoot(pugi::xml_document& doc, std::string_view xml) {
    // Whitespace-only text is kept: a key may consist of blanks.
    auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    if (!parsed) return fail(errorf("ответ не является документом XML (ошибка около байта {})", parsed.offset));
    // root is a handle into doc, so the caller's doc must outlive the nodes taken from it. The xml
    // text need not: load_buffer copies it.
    pugi::xml_node root = doc.document_element();
    if (!root) return fail(Error("ответ не является документом XML (пустой документ)"));
    return root;
}

// Visits the element children of node with their local names; the first error ends the walk.
template <class Visit>
Status eachElement(pugi::xml_node node, Visit&& visit) {
    for (auto el : node.children()) {
        // loadRoot keeps blank text, so line breaks between elements are nodes of their own and
        // are skipped here.
        if (el.type() != pugi::node_element) continue;
        if (Status st = visit(localName(el), el); !st) return st;
    }
    return {};
}

Status readTruncated(pugi::xml_node el, bool& out) {
    if (!parseBool(text(el), out)) return fail(errorf("неверное значение IsTruncated «{}»", text(el)));
    return {};
}

// One Contents element of a listing.
Result<mirror::Object> decodeObject(pugi::xml_node contents) {
    // Fields may come in any order; a repeated one overwrites the earlier value.
    mirror::Object o;
    Status st = eachElement(contents, [&](std::string_view field, pugi::xml_node f) -> Status {
        if (field == "Key") {
            o.Key = text(f);
        } else if (field == "Size") {
            if (!parseSize(text(f), o.Size)) return fail(errorf("неверный размер «{}» в списке", text(f)));
        } else if (field == "ETag") {
            o.ETag = std::string(trimChar(text(f), '"'));
        } else if (field == "LastModified") {
            auto t = parseRFC3339(text(f));
            if (!t) return fail(errorf("неверное время изменения «{}» в списке", text(f)));
            o.LastModified = *t;
        }
        return {};
    });
    if (!st) return fail(st.error());
    return o;
}

}  // namespace

Result<listResult> decodeList(std::string_view xml) {
    pugi::xml_document doc;
    auto root = loadRoot(doc, xml);
    if (!root) return fail(root.error());
    listResult page;
    Status st = eachElement(*root, [&](std::string_view name, pugi::xml_node el) -> Status {
        if (name == "IsTruncated") return readTruncated(el, page.IsTruncated);
        if (name == "NextContinuationToken") {
            page.NextContinuationToken = text(el);
        } else if (name == "Contents") {
            auto o = decodeObject(el);
            if (!o) return fail(o.error());
            // Kept in the answer's order: ListPages continues after the last key when the service
            // names no token.
            page.Contents.push_back(std::move(*o));
        }
        return {};
    });
    if (!st) return fail(st.error());
    return page;
}

Result<uploadsResult> decodeUploads(std::string_view xml) {
    pugi::xml_document doc;
    auto root = loadRoot(doc, xml);
    if (!root) return fail(root.error());
    uploadsResult page;
    // A different root is recorded, not refused; abortLeftUploads takes it, under status 200, for
    // a service without this listing.
    page.IsUploads = localName(*root) == "ListMultipartUploadsResult";
    Status st = eachElement(*root, [&](std::string_view name, pugi::xml_node el) -> Status {
        if (name == "IsTruncated") return readTruncated(el, page.IsTruncated);
        if (name == "NextKeyMarker") {
            page.NextKeyMarker = text(el);
        } else if (name == "NextUploadIdMarker") {
            page.NextUploadIdMarker = text(el);
        } else if (name == "Upload") {
            // An Upload without an UploadId is still added here; abortLeftUploads drops it.
            page.Uploads.push_back({text(xml::child(el, "Key")), text(xml::child(el, "UploadId"))});
        }
        return {};
    });
    if (!st) return fail(st.error());
    return page;
}

}  // namespace sw::s3
