// The two bitmaps a warp gallery tile shows for one message: the bubble body (a gel bubble with its
// tail) and a transparent overlay with the message text and, for messages that show sender
// information, a small sender line above the bubble. `WarpBubbleCanvasLayout` decides the size of
// both and where everything sits; the body is drawn at 3 and the overlay at 4 pixels per point.
//
// Lengths are points with the origin at the bottom left and y up. Text is laid out with QTextLayout
// in the bundled UI font (points taken as pixels, leading included) under a 206-point width rule,
// after removing bidirectional formatting characters. Needs a QGuiApplication with the bundled font
// installed; main thread (it uses Qt's font database).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QFont>
#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTextLayout>

#include "core/warp_bubble_textures.h"
#include "core/warp_tunnel_message.h"

namespace pandrel::warp {

struct WarpBubbleTextMeasurement {
  double width = 0;   // the measured width, whole points
  double height = 0;  // the measured height, whole points
  double chosenWidth = 0;  // the layout width chosen under the 206-point rule
};

class WarpBubbleCanvasLayout {
 public:
  static constexpr double bubbleScale = 14.0 / 17.0;
  static constexpr double tailExtension = 5.62775294117647;  // the reference tail overhang at bubbleScale
  static constexpr double maxTextWidth = 206;

  WarpBubbleCanvasLayout(const WarpTunnelMessage& message, bool withDropShadow);

  QSizeF canvasSize;
  QRectF bubbleRect;  // includes the tail's strip below the body
  double tailBottomExtension = tailExtension;
  QRectF textRect;
  QString text;  // the message text exactly as stored
  std::optional<QString> senderText;
  std::optional<QRectF> senderNameRect;

  // The body bitmap at 3 pixels per point, or null when it cannot be made (nothing to draw or a
  // side over WarpBitmap::kMaxSide pixels).
  std::shared_ptr<WarpBitmap> renderBodyImage() const;
  // The text overlay at 4 pixels per point, or null like the body.
  std::shared_ptr<WarpBitmap> renderTextImage() const;

  // Width, height and chosen width of a text under the bubble's width rule.
  static WarpBubbleTextMeasurement measureText(const QString& text);
  // The sender line's text, or none.
  static std::optional<QString> senderLabel(const WarpTunnelMessage& message);

  static const QFont& bubbleFont();  // the bundled family at 14 points, regular
  static const QFont& senderFont();  // the bundled family at 11.5 points, semibold

  // A rectangle of this layout in the bitmaps' top-down coordinates (origin top left, y down).
  QRectF toImage(QRectF rect) const;

 private:
  // Paints the body into the bitmap's (cleared) pixels, leaving `narrowing` device pixels of its
  // uniform middle out and putting them back afterwards.
  void paintBody(WarpBitmap& bitmap, int narrowing) const;
  // How many device pixels of the body's uniform middle are left out when painting and put back
  // afterwards; 0 for a bubble too narrow to gain from it.
  int bodyNarrowing() const;
  int bodyColumnPeriod() const;

  // The text laid out as it was measured, at `width`, kept for the overlay to draw.
  struct LaidOutText {
    std::shared_ptr<const QTextLayout> layout;
    double width = 0;
  };
  static WarpBubbleTextMeasurement measureText(const QString& text, LaidOutText* kept);

  bool isOutgoing_ = false;
  bool withDropShadow_ = false;
  LaidOutText laidOut_;
};

// Both bitmaps of a message, or none when either cannot be made; the bubble-image function the
// warp gallery's texture cache takes.
std::optional<WarpBubbleImages> makeBubbleImages(const WarpTunnelMessage& message);

// A QImage that reads and writes the bitmap's pixels in place (RGBA, premultiplied); valid while
// the bitmap lives.
QImage imageOf(WarpBitmap& bitmap);
QImage imageOf(const WarpBitmap& bitmap);

}  // namespace pandrel::warp
