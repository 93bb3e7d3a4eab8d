#include "Velto/Windows/History/HistoryAnimations.h"

#include "Velto/DesignSystem/Theme.h"

namespace velto::history_view {

AppearAnimation emptyStateEntrance(double delay) {
    return AppearAnimation(Theme::Animation::gentle, delay, 0, 0.9, 10);
}

AppearAnimation statRowEntrance(double delay) {
    return AppearAnimation(Theme::Animation::gentle, delay, 0, 0.9, 10);
}

MotionFrame RowEntrances::frame(const rt::Uuid& id, rt::Instant now) {
    if (auto it = rows_.find(id); it != rows_.end()) return it->second.frame(now);
    if (!groupStart_ || now - *groupStart_ > groupSpan) {
        groupStart_ = now;
        groupSize_ = 0;
    }
    StaggeredAnimation entrance(groupSize_++, rowEntranceBaseDelay, rowEntranceStagger,
                                Theme::Animation::gentle);
    entrance.appear(*groupStart_);
    const auto ends = *groupStart_ + std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(
                                         Theme::Animation::gentle.delayed(entrance.delay()).totalDuration()));
    if (!settlesAt_ || ends > *settlesAt_) settlesAt_ = ends;
    return rows_.emplace(id, entrance).first->second.frame(now);
}

std::optional<MotionFrame> RowEntrances::peek(const rt::Uuid& id, rt::Instant now) const {
    const auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second.frame(now);
}

bool RowEntrances::isAnimating(rt::Instant now) const {
    return settlesAt_ && now < *settlesAt_;
}

}  // namespace velto::history_view
