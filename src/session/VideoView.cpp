#include "session/VideoView.h"

#include <QKeyEvent>
#include <QLabel>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QVector2D>
#include <QVector3D>
#include <QVector4D>

#include <climits>
#include <mutex>

#include "platform/dispatch/Weak.h"
#include "session/CursorImage.h"
#include "base/Log.h"

namespace quorvel {

// The decoder's thread may call in at any moment, also while the view is
// being destroyed on the main thread: the lock makes "is the view still
// there" and "post it a redraw" one step.
struct VideoView::Waker {
    std::mutex lock;
    VideoView* view = nullptr;  // guarded by lock

    void wake() {
        std::lock_guard guard(lock);
        // A queued call to a destroyed receiver is discarded with it.
        if (view) QMetaObject::invokeMethod(view, [v = view] { v->update(); }, Qt::QueuedConnection);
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

struct PlaneLayout {
    int count;           // planes
    int bytes;           // per sample component
    bool interleaved;    // Cb and Cr share the second plane
};

PlaneLayout layoutOf(VideoFrame::PixelFormat format) {
    switch (format) {
        case VideoFrame::PixelFormat::yuv420p: return {3, 1, false};
        case VideoFrame::PixelFormat::yuv420p10: return {3, 2, false};
        case VideoFrame::PixelFormat::nv12: return {2, 1, true};
        case VideoFrame::PixelFormat::p010: return {2, 2, true};
    }
    return {3, 1, false};
}

QByteArray shaderPrelude(const QOpenGLContext* context) {
    if (context->isOpenGLES()) return "#version 300 es\nprecision highp float;\n";
    if (context->format().profile() == QSurfaceFormat::CoreProfile) return "#version 330 core\n";
    return "#version 130\n";
}

// One unit square, placed by `rect` (x, y, width, height in clip space);
// texture rows run from the top of the picture down.
constexpr const char* vertexShader = R"(
in vec2 unit;
uniform vec4 rect;
out vec2 uv;
void main() {
    uv = vec2(unit.x, 1.0 - unit.y);
    gl_Position = vec4(rect.xy + unit * rect.zw, 0.0, 1.0);
}
)";

constexpr const char* pictureShader = R"(
in vec2 uv;
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform bool interleaved;
uniform vec2 chromaScale;
uniform vec2 chromaOffset;
uniform mat3 yuvToRgb;
uniform vec3 offset;
out vec4 fragColor;
void main() {
    vec2 c = uv * chromaScale + chromaOffset;
    float y = texture(planeY, uv).r;
    vec2 cbcr = interleaved ? texture(planeU, c).rg : vec2(texture(planeU, c).r, texture(planeV, c).r);
    fragColor = vec4(clamp(yuvToRgb * vec3(y, cbcr) + offset, 0.0, 1.0), 1.0);
}
)";

// The cursor picture is premultiplied.
constexpr const char* cursorShader = R"(
in vec2 uv;
uniform sampler2D image;
out vec4 fragColor;
void main() {
    fragColor = texture(image, uv);
}
)";

constexpr float unitSquare[] = {0, 0, 1, 0, 0, 1, 1, 1};

}  // namespace

VideoView::VideoView(std::shared_ptr<FrameSlot> frames, QWidget* parent)
    : QOpenGLWidget(parent), frames_(std::move(frames)), waker_(std::make_shared<Waker>()) {
    waker_->view = this;
    frames_->setOnFrame(weakly(waker_, [](Waker& w) { w.wake(); }));

    setFocusPolicy(Qt::StrongFocus);
    // The sender's cursor is the one that counts; ours would only hide it.
    setCursor(Qt::BlankCursor);

    status_ = new QLabel(this);
    status_->setAlignment(Qt::AlignCenter);
    // The texts carry the sender's name and decoder messages: never markup.
    status_->setTextFormat(Qt::PlainText);
    status_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = status_->font();
    font.setPixelSize(statusPixelSize);
    font.setWeight(QFont::Medium);
    status_->setFont(font);
    QPalette palette = status_->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 255, 255, statusAlpha));
    status_->setPalette(palette);
    status_->hide();
}

VideoView::~VideoView() {
    waker_->detach();
    // The base class destroys the context after this destructor: by then
    // nothing of this class may run.
    disconnect(contextGone_);
    if (glReady_) {
        makeCurrent();
        releaseGL();
        doneCurrent();
    }
}

