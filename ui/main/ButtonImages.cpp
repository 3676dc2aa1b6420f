/*
 * Draws each ButtonPicture with QPainter in a 16 x 16 unit space that is scaled for larger images,
 * so one set of drawing code serves both scales. The grey form is derived pixel by pixel from the
 * drawn image. PictureEngine is the QIcon engine behind ButtonIcon. It draws each of four forms
 * (enabled or disabled, scale 1 or 2) only when it is first asked for, caches it, and scales it to
 * the requested size.
 */
#include "ui/main/ButtonImages.h"

#include <algorithm>

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// Shared by the Play picture and the outer line of frame().
const QColor outline(0x30, 0x30, 0x30);

// Drawn before the hand in GoPrevB and GoNextB, so the hand lies on top of it.
void redSquare(QPainter& p) {
    p.setPen(QPen(QColor(0x90, 0x00, 0x00), 1));
    p.setBrush(QColor(0xe0, 0x20, 0x20));
    p.drawRect(QRectF(0.5, 0.5, 15, 15));
}

// A yellow hand in a black sleeve with a cyan cuff, index finger to the left.
void hand(QPainter& p) {
    const QColor skinEdge(0x6a, 0x48, 0x00);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRect(QRectF(12, 5, 4, 7));
    p.setPen(QPen(QColor(0x00, 0x60, 0x70), 0.6));
    p.setBrush(QColor(0x00, 0xe0, 0xf0));
    p.drawRect(QRectF(10.3, 4.3, 2, 8.4));
    p.setPen(QPen(skinEdge, 0.8));
    p.setBrush(QColor(0xff, 0xd8, 0x20));
    p.drawRoundedRect(QRectF(1, 5.6, 6.5, 2.6), 1.2, 1.2);   // index finger
    p.drawRoundedRect(QRectF(5.4, 5.2, 5.0, 7.0), 1.6, 1.6); // fist
    p.drawLine(QPointF(5.6, 9.6), QPointF(8.4, 9.6));        // curled fingers
    p.drawLine(QPointF(5.8, 11.0), QPointF(8.6, 11.0));
}

// The red line is drawn after the arrowhead, so it runs across it.
void arrowToLeft(QPainter& p) {
    p.setPen(QPen(QColor(0x0b, 0x2f, 0x80), 0.8));
    p.setBrush(QColor(0x1f, 0x66, 0xe0));
    const QPointF tip[] = {{1.5, 8}, {10.5, 1.5}, {10.5, 14.5}};
    p.drawPolygon(tip, 3);
    p.setPen(QPen(QColor(0xe0, 0x00, 0x00), 2.2, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(0.5, 8), QPointF(15.5, 8));
}

// Pause and Resume paint their black marks over this light square.
void frame(QPainter& p) {
    p.setPen(QPen(QColor(0x00, 0xb8, 0xd8), 1.6));
    p.setBrush(QColor(0xf6, 0xf6, 0xf6));
    p.drawRect(QRectF(1.3, 1.3, 13.4, 13.4));
    p.setPen(QPen(outline, 0.6));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.4, 0.4, 15.2, 15.2));
}

// Translating by 16 and scaling x by -1 maps x to 16 - x, so 1.5 becomes 14.5; save and restore
// keep the flip from reaching later drawing.
void mirrored(QPainter& p, void (*draw)(QPainter&)) {
    p.save();
    p.translate(16, 0);
    p.scale(-1, 1);
    draw(p);
    p.restore();
}

// The back with its tab is painted first, and the lighter front covers its lower part: slanted
// when open, square when closed.
void folder(QPainter& p, bool open) {
    p.setPen(QPen(QColor(0x8a, 0x66, 0x00), 0.8));
    p.setBrush(QColor(0xe8, 0xb8, 0x30));
    const QPointF back[] = {{1.5, 3.5}, {6, 3.5}, {7.5, 5}, {14.5, 5}, {14.5, 13.5}, {1.5, 13.5}};
    p.drawPolygon(back, 6);
    p.setBrush(QColor(0xff, 0xdc, 0x60));
    if (open) {
        const QPointF flap[] = {{3.5, 7}, {15.5, 7}, {13.5, 13.5}, {1.5, 13.5}};
        p.drawPolygon(flap, 4);
    } else {
        p.drawRect(QRectF(1.5, 6.5, 13, 7));
    }
}

