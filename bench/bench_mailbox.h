// The generated mailbox the mail benchmarks read: plain-text messages of 1 to 16 KiB (or up to
// maxKiB), spread evenly over five folders of uneven size (INBOX twice as full), the same for
// every run.
#pragma once

#include <cstdint>
#include <string>

#include "peers/dovecot.h"

namespace sw::bench {

inline std::string message(int n, size_t size) {
    std::string m = "From: Sender " + std::to_string(n % 97) + " <s" + std::to_string(n % 97) +
                    "@example.ru>\r\nTo: bench@example.ru\r\nSubject: Сообщение " + std::to_string(n) +
                    "\r\nDate: Mon, 7 Oct 2024 10:00:00 +0300\r\nMessage-ID: <" + std::to_string(n) +
                    "@bench.example.ru>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
    while (m.size() < size) m += line;
    return m;
}

inline void fillMailbox(sw::peers::Dovecot& d, const std::string& user, int count, size_t maxKiB = 16) {
    const char* folders[] = {"", "", "Archive", "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "Work.Projects"};
    uint32_t x = 12345;
    for (int i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        size_t size = 1024 + (x >> 8) % ((maxKiB - 1) * 1024);
        d.addMessage(user, folders[i % 5], message(i, size));
    }
}

}  // namespace sw::bench
