/*
 * Draws decoded pictures and overlay images into a window with OpenGL. A picture comes in through
 * take(), which copies its planes into two textures, and stays there until a later one replaces it
 * or a blank one drops it, so draw() can run many times for one picture. Both entry points first
 * go through makeCurrent(), which creates the context and its resources on first use and reports
 * failure as a text, with no value meaning success. The textures, the picture's description and
 * the remembered luma filter belong together: the description is set only once the textures hold
 * matching data, and draw() relies on that.
 */
#include "session/GlDrawing.h"

#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QVector2D>
#include <QVector3D>
#include <QVector4D>
#include <QWindow>

#include <cmath>
#include <mutex>

#include "base/Log.h"

namespace quorvel {

namespace {

// How a pixel format lies in memory. A 10-bit sample takes 2 bytes, so p010 with its interleaved
// second plane has texels of 2 * 2 = 4 bytes there, where nv12 has 2.
struct PlaneLayout {
    int count;         // planes
    int bytes;         // per sample component
    bool interleaved;  // Cb and Cr share the second plane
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

// The version line has to come before all other shader text, so it is put in front of the shared
// sources here. These use in, out and texture(), which desktop GLSL knows from 1.30 on; GLSL ES
// also needs a default float precision in fragment shaders.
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

// The picture's: the chroma coordinates too, interpolated between the
// corners rather than worked out again for every pixel.
constexpr const char* pictureVertexShader = R"(
in vec2 unit;
uniform vec4 rect;
uniform vec2 chromaScale;
uniform vec2 chromaOffset;
out vec2 uv;
out vec2 chromaUv;
void main() {
    uv = vec2(unit.x, 1.0 - unit.y);
    chromaUv = uv * chromaScale + chromaOffset;
    gl_Position = vec4(rect.xy + unit * rect.zw, 0.0, 1.0);
}
)";

// The window's colour buffer holds 8-bit values, which clamps what the
// conversion gives beyond 0 and 1 on the way in.
constexpr const char* pictureShader = R"(
in vec2 uv;
in vec2 chromaUv;
uniform sampler2D planeY;
uniform sampler2D planeCbCr;
uniform mat3 yuvToRgb;
uniform vec3 offset;
out vec4 fragColor;
void main() {
    float y = texture(planeY, uv).r;
    vec2 cbcr = texture(planeCbCr, chromaUv).rg;
    fragColor = vec4(yuvToRgb * vec3(y, cbcr) + offset, 1.0);
}
)";

// Cursor and status pictures are premultiplied.
constexpr const char* imageShader = R"(
in vec2 uv;
uniform sampler2D image;
out vec4 fragColor;
void main() {
    fragColor = texture(image, uv);
}
)";

// Corners in triangle-strip order: (0,0), (1,0), (0,1), (1,1). Four vertices give two triangles
// that share the diagonal, and the `rect` uniform stretches them to the wanted place.
constexpr float unitSquare[] = {0, 0, 1, 0, 0, 1, 1, 1};

// Set on the main thread, read on the drawing's.
std::mutex failureLock;
std::optional<std::string> failureWhy;

// Returns a copy made under the lock, so the caller holds no reference to a text that another
// thread may replace.
std::optional<std::string> failureForTesting() {
    std::lock_guard guard(failureLock);
    return failureWhy;
}

}  // namespace

// The reason is shared by the whole process: it makes draw() fail in every instance, before the
// context is touched. take() does not look at it.
void GlDrawing::failForTesting(std::optional<std::string> why) {
    std::lock_guard guard(failureLock);
    failureWhy = std::move(why);
}

GlDrawing::GlDrawing(QWindow* window) : window_(window), format_(window->requestedFormat()) {}

// GL names can only be deleted while their context is current, hence the attempt to make it so
// first. If that fails, tearDown() is skipped and the members are merely destroyed.
GlDrawing::~GlDrawing() {
    if (context_ && ready_ && context_->makeCurrent(window_)) {
        tearDown();
        context_->doneCurrent();
    }
}

