#pragma once

#include <array>
#include <optional>
#include <unordered_map>

#include "Velto/DesignSystem/Motion.h"
#include "runtime/Clock.h"
#include "runtime/Uuid.h"

namespace velto::history_view {

// The rows' entrance: 0.02 s, then 0.02 s more for each row before it in its group.
inline constexpr double rowEntranceBaseDelay = 0.02;
inline constexpr double rowEntranceStagger = 0.02;
// The empty state's badge, title, message and "Start Recording" button enter one after another.
inline constexpr std::array<double, 4> emptyStateEntranceDelays{0.1, 0.2, 0.3, 0.4};
// From opacity 0, 90 % of the size and 10 points low, along the gentle spring.
AppearAnimation emptyStateEntrance(double delay);
AppearAnimation statRowEntrance(double delay);

// The rows' entrances: an entry's row fades in and rises 20 points the first time it is drawn,
// once while the window lives. Rows first drawn together are staggered in the order they are
// drawn (top to bottom), so a page scrolled into view builds up from its top instead of waiting
// for its place in the whole list (the 500th row would otherwise wait ten seconds).
class RowEntrances {
public:
    // The row's motion now; its entrance starts here when the row has not been drawn before.
    MotionFrame frame(const rt::Uuid& id, rt::Instant now);
    // The motion without starting anything; none for a row never drawn.
    std::optional<MotionFrame> peek(const rt::Uuid& id, rt::Instant now) const;
    bool isAnimating(rt::Instant now) const;

    // Rows first drawn within this span of the group's first one belong to its group.
    static constexpr rt::Duration groupSpan = std::chrono::milliseconds(50);

private:
    std::unordered_map<rt::Uuid, StaggeredAnimation> rows_;
    std::optional<rt::Instant> groupStart_;
    int groupSize_ = 0;
    std::optional<rt::Instant> settlesAt_;  // the end of the latest entrance
};

}  // namespace velto::history_view