void VideoView::setStatus(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        status_->clear();
        status_->hide();
        return;
    }
    status_->setText(QString::fromStdString(*text));
    placeStatus();
    status_->show();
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
    if (layerImage_.cacheKey() != cursorImage_.cacheKey()) {
        layerImage_ = cursorImage_;
        layerImageChanged_ = true;
    }
    if (placement->frame) layer_.frame = placement->frame;
    layer_.hidden = placement->hidden;
    update();
}

void VideoView::placeStatus() {
    status_->adjustSize();
    status_->move((width() - status_->width()) / 2, (height() - status_->height()) / 2);
}

void VideoView::resizeEvent(QResizeEvent* event) {
    QOpenGLWidget::resizeEvent(event);
    placeStatus();
    updateCursorLayer();
}

void VideoView::keyPressEvent(QKeyEvent* event) {
    // Keys belong to the sender; the capture forwards them. Nothing here may
    // act on them, nor pass them on to the window.
    event->accept();
}

void VideoView::initializeGL() {
    initializeOpenGLFunctions();
    // The context goes when the view moves into another window; everything
    // made in it goes with it and is made again in the next one.
    disconnect(contextGone_);
    contextGone_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        makeCurrent();
        releaseGL();
        doneCurrent();
    });

    const QByteArray prelude = shaderPrelude(context());
    auto build = [&](const char* fragment) {
        auto program = std::make_unique<QOpenGLShaderProgram>();
        program->addShaderFromSourceCode(QOpenGLShader::Vertex, prelude + vertexShader);
        program->addShaderFromSourceCode(QOpenGLShader::Fragment, prelude + fragment);
        program->bindAttributeLocation("unit", 0);
        if (!program->link()) {
            Log::info("Videoansicht: Shader lässt sich nicht übersetzen: " + program->log().toStdString());
            return std::unique_ptr<QOpenGLShaderProgram>();
        }
        return program;
    };
    pictureProgram_ = build(pictureShader);
    cursorProgram_ = build(cursorShader);
    if (!pictureProgram_ || !cursorProgram_) return;

    vao_ = std::make_unique<QOpenGLVertexArrayObject>();
    vao_->create();
    QOpenGLVertexArrayObject::Binder bindVao(vao_.get());
    quad_ = std::make_unique<QOpenGLBuffer>(QOpenGLBuffer::VertexBuffer);
    quad_->create();
    quad_->bind();
    quad_->allocate(unitSquare, sizeof unitSquare);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    quad_->release();

    glGenTextures(3, planes_.data());
    glGenTextures(1, &cursorTexture_);
    for (unsigned t : {planes_[0], planes_[1], planes_[2], cursorTexture_}) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    layerImageChanged_ = !layerImage_.isNull();
    glReady_ = true;
}

void VideoView::releaseGL() {
    if (!glReady_) return;
    glDeleteTextures(3, planes_.data());
    glDeleteTextures(1, &cursorTexture_);
    planes_ = {};
    cursorTexture_ = 0;
    quad_.reset();
    vao_.reset();
    pictureProgram_.reset();
    cursorProgram_.reset();
    picture_.reset();
    glReady_ = false;
}

bool VideoView::upload(const VideoFrame& frame) {
    const PlaneLayout layout = layoutOf(frame.format);
    const int chromaWidth = (frame.width + 1) / 2, chromaHeight = (frame.height + 1) / 2;
    if (frame.width <= 0 || frame.height <= 0) return false;
    for (int i = 0; i < layout.count; ++i) {
        const int components = i > 0 && layout.interleaved ? 2 : 1;
        const int texel = components * layout.bytes;
        const int w = i == 0 ? frame.width : chromaWidth;
        const auto& p = frame.planes[std::size_t(i)];
        // Rows are handed to GL as a whole number of texels.
        if (!p.data || p.stride < w * texel || p.stride % texel != 0) {
            if (!warnedBadFrame_) {
                warnedBadFrame_ = true;
                Log::info("Videoansicht: Bild mit unbrauchbaren Ebenen verworfen");
            }
            return false;
        }
    }

    const bool reallocate = !picture_ || picture_->format != frame.format || picture_->width != frame.width ||
                            picture_->height != frame.height;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < layout.count; ++i) {
        const int components = i > 0 && layout.interleaved ? 2 : 1;
        const int w = i == 0 ? frame.width : chromaWidth;
        const int h = i == 0 ? frame.height : chromaHeight;
        const auto& p = frame.planes[std::size_t(i)];
        // 16-bit textures for 10-bit pictures, so no bit is lost on the way.
        const GLenum internal = layout.bytes == 1 ? (components == 1 ? GL_R8 : GL_RG8)
                                                  : (components == 1 ? GL_R16 : GL_RG16);
        const GLenum format = components == 1 ? GL_RED : GL_RG;
        const GLenum type = layout.bytes == 1 ? GL_UNSIGNED_BYTE : GL_UNSIGNED_SHORT;
        glBindTexture(GL_TEXTURE_2D, planes_[std::size_t(i)]);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, p.stride / (components * layout.bytes));
        if (reallocate)
            glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, p.data);
        else
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, type, p.data);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    picture_ = PictureState{frame.format, frame.width, frame.height,
                            ColorConversion::of(frame.format, frame.matrix, frame.fullRange)};
    return true;
}

