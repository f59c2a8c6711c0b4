#include "session/VideoView.h"

#include <QExposeEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>

#include <cstdlib>
#include <mutex>

#include "base/Log.h"
#include "platform/dispatch/Weak.h"
#include "session/CursorImage.h"
#include "session/GlDrawing.h"
#include "session/SoftwareDrawing.h"

namespace quorvel {

// The decoder's thread may call in at any moment, also while the view is
// being destroyed on the main thread: the lock makes "is the view still
// there" and "post it a drawing" one step.
struct VideoView::Waker {
    std::mutex lock;
    VideoView* view = nullptr;  // guarded by lock

    void wake() {
        std::lock_guard guard(lock);
        // A queued call to a destroyed receiver is discarded with it.
        if (view) QMetaObject::invokeMethod(view, [v = view] { v->draw(); }, Qt::QueuedConnection);
    }
    void detach() {
        std::lock_guard guard(lock);
        view = nullptr;
    }
};

namespace {

// White at 60 % over the picture, 18 px medium.
constexpr int statusAlpha = 153;
constexpr int statusPixelSize = 18;

// What the graphics driver calls itself; none when it makes no context.
std::optional<std::string> probeRenderer() {
    QOpenGLContext context;
    if (!context.create()) return std::nullopt;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    std::string renderer = name ? name : "?";
    context.doneCurrent();
    return renderer;
}

}  // namespace

DrawingChoice VideoView::chooseDrawing() {
    const char* setting = std::getenv("QUORVEL_DRAWING");
    const std::string wanted = setting ? setting : "";
    if (wanted == "software") return DrawingChoice::choose(std::nullopt, wanted);
    static const std::optional<std::string> renderer = probeRenderer();
    return DrawingChoice::choose(renderer, wanted);
}

VideoView::VideoView(std::shared_ptr<FrameSlot> frames)
    : frames_(std::move(frames)), waker_(std::make_shared<Waker>()), choice_(chooseDrawing()) {
    Log::info(choice_.logLine());
    setFlags(Qt::Window | Qt::FramelessWindowHint);
    // The sender's cursor is the one that counts; ours would only hide it.
    setCursor(Qt::BlankCursor);
    makeDrawing();

    waker_->view = this;
    frames_->setOnFrame(weakly(waker_, [](Waker& w) { w.wake(); }));
}

VideoView::~VideoView() {
    waker_->detach();
    // Before the base class takes the native window the drawing draws into.
    drawing_.reset();
}

void VideoView::makeDrawing() {
    if (choice_.way == DrawingChoice::Way::openGL) {
        setSurfaceType(QSurface::OpenGLSurface);
        drawing_ = std::make_unique<GlDrawing>(this);
    } else {
        setSurfaceType(QSurface::RasterSurface);
        drawing_ = std::make_unique<SoftwareDrawing>(this);
    }
}

void VideoView::fallBackToSoftware(const std::string& why) {
    choice_ = DrawingChoice::software("OpenGL fehlgeschlagen: " + why);
    Log::info(choice_.logLine());
    // The native window was made for OpenGL: a raster one takes its place.
    const bool shown = isVisible();
    const Qt::WindowStates states = windowStates();
    destroy();
    makeDrawing();
    if (!shown) return;
    // Mapped once, in the states it had: a window mapped plain and then
    // made full screen is no longer full screen where no window manager
    // answers the request.
    if (onShownAgain) {
        onShownAgain();
    } else {
        setWindowStates(states);
        setVisible(true);
    }
}

void VideoView::setStatus(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        status_.reset();
        statusImage_ = QImage();
    } else {
        status_ = *text;
        renderStatus();
    }
    drawSoon();
}

void VideoView::renderStatus() {
    QFont font = QGuiApplication::font();
    font.setPixelSize(statusPixelSize);
    font.setWeight(QFont::Medium);
    const QString text = QString::fromStdString(*status_);
    const QSize size = QFontMetrics(font).size(Qt::TextSingleLine, text) + QSize(2, 2);
    const double ratio = devicePixelRatio();
    statusImage_ = QImage(size * ratio, QImage::Format_RGBA8888_Premultiplied);
    statusImage_.setDevicePixelRatio(ratio);
    statusImage_.fill(Qt::transparent);
    QPainter painter(&statusImage_);
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255, statusAlpha));
    painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, text);
}

