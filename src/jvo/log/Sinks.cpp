#include "jvo/log/Sinks.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <streambuf>
#include <system_error>

#include "jvo/log/ThreadNames.h"
#include "jvo/log/detail/Locking.h"
#include "platform/debug_output.h"

namespace jvo::log {
namespace {

// While the writer thread walks a batch, streams are flushed once at the end
// of the batch instead of after every line: the lines reach the file before
// the writer sleeps or stops, with one system call per batch.
thread_local std::vector<std::ostream*>* t_deferredFlushes = nullptr;

class DeferredFlushScope {
public:
    DeferredFlushScope() : previous_(t_deferredFlushes) { t_deferredFlushes = &streams_; }
    ~DeferredFlushScope() {
        t_deferredFlushes = previous_;
        FlushNow();
    }
    void FlushNow() {
        for (std::ostream* out : streams_) {
            if (!out->good()) out->clear();
            out->flush();
        }
        streams_.clear();
    }

private:
    std::vector<std::ostream*>* previous_;
    std::vector<std::ostream*> streams_;
};

void FlushNowOrLater(std::ostream* out) {
    if (std::vector<std::ostream*>* deferred = t_deferredFlushes) {
        if (std::find(deferred->begin(), deferred->end(), out) == deferred->end()) deferred->push_back(out);
    } else {
        out->flush();
    }
}

}  // namespace

// --- composites --------------------------------------------------------------

void MultiSinkBase::Start() {
    for (const auto& child : children_) child->Start();
}
void MultiSinkBase::Stop() {
    for (const auto& child : children_) child->Stop();
}
void MultiSinkBase::Flush() {
    for (const auto& child : children_) child->Flush();
}
bool MultiSinkBase::Accepts(const Entry& entry) {
    for (const auto& child : children_) {
        if (child->Accepts(entry)) return true;
    }
    return false;
}

// --- debugger output -----------------------------------------------------------

bool DebugSink::Log(const Entry& entry) {
    line_.clear();
    AppendLogLine(line_, entry);
    platform::DebugOutput(line_.c_str());
    if (!(entry.flags & kEntryNoNewline)) platform::DebugOutput("\n");
    line_.clear();
    return true;
}

// --- streams -------------------------------------------------------------------

const char* StreamSink::ColourCode(Level level) {
    // Foreground 30-37 and 90-97, background 40-47 and 100-107; 16 is the reset.
    static const char* const kCodes[] = {
        "[30m", "[31m", "[32m", "[33m",  "[34m",  "[35m",  "[36m",  "[37m",  "[90m",  "[91m",  "[92m",
        "[93m", "[94m", "[95m", "[96m",  "[97m",  "[0m",   "[40m",  "[41m",  "[42m",  "[43m",  "[44m",
        "[45m", "[46m", "[47m", "[100m", "[101m", "[102m", "[103m", "[104m", "[105m", "[106m", "[107m"};
    static const int kLevelColour[] = {16, 8, 16, 5, 1, 9};
    return kCodes[level < 6 ? kLevelColour[level] : 16];
}

StreamSink::~StreamSink() {
    if (out_) out_->flush();
}

void StreamSink::Flush() {
    if (out_) out_->flush();
}

bool StreamSink::Log(const Entry& entry) {
    line_.clear();
    if (colour_) {
        line_.push_back('\x1b');
        line_.append(ColourCode(entry.level));
    }
    AppendLogLine(line_, entry);
    if (colour_) line_.append("\x1b[0m");
    const bool newline = !(entry.flags & kEntryNoNewline);
    if (newline) line_.push_back('\n');
    if (!out_->good()) out_->clear();
    out_->write(line_.data(), static_cast<std::streamsize>(line_.size()));
    if (newline) FlushNowOrLater(out_);
    return true;
}

// --- files -------------------------------------------------------------------

class FileSink::FileBuffer final : public std::streambuf {
public:
    explicit FileBuffer(platform::WritableFile* file) : file_(file), storage_(new char[kSize]) { Reset(); }
    ~FileBuffer() override { (void)WriteOut(); }

protected:
    int_type overflow(int_type ch) override {
        const bool ok = WriteOut() == 0;
        if (traits_type::eq_int_type(ch, traits_type::eof())) return ok ? traits_type::not_eof(ch) : ch;
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
        return ok ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n <= 0) return 0;
        size_t count = static_cast<size_t>(n);
        if (static_cast<size_t>(epptr() - pptr()) >= count) {
            std::memcpy(pptr(), s, count);
            pbump(static_cast<int>(count));
            return n;
        }
        if (WriteOut() != 0) return 0;
        if (count >= kSize) return file_->Write(s, count) == 0 ? n : 0;
        std::memcpy(pptr(), s, count);
        pbump(static_cast<int>(count));
        return n;
    }

