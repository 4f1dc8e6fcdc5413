#include "ParallelGzip.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "WorkerPool.h"

namespace kestrune {

namespace {

// What deflate can reach back: the window that the dictionary of a block fills.
constexpr std::size_t kWindow = std::size_t{32} << 10;

// gzip's default: its ratio, at a speed that every core makes up for.
constexpr int kLevel = 6;

// A gzip header with no name and no time (RFC 1952), written on a Unix system.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

}  // namespace

struct TParallelGzip::TBlock {
    std::string input;
    std::string dictionary;  // the input just before it, at most kWindow bytes
    bool last = false;       // ends the deflate stream
    // Set by the one who deflates it; read once `done` is, under the mutex.
    // Room for what deflate may write, not filled first, so that only what it wrote takes
    // memory; `outputSize` of it hold the block's bytes.
    std::unique_ptr<char[]> output;
    std::size_t outputSize = 0;
    std::uint32_t crc = 0;
    int error = 0;
    bool done = false;  // under the mutex
};

TParallelGzip::TParallelGzip(TSink sink, unsigned workers, std::size_t blockSize)
    : sink_(std::move(sink)),
      workers_(workers),
      blockSize_(std::max<std::size_t>(blockSize, 1)),
      mostInFlight_(std::max(3 * static_cast<std::size_t>(workers), std::size_t{2})) {
    filling_.reserve(blockSize_);
}

TParallelGzip::~TParallelGzip() {
    if (!ended_) Abandon();
}

bool TParallelGzip::Write(const void* data, std::size_t size) {
    if (ended_ || error_ != 0) return false;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0 && error_ == 0) {
        const std::size_t take = std::min(size, blockSize_ - filling_.size());
        filling_.append(bytes, take);
        bytes += take;
        size -= take;
        if (filling_.size() == blockSize_) Submit(false);
    }
    Drain(mostInFlight_);
    return error_ == 0;
}

int TParallelGzip::Finish() {
    if (ended_) return error_ != 0 ? error_ : ECANCELED;
    if (error_ == 0) {
        Submit(true);
        Drain(0);
    }
    if (error_ == 0) {
        unsigned char trailer[8];
        const auto length = static_cast<std::uint32_t>(length_);  // mod 2^32, as gzip
        for (int i = 0; i < 4; ++i) {
            trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
            trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
        }
        Put(reinterpret_cast<const char*>(trailer), sizeof trailer);
    }
    const int error = error_;
    if (error != 0) {
        Abandon();
    } else {
        ended_ = true;
    }
    return error;
}

void TParallelGzip::Abandon() {
    ended_ = true;
    // The jobs not started go; those running end before their blocks do.
    if (pool_) pool_->Stop();
    inFlight_.clear();
    std::string().swap(filling_);
}

void TParallelGzip::Submit(bool last) {
    auto block = std::make_unique<TBlock>();
    block->input = std::move(filling_);
    block->dictionary = tail_;
    block->last = last;
    const std::string& input = block->input;
    if (input.size() >= kWindow) {
        tail_.assign(input, input.size() - kWindow);
    } else {
        tail_ += input;
        if (tail_.size() > kWindow) tail_.erase(0, tail_.size() - kWindow);
    }
    filling_ = std::string();
    if (!last) filling_.reserve(blockSize_);

    // Threads only once the stream is longer than a block: a small one is done here at once.
    if (!pool_ && workers_ >= 2 && !last) pool_ = std::make_unique<TWorkerPool>(workers_);
    TBlock& queued = *inFlight_.emplace_back(std::move(block));
    if (!pool_ || pool_->Threads() == 0) {
        Deflate(queued);
        queued.done = true;  // no other thread sees it
        return;
    }
    pool_->Submit([this, &queued](TTicker*) {
        Deflate(queued);
        {
            const std::lock_guard lock(mutex_);
            queued.done = true;
        }
        deflated_.notify_all();
        return true;
    });
}

void TParallelGzip::Deflate(TBlock& block) {
    const std::string& input = block.input;
    block.crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
    z_stream z{};
    // Raw deflate: the gzip header and trailer are the stream's, not the block's.
    if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        block.error = ENOMEM;
        return;
    }
    if (!block.dictionary.empty()) {
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                             static_cast<uInt>(block.dictionary.size()));
    }
    z.next_in = reinterpret_cast<const Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    // A sync flush ends the block on a byte with an empty stored block (5 bytes more), so that
    // the next block's bits follow it as they stand.
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t room = deflateBound(&z, static_cast<uLong>(input.size())) + 16;
    block.output = std::make_unique_for_overwrite<char[]>(room);
    std::size_t used = 0;
    for (;;) {
        if (used == room) {
            auto larger = std::make_unique_for_overwrite<char[]>(2 * room);
            std::memcpy(larger.get(), block.output.get(), used);
            block.output = std::move(larger);
            room *= 2;
        }
        z.next_out = reinterpret_cast<Bytef*>(block.output.get() + used);
        z.avail_out = static_cast<uInt>(room - used);
        const int status = deflate(&z, flush);
        used = room - z.avail_out;
        if (status == Z_STREAM_ERROR) {
            block.error = EIO;
            break;
        }
        if (block.last ? status == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) break;
    }
    block.outputSize = used;
    deflateEnd(&z);
}

void TParallelGzip::Drain(std::size_t atMost) {
    while (!inFlight_.empty() && error_ == 0) {
        TBlock& front = *inFlight_.front();
        std::unique_lock lock(mutex_);
        if (!front.done) {
            if (inFlight_.size() <= atMost) return;
            lock.unlock();
            // Rather than wait, deflate a block that no worker has taken yet.
            if (pool_->RunOneHere()) continue;
            lock.lock();
            deflated_.wait(lock, [&front] { return front.done; });
        }
        lock.unlock();
        Emit(front);
        inFlight_.pop_front();
    }
}

void TParallelGzip::Emit(const TBlock& block) {
    if (block.error != 0) {
        error_ = block.error;
        return;
    }
    if (!headerWritten_) {
        Put(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
        headerWritten_ = true;
    }
    Put(block.output.get(), block.outputSize);
    crc_ = static_cast<std::uint32_t>(
        crc32_combine(crc_, block.crc, static_cast<z_off_t>(block.input.size())));
    length_ += block.input.size();
}

void TParallelGzip::Put(const char* data, std::size_t size) {
    if (error_ == 0) error_ = sink_(data, size);
}

}  // namespace kestrune
