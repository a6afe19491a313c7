#include "widgets/qr_code.h"

#include <QPainter>
#include <memory>
#include <qrencode.h>

namespace {

constexpr int kQuietZone = 4;

void paintMatrix(QPainter &painter, const QrMatrix &matrix, const QRectF &square, const QColor &dark,
                 const QColor &light)
{
    painter.fillRect(square, light);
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
    std::unique_ptr<QRcode, void (*)(QRcode *)> code(
        QRcode_encodeData(int(data.size()), reinterpret_cast<const unsigned char *>(data.constData()), 0, QR_ECLEVEL_M),
        QRcode_free);
    if (!code || code->width <= 0)
        return std::nullopt;
    QrMatrix matrix;
    matrix.size = code->width;
    matrix.dark.resize(size_t(code->width) * size_t(code->width));
    for (size_t i = 0; i < matrix.dark.size(); ++i)
        matrix.dark[i] = (code->data[i] & 1) != 0;
    return matrix;
}

QImage renderQrImage(const QString &text, int side, const QColor &dark, const QColor &light)
{
    const std::optional<QrMatrix> matrix = encodeQr(text);
    if (!matrix || side <= 0)
        return QImage();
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
    _matrix = encodeQr(text);
    update();
}

void QrCodeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const int side = qMin(width(), height());
    const QRectF square((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    if (!_matrix) {
        painter.fillRect(square, Qt::white);
        return;
    }
    paintMatrix(painter, *_matrix, square, Qt::black, Qt::white);
}
