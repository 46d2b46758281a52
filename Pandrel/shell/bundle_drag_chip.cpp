/*
 * Turns mouse input on a Qt Quick item into a file drag. The event handlers pass item-local points
 * to press_, which calls back into startDrag() once the pointer has gone far enough. startDrag()
 * packs the paths of bundle_ as file URLs, runs the drag and then reports its end to press_, which
 * clears the state for the next press.
 */
#include "bundle_drag_chip.h"

#include <QCursor>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>
#include <QtQml>

namespace pandrel::shell {

BundleDragChip::BundleDragChip(QQuickItem* parent)
    : QQuickItem(parent), press_([this] { startDrag(); }, nullptr) {
  setAcceptedMouseButtons(Qt::LeftButton);
  setCursor(Qt::OpenHandCursor);
}

void BundleDragChip::setBundle(DraggableAppBundle bundle, std::function<void(bool)> onDragChanged) {
  bundle_ = std::move(bundle);
  press_.setOnDragChanged(std::move(onDragChanged));
}

void BundleDragChip::mousePressEvent(QMouseEvent* event) {
  pressPoint_ = event->position();
  press_.mouseDown({event->position().x(), event->position().y()});
  event->accept();
}

void BundleDragChip::mouseMoveEvent(QMouseEvent* event) {
  press_.mouseDragged({event->position().x(), event->position().y()});
  event->accept();
}

void BundleDragChip::mouseReleaseEvent(QMouseEvent* event) {
  press_.mouseUp();
  event->accept();
}

void BundleDragChip::startDrag() {
  auto* mime = new QMimeData;
  QList<QUrl> urls;
  for (const std::filesystem::path& url : bundle_.urls) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(url.string())));
  mime->setUrls(urls);
  QPointer<QDrag> drag = new QDrag(this);
  drag->setMimeData(mime);
  // The chip's own picture under the pointer, where the window can be read back.
  if (QQuickWindow* shown = window()) {
    const QRectF area = mapRectToScene(boundingRect());
    const QImage image = shown->grabWindow();
    if (!image.isNull()) {
      const qreal ratio = image.devicePixelRatio();
      // The item's rectangle is in logical units but the grabbed image is in device pixels, so it
      // is scaled first: at ratio 2, a chip at (10, 20) sized 100 by 40 is cut from (20, 40) sized
      // 200 by 80.
      const QRect pixels(qRound(area.x() * ratio), qRound(area.y() * ratio), qRound(area.width() * ratio),
                         qRound(area.height() * ratio));
      drag->setPixmap(QPixmap::fromImage(image.copy(pixels)));
      drag->setHotSpot(pressPoint_.toPoint());
    }
  }
  drag->exec(Qt::CopyAction, Qt::CopyAction);
  // exec() returns when the drag is over, and the QDrag may be gone by then; the QPointer is null
  // in that case.
  if (drag) drag->deleteLater();
  press_.dragEnded();
}

void registerBundleDragChip() { qmlRegisterType<BundleDragChip>("Pandrel.Shell", 1, 0, "BundleDragChip"); }

}  // namespace pandrel::shell
