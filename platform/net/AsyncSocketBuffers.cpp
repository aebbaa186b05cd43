// The socket's buffers: what it received and not yet consumed, and the blocks kept for reuse.

#include <algorithm>
#include <cstring>

#include "platform/net/AsyncSocketInternal.h"

namespace kavlo::netdetail {

namespace {

std::vector<Data>& keptBlocks() {
    thread_local std::vector<Data> bin;
    return bin;
}

}  // namespace

void BlockBin::give(Data&& block) {
    auto& bin = keptBlocks();
    if (block.capacity() < kSmallest || block.capacity() > kLargest || bin.size() >= kKept) return;
    bin.push_back(std::move(block));
}

Data BlockBin::take(std::size_t size) {
    auto& bin = keptBlocks();
    if (size >= kSmallest) {
        for (auto it = bin.begin(); it != bin.end(); ++it) {
            if (it->capacity() < size) continue;
            Data block = std::move(*it);
            bin.erase(it);
            block.resize(size);  // shrinking, or clearing only what it never held
            return block;
        }
    }
    return Data(size);
}

void ByteBuffer::makeRoom(std::size_t n) {
    std::size_t live = size();
    if (mem_.size() - live >= n && begin_ > 0) {
        std::memmove(mem_.data(), mem_.data() + begin_, live);
    } else {
        Data mem = BlockBin::take(std::max(live + n, mem_.size() * 2));
        if (live) std::memcpy(mem.data(), mem_.data() + begin_, live);
        BlockBin::give(std::move(mem_));
        mem_ = std::move(mem);
    }
    begin_ = 0;
    end_ = live;
}

Data ByteBuffer::take(std::size_t n) {
    // All of a block that would be let go anyway, and mostly filled: handed over whole.
    if (n == end_ && begin_ == 0 && mem_.size() > kKeptBuffer && n >= mem_.size() / 2) {
        mem_.resize(n);
        Data block = std::move(mem_);
        mem_ = Data();
        begin_ = end_ = 0;
        return block;
    }
    Data d(data(), data() + n);
    consume(n);
    return d;
}

void ByteBuffer::release() {
    BlockBin::give(std::move(mem_));
    mem_ = Data();
    begin_ = end_ = 0;
}

}  // namespace kavlo::netdetail
