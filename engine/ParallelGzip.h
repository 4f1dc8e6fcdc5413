#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune {

class TWorkerPool;

// One gzip stream (a single member, as gzip writes it) compressed on several cores: the input is
// cut into blocks, each deflated on its own (level 6, as gzip's default) with the 32 KiB before
// it as its dictionary, so that it compresses almost as well as one stream does, and ended on a
// byte so that the blocks join; the last one ends the deflate stream. The blocks' output reaches
// the sink strictly in order, on the caller's thread, then the trailer with the CRC-32 and the
// length of the whole. At most a few blocks a worker are in flight: Write waits when that many
// are, running one of them itself where it can.
//
// Write, Finish and Abandon are called from one thread, the owner's, which is also the one the
// sink is called on.
class TParallelGzip {
  public:
    // Writes all `size` bytes at `data` to the output: 0, or the errno of a failed write.
    using TSink = std::function<int(const char* data, std::size_t size)>;

    // Input bytes a block: large enough that its dictionary and its flush cost little of the
    // ratio, small enough that an archive of a few MiB gives every worker a share.
    static constexpr std::size_t kBlockSize = std::size_t{256} << 10;

    // `workers` threads deflate the blocks; with fewer than 2, or a stream shorter than a block,
    // all of it is deflated on the caller's thread.
    TParallelGzip(TSink sink, unsigned workers, std::size_t blockSize = kBlockSize);
    // Abandons the stream unless it was finished.
    ~TParallelGzip();
    TParallelGzip(const TParallelGzip&) = delete;
    TParallelGzip& operator=(const TParallelGzip&) = delete;

    // Takes the next `size` bytes of the stream's input. False once a write of the output has
    // failed (Error), whose bytes and all later ones are dropped, or once it was abandoned.
    bool Write(const void* data, std::size_t size);

    // Deflates what is left, writes it and the trailer: 0, or the errno of the first failed
    // write (ENOMEM where zlib had no memory), the stream then left cut.
    int Finish();

    // Nothing more reaches the sink, no trailer either, so that a reader sees a cut stream: the
    // blocks in flight are dropped.
    void Abandon();

    // The errno of the first failed write; 0 while none failed.
    int Error() const { return error_; }

  private:
    struct TBlock;

    void Submit(bool last);
    static void Deflate(TBlock& block);
    // Writes the blocks done at the front, in order, and waits for more until at most `atMost`
    // are left in flight.
    void Drain(std::size_t atMost);
    void Emit(const TBlock& block);
    void Put(const char* data, std::size_t size);

    TSink sink_;
    unsigned workers_;
    std::size_t blockSize_;
    std::size_t mostInFlight_;
    std::string filling_;  // the input of the block being filled
    std::string tail_;     // the last 32 KiB of the input before it: its dictionary
    std::mutex mutex_;
    std::condition_variable deflated_;  // a block is done
    std::deque<std::unique_ptr<TBlock>> inFlight_;
    bool headerWritten_ = false;
    bool ended_ = false;  // finished or abandoned
    int error_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
    // Last, so that its threads are joined before the blocks they deflate go.
    std::unique_ptr<TWorkerPool> pool_;
};

}  // namespace kestrune
