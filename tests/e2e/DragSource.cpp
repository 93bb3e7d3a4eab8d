// velto_e2e_drag_source FILE: a window a file is dragged out of, as from a file manager, for the
// end-to-end test's drop. The test drives the pointer; a press and a move inside the window
// start a drag of FILE's URL. Prints "ready" once the window is shown, "accepted" when a target
// takes the drag, and "dropped" or "refused" when it ends. Ends when standard input closes.
#include <unistd.h>

#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <cstdio>

namespace {

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

class Source : public QLabel {
public:
    explicit Source(QString file) : file_(std::move(file)) {
        setText(QStringLiteral("Drag me"));
        setAlignment(Qt::AlignCenter);
    }

protected:
    void mousePressEvent(QMouseEvent* e) override { pressedAt_ = e->position().toPoint(); }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (!(e->buttons() & Qt::LeftButton) || dragging_) return;
        if ((e->position().toPoint() - pressedAt_).manhattanLength() <
            QApplication::startDragDistance())
            return;
        dragging_ = true;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(file_)});
        drag->setMimeData(data);
        QObject::connect(drag, &QDrag::actionChanged, this, [](Qt::DropAction action) {
            if (action != Qt::IgnoreAction) say("accepted");
        });
        const auto result = drag->exec(Qt::CopyAction);
        say(result == Qt::IgnoreAction ? "refused" : "dropped");
        dragging_ = false;
    }

private:
    QString file_;
    QPoint pressedAt_;
    bool dragging_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 2) {
        std::fputs("usage: velto_e2e_drag_source FILE\n", stderr);
        return 2;
    }
    Source source(arguments.at(1));
    source.setWindowTitle(QStringLiteral("Velto drag source"));
    source.resize(200, 120);
    source.show();

    QTimer shown;
    QObject::connect(&shown, &QTimer::timeout, [&] {
        if (!source.windowHandle() || !source.windowHandle()->isExposed()) return;
        shown.stop();
        say("ready");
    });
    shown.start(50);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) QApplication::quit();
    });
    return QApplication::exec();
}
