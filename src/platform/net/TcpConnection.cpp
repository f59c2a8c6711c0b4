#include "platform/net/TcpConnection.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <mutex>

#include "platform/dispatch/SerialQueue.h"
#include "platform/net/CallbackTarget.h"
#include "platform/net/SocketOptions.h"

namespace quorvel {

using asio::ip::tcp;

// Everything the socket's operations touch. Its own strand serialises them;
// the operations in flight hold it, so the socket outlives every one of them
// even after the TcpConnection that owns it was dropped.
class TcpConnection::Core : public std::enable_shared_from_this<Core> {
public:
    Core(TcpEndpoint endpoint, TcpParameters parameters, tcp::socket socket, bool adopted)
        : strand(asio::make_strand(SerialQueue::pool().get_executor())),
          endpoint_(std::move(endpoint)),
          parameters_(std::move(parameters)),
          adopted_(adopted),
          socket_(std::move(socket)),
          resolver_(SerialQueue::pool().get_executor()) {
        if (socket_.is_open()) fd_ = socket_.native_handle();
    }

    // Runs `fn` on the strand with the core alive.
    template <class Fn>
    void onStrand(Fn fn) {
        asio::post(strand, [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
    }

    void start(std::weak_ptr<Queue> queue, TcpStateHandler onState);
    void receive(std::size_t n, ReceiveCompletion completion);
    void send(std::shared_ptr<Bytes> data, SendCompletion completion);
    void cancel();

    std::optional<NetPath> path() const;
    int fd() const { return fd_; }

    asio::strand<asio::thread_pool::executor_type> strand;
    // Silenced when the owning TcpConnection goes.
    CallbackTarget user;

private:
    enum class Phase { idle, connecting, ready, failed, cancelled };

    struct PendingReceive {
        std::size_t n;
        ReceiveCompletion completion;
    };
    struct PendingSend {
        std::shared_ptr<Bytes> data;
        SendCompletion completion;
    };

    void connect();
    void tryEndpoint(std::shared_ptr<std::vector<tcp::endpoint>> list, std::size_t index, std::error_code last);
    void connectTimedOut();
    void becomeReady();
    void fail(std::error_code error);
    void closeSocket();
    void flush(std::error_code error);
    void startRead();
    void readDone(const std::shared_ptr<Bytes>& buffer, std::error_code error, std::size_t got);
    void pumpWrites();
    void writeDone(std::error_code error);

    void report(TcpState state);
    void deliverReceive(ReceiveCompletion completion, std::optional<Bytes> data, std::error_code error);
    void deliverSend(SendCompletion completion, std::error_code error);
    // The error a call gets once the connection has ended.
    std::error_code endedError() const {
        return phase_ == Phase::failed ? failure_ : systemError(ECANCELED);
    }

    // Everything below is touched on the strand only, except where noted.
    const TcpEndpoint endpoint_;
    const TcpParameters parameters_;
    const bool adopted_;
    tcp::socket socket_;
    tcp::resolver resolver_;
    std::atomic<int> fd_{-1};  // read from any thread
    Phase phase_ = Phase::idle;
    bool started_ = false;
    std::error_code failure_;
    TcpStateHandler onState_;
    Timer connectTimer_;
    std::optional<PendingReceive> receive_;
    std::deque<PendingSend> sends_;
    bool writing_ = false;
    bool streamEnded_ = false;

    mutable std::mutex pathMutex_;
    std::optional<TcpEndpoint> local_, remote_;  // guarded by pathMutex_
};

void TcpConnection::Core::start(std::weak_ptr<Queue> queue, TcpStateHandler onState) {
    if (started_) return;
    started_ = true;
    user.use(queue);
    onState_ = std::move(onState);
    if (phase_ == Phase::cancelled) {
        report(TcpState::cancelled());
        return;
    }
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
    phase_ = Phase::connecting;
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
    phase_ = Phase::ready;
    connectTimer_.cancel();
    {
        std::error_code a, b;
        const auto local = socket_.local_endpoint(a);
        const auto remote = socket_.remote_endpoint(b);
        std::lock_guard lock(pathMutex_);
        if (!a) local_ = TcpEndpoint::from(local);
        if (!b) remote_ = TcpEndpoint::from(remote);
    }
    report(TcpState::ready());
    if (receive_) startRead();
    pumpWrites();
}

void TcpConnection::Core::fail(std::error_code error) {
    if (phase_ == Phase::failed || phase_ == Phase::cancelled) return;
    phase_ = Phase::failed;
    failure_ = error = systemError(error);
    closeSocket();
    flush(error);
    report(TcpState::failed(error));
}

void TcpConnection::Core::cancel() {
    if (phase_ == Phase::cancelled) return;
    phase_ = Phase::cancelled;
    closeSocket();
    flush(systemError(ECANCELED));
    // Never started: there is nobody to tell yet; start() will.
    if (started_) report(TcpState::cancelled());
}

void TcpConnection::Core::closeSocket() {
    connectTimer_.cancel();
    resolver_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
    fd_ = -1;
}

// Pending work ends with the error before the state that ended it is
// reported; operations still in flight find it gone and stay silent.
void TcpConnection::Core::flush(std::error_code error) {
    if (receive_) {
        deliverReceive(std::move(receive_->completion), std::nullopt, error);
        receive_.reset();
    }
    for (auto& s : sends_) deliverSend(std::move(s.completion), error);
    sends_.clear();
}

void TcpConnection::Core::receive(std::size_t n, ReceiveCompletion completion) {
    if (receive_) {
        deliverReceive(std::move(completion), std::nullopt, systemError(EINPROGRESS));
    } else if (phase_ == Phase::failed || phase_ == Phase::cancelled) {
        deliverReceive(std::move(completion), std::nullopt, endedError());
    } else if (n == 0) {
        deliverReceive(std::move(completion), Bytes{}, {});
    } else if (streamEnded_) {
        // Nothing follows the end of a stream. asio would not complete another
        // read here either: it waits for a readiness edge that never comes.
        deliverReceive(std::move(completion), std::nullopt, {});
    } else {
        receive_ = PendingReceive{n, std::move(completion)};
        if (phase_ == Phase::ready) startRead();
    }
}

void TcpConnection::Core::startRead() {
    auto buffer = std::make_shared<Bytes>(receive_->n);
    asio::async_read(socket_, asio::buffer(*buffer), asio::transfer_exactly(buffer->size()),
                     asio::bind_executor(strand, [self = shared_from_this(), buffer](std::error_code ec, std::size_t got) {
                         self->readDone(buffer, ec, got);
                     }));
}

void TcpConnection::Core::readDone(const std::shared_ptr<Bytes>& buffer, std::error_code error, std::size_t got) {
    if (phase_ != Phase::ready || !receive_) return;  // already completed by flush
    auto completion = std::move(receive_->completion);
    receive_.reset();
    if (!error) {
        deliverReceive(std::move(completion), std::move(*buffer), {});
    } else if (error == asio::error::eof) {
        // The peer ended the stream: that is no failure of the socket.
        streamEnded_ = true;
        if (got == 0) {
            deliverReceive(std::move(completion), std::nullopt, {});
        } else {
            buffer->resize(got);
            deliverReceive(std::move(completion), std::move(*buffer), {});
        }
    } else {
        deliverReceive(std::move(completion), std::nullopt, error);
        fail(error);
    }
}

void TcpConnection::Core::send(std::shared_ptr<Bytes> data, SendCompletion completion) {
    if (phase_ == Phase::failed || phase_ == Phase::cancelled) {
        deliverSend(std::move(completion), endedError());
        return;
    }
    sends_.push_back({std::move(data), std::move(completion)});
    pumpWrites();
}

// One write in flight at a time: async_write may take several system calls
// for a large buffer, and a second write started meanwhile would interleave.
void TcpConnection::Core::pumpWrites() {
    if (phase_ != Phase::ready || writing_ || sends_.empty()) return;
    writing_ = true;
    auto data = sends_.front().data;
    asio::async_write(socket_, asio::buffer(*data),
                      asio::bind_executor(strand, [self = shared_from_this(), data](std::error_code ec, std::size_t) {
                          self->writeDone(ec);
                      }));
}

void TcpConnection::Core::writeDone(std::error_code error) {
    writing_ = false;
    if (phase_ != Phase::ready) return;  // completed by flush
    auto done = std::move(sends_.front().completion);
    sends_.pop_front();
    deliverSend(std::move(done), error);
    if (error) {
        fail(error);
        return;
    }
    pumpWrites();
}

void TcpConnection::Core::report(TcpState state) {
    if (onState_) user.post([handler = onState_, state] { handler(state); });
}

void TcpConnection::Core::deliverReceive(ReceiveCompletion completion, std::optional<Bytes> data,
                                         std::error_code error) {
    if (!completion) return;
    error = systemError(error);
    auto body = std::make_shared<std::optional<Bytes>>(std::move(data));
    user.post([completion = std::move(completion), body, error] { completion(std::move(*body), error); });
}

void TcpConnection::Core::deliverSend(SendCompletion completion, std::error_code error) {
    if (completion) user.post([completion = std::move(completion), error = systemError(error)] { completion(error); });
}

std::optional<NetPath> TcpConnection::Core::path() const {
    std::optional<TcpEndpoint> local, remote;
    {
        std::lock_guard lock(pathMutex_);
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
    core_->user.silence();
    core_->onStrand([](Core& c) { c.cancel(); });
}

void TcpConnection::start(std::shared_ptr<Queue> queue, TcpStateHandler onState) {
    core_->onStrand([queue = std::weak_ptr<Queue>(queue), onState = std::move(onState)](Core& c) mutable {
        c.start(std::move(queue), std::move(onState));
    });
}

void TcpConnection::receive(std::size_t n, ReceiveCompletion completion) {
    core_->onStrand([n, completion = std::move(completion)](Core& c) mutable { c.receive(n, std::move(completion)); });
}

void TcpConnection::send(Bytes data, SendCompletion completion) {
    core_->onStrand([data = std::make_shared<Bytes>(std::move(data)), completion = std::move(completion)](Core& c) mutable {
        c.send(std::move(data), std::move(completion));
    });
}

void TcpConnection::cancel() {
    core_->onStrand([](Core& c) { c.cancel(); });
}

std::optional<NetPath> TcpConnection::currentPath() const { return core_->path(); }

int TcpConnection::nativeHandle() const { return core_->fd(); }

}  // namespace quorvel
