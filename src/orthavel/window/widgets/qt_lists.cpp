#include "orthavel/window/widgets/qt_lists.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QItemSelectionModel>
#include <QMetaObject>
#include <QPointer>

namespace orthavel::qt_lists {

namespace {

// After the event: the view's own handling of a resize settles its scroll range first.
void scroll_later(QAbstractItemView* view) {
    QMetaObject::invokeMethod(
        view,
        [view = QPointer<QAbstractItemView>(view)] {
            if (view && view->currentIndex().isValid())
                view->scrollTo(view->currentIndex(), QAbstractItemView::EnsureVisible);
        },
        Qt::QueuedConnection);
}

class Keeper final : public QObject {
public:
    explicit Keeper(QAbstractItemView* view) : QObject(view), _view(view) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _view && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
            scroll_later(_view);
        return false;
    }

private:
    QAbstractItemView* _view;
};

} // namespace

void keep_current_in_sight(QAbstractItemView* view) {
    if (!view)
        return;
    view->installEventFilter(new Keeper(view));
    // A model set later brings its own selection model: the one there now is watched, and
    // a list widget keeps its one for good.
    if (QItemSelectionModel* selection = view->selectionModel())
        QObject::connect(selection, &QItemSelectionModel::currentChanged, view,
                         [view] { scroll_later(view); });
}

} // namespace orthavel::qt_lists
