// Lays its children out left to right and wraps to a new row when they do not fit.
#pragma once

#include <QList>
#include <QWidget>

class WrapRow : public QWidget {
    Q_OBJECT
public:
    explicit WrapRow(int spacing, QWidget *parent = nullptr);
    void add(QWidget *child);
    // Each row centred in the width instead of starting at the left.
    void setRowsCentred(bool centred);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return place(width, false); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Places the children again (after one of them changed its size).
    void relayout();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int place(int width, bool apply) const;

    int _spacing;
    bool _centred = false;
    QList<QWidget *> _children;
};
