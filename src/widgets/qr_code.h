// QR codes: encoding text with libqrencode and a widget that paints the code
// on a white square with a quiet zone.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

struct QrMatrix {
    int size = 0;                 // modules per side
    std::vector<bool> dark;       // row-major, size * size

    bool isDark(int x, int y) const { return dark[size_t(y) * size_t(size) + size_t(x)]; }
};

// Byte-mode UTF-8, error correction level M. Nothing for empty or too long text.
std::optional<QrMatrix> encodeQr(const QString &text);

// The code drawn in `side`×`side` pixels with a 4-module quiet zone; a null
// image when the text cannot be encoded.
QImage renderQrImage(const QString &text, int side, const QColor &dark = Qt::black,
                     const QColor &light = Qt::white);

class QrCodeView : public QWidget {
    Q_OBJECT
public:
    explicit QrCodeView(QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const { return _text; }
    bool hasCode() const { return _matrix.has_value(); }

    QSize sizeHint() const override { return QSize(220, 220); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text;
    std::optional<QrMatrix> _matrix;
};