    int sync() override { return WriteOut() == 0 ? 0 : -1; }

private:
    static constexpr size_t kSize = 64 * 1024;

    void Reset() { setp(storage_.get(), storage_.get() + kSize); }

    // Hands the buffered bytes to the file; on failure they are dropped, so a
    // full disk does not make the buffer grow or block later lines.
    uint32_t WriteOut() {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        uint32_t error = 0;
        if (n > 0) error = file_->Write(pbase(), n);
        Reset();
        return error;
    }

    platform::WritableFile* file_;
    std::unique_ptr<char[]> storage_;
};

FileSink::FileSink(const std::string& path, bool colour, bool append) {
    if (platform::OpenFileForWriting(path, append, &file_) != 0) {
        (void)platform::OpenFileForWriting(path, false, &file_);
    }
    if (file_.IsOpen()) {
        buffer_ = std::make_unique<FileBuffer>(&file_);
        stream_ = std::make_unique<std::ostream>(buffer_.get());
        inner_ = std::make_unique<StreamSink>(stream_.get(), colour);
    } else {
        inner_ = std::make_unique<NullSink>();
    }
}

FileSink::~FileSink() {
    inner_->Flush();
    inner_.reset();
    stream_.reset();
    buffer_.reset();
    file_.Close();
}

// --- threaded writer -----------------------------------------------------------

namespace {

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kMaxFreeChunks = 32;

// After a batch that did not fill a chunk the writer pauses this long before
// it looks again, so that a busy log is taken in large batches instead of one
// wake-up and one lock hand-over per entry. An idle writer sleeps on the
// condition variable.
constexpr auto kGatherPause = std::chrono::microseconds(50);

enum : uint32_t { kRecordEntry = 0, kRecordStop = 1 };

struct RecordHeader {
    uint32_t size;  // of the whole record, a multiple of 8
    uint32_t kind;
    uint32_t level;
    uint32_t line;
    uint32_t flags;
    uint32_t lengths[5];  // channel, time, file, message, thread
};

inline std::string_view UpToNul(std::string_view text) {
    const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size());
    return nul ? text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data())) : text;
}

inline size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

struct ThreadedPolicy::Queue {
    std::vector<Chunk> chunks;
};

ThreadedPolicy::~ThreadedPolicy() { Stop(); }

ThreadedPolicy::Chunk ThreadedPolicy::TakeChunk(size_t need) {
    if (need <= kChunkSize && !freeChunks_.empty()) {
        Chunk chunk = std::move(freeChunks_.back());
        freeChunks_.pop_back();
        chunk.used = 0;
        return chunk;
    }
    Chunk chunk;
    chunk.capacity = need <= kChunkSize ? kChunkSize : need;
    chunk.data.reset(new char[chunk.capacity]);
    return chunk;
}

void ThreadedPolicy::RecycleChunks(std::vector<Chunk>& chunks) {
    for (Chunk& chunk : chunks) {
        if (chunk.capacity == kChunkSize && freeChunks_.size() < kMaxFreeChunks) {
            chunk.used = 0;
            freeChunks_.push_back(std::move(chunk));
        }
    }
    chunks.clear();
}

void ThreadedPolicy::Enqueue(const Entry& entry) {
    const std::string_view texts[5] = {UpToNul(entry.channel), UpToNul(entry.time), UpToNul(entry.file),
                                       UpToNul(entry.message), UpToNul(entry.thread)};
    size_t textBytes = 0;
    for (const auto& text : texts) textBytes += text.size();
    const size_t need = RoundUp8(sizeof(RecordHeader) + textBytes);
    if (need > UINT32_MAX) return;  // an entry of 4 GiB cannot be queued

    RecordHeader header;
    header.size = static_cast<uint32_t>(need);
    header.kind = kRecordEntry;
    header.level = entry.level;
    header.line = entry.line;
    header.flags = entry.flags;
    for (int i = 0; i < 5; ++i) header.lengths[i] = static_cast<uint32_t>(texts[i].size());

    bool wake;
    {
        detail::BriefLock lock(mutex_);
        Queue* queue = queue_.load(std::memory_order_relaxed);
        if (!queue) return;  // not started, or stopped: the entry is dropped
        const bool wasEmpty = queue->chunks.empty();
        wake = wasEmpty && writerWaiting_;
        if (wasEmpty || queue->chunks.back().capacity - queue->chunks.back().used < need) {
            queue->chunks.push_back(TakeChunk(need));
        }
        Chunk& chunk = queue->chunks.back();
        char* p = chunk.data.get() + chunk.used;
        std::memcpy(p, &header, sizeof header);
        p += sizeof header;
        for (const auto& text : texts) {
            if (!text.empty()) std::memcpy(p, text.data(), text.size());
            p += text.size();
        }
        chunk.used += need;
    }
    // The writer only waits on an empty queue, so only the first entry after it
    // emptied the queue, and only while it waits, needs to wake it.
    if (wake) wake_.notify_one();
}