// Creation is tried once. If create() fails, the context object stays and later calls find it
// invalid; if setUp() fails, ready_ stays false and later calls end at the missing shaders. The GL
// functions are resolved right after the context first becomes current, because setUp() already
// calls them.
std::optional<std::string> GlDrawing::makeCurrent() {
    if (!context_) {
        context_ = std::make_unique<QOpenGLContext>();
        context_->setFormat(format_);
        if (!context_->create()) return std::string("kein OpenGL-Kontext");
        if (!context_->makeCurrent(window_)) return std::string("der OpenGL-Kontext lässt sich nicht aktivieren");
        initializeOpenGLFunctions();
        return setUp();
    }
    if (!context_->isValid()) return std::string("der OpenGL-Kontext ist verloren");
    if (!context_->makeCurrent(window_)) return std::string("der OpenGL-Kontext lässt sich nicht aktivieren");
    if (!ready_) return std::string("die Shader fehlen");
    return std::nullopt;
}

std::optional<std::string> GlDrawing::setUp() {
    const QByteArray prelude = shaderPrelude(context_.get());
    std::string failure;
    auto build = [&](const char* vertex, const char* fragment) {
        auto program = std::make_unique<QOpenGLShaderProgram>();
        program->addShaderFromSourceCode(QOpenGLShader::Vertex, prelude + vertex);
        program->addShaderFromSourceCode(QOpenGLShader::Fragment, prelude + fragment);
        // The location takes effect at link time, so it must be bound before link(). Both programs
        // use 0, which lets them share one vertex array.
        program->bindAttributeLocation("unit", 0);
        if (!program->link()) {
            failure = "Shader lässt sich nicht übersetzen: " + program->log().toStdString();
            return std::unique_ptr<QOpenGLShaderProgram>();
        }
        return program;
    };
    pictureProgram_ = build(pictureVertexShader, pictureShader);
    imageProgram_ = build(vertexShader, imageShader);
    // There is room for one message: when both programs fail, the second one's log is returned.
    if (!pictureProgram_ || !imageProgram_) return failure;

    vao_ = std::make_unique<QOpenGLVertexArrayObject>();
    vao_->create();
    // While bound, the vertex array records the attribute setup together with the buffer it reads
    // from. That is why the buffer can be released below and draw() binds nothing but the vertex
    // array.
    QOpenGLVertexArrayObject::Binder bindVao(vao_.get());
    quad_ = std::make_unique<QOpenGLBuffer>(QOpenGLBuffer::VertexBuffer);
    quad_->create();
    quad_->bind();
    quad_->allocate(unitSquare, sizeof unitSquare);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    quad_->release();

    glGenTextures(2, planes_.data());
    for (unsigned t : planes_) setFilters(t);
    glBindTexture(GL_TEXTURE_2D, 0);
    ready_ = true;
    return std::nullopt;
}

void GlDrawing::tearDown() {
    glDeleteTextures(2, planes_.data());
    for (const ImageTexture& t : layers_) glDeleteTextures(1, &t.id);
    planes_ = {};
    layers_.clear();
    quad_.reset();
    vao_.reset();
    pictureProgram_.reset();
    imageProgram_.reset();
    chroma_ = {};
    // Must match the filter of newly made textures, which setFilters() sets to linear; otherwise
    // draw() would believe the luma filter is already right and not set it.
    lumaNearest_ = false;
    picture_.reset();
    ready_ = false;
}

// A blank frame only forgets the picture, so the next draw() clears the whole window; no context
// is needed for that. On false, an earlier picture stays in place. A context failure gives no
// reason here, but draw() reports one when it meets the failure itself.
bool GlDrawing::take(const VideoFrame& frame) {
    if (frame.blank()) {
        picture_.reset();
        return true;
    }
    if (makeCurrent()) return false;
    return upload(frame);
}

