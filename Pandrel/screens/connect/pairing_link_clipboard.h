// What the pairing link's share button does on Linux, which has no service that sends a link to a
// nearby device: it puts the link on the clipboard as a link. The clipboard then offers it as a URI
// list ("text/uri-list"), so programs that take links receive a link, and as plain text beside it
// for everything else.
//
// The link carries the pairing code, its confirmation token and secret: it is offered with the hint
// that tells clipboard managers not to keep it ("x-kde-passwordManagerHint" = "secret"), and taken
// off the clipboard again when its pairing session ends (clearLinkFromClipboard()).
//
// QML singleton PairingLinkClipboard of Pandrel.Screens; main (GUI) thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace pandrel::screens {

// Puts `url` on the clipboard; returns false (and leaves the clipboard alone) when it is no valid
// absolute URL.
bool copyLinkToClipboard(const QString& url);

// Empties the clipboard when it still holds `url` (what was copied since stays); nothing for an empty
// `url`.
void clearLinkFromClipboard(const QString& url);

class PairingLinkClipboard final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit PairingLinkClipboard(QObject* parent = nullptr) : QObject(parent) {}
  Q_INVOKABLE bool copy(const QString& url) const { return copyLinkToClipboard(url); }
};

}  // namespace pandrel::screens
