// Inside net only: libcurl's handles as owning pointers, so that every path frees them.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace sw::net {

// Pairs each kind of libcurl handle with the libcurl function that frees it, so that a unique_ptr
// can own it. The deleters hold no state, and unique_ptr does not call them for a null pointer.
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
// Frees the whole list from the given node on, so the owner must hold its head.
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
    void operator()(char* s) const { curl_free(s); }
};

using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlStrPtr = std::unique_ptr<char, CurlStrDeleter>;

}  // namespace sw::net