template <class Sample>
void GlDrawing::interleave(const VideoFrame::Plane& cb, const VideoFrame::Plane& cr, int width, int height,
                           int channels) {
    static_assert(sizeof(Sample) <= sizeof(chroma_[0]));
    // The buffer counts in 16-bit elements, so the byte size is rounded up: 3 x 1 chroma samples
    // in 4 channels of 8 bits are 12 bytes, or 6 elements. Multiplying as size_t keeps large
    // pictures from overflowing int.
    const std::size_t samples = std::size_t(width) * std::size_t(height) * std::size_t(channels);
    // The shader reads the first two channels only; the others stay as they are.
    chroma_.resize((samples * sizeof(Sample) + sizeof(chroma_[0]) - 1) / sizeof(chroma_[0]));
    auto* out = reinterpret_cast<Sample*>(chroma_.data());
    for (int y = 0; y < height; ++y) {
        // Strides are in bytes, so the row's start is worked out on the byte pointer before the
        // cast. Cb and Cr may have different strides; the output rows are packed without gaps.
        const auto* b = reinterpret_cast<const Sample*>(cb.data + std::ptrdiff_t(y) * cb.stride);
        const auto* r = reinterpret_cast<const Sample*>(cr.data + std::ptrdiff_t(y) * cr.stride);
        for (int x = 0; x < width; ++x) {
            out[channels * x] = b[x];
            out[channels * x + 1] = r[x];
        }
        out += channels * width;
    }
}

bool GlDrawing::upload(const VideoFrame& frame) {
    const PlaneLayout layout = layoutOf(frame.format);
    // Chroma is halved in both directions and rounded up, so an odd last column or row still has
    // its sample: a width of 1921 gives 961.
    const int chromaWidth = (frame.width + 1) / 2, chromaHeight = (frame.height + 1) / 2;
    if (frame.width <= 0 || frame.height <= 0) return false;
    for (int i = 0; i < layout.count; ++i) {
        const int components = i > 0 && layout.interleaved ? 2 : 1;
        // For p010 at width 1920 a chroma texel has 4 bytes and a row needs 960 * 4 = 3840. A
        // stride of 3842 is long enough but refused, since 3842 % 4 = 2 and GL's row length cannot
        // express half a texel.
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

    // glTexSubImage2D needs storage of the same size and format, which the current picture vouches
    // for. After a blank frame there is none, so storage is allocated anew. A change of colour
    // matrix or range alone keeps the storage.
    const bool reallocate = !picture_ || picture_->format != frame.format || picture_->width != frame.width ||
                            picture_->height != frame.height;
    // Cb and Cr go to the graphics card as one texture, also where the
    // decoder keeps them apart: one filtered fetch a pixel instead of two,
    // and on a software renderer the fetches are most of a drawing. 8-bit
    // pairs travel as four channels, which llvmpipe filters faster than two.
    VideoFrame::Plane chroma = frame.planes[1];
    int chromaChannels = 2;
    if (!layout.interleaved) {
        if (layout.bytes == 1) {
            chromaChannels = 4;
            interleave<std::uint8_t>(frame.planes[1], frame.planes[2], chromaWidth, chromaHeight, chromaChannels);
        } else {
            interleave<std::uint16_t>(frame.planes[1], frame.planes[2], chromaWidth, chromaHeight, chromaChannels);
        }
        chroma = {reinterpret_cast<const std::uint8_t*>(chroma_.data()), chromaWidth * chromaChannels * layout.bytes};
    }
    // GL rounds each row up to this alignment, 4 by default: rows of 1922 one-byte texels would be
    // read as 1924 bytes apart and the picture would shear.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 2; ++i) {
        const int components = i == 0 ? 1 : chromaChannels;
        const int w = i == 0 ? frame.width : chromaWidth;
        const int h = i == 0 ? frame.height : chromaHeight;
        const VideoFrame::Plane& p = i == 0 ? frame.planes[0] : chroma;
        // 16-bit textures for 10-bit pictures, so no bit is lost on the way.
        const GLenum internal = layout.bytes == 1
                                    ? (components == 1 ? GL_R8 : components == 2 ? GL_RG8 : GL_RGBA8)
                                    : (components == 1 ? GL_R16 : GL_RG16);
        const GLenum format = components == 1 ? GL_RED : components == 2 ? GL_RG : GL_RGBA;
        const GLenum type = layout.bytes == 1 ? GL_UNSIGNED_BYTE : GL_UNSIGNED_SHORT;
        glBindTexture(GL_TEXTURE_2D, planes_[std::size_t(i)]);
        // The row length is in texels, not bytes, and lets GL skip the padding: an nv12 chroma
        // stride of 2048 bytes becomes 1024 pairs.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, p.stride / (components * layout.bytes));
        if (reallocate)
            glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, p.data);
        else
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, type, p.data);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    // Set last, so that a frame refused above leaves the former picture and its description
    // untouched.
    picture_ = PictureState{frame.format, frame.width, frame.height,
                            ColorConversion::of(frame.format, frame.matrix, frame.fullRange)};
    return true;
}

