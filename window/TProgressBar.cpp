#include "TProgressBar.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

// One frame at 60 Hz: steps drawn no more often than the screen shows them.
constexpr qint64 kFrameMs = 16;

[[noreturn]] void OutOfRange() {
    throw std::out_of_range("TProgressBar property out of range");
}

}  // namespace

TProgressBar::TProgressBar(QWidget* parent) : QProgressBar(parent) {
    pendingRedraw_.setSingleShot(true);
    connect(&pendingRedraw_, &QTimer::timeout, this, &TProgressBar::Redraw);
    Redraw();
}

void TProgressBar::SetMin(int min) {
    if (min > max_) OutOfRange();
    min_ = min;
    position_ = std::max(position_, min_);
    Redraw();
}

void TProgressBar::SetMax(int max) {
    if (max < min_) OutOfRange();
    max_ = max;
    position_ = std::min(position_, max_);
    Redraw();
}

void TProgressBar::SetPosition(int position) {
    position_ = std::clamp(position, min_, max_);
    Redraw();
}

void TProgressBar::StepIt() {
    // Widened so that a step near the int limits cannot overflow.
    const long long next = static_cast<long long>(position_) + step_;
    position_ = next >= max_ ? min_ : static_cast<int>(std::max<long long>(next, min_));
    RedrawStep();
}

void TProgressBar::StepBy(int delta) {
    const long long next = static_cast<long long>(position_) + delta;
    position_ = static_cast<int>(std::clamp<long long>(next, min_, max_));
    RedrawStep();
}

void TProgressBar::StepTo(int position) {
    position_ = std::clamp(position, min_, max_);
    RedrawStep();
}

void TProgressBar::RedrawStep() {
    const qint64 elapsed = sinceRedraw_.elapsed();
    if (elapsed >= kFrameMs) {
        Redraw();
    } else if (!pendingRedraw_.isActive()) {
        pendingRedraw_.start(static_cast<int>(kFrameMs - elapsed));
    }
}

void TProgressBar::Redraw() {
    pendingRedraw_.stop();
    sinceRedraw_.start();
    if (max_ > min_) {
        setRange(min_, max_);
        setValue(position_);
    } else {
        // An empty range would make QProgressBar animate; one unit with nothing done stands still.
        setRange(0, 1);
        setValue(0);
    }
}