void VideoView::uploadCursor() {
    layerImageChanged_ = false;
    if (layerImage_.isNull()) return;
    glBindTexture(GL_TEXTURE_2D, cursorTexture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, int(layerImage_.bytesPerLine() / 4));
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, layerImage_.width(), layerImage_.height(), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, layerImage_.constBits());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    cursorTextureSize_ = {double(layerImage_.width()), double(layerImage_.height())};
}

void VideoView::paintGL() {
    auto frame = frames_->take();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (!glReady_) return;
    if (frame && frame->blank()) {
        picture_.reset();
        ++picturesShown_;
    } else if (frame && upload(*frame)) {
        ++picturesShown_;
    }
    if (layerImageChanged_) uploadCursor();

    const double w = width(), h = height();
    auto clipRect = [&](const Rect& r) {
        return QVector4D(float(2 * r.x / w - 1), float(2 * r.y / h - 1), float(2 * r.width / w),
                         float(2 * r.height / h));
    };
    QOpenGLVertexArrayObject::Binder bindVao(vao_.get());

    if (picture_) {
        // The picture keeps its own proportions, as decoded.
        const Rect r = aspectFit({double(picture_->width), double(picture_->height)}, {0, 0, w, h});
        const PlaneLayout layout = layoutOf(picture_->format);
        const double cw = (picture_->width + 1) / 2, ch = (picture_->height + 1) / 2;
        pictureProgram_->bind();
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + unsigned(i));
            glBindTexture(GL_TEXTURE_2D, planes_[std::size_t(i < layout.count ? i : 0)]);
        }
        glActiveTexture(GL_TEXTURE0);
        pictureProgram_->setUniformValue("planeY", 0);
        pictureProgram_->setUniformValue("planeU", 1);
        pictureProgram_->setUniformValue("planeV", 2);
        pictureProgram_->setUniformValue("interleaved", layout.interleaved);
        // Chroma samples sit level with every other luma column's left
        // edge (the H.264 and HEVC default) and midway between rows.
        pictureProgram_->setUniformValue("chromaScale", QVector2D(float(picture_->width / 2.0 / cw),
                                                                  float(picture_->height / 2.0 / ch)));
        pictureProgram_->setUniformValue("chromaOffset", QVector2D(float(0.25 / cw), 0.0f));
        const auto& c = picture_->colour;
        glUniformMatrix3fv(pictureProgram_->uniformLocation("yuvToRgb"), 1, GL_TRUE, c.matrix.data());
        pictureProgram_->setUniformValue("offset", QVector3D(c.offset[0], c.offset[1], c.offset[2]));
        pictureProgram_->setUniformValue("rect", clipRect(r));
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        pictureProgram_->release();
    }

    if (!layer_.hidden && layer_.frame && cursorTextureSize_.width > 0) {
        // The picture keeps its proportions inside the layer's frame.
        const Rect r = aspectFit(cursorTextureSize_, *layer_.frame);
        glEnable(GL_BLEND);
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        cursorProgram_->bind();
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, cursorTexture_);
        cursorProgram_->setUniformValue("image", 0);
        cursorProgram_->setUniformValue("rect", clipRect(r));
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        cursorProgram_->release();
        glDisable(GL_BLEND);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace quorvel
