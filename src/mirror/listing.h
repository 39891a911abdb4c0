// Gathering a listing of unknown length. A vector that grows by doubling holds, at each growth,
// its old array and a new one twice as large (three times the entries), and keeps up to twice
// their number after; a listing of a million objects is held for a whole run. Entries go here
// into blocks of a fixed size instead, and take() moves them into one vector of exactly their
// number, freeing each block once it is moved: at most the entries and one block more.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "mirror/object.h"

namespace sw::mirror {

class ListingBuilder {
public:
    void add(Object o) {
        if (blocks_.empty() || blocks_.back().size() == blockSize) {
            blocks_.emplace_back();
            blocks_.back().reserve(blockSize);
        }
        blocks_.back().push_back(std::move(o));
        size_++;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Object& back() const { return blocks_.back().back(); }

    std::vector<Object> take() {
        std::vector<Object> out;
        out.reserve(size_);
        for (auto& b : blocks_) {
            for (Object& o : b) out.push_back(std::move(o));
            std::vector<Object>().swap(b);
        }
        blocks_.clear();
        size_ = 0;
        return out;
    }

private:
    static constexpr size_t blockSize = 4096;
    std::vector<std::vector<Object>> blocks_;
    size_t size_ = 0;
};

}  // namespace sw::mirror