void ThreadedPolicy::ThreadProc(ThreadedPolicy* policy, Queue* queue, Sink* inner) {
    ScopedThreadName name("ThreadedLogPolicy");
    std::vector<Chunk> batch;
    bool stopped = false;
    while (!stopped) {
        {
            // Spin briefly for the lock: a writer put to sleep on it would make
            // the producer that holds it pay for waking it.
            detail::LockBriefly(policy->mutex_);
            std::unique_lock<std::mutex> lock(policy->mutex_, std::adopt_lock);
            policy->RecycleChunks(batch);
            while (queue->chunks.empty()) {
                policy->writerWaiting_ = true;
                policy->wake_.wait(lock);
                policy->writerWaiting_ = false;
            }
            std::swap(queue->chunks, batch);
        }
        DeferredFlushScope flushAtEnd;
        for (const Chunk& chunk : batch) {
            const char* p = chunk.data.get();
            const char* end = p + chunk.used;
            while (p < end) {
                RecordHeader header;
                std::memcpy(&header, p, sizeof header);
                if (header.kind == kRecordStop) {
                    stopped = true;
                    break;
                }
                const char* text = p + sizeof header;
                std::string_view views[5];
                for (int i = 0; i < 5; ++i) {
                    views[i] = std::string_view(text, header.lengths[i]);
                    text += header.lengths[i];
                }
                Entry entry;
                entry.channel = views[0];
                entry.time = views[1];
                entry.level = header.level;
                entry.file = views[2];
                entry.line = header.line;
                entry.message = views[3];
                entry.flags = header.flags;
                entry.thread = views[4];
                try {
                    (void)inner->Log(entry);
                } catch (...) {
                    // One failing entry must neither end the writer nor cost the
                    // entries after it.
                }
                p += header.size;
            }
            if (stopped) break;
        }
        if (!stopped && batch.size() == 1 && batch.front().used < kChunkSize / 2) {
            flushAtEnd.FlushNow();
            std::this_thread::sleep_for(kGatherPause);
        }
    }
}

namespace {
std::atomic<bool> g_failNextWriterStart{false};
}  // namespace

void testing::FailNextWriterThreadStart() { g_failNextWriterStart.store(true); }

void ThreadedPolicy::StartThread(Queue* queue, Sink* inner) {
    try {
        if (g_failNextWriterStart.exchange(false))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        thread_ = std::thread(&ThreadedPolicy::ThreadProc, this, queue, inner);
    } catch (...) {
        // Without a writer nothing may collect entries in the queue.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Queue* expected = queue;
            queue_.compare_exchange_strong(expected, nullptr);
        }
        delete queue;
        throw;
    }
}

void ThreadedPolicy::Start(Sink* inner) {
    if (thread_.joinable()) return;  // already running
    auto* queue = new Queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Queue* old = queue_.exchange(queue);
        delete old;  // only ever set while a thread runs; defensive
    }
    StartThread(queue, inner);
}

void ThreadedPolicy::StopThread(Queue* newQueue) {
    std::thread writer = std::move(thread_);
    Queue* old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = queue_.exchange(newQueue);
        if (old) {
            // The stop mark: everything queued before it is written first.
            Chunk& chunk = (old->chunks.empty() ||
                            old->chunks.back().capacity - old->chunks.back().used < sizeof(RecordHeader))
                               ? (old->chunks.push_back(TakeChunk(sizeof(RecordHeader))), old->chunks.back())
                               : old->chunks.back();
            RecordHeader stop{};
            stop.size = sizeof(RecordHeader);
            stop.kind = kRecordStop;
            std::memcpy(chunk.data.get() + chunk.used, &stop, sizeof stop);
            chunk.used += sizeof stop;
        }
    }
    wake_.notify_all();
    try {
        writer.join();
    } catch (...) {
        // Joining from the writer itself (a caller error): let it run out on
        // its own; it still reads the old queue, which is therefore kept.
        if (writer.joinable()) writer.detach();
        throw;
    }
    delete old;
}

void ThreadedPolicy::Stop() {
    if (thread_.joinable()) StopThread(nullptr);
}

void ThreadedPolicy::Flush(Sink* inner) {
    if (!thread_.joinable()) return;
    auto* queue = new Queue;
    StopThread(queue);
    StartThread(queue, inner);
}

}  // namespace jvo::log
