#include "session/VideoView.h"

#include <QExposeEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

#include "base/Log.h"
#include "session/CursorImage.h"
#include "session/DrawingLoop.h"
#include "session/GlDrawing.h"
#include "session/RendererProbe.h"
#include "session/SoftwareDrawing.h"

namespace quorvel {

namespace {

// White at 60 % over the picture, 18 px medium.
constexpr int statusAlpha = 153;
constexpr int statusPixelSize = 18;
// The statistics: small white text on an opaque dark plate, a little off
// the picture's corner. Opaque and in the raster engine's own format, the
// software drawing copies it with every picture instead of converting and
// blending it.
constexpr int statisticsPixelSize = 13;
constexpr int statisticsMargin = 12;
constexpr int statisticsPadding = 6;
constexpr int statisticsPlateGrey = 24;

}  // namespace

DrawingChoice VideoView::chooseDrawing() {
    const char* setting = std::getenv("QUORVEL_DRAWING");
    const std::string wanted = setting ? setting : "";
    if (wanted == "software") return DrawingChoice::choose(std::nullopt, wanted);
    return DrawingChoice::choose(RendererProbe::renderer(), wanted);
}

VideoView::VideoView(std::shared_ptr<FrameSlot> frames)
    : frames_(std::move(frames)), choice_(chooseDrawing()) {
    Log::info(choice_.logLine());
    setFlags(Qt::Window | Qt::FramelessWindowHint);
    // The sender's cursor is the one that counts; ours would only hide it.
    setCursor(Qt::BlankCursor);
    makeDrawing();
}

VideoView::~VideoView() {
    // Before the base class takes the native window the drawing draws into.
    loop_.reset();
}

void VideoView::makeDrawing() {
    if (choice_.way == DrawingChoice::Way::openGL) {
        setSurfaceType(QSurface::OpenGLSurface);
        // One picture a refresh: each swap waits for the display, on the
        // drawing's own thread.
        QSurfaceFormat format = requestedFormat();
        format.setSwapInterval(1);
        setFormat(format);
        // Where the platform cannot draw from another thread, the swaps
        // wait on the main thread.
        const auto where = QOpenGLContext::supportsThreadedOpenGL() ? DrawingLoop::Where::ownThread
                                                                    : DrawingLoop::Where::mainThread;
        if (where == DrawingLoop::Where::mainThread)
            Log::info("Bild: OpenGL im Hauptthread (die Plattform zeichnet nicht aus anderen Threads)");
        loop_ = std::make_unique<DrawingLoop>(std::make_unique<GlDrawing>(this), frames_, where);
        loop_->onFailure = [this](const std::string& why, std::optional<VideoFrame> picture) {
            // Not from inside the loop's own call: the loop goes with the
            // native window, and the picture is drawn once the new one is
            // exposed.
            QMetaObject::invokeMethod(
                this,
                [this, why, picture = std::move(picture)]() mutable {
                    fallBackToSoftware(why);
                    if (picture) frames_->giveBack(std::move(*picture));
                },
                Qt::QueuedConnection);
        };
    } else {
        setSurfaceType(QSurface::RasterSurface);
        // The conversion on a thread of its own; the backing store belongs
        // to the main thread.
        loop_ = std::make_unique<DrawingLoop>(std::make_unique<SoftwareDrawing>(this), frames_,
                                              DrawingLoop::Where::ownThreadThenMain);
    }
}

std::uint64_t VideoView::picturesShown() const { return picturesBefore_ + (loop_ ? loop_->pictures() : 0); }

std::uint64_t VideoView::drawings() const { return drawingsBefore_ + (loop_ ? loop_->drawings() : 0); }

bool VideoView::drawsOnItsOwnThread() const { return loop_ && loop_->where() == DrawingLoop::Where::ownThread; }

void VideoView::fallBackToSoftware(const std::string& why) {
    choice_ = DrawingChoice::software("OpenGL fehlgeschlagen: " + why);
    Log::info(choice_.logLine());
    // The native window was made for OpenGL: a raster one takes its place,
    // once nothing draws into the old one any more.
    picturesBefore_ += loop_->pictures();
    drawingsBefore_ += loop_->drawings();
    loop_.reset();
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

void VideoView::setStatistics(const std::vector<std::string>& lines) {
    if (lines == statistics_) return;
    statistics_ = lines;
    statisticsImage_ = QImage();
    if (!statistics_.empty()) {
        QFont font = QGuiApplication::font();
        font.setPixelSize(statisticsPixelSize);
        const QFontMetrics metrics(font);
        int textWidth = 0;
        for (const auto& line : statistics_)
            textWidth = std::max(textWidth, metrics.horizontalAdvance(QString::fromStdString(line)));
        const QSize size(textWidth + 2 * statisticsPadding,
                         metrics.lineSpacing() * int(statistics_.size()) + 2 * statisticsPadding);
        const double ratio = devicePixelRatio();
        statisticsImage_ = QImage(size * ratio, QImage::Format_RGB32);
        statisticsImage_.setDevicePixelRatio(ratio);
        statisticsImage_.fill(QColor(statisticsPlateGrey, statisticsPlateGrey, statisticsPlateGrey));
        QPainter painter(&statisticsImage_);
        painter.setFont(font);
        painter.setPen(Qt::white);
        int y = statisticsPadding + metrics.ascent();
        for (const auto& line : statistics_) {
            painter.drawText(statisticsPadding, y, QString::fromStdString(line));
            y += metrics.lineSpacing();
        }
    }
    drawSoon();
}

QRect VideoView::statisticsArea() const {
    if (statisticsImage_.isNull()) return {};
    const QSize size = (QSizeF(statisticsImage_.size()) / statisticsImage_.devicePixelRatio()).toSize();
    // The picture's top right corner: the top left is where a sender's own
    // figures (a frame counter, a menu bar's left end) most often are.
    const Rect picture = videoRect();
    const int right = int(picture.maxX()) - statisticsMargin;
    const int top = int(height() - picture.maxY()) + statisticsMargin;
    return QRect(QPoint(std::max(0, right - size.width()), std::max(0, top)), size);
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
    if (loop_ && isExposed()) loop_->show(overlay());
}

void VideoView::drawAllSoon() {
    ++exposure_;
    drawSoon();
}

Overlay VideoView::overlay() const {
    Overlay overlay;
    overlay.size = size();
    overlay.pixelRatio = devicePixelRatio();
    overlay.exposure = exposure_;
    if (!layer_.hidden && layer_.frame && !layerImage_.isNull()) {
        // The picture keeps its proportions inside the layer's frame.
        const Rect r = aspectFit({double(layerImage_.width()), double(layerImage_.height())}, *layer_.frame);
        overlay.layers.push_back({QRectF(r.x, height() - r.maxY(), r.width, r.height), layerImage_});
    }
    if (status_) overlay.layers.push_back({QRectF(statusArea()), statusImage_});
    if (!statisticsImage_.isNull()) overlay.layers.push_back({QRectF(statisticsArea()), statisticsImage_});
    return overlay;
}

bool VideoView::event(QEvent* event) {
    if (event->type() == QEvent::UpdateRequest) {
        drawAllSoon();
        return true;
    }
    return QWindow::event(event);
}

void VideoView::exposeEvent(QExposeEvent*) {
    if (isExposed()) {
        drawAllSoon();
    } else if (loop_) {
        loop_->pause();
    }
}

void VideoView::resizeEvent(QResizeEvent* event) {
    QWindow::resizeEvent(event);
    ++exposure_;
    updateCursorLayer();
    drawSoon();
}

void VideoView::keyPressEvent(QKeyEvent* event) {
    // Keys belong to the sender; the capture forwards them. Nothing here may
    // act on them.
    event->accept();
}

}  // namespace quorvel
