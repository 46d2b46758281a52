/*
 * Paints one stamp face from a StampCardView's fields. StampCardView::paint saves the painter's
 * state and hands over to a short-lived FacePainter, which works from back to front: paper, panel,
 * glyphs, frame line, postmark, column. Each variant's column is first built as a list of
 * ColumnRow values, measured with the same painter that will draw them, and layOutColumn then
 * places them. The name's line limit comes from those measured rows, so topContactNameLines gives
 * the lines that get painted. Painting only reads the avatar image, so refreshTopContactAvatar has
 * to run before it when the picture bytes change.
 */
#include "stamps/stamp_card_view.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "stamps/cached_contact_avatar_view.h"
#include "stamps/perforated_stamp_paper.h"
#include "stamps/stamp_glyph_canvas.h"
#include "stamps/stamp_text.h"

namespace pandrel::screens::stamps {
namespace {

using Variant = StampCardView::Variant;

// Multiplies the alpha the colour already has instead of replacing it: a colour at 0.5 with an
// opacity of 0.2 ends at 0.1.
QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

// One entry of a column: a fixed height and what to draw in its box, or a flexible space.
struct ColumnRow {
  // Already multiplied by the view's scale. For a flexible space layOutColumn ignores it and
  // computes the height itself.
  double height = 0;
  // Empty for gaps and flexible spaces, which only take up height. It runs after the function that
  // built the row has returned, so it has to capture copies and no reference to a local.
  std::function<void(QPainter&, const QRectF&)> draw;
  bool flexible = false;
};

// The least height of a flexible space.
constexpr double kMinimumSpace = 8;

// Flexible spaces count as zero here, so nameLines can measure a column before its free space is
// known.
double fixedHeight(const std::vector<ColumnRow>& rows) {
  double fixed = 0;
  for (const ColumnRow& row : rows) fixed += row.flexible ? 0 : row.height;
  return fixed;
}

// A vertical stack in `frame`: fixed rows keep their height, flexible spaces share what is left (at
// least kMinimumSpace each). Content taller than the frame first rises above it by up to `rise`,
// then overflows it evenly above and below.
void layOutColumn(QPainter& painter, const QRectF& frame, const std::vector<ColumnRow>& rows, double rise = 0) {
  const double fixed = fixedHeight(rows);
  const auto flexibleCount = std::count_if(rows.begin(), rows.end(), [](const ColumnRow& row) { return row.flexible; });
  // With a frame 272 high, 250 of fixed rows and two flexible spaces, each gets 11. With 262 of
  // fixed rows the share would be 5, so each gets 8 and the column is 6 too tall. The count is
  // tested first to avoid dividing by zero.
  const double space =
      flexibleCount > 0 ? std::max((frame.height() - fixed) / static_cast<double>(flexibleCount), kMinimumSpace) : 0;
  const double total = fixed + space * static_cast<double>(flexibleCount);
  const double overflow = total - frame.height();
  // For an overflow of 35 and a rise of 25, the column starts 25 + 5 = 30 above the frame and ends
  // 5 below it. With a rise of 0 the same overflow is split 17.5 and 17.5. A column that fits
  // without flexible spaces is centred; one with them fills the frame, so it starts at the top.
  double y = overflow > 0 ? frame.top() - std::min(overflow, rise) - std::max(overflow - rise, 0.0) / 2
                          : frame.top() + (frame.height() - total) / 2;
  for (const ColumnRow& row : rows) {
    const double height = row.flexible ? space : row.height;
    if (row.draw) row.draw(painter, QRectF(frame.left(), y, frame.width(), height));
    y += height;
  }
}

// Every column's frame, centred in the face.
constexpr double kColumnWidth = 216;
// In the default 240 × 304 face the column runs from y 16 to 288. Raised by kNameRise, its top is
// at -9, and the header's 30 of padding puts the title row at 21, just under the inner frame at
// 17.
constexpr double kColumnHeight = 272;

// Holds the view, painter and locale by reference, so it must not outlive the call that creates
// it. Lengths in the code are design units, multiplied by s_ where they are used.
class FacePainter {
 public:
  FacePainter(const StampCardView& view, QPainter& painter, const QLocale& locale)
      : v_(view), p_(painter), locale_(locale), s_(view.scale) {}

