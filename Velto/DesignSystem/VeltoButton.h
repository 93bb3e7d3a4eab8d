#pragma once

#include <QAbstractButton>
#include <QFont>
#include <functional>
#include <optional>

#include "Velto/DesignSystem/Theme.h"

namespace velto {

enum class VeltoButtonSize { xs, sm, md, lg };
enum class VeltoButtonVariant { primary, secondary, destructive, ghost, native, nativeSecondary };
enum class VeltoIconPosition { leading, trailing };

struct VeltoButtonMetrics {
    double titlePointSize;
    QFont::Weight titleWeight;
    double iconPointSize;
    double spacing;
    double horizontalPadding;
    double verticalPadding;
    double cornerRadius;
};
VeltoButtonMetrics veltoButtonMetrics(VeltoButtonSize size);

// What the drawn variants look like for the pressed, hovered and enabled flags.
struct ButtonLook {
    core::DynamicColor foreground;
    core::DynamicColor fill;
    std::optional<core::DynamicColor> border;  // drawn inside the edge
    double borderWidth = 0;
    std::optional<core::DynamicColor> overlay;  // over the fill
    double brightness = 0;                      // applied to the fill
    double scale = 1;
    double opacity = 1;
    friend bool operator==(const ButtonLook&, const ButtonLook&) = default;
};
ButtonLook veltoButtonLook(VeltoButtonVariant variant, bool pressed, bool hovered, bool enabled);

// What the label shows: spinner and title while loading (never the icon), else icon and title.
struct ButtonContent {
    bool spinner = false;
    bool icon = false;
    bool iconLeading = true;
    bool title = false;
};
ButtonContent veltoButtonContent(const QString& title, bool hasIcon, VeltoIconPosition position,
                                 bool loading);

// The application's push button: title with an optional icon, four sizes, six variants.
class VeltoButton : public QAbstractButton {
public:
    struct Options {
        VeltoButtonSize size = VeltoButtonSize::md;
        VeltoButtonVariant variant = VeltoButtonVariant::primary;
        std::optional<core::NucleoIcon> icon;
        VeltoIconPosition iconPosition = VeltoIconPosition::leading;
        bool fullWidth = false;
        bool isLoading = false;
        bool isDisabled = false;
    };
    VeltoButton(const QString& title, Options options, std::function<void()> action,
                QWidget* parent = nullptr);

    void setLoading(bool loading);
    bool isHovered() const { return hovered_; }
    QSize sizeHint() const override;

    // Paints a drawn variant (or the flat stand-in of a native one) into `r`.
    static void paint(QPainter& p, const QRectF& r, const QString& title, const Options& o,
                      bool pressed, bool hovered, bool enabled, double spinnerTurn = 0);

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void changeEvent(QEvent*) override;

private:
    void applyEnabled();
    Options options_;
    bool hovered_ = false;
};

}  // namespace velto
