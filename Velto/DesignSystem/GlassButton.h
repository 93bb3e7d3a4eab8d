#pragma once

#include <QAbstractButton>

#include "Velto/DesignSystem/VeltoButton.h"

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

// A button in the glass style: translucent (or accent-filled) rounded rectangle around the
// caller's label.
class GlassButton : public QAbstractButton {
public:
    GlassButton(const QString& title, ButtonSize size, bool accented, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    static void paint(QPainter& p, const QRectF& r, const QString& title, ButtonSize size,
                      bool accented, bool pressed, bool enabled);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ButtonSize size_;
    bool accented_;
};

}  // namespace velto