  void paint(const QDateTime& now) {
    const QSizeF size = v_.size();
    const QRectF frame(QPointF(0, 0), size);
    PerforatedStampPaper{v_.paperColor}.paint(p_, size);

    const QPainterPath panel = InsetStampPanelShape{12 * s_, 8 * s_}.path(frame);
    p_.fillPath(panel, panelBrush(frame));
    // The darkening grows from nothing at the centre to 18 percent black at 108 units. Past that
    // radius the gradient keeps its last colour, so the panel's corners get the full 18 percent.
    QRadialGradient vignette(frame.center(), 108 * s_);
    vignette.setColorAt(0, Qt::transparent);
    vignette.setColorAt(1, QColor(0, 0, 0, qRound(0.18 * 255)));
    p_.fillPath(panel, vignette);

    p_.save();
    // IntersectClip narrows a clip the caller may have set instead of replacing it. The save and
    // restore around it keep the panel's clip from cutting the frame line, postmark and texts
    // drawn later.
    p_.setClipPath(panel, Qt::IntersectClip);
    drawGlyphs(p_, size, v_.glyphPointer());
    p_.restore();

    QPen framePen(withOpacity(Qt::white, 0.35), 1.2 * s_, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    framePen.setMiterLimit(5);
    p_.strokePath(InsetStampPanelShape{17 * s_, 8 * s_}.path(frame), framePen);

    paintPostmark(frame, now);

    const QRectF column(frame.center().x() - kColumnWidth / 2 * s_, frame.center().y() - kColumnHeight / 2 * s_,
                        kColumnWidth * s_, kColumnHeight * s_);
    switch (v_.variant) {
      // Only this variant passes a rise, because only its name can take several lines. The other
      // columns split an overflow evenly.
      case Variant::mostTexted: layOutColumn(p_, column, mostTextedRows(), kNameRise * s_); break;
      case Variant::lifetime: layOutColumn(p_, column, lifetimeRows()); break;
      case Variant::bestYear: layOutColumn(p_, column, bestYearRows()); break;
    }
  }

 private:
  QBrush panelBrush(const QRectF& frame) const {
    auto diagonal = [&](QColor a, QColor b, QColor c) {
      QLinearGradient gradient(frame.topLeft(), frame.bottomRight());
      gradient.setColorAt(0, a);
      gradient.setColorAt(0.5, b);
      gradient.setColorAt(1, c);
      return QBrush(gradient);
    };
    switch (v_.variant) {
      case Variant::mostTexted: return diagonal(QColor(84, 18, 36), QColor(44, 8, 26), QColor(12, 8, 12));
      // Leaves the switch for the flat near-black below; the other two variants use a gradient
      // from the top left to the bottom right corner.
      case Variant::lifetime: break;
      case Variant::bestYear: return diagonal(QColor(42, 16, 62), QColor(31, 9, 44), QColor(10, 7, 14));
    }
    return QColor(10, 10, 10);
  }

  // Size and tracking are scaled together so that the letter spacing keeps its proportion to the
  // glyphs. Callers pass design units.
  StampTextStyle style(double size, QFont::Weight weight, double tracking, QColor color) const {
    return {size * s_, weight, tracking * s_, color};
  }

  void paintPostmark(const QRectF& frame, const QDateTime& now) {
    struct Placement {
      double rotation, dx, dy;
    };
    // Degrees, then the offset of the mark's centre from the face's centre, with y growing
    // downwards. For the most-texted face (70, -102) is the upper right: (190, 50) in the 240 ×
    // 304 design.
    const Placement placement = v_.variant == Variant::mostTexted ? Placement{18, 70, -102}
                                : v_.variant == Variant::lifetime ? Placement{-12, -72, 100}
                                                                  : Placement{25, 80, 103};
    p_.save();
    p_.setRenderHint(QPainter::Antialiasing);
    // Moving comes before turning, so the offset is measured along the face's own axes and the
    // mark turns about its own centre. In the other order the rotation would swing it to another
    // place.
    p_.translate(frame.center() + QPointF(placement.dx, placement.dy) * s_);
    p_.rotate(placement.rotation);
    // Multiplied with the current opacity, so a caller that fades the whole face fades the
    // postmark too.
    p_.setOpacity(p_.opacity() * v_.postmarkOpacity);
    p_.setBrush(Qt::NoBrush);
    // Both rings are stroked inside their frames (56 and 48 across).
    p_.setPen(QPen(v_.textColor, 1.5 * s_));
    // A pen is centred on its path, so half its width comes off the radius: 28 - 0.75 = 27.25, and
    // the 1.5 wide stroke ends exactly at 28.
    p_.drawEllipse(QPointF(0, 0), 28 * s_ - 0.75 * s_, 28 * s_ - 0.75 * s_);
    p_.setPen(QPen(v_.textColor, 0.5 * s_));
    p_.drawEllipse(QPointF(0, 0), 24 * s_ - 0.25 * s_, 24 * s_ - 0.25 * s_);

    const std::vector<std::pair<QString, StampTextStyle>> lines{
        {QStringLiteral("PANDREL"), style(5.5, QFont::Bold, 1, v_.textColor)},
        {postmarkDateText(now), style(6.4, QFont::Black, 0, v_.textColor)},
        {postmarkWebAddress(), style(4.5, QFont::DemiBold, 0.5, v_.textColor)},
    };
    // Starts with the two gaps of one unit between the three lines. The loop below adds the same
    // unit after each line, so another line needs another unit here to keep the block centred.
    double height = 2 * s_;
    for (const auto& line : lines) height += stampLineHeight(p_, line.second);
    double y = -height / 2;
    for (const auto& [text, textStyle] : lines) {
      const double lineHeight = stampLineHeight(p_, textStyle);
      drawStampText(p_, QRectF(-100 * s_, y, 200 * s_, lineHeight), text, textStyle);
      y += lineHeight + s_;
    }
    p_.restore();
  }

  // The padding is added as it is, so callers must pass it already scaled, as lifetimeRows does
  // with 22 * s_. This differs from gap, which takes design units and scales them itself.
  ColumnRow text(const QString& line, const StampTextStyle& textStyle, double bottomPadding = 0) const {
    const double height = stampLineHeight(p_, textStyle);
    return {height + bottomPadding, [line, textStyle, height](QPainter& painter, const QRectF& box) {
              drawStampText(painter, QRectF(box.left(), box.top(), box.width(), height), line, textStyle);
            }};
  }
  ColumnRow gap(double n) const { return {n * s_, {}}; }
  static ColumnRow flexible() { return {0, {}, true}; }

  ColumnRow header(const QString& title, double barWidth) const {
    const StampTextStyle titleStyle = style(10, QFont::Bold, 2.5, withOpacity(v_.textColor, 0.9));
    const double titleHeight = stampLineHeight(p_, titleStyle);
    const double titleWidth = stampTextWidth(p_, title, titleStyle);
    const double s = s_;
    const QColor rule = withOpacity(v_.textColor, 0.2);
    // The title and its two rules are centred as one group. With bars of 28 and a title 80 wide
    // the group is 56 + 16 + 80 = 152, so it starts 76 left of the middle. The 30 above it is
    // padding inside the row, which is the room the most-texted column may rise into.
    return {30 * s + std::max(titleHeight, 0.7 * s), [=](QPainter& painter, const QRectF& box) {
              const double rowHeight = std::max(titleHeight, 0.7 * s);
              const double midY = box.top() + 30 * s + rowHeight / 2;
              const double bar = barWidth * s;
              const double total = 2 * bar + 16 * s + titleWidth;
              double x = box.center().x() - total / 2;
              painter.fillRect(QRectF(x, midY - 0.35 * s, bar, 0.7 * s), rule);
              x += bar + 8 * s;
              drawStampText(painter, QRectF(x, midY - titleHeight / 2, titleWidth, titleHeight), title, titleStyle);
              x += titleWidth + 8 * s;
              painter.fillRect(QRectF(x, midY - 0.35 * s, bar, 0.7 * s), rule);
            }};
  }

  // How far the most-texted column may rise above its frame when the name takes more lines than
  // the frame has room for: into the header's top padding, until the header is 4 units under the
  // inner frame. Below, the column keeps its place, so the lines under the name stay in the panel.
  static constexpr double kNameRise = 25;

  // The column's rows but the name's, which goes in at kNameRow: between the gaps under the avatar
  // and above the count line.
  static constexpr std::size_t kNameRow = 4;
  // The order here and kNameRow belong together: the name goes in before the fifth entry, gap(4).
  // Adding or removing a row above it means changing that index.
  std::vector<ColumnRow> mostTextedRowsAroundTheName(const QString& initial) const {
    const double s = s_;
    const QImage avatar = v_.topContactAvatar;
    return {
        header(QStringLiteral("MOST TEXTED"), 28),
        gap(14),
        {100 * s, [=](QPainter& painter, const QRectF& box) { paintCachedContactAvatar(painter, box.center(), avatar, initial, 100 * s, s); }},
        gap(14),
        gap(4),
        text(mostTextedCountLine(v_.summary, locale_), style(13, QFont::Medium, 0, withOpacity(v_.textColor, 0.85))),
        gap(4),
        text(mostTextedRankLine(v_.summary, locale_), style(9, QFont::Bold, 1.8, withOpacity(v_.textColor, 0.72))),
        flexible(),
    };
  }

  StampTextStyle nameStyle() const { return style(36, QFont::Bold, -1.2, v_.textColor); }

 public:
  // The name wraps within the column's width, on as many lines as the face has room for; only a
  // name longer still ends in an ellipsis.
  QStringList nameLines(const std::vector<ColumnRow>& rowsAround) const {
    const double lineHeight = stampLineHeight(p_, nameStyle());
    // The room is the column plus its permitted rise, less the other rows and the least flexible
    // space. Lines that fit in it make the column overflow by at most kNameRise, so layOutColumn
    // takes the whole excess at the top and nothing runs out below.
    const double room = kColumnHeight * s_ + kNameRise * s_ - fixedHeight(rowsAround) - kMinimumSpace;
    const int maxLines = std::max(1, static_cast<int>(std::floor(room / lineHeight + 1e-9)));
    return wrapStampText(p_, topContactName(v_.summary), nameStyle(), kColumnWidth * s_, maxLines);
  }
  // The initial affects only what the avatar row draws and not its height, so an empty one gives
  // the same line count.
  QStringList nameLines() const { return nameLines(mostTextedRowsAroundTheName(QString())); }

 private:
  std::vector<ColumnRow> mostTextedRows() const {
    std::vector<ColumnRow> rows = mostTextedRowsAroundTheName(topContactInitial(topContactName(v_.summary)));
    // Measured before the name's row is inserted; afterwards the name would be counted against its
    // own room.
    const QStringList lines = nameLines(rows);
    const StampTextStyle nameStyle = this->nameStyle();
    const double lineHeight = stampLineHeight(p_, nameStyle);
    // The row keeps one line's height even if wrapping yields no lines, so the rows below stay in
    // place.
    const auto lineCount = static_cast<double>(std::max<qsizetype>(lines.size(), 1));
    rows.insert(rows.begin() + kNameRow, {lineHeight * lineCount, [lines, nameStyle, lineHeight](QPainter& painter, const QRectF& box) {
                                     double y = box.top();
                                     for (const QString& line : lines) {
                                       drawStampText(painter, QRectF(box.left(), y, box.width(), lineHeight), line, nameStyle);
                                       y += lineHeight;
                                     }
                                   }});
    return rows;
  }

  std::vector<ColumnRow> lifetimeRows() const {
    const std::optional<std::uint64_t> count = lifetimeMessageCount(v_.summary);
    const RankingLines ranking = lifetimeRankingLines(v_.allTimeScoreState);
    // The two flexible spaces get equal shares, which centres the count and its ranking between
    // the header and the last line. The 22 units of padding keep that line off the column's
    // bottom.
    return {
        header(QStringLiteral("LIFETIME"), 32),
        flexible(),
        text(count ? formattedCount(*count, locale_) : QStringLiteral("—"), style(48, QFont::Bold, -2, v_.textColor)),
        gap(12),
        text(ranking.rank, style(10.5, QFont::Bold, 2.5, v_.accentColor)),
        gap(6),
        text(ranking.scope, style(9, QFont::DemiBold, 1.5, withOpacity(v_.accentColor, 0.7))),
        flexible(),
        text(sinceLine(v_.summary), style(9, QFont::Bold, 1.8, withOpacity(v_.textColor, 0.72)), 22 * s_),
    };
  }

  std::vector<ColumnRow> bestYearRows() const {
    // Worked out once so that the chart, the headline and the count line describe the same years.
    const RecentYears years = recentYears(v_.summary);
    return {
        header(QStringLiteral("BEST YEAR"), 30),
        gap(14),
        chart(years),
        gap(14),
        text(bestYearHeadline(years), style(36, QFont::Bold, -1.2, v_.textColor)),
        gap(4),
        text(bestYearCountLine(years, locale_), style(13, QFont::Medium, 0, withOpacity(v_.textColor, 0.85))),
        gap(4),
        text(QStringLiteral("YOUR PEAK YEAR"), style(9, QFont::Bold, 1.8, withOpacity(v_.textColor, 0.72))),
        flexible(),
    };
  }

  // The bars side by side, 4 apart, bottoms aligned at the bottom of a 100-high box; each a bar over
  // its year's label.
  ColumnRow chart(const RecentYears& years) const {
    struct Column {
      YearBar bar;
      StampTextStyle label;
      double labelHeight, width;
    };
    std::vector<Column> columns;
    double total = 0;
    for (const YearBar& bar : yearBars(years)) {
      const StampTextStyle label = bar.peak ? style(9, QFont::Black, 0, v_.accentColor)
                                            : style(8, QFont::DemiBold, 0, withOpacity(v_.textColor, 0.72));
      // A column is as wide as the wider of its bar and its label, so neighbouring labels cannot
      // run into each other.
      const double width = std::max(bar.width * s_, stampTextWidth(p_, bar.label, label));
      columns.push_back({bar, label, stampLineHeight(p_, label), width});
      total += width;
    }
    const double s = s_;
    // Three columns of 30 take 90 + 2 × 4 = 98. The empty case is kept apart because size() - 1 is
    // unsigned and would wrap around to a huge number.
    total += columns.empty() ? 0 : 4 * s * static_cast<double>(columns.size() - 1);
    const QColor textColor = v_.textColor;
    return {100 * s, [=](QPainter& painter, const QRectF& box) {
              double x = box.center().x() - total / 2;
              painter.save();
              painter.setRenderHint(QPainter::Antialiasing);
              for (const Column& column : columns) {
                const double mid = x + column.width / 2;
                const QRectF labelBox(x, box.bottom() - column.labelHeight, column.width, column.labelHeight);
                const double barHeight = column.bar.height * s, barWidth = column.bar.width * s;
                // The bar is placed upwards from 4 units above its own label, so its base depends
                // on that label's line height.
                const QRectF barRect(mid - barWidth / 2, labelBox.top() - 4 * s - barHeight, barWidth, barHeight);
                QPainterPath shape;
                shape.addRoundedRect(barRect, 2 * s, 2 * s);
                if (column.bar.peak) {
                  QLinearGradient fill(barRect.topLeft(), barRect.bottomLeft());
                  fill.setColorAt(0, QColor(255, 176, 196));
                  fill.setColorAt(1, QColor(255, 79, 106));
                  painter.fillPath(shape, fill);
                } else {
                  painter.fillPath(shape, withOpacity(textColor, column.bar.opacity));
                }
                drawStampText(painter, labelBox, column.bar.label, column.label);
                x += column.width + 4 * s;
              }
              painter.restore();
            }};
  }

  const StampCardView& v_;
  QPainter& p_;
  const QLocale& locale_;
  double s_;
};

}  // namespace

void StampCardView::paint(QPainter& painter, const QDateTime& now, const QLocale& locale) const {
  painter.save();
  painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
  FacePainter(*this, painter, locale).paint(now);
  painter.restore();
}

QStringList topContactNameLines(const StampCardView& view, QPainter& painter) {
  // The temporary locale lives until the end of this statement, which is long enough for the
  // reference FacePainter keeps; a FacePainter stored in a variable would outlive it. The choice
  // of locale does not change the result, since row heights come from the text styles and not from
  // the texts.
  return FacePainter(view, painter, QLocale::system()).nameLines();
}

void refreshTopContactAvatar(StampCardView& view, CachedContactAvatarState& state) {
  // Stands in for an absent summary, so the state is refreshed with no bytes and the view takes
  // whatever image that leaves.
  const std::vector<std::uint8_t> none;
  const std::vector<std::uint8_t>& bytes = view.summary ? view.summary->topContactAvatarData : none;
  state.refresh(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
  view.topContactAvatar = state.avatarImage();
}

QImage renderStampCard(const StampCardView& view, double devicePixelRatio, const QDateTime& now, const QLocale& locale) {
  const QSize pixels = (view.size() * devicePixelRatio).toSize();
  // At least one pixel each way, because a painter cannot begin on an empty image, as a scale of 0
  // would give.
  QImage image(pixels.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
  // Set before the painter begins, so that it works in the face's units: at a ratio of 2 the 240 ×
  // 304 face fills 480 × 608 pixels. The fill below is needed because a new QImage has undefined
  // contents.
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  view.paint(painter, now, locale);
  return image;
}

}  // namespace pandrel::screens::stamps
