// Log sinks: composites, filters, leaf writers and the wrapper that moves the
// writing of a whole subtree onto a writer thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jvo/log/Log.h"
#include "platform/files.h"

namespace jvo::log {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void Start() {}
    virtual void Stop() {}
    // Pushes out what was written or queued.
    virtual void Flush() {}
    // Writes or passes on one entry; true when the entry counts as consumed.
    virtual bool Log(const Entry& entry) = 0;
    // Whether this sink would consume the entry, answered on the calling
    // thread; reads only the entry.
    virtual bool Accepts(const Entry& entry) {
        (void)entry;
        return true;
    }
};

using SinkPtr = std::unique_ptr<Sink>;

class MultiSinkBase : public Sink {
public:
    explicit MultiSinkBase(std::vector<SinkPtr> children) : children_(std::move(children)) {}
    void Start() override;
    void Stop() override;
    void Flush() override;
    // True as soon as one child accepts; false without children.
    bool Accepts(const Entry& entry) override;

protected:
    std::vector<SinkPtr> children_;
};

template <typename... Sinks>
std::vector<SinkPtr> MakeSinkList(std::unique_ptr<Sinks>... sinks) {
    std::vector<SinkPtr> list;
    list.reserve(sizeof...(sinks));
    (list.push_back(std::move(sinks)), ...);
    return list;
}

// Mode 0: the children in order until one consumes the entry.
// Mode 1: every child, and the entry counts as consumed.
template <int Mode>
class MultiSink final : public MultiSinkBase {
    static_assert(Mode == 0 || Mode == 1);

public:
    explicit MultiSink(std::vector<SinkPtr> children) : MultiSinkBase(std::move(children)) {}
    template <typename... Sinks>
    explicit MultiSink(std::unique_ptr<Sinks>... children)
        : MultiSinkBase(MakeSinkList(std::move(children)...)) {}

    bool Log(const Entry& entry) override {
        if constexpr (Mode == 0) {
            for (const auto& child : children_) {
                if (child->Log(entry)) return true;
            }
            return false;
        } else {
            for (const auto& child : children_) (void)child->Log(entry);
            return true;
        }
    }
};

using EntryFilter = std::function<bool(const Entry&)>;

// Passes the entries that the filter lets through to the inner sink.
class FilteredSink final : public Sink {
public:
    FilteredSink(SinkPtr inner, EntryFilter filter) : inner_(std::move(inner)), filter_(std::move(filter)) {}
    FilteredSink(EntryFilter filter, SinkPtr inner) : FilteredSink(std::move(inner), std::move(filter)) {}
    void Start() override { inner_->Start(); }
    void Stop() override { inner_->Stop(); }
    void Flush() override { inner_->Flush(); }
    bool Log(const Entry& entry) override { return filter_(entry) ? inner_->Log(entry) : false; }
    bool Accepts(const Entry& entry) override { return filter_(entry); }

private:
    SinkPtr inner_;
    EntryFilter filter_;
};

// Shows every entry to the inner sink and never consumes it.
class SnoopSink final : public Sink {
public:
    explicit SnoopSink(SinkPtr inner) : inner_(std::move(inner)) {}
    void Start() override { inner_->Start(); }
    void Stop() override { inner_->Stop(); }
    void Flush() override { inner_->Flush(); }
    bool Log(const Entry& entry) override {
        (void)inner_->Log(entry);
        return false;
    }
    bool Accepts(const Entry&) override { return false; }

private:
    SinkPtr inner_;
};

// Consumes and drops every entry.
class NullSink final : public Sink {
public:
    bool Log(const Entry&) override { return true; }
};

// Writes each line to the debugger output, then a line feed unless the entry
// asks for none.
class DebugSink final : public Sink {
public:
    bool Log(const Entry& entry) override;

private:
    std::string line_;
};

