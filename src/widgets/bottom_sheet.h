// A modal panel that slides up over the lower part of the window. A scrim
// covers the rest; a click on the scrim or Escape dismisses it.
#pragma once

#include <QPointer>
#include <QWidget>

class BottomSheet : public QWidget {
    Q_OBJECT
public:
    // Opens over `context`'s window and takes ownership of `content`. The panel
    // is as tall as the content asks, at most `maxHeightFraction` of the window.
    static BottomSheet *open(QWidget *context, QWidget *content, const QString &objectName,
                             double maxHeightFraction = 0.68);

    struct Options {
        double maxHeightFraction = 0.68;
        int maxPanelWidth = 0;   // 0: the window's width; otherwise centred and at most this wide
        bool fillHeight = false; // the panel always takes maxHeightFraction of the window
    };
    static BottomSheet *open(QWidget *context, QWidget *content, const QString &objectName, Options options);

    QWidget *panel() const { return _panel; }
    QWidget *content() const { return _content; }

    // Hides the sheet and deletes it later; `dismissed` fires once.
    void dismiss();
    // Places the panel again, after its content asked for another height.
    void updatePlacement() { place(false); }

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    BottomSheet(QWidget *window, Options options);
    void place(bool animate);
    int panelHeight() const;

    QWidget *_panel = nullptr;
    QWidget *_content = nullptr;
    Options _options;
    bool _dismissed = false;
    QPointer<QObject> _slide; // the opening animation while it runs
};
