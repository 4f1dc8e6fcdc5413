#include "TProgressBar.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

[[noreturn]] void OutOfRange() {
    throw std::out_of_range("TProgressBar property out of range");
}

}  // namespace

TProgressBar::TProgressBar(QWidget* parent) : QProgressBar(parent) {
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
    Redraw();
}

void TProgressBar::StepBy(int delta) {
    const long long next = static_cast<long long>(position_) + delta;
    position_ = static_cast<int>(std::clamp<long long>(next, min_, max_));
    Redraw();
}

void TProgressBar::Redraw() {
    if (max_ > min_) {
        setRange(min_, max_);
        setValue(position_);
    } else {
        // An empty range would make QProgressBar animate; one unit with nothing done stands still.
        setRange(0, 1);
        setValue(0);
    }
}