// The default minifying filter expects mipmaps, which these textures never get; they would count
// as incomplete and not sample properly. Clamping keeps filtering at a border from mixing in the
// opposite edge.
void GlDrawing::setFilters(unsigned texture) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void GlDrawing::uploadImage(ImageTexture& texture, const QImage& given) {
    if (given.cacheKey() == texture.key) return;
    // The key of the given image is kept, not that of the converted one: a conversion makes a new
    // image with its own key, and the comparison above would then miss every time.
    texture.key = given.cacheKey();
    texture.size = given.size();
    // The texture takes RGBA bytes; a layer in the raster engine's own
    // format is converted here, once for each new image.
    const bool rgba = given.format() == QImage::Format_RGBA8888_Premultiplied ||
                      given.format() == QImage::Format_RGBX8888;
    const QImage image = rgba ? given : given.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    glBindTexture(GL_TEXTURE_2D, texture.id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, int(image.bytesPerLine() / 4));
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width(), image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.constBits());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void GlDrawing::drawImage(const ImageTexture& texture, const QRectF& rect, QSize size) {
    const double w = size.width(), h = size.height();
    imageProgram_->bind();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.id);
    imageProgram_->setUniformValue("image", 0);
    // Window coordinates run downwards, clip space upwards from -1 to 1, so the lower edge gives
    // the start. In a window 100 high, a layer with y 10 and height 20 ends at 30: it starts at 1
    // - 0.6 = 0.4 and is 0.4 high, up to 0.8.
    imageProgram_->setUniformValue("rect", QVector4D(float(2 * rect.x() / w - 1), float(1 - 2 * rect.bottom() / h),
                                                     float(2 * rect.width() / w), float(2 * rect.height() / h)));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    imageProgram_->release();
}