QRect VideoView::statusArea() const {
    if (!status_) return {};
    const QSize size = (QSizeF(statusImage_.size()) / statusImage_.devicePixelRatio()).toSize();
    return QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void VideoView::setStreamSize(std::int64_t width, std::int64_t height) {
    geometry_.setStreamSize(width, height);
    updateCursorLayer();
}

Rect VideoView::videoRect() const { return geometry_.videoRect(boundsSize()); }

void VideoView::setRemoteCursor(const Bytes& png, double hotX, double hotY, double width, double height,
                                double displayWidth) {
    std::optional<CursorImage> cursor = CursorImage::decode(png);
    if (!cursor) return;
    const QImage straight(cursor->rgba.data(), int(cursor->width), int(cursor->height), int(cursor->width) * 4,
                          QImage::Format_RGBA8888);
    // A converted copy: the decoded pixels go with `cursor`.
    cursorImage_ = straight.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    geometry_.hasCursorImage = true;
    // With implausible metrics the new picture waits for the next update,
    // drawn at the size and hot spot that were last sensible.
    if (geometry_.setCursorMetrics(hotX, hotY, width, height, displayWidth)) updateCursorLayer();
}

void VideoView::moveCursor(double x, double y, bool visible) {
    if (geometry_.moveCursor(x, y, visible)) updateCursorLayer();
}

Size VideoView::boundsSize() const { return {double(width()), double(height())}; }

void VideoView::updateCursorLayer() {
    auto placement = geometry_.cursorPlacement(boundsSize());
    if (!placement) return;
    layerImage_ = cursorImage_;
    if (placement->frame) layer_.frame = placement->frame;
    layer_.hidden = placement->hidden;
    drawSoon();
}

void VideoView::drawSoon() {
    dirty_ = true;
    if (drawPending_) return;
    drawPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            drawPending_ = false;
            draw();
        },
        Qt::QueuedConnection);
}

void VideoView::draw() {
    if (!drawing_ || !isExposed()) return;
    std::optional<VideoFrame> frame = frames_->take();
    // One drawing for each new picture or change, never two for one.
    if (!frame && !dirty_) return;
    dirty_ = false;
    const bool taken = frame && drawing_->take(*frame);

    Overlay overlay;
    if (!layer_.hidden && layer_.frame && !layerImage_.isNull()) {
        // The picture keeps its proportions inside the layer's frame.
        const Rect r = aspectFit({double(layerImage_.width()), double(layerImage_.height())}, *layer_.frame);
        overlay.cursor = QRectF(r.x, height() - r.maxY(), r.width, r.height);
        overlay.cursorImage = layerImage_;
    }
    if (status_) {
        overlay.status = QRectF(statusArea());
        overlay.statusImage = statusImage_;
    }
    std::optional<std::string> failure = drawing_->draw(overlay);
    if (failure && choice_.way == DrawingChoice::Way::openGL) {
        // Not from inside the native window's own events: the window is
        // made anew, and the picture drawn once the new one is exposed.
        drawing_.reset();
        QMetaObject::invokeMethod(
            this,
            [this, why = *failure, frame = std::move(frame)] {
                fallBackToSoftware(why);
                if (frame && drawing_->take(*frame)) ++picturesShown_;
                dirty_ = true;
            },
            Qt::QueuedConnection);
        return;
    }
    if (failure) {
        if (!warnedFailure_) Log::info("Bild: Zeichnen fehlgeschlagen: " + *failure);
        warnedFailure_ = true;
        return;
    }
    if (taken) ++picturesShown_;
    ++drawings_;
}

bool VideoView::event(QEvent* event) {
    if (event->type() == QEvent::UpdateRequest) {
        dirty_ = true;
        draw();
        return true;
    }
    return QWindow::event(event);
}

void VideoView::exposeEvent(QExposeEvent*) {
    if (!isExposed()) return;
    dirty_ = true;
    draw();
}

void VideoView::resizeEvent(QResizeEvent* event) {
    QWindow::resizeEvent(event);
    updateCursorLayer();
    drawSoon();
}

void VideoView::keyPressEvent(QKeyEvent* event) {
    // Keys belong to the sender; the capture forwards them. Nothing here may
    // act on them.
    event->accept();
}

}  // namespace quorvel
