#pragma once

#include <QAbstractButton>
#include <optional>

#include "Velto/DesignSystem/VeltoButton.h"
#include "VeltoCore/DesignSystem/DesignColor.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"

namespace velto {

enum class ButtonSize { small, regular, large };

struct GlassButtonMetrics {
    QFont font;
    double horizontalPadding;
    double verticalPadding;
    double cornerRadius;
};
GlassButtonMetrics glassButtonMetrics(ButtonSize size);
// Hovering changes nothing; pressing and disabling do.
ButtonLook glassButtonLook(bool accented, bool pressed, bool enabled);

// An icon before a glass button's title, the two centred as one row.
struct GlassButtonIcon {
    core::NucleoIcon icon;
    core::DynamicColor color;
    double size = 14;
    double spacing = 4;  // between the icon and the title
};

// Where a glass button in `r` draws its icon (when it has one) and its title.
struct GlassButtonContent {
    std::optional<QRectF> icon;
    QRectF title;
};
GlassButtonContent glassButtonContent(const QRectF& r, const QString& title, ButtonSize size,
                                      const std::optional<GlassButtonIcon>& icon);

// A button in the glass style: translucent (or accent-filled) rounded rectangle around the
// caller's label.
class GlassButton : public QAbstractButton {
public:
    GlassButton(const QString& title, ButtonSize size, bool accented, QWidget* parent = nullptr);
    void setLeadingIcon(std::optional<GlassButtonIcon> icon);
    const std::optional<GlassButtonIcon>& leadingIcon() const { return icon_; }
    QSize sizeHint() const override;
    static void paint(QPainter& p, const QRectF& r, const QString& title, ButtonSize size,
                      bool accented, bool pressed, bool enabled,
                      const std::optional<GlassButtonIcon>& icon = std::nullopt);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ButtonSize size_;
    bool accented_;
    std::optional<GlassButtonIcon> icon_;
};

}  // namespace velto
