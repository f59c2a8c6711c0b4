#pragma once
// The application's main queue: tasks run on Qt's event loop on the main thread.

#include <QObject>

#include "platform/dispatch/Queue.h"

namespace quorvel {

class QtMainQueue final : public Queue {
public:
    // Call on the main thread after the QCoreApplication exists.
    static std::shared_ptr<QtMainQueue> make();

    void async(Task task) override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }
    void drain() override;

private:
    QtMainQueue();
    std::string label_ = "main";
    QObject context_;
};

}  // namespace quorvel
