#include "session/InputCapture.h"

namespace quorvel {

std::shared_ptr<InputCapture> InputCapture::make() { return std::shared_ptr<InputCapture>(new InputCapture()); }

InputCapture::~InputCapture() = default;

void InputCapture::setForwarding(bool on) { forwarding_ = on; }

void InputCapture::setWindow(QWidget*) {}

void InputCapture::start() { stop(); }

void InputCapture::stop() { releaseHeldKeys(); }

void InputCapture::releaseHeldKeys() {}

void InputCapture::warpPointer(Point) {}

}  // namespace quorvel
