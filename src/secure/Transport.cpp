#include "secure/Transport.h"

namespace quorvel {

namespace {

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(std::shared_ptr<TcpConnection> connection) : connection_(std::move(connection)) {}

    void start(std::shared_ptr<Queue> queue, TcpStateHandler onState) override {
        connection_->start(std::move(queue), std::move(onState));
    }
    void receive(std::size_t n, ReceiveCompletion completion) override {
        connection_->receive(n, std::move(completion));
    }
    void send(Bytes data, SendCompletion completion) override {
        connection_->send(std::move(data), std::move(completion));
    }
    void cancel() override { connection_->cancel(); }
    std::string endpointText() const override { return connection_->endpoint().text(); }
    std::optional<NetPath> currentPath() const override { return connection_->currentPath(); }

private:
    const std::shared_ptr<TcpConnection> connection_;
};

}  // namespace

std::shared_ptr<Transport> Transport::over(std::shared_ptr<TcpConnection> connection) {
    return std::make_shared<TcpTransport>(std::move(connection));
}

}  // namespace quorvel
