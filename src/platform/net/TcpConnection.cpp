#include "platform/net/TcpConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/dispatch/SerialQueue.h"
#include "platform/net/ByteRing.h"
#include "platform/net/CallbackTarget.h"
#include "platform/net/SocketOptions.h"

namespace quorvel {

using asio::ip::tcp;

namespace {

// A buffer up to this size with nothing queued before it is written on the
// caller's thread: quicker than waking the socket's thread for it. Larger
// ones go to that thread, so that their caller (sealing the next video
// frame, say) does not wait for the copy into the kernel.
constexpr std::size_t directWriteLimit = 16 << 10;

using Strand = asio::strand<asio::thread_pool::executor_type>;

// The completion of one step of the socket's read or write loop, run on the
// strand. asio takes it for the next step of the task that started it, so a
// read or write that completes at once is queued behind that task on the same
// thread instead of waking another thread for it.
template <class Fn>
struct LoopStep {
    using executor_type = Strand;
    Strand strand;
    Fn fn;

    executor_type get_executor() const noexcept { return strand; }
    template <class... Args>
    void operator()(Args&&... args) {
        fn(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(LoopStep*) { return true; }
};

template <class Fn>
LoopStep<Fn> loopStep(const Strand& strand, Fn fn) {
    return {strand, std::move(fn)};
}

}  // namespace

// Everything the socket's operations touch. The socket object is used on its
// own strand only (connecting, reading, writing, closing); the operations in
// flight hold the core, so the socket outlives every one of them even after
// the TcpConnection that owns it was dropped. What the callers' threads touch
// as well is under `lock`: they take bytes that are already read and write
// small buffers to the descriptor themselves, so that a message that is
// already here or fits the socket at once costs no hand-over between threads.
// The strand closes the descriptor under the same lock.
class TcpConnection::Core : public std::enable_shared_from_this<Core> {
public:
    Core(TcpEndpoint endpoint, TcpParameters parameters, tcp::socket socket, bool adopted)
        : strand(asio::make_strand(SerialQueue::pool().get_executor())),
          endpoint_(std::move(endpoint)),
          parameters_(std::move(parameters)),
          adopted_(adopted),
          socket_(std::move(socket)),
          resolver_(SerialQueue::pool().get_executor()) {
        if (socket_.is_open()) {
            fd_ = socket_.native_handle();
            SocketOptions::closeOnExec(fd_);
        }
    }

