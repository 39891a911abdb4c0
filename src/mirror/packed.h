// A destination's listing kept while the source is still being listed, so that both can be
// read at the same time: the planner can take a destination's entries only once the source's
// listing is whole. Packed to what planning reads of an entry (key, size, time; a destination's
// tag is never compared), each key stored as the part it does not share with the key before it.
// Keys of a folder or a bucket come in about key order, so an entry takes some twenty bytes
// where a listing's takes the whole key and its twenty-four.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mirror/listing.h"

namespace sw::mirror {

class PackedPages {
public:
    void add(const Listing& page);
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    // Hands the entries on in their order, in pages of up to pageSize, and lets go of each
    // block once its entries are handed on; nothing is held afterwards. A page's views last
    // until each returns.
    void drain(const std::function<void(const Listing&)>& each);

    static constexpr size_t pageSize = 4096;

private:
    // Each block begins with a whole key, so that it is read without the blocks before it and
    // goes as soon as it has been.
    static constexpr size_t blockBytes = 256 * 1024;
    struct packedBlock {
        std::vector<uint8_t> bytes;
        size_t entries = 0;
    };
    std::vector<packedBlock> blocks_;
    std::string last_;  // the key packed last, in the last block
    size_t count_ = 0;
};

}  // namespace sw::mirror