// Writes each line to a stream it does not own, optionally in ANSI colours.
// A line ends with a line feed and a flush unless the entry asks for no line
// break. A stream left failed by an earlier write is cleared before the next
// line, so that one failed write does not silence the rest of the run.
class StreamSink final : public Sink {
public:
    StreamSink(std::ostream* out, bool colour) : out_(out), colour_(colour) {}
    ~StreamSink() override;
    void Flush() override;
    bool Log(const Entry& entry) override;

    // The escape sequence (without the escape byte) that colours a level.
    static const char* ColourCode(Level level);

private:
    std::ostream* out_;
    bool colour_;
    std::string line_;
};

// Writes lines to a file opened (0600 when created) at construction. A file
// that cannot be opened makes the sink consume entries and write nothing.
class FileSink final : public Sink {
public:
    FileSink(const std::string& path, bool colour, bool append);
    ~FileSink() override;
    void Flush() override { inner_->Flush(); }
    bool Log(const Entry& entry) override { return inner_->Log(entry); }
    bool IsOpen() const { return file_.IsOpen(); }

private:
    class FileBuffer;
    platform::WritableFile file_;
    std::unique_ptr<FileBuffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    SinkPtr inner_;
};

// Moves the writing of the inner sink onto a writer thread: Log copies the
// entry into a queue under a short lock; the thread "ThreadedLogPolicy" takes
// the whole queue at once and hands each entry to the inner sink, in the order
// they were queued. Stopping writes everything queued before the stop began
// and joins the thread. An exception from the inner sink is swallowed for that
// entry; the thread goes on with the next.
class ThreadedPolicy {
public:
    ThreadedPolicy() = default;
    ~ThreadedPolicy();
    ThreadedPolicy(const ThreadedPolicy&) = delete;
    ThreadedPolicy& operator=(const ThreadedPolicy&) = delete;

    void Start(Sink* inner);
    void Stop();
    void Flush(Sink* inner);
    void Enqueue(const Entry& entry);
    bool IsRunning() const { return thread_.joinable(); }

    struct Queue;

private:
    // Entries are copied back to back into chunks of memory that the writer
    // hands back after use, so a busy log allocates nothing per entry.
    struct Chunk {
        std::unique_ptr<char[]> data;
        size_t capacity = 0;
        size_t used = 0;
    };
    static void ThreadProc(ThreadedPolicy* policy, Queue* queue, Sink* inner);
    void StartThread(Queue* queue, Sink* inner);
    void StopThread(Queue* newQueue);
    Chunk TakeChunk(size_t need);
    void RecycleChunks(std::vector<Chunk>& chunks);

    std::atomic<Queue*> queue_{nullptr};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    std::vector<Chunk> freeChunks_;  // guarded by mutex_
    bool writerWaiting_ = false;     // guarded by mutex_
};

template <typename Policy>
class SinkWrapper;

template <>
class SinkWrapper<ThreadedPolicy> final : public Sink {
public:
    explicit SinkWrapper(SinkPtr inner) : inner_(std::move(inner)) {}
    ~SinkWrapper() override {
        policy_.Stop();
        inner_.reset();
    }
    void Start() override { policy_.Start(inner_.get()); }
    void Stop() override { policy_.Stop(); }
    // Restarts the writer on a fresh queue after the old one has written
    // everything queued so far; the inner sink is not flushed.
    void Flush() override { policy_.Flush(inner_.get()); }
    bool Log(const Entry& entry) override {
        const bool accepted = inner_->Accepts(entry);
        policy_.Enqueue(entry);
        return accepted;
    }
    bool Accepts(const Entry& entry) override { return inner_->Accepts(entry); }
    bool IsRunning() const { return policy_.IsRunning(); }

private:
    SinkPtr inner_;
    ThreadedPolicy policy_;
};

using ThreadedSink = SinkWrapper<ThreadedPolicy>;

namespace testing {
// The next start of a log writer thread fails as when the system has no thread to give.
void FailNextWriterThreadStart();
}  // namespace testing

}  // namespace jvo::log