// There is no default case, so a picture without a case here leaves its image fully transparent.
void paint(QPainter& p, ButtonPicture picture) {
    switch (picture) {
    case ButtonPicture::FolderOpen:
    case ButtonPicture::FolderClosed:
        folder(p, picture == ButtonPicture::FolderOpen);
        break;
    case ButtonPicture::GoStart:
        arrowToLeft(p);
        break;
    case ButtonPicture::GoEnd:
        mirrored(p, arrowToLeft);
        break;
    case ButtonPicture::GoPrevB:
        redSquare(p);
        hand(p);
        break;
    case ButtonPicture::GoPrev:
        hand(p);
        break;
    case ButtonPicture::GoNext:
        mirrored(p, hand);
        break;
    case ButtonPicture::GoNextB:
        redSquare(p);
        mirrored(p, hand);
        break;
    case ButtonPicture::Play: {
        p.setPen(QPen(outline, 0.8));
        p.setBrush(QColor(0x98, 0x98, 0x98));
        p.drawRect(QRectF(1.5, 5.5, 3, 5));
        p.setBrush(QColor(0xc0, 0xc0, 0xc0));
        const QPointF cone[] = {{4.5, 5.5}, {9, 1.8}, {9, 14.2}, {4.5, 10.5}};
        p.drawPolygon(cone, 4);
        p.setPen(QPen(QColor(0xe0, 0x00, 0x00), 1.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(11, 8), QPointF(15.2, 8));
        p.drawLine(QPointF(10.8, 5.4), QPointF(14.6, 2.4));
        p.drawLine(QPointF(10.8, 10.6), QPointF(14.6, 13.6));
        break;
    }
    case ButtonPicture::Stop: {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRect(QRectF(6.9, 2.2, 2.2, 11.6));
        const QPen red(QColor(0xe0, 0x00, 0x00), 2.2, Qt::SolidLine, Qt::FlatCap);
        p.setPen(red);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(8, 8), 6.6, 6.6);
        p.drawLine(QPointF(3.4, 3.4), QPointF(12.6, 12.6));
        break;
    }
    case ButtonPicture::Pause:
        frame(p);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRect(QRectF(4.6, 4, 2.4, 8));
        p.drawRect(QRectF(9, 4, 2.4, 8));
        break;
    case ButtonPicture::Resume: {
        frame(p);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        const QPointF tri[] = {{5.2, 3.8}, {11.8, 8}, {5.2, 12.2}};
        p.drawPolygon(tri, 3);
        break;
    }
    case ButtonPicture::Help: {
        p.setPen(QPen(QColor(0xa8, 0x80, 0x00), 0.8));
        p.setBrush(QColor(0xff, 0xd8, 0x00));
        p.drawEllipse(QPointF(8, 8), 7.3, 7.3);
        QPainterPath q;
        q.moveTo(5.5, 6.2);
        q.cubicTo(5.5, 2.9, 10.6, 2.9, 10.6, 5.9);
        q.cubicTo(10.6, 7.6, 8.1, 7.9, 8.1, 10.1);
        p.setPen(QPen(QColor(0xd8, 0x00, 0x00), 2.0, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawPath(q);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xd8, 0x00, 0x00));
        p.drawEllipse(QPointF(8.1, 12.7), 1.15, 1.15);
        break;
    }
    case ButtonPicture::Defaults: {
        p.setPen(Qt::NoPen);
        // Drawn from the largest radius down, so each smaller disc covers the middle of the one
        // before and leaves rings.
        const struct {
            double r;
            QColor c;
        } rings[] = {{7.4, Qt::black},
                     {6.0, QColor(0xa0, 0xa0, 0xa0)},
                     {4.6, Qt::black},
                     {3.4, QColor(0xc8, 0xc8, 0xc8)},
                     {2.3, QColor(0xff, 0xd8, 0x00)}};
        for (const auto& ring : rings) {
            p.setBrush(ring.c);
            p.drawEllipse(QPointF(8, 8), ring.r, ring.r);
        }
        break;
    }
    }
}

} // namespace

// At scale 2 the image is 32 x 32 pixels, and the painter is scaled so the drawing still uses 16
// units. Setting the pixel ratio to the scale makes Qt lay it out as 16 x 16.
QImage ButtonImage(ButtonPicture picture, int scale) {
    QImage img(16 * scale, 16 * scale, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    paint(p, picture);
    p.end();
    img.setDevicePixelRatio(scale);
    return img;
}

QImage GreyButtonImage(ButtonPicture picture, int scale) {
    // Converted to unpremultiplied ARGB so qGray reads the true colour of semi-transparent pixels.
    QImage img = ButtonImage(picture, scale).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            // Lightened grey: the shapes stay recognisable but clearly inactive.
            const int g = 96 + qGray(line[x]) * 6 / 10;
            line[x] = qRgba(g, g, g, qAlpha(line[x]));
        }
    }
    return img;
}

namespace {

class PictureEngine : public QIconEngine {
  public:
    explicit PictureEngine(ButtonPicture picture) : picture_(picture) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        // Any side over 16 takes scale 2: a 24 x 24 request is drawn at 32 x 32 and scaled down.
        const int scale = std::max(size.width(), size.height()) > 16 ? 2 : 1;
        QPixmap& cached = cache_[mode == QIcon::Disabled][scale - 1];
        if (cached.isNull()) {
            const QImage img = mode == QIcon::Disabled ? GreyButtonImage(picture_, scale)
                                                       : ButtonImage(picture_, scale);
            cached = QPixmap::fromImage(img);
            // A pixel ratio of 1 makes the pixmap's size its pixel size, so the comparison and the
            // scaling below work in pixels.
            cached.setDevicePixelRatio(1);
        }
        if (cached.size() == size) return cached;
        return cached.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        // The rect is given in logical units, so on a 2x screen a 16 x 16 rect asks for 32 x 32
        // pixels; with no device, a ratio of 1 is used.
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, pixmap(rect.size() * dpr, mode, state));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        // 32 is the largest size drawn without scaling up.
        return size.boundedTo(QSize(32, 32));
    }

    // The copy starts with whatever pixmaps are already cached.
    QIconEngine* clone() const override { return new PictureEngine(*this); }

  private:
    ButtonPicture picture_;
    // Null until that form is first asked for.
    QPixmap cache_[2][2]; // [disabled][scale - 1]
};

} // namespace

QIcon ButtonIcon(ButtonPicture picture) {
    // QIcon takes ownership of the engine.
    return QIcon(new PictureEngine(picture));
}