std::optional<std::string> GlDrawing::draw(const Overlay& overlay) {
    if (auto why = failureForTesting()) return why;
    if (auto failure = makeCurrent()) return failure;
    const double ratio = overlay.pixelRatio;
    const double w = overlay.size.width(), h = overlay.size.height();
    // Nothing is drawn or swapped, and it counts as success. This also keeps zero out of the
    // divisions below.
    if (overlay.size.isEmpty()) return std::nullopt;
    const int pw = int(std::lround(w * ratio)), ph = int(std::lround(h * ratio));
    glViewport(0, 0, pw, ph);
    glClearColor(0, 0, 0, 1);
    QOpenGLVertexArrayObject::Binder bindVao(vao_.get());

    if (!picture_) {
        glClear(GL_COLOR_BUFFER_BIT);
    } else {
        // The picture keeps its own proportions, as decoded.
        const Rect r = aspectFit({double(picture_->width), double(picture_->height)}, {0, 0, w, h});
        // Only the bars around it are cleared; the picture covers the rest,
        // drawn on the same whole pixels.
        const PixelEdges e = pixelEdges(r, ratio);
        const int left = e.left, right = e.right, bottom = e.bottom, top = e.top;
        // Edges count from the bottom left, as glScissor does. With left 0, right 1920, bottom 60,
        // top 1140 and a height of 1200, the side bars have no width and are skipped, leaving two
        // bars of 60 rows. The scissor is needed because glClear ignores the viewport.
        const QRect bars[] = {{0, 0, left, ph}, {right, 0, pw - right, ph}, {left, 0, right - left, bottom},
                              {left, top, right - left, ph - top}};
        glEnable(GL_SCISSOR_TEST);
        for (const QRect& bar : bars) {
            if (bar.width() <= 0 || bar.height() <= 0) continue;
            glScissor(bar.x(), bar.y(), bar.width(), bar.height());
            glClear(GL_COLOR_BUFFER_BIT);
        }
        glDisable(GL_SCISSOR_TEST);

        const double cw = (picture_->width + 1) / 2, ch = (picture_->height + 1) / 2;
        QOpenGLShaderProgram& program = *pictureProgram_;
        program.bind();
        for (int i = 0; i < 2; ++i) {
            glActiveTexture(GL_TEXTURE0 + unsigned(i));
            glBindTexture(GL_TEXTURE_2D, planes_[std::size_t(i)]);
        }
        // A picture shown pixel for pixel samples each luma texel at its
        // centre, where filtering would only cost time and give the same.
        const bool oneToOne = e.width() == picture_->width && e.height() == picture_->height;
        // The filter is stored in the texture and survives uploads, so it is changed only when the
        // case flips. The luma texture is already bound to unit 0 here; the loop above left unit 1
        // active.
        if (oneToOne != lumaNearest_) {
            glActiveTexture(GL_TEXTURE0);
            const GLint filter = oneToOne ? GL_NEAREST : GL_LINEAR;
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
            lumaNearest_ = oneToOne;
        }
        glActiveTexture(GL_TEXTURE0);
        program.setUniformValue("planeY", 0);
        program.setUniformValue("planeCbCr", 1);
        // Chroma samples sit level with every other luma column's left
        // edge (the H.264 and HEVC default) and midway between rows.
        program.setUniformValue("chromaScale", QVector2D(float(picture_->width / 2.0 / cw),
                                                                  float(picture_->height / 2.0 / ch)));
        // Example with width 1920, so 960 chroma columns and scale 1: the centre of luma column 0
        // lies at 0.25 chroma texels, and the offset moves it to 0.5, the centre of chroma column
        // 0. Column 2 lands on 1.5 likewise. Rows need no offset: rows 0 and 1 fall at 0.25 and
        // 0.75, either side of the centre.
        program.setUniformValue("chromaOffset", QVector2D(float(0.25 / cw), 0.0f));
        const auto& c = picture_->colour;
        // GL_TRUE transposes on upload: the matrix is stored row by row, while GLSL keeps columns.
        glUniformMatrix3fv(program.uniformLocation("yuvToRgb"), 1, GL_TRUE, c.matrix.data());
        program.setUniformValue("offset", QVector3D(c.offset[0], c.offset[1], c.offset[2]));
        program.setUniformValue("rect", QVector4D(float(2.0 * left / pw - 1), float(2.0 * bottom / ph - 1),
                                                  float(2.0 * e.width() / pw), float(2.0 * e.height() / ph)));
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        program.release();
        // Counting down leaves unit 0 active, so that later binds made without choosing a unit, as
        // in uploadImage(), land there.
        for (int i = 1; i >= 0; --i) {
            glActiveTexture(GL_TEXTURE0 + unsigned(i));
            glBindTexture(GL_TEXTURE_2D, 0);
        }
    }

    if (!overlay.layers.empty()) {
        glEnable(GL_BLEND);
        // Premultiplied colours are added as they are: half-transparent white is stored as 0.5,
        // and over 0.4 it gives 0.5 + 0.4 * 0.5 = 0.7.
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        // Textures belong to layer positions and are only ever added, so a shorter overlay later
        // keeps the spare ones for reuse.
        while (layers_.size() < overlay.layers.size()) {
            ImageTexture texture;
            glGenTextures(1, &texture.id);
            setFilters(texture.id);
            layers_.push_back(texture);
        }
        for (std::size_t i = 0; i < overlay.layers.size(); ++i) {
            const OverlayLayer& layer = overlay.layers[i];
            // A null image keeps its position, so the layers after it still meet their own
            // textures and need no new upload.
            if (layer.image.isNull()) continue;
            uploadImage(layers_[i], layer.image);
            drawImage(layers_[i], layer.rect, overlay.size);
        }
        glDisable(GL_BLEND);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    // The back buffer's content is not guaranteed after a swap, which is why each drawing covers
    // the whole window again.
    context_->swapBuffers(window_);
    return std::nullopt;
}

}  // namespace quorvel