    // Runs `fn` on the strand with the core alive.
    template <class Fn>
    void onStrand(Fn fn) {
        asio::post(strand, [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
    }

    // From any thread.
    void start(std::weak_ptr<Queue> queue, TcpStateHandler onState);
    void receive(std::size_t n, ReceiveCompletion completion);
    void send(Bytes data, SendCompletion completion);
    void cancel();
    void silence() { user.silence(); }
    void handOverSocketWhenReady() {
        std::lock_guard guard(lock);
        handOver_ = true;
    }
    int takeSocket() {
        std::lock_guard guard(lock);
        const int fd = std::exchange(released_, -1);
        if (fd >= 0) fd_ = -1;
        return fd;
    }

    std::optional<NetPath> path() const;
    int fd() const { return fd_; }

    Strand strand;

private:
    enum class Phase { idle, connecting, ready, failed, cancelled };

    struct PendingReceive {
        std::size_t n;
        ReceiveCompletion completion;
        // Only for a receive larger than the inbox: its bytes as far as they
        // have come.
        Bytes body;
        std::size_t filled = 0;
    };
    struct PendingSend {
        Bytes data;
        SendCompletion completion;
        std::size_t written = 0;
    };

    // On the strand.
    void begin(const std::weak_ptr<Queue>& queue);
    void connect();
    void tryEndpoint(std::shared_ptr<std::vector<tcp::endpoint>> list, std::size_t index, std::error_code last);
    void connectTimedOut();
    void becomeReady();
    void fail(std::error_code error);
    void cancelNow();
    void readMore();
    void readDone(bool direct, std::error_code error, std::size_t got);
    void writeMore();
    void writeDone(std::error_code error);

    // Under lock.
    bool ended() const { return phase_ == Phase::failed || phase_ == Phase::cancelled; }
    // The error a call gets once the connection has ended.
    std::error_code endedError() const {
        return phase_ == Phase::failed ? failure_ : systemError(ECANCELED);
    }
    // Whether the callers' threads may read and write: not before ready, and
    // no more once a cancel is asked for.
    bool flowing() const { return phase_ == Phase::ready && !cancelling_; }
    void end(std::error_code error);
    void serve();
    void report(TcpState state);
    void deliverReceive(ReceiveCompletion completion, std::optional<Bytes> data, std::error_code error);
    void deliverSend(SendCompletion completion, std::error_code error);

    // Touched on the strand only.
    const TcpEndpoint endpoint_;
    const TcpParameters parameters_;
    const bool adopted_;
    tcp::socket socket_;
    tcp::resolver resolver_;
    Timer connectTimer_;

    std::atomic<int> fd_{-1};  // read from any thread

    // Guards everything below. phase_ is written on the strand only, so the
    // strand may also read it without the lock.
    mutable std::mutex lock;
    CallbackTarget user;
    TcpStateHandler onState_;
    Phase phase_ = Phase::idle;
    bool started_ = false;
    bool cancelling_ = false;
    std::error_code failure_;
    std::optional<TcpEndpoint> local_, remote_;
    // Read ahead of the receives: a few large video frames, so that the socket
    // is read while the last frame is still being worked on.
    ByteRing inbox_{readAhead};
    // A read is in flight, or asked of the strand.
    bool reading_ = false;
    bool streamEnded_ = false;
    bool handOver_ = false;  // the socket goes to the owner once ready
    int released_ = -1;      // its descriptor, until the owner takes it
    std::optional<PendingReceive> receive_;
    // The buffer in front is the one being written; writing_ says that a
    // write is in flight, or asked of the strand.
    std::deque<PendingSend> sends_;
    bool writing_ = false;
};

// --- Connecting ------------------------------------------------------------

void TcpConnection::Core::start(std::weak_ptr<Queue> queue, TcpStateHandler onState) {
    std::lock_guard guard(lock);
    if (started_) return;
    started_ = true;
    user.use(queue);
    onState_ = std::move(onState);
    if (phase_ == Phase::cancelled) {
        report(TcpState::cancelled());
        return;
    }
    onStrand([queue = std::move(queue)](Core& c) { c.begin(queue); });
}

void TcpConnection::Core::begin(const std::weak_ptr<Queue>& queue) {
    if (phase_ != Phase::idle) return;  // cancelled meanwhile
    if (adopted_) {
        std::error_code ec;
        const bool v6 = socket_.local_endpoint(ec).protocol() == tcp::v6();
        if (!ec) ec = SocketOptions::applyTransport(socket_.native_handle(), v6, parameters_);
        if (ec) {
            fail(ec);
        } else {
            becomeReady();
        }
        return;
    }
    {
        std::lock_guard guard(lock);
        phase_ = Phase::connecting;
    }
    if (parameters_.connectTimeout) {
        if (auto q = queue.lock()) {
            // Through the queue's time source, so that tests drive it.
            connectTimer_ = q->after(*parameters_.connectTimeout, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->onStrand([](Core& c) { c.connectTimedOut(); });
            });
        }
    }
    connect();
}

void TcpConnection::Core::connect() {
    std::error_code ec;
    const auto address = asio::ip::make_address(endpoint_.host, ec);
    if (!ec) {
        tryEndpoint(std::make_shared<std::vector<tcp::endpoint>>(1, tcp::endpoint(address, endpoint_.port)), 0, {});
        return;
    }
    resolver_.async_resolve(
        endpoint_.host, std::to_string(endpoint_.port), tcp::resolver::numeric_service,
        asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec, tcp::resolver::results_type results) {
            if (self->phase_ != Phase::connecting) return;
            if (ec) {
                self->fail(ec);
                return;
            }
            auto list = std::make_shared<std::vector<tcp::endpoint>>();
            for (const auto& r : results) list->push_back(r.endpoint());
            self->tryEndpoint(std::move(list), 0, systemError(EHOSTUNREACH));
        }));
}

// The addresses of a name are tried in turn, each on a fresh socket with the
// options set before connect, until one connects.
void TcpConnection::Core::tryEndpoint(std::shared_ptr<std::vector<tcp::endpoint>> list, std::size_t index,
                                      std::error_code last) {
    if (phase_ != Phase::connecting) return;
    if (index >= list->size()) {
        fail(last);
        return;
    }
    const tcp::endpoint target = (*list)[index];
    std::error_code ec;
    socket_.close(ec);
    socket_.open(target.protocol(), ec);
    if (!ec) {
        fd_ = socket_.native_handle();
        SocketOptions::closeOnExec(fd_);
        // A required interface that cannot be had fails the attempt here,
        // before any packet could leave over another interface.
        if (parameters_.requiredInterface)
            ec = SocketOptions::bindToInterface(socket_.native_handle(), *parameters_.requiredInterface);
        if (!ec) ec = SocketOptions::applyTransport(socket_.native_handle(), target.protocol() == tcp::v6(), parameters_);
    }
    if (ec) {
        fail(ec);
        return;
    }
    socket_.async_connect(target, asio::bind_executor(strand, [self = shared_from_this(), list, index](std::error_code ec) {
        if (self->phase_ != Phase::connecting) return;
        if (ec) {
            self->tryEndpoint(list, index + 1, ec);
        } else {
            self->becomeReady();
        }
    }));
}

void TcpConnection::Core::connectTimedOut() {
    if (phase_ == Phase::connecting) fail(systemError(ETIMEDOUT));
}

void TcpConnection::Core::becomeReady() {
    connectTimer_.cancel();
    std::error_code a, b;
    const auto local = socket_.local_endpoint(a);
    const auto remote = socket_.remote_endpoint(b);
    bool write = false;
    {
        std::lock_guard guard(lock);
        phase_ = Phase::ready;
        if (!a) local_ = TcpEndpoint::from(local);
        if (!b) remote_ = TcpEndpoint::from(remote);
        if (handOver_) {
            // Out of the event loop: it would wake for every byte that arrives.
            std::error_code ignored;
            released_ = socket_.release(ignored);
            if (ignored) released_ = -1;
            for (auto& s : sends_) deliverSend(std::move(s.completion), systemError(EPERM));
            sends_.clear();
            report(TcpState::ready());
            return;
        }
        report(TcpState::ready());
        // What was sent before ready goes first.
        write = writing_ = !sends_.empty() && !cancelling_;
        reading_ = true;
    }
    readMore();
    if (write) writeMore();
}

// --- Ending ----------------------------------------------------------------

void TcpConnection::Core::fail(std::error_code error) {
    std::lock_guard guard(lock);
    if (ended()) return;
    phase_ = Phase::failed;
    failure_ = systemError(error);
    end(failure_);
    report(TcpState::failed(failure_));
}

void TcpConnection::Core::cancel() {
    {
        std::lock_guard guard(lock);
        if (cancelling_) return;
        // From here on nothing more is read or written on the callers' threads.
        cancelling_ = true;
    }
    onStrand([](Core& c) { c.cancelNow(); });
}

void TcpConnection::Core::cancelNow() {
    std::lock_guard guard(lock);
    if (phase_ == Phase::cancelled) return;
    phase_ = Phase::cancelled;
    end(systemError(ECANCELED));
    // Never started: there is nobody to tell yet; start() will.
    if (started_) report(TcpState::cancelled());
}

// Closes the socket, then ends pending work with the error before the state
// that ended it is reported. Once the socket is closed nothing writes into the
// buffers any more, so they may go; the operations still in flight find the
// connection ended and stay silent.
void TcpConnection::Core::end(std::error_code error) {
    connectTimer_.cancel();
    resolver_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
    if (released_ >= 0) ::close(std::exchange(released_, -1));
    fd_ = -1;
    inbox_.release();
    if (receive_) {
        deliverReceive(std::move(receive_->completion), std::nullopt, error);
        receive_.reset();
    }
    for (auto& s : sends_) deliverSend(std::move(s.completion), error);
    sends_.clear();
}

// --- Receiving -------------------------------------------------------------

void TcpConnection::Core::receive(std::size_t n, ReceiveCompletion completion) {
    // A receive larger than the inbox gets a buffer of its own, made before
    // the lock is taken so that the socket's thread does not wait for it.
    Bytes body;
    if (n > inbox_.capacity()) body.resize(n);
    std::lock_guard guard(lock);
    if (handOver_) {
        deliverReceive(std::move(completion), std::nullopt, systemError(EPERM));
    } else if (receive_) {
        deliverReceive(std::move(completion), std::nullopt, systemError(EINPROGRESS));
    } else if (ended()) {
        deliverReceive(std::move(completion), std::nullopt, endedError());
    } else if (n == 0) {
        deliverReceive(std::move(completion), Bytes{}, {});
    } else {
        receive_ = PendingReceive{n, std::move(completion), std::move(body), 0};
        serve();
        // Reading stops while the inbox is full, and a receive larger than
        // the inbox needs it to go on.
        if (flowing() && !reading_ && !streamEnded_) {
            reading_ = true;
            onStrand([](Core& c) { c.readMore(); });
        }
    }
}

// Completes the pending receive once all its bytes are here, or with what
// there is once the stream has ended.
void TcpConnection::Core::serve() {
    if (!receive_ || cancelling_) return;
    PendingReceive& r = *receive_;
    std::optional<Bytes> data;
    if (!r.body.empty()) {
        const std::size_t part = std::min(inbox_.size(), r.n - r.filled);
        inbox_.take(r.body.data() + r.filled, part);
        r.filled += part;
        if (r.filled < r.n && !streamEnded_) return;
        r.body.resize(r.filled);
        if (r.filled > 0) data = std::move(r.body);
    } else if (inbox_.size() >= r.n || streamEnded_) {
        if (!inbox_.empty()) data = inbox_.take(std::min(inbox_.size(), r.n));
    } else {
        return;
    }
    deliverReceive(std::move(r.completion), std::move(data), {});
    receive_.reset();
}

// Keeps one read going while there is room for what it reads: into the
// inbox, or, for a receive larger than the inbox once the inbox is empty,
// straight into that receive's buffer. The caller has set reading_; it stays
// set until this finds nothing to read, so that nobody else starts a read.
void TcpConnection::Core::readMore() {
    std::array<asio::mutable_buffer, 2> into;
    bool direct = false;
    {
        std::lock_guard guard(lock);
        if (flowing() && !streamEnded_) {
            if (receive_ && !receive_->body.empty() && inbox_.empty()) {
                direct = true;
                into[0] = asio::buffer(receive_->body.data() + receive_->filled, receive_->n - receive_->filled);
            } else {
                const auto space = inbox_.space();
                into = {asio::buffer(space[0].data(), space[0].size()),
                        asio::buffer(space[1].data(), space[1].size())};
            }
        }
        reading_ = asio::buffer_size(into) > 0;
        if (!reading_) return;
    }
    socket_.async_read_some(into, loopStep(strand, [self = shared_from_this(), direct](std::error_code ec, std::size_t got) {
                                self->readDone(direct, ec, got);
                            }));
}

void TcpConnection::Core::readDone(bool direct, std::error_code error, std::size_t got) {
    {
        std::lock_guard guard(lock);
        if (phase_ != Phase::ready) return;  // ended meanwhile
        if (direct) {
            receive_->filled += got;
        } else {
            inbox_.commit(got);
        }
        // The peer ended the stream: that is no failure of the socket.
        if (error == asio::error::eof) streamEnded_ = true;
        if (!error || streamEnded_) serve();
    }
    if (error && !streamEnded_) {
        fail(error);
    } else {
        readMore();
    }
}

// --- Sending ---------------------------------------------------------------

void TcpConnection::Core::send(Bytes data, SendCompletion completion) {
    std::lock_guard guard(lock);
    if (handOver_ && phase_ == Phase::ready) {
        deliverSend(std::move(completion), systemError(EPERM));
        return;
    }
    if (ended()) {
        deliverSend(std::move(completion), endedError());
        return;
    }
    std::size_t written = 0;
    if (flowing() && !writing_ && data.size() <= directWriteLimit) {
        // Nothing is queued (writing_ would be set), so this buffer is next.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(data.size())) {
            deliverSend(std::move(completion), {});
            return;
        }
        // The rest, or the error, is the strand's to deal with.
        if (n > 0) written = static_cast<std::size_t>(n);
    }
    sends_.push_back({std::move(data), std::move(completion), written});
    if (flowing() && !writing_) {
        writing_ = true;
        onStrand([](Core& c) { c.writeMore(); });
    }
}

// One write in flight at a time: async_write may take several system calls
// for a large buffer, and a second write started meanwhile would interleave.
void TcpConnection::Core::writeMore() {
    asio::const_buffer rest;
    {
        std::lock_guard guard(lock);
        if (!flowing() || sends_.empty()) {
            writing_ = false;
            return;
        }
        const PendingSend& s = sends_.front();
        rest = asio::buffer(s.data.data() + s.written, s.data.size() - s.written);
    }
    asio::async_write(socket_, rest, loopStep(strand, [self = shared_from_this()](std::error_code ec, std::size_t) {
                          self->writeDone(ec);
                      }));
}

void TcpConnection::Core::writeDone(std::error_code error) {
    {
        std::lock_guard guard(lock);
        if (phase_ != Phase::ready) return;  // completed by end()
        deliverSend(std::move(sends_.front().completion), error);
        sends_.pop_front();
    }
    if (error) {
        fail(error);
    } else {
        writeMore();
    }
}

// --- Callbacks -------------------------------------------------------------

void TcpConnection::Core::report(TcpState state) {
    if (onState_) user.post([handler = onState_, state] { handler(state); });
}

void TcpConnection::Core::deliverReceive(ReceiveCompletion completion, std::optional<Bytes> data,
                                         std::error_code error) {
    if (!completion) return;
    user.post([completion = std::move(completion), data = std::move(data), error = systemError(error)]() mutable {
        completion(std::move(data), error);
    });
}

void TcpConnection::Core::deliverSend(SendCompletion completion, std::error_code error) {
    if (completion) user.post([completion = std::move(completion), error = systemError(error)] { completion(error); });
}

std::optional<NetPath> TcpConnection::Core::path() const {
    std::optional<TcpEndpoint> local, remote;
    {
        std::lock_guard guard(lock);
        local = local_;
        remote = remote_;
    }
    if (!local || !remote) return std::nullopt;
    return NetPath::between(*local, *remote, parameters_.requiredInterface);
}

// --- TcpConnection ---------------------------------------------------------

std::shared_ptr<TcpConnection> TcpConnection::make(TcpEndpoint endpoint, TcpParameters parameters) {
    auto core = std::make_shared<Core>(endpoint, std::move(parameters), tcp::socket(SerialQueue::pool().get_executor()),
                                       false);
    return std::shared_ptr<TcpConnection>(new TcpConnection(std::move(endpoint), std::move(core)));
}

std::shared_ptr<TcpConnection> TcpConnection::adopt(tcp::socket socket, const TcpParameters& parameters) {
    std::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    TcpEndpoint endpoint = ec ? TcpEndpoint{} : TcpEndpoint::from(remote);
    auto core = std::make_shared<Core>(endpoint, parameters, std::move(socket), true);
    return std::shared_ptr<TcpConnection>(new TcpConnection(std::move(endpoint), std::move(core)));
}

TcpConnection::TcpConnection(TcpEndpoint endpoint, std::shared_ptr<Core> core)
    : endpoint_(std::move(endpoint)), core_(std::move(core)) {}

TcpConnection::~TcpConnection() {
    core_->silence();
    core_->cancel();
}

void TcpConnection::start(std::shared_ptr<Queue> queue, TcpStateHandler onState) {
    core_->start(queue, std::move(onState));
}

void TcpConnection::receive(std::size_t n, ReceiveCompletion completion) { core_->receive(n, std::move(completion)); }

void TcpConnection::send(Bytes data, SendCompletion completion) { core_->send(std::move(data), std::move(completion)); }

void TcpConnection::cancel() { core_->cancel(); }

void TcpConnection::handOverSocketWhenReady() { core_->handOverSocketWhenReady(); }

int TcpConnection::takeSocket() { return core_->takeSocket(); }

std::optional<NetPath> TcpConnection::currentPath() const { return core_->path(); }

int TcpConnection::nativeHandle() const { return core_->fd(); }

}  // namespace quorvel
