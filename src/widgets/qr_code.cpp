/*
 * Turns text into a QR module matrix and paints it, either into an image or inside a widget.
 * Encoding goes through encodeQr, which fetches the libqrencode functions on first need and copies
 * the result into a QrMatrix. Both drawing routes then hand that matrix to paintMatrix. The widget
 * encodes when its text changes and keeps the matrix, so a repaint never runs the encoder.
 */
#include "widgets/qr_code.h"

#include <QPainter>
#include <memory>
#include <qrencode.h>

#ifdef VELINOR_QRENCODE_AT_RUNTIME
#include <QtGlobal>
#include <dlfcn.h>
#endif

namespace {

// The encoder's two entry points. Where libqrencode is loaded at run time it
// is opened on the first code: the first screen shows none, and the loader
// maps one library fewer at start-up.
struct QrEncoder {
    decltype(&QRcode_encodeData) encodeData = nullptr;
    decltype(&QRcode_free) free = nullptr;
};

const QrEncoder &qrEncoder()
{
    // Runs once per process, and a failed load is kept too: later calls get the same empty encoder
    // without another attempt.
    static const QrEncoder encoder = [] {
        QrEncoder loaded;
#ifdef VELINOR_QRENCODE_AT_RUNTIME
        // Never closed: the codes made keep using it.
        void *library = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            qWarning("libqrencode.so.4 not loaded: %s", ::dlerror());
            return loaded;
        }
        loaded.encodeData = reinterpret_cast<decltype(&QRcode_encodeData)>(::dlsym(library, "QRcode_encodeData"));
        loaded.free = reinterpret_cast<decltype(&QRcode_free)>(::dlsym(library, "QRcode_free"));
        if (!loaded.encodeData || !loaded.free) {
            qWarning("libqrencode.so.4 lacks its entry points");
            // Both pointers or neither, because encodeQr tests only encodeData before it uses
            // both.
            loaded = QrEncoder();
        }
#else
        loaded.encodeData = &QRcode_encodeData;
        loaded.free = &QRcode_free;
#endif
        return loaded;
    }();
    return encoder;
}

constexpr int kQuietZone = 4;

void paintMatrix(QPainter &painter, const QrMatrix &matrix, const QRectF &square, const QColor &dark,
                 const QColor &light)
{
    // The light fill also forms the quiet zone, since only dark modules are drawn after it.
    painter.fillRect(square, light);
    // A 21-module code spans 29 units with its margins; on a 290-pixel square each unit is 10
    // pixels and the first module starts at 40.
    const int modules = matrix.size + 2 * kQuietZone;
    const double unit = square.width() / modules;
    painter.setPen(Qt::NoPen);
    painter.setBrush(dark);
    for (int y = 0; y < matrix.size; ++y) {
        for (int x = 0; x < matrix.size; ++x) {
            if (!matrix.isDark(x, y))
                continue;
            // Cells overlap by a hair so no seams show between neighbours.
            painter.drawRect(QRectF(square.left() + (x + kQuietZone) * unit, square.top() + (y + kQuietZone) * unit,
                                    unit + 0.05, unit + 0.05));
        }
    }
}

} // namespace

std::optional<QrMatrix> encodeQr(const QString &text)
{
    const QByteArray data = text.toUtf8();
    if (data.isEmpty())
        return std::nullopt;
    const QrEncoder &encoder = qrEncoder();
    if (!encoder.encodeData)
        return std::nullopt;
    // Version 0 lets the library pick the smallest symbol that fits. The library's own free
    // function is the deleter, so each later return releases the code.
    std::unique_ptr<QRcode, void (*)(QRcode *)> code(
        encoder.encodeData(int(data.size()), reinterpret_cast<const unsigned char *>(data.constData()), 0, QR_ECLEVEL_M),
        encoder.free);
    if (!code || code->width <= 0)
        return std::nullopt;
    QrMatrix matrix;
    matrix.size = code->width;
    matrix.dark.resize(size_t(code->width) * size_t(code->width));
    // Only the lowest bit of each byte tells dark from light; the higher bits describe the
    // module's role.
    for (size_t i = 0; i < matrix.dark.size(); ++i)
        matrix.dark[i] = (code->data[i] & 1) != 0;
    return matrix;
}

QImage renderQrImage(const QString &text, int side, const QColor &dark, const QColor &light)
{
    const std::optional<QrMatrix> matrix = encodeQr(text);
    if (!matrix || side <= 0)
        return QImage();
    // The pixels start uninitialised, but paintMatrix fills the whole square first.
    QImage image(side, side, QImage::Format_RGB32);
    QPainter painter(&image);
    paintMatrix(painter, *matrix, QRectF(0, 0, side, side), dark, light);
    return image;
}

QrCodeView::QrCodeView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("qrCode"));
    setMinimumSize(120, 120);
}

void QrCodeView::setText(const QString &text)
{
    if (text == _text)
        return;
    _text = text;
    // Empty when encoding fails; paintEvent then shows a plain white square.
    _matrix = encodeQr(text);
    update();
}

void QrCodeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const int side = qMin(width(), height());
    // Centres the largest square that fits: a 300×200 widget gets side 200 at left 50.
    const QRectF square((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    if (!_matrix) {
        painter.fillRect(square, Qt::white);
        return;
    }
    paintMatrix(painter, *_matrix, square, Qt::black, Qt::white);
}
