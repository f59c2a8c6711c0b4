#include "platform/net/TcpListener.h"

#include <asio/bind_executor.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <optional>

#include "platform/dispatch/SerialQueue.h"
#include "platform/net/CallbackTarget.h"
#include "platform/net/SocketOptions.h"

namespace quorvel {

using asio::ip::tcp;

namespace {

// Errors of one connection that died before it was accepted; accept(2) asks
// to treat them like "try again". Anything else breaks the listener.
bool isPerConnection(const std::error_code& ec) {
    if (ec.category() != std::system_category()) return false;
    switch (ec.value()) {
        case ECONNABORTED: case EINTR: case EAGAIN: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ECONNRESET:
            return true;
        default:
            return false;
    }
}

// The process or the system is short of descriptors or memory: that passes
// once connections close, so accepting pauses and the socket keeps its port,
// which senders know from the advertisement.
bool isShortage(const std::error_code& ec) {
    if (ec.category() != std::system_category()) return false;
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
            return true;
        default:
            return false;
    }
}

// Dual-stack where the system has IPv6, so that peers reach it over both
// families on one port; IPv4 alone otherwise.
std::error_code listenOnAnyPort(tcp::acceptor& acceptor, const TcpParameters& parameters) {
    std::error_code ec;
    bool v6 = true;
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
        std::error_code ignored;
        acceptor.close(ignored);
        v6 = false;
        ec.clear();
        acceptor.open(tcp::v4(), ec);
    }
    if (!ec) SocketOptions::closeOnExec(acceptor.native_handle());
    if (!ec && parameters.requiredInterface)
        ec = SocketOptions::bindToInterface(acceptor.native_handle(), *parameters.requiredInterface);
    if (!ec) acceptor.bind(tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace

class TcpListener::Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(TcpParameters parameters)
        : strand(asio::make_strand(SerialQueue::pool().get_executor())), parameters_(std::move(parameters)) {}

    template <class Fn>
    void onStrand(Fn fn) {
        asio::post(strand, [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
    }

    const TcpParameters& parameters() const { return parameters_; }

    // `acceptor` is listening, or `error` says why it could not.
    void begin(std::weak_ptr<Queue> queue, TcpStateHandler onState, ConnectionHandler onConnection,
               std::shared_ptr<tcp::acceptor> acceptor, std::error_code error) {
        queue_ = queue;
        user.use(std::move(queue));
        onState_ = std::move(onState);
        onConnection_ = std::move(onConnection);
        acceptor_ = std::move(acceptor);
        if (phase_ == Phase::cancelled) {
            closeAcceptor();
            report(TcpState::cancelled());
        } else if (error) {
            fail(error);
        } else {
            phase_ = Phase::ready;
            report(TcpState::ready());
            accept();
        }
    }

    void cancel() {
        if (phase_ == Phase::cancelled) return;
        const bool started = phase_ != Phase::idle;
        phase_ = Phase::cancelled;
        closeAcceptor();
        if (started) report(TcpState::cancelled());
    }

    asio::strand<asio::thread_pool::executor_type> strand;
    // Silenced when the owning TcpListener goes.
    CallbackTarget user;
    std::atomic<int> pauses{0};

private:
    enum class Phase { idle, ready, failed, cancelled };

    void accept() {
        acceptor_->async_accept(
            asio::any_io_executor(SerialQueue::pool().get_executor()),
            asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec, tcp::socket socket) {
                self->accepted(ec, std::move(socket));
            }));
    }

    void accepted(std::error_code ec, tcp::socket socket) {
        if (phase_ != Phase::ready) return;
        if (!ec) {
            auto connection = TcpConnection::adopt(std::move(socket), parameters_);
            if (onConnection_) user.post([handler = onConnection_, connection] { handler(connection); });
        } else if (isShortage(systemError(ec))) {
            pause();
            return;
        } else if (!isPerConnection(ec)) {
            fail(ec);
            return;
        }
        accept();
    }

    // Accepting again after acceptPause, on the queue's time source so that
    // tests drive it. Without the queue nobody is left to hand connections to.
    void pause() {
        auto queue = queue_.lock();
        if (!queue) return;
        ++pauses;
        pauseTimer_ = queue->after(acceptPause, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->onStrand([](Core& c) {
                    if (c.phase_ == Phase::ready) c.accept();
                });
        });
    }


    void fail(std::error_code error) {
        phase_ = Phase::failed;
        closeAcceptor();
        report(TcpState::failed(systemError(error)));
    }

    void closeAcceptor() {
        pauseTimer_.cancel();
        std::error_code ignored;
        if (acceptor_) acceptor_->close(ignored);
    }

    void report(TcpState state) {
        if (onState_) user.post([handler = onState_, state] { handler(state); });
    }

    // Touched on the strand only.
    const TcpParameters parameters_;
    Phase phase_ = Phase::idle;
    TcpStateHandler onState_;
    ConnectionHandler onConnection_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::weak_ptr<Queue> queue_;
    Timer pauseTimer_;
};

std::shared_ptr<TcpListener> TcpListener::make(TcpParameters parameters) {
    return std::shared_ptr<TcpListener>(new TcpListener(std::make_shared<Core>(std::move(parameters))));
}

TcpListener::TcpListener(std::shared_ptr<Core> core) : core_(std::move(core)) {}

TcpListener::~TcpListener() {
    core_->user.silence();
    core_->onStrand([](Core& c) { c.cancel(); });
}

void TcpListener::start(std::shared_ptr<Queue> queue, TcpStateHandler onState, ConnectionHandler onConnection) {
    if (started_.exchange(true)) return;
    // Set up here rather than on the strand, so that the port is known when
    // start returns; the strand takes the socket over before it is used there.
    auto acceptor = std::make_shared<tcp::acceptor>(SerialQueue::pool().get_executor());
    const std::error_code error = listenOnAnyPort(*acceptor, core_->parameters());
    if (!error) {
        std::error_code ec;
        port_ = acceptor->local_endpoint(ec).port();
    }
    core_->onStrand([queue = std::weak_ptr<Queue>(queue), onState = std::move(onState),
                     onConnection = std::move(onConnection), acceptor, error](Core& c) mutable {
        c.begin(std::move(queue), std::move(onState), std::move(onConnection), std::move(acceptor), error);
    });
}

void TcpListener::cancel() {
    core_->onStrand([](Core& c) { c.cancel(); });
}

int TcpListener::pauses() const { return core_->pauses; }

}  // namespace quorvel
